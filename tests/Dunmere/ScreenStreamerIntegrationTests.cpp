// Needs an X server in DISPLAY (Xvfb from scripts/test-services.sh, started with -noreset): streams its
// screen through the real capture and libx264, and reads the packets back with ffprobe and libavcodec.
#include "Dunmere/ScreenStreamer.h"

#include "Kelderin/base/Queue.h"
#include "Platform/Capture/X11Capturer.h"
#include "support/VideoDecoding.h"
#include "support/Wait.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <xcb/randr.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

using dunmere::ScreenStreamer;
using kelderin::VideoPacket;

namespace {

bool haveDisplay() {
    const char* display = std::getenv("DISPLAY");
    return display && *display;
}

#define REQUIRE_DISPLAY() ASSERT_TRUE(haveDisplay()) << "DISPLAY is not set: start the test services (Xvfb)"

// A window of our own on the X screen that draws a moving picture on request.
class Painter {
public:
    Painter(int x, int y, int width, int height) : width_(width), height_(height) {
        c_ = xcb_connect(nullptr, nullptr);
        screen_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
        window_ = xcb_generate_id(c_);
        const std::uint32_t values[] = {screen_->black_pixel, 1};
        xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, screen_->root, std::int16_t(x), std::int16_t(y),
                          std::uint16_t(width), std::uint16_t(height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                          screen_->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
        xcb_map_window(c_, window_);
        gc_ = xcb_generate_id(c_);
        const std::uint32_t foreground[] = {0xffffff};
        xcb_create_gc(c_, gc_, window_, XCB_GC_FOREGROUND, foreground);
        sync();
    }
    ~Painter() {
        xcb_destroy_window(c_, window_);
        sync();
        xcb_disconnect(c_);
    }
    Painter(const Painter&) = delete;
    Painter& operator=(const Painter&) = delete;

    void draw(int frame) {
        fill(0, 0, width_, height_, 0x101010u * std::uint32_t(frame % 8));
        fill((frame * 17) % (width_ - 60), (frame * 11) % (height_ - 60), 60, 60, 0x00ff40u + std::uint32_t(frame * 5));
        sync();
    }

    // Waits until the server has handled everything sent so far.
    void sync() { std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }
    xcb_connection_t* connection() const { return c_; }
    xcb_window_t root() const { return screen_->root; }

private:
    void fill(int x, int y, int w, int h, std::uint32_t colour) {
        xcb_change_gc(c_, gc_, XCB_GC_FOREGROUND, &colour);
        const xcb_rectangle_t rect{std::int16_t(x), std::int16_t(y), std::uint16_t(w), std::uint16_t(h)};
        xcb_poly_fill_rectangle(c_, window_, gc_, 1, &rect);
    }

    xcb_connection_t* c_;
    xcb_screen_t* screen_;
    xcb_window_t window_;
    xcb_gcontext_t gc_;
    int width_;
    int height_;
};

int threadNice() {
    errno = 0;
    return getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
}

// Packets as onPacket hands them over, from the encode queue, and the nice value of the thread that handed
// over the last one.
struct Received {
    std::mutex mutex;
    std::vector<VideoPacket> packets;
    int nice = 100;

    std::size_t count() {
        std::lock_guard lock(mutex);
        return packets.size();
    }
    std::vector<VideoPacket> all() {
        std::lock_guard lock(mutex);
        return packets;
    }
};

std::unique_ptr<ScreenStreamer> makeStreamer(const std::shared_ptr<Received>& received) {
    auto streamer = std::make_unique<ScreenStreamer>();
    streamer->onPacket = [received](VideoPacket packet) {
        const int nice = threadNice();
        std::lock_guard lock(received->mutex);
        received->nice = nice;
        received->packets.push_back(std::move(packet));
    };
    return streamer;
}

ScreenStreamer::Started startOrFail(ScreenStreamer& streamer, std::optional<std::uint32_t> display, int width) {
    std::optional<ScreenStreamer::StartOutcome> outcome;
    streamer.start(display, width, [&](ScreenStreamer::StartOutcome o) { outcome = std::move(o); });
    EXPECT_TRUE(testsupport::waitFor([&] { return outcome.has_value(); }));
    if (!outcome || !outcome->started) {
        ADD_FAILURE() << "start failed: " << (outcome ? outcome->error : "no answer");
        return {};
    }
    return *outcome->started;
}

// Stops and drops the streamer, then waits until its queues have ended, so every packet has arrived.
void stopAndDrain(std::unique_ptr<ScreenStreamer>& streamer) {
    streamer->stop();
    streamer.reset();
    EXPECT_TRUE(testsupport::waitFor([] { return kelderin::SerialQueue::running() == 0; }));
}

// Draws a new picture every 15 ms until `done` holds; false when it did not within 20 s.
bool animateUntil(Painter& painter, const std::function<bool()>& done) {
    int frame = 0;
    return testsupport::waitFor([&] {
        if (done()) return true;
        painter.draw(++frame);
        std::this_thread::sleep_for(std::chrono::milliseconds(15));
        return false;
    });
}

// Draws a new picture every 15 ms for the given time.
void animate(Painter& painter, std::chrono::milliseconds duration) {
    const auto end = std::chrono::steady_clock::now() + duration;
    animateUntil(painter, [end] { return std::chrono::steady_clock::now() >= end; });
}

// How many packets had come once the stream fell silent (nothing for 1.5 s); none when it never did. The shared
// test display may still be settling from an earlier test (a notification fading out): the stream must fall
// silent once nothing changes, where a still screen sent at full rate never would.
std::optional<std::size_t> countOnceStill(Received& received) {
    std::size_t base = 0;
    if (!testsupport::waitFor([&] {
            base = received.count();
            return !testsupport::waitFor([&] { return received.count() > base; }, 1500);
        }, 30000))
        return std::nullopt;
    return base;
}

// Moves the X pointer and waits until the server has it there.
void warpPointer(Painter& painter, int x, int y) {
    xcb_warp_pointer(painter.connection(), XCB_NONE, painter.root(), 0, 0, 0, 0, std::int16_t(x), std::int16_t(y));
    painter.sync();
}

struct Probe {
    std::string codec;
    int width = 0;
    int height = 0;
    int frames = -1;
};

// What ffprobe reads from the packets written out as an Annex-B stream.
Probe ffprobe(const std::vector<VideoPacket>& packets) {
    QTemporaryDir dir;
    const QString path = dir.filePath(packets.at(0).isHEVC ? "stream.hevc" : "stream.h264");
    {
        std::ofstream out(path.toStdString(), std::ios::binary);
        for (const VideoPacket& p : packets) {
            const auto bytes = testsupport::toAnnexB(p);
            out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        }
    }
    QProcess process;
    process.start("ffprobe", {"-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                              "stream=codec_name,width,height,nb_read_frames", "-of", "default=noprint_wrappers=1",
                              path});
    EXPECT_TRUE(process.waitForFinished(60000)) << "ffprobe did not finish";
    EXPECT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
    Probe probe;
    std::istringstream lines(process.readAllStandardOutput().toStdString());
    for (std::string line; std::getline(lines, line);) {
        const auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        if (key == "codec_name") probe.codec = value;
        if (key == "width") probe.width = std::stoi(value);
        if (key == "height") probe.height = std::stoi(value);
        if (key == "nb_read_frames") probe.frames = std::stoi(value);
    }
    return probe;
}

// Access modes of the System V segments this process created, from the kernel's list.
std::vector<int> ownSegmentModes() {
    std::ifstream list("/proc/sysvipc/shm");
    std::vector<int> modes;
    std::string line;
    std::getline(list, line);  // header
    while (std::getline(list, line)) {
        std::istringstream fields(line);
        std::string key, id, perms, size, cpid;
        fields >> key >> id >> perms >> size >> cpid;
        // The field also carries the segment's state flags above the access bits.
        if (cpid == std::to_string(getpid())) modes.push_back(std::stoi(perms, nullptr, 8) & 0777);
    }
    return modes;
}

void checkPackets(const std::vector<VideoPacket>& packets, int width, int height) {
    ASSERT_FALSE(packets.empty());
    EXPECT_TRUE(packets.front().isKeyframe);
    EXPECT_FALSE(packets.front().parameterSets.empty());
    for (std::size_t i = 1; i < packets.size(); ++i)
        EXPECT_GT(packets[i].timestampMicros, packets[i - 1].timestampMicros) << i;
    for (const VideoPacket& p : packets) EXPECT_TRUE(testsupport::lengthPrefixedNals(p.data)) << "bad NAL lengths";

    const Probe probe = ffprobe(packets);
    EXPECT_EQ(probe.codec, packets.front().isHEVC ? "hevc" : "h264");
    EXPECT_EQ(probe.width, width);
    EXPECT_EQ(probe.height, height);
    EXPECT_EQ(probe.frames, int(packets.size()));

    // As the phone does: a decoder description from the first keyframe's sets, then every packet as it stands.
    testsupport::PacketDecoder decoder(packets.front());
    ASSERT_TRUE(decoder.opened());
    for (const VideoPacket& p : packets) EXPECT_TRUE(decoder.decode(p));
    decoder.finish();
    EXPECT_EQ(decoder.frames, int(packets.size()));
    EXPECT_EQ(decoder.width, width);
    EXPECT_EQ(decoder.height, height);
}

TEST(ScreenStreamerIntegration, MovingScreenStreamsPacketsThatDecodeFrameForFrame) {
    REQUIRE_DISPLAY();
    const auto displays = ScreenStreamer::displays();
    ASSERT_FALSE(displays.empty());
    const auto& main = displays.front();
    ASSERT_TRUE(main.isMain);
    Painter painter(0, 0, int(main.width), int(main.height));

    auto received = std::make_shared<Received>();
    auto streamer = makeStreamer(received);
    const auto started = startOrFail(*streamer, std::nullopt, 1920);
    EXPECT_EQ(started.displayID, main.id);
    const auto expected = ScreenStreamer::captureSize(double(main.width), double(main.height), double(main.width), 1920);
    EXPECT_EQ(started.width, expected.width);
    EXPECT_EQ(started.height, expected.height);

    animate(painter, std::chrono::seconds(3));
    // The capture segment is the owner's alone.
    const auto modes = ownSegmentModes();
    ASSERT_FALSE(modes.empty());
    for (int mode : modes) EXPECT_EQ(mode, 0600);
    stopAndDrain(streamer);
    // The encode queue is a user-interactive one: as root (the test services' runs) its nice value is lowered.
    if (geteuid() == 0) {
        EXPECT_EQ(received->nice, std::max(-20, threadNice() - kelderin::SerialQueue::userInteractiveBoost));
    }

    const auto packets = received->all();
    // 30 frames per second is the aim; a loaded machine under the sanitizers gets far fewer through, and what
    // counts here is that every one decodes.
    EXPECT_GE(packets.size(), 5u) << "a moving screen for 3 s";
    checkPackets(packets, started.width, started.height);
}

TEST(ScreenStreamerIntegration, StillScreenSendsNothingUntilThePictureOrPointerChanges) {
    REQUIRE_DISPLAY();
    Painter painter(0, 0, 200, 200);
    painter.draw(1);
    auto received = std::make_shared<Received>();
    auto streamer = makeStreamer(received);
    startOrFail(*streamer, std::nullopt, 1920);
    ASSERT_TRUE(testsupport::waitFor([&] { return received->count() >= 1; }));
    EXPECT_TRUE(received->all().front().isKeyframe);
    const auto still = countOnceStill(*received);
    ASSERT_TRUE(still) << "a still screen kept being sent";
    const std::size_t base = *still;

    painter.draw(2);
    EXPECT_TRUE(testsupport::waitFor([&] { return received->count() == base + 1; }));

    // The drawn pointer counts as a change while it is shown, and not once it is hidden.
    warpPointer(painter, 300, 300);
    EXPECT_TRUE(testsupport::waitFor([&] { return received->count() == base + 2; }));
    streamer->setCursorVisible(false);
    EXPECT_TRUE(testsupport::waitFor([&] { return received->count() == base + 3; })) << "hiding the pointer repaints";
    warpPointer(painter, 320, 310);
    EXPECT_FALSE(testsupport::waitFor([&] { return received->count() > base + 3; }, 1000));
    stopAndDrain(streamer);
}

TEST(ScreenStreamerIntegration, KeyframeAskedForOnAStillScreenArrivesAndDecodes) {
    REQUIRE_DISPLAY();
    Painter painter(0, 0, 200, 200);
    painter.draw(3);
    auto received = std::make_shared<Received>();
    auto streamer = makeStreamer(received);
    const auto started = startOrFail(*streamer, std::nullopt, 1920);
    ASSERT_TRUE(testsupport::waitFor([&] { return received->count() >= 1; }));
    // Still, as in the test above: nothing more comes for a while.
    const auto still = countOnceStill(*received);
    ASSERT_TRUE(still) << "a still screen kept being sent";
    const std::size_t base = *still;

    streamer->requestKeyframe();
    ASSERT_TRUE(testsupport::waitFor([&] { return received->count() == base + 1; })) << "no keyframe came";
    EXPECT_FALSE(testsupport::waitFor([&] { return received->count() > base + 1; }, 500)) << "one, not a stream";
    const auto packets = received->all();
    const VideoPacket& keyframe = packets.at(base);
    EXPECT_TRUE(keyframe.isKeyframe);
    EXPECT_GT(keyframe.timestampMicros, packets.at(base - 1).timestampMicros);
    // A phone that lost its place starts again from it alone.
    testsupport::PacketDecoder decoder(keyframe);
    ASSERT_TRUE(decoder.opened());
    EXPECT_TRUE(decoder.decode(keyframe));
    decoder.finish();
    EXPECT_EQ(decoder.frames, 1);
    EXPECT_EQ(decoder.width, started.width);
    stopAndDrain(streamer);
}

// Two virtual monitors beside the screen's own, as `xrandr --setmonitor` adds them.
class VirtualMonitors {
public:
    struct Wanted {
        const char* name;
        int x, y, width, height;
    };
    explicit VirtualMonitors(std::vector<Wanted> wanted) : wanted_(std::move(wanted)) {
        c_ = xcb_connect(nullptr, nullptr);
        root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
        std::free(xcb_randr_query_version_reply(c_, xcb_randr_query_version(c_, 1, 5), nullptr));
        for (const Wanted& s : wanted_) {
            // RRSetMonitor, sent by hand: libxcb 1.15's generated xcb_randr_set_monitor writes a request the
            // server closes the connection over.
            struct {
                std::uint8_t major = 0;
                std::uint8_t minor = XCB_RANDR_SET_MONITOR;
                std::uint16_t length = 0;
                xcb_window_t window = 0;
                xcb_randr_monitor_info_t info{};
            } request;
            request.window = root_;
            request.info.name = atom(s.name);
            request.info.x = std::int16_t(s.x);
            request.info.y = std::int16_t(s.y);
            request.info.width = std::uint16_t(s.width);
            request.info.height = std::uint16_t(s.height);
            request.info.width_in_millimeters = std::uint32_t(s.width / 4);
            request.info.height_in_millimeters = std::uint32_t(s.height / 4);
            iovec parts[1] = {{&request, sizeof request}};
            xcb_protocol_request_t protocol{1, &xcb_randr_id, XCB_RANDR_SET_MONITOR, 0};
            const xcb_void_cookie_t cookie{xcb_send_request(c_, XCB_REQUEST_CHECKED, parts, &protocol)};
            xcb_generic_error_t* error = xcb_request_check(c_, cookie);
            EXPECT_EQ(error, nullptr) << "RandR refused the monitor " << s.name;
            std::free(error);
        }
        std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
    }
    ~VirtualMonitors() {
        for (const Wanted& s : wanted_) xcb_randr_delete_monitor(c_, root_, atom(s.name));
        std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
        xcb_disconnect(c_);
    }

    xcb_atom_t atom(const char* name) {
        auto* reply = xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, std::uint16_t(std::strlen(name)), name), nullptr);
        const xcb_atom_t atom = reply ? reply->atom : XCB_NONE;
        std::free(reply);
        return atom;
    }

private:
    std::vector<Wanted> wanted_;
    xcb_connection_t* c_;
    xcb_window_t root_;
};

TEST(ScreenStreamerIntegration, VirtualMonitorsAreDisplaysAndOneStreamsAlone) {
    REQUIRE_DISPLAY();
    const auto before = ScreenStreamer::displays();
    ASSERT_EQ(before.size(), 1u) << "the test expects a display with one monitor";
    VirtualMonitors monitors({{"OSTREL-A", 640, 0, 320, 240}, {"OSTREL-B", 640, 360, 320, 240}});
    const auto displays = ScreenStreamer::displays();
    ASSERT_EQ(displays.size(), 3u);
    EXPECT_EQ(displays[0], before[0]) << "the screen's own monitor, at the origin, stays first and main";
    std::optional<kelderin::DisplayInfo> a, b;
    for (const auto& d : displays) {
        if (d.name == "OSTREL-A") a = d;
        if (d.name == "OSTREL-B") b = d;
    }
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->id, monitors.atom("OSTREL-A"));
    EXPECT_EQ((std::pair{a->width, a->height}), (std::pair<std::int64_t, std::int64_t>{320, 240}));
    EXPECT_EQ((std::pair{b->width, b->height}), (std::pair<std::int64_t, std::int64_t>{320, 240}));
    EXPECT_FALSE(a->isMain || b->isMain);

    Painter outside(660, 20, 200, 200);  // on monitor A only
    Painter inside(700, 400, 200, 150);
    // The pointer is wherever the test before left it (Xvfb starts it at the screen's centre, where its image
    // reaches into B): put it on B, so the first picture shows it whatever ran before.
    warpPointer(inside, 800, 450);
    auto received = std::make_shared<Received>();
    auto streamer = makeStreamer(received);
    const auto started = startOrFail(*streamer, b->id, 1920);
    EXPECT_EQ(started.displayID, b->id);
    EXPECT_EQ(started.width, 320);  // never wider than the monitor
    EXPECT_EQ(started.height, 240);
    ASSERT_TRUE(testsupport::waitFor([&] { return received->count() >= 1; }));
    const auto still = countOnceStill(*received);
    ASSERT_TRUE(still) << "a still monitor kept being sent";

    // Leaving B, the pointer is taken out of its picture once; from then on nothing on A counts.
    warpPointer(outside, 700, 100);
    ASSERT_TRUE(testsupport::waitFor([&] { return received->count() > *still; })) << "the pointer stayed drawn on B";
    const std::size_t base = *still + 1;
    animate(outside, std::chrono::milliseconds(600));
    for (int step = 1; step < 20; ++step) {  // and the pointer moving over there
        warpPointer(outside, 700 + step * 5, 100);
        std::this_thread::sleep_for(std::chrono::milliseconds(15));
    }
    EXPECT_FALSE(testsupport::waitFor([&] { return received->count() > base; }, 300))
        << "a change on another monitor was sent";
    EXPECT_TRUE(animateUntil(inside, [&] { return received->count() >= base + 5; })) << "B's moving picture";
    stopAndDrain(streamer);
    checkPackets(received->all(), 320, 240);
}

TEST(ScreenStreamerIntegration, CapturePermissionNeedsAnXSessionWithSharedMemory) {
    REQUIRE_DISPLAY();
    EXPECT_TRUE(platform::screenCaptureAllowed());
    EXPECT_FALSE(platform::screenCaptureAllowed(":4242"));  // no such server
    setenv("WAYLAND_DISPLAY", "wayland-0", 1);
    EXPECT_FALSE(platform::screenCaptureAllowed());
    unsetenv("WAYLAND_DISPLAY");
}

}  // namespace
