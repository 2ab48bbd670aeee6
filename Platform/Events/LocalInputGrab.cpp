#include "Platform/Events/LocalInputGrab.h"

#include "Platform/Events/XTestSources.h"

#include <xcb/xcb.h>
#include <xcb/xinput.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace platform {
namespace {

// The XI2 event mask of one device: one 32-bit word covers every event type a grab needs.
std::uint32_t eventMask(bool keyboard) {
    if (keyboard) return XCB_INPUT_XI_EVENT_MASK_KEY_PRESS | XCB_INPUT_XI_EVENT_MASK_KEY_RELEASE;
    return XCB_INPUT_XI_EVENT_MASK_BUTTON_PRESS | XCB_INPUT_XI_EVENT_MASK_BUTTON_RELEASE |
           XCB_INPUT_XI_EVENT_MASK_MOTION;
}

struct Device {
    std::uint16_t id;
    bool keyboard;
};

std::vector<Device> physical(xcb_connection_t* connection) {
    const XTestSources injected = XTestSources::read(connection);
    std::vector<Device> devices;
    auto* reply = xcb_input_xi_query_device_reply(
        connection, xcb_input_xi_query_device(connection, XCB_INPUT_DEVICE_ALL), nullptr);
    if (!reply) return devices;
    for (auto it = xcb_input_xi_query_device_infos_iterator(reply); it.rem; xcb_input_xi_device_info_next(&it)) {
        const auto* info = it.data;
        const bool keyboard = info->type == XCB_INPUT_DEVICE_TYPE_SLAVE_KEYBOARD;
        const bool pointer = info->type == XCB_INPUT_DEVICE_TYPE_SLAVE_POINTER;
        if ((keyboard || pointer) && info->enabled && !injected.isInjected(info->deviceid)) {
            devices.push_back({info->deviceid, keyboard});
        }
    }
    std::free(reply);
    return devices;
}

}  // namespace

std::unique_ptr<LocalInputGrab> LocalInputGrab::open(const char* display) {
    xcb_connection_t* connection = xcb_connect(display, nullptr);
    if (xcb_connection_has_error(connection)) {
        xcb_disconnect(connection);
        return nullptr;
    }
    const auto* extension = xcb_get_extension_data(connection, &xcb_input_id);
    auto* version = extension && extension->present
                        ? xcb_input_xi_query_version_reply(connection, xcb_input_xi_query_version(connection, 2, 2),
                                                           nullptr)
                        : nullptr;
    const bool speaksXI2 = version && version->major_version >= 2;
    std::free(version);
    if (!speaksXI2) {
        xcb_disconnect(connection);
        return nullptr;
    }
    std::unique_ptr<LocalInputGrab> grab(new LocalInputGrab(connection));
    grab->opcode_ = extension->major_opcode;
    return grab;
}

LocalInputGrab::LocalInputGrab(xcb_connection_t* connection) : connection_(connection) {
    root_ = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
    // Hear of devices plugged in, so that one plugged in under the curtain is held too.
    struct {
        xcb_input_event_mask_t head;
        std::uint32_t mask;
    } hierarchy{{XCB_INPUT_DEVICE_ALL, 1}, XCB_INPUT_XI_EVENT_MASK_HIERARCHY};
    xcb_input_xi_select_events(connection, root_, 1, &hierarchy.head);
    xcb_flush(connection);
}

LocalInputGrab::~LocalInputGrab() {
    release();
    xcb_disconnect(connection_);
}

std::vector<std::uint16_t> LocalInputGrab::physicalDevices() {
    std::vector<std::uint16_t> ids;
    for (const Device& device : physical(connection_)) ids.push_back(device.id);
    return ids;
}

std::size_t LocalInputGrab::grab() {
    if (!holding_) readKeymap();
    holding_ = true;
    for (const Device& device : physical(connection_)) {
        if (std::find(held_.begin(), held_.end(), device.id) != held_.end()) continue;
        const std::uint32_t mask = eventMask(device.keyboard);
        auto* reply = xcb_input_xi_grab_device_reply(
            connection_,
            xcb_input_xi_grab_device(connection_, root_, XCB_CURRENT_TIME, XCB_NONE, device.id,
                                     XCB_INPUT_GRAB_MODE_22_ASYNC, XCB_INPUT_GRAB_MODE_22_ASYNC,
                                     XCB_INPUT_GRAB_OWNER_NO_OWNER, 1, &mask),
            nullptr);
        if (reply && reply->status == XCB_GRAB_STATUS_SUCCESS) held_.push_back(device.id);
        std::free(reply);
    }
    return held_.size();
}

void LocalInputGrab::release() {
    if (!holding_) return;
    for (std::uint16_t device : held_) xcb_input_xi_ungrab_device(connection_, XCB_CURRENT_TIME, device);
    held_.clear();
    holding_ = false;
    // Wait for the server to take the ungrabs, so the devices are free when this returns.
    std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
}

int LocalInputGrab::fd() const { return xcb_get_file_descriptor(connection_); }

std::vector<LocalInputGrab::Key> LocalInputGrab::read() {
    std::vector<Key> keys;
    bool devicesChanged = false;
    while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
        if ((event->response_type & 0x7f) == XCB_GE_GENERIC) {
            const auto* generic = reinterpret_cast<const xcb_ge_generic_event_t*>(event);
            if (generic->extension == opcode_) {
                if (generic->event_type == XCB_INPUT_KEY_PRESS || generic->event_type == XCB_INPUT_KEY_RELEASE) {
                    const auto* key = reinterpret_cast<const xcb_input_key_press_event_t*>(event);
                    const auto keycode = static_cast<std::uint8_t>(key->detail);
                    std::uint32_t keysym = 0;
                    const std::size_t index = std::size_t(keycode - minKeycode_) * keysymsPerKeycode_;
                    if (keycode >= minKeycode_ && index < keysyms_.size()) keysym = keysyms_[index];
                    keys.push_back({keycode, keysym, generic->event_type == XCB_INPUT_KEY_PRESS});
                } else if (generic->event_type == XCB_INPUT_HIERARCHY) {
                    devicesChanged = true;
                }
            }
        }
        std::free(event);
    }
    if (devicesChanged && holding_) {
        // A device that went away is no longer held; one that came is grabbed.
        const std::vector<std::uint16_t> present = physicalDevices();
        std::erase_if(held_, [&](std::uint16_t id) {
            return std::find(present.begin(), present.end(), id) == present.end();
        });
        grab();
    }
    return keys;
}

void LocalInputGrab::readKeymap() {
    const xcb_setup_t* setup = xcb_get_setup(connection_);
    minKeycode_ = setup->min_keycode;
    const auto count = static_cast<std::uint8_t>(setup->max_keycode - setup->min_keycode + 1);
    auto* reply = xcb_get_keyboard_mapping_reply(
        connection_, xcb_get_keyboard_mapping(connection_, setup->min_keycode, count), nullptr);
    keysyms_.clear();
    keysymsPerKeycode_ = 0;
    if (!reply) return;
    keysymsPerKeycode_ = reply->keysyms_per_keycode;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply);
    keysyms_.assign(syms, syms + xcb_get_keyboard_mapping_keysyms_length(reply));
    std::free(reply);
}

}  // namespace platform
