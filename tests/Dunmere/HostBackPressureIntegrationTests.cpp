// A real host session over loopback TCP whose phone stops reading while its shell prints without end.
#include "Dunmere/HostService.h"
#include "Dunmere/TerminalHost.h"
#include "Dunmere/host/FakeHostEnvironment.h"
#include "Kelderin/link/NWByteLink.h"
#include "Kelderin/link/PeerConnection.h"
#include "support/DescriptorServer.h"
#include "support/HeapInUse.h"
#include "support/Identity.h"
#include "support/ScopedEnv.h"
#include "support/StallingLink.h"
#include "support/Wait.h"

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <atomic>
#include <string>

using namespace kelderin;
using testsupport::heapInUse;

TEST(HostBackPressure, APhoneThatStopsReadingWhileItsShellPrintsLeavesTheHostsMemoryFlat) {
    testsupport::ScopedEnv shell("SHELL", "/bin/sh");
    QTemporaryDir scratch;
    dunmere::FakeHostEnvironment fakes{std::filesystem::path(scratch.path().toStdString())};
    dunmere::HostEnvironment env = fakes.environment();
    env.mainQueue = Queue::sharedMain();
    env.peerQueue = nullptr;  // each connection on a serial queue of its own, as in the app
    auto terminal = std::make_shared<dunmere::TerminalHost>(Queue::main());
    env.terminal = terminal;
    dunmere::HostService host(env);
    host.start();

    const DeviceIdentity identity = testsupport::newIdentity();
    TrustedDevice device(identity.publicKey(), "Pixel", Date::now(fakes.clock), Bytes(32, 0x5a));
    device.permissions = Permissions::standard | Permissions::terminal;
    host.trust().add(device);

    testsupport::DescriptorServer server;
    auto link = std::make_shared<testsupport::StallingLink>(NWByteLink::dial("127.0.0.1", server.serverPort(), nullptr));
    auto phone = PeerConnection::create(link, Handshake::Role::client, identity, PeerConnection::Open{});
    std::atomic<std::size_t> received = 0;
    phone->onChannel = [&](Channel channel, Bytes data) {
        if (channel == Channel::terminal) received += data.size();
    };
    phone->start();
    ASSERT_TRUE(testsupport::waitFor([&] { return server.descriptors.size() == 1; }));
    host.acceptConnection(NWByteLink::accepted(server.descriptors[0]), false, dunmere::HostApi::Route::wifi);
    ASSERT_TRUE(testsupport::waitFor([&] { return host.authorized(); }));

    phone->sendChannel(Channel::terminal, TerminalMessage{TerminalMessage::Open{80, 24}}.encode());
    phone->sendChannel(Channel::terminal, TerminalMessage{TerminalMessage::Data{toBytes("exec yes\n")}}.encode());
    ASSERT_TRUE(testsupport::waitFor([&] { return received.load() > (4 << 20); }, 60000)) << "no output arrived";

    // The phone stops reading. Whatever the host buffered up to then is allowed for; from here on the host's
    // memory must not follow the shell's output.
    link->stall();
    ASSERT_TRUE(testsupport::waitFor([&] { return link->holding(); })) << "the phone never stopped reading";
    ASSERT_TRUE(testsupport::waitFor([&] { return terminal->outputPaused(identity.deviceID()); }))
        << "the shell's output was never held back";
    const std::size_t before = heapInUse();
    std::size_t peak = before;
    QElapsedTimer sampled;
    sampled.start();
    testsupport::waitFor([&] {
        if (sampled.elapsed() >= 100) {
            peak = std::max(peak, heapInUse());
            sampled.restart();
        }
        return false;
    }, 5000);
    // Without a bound the shell's output piles up at tens of MB a second. Allowed: the phone's read-ahead and
    // the host's own unsent output, about 3 MB.
    EXPECT_LT(peak - before, std::size_t(8) << 20) << "grew from " << before << " to " << peak;
    EXPECT_TRUE(terminal->outputPaused(identity.deviceID()));
    EXPECT_TRUE(host.authorized()) << "a paused shell keeps the session";
    EXPECT_LE(host.peer()->unsent(), dunmere::TerminalHost::maxUnsentOutput + dunmere::TerminalHost::readSize + 4096);

    // Reading again, the phone gets the rest of the shell's output.
    const std::size_t at = received;
    link->resume();
    EXPECT_TRUE(testsupport::waitFor([&] { return received.load() > at + (4 << 20); }, 60000));
    terminal->close(identity.deviceID());
    phone->onChannel = nullptr;
    phone->close("done");
}
