#include "Kelderin/channels/MacSound.h"
#include "Platform/Audio/SoundCookie.h"
#include "Platform/Audio/SoundEncoder.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <QProcess>
#include <QTemporaryDir>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mem.h>
}

#include <cmath>
#include <cstring>
#include <numbers>

using namespace kelderin;
using platform::SoundEncoder;

namespace {

// Writes raw packets into a container that carries the codec configuration, as a file player would read them.
bool writeContainer(const std::string& path, const char* format, ByteView config, const std::vector<Bytes>& packets) {
    AVFormatContext* output = nullptr;
    if (avformat_alloc_output_context2(&output, nullptr, format, path.c_str()) < 0) return false;
    bool written = false;
    if (AVStream* stream = avformat_new_stream(output, nullptr)) {
        AVCodecParameters* parameters = stream->codecpar;
        parameters->codec_type = AVMEDIA_TYPE_AUDIO;
        parameters->codec_id = AV_CODEC_ID_AAC;
        parameters->sample_rate = int(MacSound::sampleRate);
        parameters->frame_size = int(MacSound::framesPerPacket);
        av_channel_layout_default(&parameters->ch_layout, int(MacSound::channels));
        parameters->extradata = static_cast<std::uint8_t*>(av_mallocz(config.size() + AV_INPUT_BUFFER_PADDING_SIZE));
        std::memcpy(parameters->extradata, config.data(), config.size());
        parameters->extradata_size = int(config.size());
        stream->time_base = {1, int(MacSound::sampleRate)};

        if (avio_open(&output->pb, path.c_str(), AVIO_FLAG_WRITE) >= 0) {
            written = avformat_write_header(output, nullptr) >= 0;
            const AVRational packetTime{1, int(MacSound::sampleRate)};
            std::int64_t at = 0;
            for (const Bytes& bytes : packets) {
                AVPacket* packet = av_packet_alloc();
                written = written && av_new_packet(packet, int(bytes.size())) >= 0;
                if (written) {
                    std::memcpy(packet->data, bytes.data(), bytes.size());
                    packet->pts = packet->dts = av_rescale_q(at, packetTime, stream->time_base);
                    packet->duration = av_rescale_q(MacSound::framesPerPacket, packetTime, stream->time_base);
                    written = av_interleaved_write_frame(output, packet) >= 0;
                }
                av_packet_free(&packet);
                at += MacSound::framesPerPacket;
            }
            written = written && av_write_trailer(output) >= 0;
            avio_closep(&output->pb);
        }
    }
    avformat_free_context(output);
    return written;
}

}  // namespace

TEST(SoundContainer, FileToolsIdentifyThePacketsAsStereoAacEld) {
    auto encoder = SoundEncoder::create();
    ASSERT_TRUE(encoder) << SoundEncoder::defaultLibrary << " could not be loaded; run scripts/deps.sh";
    PcmBuffer tone(2, 48'000);
    for (std::uint32_t c = 0; c < 2; ++c)
        for (std::uint32_t i = 0; i < 48'000; ++i)
            tone.plane(c)[i] = 0.5f * float(std::sin(2 * std::numbers::pi * 1'000.0 * i / MacSound::sampleRate));
    tone.setFrameLength(48'000);
    const auto packets = encoder->encode(tone);
    ASSERT_EQ(packets.size(), 100u);
    const auto config = platform::SoundCookie::audioSpecificConfig(encoder->magicCookie());
    ASSERT_TRUE(config);

    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    for (const char* format : {"matroska", "mp4"}) {
        const std::string path = folder.filePath(QString("sound.") + format).toStdString();
        ASSERT_TRUE(writeContainer(path, format, *config, packets)) << format;

        QProcess probe;
        probe.start("/usr/bin/ffprobe", {"-v", "error", "-count_packets", "-show_streams", "-of", "json",
                                         QString::fromStdString(path)});
        ASSERT_TRUE(probe.waitForFinished(30'000)) << "ffprobe is installed by scripts/deps.sh";
        ASSERT_EQ(probe.exitCode(), 0) << probe.readAllStandardError().toStdString();
        const auto report = nlohmann::json::parse(probe.readAllStandardOutput().toStdString(), nullptr, false);
        ASSERT_TRUE(report.contains("streams") && report["streams"].size() == 1) << format;
        const auto& stream = report["streams"][0];
        EXPECT_EQ(stream.value("codec_name", ""), "aac") << format;
        EXPECT_EQ(stream.value("profile", ""), "ELD") << format;
        EXPECT_EQ(stream.value("sample_rate", ""), "48000") << format;
        EXPECT_EQ(stream.value("channels", 0), 2) << format;
        EXPECT_EQ(stream.value("nb_read_packets", ""), "100") << format;
    }
}
