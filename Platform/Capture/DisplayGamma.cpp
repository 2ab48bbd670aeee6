#include "Platform/Capture/DisplayGamma.h"

#include "Kelderin/base/ByteReader.h"
#include "Kelderin/channels/SmallFile.h"

#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <unistd.h>

namespace platform {

namespace {

constexpr std::uint32_t recordMagic = 0x4F475232;  // "OGR2": with the recorder's start time
constexpr std::uint32_t olderRecordMagic = 0x4F475231;  // "OGR1": its id alone
// A record is a few ramps of at most a few thousand entries: anything larger is not ours.
constexpr std::size_t maxRecordRamps = 64, maxRampSize = 1 << 14, maxRecordBytes = 4 << 20;

bool allZero(const DisplayGamma::Ramp& ramp) {
    const auto zero = [](const std::vector<std::uint16_t>& channel) {
        return std::all_of(channel.begin(), channel.end(), [](std::uint16_t v) { return v == 0; });
    };
    return zero(ramp.red) && zero(ramp.green) && zero(ramp.blue);
}

DisplayGamma::Ramp black(std::size_t size) {
    const std::vector<std::uint16_t> zero(size, 0);
    return {zero, zero, zero};
}

// Whether the process still runs (or runs under another user, which we may not signal).
bool processAlive(std::int32_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

// Fields 1 (the id) and 22 (the start) of a /proc/<pid>/stat; none when it cannot be read. The name in
// parentheses may hold spaces and parentheses itself: the fields after it count from its last ")".
std::optional<std::pair<std::int32_t, std::uint64_t>> procStat(const std::string& which) {
    // Read as a stream: /proc gives its files no size.
    std::ifstream file("/proc/" + which + "/stat");
    const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::int32_t pid = 0;
    if (std::sscanf(text.c_str(), "%d", &pid) != 1) return std::nullopt;
    std::istringstream fields(text.substr(close + 1));
    std::string field;
    for (int number = 3; number < 22 && fields >> field; ++number) {}
    std::uint64_t started = 0;
    if (!(fields >> started)) return std::nullopt;
    return std::pair{pid, started};
}

// Whether /proc shows this process's own PID namespace: a sandbox may leave the outer one mounted, where
// every id names another process.
bool procIsOurs() {
    const auto self = procStat("self");
    return self && self->first == ::getpid();
}

}  // namespace

std::unique_ptr<DisplayGamma> DisplayGamma::open(const char* display) {
    xcb_connection_t* connection = xcb_connect(display, nullptr);
    if (xcb_connection_has_error(connection)) {
        xcb_disconnect(connection);
        return nullptr;
    }
    const auto* extension = xcb_get_extension_data(connection, &xcb_randr_id);
    auto* version = extension && extension->present
                        ? xcb_randr_query_version_reply(connection, xcb_randr_query_version(connection, 1, 5), nullptr)
                        : nullptr;
    const bool hasCrtcs = version && (version->major_version > 1 || version->minor_version >= 2);
    std::free(version);
    if (!hasCrtcs) {
        xcb_disconnect(connection);
        return nullptr;
    }
    return std::unique_ptr<DisplayGamma>(new DisplayGamma(connection));
}

DisplayGamma::DisplayGamma(xcb_connection_t* connection) : connection_(connection) {
    root_ = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
}

DisplayGamma::~DisplayGamma() {
    restore();
    xcb_disconnect(connection_);
}

std::vector<std::uint32_t> DisplayGamma::crtcs() {
    std::vector<std::uint32_t> withRamp;
    auto* resources = xcb_randr_get_screen_resources_current_reply(
        connection_, xcb_randr_get_screen_resources_current(connection_, root_), nullptr);
    if (!resources) return withRamp;
    const xcb_randr_crtc_t* crtcs = xcb_randr_get_screen_resources_current_crtcs(resources);
    const int count = xcb_randr_get_screen_resources_current_crtcs_length(resources);
    for (int i = 0; i < count; ++i) {
        auto* size = xcb_randr_get_crtc_gamma_size_reply(connection_,
                                                         xcb_randr_get_crtc_gamma_size(connection_, crtcs[i]), nullptr);
        if (size && size->size > 0) withRamp.push_back(crtcs[i]);
        std::free(size);
    }
    std::free(resources);
    return withRamp;
}

std::optional<DisplayGamma::Ramp> DisplayGamma::ramp(std::uint32_t crtc) {
    auto* reply = xcb_randr_get_crtc_gamma_reply(connection_, xcb_randr_get_crtc_gamma(connection_, crtc), nullptr);
    if (!reply) return std::nullopt;
    const auto channel = [&](const std::uint16_t* values) { return std::vector<std::uint16_t>(values, values + reply->size); };
    Ramp ramp{channel(xcb_randr_get_crtc_gamma_red(reply)), channel(xcb_randr_get_crtc_gamma_green(reply)),
              channel(xcb_randr_get_crtc_gamma_blue(reply))};
    std::free(reply);
    return ramp;
}

bool DisplayGamma::setRamp(std::uint32_t crtc, const Ramp& ramp) {
    if (ramp.red.empty() || ramp.red.size() != ramp.green.size() || ramp.red.size() != ramp.blue.size() ||
        ramp.red.size() > 0xFFFF) {
        return false;
    }
    xcb_generic_error_t* error = xcb_request_check(
        connection_, xcb_randr_set_crtc_gamma_checked(connection_, crtc, static_cast<std::uint16_t>(ramp.red.size()),
                                                      ramp.red.data(), ramp.green.data(), ramp.blue.data()));
    std::free(error);
    return !error;
}

DisplayGamma::Ramp DisplayGamma::linear(std::size_t size) {
    Ramp ramp;
    for (std::size_t i = 0; i < size; ++i) {
        const auto value = static_cast<std::uint16_t>(size > 1 ? i * 65535 / (size - 1) : 65535);
        ramp.red.push_back(value);
    }
    ramp.green = ramp.blue = ramp.red;
    return ramp;
}

bool DisplayGamma::darken() {
    if (dark()) return true;
    Saved saved;
    for (std::uint32_t crtc : crtcs()) {
        std::optional<Ramp> now = ramp(crtc);
        if (!now || now->red.empty()) continue;
        const std::size_t size = now->red.size();
        // A black ramp is no one's choice: it is a curtain left by a host that died. Lifting gives colours back.
        saved.emplace_back(crtc, allZero(*now) ? linear(size) : std::move(*now));
    }
    // Recorded before any goes black, so that no moment leaves a black screen without its way back.
    if (!record_.empty() && !saved.empty()) {
        const auto bytes = encodeRecord(thisProcess(), saved);
        if (!kelderin::SmallFile::writeAtomically(record_, bytes, kelderin::SmallFile::Flush::no)) return false;
    }
    saved_ = std::move(saved);
    for (const auto& [crtc, before] : saved_) {
        if (!setRamp(crtc, black(before.red.size()))) {
            restore();
            return false;
        }
    }
    return dark();
}

void DisplayGamma::restore() {
    for (const auto& [crtc, ramp] : saved_) setRamp(crtc, ramp);
    if (!saved_.empty() && !record_.empty()) {
        std::error_code ignored;
        std::filesystem::remove(record_, ignored);
    }
    saved_.clear();
}

bool DisplayGamma::keepDark() {
    bool changed = false;
    for (const auto& [crtc, before] : saved_) {
        const std::optional<Ramp> now = ramp(crtc);
        if (!now || allZero(*now)) continue;
        setRamp(crtc, black(before.red.size()));
        changed = true;
    }
    return changed;
}

std::size_t DisplayGamma::mendRecorded() {
    if (record_.empty() || dark()) return 0;
    const auto text = kelderin::SmallFile::read(record_, maxRecordBytes);
    if (!text) return 0;
    const auto record = decodeRecord({reinterpret_cast<const std::uint8_t*>(text->data()), text->size()});
    // A host that still runs keeps its own curtain up.
    if (record && recorderRuns(record->first)) return 0;
    std::size_t mended = 0;
    if (record) {
        for (const auto& [crtc, before] : record->second) {
            const std::optional<Ramp> now = ramp(crtc);
            if (!now || now->red.size() != before.red.size() || !allZero(*now)) continue;
            if (setRamp(crtc, before)) ++mended;
        }
    }
    std::error_code ignored;
    std::filesystem::remove(record_, ignored);
    return mended;
}

DisplayGamma::Recorder DisplayGamma::thisProcess() {
    // Its own start, read through /proc/self, is right whichever namespace /proc belongs to.
    const auto self = procStat("self");
    return {std::int32_t(::getpid()), self ? self->second : 0};
}

bool DisplayGamma::recorderRuns(const Recorder& recorder) {
    if (recorder.pid <= 0 || recorder.pid == ::getpid()) return false;
    if (recorder.started == 0 || !procIsOurs()) return processAlive(recorder.pid);
    const auto now = procStat(std::to_string(recorder.pid));
    return now && now->second == recorder.started;
}

std::vector<std::uint8_t> DisplayGamma::encodeRecord(const Recorder& recorder, const Saved& ramps) {
    std::vector<std::uint8_t> out;
    namespace BE = kelderin::BigEndian;
    BE::append(out, recordMagic);
    BE::append(out, std::uint32_t(recorder.pid));
    BE::append(out, std::uint64_t(recorder.started));
    BE::append(out, std::uint32_t(ramps.size()));
    for (const auto& [crtc, ramp] : ramps) {
        BE::append(out, crtc);
        BE::append(out, std::uint32_t(ramp.red.size()));
        for (const auto* channel : {&ramp.red, &ramp.green, &ramp.blue}) {
            for (std::uint16_t value : *channel) BE::append(out, value);
        }
    }
    return out;
}

std::optional<std::pair<DisplayGamma::Recorder, DisplayGamma::Saved>> DisplayGamma::decodeRecord(
    std::span<const std::uint8_t> bytes) {
    try {
        kelderin::ByteReader reader(bytes);
        const std::uint32_t magic = reader.readUInt32();
        if (magic != recordMagic && magic != olderRecordMagic) return std::nullopt;
        Recorder recorder;
        recorder.pid = std::int32_t(reader.readUInt32());
        if (magic == recordMagic) recorder.started = reader.readUInt64();
        const std::uint32_t count = reader.readUInt32();
        if (count > maxRecordRamps) return std::nullopt;
        Saved ramps;
        for (std::uint32_t i = 0; i < count; ++i) {
            const std::uint32_t crtc = reader.readUInt32();
            const std::uint32_t size = reader.readUInt32();
            if (size == 0 || size > maxRampSize || reader.remaining() < std::size_t(size) * 6) return std::nullopt;
            Ramp ramp;
            for (auto* channel : {&ramp.red, &ramp.green, &ramp.blue}) {
                channel->reserve(size);
                for (std::uint32_t j = 0; j < size; ++j) channel->push_back(reader.readUInt16());
            }
            ramps.emplace_back(crtc, std::move(ramp));
        }
        if (!reader.atEnd()) return std::nullopt;
        return std::pair{recorder, std::move(ramps)};
    } catch (const kelderin::ReadPastEnd&) {
        return std::nullopt;
    }
}

}  // namespace platform
