#include "Platform/Capture/X11Capturer.h"
#include "Platform/Workspace/Session.h"

#include "Kelderin/base/FreeWith.h"

#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace platform {

namespace {

template <typename Reply>
using ReplyPtr = std::unique_ptr<Reply, kelderin::FreeWith<std::free>>;

struct Connection {
    xcb_connection_t* c = nullptr;
    xcb_screen_t* screen = nullptr;

    explicit Connection(const std::string& display) {
        int screenNumber = 0;
        c = xcb_connect(display.empty() ? nullptr : display.c_str(), &screenNumber);
        if (xcb_connection_has_error(c)) return;
        auto roots = xcb_setup_roots_iterator(xcb_get_setup(c));
        for (int i = 0; roots.rem > 0; xcb_screen_next(&roots), ++i) {
            if (i == screenNumber) {
                screen = roots.data;
                break;
            }
        }
    }
    ~Connection() { xcb_disconnect(c); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    bool ok() const { return screen != nullptr && !xcb_connection_has_error(c); }
};

std::string atomName(xcb_connection_t* c, xcb_atom_t atom) {
    ReplyPtr<xcb_get_atom_name_reply_t> reply(xcb_get_atom_name_reply(c, xcb_get_atom_name(c, atom), nullptr));
    if (!reply) return {};
    return std::string(xcb_get_atom_name_name(reply.get()), xcb_get_atom_name_name_length(reply.get()));
}

std::vector<Monitor> listMonitors(Connection& connection) {
    xcb_connection_t* c = connection.c;
    const xcb_screen_t* screen = connection.screen;
    std::vector<Monitor> found;
    ReplyPtr<xcb_randr_query_version_reply_t> version(
        xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), nullptr));
    if (version && (version->major_version > 1 || version->minor_version >= 5)) {
        ReplyPtr<xcb_randr_get_monitors_reply_t> reply(
            xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, screen->root, 1), nullptr));
        if (reply) {
            for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem > 0;
                 xcb_randr_monitor_info_next(&it)) {
                const xcb_randr_monitor_info_t* info = it.data;
                if (info->width == 0 || info->height == 0) continue;
                Monitor m;
                m.id = info->name;
                m.name = atomName(c, info->name);
                m.x = info->x;
                m.y = info->y;
                m.width = info->width;
                m.height = info->height;
                m.isMain = info->primary != 0;
                found.push_back(std::move(m));
            }
        }
    }
    if (found.empty()) {
        // A server without RandR 1.5 monitors: the whole screen is the one display.
        found.push_back(Monitor{0, "Screen", 0, 0, screen->width_in_pixels, screen->height_in_pixels, true});
    }
    return orderMonitors(std::move(found));
}

// Whether the server's Z-format images at the root depth are 32-bit little-endian words, the layout we read.
bool rootIsBgrx(const Connection& connection) {
    const xcb_setup_t* setup = xcb_get_setup(connection.c);
    if (setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST) return false;
    if (connection.screen->root_depth != 24 && connection.screen->root_depth != 32) return false;
    for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem > 0; xcb_format_next(&it)) {
        if (it.data->depth == connection.screen->root_depth) return it.data->bits_per_pixel == 32;
    }
    return false;
}

// A shared-memory segment attached to the server. Mode 0600: a segment other local users could attach
// would let them read the screen. It is marked for removal as soon as the server holds it, so it cannot
// outlive the process.
class SharedSegment {
public:
    SharedSegment(xcb_connection_t* c, std::size_t size) : c_(c) {
        shmId_ = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
        if (shmId_ < 0) throw CaptureError("Couldn't make a shared memory segment for capture");
        void* address = shmat(shmId_, nullptr, 0);
        if (address == reinterpret_cast<void*>(-1)) {
            shmctl(shmId_, IPC_RMID, nullptr);
            throw CaptureError("Couldn't map the shared memory segment for capture");
        }
        data_ = static_cast<std::uint8_t*>(address);
        segment_ = xcb_generate_id(c_);
        xcb_generic_error_t* error = xcb_request_check(c_, xcb_shm_attach_checked(c_, segment_, shmId_, 0));
        shmctl(shmId_, IPC_RMID, nullptr);
        if (error) {
            std::free(error);
            shmdt(data_);
            throw CaptureError("The X server refused the capture's shared memory (MIT-SHM)");
        }
    }
    ~SharedSegment() {
        xcb_shm_detach(c_, segment_);
        xcb_flush(c_);
        shmdt(data_);
    }
    SharedSegment(const SharedSegment&) = delete;
    SharedSegment& operator=(const SharedSegment&) = delete;

    xcb_shm_seg_t segment() const { return segment_; }
    std::uint8_t* data() const { return data_; }

    // Reads a rectangle of the root window into the segment; false when the server refused.
    bool read(xcb_window_t root, int x, int y, int width, int height) {
        ReplyPtr<xcb_shm_get_image_reply_t> reply(xcb_shm_get_image_reply(
            c_,
            xcb_shm_get_image(c_, root, static_cast<std::int16_t>(x), static_cast<std::int16_t>(y),
                              static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height), ~0u,
                              XCB_IMAGE_FORMAT_Z_PIXMAP, segment_, 0),
            nullptr));
        return reply != nullptr;
    }

private:
    xcb_connection_t* c_;
    int shmId_ = -1;
    std::uint8_t* data_ = nullptr;
    xcb_shm_seg_t segment_ = 0;
};

bool hasShm(xcb_connection_t* c) {
    ReplyPtr<xcb_shm_query_version_reply_t> reply(xcb_shm_query_version_reply(c, xcb_shm_query_version(c), nullptr));
    return reply != nullptr;
}

class X11ScreenSource final : public ScreenSource {
public:
    X11ScreenSource(const std::string& display, const Monitor& monitor, bool cursorVisible)
        : connection_(display), monitor_(monitor), cursorVisible_(cursorVisible) {
        if (!connection_.ok()) throw CaptureError("Couldn't open the X display");
        xcb_connection_t* c = connection_.c;
        if (!hasShm(c)) throw CaptureError("The X server has no shared memory extension (MIT-SHM)");
        if (!rootIsBgrx(connection_)) throw CaptureError("The X screen's pixel format is not 32-bit true colour");
        const auto* screen = connection_.screen;
        // Keep the rectangle on the screen: a monitor may reach past it while the screen is being resized.
        monitor_.x = std::clamp(monitor_.x, 0, int(screen->width_in_pixels) - 1);
        monitor_.y = std::clamp(monitor_.y, 0, int(screen->height_in_pixels) - 1);
        monitor_.width = std::clamp(monitor_.width, 1, screen->width_in_pixels - monitor_.x);
        monitor_.height = std::clamp(monitor_.height, 1, screen->height_in_pixels - monitor_.y);
        segment_ = std::make_unique<SharedSegment>(c, std::size_t(monitor_.width) * monitor_.height * 4);

        ReplyPtr<xcb_xfixes_query_version_reply_t> fixes(
            xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 4, 0), nullptr));
        ReplyPtr<xcb_damage_query_version_reply_t> damage(
            xcb_damage_query_version_reply(c, xcb_damage_query_version(c, 1, 1), nullptr));
        if (!fixes || !damage) throw CaptureError("The X server lacks the XFixes or DAMAGE extension");
        damage_ = xcb_generate_id(c);
        xcb_damage_create(c, damage_, screen->root, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
        region_ = xcb_generate_id(c);
        xcb_xfixes_create_region(c, region_, 0, nullptr);
        xcb_flush(c);
    }

    ~X11ScreenSource() override {
        xcb_damage_destroy(connection_.c, damage_);
        xcb_xfixes_destroy_region(connection_.c, region_);
        segment_.reset();
    }

    std::optional<ScreenImage> grab() override {
        xcb_connection_t* c = connection_.c;
        // The damaged region is fetched below on every grab, so the damage notifications themselves are not
        // needed; dropping them keeps the connection's queue from growing.
        while (xcb_generic_event_t* event = xcb_poll_for_event(c)) std::free(event);
        if (xcb_connection_has_error(c)) throw CaptureError("The X display closed");

        // The pointer is asked for before the damage is waited for: one round trip to the server for both.
        std::optional<xcb_xfixes_get_cursor_image_cookie_t> cursorAsked;
        if (cursorVisible_) cursorAsked = xcb_xfixes_get_cursor_image(c);
        // Damage before the first grab is in the first picture.
        bool changed = takeDamage() || first_;
        Pointer pointer;
        if (cursorAsked) pointer = readPointer(*cursorAsked);
        // The pointer counts only where it is (or was) drawn on this monitor.
        if (pointer.visible != drawn_.visible || pointer.x != drawn_.x || pointer.y != drawn_.y ||
            pointer.serial != drawn_.serial)
            changed = changed || pointer.visible || drawn_.visible;
        if (!changed) return std::nullopt;

        if (!segment_->read(connection_.screen->root, monitor_.x, monitor_.y, monitor_.width, monitor_.height)) {
            if (xcb_connection_has_error(c)) throw CaptureError("The X display closed");
            return std::nullopt;  // the monitor changed under us; the next grab tries again
        }
        first_ = false;
        drawn_ = pointer;
        if (drawn_.visible) drawPointer();
        return ScreenImage{segment_->data(), monitor_.width, monitor_.height, monitor_.width * 4};
    }

    void setCursorVisible(bool visible) override { cursorVisible_ = visible; }

private:
    struct Pointer {
        int x = 0;
        int y = 0;
        std::uint32_t serial = 0;
        bool visible = false;  // drawn on this monitor
    };

    // Whether the damage since the last call touches the monitor; clears it.
    bool takeDamage() {
        xcb_connection_t* c = connection_.c;
        xcb_damage_subtract(c, damage_, XCB_NONE, region_);
        ReplyPtr<xcb_xfixes_fetch_region_reply_t> reply(
            xcb_xfixes_fetch_region_reply(c, xcb_xfixes_fetch_region(c, region_), nullptr));
        if (!reply) return true;
        const xcb_rectangle_t* rects = xcb_xfixes_fetch_region_rectangles(reply.get());
        const int count = xcb_xfixes_fetch_region_rectangles_length(reply.get());
        for (int i = 0; i < count; ++i) {
            const auto& r = rects[i];
            if (r.x < monitor_.x + monitor_.width && r.x + r.width > monitor_.x && r.y < monitor_.y + monitor_.height &&
                r.y + r.height > monitor_.y)
                return true;
        }
        return false;
    }

    // The pointer, visible when its image overlaps the monitor.
    Pointer readPointer(xcb_xfixes_get_cursor_image_cookie_t asked) {
        cursor_.reset(xcb_xfixes_get_cursor_image_reply(connection_.c, asked, nullptr));
        if (!cursor_) return {};
        const int left = cursor_->x - cursor_->xhot, top = cursor_->y - cursor_->yhot;
        const bool onMonitor = left < monitor_.x + monitor_.width && left + cursor_->width > monitor_.x &&
                               top < monitor_.y + monitor_.height && top + cursor_->height > monitor_.y;
        if (!onMonitor) return {};
        return Pointer{cursor_->x, cursor_->y, cursor_->cursor_serial, true};
    }

    // Blends the pointer image (premultiplied ARGB) into the captured picture.
    void drawPointer() {
        const std::uint32_t* image = xcb_xfixes_get_cursor_image_cursor_image(cursor_.get());
        const int left = cursor_->x - cursor_->xhot - monitor_.x;
        const int top = cursor_->y - cursor_->yhot - monitor_.y;
        std::uint8_t* pixels = segment_->data();
        for (int row = std::max(0, -top); row < cursor_->height && top + row < monitor_.height; ++row) {
            for (int col = std::max(0, -left); col < cursor_->width && left + col < monitor_.width; ++col) {
                const std::uint32_t argb = image[row * cursor_->width + col];
                const std::uint32_t alpha = argb >> 24;
                if (alpha == 0) continue;
                std::uint8_t* p = pixels + (std::size_t(top + row) * monitor_.width + (left + col)) * 4;
                for (int channel = 0; channel < 3; ++channel) {
                    const std::uint32_t source = (argb >> (8 * channel)) & 0xff;
                    p[channel] = static_cast<std::uint8_t>(std::min<std::uint32_t>(255, source + p[channel] * (255 - alpha) / 255));
                }
            }
        }
    }

    Connection connection_;
    Monitor monitor_;
    bool cursorVisible_;
    std::unique_ptr<SharedSegment> segment_;
    xcb_damage_damage_t damage_ = 0;
    xcb_xfixes_region_t region_ = 0;
    ReplyPtr<xcb_xfixes_get_cursor_image_reply_t> cursor_;
    Pointer drawn_;
    bool first_ = true;
};

}  // namespace

std::vector<Monitor> orderMonitors(std::vector<Monitor> monitors) {
    if (monitors.empty()) return monitors;
    auto main = std::find_if(monitors.begin(), monitors.end(), [](const Monitor& m) { return m.isMain; });
    if (main == monitors.end())
        main = std::find_if(monitors.begin(), monitors.end(), [](const Monitor& m) { return m.x == 0 && m.y == 0; });
    if (main == monitors.end()) main = monitors.begin();
    for (auto& m : monitors) m.isMain = false;
    main->isMain = true;
    std::stable_partition(monitors.begin(), monitors.end(), [](const Monitor& m) { return m.isMain; });
    return monitors;
}

X11Capturer::X11Capturer(std::string display) : display_(std::move(display)) {}

std::vector<Monitor> X11Capturer::monitors() {
    Connection connection(display_);
    if (!connection.ok()) return {};
    return listMonitors(connection);
}

std::unique_ptr<ScreenSource> X11Capturer::open(const Monitor& monitor, bool cursorVisible) {
    return std::make_unique<X11ScreenSource>(display_, monitor, cursorVisible);
}

bool screenCaptureAllowed(const std::string& display) {
    if (waylandSession()) return false;
    Connection connection(display);
    if (!connection.ok() || !hasShm(connection.c) || !rootIsBgrx(connection)) return false;
    try {
        SharedSegment segment(connection.c, 4);
        return segment.read(connection.screen->root, 0, 0, 1, 1);
    } catch (const CaptureError&) {
        return false;
    }
}

}  // namespace platform
