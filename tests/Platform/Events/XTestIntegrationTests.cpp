// XTest posting, keycode borrowing, injected-source detection and the control check on a real X display
// (Xvfb from scripts/test-services.sh).

#include "Platform/Events/ControlPermission.h"
#include "Platform/Events/XTestConnection.h"
#include "Platform/Events/XTestSources.h"

#include "support/DisplayWithoutXTest.h"
#include "support/Wait.h"

#include <QProcess>

#include <gtest/gtest.h>
#include <xcb/xcb.h>
#include <xcb/xinput.h>

#include <algorithm>
#include <cstdlib>

using namespace platform;

namespace {

std::unique_ptr<XTestConnection> openDisplay() {
    EXPECT_NE(qgetenv("DISPLAY"), "") << "needs an X display (scripts/test-services.sh starts Xvfb)";
    return XTestConnection::open();
}

// Every keycode's keysyms, keysymsPerKeycode to a keycode.
struct Keymap {
    int perKeycode = 0;
    std::vector<std::uint32_t> keysyms;
    friend bool operator==(const Keymap&, const Keymap&) = default;
};

Keymap keyboardMap(xcb_connection_t* connection) {
    const auto* setup = xcb_get_setup(connection);
    auto* reply = xcb_get_keyboard_mapping_reply(
        connection, xcb_get_keyboard_mapping(connection, setup->min_keycode, setup->max_keycode - setup->min_keycode + 1),
        nullptr);
    Keymap keymap;
    if (reply) {
        const auto* data = xcb_get_keyboard_mapping_keysyms(reply);
        keymap.perKeycode = reply->keysyms_per_keycode;
        keymap.keysyms.assign(data, data + xcb_get_keyboard_mapping_keysyms_length(reply));
    }
    std::free(reply);
    return keymap;
}

// The keysyms of the keycodes that differ, each keycode's first one.
std::vector<std::uint32_t> changedKeycodes(const Keymap& a, const Keymap& b) {
    std::vector<std::uint32_t> changed;
    for (std::size_t i = 0; i + a.perKeycode <= std::min(a.keysyms.size(), b.keysyms.size()); i += a.perKeycode)
        if (!std::equal(a.keysyms.begin() + i, a.keysyms.begin() + i + a.perKeycode, b.keysyms.begin() + i))
            changed.push_back(b.keysyms[i]);
    return changed;
}

// An Xvfb of its own without XTest, for the session that may not drive the screen.
using testsupport::DisplayWithoutXTest;

}  // namespace

TEST(XTestConnection, BorrowsSpareKeycodesWhileTypingAndGivesThemBack) {
    const auto display = openDisplay();
    ASSERT_TRUE(display && display->hasXTest());
    const auto before = keyboardMap(display->connection());

    // € and é have no key on the map: each gets a keycode of its own, every level of it.
    EXPECT_EQ(display->type(U"\u20ac\u00e9\u20ac\x01"), 4u);
    const auto during = keyboardMap(display->connection());
    auto changed = changedKeycodes(before, during);
    std::sort(changed.begin(), changed.end());
    EXPECT_EQ(changed, (std::vector<std::uint32_t>{0xE9, 0x10020AC}));
    EXPECT_TRUE(display->hasBorrowedKeycodes());
    // Typed again, they need no new mapping.
    EXPECT_EQ(display->type(U"\u00e9a"), 2u);
    EXPECT_EQ(keyboardMap(display->connection()), during);

    display->restoreKeymap();
    EXPECT_FALSE(display->hasBorrowedKeycodes());
    EXPECT_EQ(keyboardMap(display->connection()), before);
}

TEST(XTestConnection, NeverRemapsAKeycodeWithinOneCall) {
    const auto display = openDisplay();
    ASSERT_TRUE(display);
    const auto before = keyboardMap(display->connection());
    std::size_t spare = 0;
    for (std::size_t i = 0; i + before.perKeycode <= before.keysyms.size(); i += before.perKeycode)
        spare += std::all_of(before.keysyms.begin() + i, before.keysyms.begin() + i + before.perKeycode,
                             [](std::uint32_t keysym) { return keysym == 0; });
    ASSERT_GT(spare, 0u);

    // More distinct characters than spare keycodes: a call stops where it would have to take one back.
    std::u32string text;
    for (std::size_t i = 0; i < spare + 5; ++i) text.push_back(U'\u4E00' + char32_t(i));
    ASSERT_EQ(display->type(text), spare);
    ASSERT_EQ(display->type(text.substr(spare)), 5u) << "the next call takes back the oldest";
    const auto after = keyboardMap(display->connection());
    auto changed = changedKeycodes(before, after);
    std::sort(changed.begin(), changed.end());
    ASSERT_EQ(changed.size(), spare);
    EXPECT_EQ(changed.back(), 0x1000000u + 0x4E00 + spare + 4);
    EXPECT_EQ(changed[spare - 5], 0x1000000u + 0x4E00 + spare) << "the first five were given to the last five";
    display->restoreKeymap();
}

TEST(XTestConnection, GivesBorrowedKeycodesBackWhenItCloses) {
    auto display = openDisplay();
    ASSERT_TRUE(display);
    auto observer = XTestConnection::open();
    const auto before = keyboardMap(observer->connection());
    display->type(U"\u00df\u2603");
    display->flush();
    keyboardMap(display->connection());  // a round trip: the server has the new map
    EXPECT_NE(keyboardMap(observer->connection()), before);
    display.reset();
    EXPECT_EQ(keyboardMap(observer->connection()), before);
}

TEST(XTestSources, InjectedEventsComeFromTheXTestDevices) {
    const auto display = openDisplay();
    ASSERT_TRUE(display);
    xcb_connection_t* observer = xcb_connect(nullptr, nullptr);
    ASSERT_FALSE(xcb_connection_has_error(observer));
    const auto sources = XTestSources::read(observer);

    // The X server makes one XTEST pointer and one XTEST keyboard; xinput names them.
    QProcess xinput;
    xinput.start("xinput", {"list", "--name-only"});
    ASSERT_TRUE(xinput.waitForFinished(10000));
    const auto names = QString::fromUtf8(xinput.readAllStandardOutput()).split('\n');
    EXPECT_EQ(sources.devices().size(), std::size_t(names.filter("XTEST").size()));
    EXPECT_EQ(sources.devices().size(), 2u);

    // Watch XI2 motion on the root window, then move the pointer through XTest.
    const auto* xinputExtension = xcb_get_extension_data(observer, &xcb_input_id);
    ASSERT_TRUE(xinputExtension && xinputExtension->present);
    const auto root = xcb_setup_roots_iterator(xcb_get_setup(observer)).data->root;
    struct {
        xcb_input_event_mask_t head;
        std::uint32_t mask;
    } mask{{XCB_INPUT_DEVICE_ALL_MASTER, 1}, XCB_INPUT_XI_EVENT_MASK_MOTION};
    ASSERT_EQ(xcb_request_check(observer, xcb_input_xi_select_events_checked(observer, root, 1, &mask.head)), nullptr);

    display->motion(10, 10);
    display->motion(300, 200);
    display->flush();
    std::optional<std::pair<std::uint16_t, std::uint16_t>> seen;  // source and master device
    testsupport::waitFor([&] {
        while (auto* event = xcb_poll_for_event(observer)) {
            if ((event->response_type & 0x7f) == XCB_GE_GENERIC) {
                const auto* generic = reinterpret_cast<xcb_ge_generic_event_t*>(event);
                if (generic->extension == xinputExtension->major_opcode && generic->event_type == XCB_INPUT_MOTION) {
                    const auto* motion = reinterpret_cast<xcb_input_motion_event_t*>(event);
                    seen = std::pair{motion->sourceid, motion->deviceid};
                }
            }
            std::free(event);
        }
        return seen.has_value();
    }, 10000);
    ASSERT_TRUE(seen) << "no XI2 motion arrived";
    EXPECT_TRUE(sources.isInjected(seen->first)) << "source " << seen->first;
    EXPECT_FALSE(sources.isInjected(seen->second)) << "the master pointer is everyone's, not injected";
    xcb_disconnect(observer);
}

TEST(ControlPermission, FollowsTheDisplaysXTest) {
    ASSERT_NE(qgetenv("DISPLAY"), "") << "needs an X display (scripts/test-services.sh starts Xvfb)";
    EXPECT_TRUE(hasControlPermission());

    // The check reads $DISPLAY: point it elsewhere for a while, and back whatever happens.
    struct RestoreDisplay {
        QByteArray display = qgetenv("DISPLAY");
        ~RestoreDisplay() { qputenv("DISPLAY", display); }
    } restore;

    DisplayWithoutXTest bare;
    ASSERT_NE(bare.name, ":") << "Xvfb without XTest did not start";
    qputenv("DISPLAY", bare.name.toUtf8());
    std::unique_ptr<XTestConnection> connection;
    ASSERT_TRUE(testsupport::waitFor([&] { return (connection = XTestConnection::open()) != nullptr; }, 10000))
        << "the display never answered";
    EXPECT_FALSE(connection->hasXTest());
    EXPECT_FALSE(hasControlPermission());

    qunsetenv("DISPLAY");
    EXPECT_FALSE(hasControlPermission()) << "no display at all";
}
