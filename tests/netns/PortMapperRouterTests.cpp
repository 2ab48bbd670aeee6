// The port mapper against a real NAT-PMP router: miniupnpd in the gateway network namespace that
// scripts/test-services.sh starts. This binary runs inside the client namespace ($OSTREL_NATPMP_NETNS), whose
// default route is that router; it reads the router's nftables rule set in $OSTREL_NATPMP_GW_NETNS.
#include "Platform/PortMapping/PortMapper.h"

#include "support/Wait.h"

#include <QProcess>
#include <QRegularExpression>
#include <gtest/gtest.h>

namespace {

using platform::PortMapper;
using testsupport::waitFor;

QString run(const QString& program, const QStringList& arguments) {
    QProcess process;
    process.start(program, arguments);
    process.waitForFinished(20000);
    return QString::fromUtf8(process.readAllStandardOutput());
}

class PortMapperRouterTest : public ::testing::Test {
protected:
    void SetUp() override {
        gatewayNamespace = qEnvironmentVariable("OSTREL_NATPMP_GW_NETNS");
        ASSERT_FALSE(gatewayNamespace.isEmpty()) << "OSTREL_NATPMP_GW_NETNS is not set: start scripts/test-services.sh";
        ASSERT_FALSE(qEnvironmentVariable("OSTREL_NATPMP_NETNS").isEmpty())
            << "run inside the client namespace: ip netns exec \"$OSTREL_NATPMP_NETNS\" ...";
    }
    QString routerRules() const {
        return run("/usr/sbin/ip", {"netns", "exec", gatewayNamespace, "/usr/sbin/nft", "list", "ruleset"});
    }
    bool forwards(std::uint16_t port) const {
        return routerRules().contains(QString("dport %1 dnat ip to 192.168.77.2:%1").arg(port));
    }

    QString gatewayNamespace;
};

TEST_F(PortMapperRouterTest, MapsOnTheRouterAndRemovesTheMappingOnStop) {
    // The router and its public address as the system's own route table and the real NAT-PMP client see them.
    const auto route = QRegularExpression("default via (\\S+)").match(run("/usr/sbin/ip", {"-4", "route", "show", "default"}));
    ASSERT_TRUE(route.hasMatch());
    const auto reported = QRegularExpression("Public IP address : (\\S+)").match(run("/usr/bin/natpmpc", {}));
    ASSERT_TRUE(reported.hasMatch());

    PortMapper mapper;
    std::vector<std::optional<PortMapper::Mapping>> changes;
    mapper.onChange = [&](std::optional<PortMapper::Mapping> mapping) { changes.push_back(std::move(mapping)); };

    mapper.map(40123, 40123);
    EXPECT_EQ(mapper.gatewayAddress(), route.captured(1).toStdString());
    ASSERT_TRUE(waitFor([&] { return !changes.empty(); }));
    EXPECT_EQ(changes.front(), (PortMapper::Mapping{reported.captured(1).toStdString(), 40123}));
    EXPECT_TRUE(forwards(40123)) << routerRules().toStdString();

    // A new mapping replaces the first on the router.
    mapper.map(40124, 40125);
    ASSERT_TRUE(waitFor([&] { return changes.size() == 2; }));
    EXPECT_EQ(changes.back(), (PortMapper::Mapping{reported.captured(1).toStdString(), 40125}));
    const QString rules = routerRules();
    EXPECT_FALSE(rules.contains("dport 40123 ")) << rules.toStdString();
    EXPECT_TRUE(rules.contains("dport 40125 dnat ip to 192.168.77.2:40124")) << rules.toStdString();

    mapper.stop();
    EXPECT_TRUE(waitFor([&] { return !routerRules().contains("dnat ip to 192.168.77.2:40124"); }))
        << routerRules().toStdString();
    EXPECT_EQ(changes.size(), 2u);
}

}  // namespace
