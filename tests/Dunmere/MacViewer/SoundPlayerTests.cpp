#include "Dunmere/MacViewer/SoundPlayer.h"

#include "Platform/Audio/FakeSoundDecoder.h"
#include "Platform/Audio/FakeSoundOutput.h"

#include <gtest/gtest.h>

using dunmere::SoundPlayer;
using kelderin::Bytes;
using kelderin::MacSound::Frame;

namespace {

class SoundPlayerTest : public ::testing::Test {
protected:
    SoundPlayerTest() {
        auto output = std::make_unique<platform::FakeSoundOutput>();
        output_ = output.get();
        player_ = std::make_unique<SoundPlayer>(std::move(output), platform::FakeSoundDecoder::factory(record_));
    }

    std::shared_ptr<platform::FakeSoundDecoder::Record> record_ = std::make_shared<platform::FakeSoundDecoder::Record>();
    platform::FakeSoundOutput* output_;
    std::unique_ptr<SoundPlayer> player_;
};

TEST_F(SoundPlayerTest, SetupFramesMakeOneDecoderPerCookie) {
    player_->handle(Frame::packet({1, 2}));
    EXPECT_TRUE(output_->written.empty()) << "a packet before any setup plays nothing";
    EXPECT_EQ(output_->starts, 0);

    player_->handle(Frame::setup({0xAA}));
    player_->handle(Frame::setup({0xAA}));
    EXPECT_EQ(record_->cookies.size(), 1u);
    player_->handle(Frame::setup({0xBB}));
    EXPECT_EQ(record_->cookies, (std::vector<Bytes>{{0xAA}, {0xBB}}));

    player_->handle(Frame::packet({1, 2}));
    player_->handle(Frame::want(true));
    EXPECT_EQ(output_->written.size(), 1u);
    EXPECT_EQ(output_->starts, 1);
}

TEST_F(SoundPlayerTest, ASetupWhoseDecoderFailsIsTriedAgainEvenWhenIdentical) {
    record_->refuseCookies = true;
    player_->handle(Frame::setup({0xAA}));
    EXPECT_FALSE(player_->hasDecoder());
    player_->handle(Frame::packet({1}));
    EXPECT_TRUE(output_->written.empty());

    record_->refuseCookies = false;
    player_->handle(Frame::setup({0xAA}));
    EXPECT_TRUE(player_->hasDecoder());
}

TEST_F(SoundPlayerTest, DropsWholeBuffersOnceAboutOneHundredFiftyMillisecondsWait) {
    player_->handle(Frame::setup({0xAA}));
    // Decoded packets are 480 frames: fifteen of them wait 7,200 frames.
    for (int i = 0; i < 15; ++i) player_->handle(Frame::packet({1}));
    EXPECT_EQ(player_->queued(), 7'200);
    player_->handle(Frame::packet({1}));
    EXPECT_EQ(output_->written.size(), 15u) << "at 7,200 waiting the buffer is dropped";

    output_->played = 1;  // 7,199 waiting: the next one is written, taking the count over the cap
    player_->handle(Frame::packet({1}));
    EXPECT_EQ(output_->written.size(), 16u);
    EXPECT_EQ(player_->queued(), 7'679);
}

TEST_F(SoundPlayerTest, OnlyWhatTheOutputTookCountsAsWaiting) {
    player_->handle(Frame::setup({0xAA}));
    // A full device takes a part of a buffer and then nothing: the dropped rest must not count as waiting,
    // or the count drifts above the cap and every later buffer is dropped for good.
    output_->room = 100;
    player_->handle(Frame::packet({1}));
    EXPECT_EQ(player_->queued(), 100);
    output_->room = 0;
    for (int i = 0; i < 20; ++i) player_->handle(Frame::packet({1}));
    EXPECT_EQ(player_->queued(), 100);
    output_->room = INT64_MAX;
    player_->handle(Frame::packet({1}));
    EXPECT_EQ(player_->queued(), 580);
}

TEST_F(SoundPlayerTest, AnOutputThatCannotStartDropsTheBufferAndTheNextTriesAgain) {
    player_->handle(Frame::setup({0xAA}));
    output_->refuseStart = true;
    player_->handle(Frame::packet({1}));
    EXPECT_TRUE(output_->written.empty());
    output_->refuseStart = false;
    player_->handle(Frame::packet({1}));
    EXPECT_EQ(output_->written.size(), 1u);
    EXPECT_EQ(output_->starts, 2);
}

TEST_F(SoundPlayerTest, StopForgetsEverythingAndTheNextSetupStartsAfresh) {
    player_->handle(Frame::setup({0xAA}));
    for (int i = 0; i < 3; ++i) player_->handle(Frame::packet({1}));
    player_->stop();
    EXPECT_FALSE(player_->running());
    EXPECT_FALSE(player_->hasDecoder());
    EXPECT_EQ(player_->queued(), 0);

    player_->handle(Frame::packet({1}));
    EXPECT_EQ(output_->written.size(), 3u) << "no decoder after stop";
    player_->handle(Frame::setup({0xAA}));
    EXPECT_EQ(record_->cookies.size(), 2u) << "the same cookie makes a new decoder after stop";
    player_->handle(Frame::packet({1}));
    EXPECT_EQ(output_->starts, 2);
    EXPECT_EQ(player_->queued(), 480) << "the count starts again from the new start";
}

}  // namespace
