#include "Kelderin/base/Base64.h"
#include "Kelderin/base/Json.h"
#include "Kelderin/security/Crypto.h"
#include "Kelderin/security/DeviceIdentity.h"
#include "Kelderin/security/PairingInvite.h"

#include <gtest/gtest.h>

#include "support/ChildProcess.h"

using namespace kelderin;

namespace {

const Bytes secret16(16, 0xfb);  // "-_v7..." in Base64URL: both substituted characters
const Bytes keyHash16{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
const std::string S = Base64::encodeURL(secret16);
const std::string K = Base64::encodeURL(keyHash16);

std::string link(const std::string& query, const std::string& start = "farlink://pair") {
    return start + "?" + query;
}
std::string query(const std::string& v = "2", const std::string& s = S, const std::string& k = K,
                  const std::string& n = "Mac", const std::string& e = "1800000000") {
    return "v=" + v + "&s=" + s + "&k=" + k + "&n=" + n + "&e=" + e;
}

// The five values Python's standard URL parser reads from a link, with its scheme, host and leftovers.
Json::Value readWithPython(const std::string& url) {
    const char* script = R"(
import json, sys, urllib.parse
parts = urllib.parse.urlsplit(sys.argv[1])
items = urllib.parse.parse_qs(parts.query, keep_blank_values=True, strict_parsing=True)
out = {k: items[k] for k in items}
out["scheme"], out["netloc"], out["path"], out["fragment"] = parts.scheme, parts.netloc, parts.path, parts.fragment
print(json.dumps(out))
)";
    const auto python = testsupport::runChild("python3", {"-c", script, QString::fromStdString(url)});
    EXPECT_EQ(python.exitCode, 0) << "python3: " << python.errors;
    return Json::parse(python.output);
}

}  // namespace

TEST(PairingInvite, ANewInviteHoldsAFreshSecretTheKeyHashAndExpiresAfterTwoMinutes) {
    MemoryKeyStore store;
    const DeviceIdentity identity = DeviceIdentity::load(store, false);
    const Date now = Date::fromUnixSeconds(1'800'000'000.5);

    const PairingInvite invite(identity, "Studio", now);
    const PairingInvite other(identity, "Studio", now);
    EXPECT_EQ(invite.secret.size(), 16u);
    EXPECT_NE(invite.secret, other.secret);
    EXPECT_NE(invite, other);

    const Bytes digest = Crypto::sha256(identity.publicKey());
    EXPECT_EQ(invite.hostKeyHash, Bytes(digest.begin(), digest.begin() + 16));
    EXPECT_EQ(PairingInvite::hostKeyHashOf(identity.publicKey()), invite.hostKeyHash);
    EXPECT_EQ(invite.hostName, "Studio");
    EXPECT_EQ(invite.expires.unixSeconds(), 1'800'000'120.5);

    EXPECT_FALSE(invite.isExpired(Date::fromUnixSeconds(1'800'000'120.4)));
    EXPECT_TRUE(invite.isExpired(invite.expires));
    EXPECT_TRUE(invite.isExpired(Date::fromUnixSeconds(1'800'000'121)));
}

TEST(PairingInvite, ANewInviteCarriesANameTheOtherSideCanRead) {
    MemoryKeyStore store;
    const DeviceIdentity identity = DeviceIdentity::load(store, false);
    const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";  // one character, 18 bytes
    std::string familyOf65;
    for (int i = 0; i < 65; ++i) familyOf65 += family;
    const std::pair<std::string, std::string> cases[] = {
        {"", "Mac"},
        {std::string(64, 'a'), std::string(64, 'a')},
        {std::string(65, 'a'), std::string(64, 'a')},
        {familyOf65, familyOf65.substr(0, 64 * family.size())},
        {"Caf\xc3", "Caf\xef\xbf\xbd"},  // a cut-off UTF-8 sequence becomes U+FFFD
    };
    for (const auto& [given, carried] : cases) {
        const PairingInvite invite(identity, given, Date::fromUnixSeconds(1'800'000'000));
        EXPECT_EQ(invite.hostName, carried) << given;
        const auto back = PairingInvite::fromURL(invite.url());
        ASSERT_TRUE(back) << given;
        EXPECT_EQ(*back, invite) << given;
    }
}

TEST(PairingInvite, TheLinkCarriesTheFiveValuesInOrderAndReadsBack) {
    const PairingInvite invite(secret16, keyHash16, "Ana's Mac+1", Date::fromUnixSeconds(1'800'000'120.9));
    EXPECT_EQ(invite.url(), "farlink://pair?v=2&s=-_v7-_v7-_v7-_v7-_v7-w&k=AAECAwQFBgcICQoLDA0ODw"
                            "&n=Ana%27s%20Mac%2B1&e=1800000120");

    // The link keeps whole seconds only.
    const auto back = PairingInvite::fromURL(invite.url());
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, PairingInvite(secret16, keyHash16, "Ana's Mac+1", Date::fromUnixSeconds(1'800'000'120)));

    // Truncated toward zero, never written with a fraction or a sign for zero.
    EXPECT_TRUE(PairingInvite(secret16, keyHash16, "M", Date::fromUnixSeconds(-0.5)).url().ends_with("&e=0"));
    EXPECT_TRUE(PairingInvite(secret16, keyHash16, "M", Date::fromUnixSeconds(-7.9)).url().ends_with("&e=-7"));
}

TEST(PairingInvite, PythonsUrlParserReadsBackExactlyTheValuesWeWrote) {
    const std::string name = "Zo\u00eb's Mac & Co =1+1 #2 100% a/b? \u6771\u4eac \U0001F600";
    const PairingInvite invite(secret16, keyHash16, name, Date::fromUnixSeconds(1'800'000'120));

    const Json::Value read = readWithPython(invite.url());
    ASSERT_TRUE(read.is_object());
    EXPECT_EQ(read.at("scheme"), "farlink");
    EXPECT_EQ(read.at("netloc"), "pair");
    EXPECT_EQ(read.at("path"), "");
    EXPECT_EQ(read.at("fragment"), "");
    EXPECT_EQ(read.size(), 9u) << read.dump();
    EXPECT_EQ(read.at("v"), Json::Value::array({"2"}));
    EXPECT_EQ(read.at("s"), Json::Value::array({S}));
    EXPECT_EQ(read.at("k"), Json::Value::array({K}));
    EXPECT_EQ(read.at("n"), Json::Value::array({name}));
    EXPECT_EQ(read.at("e"), Json::Value::array({"1800000120"}));

    const auto ours = PairingInvite::fromURL(invite.url());
    ASSERT_TRUE(ours);
    EXPECT_EQ(ours->hostName, name);
}

TEST(PairingInvite, ReadsWellFormedLinksOfThisVersion) {
    const std::string padded = "AAECAwQFBgcICQoLDA0ODw==";
    const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";  // one character of 5 scalars
    std::string sixtyFour, sixtyFourEscaped;  // 64 characters of three scalars each
    for (int i = 0; i < 64; ++i) {
        sixtyFour += "\U0001F468\u200D\U0001F469";
        sixtyFourEscaped += "%F0%9F%91%A8%E2%80%8D%F0%9F%91%A9";
    }

    struct Case {
        const char* what;
        std::string url;
        std::string name;
        double expires;
    };
    const Case cases[] = {
        {"plain", link(query()), "Mac", 1'800'000'000},
        {"padding carried raw", link(query("2", S, padded)), "Mac", 1'800'000'000},
        {"padding escaped", link(query("2", S + "%3D%3D", K)), "Mac", 1'800'000'000},
        {"standard alphabet", link(query("2", "+/v7+/v7+/v7+/v7+/v7+w", K)), "Mac", 1'800'000'000},
        {"a fraction", link(query("2", S, K, "Mac", "1.5")), "Mac", 1.5},
        {"an exponent and a sign", link(query("2", S, K, "Mac", "+18e8")), "Mac", 1'800'000'000},
        {"hex, as strtod reads it", link(query("2", S, K, "Mac", "0x10")), "Mac", 16},
        {"long expired", link(query("2", S, K, "Mac", "0")), "Mac", 0},
        {"64 characters", link(query("2", S, K, sixtyFourEscaped)), sixtyFour, 1'800'000'000},
        {"a family is one character", link(query("2", S, K, "%F0%9F%91%A8%E2%80%8D%F0%9F%91%A9%E2%80%8D%F0%9F%91%A7")),
         family, 1'800'000'000},
        {"lower-case escapes", link(query("2", S, K, "a%2fb")), "a/b", 1'800'000'000},
        {"the first of repeated items wins", link(query() + "&n=Other&v=3"), "Mac", 1'800'000'000},
        {"items in another order, others ignored",
         link("x&e=1800000000&n=Mac&k=" + K + "&s=" + S + "&v=2&w=1#frag"), "Mac", 1'800'000'000},
        {"a port and user", link(query(), "farlink://me@pair:9"), "Mac", 1'800'000'000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto invite = PairingInvite::fromURL(c.url);
        ASSERT_TRUE(invite);
        EXPECT_EQ(invite->secret, secret16);
        EXPECT_EQ(invite->hostKeyHash, keyHash16);
        EXPECT_EQ(invite->hostName, c.name);
        EXPECT_EQ(invite->expires.unixSeconds(), c.expires);
    }
}

TEST(PairingInvite, RefusesEveryMalformedForeignOrTamperedLink) {
    const std::string s15 = Base64::encodeURL(Bytes(15, 7)), s17 = Base64::encodeURL(Bytes(17, 7));
    const std::string name65(65, 'a');
    const std::pair<const char*, std::string> cases[] = {
        {"secret of 15 bytes", link(query("2", s15))},
        {"secret of 17 bytes", link(query("2", s17))},
        {"key hash of 15 bytes", link(query("2", S, s15))},
        {"key hash of 17 bytes", link(query("2", S, s17))},
        {"secret with a stray character", link(query("2", S.substr(0, 21) + "!"))},
        {"secret with padding inside", link(query("2", "AA==" + S.substr(4)))},
        {"secret of 21 characters", link(query("2", S.substr(0, 21)))},
        {"version 3", link(query("3"))},
        {"version 02", link(query("02"))},
        {"version missing", link(query().substr(4))},
        {"version without a value", link("v&" + query().substr(4))},
        {"empty name", link(query("2", S, K, ""))},
        {"name without a value", link("n&" + query())},
        {"name of 65 characters", link(query("2", S, K, name65))},
        {"name that is not UTF-8", link(query("2", S, K, "%FF"))},
        {"scheme in capitals", link(query(), "FARLINK://pair")},
        {"host in capitals", link(query(), "farlink://PAIR")},
        {"another scheme", link(query(), "https://pair")},
        {"another host", link(query(), "farlink://pairs")},
        {"no host", link(query(), "farlink:pair")},
        {"no query", "farlink://pair"},
        {"expiry NaN", link(query("2", S, K, "Mac", "nan"))},
        {"expiry infinite", link(query("2", S, K, "Mac", "inf"))},
        {"expiry overflowing to infinity", link(query("2", S, K, "Mac", "1e999"))},
        {"expiry negative infinity", link(query("2", S, K, "Mac", "-INFINITY"))},
        {"expiry with leading space", link(query("2", S, K, "Mac", "%20100"))},
        {"expiry with trailing text", link(query("2", S, K, "Mac", "100x"))},
        {"expiry with an embedded zero byte", link(query("2", S, K, "Mac", "100%00"))},
        {"expiry empty", link(query("2", S, K, "Mac", ""))},
        {"expiry missing", link(query().substr(0, query().find("&e=")))},
        {"a raw space", link(query("2", S, K, "My Mac"))},
        {"raw non-ASCII", link(query("2", S, K, "Zo\u00eb"))},
        {"a broken escape", link(query("2", S, K, "a%4"))},
        {"a non-hex escape", link(query("2", S, K, "a%G0"))},
        {"empty", ""},
    };
    for (const auto& [what, url] : cases) EXPECT_FALSE(PairingInvite::fromURL(url)) << what << ": " << url;
}
