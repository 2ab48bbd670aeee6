#include "Kelderin/routes/WakeOnLAN.h"

#include <gtest/gtest.h>

using namespace kelderin;

TEST(WakeOnLAN, ParsesAddressesInAnySeparatorAndCase) {
    const WakeOnLAN::MACAddress expected{0x00, 0x11, 0x22, 0xaa, 0xbb, 0xcc};
    for (std::string_view text : {"00:11:22:aa:BB:cc", "00-11-22-AA-BB-CC", "00:11-22:aa-bb:cc", ":00:11:22:aa:bb:cc",
                                  "00:11:22:aa:bb:cc-", "00::11:22:aa:bb:cc", "--00:11:22::aa-:bb:cc::",
                                  "0:11:22:aa:bb:cc", "000:11:22:aa:bb:00000000000000000000000cc"}) {
        EXPECT_EQ(WakeOnLAN::parseMAC(text), expected) << text;
    }
    EXPECT_EQ(WakeOnLAN::parseMAC("ff:ff:ff:ff:ff:ff"), (WakeOnLAN::MACAddress{255, 255, 255, 255, 255, 255}));
}

TEST(WakeOnLAN, RefusesBadText) {
    for (std::string_view text : {"", ":", "00:11:22:aa:bb", "00:11:22:aa:bb:cc:dd", "00:11:22:aa:bb:1G",
                                  "00:11:22:aa:bb:100", "00:00:00:00:00:00", "0:0:0:0:000:0", "00:11:22:aa:bb:+c",
                                  "00:11:22:aa:bb: c", "00.11.22.aa.bb.cc", "001122aabbcc", "0x0:11:22:aa:bb:cc",
                                  "00:11:22:aa:bb:00000000000000000000001cc"}) {
        EXPECT_FALSE(WakeOnLAN::parseMAC(text)) << '"' << text << '"';
        EXPECT_FALSE(WakeOnLAN::magicPacket(text)) << '"' << text << '"';
    }
}

TEST(WakeOnLAN, MagicPacketIsSixFFsThenTheAddressSixteenTimes) {
    const auto packet = WakeOnLAN::magicPacket("01:02:03:04:05:06");
    ASSERT_TRUE(packet);
    ASSERT_EQ(packet->size(), 102u);
    EXPECT_EQ(Bytes(packet->begin(), packet->begin() + 6), Bytes(6, 0xff));
    for (std::size_t i = 6; i < packet->size(); ++i) EXPECT_EQ((*packet)[i], (i - 6) % 6 + 1) << i;
    EXPECT_EQ(packet->back(), 0x06);
}
