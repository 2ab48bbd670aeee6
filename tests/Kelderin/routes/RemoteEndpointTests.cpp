#include "Kelderin/routes/RemoteEndpoint.h"

#include "Kelderin/base/Hex.h"
#include "Kelderin/base/Json.h"

#include <gtest/gtest.h>

#include <QProcess>

using namespace kelderin;
using namespace std::string_literals;

namespace {

// Parses each text with Python's ipaddress module: its 16 bytes in hex and whether it lies in 2000::/3,
// or null where Python refuses it.
Json::Value parsedByPython(const std::vector<std::string>& texts) {
    QProcess python;
    python.start("python3", {"-c", R"(
import ipaddress, json, sys
out = []
for text in json.load(sys.stdin):
    try:
        address = ipaddress.IPv6Address(text)
        out.append([address.packed.hex(), address in ipaddress.IPv6Network("2000::/3")])
    except ValueError:
        out.append(None)
print(json.dumps(out))
)"});
    python.write(QByteArray::fromStdString(Json::dump(Json::write(texts))));
    python.closeWriteChannel();
    if (!python.waitForFinished(30000) || python.exitCode() != 0) {
        ADD_FAILURE() << "python3 failed: " << python.readAllStandardError().toStdString();
        return {};
    }
    return Json::parse(python.readAllStandardOutput().toStdString());
}

}  // namespace

TEST(RemoteEndpoint, IPv6ParsingAndGlobalRangeAgreeWithPython) {
    // Zones are left out: the callers cut them off before parsing, and Python accepts them.
    const std::vector<std::string> texts{
        "2001:db8::1", "2001:0db8:0000:0000:0000:0000:0000:0001", "2001:DB8::A", "2000::", "3fff:ffff:ffff:ffff:ffff:ffff:ffff:ffff",
        "4000::", "1fff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "2a00:1450:4001:82b::200e", "2606:4700:4700::1111",
        "2002:c000:204::1", "2001:db8::192.0.2.33", "1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7::", "::2:3:4:5:6:7:8",
        "fe80::1", "fc00::1", "fd12:3456:789a::1", "ff02::1", "::1", "::", "::ffff:192.0.2.1", "::ffff:c000:201",
        "64:ff9b::192.0.2.33", "e000::", "8000::1", "c000::1",
        // Refused by both.
        "", "2001:db8::1::1", "2001:db8:::1", ":2001:db8::1", "2001:db8::1:", "2001:db8::g", "2001:db8:00001::1",
        "12345::", "2001:db8::1 ", " 2001:db8::1", "[2001:db8::1]", "2001:db8::1/64", "2001.db8::1", "1.2.3.4",
        "2001:db8::256.1.1.1", "2001:db8::1.2.3", "2001:db8::01.2.3.4", "2001:db8::1.2.3.4.5", "1:2:3:4:5:6:7",
        "1:2:3:4:5:6:7:8:9", "1:2:3:4:5:6:7:8::", "::ffff:1.2.3.4:1", "2001:db8::1\0:1"s, "２００１:db8::1",
    };
    const Json::Value python = parsedByPython(texts);
    ASSERT_EQ(python.size(), texts.size());
    int globals = 0, others = 0;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const auto ours = RemoteEndpoint::parseIPv6(texts[i]);
        const Json::Value& theirs = python[i];
        if (theirs.is_null()) {
            EXPECT_FALSE(ours) << '"' << texts[i] << "\" parses here only";
        } else {
            ASSERT_TRUE(ours) << '"' << texts[i] << "\" parses in Python only";
            EXPECT_EQ(Hex::encode(*ours), theirs[0].get<std::string>()) << texts[i];
        }
        const bool global = !theirs.is_null() && theirs[1].get<bool>();
        EXPECT_EQ(RemoteEndpoint::isGlobalIPv6(texts[i]), global) << texts[i];
        globals += global;
        others += ours && !global;
    }
    // The table exercises both sides of the range.
    EXPECT_GE(globals, 8);
    EXPECT_GE(others, 8);
}

TEST(RemoteEndpoint, NormalizedIPv6) {
    struct Case {
        std::string text;
        std::optional<std::uint16_t> defaultPort;
        std::optional<std::string> expected;
    };
    const std::optional<std::uint16_t> noPort;
    const std::vector<Case> cases{
        {"[2001:db8::1]:8080", noPort, "[2001:db8::1]:8080"},
        {"2001:db8::1", 50000, "[2001:db8::1]:50000"},
        {"2001:db8::1", noPort, std::nullopt},
        {"[2001:db8::1]", 443, "[2001:db8::1]:443"},  // brackets alone take the default port
        {"[2001:db8::1]", noPort, std::nullopt},
        {"[2001:db8::1]:8080", 443, "[2001:db8::1]:8080"},
        {"2001:db8::1%en0", 80, "[2001:db8::1]:80"},  // the zone is dropped
        {"[2001:db8::1%en0]:80", noPort, "[2001:db8::1]:80"},
        {"[fe80::1%en0]:80", noPort, std::nullopt},  // link-local
        {"[fd00::1]:80", noPort, std::nullopt},      // unique local
        {"[::1]:80", noPort, std::nullopt},
        {"[::ffff:203.0.113.5]:80", noPort, std::nullopt},
        {"2001:0DB8:0:0::1", 7, "[2001:0DB8:0:0::1]:7"},  // kept as written, not made canonical
        {" \t\u00a02001:db8::1\u3000 ", 9, "[2001:db8::1]:9"},
        {"2001:db8::1\n", 9, std::nullopt},  // line breaks are not trimmed
        {"  ", 9, std::nullopt},
        {"[2001:db8::1]:0", noPort, std::nullopt},
        {"[2001:db8::1]:65536", noPort, std::nullopt},
        {"[2001:db8::1]:65535", noPort, "[2001:db8::1]:65535"},
        {"[2001:db8::1]:00080", noPort, "[2001:db8::1]:80"},
        {"[2001:db8::1]:", 443, std::nullopt},
        {"[2001:db8::1]:http", 443, std::nullopt},
        {"[2001:db8::1]:+80", 443, std::nullopt},
        {"[2001:db8::1]:99999999999999999999", 443, std::nullopt},
        {"[2001:db8::1]x", 443, std::nullopt},
        {"[2001:db8::1] :80", 443, std::nullopt},
        {"[2001:db8::1]]:80", 443, std::nullopt},
        {"[2001:db8::1:80", 443, std::nullopt},
        {"2001:db8::1]:80", 443, std::nullopt},
        {"[]:80", 443, std::nullopt},
        {"[2001:db8::1]:80", 0, "[2001:db8::1]:80"},
        {"2001:db8::1", 0, std::nullopt},  // a default port of 0 is no port
        {"192.0.2.1", 80, std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(RemoteEndpoint::normalizedIPv6(c.text, c.defaultPort), c.expected) << '"' << c.text << '"';
    EXPECT_FALSE(RemoteEndpoint::isGlobalIPv6("2001:db8::1%en0"));  // the whole text must be an address
}

TEST(RemoteEndpoint, NormalizedHostPort) {
    struct Case {
        std::string text;
        std::optional<std::uint16_t> defaultPort;
        std::optional<std::string> expected;
    };
    const std::optional<std::uint16_t> noPort;
    const std::vector<Case> cases{
        {"home.example.org:443", noPort, "home.example.org:443"},
        {"home.example.org", 8443, "home.example.org:8443"},
        {"home.example.org", noPort, std::nullopt},
        {"home.example.org:", 8443, std::nullopt},
        {"home.example.org:0", 8443, std::nullopt},
        {"home.example.org:65536", 8443, std::nullopt},
        {"home.example.org:4x3", 8443, std::nullopt},
        {"home.example.org:443:1", 8443, std::nullopt},
        {"2001:db8::1", 8443, std::nullopt},
        {"home example.org", 8443, std::nullopt},
        {"\t home.example.org:443\u2003", noPort, "home.example.org:443"},
        {"203.0.113.5:20123", noPort, "203.0.113.5:20123"},
        {"203.0.113.5", 20123, "203.0.113.5:20123"},
        {":443", noPort, std::nullopt},
        {"1.2.3:443", noPort, std::nullopt},
        {"bad_name.org:443", noPort, std::nullopt},
        {"", 443, std::nullopt},
        {"myhost", 0, std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(RemoteEndpoint::normalizedHostPort(c.text, c.defaultPort), c.expected) << '"' << c.text << '"';
}

TEST(RemoteEndpoint, Hostnames) {
    const std::string label63(63, 'a');
    const std::string longName = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');  // 253
    const std::vector<std::pair<std::string, bool>> cases{
        {"192.168.1.10", true},
        {"0.0.0.0", true},
        {"example.com", true},
        {"a", true},
        {"my-mac.duckdns.org", true},
        {"1a.2b", true},
        {"x.1.2.3", true},
        {"EXAMPLE.COM", true},
        {label63 + ".com", true},
        {longName, true},
        {longName + "b", false},  // 254
        {std::string(64, 'a') + ".com", false},
        {"", false},
        {"1.2.3", false},
        {"1.2.3.4.5", false},
        {"256.1.1.1", false},
        {"01.2.3.4", false},
        {"123", false},
        {"-host.org", false},
        {"host-.org", false},
        {"host..org", false},
        {".host.org", false},
        {"host.org.", false},
        {"host_name.org", false},
        {"hôte.org", false},
        {"host org", false},
        {"192.168.1.10\0"s, false},
    };
    for (const auto& [text, valid] : cases) EXPECT_EQ(RemoteEndpoint::isValidHostname(text), valid) << '"' << text << '"';
}

TEST(RemoteEndpoint, Ports) {
    for (std::int64_t port : {1, 80, 65535}) EXPECT_TRUE(RemoteEndpoint::isValidPort(port)) << port;
    for (std::int64_t port : {0, -1, 65536}) EXPECT_FALSE(RemoteEndpoint::isValidPort(port)) << port;
}
