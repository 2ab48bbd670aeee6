#include "Kelderin/security/SessionPolicy.h"

#include <gtest/gtest.h>

#include <type_traits>
#include <utility>

using namespace kelderin;
using namespace kelderin::SessionPolicy;

namespace {

std::string describe(const IncomingFacts& f) {
    return std::string("current peer ") + (f.currentPeer ? "yes" : "no") + ", new " +
           (f.remote ? "remote" : "local") + ", limiter " + (f.limiterAllowed ? "yes" : "no");
}

}  // namespace

// Every combination of the facts against the rule table, first matching row winning. Whether anyone else is
// still shaking hands is no fact at all: such a connection never stands in a newcomer's way.
TEST(SessionPolicy, IncomingFollowsTheRuleTableForEveryCombination) {
    using Fact = std::optional<bool>;  // absent: any
    struct Row {
        Fact currentPeer, remote, limiter;
        Incoming verdict;
    };
    const Fact yes = true, no = false, any;
    const Row table[] = {
        {any, yes, no, Incoming::Reject{}},
        {no, any, any, Incoming::Accept{}},
        {yes, any, any, Incoming::Challenge{}},
    };
    const auto fits = [](Fact rule, bool fact) { return !rule || *rule == fact; };

    for (int bits = 0; bits < 8; ++bits) {
        const IncomingFacts facts{.currentPeer = (bits & 1) != 0,
                                  .remote = (bits & 2) != 0,
                                  .limiterAllowed = (bits & 4) != 0};
        SCOPED_TRACE(describe(facts));
        const Row* row = nullptr;
        for (const Row& candidate : table) {
            if (fits(candidate.currentPeer, facts.currentPeer) && fits(candidate.remote, facts.remote) &&
                fits(candidate.limiter, facts.limiterAllowed)) {
                row = &candidate;
                break;
            }
        }
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(incoming(facts), row->verdict) << "row " << (row - table);
    }
}

TEST(SessionPolicy, AdmissionAuthorizesTrustedDevicesAndARemoteOneOnlyWithItsOwnLinkKey) {
    const Bytes key(32, 0x11), otherKey(32, 0x22);
    const DeviceFacts keyed{"Ana's iPhone", key};
    const DeviceFacts keyless{"Ana's iPhone", std::nullopt};
    const Admission remoteRefused =
        Admission::Reject{"not authorized", "Rejected a remote connection with mismatched keys"};
    const Admission notPaired = Admission::Reject{"not paired with this Mac", "Rejected unpaired device"};
    const Admission tooMany = Admission::Reject{"too many attempts, try again in a minute",
                                                "Too many unknown connection attempts; refusing for now"};

    struct Case {
        const char* what;
        AdmissionFacts facts;
        Admission verdict;
    };
    const std::optional<DeviceFacts> unknown;
    const std::optional<Bytes> none;
    const bool remote = true, local = false, open = true, closed = false, allowed = true, refused = false;
    const Case cases[] = {
        // what, then: remote, device, matched link key, pairing, limiter
        {"remote, the stored key",
         {remote, keyed, key, closed, allowed},
         Admission::Authorize{"Ana's iPhone (remote)"}},
        {"remote, limiter and pairing do not matter",
         {remote, keyed, key, closed, refused},
         Admission::Authorize{"Ana's iPhone (remote)"}},
        {"remote, another device's key", {remote, keyed, otherKey, open, allowed}, remoteRefused},
        {"remote, a prefix of the key", {remote, keyed, Bytes(16, 0x11), open, allowed}, remoteRefused},
        {"remote, no stored key", {remote, keyless, key, open, allowed}, remoteRefused},
        {"remote, no matched key", {remote, keyed, none, open, allowed}, remoteRefused},
        {"remote, unknown device, pairing open", {remote, unknown, key, open, allowed}, remoteRefused},
        {"local, known", {local, keyless, none, closed, allowed}, Admission::Authorize{"Ana's iPhone"}},
        {"local, known, limiter refused, pairing closed",
         {local, keyed, none, closed, refused},
         Admission::Authorize{"Ana's iPhone"}},
        {"local, unknown, pairing open", {local, unknown, none, open, allowed}, Admission::MayPair{}},
        {"local, unknown, pairing closed", {local, unknown, none, closed, allowed}, notPaired},
        {"local, unknown, limiter refused", {local, unknown, none, open, refused}, tooMany},
        {"local, unknown, limiter refused, pairing closed", {local, unknown, none, closed, refused}, tooMany},
    };
    for (const Case& c : cases) EXPECT_EQ(admission(c.facts), c.verdict) << c.what;
}

TEST(SessionPolicy, AnUnauthorizedPeerMayOnlyAskToPair) {
    const auto check = [](const RemoteMessage& message) {
        SCOPED_TRACE(std::string(message.caseName()));
        EXPECT_EQ(gate(message, true), Gate::Deliver{});
        const Gate expected = message.caseName() == "pairRequest" ? Gate(Gate::Deliver{})
                              : message.caseName() == "bye"       ? Gate(Gate::Ignore{})
                                                                  : Gate(Gate::Disconnect{"not authorized"});
        EXPECT_EQ(gate(message, false), expected);
    };
    // One message of every kind.
    const auto checkCase = [&]<typename Message>(std::type_identity<Message>) {
        if constexpr (std::is_same_v<Message, RemoteMessage::Input>)
            check(RemoteMessage::Input{InputEvent::ShowDock{}});
        else
            check(Message{});
    };
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (checkCase(std::type_identity<std::variant_alternative_t<I, RemoteMessage::Value>>{}), ...);
    }(std::make_index_sequence<std::variant_size_v<RemoteMessage::Value>>{});

    EXPECT_EQ(gate(RemoteMessage::Ping{}, false), Gate::Disconnect{"not authorized"});
    EXPECT_EQ(gate(RemoteMessage::Bye{"bye"}, false), Gate::Ignore{});
    EXPECT_EQ(gate(RemoteMessage::PairRequest{Bytes(32, 1), "Phone"}, false), Gate::Deliver{});
}

TEST(SessionPolicy, InputNeedsAStreamedScreenUnlessItActsAtTheFocusAndMustBeWellFormed) {
    using enum InputVerdict;
    using E = InputEvent;
    const E click = E::Click{0.5, 0.5, E::Button::left, 1, 0};
    const E badClick = E::Click{1.5, 0.5, E::Button::left, 1, 0};
    const E key = E::Key{36, Modifiers{}};
    const E badKey = E::Key{200, Modifiers{}};
    const E text = E::Text{"hi"};
    const E emptyText = E::Text{""};
    const E dock = E::ShowDock{};
    const E moveBy = E::MoveBy{3, 4};

    struct Case {
        const E& event;
        bool streaming;
        InputVerdict verdict;
    };
    const Case cases[] = {
        {click, true, perform},
        {click, false, ignoreNotStreaming},
        {badClick, false, ignoreNotStreaming},  // the screen rule comes first
        {badClick, true, ignoreMalformed},
        {dock, false, ignoreNotStreaming},
        {dock, true, perform},
        {key, false, perform},
        {badKey, false, ignoreMalformed},
        {badKey, true, ignoreMalformed},
        {text, false, perform},
        {emptyText, false, ignoreMalformed},
        {moveBy, false, perform},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(inputVerdict(cases[i].event, cases[i].streaming), cases[i].verdict)
            << "case " << i << " (" << cases[i].event.caseName() << ")";
}

TEST(SessionPolicy, CleanTextDropsControlAndFormatCharactersThenKeepsTheLimitInScalars) {
    const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";  // 5 scalars, 2 of them ZWJ
    const std::string flag = "\U0001F1E9\U0001F1EA";                          // 2 scalars
    struct Case {
        std::string text;
        std::size_t limit;
        std::string cleaned;
    };
    const Case cases[] = {
        {"\t\r\n\x1b\u0085\u200E\uFEFF\u00AD", 80, ""},
        {std::string(100, 'a'), 80, std::string(80, 'a')},
        {"line one\nline two\x1b[31m", 80, "line oneline two[31m"},
        {family, 80, "\U0001F468\U0001F469\U0001F467"},
        {flag + "xyz", 1, "\U0001F1E9"},
        {"\u200Dab\u200Dcd", 3, "abc"},  // the limit counts what is left
        {"\xff" "abc", 2, "\uFFFDa"},       // ill-formed bytes become one replacement each
        {"abc", 0, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(cleanText(c.text, c.limit), c.cleaned) << c.text;
}
