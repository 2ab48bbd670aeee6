// The host under a flood of idle connections from many sources, over real sockets in a private network
// namespace (needs root, as scripts/test-services.sh does) where 10.99.0.0/16 and two /48s of 2001:db8:: are local:
// every address there is a source of its own, as a crowd of LAN neighbours or IPv6 subscribers would be.
// The flood runs in a child process, so its sockets count against its own descriptors and not the host's.
#include "Dunmere/HostService.h"

#include "Dunmere/host/FakeHostEnvironment.h"
#include "Dunmere/host/RemoteAccess.h"
#include "support/ConnectionFlood.h"
#include "support/Identity.h"
#include "support/Wait.h"

#include <QTcpServer>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <algorithm>

namespace {

using kelderin::Bytes;
using testsupport::Flood;
using testsupport::InNamespace;
using testsupport::OwnerPhone;
using testsupport::threadCount;
using testsupport::waitFor;

const Bytes linkKey(32, 0x5a);

struct HostUnderFlood : ::testing::Test {
    std::optional<testsupport::FloodNamespace> network;
    QString ns;
    rlimit original{};
    QTemporaryDir scratch;
    dunmere::FakeHostEnvironment fakes{std::filesystem::path(scratch.path().toStdString())};
    std::unique_ptr<dunmere::HostService> host;
    kelderin::DeviceIdentity owner = testsupport::newIdentity();

    void SetUp() override {
        ASSERT_EQ(::geteuid(), 0u) << "network namespaces need root";
        network.emplace();
        ASSERT_EQ(network->error(), std::nullopt);
        ns = network->name();
        // A desktop session's usual descriptor limit.
        ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
        rlimit desktop = original;
        desktop.rlim_cur = std::min<rlim_t>(1024, original.rlim_max);
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &desktop), 0);

        InNamespace inside(ns);
        ASSERT_TRUE(inside.entered());
        host = testsupport::startSocketHost(fakes, owner, linkKey);
        ASSERT_TRUE(host->localPort());
        ASSERT_TRUE(waitFor([&] { return host->remoteListening(); }));
    }
    void TearDown() override {
        host.reset();
        waitFor([] { return kelderin::SerialQueue::running() == 0; }, 5000);
        ::setrlimit(RLIMIT_NOFILE, &original);
        network.reset();
    }
};

}  // namespace

// Before: every idle connection held a socket thread and a queue thread of its own until the host dropped it,
// 64 waiting arrivals alone making over a hundred threads (and with them descriptors, until a flood fast enough
// killed the host for want of one).
TEST_F(HostUnderFlood, IdleConnectionsFromManySourcesCostNoThreadsAndTheOwnerStillGetsIn) {
    const int before = threadCount();
    std::optional<Flood> flood;
    {
        InNamespace inside(ns);
        flood.emplace(*host->localPort(), host->remotePort(), /*perSecond=*/400, /*held=*/900, /*warmUp=*/600);
    }
    ASSERT_TRUE(flood->running());
    int most = before;
    const auto watch = [&] {
        most = std::max(most, threadCount());
        return false;
    };
    ASSERT_TRUE(waitFor([&] { return watch() || flood->warmedUp(); }, 60000));
    // The pool of arrivals is full of strangers waiting beside each other, from both ports.
    ASSERT_TRUE(waitFor([&] { return watch() || host->arrivals().size() >= 32; }));
    // The socket thread and the few shared handshake threads serve every stranger (and Qt may start one of its own).
    EXPECT_LE(most, before + int(kelderin::PeerConnection::handshakeThreads) + 3)
        << "threads before the flood: " << before;

    {
        InNamespace inside(ns);
        OwnerPhone home(owner, "10.99.200.1", *host->localPort(), std::nullopt, fakes.clock);
        ASSERT_TRUE(waitFor([&] { return watch() || home.authorized; })) << host->log().back();
        EXPECT_EQ(host->peerName(), "Pixel");
    }
    ASSERT_TRUE(waitFor([&] { return watch() || !host->authorized(); }));
    // The host's clock stands still (the phone's knock is stamped by it), so a second passes here: the remote
    // port's overall rate, which the flood spends, starts again while the flood's /48 has spent its own.
    fakes.clock.advance(dunmere::HostService::arrivalWindow);
    {
        InNamespace inside(ns);
        OwnerPhone away(owner, "2001:db8:1::1", host->remotePort(), linkKey, fakes.clock);
        ASSERT_TRUE(waitFor([&] { return watch() || away.authorized; })) << host->log().back();
        EXPECT_EQ(host->peerName(), "Pixel (remote)");
    }
    watch();
    // The owner's sessions bring a few: its phone's two and the session's own two, while the last ones end.
    EXPECT_LE(most, before + 16) << "threads before the flood: " << before;
}
