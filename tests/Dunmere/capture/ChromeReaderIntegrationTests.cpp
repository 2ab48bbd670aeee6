#include "Dunmere/capture/ChromeReader.h"

#include "support/Wait.h"

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <array>
#include <cstring>
#include <unistd.h>

namespace {

// A panel along the bottom of the screen, as a desktop's dock program makes one.
class BottomPanel {
public:
    explicit BottomPanel(std::uint16_t height) {
        connection_ = xcb_connect(nullptr, nullptr);
        if (xcb_connection_has_error(connection_)) return;
        xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
        width_ = screen->width_in_pixels;
        const std::int16_t y = static_cast<std::int16_t>(screen->height_in_pixels - height);
        window_ = xcb_generate_id(connection_);
        xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, y, width_, height, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
        const std::uint32_t dock = atom("_NET_WM_WINDOW_TYPE_DOCK");
        xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window_, atom("_NET_WM_WINDOW_TYPE"), XCB_ATOM_ATOM,
                            32, 1, &dock);
        const std::array<std::uint32_t, 12> strut{0, 0, 0, height, 0, 0, 0, 0, 0, 0, 0, std::uint32_t(width_ - 1)};
        xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window_, atom("_NET_WM_STRUT_PARTIAL"),
                            XCB_ATOM_CARDINAL, 32, strut.size(), strut.data());
        // Placed by the program, as a panel is: the window manager leaves it where it asks to be.
        std::array<std::uint32_t, 18> hints{};
        hints[0] = 1 | 2 | 4 | 8;  // USPosition, USSize, PPosition, PSize
        hints[1] = 0;
        hints[2] = static_cast<std::uint32_t>(y);
        hints[3] = width_;
        hints[4] = height;
        xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window_, XCB_ATOM_WM_NORMAL_HINTS,
                            XCB_ATOM_WM_SIZE_HINTS, 32, hints.size(), hints.data());
        const std::uint32_t pid = static_cast<std::uint32_t>(::getpid());
        xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window_, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 32,
                            1, &pid);
        xcb_map_window(connection_, window_);
        xcb_flush(connection_);
    }
    ~BottomPanel() { xcb_disconnect(connection_); }
    double width() const { return width_; }

private:
    std::uint32_t atom(const char* name) {
        auto* reply = xcb_intern_atom_reply(connection_, xcb_intern_atom(connection_, 0, std::strlen(name), name), nullptr);
        const std::uint32_t value = reply ? reply->atom : 0;
        std::free(reply);
        return value;
    }
    xcb_connection_t* connection_ = nullptr;
    xcb_window_t window_ = 0;
    std::uint16_t width_ = 0;
};

TEST(ChromeReaderX11, FindsABottomPanelAsTheDock) {
    ASSERT_TRUE(qEnvironmentVariableIsSet("DISPLAY")) << "the test services' X server is needed";
    auto windows = platform::X11Windows::connect();
    ASSERT_TRUE(windows);
    const kelderin::Rect screen = windows->screen();
    auto reader = dunmere::ChromeReader::x11([screen](std::uint32_t) { return std::optional(screen); });
    ASSERT_TRUE(reader);

    BottomPanel panel(40);
    std::optional<kelderin::ScreenChrome> chrome;
    ASSERT_TRUE(testsupport::waitFor([&] {
        chrome = reader->read(0);
        return chrome && chrome->dock && chrome->dock->width == 1 && chrome->dock->y > 0.5;
    }, 10000));
    EXPECT_EQ(chrome->dockEdge, kelderin::ScreenEdge::bottom);
    EXPECT_EQ(chrome->dock, (kelderin::ScreenChrome::Rect{0, (screen.height - 40) / screen.height, 1, 40 / screen.height}));
    // The band is the tray host's, when the desktop has one, and never less than the minimum.
    EXPECT_GE(chrome->menuBarHeight, dunmere::ChromeReader::minimumBand / screen.height);
    EXPECT_LE(chrome->menuGapEnd, 1);
}

}  // namespace
