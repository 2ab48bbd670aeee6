#include "Dunmere/HostService.h"

#include "Dunmere/ClaudeAlertRelay.h"
#include "Dunmere/host/FakeHostEnvironment.h"
#include "Kelderin/base/BigEndian.h"
#include "Kelderin/channels/FileDesk.h"
#include "Kelderin/link/Framing.h"
#include "Kelderin/link/MemoryLink.h"
#include "Kelderin/security/Pairing.h"
#include "Kelderin/security/Stealth.h"
#include "support/Identity.h"
#include "HostPhone.h"

#include <QHostAddress>
#include <QTemporaryDir>
#include <fstream>
#include <tuple>
#include <gtest/gtest.h>

using dunmere::FakeHostEnvironment;
using dunmere::HostService;
using kelderin::Bytes;
using kelderin::ConnectionState;
using kelderin::PeerConnection;
using kelderin::RemoteMessage;
using kelderin::MemoryLink;
using testsupport::Phone;
using Route = dunmere::HostApi::Route;

namespace {

struct Admission : ::testing::Test {
    QTemporaryDir scratch;
    FakeHostEnvironment fakes{std::filesystem::path(scratch.path().toStdString())};
    std::unique_ptr<HostService> host;

    void SetUp() override {
        fakes.wakeFacts = dunmere::NetworkProbes::WakeFacts{"aa:bb:cc:dd:ee:ff", "192.168.1.20", "192.168.1.255"};
        host = std::make_unique<HostService>(fakes.environment());
        host->start();
    }
    // Let every connection finish its goodbye, so nothing the queue holds outlives the test's objects.
    void TearDown() override { fakes.queue->advance(2); }

    // A phone the host already trusts, with a link key.
    kelderin::TrustedDevice trust(const Phone& phone, std::string name = "Pixel") {
        kelderin::TrustedDevice device(phone.identity.publicKey(), std::move(name),
                                       kelderin::Date::now(fakes.clock), Bytes(32, 0x5a));
        host->trust().add(device);
        return device;
    }
    // A connection from `from` to the home network's port or the remote one, as its listener hands it over,
    // started. The host has turned it away when its link is cancelled.
    std::shared_ptr<MemoryLink> arrive(const QString& from, bool remote) {
        auto link = std::make_shared<MemoryLink>();
        link->readyOnStart = true;
        const QHostAddress address(from);
        host->acceptConnection(link, remote, remote ? Route::direct : Route::wifi, &address);
        fakes.queue->runPending();
        return link;
    }
    int count(const std::string& text) const {
        const auto& lines = host->log();
        return int(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
            return line.size() >= text.size() && line.compare(line.size() - text.size(), text.size(), text) == 0;
        }));
    }
};

using Kinds = std::vector<std::string>;

}  // namespace

TEST_F(Admission, APhonePairsWithTheRightCodeAndApprovalAndTheStoreKeepsTheKeyItDerived) {
    host->showPairingCode();
    Phone phone(fakes);
    phone.dial(*host);
    EXPECT_EQ(count("Unpaired device " + phone.id() + " is trying to pair"), 1);
    EXPECT_FALSE(host->authorized());

    // A name with a direction override and 44 letters: the override goes, the rest is cut to 40.
    phone.pair(*host, "\u202e" + std::string(44, 'p'));
    ASSERT_TRUE(host->approval());
    EXPECT_EQ(host->approval()->code, kelderin::Pairing::verificationCode(*phone.connection->transcriptHash()));
    EXPECT_EQ(host->approval()->code.size(), 7u);
    EXPECT_EQ(host->approval()->deviceID, phone.id());
    EXPECT_EQ(host->approval()->deviceName, std::string(40, 'p'));
    EXPECT_FALSE(host->invite());
    EXPECT_TRUE(phone.messages.empty());

    host->approvePairing();
    fakes.queue->runPending();
    ASSERT_EQ(host->trusted().size(), 1u);
    const auto& stored = host->trusted()[0];
    EXPECT_EQ(stored.publicKey(), phone.identity.publicKey());
    EXPECT_EQ(stored.name(), std::string(40, 'p'));
    EXPECT_EQ(stored.linkKey, kelderin::Stealth::linkKey(*phone.connection->transcriptHash()));
    EXPECT_EQ(host->trust().devices(), host->trusted());
    // Announced by pairResult in place of authorized, and the phone learns how to come back from away.
    EXPECT_EQ(phone.kinds(), (Kinds{"pairResult", "recap", "health", "remoteAccess"}));
    EXPECT_EQ(phone.messages[0], RemoteMessage(RemoteMessage::PairResult{true, "paired"}));
    EXPECT_TRUE(host->authorized());
    EXPECT_EQ(host->peerRoute(), Route::wifi);
    EXPECT_EQ(count("Paired with " + std::string(40, 'p') + " (" + phone.id() + ")"), 1);
    EXPECT_EQ(count("Session authorized for " + std::string(40, 'p')), 1);
    EXPECT_FALSE(host->approval());
    EXPECT_FALSE(host->pendingTrust());
    ASSERT_EQ(fakes.notifier->notices.size(), 1u);
    // The 20 s and 60 s deadlines are gone with the authorization.
    fakes.queue->advance(120);
    EXPECT_TRUE(host->authorized());
}

TEST_F(Admission, ThreeWrongProofsClearTheInviteAndTheNextPhoneIsRefusedAtAdmission) {
    host->showPairingCode();
    for (int attempt = 1; attempt <= 3; ++attempt) {
        SCOPED_TRACE(attempt);
        Phone phone(fakes);
        phone.dial(*host);
        phone.send(RemoteMessage::PairRequest{Bytes(32, 0x11), "Guess"});
        fakes.queue->advance(2);
        EXPECT_EQ(phone.messages.front(), RemoteMessage(RemoteMessage::PairResult{false, "wrong or expired code"}));
        EXPECT_EQ(phone.byeReason(), "pairing failed");
        EXPECT_TRUE(phone.ended());
        EXPECT_EQ(count("Wrong or expired pairing code from " + phone.id()), 1);
        EXPECT_EQ(bool(host->invite()), attempt < 3);
        EXPECT_EQ(host->peer(), nullptr);
    }
    Phone late(fakes);
    late.dial(*host);
    fakes.queue->advance(2);
    EXPECT_EQ(late.byeReason(), "not paired with this Mac");
    EXPECT_EQ(count("Rejected unpaired device " + late.id()), 1);
    EXPECT_TRUE(host->trusted().empty());
}

TEST_F(Admission, DeadlinesCloseAPhoneThatSendsNoCodeOrIsNeverAnswered) {
    host->showPairingCode();
    Phone silent(fakes);
    silent.dial(*host);
    fakes.queue->advance(19.9);
    EXPECT_FALSE(silent.ended());
    fakes.queue->advance(0.2);
    fakes.queue->advance(2);
    EXPECT_EQ(silent.byeReason(), "no pairing code received");
    EXPECT_EQ(count("Disconnected: no pairing code received"), 1);
    EXPECT_EQ(count("iPhone disconnected"), 1);

    Phone waiting(fakes);
    waiting.dial(*host);
    waiting.pair(*host);
    ASSERT_TRUE(host->approval());
    // The code's 20 s no longer apply once a right code came: the user has 60 s.
    fakes.queue->advance(30);
    EXPECT_FALSE(waiting.ended());
    fakes.queue->advance(31);
    fakes.queue->advance(2);
    EXPECT_EQ(waiting.byeReason(), "pairing not approved in time");
    EXPECT_EQ(count("Disconnected: pairing not approved in time"), 1);
    EXPECT_FALSE(host->approval());
    EXPECT_FALSE(host->pendingTrust());
    // Allow after the phone has gone stores nothing.
    host->approvePairing();
    EXPECT_TRUE(host->trusted().empty());
}

TEST_F(Admission, DenyTellsThePhoneAndStoresNothing) {
    // Deny answers the phone in session whether or not its request reached the approval yet.
    for (const bool requested : {true, false}) {
        SCOPED_TRACE(requested ? "approval waiting" : "no request yet");
        host->showPairingCode();
        Phone phone(fakes);
        phone.dial(*host);
        if (requested) phone.pair(*host);
        host->denyPairing();
        fakes.queue->advance(2);
        ASSERT_FALSE(phone.messages.empty());
        EXPECT_EQ(phone.messages.front(), RemoteMessage(RemoteMessage::PairResult{false, "denied on Mac"}));
        EXPECT_EQ(phone.byeReason(), "pairing denied");
        EXPECT_EQ(count("Pairing denied"), requested ? 1 : 2);
        EXPECT_TRUE(host->trusted().empty());
        EXPECT_FALSE(host->approval());
    }
}

TEST_F(Admission, APairedPhoneComingBackGetsTheSessionMessagesInOrder) {
    struct Row {
        bool remoteEnabled;
        bool wakeKnown;
        Kinds expected;
    };
    const Row rows[] = {
        {true, true, {"authorized", "recap", "health", "remoteAccess", "wakeInfo"}},
        {false, true, {"authorized", "recap", "health", "wakeInfo"}},
        {true, false, {"authorized", "recap", "health", "remoteAccess"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(::testing::Message() << row.remoteEnabled << row.wakeKnown);
        host->setRemoteEnabled(row.remoteEnabled);
        if (!row.wakeKnown) fakes.wakeFacts.reset();
        Phone phone(fakes);
        trust(phone);
        phone.dial(*host);
        EXPECT_EQ(phone.kinds(), row.expected);
        EXPECT_TRUE(host->authorized());
        EXPECT_EQ(host->peerName(), "Pixel");
        EXPECT_EQ(host->peerID(), phone.id());
        EXPECT_EQ(host->peerAllowed(), kelderin::Permissions::standard);
        EXPECT_TRUE(host->files().isAttached());
        if (row.remoteEnabled) {
            const auto& access = std::get<RemoteMessage::RemoteAccess>(phone.messages[3].value);
            EXPECT_EQ(access.port, host->remotePort());
        }
        if (row.wakeKnown) {
            EXPECT_EQ(phone.messages.back(),
                      RemoteMessage(RemoteMessage::WakeInfo{"aa:bb:cc:dd:ee:ff", "192.168.1.20", "192.168.1.255"}));
        }
        phone.send(RemoteMessage::Bye{"done\u200b for now"});
        fakes.queue->advance(2);
        EXPECT_FALSE(host->authorized());
        EXPECT_FALSE(host->files().isAttached());
        EXPECT_EQ(host->state(), ConnectionState::disconnected);
    }
    EXPECT_EQ(count("iPhone said bye: done for now"), 3);
    EXPECT_EQ(count("iPhone disconnected"), 3);
}

TEST_F(Admission, TheSamePhoneOnASecondRouteTakesOverQuietlyAndKeepsItsStreamChoices) {
    Phone home(fakes);
    const auto device = trust(home);
    home.dial(*host);
    ASSERT_TRUE(host->authorized());
    host->soundWanted()->set(false);

    Phone away(fakes, home.identity);
    away.dial(*host, Route::relay, device.linkKey);
    fakes.queue->advance(2);
    EXPECT_EQ(count("Remote connection in from Pontreve"), 1);
    EXPECT_EQ(count("Same iPhone came back over Pontreve; switching to it"), 1);
    EXPECT_EQ(count("iPhone disconnected"), 0);
    EXPECT_EQ(home.byeReason(), "replaced by a new route");
    EXPECT_EQ(away.kinds(), (Kinds{"authorized", "recap", "health"}));
    EXPECT_TRUE(host->authorized());
    EXPECT_EQ(host->peerRoute(), Route::relay);
    EXPECT_EQ(host->peerName(), "Pixel (remote)");
    EXPECT_FALSE(host->soundWanted()->get());

    // Its real end resets what it chose.
    away.connection->close("bye");
    fakes.queue->advance(2);
    EXPECT_EQ(count("iPhone disconnected"), 1);
    EXPECT_TRUE(host->soundWanted()->get());
}

TEST_F(Admission, ASecondDeviceIsTurnedAwayAndTheSessionStays) {
    Phone first(fakes), second(fakes);
    trust(first);
    trust(second, "Tablet");
    first.dial(*host);
    second.dial(*host);
    fakes.queue->advance(2);
    EXPECT_EQ(count("Rejected a second device (one session at a time)"), 1);
    EXPECT_EQ(second.byeReason(), "one session at a time");
    EXPECT_TRUE(host->authorized());
    EXPECT_EQ(host->peerName(), "Pixel");
    EXPECT_FALSE(first.ended());
    EXPECT_TRUE(host->arrivals().empty());
}

TEST_F(Admission, AChallengerWhoseRivalLeftMeanwhileIsTheNextSession) {
    Phone first(fakes), second(fakes);
    trust(first);
    trust(second, "Tablet");
    first.dial(*host);
    second.dial(*host, Route::wifi, std::nullopt, /*holdHello=*/true);
    ASSERT_EQ(host->arrivals().size(), 1u);
    first.connection->close("leaving");
    fakes.queue->advance(2);
    ASSERT_FALSE(host->authorized());
    second.hostLink->resume();
    fakes.queue->runPending();
    EXPECT_EQ(count("Rejected a second device (one session at a time)"), 0);
    EXPECT_TRUE(host->authorized());
    EXPECT_EQ(host->peerName(), "Tablet");
    EXPECT_EQ(second.kinds(), (Kinds{"authorized", "recap", "health", "remoteAccess", "wakeInfo"}));
}

TEST_F(Admission, UnauthorizedMessagesEndTheConnectionButAGoodbyeIsNotLogged) {
    host->showPairingCode();
    Phone phone(fakes);
    phone.dial(*host);
    phone.send(RemoteMessage::Ping{7});
    fakes.queue->advance(2);
    EXPECT_EQ(phone.byeReason(), "not authorized");
    EXPECT_EQ(count("Unauthorized message from " + phone.id() + ", disconnecting"), 1);

    Phone polite(fakes);
    polite.dial(*host);
    polite.send(RemoteMessage::Bye{"never mind"});
    fakes.queue->advance(2);
    EXPECT_EQ(count("iPhone said bye: never mind"), 0);
    EXPECT_EQ(count("Unauthorized message from " + polite.id() + ", disconnecting"), 0);
}

TEST_F(Admission, APairRequestInAnAuthorizedSessionIsToldTheCodeWasUsed) {
    Phone phone(fakes);
    trust(phone);
    phone.dial(*host);
    phone.send(RemoteMessage::PairRequest{Bytes(32, 1), "Pixel"});
    EXPECT_EQ(phone.messages.back(),
              RemoteMessage(RemoteMessage::PairResult{
                  false, "that code was already used. Click \u201cPair a new iPhone\u2026\u201d for a new one"}));
    EXPECT_TRUE(host->authorized());
}

TEST_F(Admission, AGuestIsRemovedAfterItsSessionAndAFailedRemovalIsReportedNotClaimed) {
    for (const bool keyringLocked : {false, true}) {
        SCOPED_TRACE(keyringLocked);
        host->showPairingCode();
        host->setGuestPairing(true);
        Phone guest(fakes);
        guest.dial(*host);
        guest.pair(*host, "Helper");
        host->approvePairing();
        fakes.queue->runPending();
        ASSERT_TRUE(host->authorized());
        EXPECT_EQ(host->guestIDs().count(guest.id()), 1u);
        if (keyringLocked) fakes.failingAccounts.insert("paired-iphones");
        guest.connection->close("done");
        fakes.queue->advance(2);
        EXPECT_EQ(count("Helper removed after their session"), 1);  // only the first round's
        EXPECT_EQ(count("Couldn't remove the helper " + guest.id() + " after their session: The keyring is locked"),
                  keyringLocked ? 1 : 0);
        EXPECT_EQ(host->trusted().size(), keyringLocked ? 1u : 0u);
        EXPECT_TRUE(host->guestIDs().empty());
    }
}

TEST_F(Admission, RemovingTheConnectedPhoneEndsItsSessionEvenWhenTheStoreCannotSave) {
    for (const bool keyringLocked : {false, true}) {
        SCOPED_TRACE(keyringLocked);
        fakes.failingAccounts.clear();
        Phone phone(fakes);
        const auto device = trust(phone);
        phone.dial(*host);
        if (keyringLocked) fakes.failingAccounts.insert("paired-iphones");
        host->removeDevice(device);
        fakes.queue->advance(2);
        EXPECT_EQ(phone.byeReason(), "device removed on Mac");
        EXPECT_FALSE(host->authorized());
        const bool listed = std::any_of(host->trusted().begin(), host->trusted().end(),
                                        [&](const auto& d) { return d.id() == phone.id(); });
        EXPECT_EQ(listed, keyringLocked);
        EXPECT_EQ(count("Removed Pixel (" + phone.id() + ")"), keyringLocked ? 0 : 1);
        EXPECT_EQ(count("Couldn't remove Pixel (" + phone.id() + "): The keyring is locked"), keyringLocked ? 1 : 0);
    }
}

TEST_F(Admission, APermissionThatCannotBeSavedIsNotClaimedButTakingAccessAwayHoldsForTheSession) {
    Phone phone(fakes);
    const auto device = trust(phone);
    phone.dial(*host);
    fakes.failingAccounts.insert("paired-iphones");
    host->setPermission(kelderin::Permissions::files, false, device);
    EXPECT_EQ(count("Couldn't change Files for Pixel: The keyring is locked"), 1);
    EXPECT_EQ(count("Pixel: Files off"), 0);
    EXPECT_FALSE(host->peerAllowed().contains(kelderin::Permissions::files));
    ASSERT_EQ(host->trust().devices().size(), 1u);
    EXPECT_EQ(host->trust().devices()[0].effectivePermissions(), kelderin::Permissions::standard);
}

// Before: every arrival was logged as it came, so a scan of the remote port replaced the whole log (and so
// every later recap) within a minute.
TEST_F(Admission, StrangersAtTheRemotePortAreOneCountAMinuteAndOnlyAnOpenedKnockIsNamed) {
    // Scanners that connect and say nothing.
    const auto scan = [&](const char* address, int connections) {
        for (int i = 0; i < connections; ++i) arrive(address, true);
    };
    fakes.queue->advance(HostService::visibilityCheckDelay);  // its line out of the way
    const auto before = host->log().size();
    scan("::ffff:203.0.113.9", 40);
    scan("2001:db8:7:7::1", 3);
    // Thirty of the first address get through its limiter, of which the newest four wait; the other /64 has its own.
    EXPECT_EQ(host->arrivals().size(), std::size_t(HostService::maxArrivalsPerSource) + 3);
    fakes.queue->advance(PeerConnection::hostConnectDeadline);
    EXPECT_TRUE(host->arrivals().empty());
    EXPECT_EQ(host->log().size(), before);
    fakes.queue->advance(HostService::turnedAwayInterval);
    EXPECT_EQ(count("Turned away 43 connections that did not finish a handshake in the last minute"), 1);
    scan("::ffff:203.0.113.10", 1);
    fakes.queue->advance(PeerConnection::hostConnectDeadline);
    fakes.queue->advance(HostService::turnedAwayInterval - 1);
    EXPECT_EQ(host->log().size(), before + 1);
    fakes.queue->advance(1);
    EXPECT_EQ(count("Turned away 1 connection that did not finish a handshake in the last minute"), 1);

    // The owner's phone: its arrival is logged once its knock has opened.
    Phone phone(fakes);
    const auto device = trust(phone);
    phone.dial(*host, Route::relay, device.linkKey);
    EXPECT_TRUE(host->authorized());
    EXPECT_EQ(count("Remote connection in from Pontreve"), 1);
}

// Before: only an arrival that had sent nothing made room, so connections that each sent a few bytes of a first
// frame held every place and every newcomer, the owner's phone included, was turned away; and the remote port's
// strangers took the home network's places. Each row fills the pools arrival by arrival with groups of arrivals,
// in order; a group arrived `arrived` seconds before the newcomer (by default with the earliest of all), and its
// first bytes came `heard` seconds before the newcomer, or never.
TEST_F(Admission, ANewcomerAlwaysGetsAPlaceAndTheArrivalLeastLikelyToBeAPhoneMakesRoom) {
    struct Group {
        int count;
        const char* address;  // %1: 1 to `sources`, in turn
        int sources;
        std::optional<double> heard;
        bool remote = false;
        std::optional<double> arrived = std::nullopt;
    };
    struct Row {
        const char* name;
        std::vector<Group> groups;
        const char* newcomer;
        bool remote;
        std::optional<int> victim;  // which arrival, counted over all groups
    };
    const double grace = HostService::arrivalGrace, silent = HostService::silentGrace;
    const Row rows[] = {
        {"past its grace before protected, though the protected one is older",
         {{1, "10.0.0.%1", 1, 1.0}, {63, "10.1.0.%1", 63, grace + 0.5}}, "10.200.0.1", false, 1},
        {"silent past its grace before protected",
         {{63, "10.1.0.%1", 63, 1.0}, {1, "10.0.0.%1", 1, std::nullopt, false, silent}}, "10.200.0.1", false, 63},
        {"silent within its grace protected as a begun one: a phone whose hello is not read yet",
         {{63, "10.1.0.%1", 63, 1.0}, {1, "10.0.0.%1", 1, std::nullopt, false, silent - 0.1}}, "10.200.0.1", false,
         0},
        {"protection ends at the grace", {{63, "10.1.0.%1", 63, grace - 0.1}, {1, "10.0.0.%1", 1, grace}},
         "10.200.0.1", false, 63},
        {"the busiest source's first, the lone oldest spared",
         {{1, "10.0.0.%1", 1, grace + 0.5}, {63, "10.1.0.%1", 16, grace + 0.5}}, "10.200.0.1", false, 1},
        {"all protected: still the busiest source's oldest", {{1, "10.0.0.%1", 1, 1.0}, {63, "10.1.0.%1", 16, 1.0}},
         "10.200.0.1", false, 1},
        {"all protected, one a source: the oldest", {{64, "10.1.0.%1", 64, 1.0}}, "10.200.0.1", false, 0},
        {"a source at its cap makes room among its own, unprotected first",
         {{10, "10.1.0.%1", 10, grace + 0.5},
          {2, "10.9.0.%1", 1, 1.0},
          {1, "10.9.0.%1", 1, grace + 0.5},
          {1, "10.9.0.%1", 1, 1.0}},
         "10.9.0.1", false, 12},
        {"a source at its cap, all protected: its own oldest",
         {{10, "10.1.0.%1", 10, grace + 0.5}, {4, "10.9.0.%1", 1, 1.0}}, "10.9.0.1", false, 10},
        {"the remote port's strangers leave the home network's places alone",
         {{64, "10.2.0.%1", 64, grace + 0.5, true}}, "10.200.0.1", false, std::nullopt},
        {"and a remote newcomer makes room among them alone",
         {{1, "10.0.0.%1", 1, grace + 0.5}, {64, "10.3.0.%1", 64, 1.0, true}}, "10.200.0.1", true, 1},
    };
    Bytes firstBytes;  // of a 300-byte first frame
    kelderin::BigEndian::append(firstBytes, std::uint32_t(300));
    firstBytes.resize(10, 0x7b);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each arrival and each first bytes at its time, earliest first, arrivals before bytes, in row order.
        struct Member {
            const Group* group;
            int index;  // in its group
        };
        struct Event {
            double before;  // the newcomer
            bool bytes;
            std::size_t member;
        };
        std::vector<Member> members;
        double earliest = 0;
        for (const Group& group : row.groups) {
            for (int i = 0; i < group.count; ++i) members.push_back({&group, i});
            earliest = std::max({earliest, group.heard.value_or(0), group.arrived.value_or(0)});
        }
        std::vector<Event> events;
        for (std::size_t i = 0; i < members.size(); ++i) {
            const Group& group = *members[i].group;
            events.push_back({group.arrived.value_or(earliest), false, i});
            if (group.heard) events.push_back({*group.heard, true, i});
        }
        std::stable_sort(events.begin(), events.end(), [](const Event& a, const Event& b) {
            return std::tuple(-a.before, a.bytes) < std::tuple(-b.before, b.bytes);
        });
        std::vector<std::shared_ptr<MemoryLink>> links(members.size());
        double waited = 0;
        for (const Event& event : events) {
            fakes.queue->advance(earliest - event.before - waited);
            waited = earliest - event.before;
            const auto [group, index] = members[event.member];
            if (event.bytes) links[event.member]->inject(firstBytes);
            else links[event.member] = arrive(QString(group->address).arg(1 + index % group->sources), group->remote);
            fakes.queue->runPending();
        }
        fakes.queue->advance(earliest - waited);
        const auto before = host->arrivals().size();
        ASSERT_EQ(before, links.size());
        ASSERT_TRUE(std::none_of(links.begin(), links.end(), [](const auto& link) { return link->cancelled; }));

        const auto newcomer = arrive(row.newcomer, row.remote);
        EXPECT_FALSE(newcomer->cancelled);
        EXPECT_EQ(host->arrivals().size(), before + (row.victim ? 0 : 1));
        for (std::size_t i = 0; i < links.size(); ++i) EXPECT_EQ(links[i]->cancelled, row.victim == int(i)) << i;
        // The host's deadline clears the pools for the next row, and what the arrivals it dropped cost their
        // sources (a source's arrivals at most) is forgotten before it.
        fakes.queue->advance(PeerConnection::hostConnectDeadline);
        ASSERT_TRUE(host->arrivals().empty());
        fakes.queue->advance(kelderin::SourceTally().forgottenAfter(HostService::maxArrivalsPerSource) + 1);
    }
}

// Before: an attack that renews every dropped connection at once, its first bytes fresh, made each drop cause
// another; once the cascade had spent the arrivals it could push, the one left unprotected was the owner's phone,
// whose hello the host had not read yet. Now each drop charges its source, and the most charged source's arrival
// makes room: every renewal pushes out another of the attack's.
TEST_F(Admission, AnAttackRenewingEveryDropAtOnceNeverPushesOutAPhoneWhoseArrivalsComplete) {
    Phone owner(fakes);
    trust(owner);
    Bytes firstBytes;  // of a 300-byte first frame, never finished
    kelderin::BigEndian::append(firstBytes, std::uint32_t(300));
    firstBytes.resize(10, 0x7b);
    // 16 sources at their cap fill the pool; every arrival sends its first bytes at once.
    std::vector<std::pair<QString, std::shared_ptr<MemoryLink>>> attack;
    const auto renew = [&](const QString& from) {
        auto link = arrive(from, false);
        link->inject(firstBytes);
        fakes.queue->runPending();
        attack.emplace_back(from, std::move(link));
    };
    // Each dropped connection is renewed from its address at once, which drops another.
    const auto cascade = [&](int renewals) {
        for (int i = 0; i < renewals; ++i) {
            const auto dropped = std::find_if(attack.begin(), attack.end(), [](const auto& a) { return a.second->cancelled; });
            ASSERT_NE(dropped, attack.end()) << "a full pool made room for no one";
            const QString from = dropped->first;
            attack.erase(dropped);
            renew(from);
        }
    };
    // The owner lost an arrival lately: a dial whose first frame stopped halfway charged its address.
    const QHostAddress ownerAt("10.9.0.7");
    arrive(ownerAt.toString(), false)->inject(firstBytes);
    fakes.queue->advance(PeerConnection::hostConnectDeadline);
    ASSERT_TRUE(host->arrivals().empty());

    for (int i = 0; i < int(HostService::maxArrivals); ++i) renew(QString("10.1.0.%1").arg(1 + i % 16));
    ASSERT_EQ(host->arrivals().size(), HostService::maxArrivals);
    renew("10.1.0.99");  // a 17th source joins the full pool: the cascade starts
    cascade(100);

    owner.dial(*host, Route::wifi, std::nullopt, /*holdHello=*/true, &ownerAt);
    cascade(300);
    EXPECT_FALSE(owner.hostLink->cancelled);
    owner.hostLink->resume();
    fakes.queue->runPending();
    EXPECT_TRUE(host->authorized());
    EXPECT_EQ(host->arrivals().size(), HostService::maxArrivals - 1);
}

// Before: what a source had cost ranked first, ahead of protection, and any arrival that had sent a byte charged
// its source when it went, even one pushed out while protected or one whose handshake had finished but whose report
// had not reached the host yet; so a phone that lost one dial was pushed out by a silent flood, which is never
// charged, and each such push charged it again. Each row gives the history of one address (the subject), then
// fills the home network's pool: 63 others, in order, then the subject's newest arrival; then a newcomer from an
// address of its own arrives. The arrivals' connections run on a queue of their own, so one can finish its
// handshake while its report still waits on the host's.
TEST_F(Admission, ProtectionRanksFirstAndOnlyAStallPastTheGraceChargesItsSource) {
    enum class Loss { stalled, leftWithinGrace, pushedWhileProtected };
    enum class Subject { stalled, protectedSilent, protectedHeard, finished };
    struct Row {
        const char* name;
        std::vector<Loss> history;
        Subject subject;
        int otherSources;                // the 63 others come from this many addresses, in turn
        std::optional<double> othersHeard;  // seconds before the newcomer; none: silent
        std::optional<int> stalledOther;  // one of the others whose first bytes are past the grace
        std::optional<int> victim;        // 63: the subject
    };
    const double grace = HostService::arrivalGrace;
    const Row rows[] = {
        {"one stalled dial: the subject's protected arrival is spared by a silent flood", {Loss::stalled},
         Subject::protectedHeard, 63, std::nullopt, std::nullopt, 0},
        {"and by a flood whose first bytes are fresh", {Loss::stalled}, Subject::protectedSilent, 63, 0.1,
         std::nullopt, 0},
        {"charged twice, still spared among protected ones, and a stalled uncharged one goes first",
         {Loss::stalled, Loss::stalled}, Subject::protectedHeard, 63, 0.1, 30, 30},
        {"among stalled ones the source that stalled lately goes first, before a busier one", {Loss::stalled},
         Subject::stalled, 21, grace + 0.5, std::nullopt, 63},
        {"never charged, a stalled lone source is the last of the stalled to go", {}, Subject::stalled, 21,
         grace + 0.5, std::nullopt, 0},
        {"pushed out while protected, or gone within the grace, charges nothing",
         {Loss::pushedWhileProtected, Loss::leftWithinGrace}, Subject::stalled, 63, grace + 0.5, std::nullopt, 0},
        {"a finished handshake is neither counted nor pushed out before the host hears of it", {Loss::stalled},
         Subject::finished, 63, 0.1, std::nullopt, std::nullopt},
    };
    // Arrivals' connections on a queue of their own; the host's reports on the main one.
    auto peers = std::make_shared<kelderin::ManualQueue>(fakes.clock, "peers");
    host.reset();
    auto env = fakes.environment();
    env.peerQueue = [peers] { return peers; };
    host = std::make_unique<HostService>(env);
    host->start();
    const auto runAll = [&] {
        while (fakes.queue->runPending() + peers->runPending() > 0) {
        }
    };
    const auto advance = [&](double seconds) {
        fakes.queue->advance(seconds);
        peers->advance(0);
        runAll();
    };
    const auto dial = [&](const QString& from) {
        auto link = std::make_shared<MemoryLink>();
        link->readyOnStart = true;
        const QHostAddress address(from);
        host->acceptConnection(link, false, Route::wifi, &address);
        runAll();
        return link;
    };
    Bytes firstBytes;  // of a 300-byte first frame, never finished
    kelderin::BigEndian::append(firstBytes, std::uint32_t(300));
    firstBytes.resize(10, 0x7b);
    const auto speak = [&](const std::shared_ptr<MemoryLink>& link, Bytes bytes) {
        link->inject(std::move(bytes));
        runAll();
    };
    const QString subject = "10.9.0.7";
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        for (const Loss loss : row.history) {
            switch (loss) {
            case Loss::stalled:
                speak(dial(subject), firstBytes);
                advance(PeerConnection::hostConnectDeadline);
                break;
            case Loss::leftWithinGrace: {
                const auto link = dial(subject);
                speak(link, firstBytes);
                advance(0.1);
                link->end(std::nullopt);
                runAll();
                break;
            }
            case Loss::pushedWhileProtected: {
                std::vector<std::shared_ptr<MemoryLink>> links;
                for (std::size_t i = 0; i <= HostService::maxArrivalsPerSource; ++i) {
                    links.push_back(dial(subject));
                    speak(links.back(), firstBytes);
                }
                ASSERT_TRUE(links.front()->cancelled);
                for (const auto& link : links) link->end(std::nullopt);
                runAll();
                break;
            }
            }
            ASSERT_TRUE(host->arrivals().empty());
        }
        // The others arrive first, the subject's arrival last; all of them long enough ago for their bytes' times.
        const bool stale = row.othersHeard.value_or(0) > grace || row.stalledOther || row.subject == Subject::stalled;
        const double arrived = stale ? grace + 1 : 0.2;
        std::vector<std::shared_ptr<MemoryLink>> links;
        for (int i = 0; i < 63; ++i) links.push_back(dial(QString("10.1.0.%1").arg(1 + i % row.otherSources)));
        links.push_back(dial(subject));
        double waited = 0;
        const auto until = [&](double before) {
            advance(arrived - before - waited);
            waited = arrived - before;
        };
        if (row.stalledOther) {
            until(grace + 0.5);
            speak(links[std::size_t(*row.stalledOther)], firstBytes);
        }
        if (row.subject == Subject::stalled) {
            until(grace + 0.5);
            speak(links.back(), firstBytes);
        }
        if (row.othersHeard) {
            until(*row.othersHeard);
            for (int i = 0; i < 63; ++i)
                if (i != row.stalledOther) speak(links[std::size_t(i)], firstBytes);
        }
        until(0.1);
        if (row.subject == Subject::protectedHeard) speak(links.back(), firstBytes);
        until(0);
        if (row.subject == Subject::finished) {
            // Its hello is answered on its own queue; the report of it waits on the host's. A paired phone's, which
            // the host decides (a stranger's is turned away on its own queue).
            const auto phone = testsupport::newIdentity();
            host->trust().add(kelderin::TrustedDevice(phone.publicKey(), "Pixel", kelderin::Date::now(fakes.clock)));
            kelderin::Handshake finisher(kelderin::Handshake::Role::client, phone);
            links.back()->inject(kelderin::Framing::encode(finisher.start().encoded()));
            peers->runPending();
            ASSERT_TRUE(host->arrivals().back()->handshakeDone());
        }
        ASSERT_EQ(host->arrivals().size(), HostService::maxArrivals);
        ASSERT_TRUE(std::none_of(links.begin(), links.end(), [](const auto& link) { return link->cancelled; }));

        auto newcomer = std::make_shared<MemoryLink>();
        newcomer->readyOnStart = true;
        const QHostAddress from("10.200.0.1");
        host->acceptConnection(newcomer, false, Route::wifi, &from);
        EXPECT_EQ(host->arrivals().size(), HostService::maxArrivals + (row.victim ? 0 : 1));
        peers->runPending();  // the closes; a finished one's report still waits
        EXPECT_FALSE(newcomer->cancelled);
        for (std::size_t i = 0; i < links.size(); ++i) EXPECT_EQ(links[i]->cancelled, row.victim == int(i)) << i;
        runAll();
        // The deadline clears the pool, and what the row charged is forgotten before the next.
        advance(PeerConnection::hostConnectDeadline);
        ASSERT_TRUE(host->arrivals().empty());
        advance(kelderin::SourceTally().forgottenAfter(HostService::maxArrivals) + 1);
    }
}

// The remote port's overall rate and the address a paired device was authorized from lately, which skips it and
// its network's allowance, so strangers spending both never keep the owner's knock out.
TEST_F(Admission, TheRemotePortTakesAHundredArrivalsASecondAndAFamiliarAddressBeyondThemAndItsNetworks) {
    const QHostAddress owned("192.168.1.7");
    Phone home(fakes);
    trust(home);
    home.dial(*host, Route::wifi, std::nullopt, false, &owned);
    ASSERT_TRUE(host->authorized());
    home.connection->close("done");
    fakes.queue->advance(2);

    const auto taken = [&](const QString& from) { return !arrive(from, true)->cancelled; };
    // A hundred strangers in a second, each from a network of its own.
    for (int i = 0; i < HostService::remoteArrivalLimit; ++i) ASSERT_TRUE(taken(QString("10.0.%1.1").arg(i))) << i;
    EXPECT_FALSE(taken("203.0.113.1"));
    EXPECT_TRUE(taken(owned.toString()));
    fakes.queue->advance(HostService::arrivalWindow);
    EXPECT_TRUE(taken("203.0.113.1"));

    // Strangers spend the owner's own /24 over two seconds.
    fakes.queue->advance(HostService::arrivalWindow);
    for (int i = 0; i < HostService::remoteNetworkLimit; ++i) {
        if (i == HostService::remoteArrivalLimit / 2) fakes.queue->advance(HostService::arrivalWindow);
        ASSERT_TRUE(taken(QString("192.168.1.%1").arg(10 + i))) << i;
    }
    EXPECT_FALSE(taken("192.168.1.200"));
    EXPECT_TRUE(taken(owned.toString()));
}

// Before: every stranger that finished its handshake wrote two lines ("Rejected unpaired device …" and its
// session's end), so a scan of the local port replaced the log within a minute.
TEST_F(Admission, DevicesTurnedAwayAfterTheirHandshakeAreAFewLinesAMinute) {
    fakes.queue->advance(HostService::visibilityCheckDelay);  // its line out of the way
    Phone owner(fakes);
    trust(owner);
    owner.dial(*host);
    owner.connection->close("done");
    fakes.queue->advance(2);
    const auto lines = host->log().size();
    for (int i = 0; i < 20; ++i) {
        Phone stranger(fakes);
        stranger.dial(*host);
        fakes.queue->advance(2);
        EXPECT_EQ(stranger.byeReason(), i < 10 ? "not paired with this Mac" : "too many attempts, try again in a minute");
    }
    EXPECT_EQ(host->log().size(), lines + dunmere::LineBudget::perMinute + 1);
    EXPECT_EQ(count(dunmere::LineBudget::moreText("refused device")), 1);
    EXPECT_EQ(count("Session authorized for Pixel"), 1);
}

// Before: a stranger whose handshake had finished was refused only when its report ran on the host's queue, so while
// that queue was behind, finished strangers piled up there by the thousand, each holding its socket, with the owner's
// report waiting behind them. Now each is told and let go on its own queue, whatever the host's is doing; the host's
// queue only logs it later, and the owner's phone, which the host decides, is admitted as before.
TEST_F(Admission, AStrangerWhoseHandshakeFinishedIsTurnedAwayWithoutTheHostsQueue) {
    auto peers = std::make_shared<kelderin::ManualQueue>(fakes.clock, "peers");
    host.reset();
    auto env = fakes.environment();
    env.peerQueue = [peers] { return peers; };
    host = std::make_unique<HostService>(env);
    host->start();
    fakes.queue->advance(HostService::visibilityCheckDelay);  // its line out of the way
    const auto dial = [&](const kelderin::DeviceIdentity& identity, const QString& from) {
        auto link = std::make_shared<MemoryLink>();
        link->readyOnStart = true;
        const QHostAddress address(from);
        host->acceptConnection(link, false, Route::wifi, &address);
        kelderin::Handshake client(kelderin::Handshake::Role::client, identity);
        link->inject(kelderin::Framing::encode(client.start().encoded()));
        peers->runPending();  // only the connections' own queue runs
        return link;
    };
    const auto owner = testsupport::newIdentity();
    host->trust().add(kelderin::TrustedDevice(owner.publicKey(), "Pixel", kelderin::Date::now(fakes.clock)));
    std::vector<std::shared_ptr<MemoryLink>> strangers;
    for (int i = 0; i < 200; ++i) strangers.push_back(dial(testsupport::newIdentity(), QString("10.1.%1.1").arg(i)));
    const auto ownerLink = dial(owner, "10.2.0.1");

    for (std::size_t i = 0; i < strangers.size(); ++i) EXPECT_TRUE(strangers[i]->cancelled) << i;
    EXPECT_FALSE(ownerLink->cancelled);
    EXPECT_EQ(host->arrivals().size(), strangers.size() + 1) << "nothing reached the host's queue yet";

    while (fakes.queue->runPending() + peers->runPending() > 0) {
    }
    EXPECT_TRUE(host->authorized());
    EXPECT_TRUE(host->arrivals().empty());
    EXPECT_EQ(count(dunmere::LineBudget::moreText("refused device")), 1);
}

TEST(EndpointText, NamesTheAddressFamilyAndLeavesThePortOut) {
    const std::pair<const char*, const char*> rows[] = {
        {"192.168.1.5", "IPv4 192.168.1.5"},
        {"::ffff:192.168.1.5", "IPv4 192.168.1.5"},
        {"2001:db8::1", "IPv6 2001:db8::1"},
        {"::1", "IPv6 ::1"},
    };
    for (const auto& [address, text] : rows) EXPECT_EQ(HostService::endpointText(QHostAddress(address)), text);
}

TEST_F(Admission, AKnockMustOpenUnderALinkKeyThatExistedWhenItsConnectionArrived) {
    Phone early(fakes);
    const Bytes key(32, 0x5a);
    // Accepted while the phone had no key here; its key is stored before its knock is read.
    early.dial(*host, Route::direct, key, /*holdHello=*/true);
    trust(early);
    early.hostLink->resume();
    fakes.queue->advance(2);
    EXPECT_TRUE(early.ended());
    EXPECT_FALSE(host->authorized());

    Phone wrongKey(fakes, early.identity);
    wrongKey.dial(*host, Route::direct, Bytes(32, 0x77));
    fakes.queue->advance(2);
    EXPECT_TRUE(wrongKey.ended());
    // A knock that opened under no key never had a session: the two are counted, not named.
    EXPECT_EQ(count("Connection failed"), 0);
    EXPECT_EQ(count("Remote connection in from"), 0);

    Phone known(fakes, early.identity);
    known.dial(*host, Route::direct, key);
    EXPECT_TRUE(host->authorized());
    EXPECT_EQ(host->peerName(), "Pixel (remote)");
    EXPECT_EQ(host->peerRoute(), Route::direct);
    // From away the phone hears no remote-access details or wake facts: it already has them.
    EXPECT_EQ(known.kinds(), (Kinds{"authorized", "recap", "health"}));
    EXPECT_EQ(count("Remote connection in from Pontreve"), 1);
    fakes.queue->advance(HostService::turnedAwayInterval);
    EXPECT_EQ(count("Turned away 2 connections that did not finish a handshake in the last minute"), 1);
}

namespace {

using Mapping = platform::PortMapperApi::Mapping;

std::vector<RemoteMessage::RemoteAccess> remoteAccessSent(const Phone& phone) {
    std::vector<RemoteMessage::RemoteAccess> sent;
    for (const auto& message : phone.messages)
        if (const auto* access = std::get_if<RemoteMessage::RemoteAccess>(&message.value)) sent.push_back(*access);
    return sent;
}

}  // namespace

TEST_F(Admission, RemoteAccessStatusesFollowTheRouterTheModeAndTheSetting) {
    const auto port = host->remotePort();
    const std::string portText = std::to_string(port);
    EXPECT_EQ(fakes.remoteAccess->ports, std::vector{port});
    EXPECT_EQ(fakes.remoteAccess->deviceID, host->deviceID());
    EXPECT_EQ(fakes.remoteAccess->fingerprint.size(), 24u);
    EXPECT_EQ(fakes.portMapper->requests, (std::vector<platform::FakePortMapper::Request>{{port, port}}));
    EXPECT_EQ(host->routerMapping(), "Asking router\u2026");
    EXPECT_FALSE(host->remoteListening());
    fakes.remoteAccess->hooks.onListener(std::nullopt);
    EXPECT_TRUE(host->remoteListening());
    EXPECT_EQ(count("Remote access on port " + portText), 1);
    // A listener that fails after it started only says so; the switch replaces it.
    fakes.remoteAccess->hooks.onListener("The network is down");
    EXPECT_FALSE(host->remoteListening());
    EXPECT_EQ(count("Remote listener failed: The network is down"), 1);
    fakes.remoteAccess->hooks.onListener(std::nullopt);

    fakes.globalIPv6 = "2001:db8::7";
    Phone phone(fakes);
    trust(phone);
    phone.dial(*host);
    ASSERT_TRUE(host->authorized());
    phone.messages.clear();

    fakes.portMapper->routerAnswers(Mapping{"198.51.100.7", 40000});
    fakes.queue->runPending();
    EXPECT_EQ(host->remoteAddress(), "198.51.100.7:40000");
    EXPECT_EQ(host->routerMapping(), "Router forwards port 40000");
    EXPECT_EQ(fakes.dynamicDNS->updates, 1);
    ASSERT_EQ(remoteAccessSent(phone).size(), 1u);
    EXPECT_EQ(remoteAccessSent(phone)[0],
              (RemoteMessage::RemoteAccess{"198.51.100.7", 40000, "[2001:db8::7]:" + portText}));

    fakes.portMapper->routerAnswers(std::nullopt);
    EXPECT_EQ(host->remoteAddress(), std::nullopt);
    EXPECT_EQ(host->routerMapping(), "Router didn't map a port. Forward TCP " + portText + " to this Mac manually.");
    EXPECT_EQ(host->lastMapping(), (Mapping{"198.51.100.7", 40000}));

    // iCloud mode publishes the last grant at once and every grant after it.
    host->setRendezvousMode(kelderin::RendezvousMode::iCloud);
    EXPECT_EQ(host->ddnsStatus(), "Dynamic DNS off (using iCloud)");
    using Published = dunmere::FakeRemoteAccess::Published;
    EXPECT_EQ(fakes.remoteAccess->published,
              (std::vector<Published>{{"198.51.100.7", 40000, "[2001:db8::7]:" + portText}}));
    fakes.remoteAccess->hooks.onRendezvousStatus("iCloud unavailable: needs a paid Apple Developer account");
    EXPECT_EQ(host->rendezvousStatus(), "iCloud unavailable: needs a paid Apple Developer account");

    // Without a public address: no remote address and no host for the phone, but the port is forwarded.
    phone.messages.clear();
    fakes.portMapper->routerAnswers(Mapping{std::nullopt, 40001});
    fakes.queue->runPending();
    EXPECT_EQ(host->remoteAddress(), std::nullopt);
    EXPECT_EQ(host->routerMapping(), "Router forwards port 40001");
    EXPECT_EQ(fakes.remoteAccess->published.size(), 1u);
    ASSERT_EQ(remoteAccessSent(phone).size(), 1u);
    EXPECT_EQ(remoteAccessSent(phone)[0], (RemoteMessage::RemoteAccess{std::nullopt, port, "[2001:db8::7]:" + portText}));

    host->setRemoteEnabled(false);
    fakes.queue->runPending();
    EXPECT_EQ(fakes.portMapper->stops, 1);
    EXPECT_EQ(fakes.remoteAccess->stops, 1);
    EXPECT_EQ(host->routerMapping(), "Off");
    EXPECT_FALSE(host->remoteListening());
    // The phone on the home network keeps its session; a late grant changes nothing.
    EXPECT_TRUE(host->authorized());
    EXPECT_FALSE(phone.ended());
    fakes.portMapper->onChange(Mapping{"198.51.100.9", 40002});
    EXPECT_EQ(host->routerMapping(), "Off");
}

TEST_F(Admission, TurningRemoteAccessOffClosesAPhoneFromAwayWithItsReason) {
    // With the remote port taken, the relay alone brought the phone in; turning off still ends its session.
    for (const bool portTaken : {false, true}) {
        SCOPED_TRACE(portTaken ? "port taken" : "listening");
        if (portTaken) {
            fakes.remoteAccess->startError = "The address is already in use";
            host->setRemoteEnabled(true);
            ASSERT_FALSE(host->remoteAccessRunning());
        }
        Phone phone(fakes);
        const auto device = trust(phone);
        phone.dial(*host, Route::relay, *device.linkKey);
        ASSERT_TRUE(host->authorized());
        EXPECT_EQ(host->peerRoute(), Route::relay);
        host->setRemoteEnabled(false);
        fakes.queue->advance(2);
        EXPECT_EQ(phone.byeReason(), "remote access turned off");
        EXPECT_TRUE(phone.ended());
        EXPECT_FALSE(host->authorized());
    }
}

TEST_F(Admission, ARemotePortThatCannotBeHadIsLoggedAndTriedAgainAtTheNextSwitch) {
    host->setRemoteEnabled(false);
    fakes.remoteAccess->startError = "The address is already in use";
    host->setRemoteEnabled(true);
    EXPECT_EQ(count("Couldn't start remote access: The address is already in use"), 1);
    EXPECT_EQ(host->routerMapping(), "Off");
    EXPECT_EQ(fakes.portMapper->requests.size(), 1u);
    // Relay parking runs all the same, and stops with the switch.
    EXPECT_EQ(fakes.remoteAccess->relayParking, (std::vector<bool>{true, false, true}));
    host->setRemoteEnabled(false);
    EXPECT_EQ(fakes.remoteAccess->relayParking.back(), false);

    fakes.remoteAccess->startError.reset();
    host->setRemoteEnabled(true);
    EXPECT_EQ(fakes.remoteAccess->starts, 2);
    EXPECT_EQ(host->routerMapping(), "Asking router\u2026");
}

TEST_F(Admission, NewIPv6AndHostNameDetailsReachThePhoneOnTheHomeNetwork) {
    Phone phone(fakes);
    trust(phone);
    phone.dial(*host);
    ASSERT_TRUE(host->authorized());
    phone.messages.clear();
    const std::string portText = std::to_string(host->remotePort());

    host->setManualIPv6("2001:db8::5");
    host->setManualIPv6("fe80::1");  // refused: nothing sent
    host->setManualIPv6("  ");
    fakes.queue->runPending();
    auto sent = remoteAccessSent(phone);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].ipv6, "[2001:db8::5]:" + portText);
    EXPECT_EQ(sent[1].ipv6, std::nullopt);

    host->setDynamicDNS("myhome", "token");
    fakes.dynamicDNS->onStatus({"Updating hostname\u2026", false});
    fakes.dynamicDNS->onStatus({"Hostname points at 198.51.100.4", true});
    fakes.queue->runPending();
    sent = remoteAccessSent(phone);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[2].host, "myhome.example");
}

TEST_F(Admission, TheAgentRelayRunsOnlyWhenSwitchedOnAndSendsWhatWasWrittenDuringTheSession) {
    EXPECT_FALSE(host->claudeRelay());  // off unless the user turned it on

    host.reset();
    fakes.defaults->set("claudeAlerts", true);
    host = std::make_unique<HostService>(fakes.environment());
    host->start();
    ASSERT_TRUE(host->claudeRelay());
    EXPECT_TRUE(host->claudeRelay()->started());

    const auto file = fakes.environment().agentEventsFile;
    std::filesystem::create_directories(file.parent_path());
    const auto append = [&](double ts, const std::string& kind) {
        std::ofstream(file, std::ios::app) << "{\"ts\":" << std::fixed << ts << ",\"kind\":\"" << kind
                                           << "\",\"project\":\"demo\",\"message\":\"m\"}\n";
    };
    fakes.clock.advance(60);
    append(fakes.clock.now() - 1, "finished");  // written before the session
    fakes.queue->advance(2);

    Phone phone(fakes);
    trust(phone);
    phone.dial(*host);
    ASSERT_TRUE(host->authorized());
    phone.messages.clear();
    fakes.queue->advance(2);
    EXPECT_TRUE(phone.messages.empty());

    fakes.clock.advance(1);
    append(fakes.clock.now(), "waiting");
    fakes.queue->advance(2);
    ASSERT_EQ(phone.kinds(), Kinds{"agentAsk"});
    EXPECT_EQ(std::get<RemoteMessage::AgentAsk>(phone.messages[0].value).title, "Claude needs you \u00B7 demo");
}
