#pragma once

// Reads video packets back the way a viewer does: through a decoder description (avcC or hvcC) built from a
// keyframe's parameter sets and NAL units behind 4-byte lengths, or as an Annex-B stream for ffprobe.
#include "Kelderin/base/Bytes.h"
#include "Kelderin/protocol/VideoPacket.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <optional>
#include <vector>

namespace testsupport {

// The NAL units of a packet's data, or nothing when the 4-byte lengths do not exactly cover it.
inline std::optional<std::vector<kelderin::ByteView>> lengthPrefixedNals(kelderin::ByteView data) {
    std::vector<kelderin::ByteView> nals;
    std::size_t at = 0;
    while (at < data.size()) {
        if (data.size() - at < 4) return std::nullopt;
        const std::size_t length = (std::size_t(data[at]) << 24) | (std::size_t(data[at + 1]) << 16) |
                                   (std::size_t(data[at + 2]) << 8) | data[at + 3];
        at += 4;
        if (length == 0 || data.size() - at < length) return std::nullopt;
        nals.push_back(data.subspan(at, length));
        at += length;
    }
    return nals;
}

// The packet as Annex-B: its parameter sets, then its NAL units, each behind a 4-byte start code.
inline kelderin::Bytes toAnnexB(const kelderin::VideoPacket& packet) {
    kelderin::Bytes out;
    auto add = [&](kelderin::ByteView nal) {
        out.insert(out.end(), {0, 0, 0, 1});
        out.insert(out.end(), nal.begin(), nal.end());
    };
    for (const auto& set : packet.parameterSets) add(set);
    for (auto nal : lengthPrefixedNals(packet.data).value_or(std::vector<kelderin::ByteView>{})) add(nal);
    return out;
}

inline void appendLengthAndBytes(kelderin::Bytes& out, kelderin::ByteView nal) {
    out.push_back(std::uint8_t(nal.size() >> 8));
    out.push_back(std::uint8_t(nal.size()));
    out.insert(out.end(), nal.begin(), nal.end());
}

// avcC from a keyframe's sets (type 7 SPS, type 8 PPS), with 4-byte NAL lengths.
inline kelderin::Bytes avcC(const std::vector<kelderin::Bytes>& sets) {
    std::vector<kelderin::ByteView> sps, pps;
    for (const auto& set : sets) {
        if ((set[0] & 0x1f) == 7) sps.push_back(set);
        if ((set[0] & 0x1f) == 8) pps.push_back(set);
    }
    if (sps.empty() || sps[0].size() < 4) return {};
    kelderin::Bytes out{1, sps[0][1], sps[0][2], sps[0][3], 0xff, std::uint8_t(0xe0 | sps.size())};
    for (auto s : sps) appendLengthAndBytes(out, s);
    out.push_back(std::uint8_t(pps.size()));
    for (auto p : pps) appendLengthAndBytes(out, p);
    return out;
}

// hvcC from a keyframe's sets (VPS, SPS, PPS), with 4-byte NAL lengths. The decoder reads the arrays; the
// profile fields ahead of them are left zero.
inline kelderin::Bytes hvcC(const std::vector<kelderin::Bytes>& sets) {
    kelderin::Bytes out(23, 0);
    out[0] = 1;
    out[21] = 0x03;  // lengthSizeMinusOne = 3
    out[22] = std::uint8_t(sets.size());
    for (const auto& set : sets) {
        out.push_back(std::uint8_t((set[0] >> 1) & 0x3f));
        out.push_back(0);
        out.push_back(1);
        appendLengthAndBytes(out, set);
    }
    return out;
}

// A decoder set up from the first keyframe, as the phone does; every packet then decodes as it stands.
class PacketDecoder {
public:
    explicit PacketDecoder(const kelderin::VideoPacket& keyframe) {
        const AVCodec* codec = avcodec_find_decoder(keyframe.isHEVC ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
        context_ = avcodec_alloc_context3(codec);
        const kelderin::Bytes description = keyframe.isHEVC ? hvcC(keyframe.parameterSets) : avcC(keyframe.parameterSets);
        context_->extradata = static_cast<std::uint8_t*>(av_mallocz(description.size() + AV_INPUT_BUFFER_PADDING_SIZE));
        std::copy(description.begin(), description.end(), context_->extradata);
        context_->extradata_size = static_cast<int>(description.size());
        context_->err_recognition = AV_EF_EXPLODE | AV_EF_CRCCHECK | AV_EF_BITSTREAM;
        opened_ = !description.empty() && avcodec_open2(context_, codec, nullptr) == 0;
        frame_ = av_frame_alloc();
        packet_ = av_packet_alloc();
    }
    ~PacketDecoder() {
        av_frame_free(&frame_);
        av_packet_free(&packet_);
        avcodec_free_context(&context_);
    }
    PacketDecoder(const PacketDecoder&) = delete;
    PacketDecoder& operator=(const PacketDecoder&) = delete;

    bool opened() const { return opened_; }

    // False when the decoder refused the packet.
    bool decode(const kelderin::VideoPacket& packet) {
        if (!opened_) return false;
        av_new_packet(packet_, static_cast<int>(packet.data.size()));
        std::copy(packet.data.begin(), packet.data.end(), packet_->data);
        packet_->pts = static_cast<std::int64_t>(packet.timestampMicros);
        const int sent = avcodec_send_packet(context_, packet_);
        av_packet_unref(packet_);
        if (sent < 0) return false;
        drain();
        return true;
    }
    void finish() {
        if (!opened_) return;
        avcodec_send_packet(context_, nullptr);
        drain();
    }

    int frames = 0;
    int width = 0;
    int height = 0;

private:
    void drain() {
        while (avcodec_receive_frame(context_, frame_) == 0) {
            ++frames;
            width = frame_->width;
            height = frame_->height;
            av_frame_unref(frame_);
        }
    }

    AVCodecContext* context_ = nullptr;
    AVFrame* frame_ = nullptr;
    AVPacket* packet_ = nullptr;
    bool opened_ = false;
};

}  // namespace testsupport
