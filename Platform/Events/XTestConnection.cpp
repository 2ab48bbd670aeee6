#include "Platform/Events/XTestConnection.h"

#include "Platform/Events/KeyTable.h"

#include <xcb/randr.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <cstdlib>
#include <utility>

namespace platform {
namespace {

constexpr std::uint32_t returnKeysym = 0xFF0D;
constexpr std::uint32_t tabKeysym = 0xFF09;

}  // namespace

// The core keyboard map: keysymsPerKeycode entries for each keycode from minKeycode on.
struct XTestConnection::Keymap {
    std::uint8_t minKeycode = 0;
    int perKeycode = 0;
    std::vector<std::uint32_t> keysyms;

    int keycodes() const { return perKeycode ? static_cast<int>(keysyms.size()) / perKeycode : 0; }
    std::uint32_t at(int index, int level) const { return keysyms[index * perKeycode + level]; }
    std::uint32_t plain(std::uint8_t keycode) const {
        const int index = keycode - minKeycode;
        return index >= 0 && index < keycodes() ? at(index, 0) : 0;
    }
    void set(std::uint8_t keycode, std::uint32_t keysym) {
        for (int level = 0; level < perKeycode; ++level) keysyms[(keycode - minKeycode) * perKeycode + level] = keysym;
    }

    // The keycode and level (0 plain, 1 shifted) of the first group that carries the keysym.
    std::optional<std::pair<std::uint8_t, int>> find(std::uint32_t keysym) const {
        for (int level = 0; level < std::min(perKeycode, 2); ++level)
            for (int i = 0; i < keycodes(); ++i)
                if (at(i, level) == keysym) return std::pair{static_cast<std::uint8_t>(minKeycode + i), level};
        return std::nullopt;
    }

    // Keycodes with no keysym at all, highest first: the server has no key there, so borrowing one for a press
    // changes nothing the user typed.
    std::vector<std::uint8_t> spare() const {
        std::vector<std::uint8_t> codes;
        for (int i = keycodes() - 1; i >= 0; --i) {
            bool empty = true;
            for (int level = 0; level < perKeycode && empty; ++level) empty = at(i, level) == 0;
            if (empty) codes.push_back(static_cast<std::uint8_t>(minKeycode + i));
        }
        return codes;
    }
};

std::unique_ptr<XTestConnection> XTestConnection::open(const char* display) {
    int screenNumber = 0;
    xcb_connection_t* connection = xcb_connect(display, &screenNumber);
    if (xcb_connection_has_error(connection)) {
        xcb_disconnect(connection);
        return nullptr;
    }
    auto result = std::unique_ptr<XTestConnection>(new XTestConnection(connection));
    auto screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
    for (int i = 0; i < screenNumber && screens.rem; ++i) xcb_screen_next(&screens);
    if (!screens.rem) return nullptr;
    result->root_ = screens.data->root;
    result->screenWidth_ = screens.data->width_in_pixels;
    result->screenHeight_ = screens.data->height_in_pixels;
    const auto* xtest = xcb_get_extension_data(connection, &xcb_test_id);
    result->hasXTest_ = xtest && xtest->present;
    const auto* randr = xcb_get_extension_data(connection, &xcb_randr_id);
    if (randr && randr->present) {
        result->randrFirstEvent_ = randr->first_event;
        xcb_randr_select_input(connection, result->root_,
                               XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE | XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE |
                                   XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE);
        xcb_flush(connection);
    }
    return result;
}

XTestConnection::XTestConnection(xcb_connection_t* connection) : connection_(connection) {}

XTestConnection::~XTestConnection() {
    restoreKeymap();
    xcb_disconnect(connection_);
}

kelderin::Rect XTestConnection::monitorBounds(std::uint32_t id) {
    const kelderin::Rect screen{0, 0, double(screenWidth_), double(screenHeight_)};
    auto* reply = xcb_randr_get_monitors_reply(connection_, xcb_randr_get_monitors(connection_, root_, 1), nullptr);
    if (!reply) return screen;
    std::optional<kelderin::Rect> byID, primary, atOrigin, first;
    for (auto it = xcb_randr_get_monitors_monitors_iterator(reply); it.rem; xcb_randr_monitor_info_next(&it)) {
        const auto* monitor = it.data;
        const kelderin::Rect rect{double(monitor->x), double(monitor->y), double(monitor->width),
                                  double(monitor->height)};
        if (id != 0 && monitor->name == id) byID = rect;
        if (monitor->primary && !primary) primary = rect;
        if (monitor->x == 0 && monitor->y == 0 && !atOrigin) atOrigin = rect;
        if (!first) first = rect;
    }
    std::free(reply);
    return byID ? *byID : primary ? *primary : atOrigin ? *atOrigin : first ? *first : screen;
}

void XTestConnection::drainEvents() {
    while (auto* event = xcb_poll_for_event(connection_)) {
        const auto type = event->response_type & 0x7f;
        if (randrFirstEvent_ && (type == randrFirstEvent_ + XCB_RANDR_SCREEN_CHANGE_NOTIFY ||
                                 type == randrFirstEvent_ + XCB_RANDR_NOTIFY))
            displaysChanged_ = true;
        std::free(event);
    }
}

bool XTestConnection::displaysChanged() {
    drainEvents();
    return std::exchange(displaysChanged_, false);
}

kelderin::Point XTestConnection::pointer() {
    auto* reply = xcb_query_pointer_reply(connection_, xcb_query_pointer(connection_, root_), nullptr);
    if (!reply) return {};
    const kelderin::Point point{double(reply->root_x), double(reply->root_y)};
    std::free(reply);
    return point;
}

bool XTestConnection::buttonDown(std::uint8_t button) {
    if (button < 1 || button > 5) return true;
    auto* reply = xcb_query_pointer_reply(connection_, xcb_query_pointer(connection_, root_), nullptr);
    if (!reply) return true;
    const bool down = reply->mask & (XCB_BUTTON_MASK_1 << (button - 1));
    std::free(reply);
    return down;
}

void XTestConnection::motion(int x, int y) {
    if (!hasXTest_) return;
    xcb_test_fake_input(connection_, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root_, static_cast<std::int16_t>(x),
                        static_cast<std::int16_t>(y), 0);
}

void XTestConnection::button(std::uint8_t button, bool down) {
    if (!hasXTest_) return;
    xcb_test_fake_input(connection_, down ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, button, XCB_CURRENT_TIME,
                        XCB_NONE, 0, 0, 0);
}

void XTestConnection::key(std::uint8_t keycode, bool down) {
    if (!hasXTest_) return;
    xcb_test_fake_input(connection_, down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, keycode, XCB_CURRENT_TIME, XCB_NONE,
                        0, 0, 0);
}

void XTestConnection::flush() { xcb_flush(connection_); }

std::optional<std::uint32_t> XTestConnection::keysym(char32_t codePoint) {
    if (codePoint == U'\n') return returnKeysym;
    if (codePoint == U'\t') return tabKeysym;
    if (codePoint < 0x20 || (codePoint >= 0x7F && codePoint < 0xA0) || codePoint > 0x10FFFF) return std::nullopt;
    if (codePoint < 0x100) return static_cast<std::uint32_t>(codePoint);
    return 0x1000000u + static_cast<std::uint32_t>(codePoint);
}

XTestConnection::Keymap XTestConnection::readKeymap() {
    const auto* setup = xcb_get_setup(connection_);
    Keymap keymap;
    keymap.minKeycode = setup->min_keycode;
    const int count = setup->max_keycode - setup->min_keycode + 1;
    auto* reply = xcb_get_keyboard_mapping_reply(
        connection_, xcb_get_keyboard_mapping(connection_, setup->min_keycode, count), nullptr);
    if (!reply) return keymap;
    const auto* keysyms = xcb_get_keyboard_mapping_keysyms(reply);
    keymap.perKeycode = reply->keysyms_per_keycode;
    keymap.keysyms.assign(keysyms, keysyms + xcb_get_keyboard_mapping_keysyms_length(reply));
    std::free(reply);
    return keymap;
}

void XTestConnection::writeKeymap(const Keymap& keymap, std::vector<std::uint8_t> keycodes) {
    // One request per run of adjacent keycodes, never touching a keycode between: rewriting a real key through
    // the core map would lose what XKB knows of it.
    std::sort(keycodes.begin(), keycodes.end());
    for (std::size_t i = 0; i < keycodes.size();) {
        std::size_t end = i + 1;
        while (end < keycodes.size() && keycodes[end] == keycodes[end - 1] + 1) ++end;
        const auto begin = keymap.keysyms.begin() + (keycodes[i] - keymap.minKeycode) * keymap.perKeycode;
        const std::vector<std::uint32_t> keysyms(begin, begin + (end - i) * keymap.perKeycode);
        xcb_change_keyboard_mapping(connection_, static_cast<std::uint8_t>(end - i), keycodes[i],
                                    static_cast<std::uint8_t>(keymap.perKeycode), keysyms.data());
        i = end;
    }
}

std::size_t XTestConnection::type(std::u32string_view text) {
    remappedByLastType_ = 0;
    if (!hasXTest_ || text.empty()) return text.size();
    drainEvents();  // each borrowed keycode brings a keymap notice back
    Keymap keymap = readKeymap();
    if (keymap.perKeycode == 0) return text.size();
    // A new layout loaded since the last text has taken back what was borrowed.
    std::erase_if(borrowed_, [&](const auto& entry) { return keymap.plain(entry.first) != entry.second; });

    // Map every missing keysym before the first press, so a client that rereads the map finds them all. A keycode
    // pressed in this call is never remapped in it: a client that rereads the map late would misread the press.
    auto spare = keymap.spare();
    std::vector<std::uint8_t> usedHere, remapped;
    const auto usedInThisCall = [&](std::uint8_t keycode) {
        return std::find(usedHere.begin(), usedHere.end(), keycode) != usedHere.end();
    };
    std::size_t end = 0;
    for (; end < text.size(); ++end) {
        const auto sym = keysym(text[end]);
        if (!sym) continue;
        if (const auto found = keymap.find(*sym)) {
            const auto it = std::find_if(borrowed_.begin(), borrowed_.end(),
                                         [&](const auto& entry) { return entry.first == found->first; });
            if (it != borrowed_.end()) {
                std::rotate(it, it + 1, borrowed_.end());  // most recently used last
                usedHere.push_back(found->first);
            }
            continue;
        }
        std::uint8_t keycode = 0;
        if (!spare.empty()) {
            keycode = spare.front();
            spare.erase(spare.begin());
        } else {
            // Every spare keycode is borrowed: take back the one used longest ago, unless this call needs them all.
            const auto it = std::find_if(borrowed_.begin(), borrowed_.end(),
                                         [&](const auto& entry) { return !usedInThisCall(entry.first); });
            if (it == borrowed_.end()) {
                if (borrowed_.empty()) continue;  // the server has no spare keycode at all: skip the character
                break;                            // the rest waits for the next call
            }
            keycode = it->first;
            borrowed_.erase(it);
        }
        // Every level gets the keysym, so Shift or Caps Lock held on the real keyboard cannot change what it types.
        keymap.set(keycode, *sym);
        borrowed_.emplace_back(keycode, *sym);
        usedHere.push_back(keycode);
        remapped.push_back(keycode);
    }
    writeKeymap(keymap, remapped);
    remappedByLastType_ = remapped.size();

    const std::uint8_t shift = KeyTable::leftShift + KeyTable::xKeycodeOffset;
    for (const char32_t codePoint : text.substr(0, end)) {
        const auto sym = keysym(codePoint);
        const auto found = sym ? keymap.find(*sym) : std::nullopt;
        if (!found) continue;
        const auto [keycode, level] = *found;
        if (level == 1) key(shift, true);
        key(keycode, true);
        key(keycode, false);
        if (level == 1) key(shift, false);
    }
    return end;
}

void XTestConnection::restoreKeymap() {
    if (borrowed_.empty()) return;
    Keymap keymap = readKeymap();
    // Only what still carries our keysym: a layout loaded meanwhile owns the rest.
    std::vector<std::uint8_t> restored;
    for (const auto& [keycode, keysym] : borrowed_)
        if (keymap.perKeycode > 0 && keymap.plain(keycode) == keysym) {
            keymap.set(keycode, 0);
            restored.push_back(keycode);
        }
    borrowed_.clear();
    if (restored.empty()) return;
    writeKeymap(keymap, restored);
    // Wait for the server to have done it: the connection may be closed right after.
    std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
}

}  // namespace platform
