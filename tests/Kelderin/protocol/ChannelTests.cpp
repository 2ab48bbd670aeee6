#include "Kelderin/base/Json.h"
#include "Kelderin/protocol/Channel.h"
#include "Kelderin/protocol/Permissions.h"

#include <gtest/gtest.h>

#include <unordered_set>

using namespace kelderin;

TEST(Channel, OnlyTheKindBytesTwoToSixAreChannels) {
    for (int raw = 0; raw <= 255; ++raw) {
        const auto channel = Channel::fromRawValue(static_cast<std::uint8_t>(raw));
        EXPECT_EQ(channel.has_value(), raw >= 2 && raw <= 6) << raw;
        if (channel) {
            EXPECT_EQ(channel->rawValue(), raw);
        }
    }
    EXPECT_EQ(Channel::fromRawValue(2), Channel::audio);
    EXPECT_EQ(Channel(Channel::terminal).rawValue(), 4);
}

TEST(Channel, ListsItsCasesInOrderEachWithTheOnePermissionItNeeds) {
    const std::pair<Channel, Permissions> expected[] = {
        {Channel::audio, Permissions::sound},       {Channel::files, Permissions::files},
        {Channel::terminal, Permissions::terminal}, {Channel::console, Permissions::console},
        {Channel::viewdrive, Permissions::viewdrive},
    };
    const auto all = Channel::allCases();
    ASSERT_EQ(all.size(), std::size(expected));
    std::unordered_set<Channel> seen;
    for (std::size_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(all[i], expected[i].first) << i;
        EXPECT_EQ(all[i].permission().rawValue(), expected[i].second.rawValue()) << i;
        seen.insert(all[i]);
    }
    EXPECT_EQ(seen.size(), 5u);
}

TEST(Permissions, StandardSetAllowsEverythingButTheExplicitGrants) {
    const Permissions standard = Permissions::standard;
    EXPECT_EQ(standard.rawValue(), 15u);
    for (auto member : {Permissions::screen, Permissions::control, Permissions::files, Permissions::sound})
        EXPECT_TRUE(standard.contains(member)) << member.rawValue();
    for (auto member : {Permissions::terminal, Permissions::console, Permissions::viewdrive})
        EXPECT_FALSE(standard.contains(member)) << member.rawValue();
    EXPECT_FALSE(standard.contains(Permissions::screen | Permissions::terminal));
}

TEST(Permissions, SetOperationsKeepUnnamedBits) {
    Permissions set(31);
    EXPECT_EQ(set, Permissions::standard | Permissions::terminal);
    EXPECT_TRUE(set.contains(Permissions::terminal));

    set.remove(Permissions::terminal);
    EXPECT_EQ(set, Permissions::standard);
    set.insert(Permissions::viewdrive);
    EXPECT_EQ(set.rawValue(), 79u);
    EXPECT_EQ((set & (Permissions::viewdrive | Permissions::console)), Permissions::viewdrive);
    EXPECT_EQ((set - Permissions::standard), Permissions::viewdrive);
    EXPECT_TRUE((set - set).isEmpty());
    EXPECT_TRUE(Permissions().isEmpty());

    Permissions withUnknownBits(0x8000'0101);
    withUnknownBits.insert(Permissions::files);
    withUnknownBits.remove(Permissions::screen);
    EXPECT_EQ(withUnknownBits.rawValue(), 0x8000'0104u);
}

TEST(Permissions, TitlesNameTheSevenMembersInBitOrder) {
    const auto& titles = Permissions::titles();
    const char* names[] = {"See the screen", "Control", "Files", "Sound", "Terminal", "Agents (Console)", "ViewDrive"};
    ASSERT_EQ(titles.size(), 7u);
    for (std::size_t i = 0; i < titles.size(); ++i) {
        EXPECT_EQ(titles[i].first.rawValue(), 1u << i);
        EXPECT_EQ(titles[i].second, names[i]);
    }
    EXPECT_EQ(titles[4].first, Permissions::terminal);
}

TEST(Permissions, TravelAsTheBareNumberWithEveryBitKept) {
    EXPECT_EQ(Json::encode(Permissions::standard | Permissions::terminal), "31");
    const auto decoded = Json::decode<Permissions>("31");
    EXPECT_EQ(decoded, Permissions::screen | Permissions::control | Permissions::files | Permissions::sound |
                           Permissions::terminal);
    EXPECT_EQ(Json::decode<Permissions>("4294967295").rawValue(), 0xffff'ffffu);
    EXPECT_EQ(Json::encode(Permissions(0x8000'0001)), "2147483649");
    for (std::string_view bad : {"-1", "4294967296", "1.5", "[1]", "\"1\""})
        EXPECT_THROW(Json::decode<Permissions>(bad), JsonError) << bad;
}
