// Against the kernel: each test builds a private network namespace with veth pairs (root and iproute2
// needed), gives it addresses the way a router and a user would, and runs the probes on a thread that
// entered the namespace.
#include "Dunmere/host/NetworkProbes.h"
#include "FixtureTree.h"
#include "support/Wait.h"

#include <QCoreApplication>
#include <QProcess>
#include <QStandardPaths>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <fcntl.h>
#include <functional>
#include <linux/if_addr.h>
#include <net/if.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace dunmere::NetworkProbes;
using testsupport::FixtureTree;

namespace {

// A network namespace of this test alone, deleted with the object.
class NetworkNamespace {
public:
    NetworkNamespace() {
        static std::atomic<int> counter{0};
        name_ = "ostrel-probe-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
        ip({"netns", "add", name_});
        ip({"-n", name_, "link", "set", "lo", "up"});
    }
    ~NetworkNamespace() { ip({"netns", "del", name_}); }
    NetworkNamespace(const NetworkNamespace&) = delete;
    NetworkNamespace& operator=(const NetworkNamespace&) = delete;

    // `ip -n <namespace> args...`; fails the test on an error.
    void run(std::vector<std::string> args) {
        args.insert(args.begin(), {"-n", name_});
        ip(args);
    }
    void sysctl(const std::string& setting) { ip({"netns", "exec", name_, "sysctl", "-q", "-w", setting}); }

    // Runs work on a thread that has entered the namespace; this thread stays where it was.
    void inside(const std::function<void()>& work) {
        std::thread thread([&] {
            const int fd = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0) << "no namespace file for " << name_;
            const int entered = ::setns(fd, CLONE_NEWNET);
            ::close(fd);
            ASSERT_EQ(entered, 0) << "setns failed (the test needs root)";
            work();
        });
        thread.join();
    }

private:
    static void ip(const std::vector<std::string>& args) {
        const QString tool = QStandardPaths::findExecutable("ip", {"/usr/sbin", "/sbin", "/usr/bin", "/bin"});
        ASSERT_FALSE(tool.isEmpty()) << "iproute2's ip is missing";
        QStringList arguments;
        for (const auto& arg : args) arguments << QString::fromStdString(arg);
        QProcess process;
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(tool, arguments);
        ASSERT_TRUE(process.waitForFinished(10000));
        ASSERT_EQ(process.exitCode(), 0) << "ip " << arguments.join(' ').toStdString() << ": "
                                         << process.readAll().toStdString();
    }

    std::string name_;
};

std::string text(const IPv6Bytes& address) {
    char out[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET6, address.data(), out, sizeof out);
    return out;
}

// A router advertisement for 2001:db8:5::/64 (on-link, autonomous) sent to all nodes from interface,
// as a home router announces its prefix. The kernel fills in the ICMPv6 checksum.
void advertisePrefix(const char* interface) {
    const int fd = ::socket(AF_INET6, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMPV6);
    ASSERT_GE(fd, 0);
    const unsigned index = ::if_nametoindex(interface);
    const int hops = 255;  // receivers drop an advertisement that crossed a router
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &hops, sizeof hops);
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof index);

    struct __attribute__((packed)) {
        nd_router_advert advert;
        nd_opt_prefix_info prefix;
    } packet{};
    packet.advert.nd_ra_type = ND_ROUTER_ADVERT;
    packet.advert.nd_ra_curhoplimit = 64;
    packet.prefix.nd_opt_pi_type = ND_OPT_PREFIX_INFORMATION;
    packet.prefix.nd_opt_pi_len = 4;
    packet.prefix.nd_opt_pi_prefix_len = 64;
    packet.prefix.nd_opt_pi_flags_reserved = ND_OPT_PI_FLAG_ONLINK | ND_OPT_PI_FLAG_AUTO;
    packet.prefix.nd_opt_pi_valid_time = htonl(86400);
    packet.prefix.nd_opt_pi_preferred_time = htonl(14400);
    ::inet_pton(AF_INET6, "2001:db8:5::", &packet.prefix.nd_opt_pi_prefix);

    sockaddr_in6 allNodes{};
    allNodes.sin6_family = AF_INET6;
    allNodes.sin6_scope_id = index;
    ::inet_pton(AF_INET6, "ff02::1", &allNodes.sin6_addr);
    const auto sent = ::sendto(fd, &packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&allNodes), sizeof allNodes);
    ::close(fd);
    ASSERT_EQ(sent, static_cast<ssize_t>(sizeof packet));
}

}  // namespace

TEST(NetworkProbesKernel, SkipsTemporaryDeprecatedTentativeUniqueLocalAndLinkLocalAddresses) {
    NetworkNamespace ns;
    ns.run({"link", "add", "eth0", "type", "veth", "peer", "name", "peer0"});
    ns.run({"link", "add", "eth1", "type", "veth", "peer", "name", "peer1"});
    ns.sysctl("net.ipv6.conf.eth0.use_tempaddr=2");
    ns.run({"link", "set", "eth0", "up"});
    ns.run({"link", "set", "peer0", "up"});
    // The usable one, and the kernel makes a temporary address beside it from the same prefix.
    ns.run({"-6", "addr", "add", "2001:db8:1::10/64", "dev", "eth0", "nodad", "mngtmpaddr"});
    ns.run({"-6", "addr", "add", "2001:db8:2::20/64", "dev", "eth0", "nodad", "preferred_lft", "0"});
    ns.run({"-6", "addr", "add", "fd00::5/64", "dev", "eth0", "nodad"});
    ns.run({"-6", "addr", "add", "fe80::99/64", "dev", "eth0", "nodad"});
    // eth1's link is down, so its address stays tentative.
    ns.run({"-6", "addr", "add", "2001:db8:3::30/64", "dev", "eth1"});

    ns.inside([] {
        const auto addresses = netlinkIPv6Addresses();
        ASSERT_TRUE(addresses);
        std::map<std::string, std::uint32_t> flags;
        std::string temporary;
        for (const auto& entry : *addresses) {
            flags[text(entry.address)] = entry.flags;
            if (entry.flags & IFA_F_TEMPORARY) temporary = text(entry.address);
        }
        // What the kernel says, as `ip -6 addr` shows it.
        ASSERT_FALSE(temporary.empty()) << "no temporary address was made";
        EXPECT_TRUE(isGlobalIPv6(std::string_view(temporary)));
        EXPECT_TRUE(flags.at("2001:db8:2::20") & IFA_F_DEPRECATED);
        EXPECT_TRUE(flags.at("2001:db8:3::30") & IFA_F_TENTATIVE);
        EXPECT_TRUE(flags.contains("fd00::5"));
        EXPECT_TRUE(flags.contains("fe80::99"));

        EXPECT_EQ(detectGlobalIPv6(), "2001:db8:1::10");
    });
}

TEST(NetworkProbesKernel, PrefersTheStablePrivacyAddressARouterAdvertisementMade) {
    NetworkNamespace ns;
    ns.run({"link", "add", "eth0", "type", "veth", "peer", "name", "router0"});
    // eth0 forms stable-privacy addresses from advertised prefixes; router0 sends at once (no duplicate check).
    ns.sysctl("net.ipv6.conf.eth0.stable_secret=2001:db8::abcd");
    ns.sysctl("net.ipv6.conf.eth0.addr_gen_mode=2");
    ns.sysctl("net.ipv6.conf.eth0.accept_dad=0");
    ns.sysctl("net.ipv6.conf.router0.accept_dad=0");
    ns.run({"link", "set", "eth0", "up"});
    ns.run({"link", "set", "router0", "up"});

    std::optional<std::string> secured;
    ns.inside([&] {
        ASSERT_TRUE(testsupport::waitFor(
            [&] {
                // The interface may still be settling: send again until the address shows.
                advertisePrefix("router0");
                for (const auto& entry : netlinkIPv6Addresses().value_or(std::vector<IPv6Address>{}))
                    if ((entry.flags & IFA_F_STABLE_PRIVACY) && isGlobalIPv6(entry.address)) secured = text(entry.address);
                return secured.has_value();
            },
            10000))
            << "no stable-privacy address appeared";
    });
    ASSERT_TRUE(secured);
    EXPECT_TRUE(secured->starts_with("2001:db8:5:0:")) << *secured;

    // A manual address added afterwards, which the kernel lists first: it would win without the preference.
    ns.run({"-6", "addr", "add", "2001:db8:9::1/64", "dev", "eth0", "nodad"});
    ns.inside([&] {
        const auto addresses = netlinkIPv6Addresses();
        ASSERT_TRUE(addresses);
        std::vector<std::string> order;
        for (const auto& entry : *addresses) order.push_back(text(entry.address));
        const auto manual = std::find(order.begin(), order.end(), "2001:db8:9::1");
        ASSERT_NE(manual, order.end());
        EXPECT_LT(manual, std::find(order.begin(), order.end(), *secured));
        EXPECT_EQ(detectGlobalIPv6(), secured);
    });
}

TEST(NetworkProbesKernel, WakeFactsFromTheInterfaceList) {
    NetworkNamespace ns;
    for (const char* name : {"eth0", "eth1"}) {
        const std::string peer = std::string("peer-") + name;
        ns.run({"link", "add", name, "type", "veth", "peer", "name", peer});
        ns.run({"link", "set", peer, "up"});
        ns.run({"link", "set", name, "up"});
    }
    ns.run({"link", "set", "eth0", "address", "3c:97:0e:00:00:10"});
    ns.run({"link", "set", "eth1", "address", "3c:97:0e:00:00:11"});
    ns.run({"addr", "add", "169.254.10.20/16", "brd", "+", "dev", "eth0"});
    ns.run({"addr", "add", "192.168.77.2/24", "brd", "+", "dev", "eth1"});
    // veths have no device behind them: these system files say both are network cards, and give no
    // address of their own, so the hardware address comes from the interface list.
    FixtureTree sys;
    for (const char* name : {"eth0", "eth1"})
        sys.write(std::string("/sys/class/net/") + name + "/type", "1\n").write(std::string("/sys/class/net/") + name + "/device/uevent", "");

    ns.inside([&] {
        // eth0 sorts first but has only a link-local address.
        EXPECT_EQ(readWakeFacts(sys.root()), (WakeFacts{"3c:97:0e:00:00:11", "192.168.77.2", "192.168.77.255"}));
        // Without the card's system files nothing is physical.
        EXPECT_EQ(readWakeFacts("/nonexistent"), std::nullopt);
    });

    ns.run({"link", "set", "eth1", "address", "02:00:00:00:00:11"});
    ns.inside([&] { EXPECT_EQ(readWakeFacts(sys.root()), std::nullopt); });
}
