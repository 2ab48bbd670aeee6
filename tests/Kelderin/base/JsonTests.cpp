#include "Kelderin/base/Json.h"
#include "Kelderin/protocol/MessageCodec.h"
#include "support/ThrownKind.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>

using testsupport::thrownKind;

using namespace kelderin;

namespace {

using Kind = JsonError::Kind;

enum class Colour { red, deepBlue };
constexpr auto rawValues(Colour*) {
    return std::array{std::pair{Colour::red, std::string_view("red")},
                      std::pair{Colour::deepBlue, std::string_view("deepBlue")}};
}

// A record with every kind of member, nested in itself.
struct Sample {
    std::uint16_t port = 0;
    std::string name;
    std::optional<double> level;
    std::vector<Sample> children;
    Colour colour = Colour::red;
    Bytes data;
    Date when;

    Json::Out toJson() const {
        return Json::ObjectWriter()
            .set("port", port)
            .set("name", name)
            .set("level", level)
            .set("children", children)
            .set("colour", colour)
            .set("data", data)
            .set("when", when)
            .take();
    }
    static Sample fromJson(const Json::Value& value) {
        Json::ObjectReader in(value);
        return {in.get<std::uint16_t>("port"),    in.get<std::string>("name"), in.getOptional<double>("level"),
                in.get<std::vector<Sample>>("children"), in.get<Colour>("colour"), in.get<Bytes>("data"),
                in.get<Date>("when")};
    }
    friend bool operator==(const Sample&, const Sample&) = default;
};

template <typename T>
std::optional<Kind> failureReading(std::string_view text) {
    try {
        Json::decode<T>(text);
        return std::nullopt;
    } catch (const JsonError& error) {
        return error.kind();
    }
}

template <typename T>
void expectReads(std::string_view text, T expected) {
    try {
        EXPECT_EQ(Json::decode<T>(text), expected) << text;
    } catch (const JsonError& error) {
        ADD_FAILURE() << text << ": " << error.what();
    }
}

}  // namespace

TEST(Json, ReadsIntegersOnlyWithinTheirTypesRange) {
    expectReads<std::uint8_t>("255", 255);
    expectReads<std::uint16_t>("65535", 65535);
    expectReads<std::uint32_t>("4294967295", 4294967295u);
    expectReads<std::uint64_t>("18446744073709551615", std::numeric_limits<std::uint64_t>::max());
    expectReads<std::int32_t>("-2147483648", std::numeric_limits<std::int32_t>::min());
    expectReads<std::int64_t>("-9223372036854775808", std::numeric_limits<std::int64_t>::min());
    expectReads<std::int64_t>("9223372036854775807", std::numeric_limits<std::int64_t>::max());
    // A whole number in another spelling is still that number.
    expectReads<std::int64_t>("30.0", 30);
    expectReads<std::uint16_t>("3e1", 30);
    expectReads<std::int32_t>("-0", 0);

    const std::pair<std::string_view, std::optional<Kind>> uint8Cases[] = {
        {"256", Kind::dataCorrupted}, {"-1", Kind::dataCorrupted},  {"30.5", Kind::dataCorrupted},
        {"true", Kind::typeMismatch}, {"\"1\"", Kind::typeMismatch}, {"null", Kind::valueNotFound},
        {"[1]", Kind::typeMismatch},
    };
    for (const auto& [text, kind] : uint8Cases) EXPECT_EQ(failureReading<std::uint8_t>(text), kind) << text;

    EXPECT_EQ(failureReading<std::uint16_t>("65536"), Kind::dataCorrupted);
    EXPECT_EQ(failureReading<std::uint16_t>("-1"), Kind::dataCorrupted);
    EXPECT_EQ(failureReading<std::uint32_t>("4294967296"), Kind::dataCorrupted);
    EXPECT_EQ(failureReading<std::uint64_t>("18446744073709551616"), Kind::dataCorrupted);
    EXPECT_EQ(failureReading<std::uint64_t>("-1"), Kind::dataCorrupted);
    EXPECT_EQ(failureReading<std::uint64_t>("1.8446744073709552e19"), Kind::dataCorrupted);
    EXPECT_EQ(failureReading<std::int32_t>("2147483648"), Kind::dataCorrupted);
    EXPECT_EQ(failureReading<std::int64_t>("9223372036854775808"), Kind::dataCorrupted);
    EXPECT_EQ(failureReading<std::int64_t>("9.3e18"), Kind::dataCorrupted);
    EXPECT_EQ(failureReading<std::int64_t>("1.5"), Kind::dataCorrupted);
    EXPECT_EQ(failureReading<std::int64_t>("1e999"), Kind::dataCorrupted);
}

// Beyond 2^53 a double no longer holds every whole number, so a number the parser could only keep as a double
// cannot say which integer, or whether a whole one, was written.
TEST(Json, ReadsIntegersThroughADoubleOnlyWhereItIsExact) {
    expectReads<std::uint64_t>("9007199254740991.0", 9007199254740991u);
    expectReads<std::int64_t>("-9007199254740991.0", -9007199254740991);

    // Below the type's range, rounded into it; and a fraction rounded to a whole double.
    for (std::string_view text : {"-9223372036854775809", "-9223372036854775808.5"})
        EXPECT_EQ(failureReading<std::int64_t>(text), Kind::dataCorrupted) << text;
    // Would read back as 9007199254740992; and a fraction rounded to a whole double.
    for (std::string_view text : {"9007199254740993.0", "9007199254740993.5"})
        EXPECT_EQ(failureReading<std::uint64_t>(text), Kind::dataCorrupted) << text;
}

TEST(Json, ReadsDoublesBoolsAndStringsByExactKind) {
    expectReads<double>("1", 1.0);
    expectReads<double>("-2.5e-3", -0.0025);
    expectReads<double>("18446744073709551615", 18446744073709551615.0);
    expectReads<bool>("false", false);
    expectReads<std::string>(R"("a\/b \u00e9")", "a/b \u00e9");

    EXPECT_EQ(failureReading<double>("true"), Kind::typeMismatch);
    EXPECT_EQ(failureReading<double>("\"1\""), Kind::typeMismatch);
    EXPECT_EQ(failureReading<double>("1e999"), Kind::dataCorrupted);
    EXPECT_EQ(failureReading<bool>("1"), Kind::typeMismatch);
    EXPECT_EQ(failureReading<std::string>("1"), Kind::typeMismatch);
    EXPECT_EQ(failureReading<std::string>("null"), Kind::valueNotFound);
}

TEST(Json, RecordsRoundTripAndWriteExactText) {
    Sample leaf{2, "a/b", std::nullopt, {}, Colour::deepBlue, {0xfb, 0xff}, Date{-1.5}};
    Sample root{443, "Caf\u00e9 \u2603", 0.25, {leaf}, Colour::red, {}, Date{800'000'000}};

    const std::string text = Json::encode(root);
    EXPECT_EQ(text,
              R"({"port":443,"name":"Café ☃","level":0.25,"children":[{"port":2,"name":"a\/b","children":[],)"
              R"("colour":"deepBlue","data":"+\/8=","when":-1.5}],"colour":"red","data":"","when":800000000.0})");
    EXPECT_EQ(Json::decode<Sample>(text), root);
}

TEST(Json, WritingRefusesNonFiniteNumbersAnywhere) {
    for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(),
                       -std::numeric_limits<double>::infinity()}) {
        Sample nested{1, "x", bad, {}, Colour::red, {}, Date{}};
        Sample outer{1, "y", 1.0, {nested}, Colour::red, {}, Date{}};
        try {
            Json::encode(outer);
            ADD_FAILURE() << "encoded " << bad;
        } catch (const JsonError& error) {
            EXPECT_EQ(error.kind(), Kind::invalidValue);
        }
    }
}

TEST(Json, WritesInvalidUTF8FromTheSystemAsReplacementCharacters) {
    const std::string fromDisk = "a\xff" "b";
    EXPECT_EQ(Json::dump(Json::write(fromDisk)), "\"a\xef\xbf\xbd" "b\"");
}

TEST(Json, ObjectReaderTellsMissingNullAndWrongMembersApart) {
    const Json::Value value = Json::parse(R"({"a":1,"n":null,"extra":[1,2]})");
    Json::ObjectReader in(value);
    EXPECT_EQ(in.get<int>("a"), 1);
    EXPECT_EQ(in.getOptional<int>("n"), std::nullopt);
    EXPECT_EQ(in.getOptional<int>("missing"), std::nullopt);
    EXPECT_EQ(in.getOptional<int>("a"), 1);

    EXPECT_EQ(thrownKind<JsonError>([&] { in.get<int>("missing"); }), Kind::keyNotFound);
    EXPECT_EQ(thrownKind<JsonError>([&] { in.get<int>("n"); }), Kind::valueNotFound);
    EXPECT_EQ(thrownKind<JsonError>([&] { in.getOptional<std::string>("a"); }), Kind::typeMismatch);
    const Json::Value array = Json::parse("[]"), null = Json::parse("null");
    EXPECT_EQ(thrownKind<JsonError>([&] { Json::ObjectReader{array}; }), Kind::typeMismatch);
    EXPECT_EQ(thrownKind<JsonError>([&] { Json::ObjectReader{null}; }), Kind::valueNotFound);
}

TEST(Json, ErrorsSayWhereTheyHappened) {
    try {
        Json::decode<Sample>(R"({"port":1,"name":"r","children":[{"port":70000}],"colour":"red","data":"","when":0})");
        FAIL();
    } catch (const JsonError& error) {
        EXPECT_EQ(error.kind(), Kind::dataCorrupted);
        EXPECT_EQ(error.path(), "children.0.port");
        EXPECT_EQ(error.description(), "Parsed JSON number <70000> does not fit in UInt16.");
    }
}

TEST(Json, RefusesBadBase64UnknownRawValuesAndBadUUIDs) {
    EXPECT_EQ(failureReading<Bytes>(R"("Zg")"), Kind::dataCorrupted);
    EXPECT_EQ(failureReading<Bytes>(R"("Zm9v\n")"), Kind::dataCorrupted);
    EXPECT_EQ(failureReading<Colour>(R"("Red")"), Kind::dataCorrupted);
    EXPECT_EQ(failureReading<Colour>("0"), Kind::typeMismatch);
    EXPECT_EQ(failureReading<UUID>(R"("not-a-uuid")"), Kind::dataCorrupted);
    const UUID id = UUID::random();
    EXPECT_EQ(Json::encode(id), "\"" + id.text() + "\"");
    EXPECT_EQ(Json::decode<UUID>(Json::encode(id)), id);
}

TEST(Json, ParsesOnlyWholeDocumentsOfBoundedDepth) {
    for (std::string_view bad : {"", "{", "{\"a\":1,}", "[1] [2]", "'a'", "{\"a\":NaN}", "\"\xff\""})
        EXPECT_EQ(failureReading<Json::Value>(bad), Kind::dataCorrupted) << bad;

    const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    EXPECT_NO_THROW(Json::parse(nested(Json::maxDepth)));
    EXPECT_THROW(Json::parse(nested(Json::maxDepth + 1)), JsonError);
    const auto nestedObjects = [](int depth) {
        std::string text;
        for (int level = 1; level < depth; ++level) text += "{\"a\":";
        return text + "{}" + std::string(std::size_t(depth - 1), '}');
    };
    EXPECT_NO_THROW(Json::parse(nestedObjects(Json::maxDepth)));
    try {
        Json::parse(nestedObjects(Json::maxDepth + 1));
        ADD_FAILURE() << "parsed a document nested too deep";
    } catch (const JsonError& error) {
        EXPECT_EQ(error.kind(), Kind::dataCorrupted);
        EXPECT_EQ(error.description(), "The given data nests deeper than 100 levels.");
    }
    // Brackets inside strings, escaped quotes included, are text.
    EXPECT_NO_THROW(Json::parse("[\"\\\"" + std::string(500, '[') + "\"]"));
}

TEST(Json, WritesNothingTheReaderWouldRefuseForItsDepth) {
    const auto nested = [](int depth) {
        Json::Out value = Json::Out::array();
        for (int level = 1; level < depth; ++level) value = Json::Out::array({std::move(value)});
        return value;
    };
    EXPECT_NO_THROW(Json::parse(Json::dump(nested(Json::maxDepth))));
    try {
        Json::dump(nested(Json::maxDepth + 1));
        ADD_FAILURE() << "wrote what cannot be read back";
    } catch (const JsonError& error) {
        EXPECT_EQ(error.kind(), Kind::invalidValue);
    }

    // A menu tree of 48 levels travels (4 levels of message around it, 2 per item); one of 49 is refused
    // when written, not when the other side reads it.
    const auto menu = [](int levels) {
        MenuNode node{"Deepest", true, "", {}};
        for (int level = 1; level < levels; ++level) node = MenuNode{"Level", true, "", {std::move(node)}};
        return RemoteMessage(RemoteMessage::Menu{"App", {std::move(node)}});
    };
    EXPECT_EQ(MessageCodec::decode(MessageCodec::encode(menu(48))), menu(48));
    EXPECT_THROW(MessageCodec::encode(menu(49)), JsonError);
}

TEST(Json, EnumerationCaseCountsOnlyKnownNames) {
    static constexpr std::array<std::string_view, 3> names{"ping", "pong", "stop"};
    const auto caseOf = [](std::string_view text) {
        const Json::Value value = Json::parse(text);
        return Json::readCase(value, names).index;
    };
    EXPECT_EQ(caseOf(R"({"ping":{"nonce":1},"hello":{}})"), 0u);
    EXPECT_EQ(caseOf(R"({"stop":{"x":5}})"), 2u);
    const Json::Value value = Json::parse(R"({"pong":{"nonce":7}})");
    EXPECT_EQ(Json::readCase(value, names).values.get<std::uint64_t>("nonce"), 7u);

    for (std::string_view text : {R"({"ping":{"nonce":1},"pong":{"nonce":1}})", "{}", R"({"Ping":{"nonce":1}})"}) {
        try {
            caseOf(text);
            ADD_FAILURE() << text;
        } catch (const JsonError& error) {
            EXPECT_EQ(error.kind(), Kind::typeMismatch) << text;
            EXPECT_EQ(error.description(), "Invalid number of keys found, expected one.") << text;
        }
    }
    for (std::string_view text : {R"({"stop":null})", R"({"stop":[]})", R"({"stop":true})", R"({"stop":1})", "[]"})
        EXPECT_THROW(caseOf(text), JsonError) << text;

    try {
        const Json::Value value = Json::parse(R"({"ping":{}})");
        Json::readCase(value, names).values.get<std::uint64_t>("nonce");
        FAIL();
    } catch (const JsonError& error) {
        EXPECT_EQ(error.kind(), Kind::keyNotFound);
        EXPECT_EQ(error.path(), "ping");
    }

    EXPECT_EQ(Json::dump(Json::caseValue("stop")), R"({"stop":{}})");
    EXPECT_EQ(Json::dump(Json::caseValue("text", Json::ObjectWriter().set("_0", "a/b").take())),
              R"({"text":{"_0":"a\/b"}})");
}
