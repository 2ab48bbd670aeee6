#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

struct xcb_connection_t;

namespace platform {

// The monitors' colour ramps through RandR, on a connection of its own. Darkening sets every CRTC's ramp to
// zero: the monitors show black while the framebuffer, which screen capture reads, stays as it was. The ramps
// found before are put back by restore and by the destructor. With a record file they are also written there
// while dark, so that a later process can put them back after this one died without restoring. Main thread only.
class DisplayGamma {
public:
    struct Ramp {
        std::vector<std::uint16_t> red, green, blue;
        friend bool operator==(const Ramp&, const Ramp&) = default;
    };

    // Connects to `display` (none: $DISPLAY). Nothing when no X server answers or it lacks RandR 1.2.
    static std::unique_ptr<DisplayGamma> open(const char* display = nullptr);
    ~DisplayGamma();
    DisplayGamma(const DisplayGamma&) = delete;
    DisplayGamma& operator=(const DisplayGamma&) = delete;

    // The CRTCs that have a ramp to set.
    std::vector<std::uint32_t> crtcs();
    std::optional<Ramp> ramp(std::uint32_t crtc);
    bool setRamp(std::uint32_t crtc, const Ramp& ramp);
    // A ramp of `size` entries from 0 to 65535 in equal steps: colours as they are.
    static Ramp linear(std::size_t size);

    // Keeps every CRTC's ramp (a linear one in place of a black one, which only a curtain whose host died leaves
    // behind) and sets it to zero. False when there is none to set or the server refused one
    // (then every ramp is as it was).
    bool darken();
    // Puts back the ramps darken kept; nothing when not dark.
    void restore();
    bool dark() const { return !saved_.empty(); }
    // While dark: sets black again every ramp that someone else changed since; true when one was.
    bool keepDark();

    // Where darken records the ramps it replaced (0600, replaced whole); restore removes the file.
    void keepRecord(std::string path) { record_ = std::move(path); }
    // Puts back what the record holds, when the process that wrote it is gone: each ramp that is still all
    // zero (anything else is someone's choice since), then removes the file. How many ramps it put back.
    std::size_t mendRecorded();

    // The process that wrote a record: its id, and when it started (field 22 of /proc/<pid>/stat, clock ticks
    // after boot), because an id is reused, and a host started again in a container or sandbox gets the same
    // one. A start of 0 is unknown: a record of an older host, or a process that could not read its own.
    struct Recorder {
        std::int32_t pid = 0;
        std::uint64_t started = 0;
        friend bool operator==(const Recorder&, const Recorder&) = default;
    };
    static Recorder thisProcess();
    // Whether the recorder still runs. A record naming this very process is left from before (a process
    // before it with the same id): this one has not darkened yet when it mends. Without a start to compare, or
    // where /proc is another PID namespace's, a live process of that id counts as the recorder: screens that
    // stay black are mended by the next hide, screens made visible under a curtain still up are not mended at all.
    static bool recorderRuns(const Recorder& recorder);

    // The record's bytes, and the ramps with their recorder they give back (none when malformed). Records of
    // the older layout, without a start time, still read.
    using Saved = std::vector<std::pair<std::uint32_t, Ramp>>;
    static std::vector<std::uint8_t> encodeRecord(const Recorder& recorder, const Saved& ramps);
    static std::optional<std::pair<Recorder, Saved>> decodeRecord(std::span<const std::uint8_t> bytes);

private:
    explicit DisplayGamma(xcb_connection_t* connection);

    xcb_connection_t* connection_;
    std::uint32_t root_ = 0;
    Saved saved_;
    std::string record_;
};

}  // namespace platform
