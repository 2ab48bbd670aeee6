#include "Kelderin/base/Base64.h"
#include "Kelderin/base/ByteReader.h"
#include "Kelderin/base/Clock.h"
#include "Kelderin/base/Hex.h"
#include "Kelderin/base/RawValue.h"
#include "Kelderin/base/UUID.h"

#include <gtest/gtest.h>

#include <array>
#include <set>

using namespace kelderin;

TEST(Base64, EncodesTheRfc4648Vectors) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, encoded] : cases) {
        EXPECT_EQ(Base64::encode(asBytes(plain)), encoded);
        auto decoded = Base64::decode(encoded);
        ASSERT_TRUE(decoded) << encoded;
        EXPECT_EQ(toString(*decoded), plain);
    }
    EXPECT_EQ(Base64::encode(Bytes{0xfb, 0xff}), "+/8=");
    EXPECT_EQ(Base64::encodeURL(Bytes{0xfb, 0xff}), "-_8");
    EXPECT_EQ(Base64::decodeURL("-_8"), (Bytes{0xfb, 0xff}));
}

TEST(Base64, RefusesAnythingButStrictPaddedText) {
    for (std::string_view bad : {"Zg", "Zg=", "Zm8", "Zg===", "Z===", "Zm 9v", "Zm9v\n", "Zm9$", "Zh==", "Zm9=",
                                 "=Zm9", "Zm=v", "-_8="}) {
        EXPECT_FALSE(Base64::decode(bad)) << bad;
    }
    for (std::string_view bad : {"Zg=", "+/8", "Z", "Zh"}) EXPECT_FALSE(Base64::decodeURL(bad)) << bad;
}

TEST(Hex, RoundTripsAndRefusesBadText) {
    EXPECT_EQ(Hex::encode(Bytes{0x00, 0xab, 0xff}), "00abff");
    EXPECT_EQ(Hex::decode("00ABff"), (Bytes{0x00, 0xab, 0xff}));
    EXPECT_FALSE(Hex::decode("abc"));
    EXPECT_FALSE(Hex::decode("zz"));
}

TEST(ByteReader, ReadsBigEndianAndRefusesAnyReadPastTheEnd) {
    const Bytes input{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};
    ByteReader reader(input);
    EXPECT_EQ(reader.readUInt8(), 0x01);
    EXPECT_EQ(reader.readUInt16(), 0x0203);
    EXPECT_EQ(reader.readUInt32(), 0x04050607u);
    EXPECT_EQ(reader.readUInt64(), 0x08090a0b0c0d0e0full);
    EXPECT_TRUE(reader.atEnd());
    EXPECT_THROW(reader.readUInt8(), ReadPastEnd);

    ByteReader shortReader(ByteView(input).first(3));
    EXPECT_THROW(shortReader.readUInt32(), ReadPastEnd);
    EXPECT_EQ(shortReader.remaining(), 3u) << "a refused read consumes nothing";
    EXPECT_THROW(shortReader.readBytes(4), ReadPastEnd);
    EXPECT_THROW(shortReader.readBytes(SIZE_MAX), ReadPastEnd);
    EXPECT_EQ(shortReader.readRest(), (Bytes{1, 2, 3}));
}

TEST(BigEndian, AppendsMostSignificantByteFirst) {
    Bytes out;
    BigEndian::append<std::uint32_t>(out, 300);
    BigEndian::append<std::uint16_t>(out, 0xBEEF);
    EXPECT_EQ(out, (Bytes{0x00, 0x00, 0x01, 0x2C, 0xBE, 0xEF}));
}

TEST(UUIDTest, RandomIsVersion4AndTextIsUpperCase) {
    std::set<UUID> seen;
    for (int i = 0; i < 64; ++i) {
        const UUID id = UUID::random();
        EXPECT_EQ(id.bytes()[6] >> 4, 4);
        EXPECT_EQ(id.bytes()[8] >> 6, 2);
        const std::string text = id.text();
        ASSERT_EQ(text.size(), 36u);
        EXPECT_EQ(text.find_first_of("abcdef"), std::string::npos);
        EXPECT_EQ(UUID::parse(text), id);
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 64u);
}

TEST(UUIDTest, ParsesEitherCaseAndRefusesOtherShapes) {
    const auto upper = UUID::parse("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    const auto lower = UUID::parse("e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
    ASSERT_TRUE(upper);
    EXPECT_EQ(upper, lower);
    EXPECT_EQ(lower->text(), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    for (std::string_view bad : {"", "E621E1F8C36C495A93FC0C247A3E6E5F", "E621E1F8-C36C-495A-93FC-0C247A3E6E5",
                                 "E621E1F8-C36C-495A-93FC-0C247A3E6E5G", "{E621E1F8-C36C-495A-93FC-0C247A3E6E5}"})
        EXPECT_FALSE(UUID::parse(bad)) << bad;
}

TEST(ClockTest, ReferenceDateIsSecondsSince2001) {
    FakeClock clock(978'307'200.0 + 10.5, 5.0);
    EXPECT_DOUBLE_EQ(clock.referenceNow(), 10.5);
    clock.advance(2);
    EXPECT_DOUBLE_EQ(clock.now(), 978'307'212.5);
    EXPECT_DOUBLE_EQ(clock.monotonic(), 7.0);
    const double a = Clock::system().monotonic();
    EXPECT_GE(Clock::system().monotonic(), a);
    EXPECT_GT(Clock::system().now(), 1.6e9);
}

namespace {
enum class Fruit { apple, pear };
constexpr auto rawValues(Fruit*) {
    return std::array{std::pair{Fruit::apple, std::string_view("apple")}, std::pair{Fruit::pear, std::string_view("pear")}};
}
}  // namespace

TEST(RawValueTest, MapsCasesToTextAndBack) {
    EXPECT_EQ(rawValue(Fruit::pear), "pear");
    EXPECT_EQ(fromRawValue<Fruit>("apple"), Fruit::apple);
    EXPECT_FALSE(fromRawValue<Fruit>("Apple"));
}
