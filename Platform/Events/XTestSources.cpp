#include "Platform/Events/XTestSources.h"

#include <xcb/xcb.h>
#include <xcb/xinput.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace platform {
namespace {

xcb_atom_t internAtom(xcb_connection_t* connection, const char* name) {
    auto* reply = xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 1, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
    const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(reply);
    return atom;
}

bool hasXTestProperty(xcb_connection_t* connection, xcb_input_device_id_t device, xcb_atom_t property) {
    auto* reply = xcb_input_xi_get_property_reply(
        connection, xcb_input_xi_get_property(connection, device, 0, property, XCB_ATOM_ANY, 0, 1), nullptr);
    if (!reply) return false;
    const bool marked = reply->num_items > 0 && reply->format == 8 &&
                        *static_cast<const std::uint8_t*>(xcb_input_xi_get_property_items(reply)) != 0;
    std::free(reply);
    return marked;
}

}  // namespace

XTestSources XTestSources::read(xcb_connection_t* connection) {
    XTestSources sources;
    const auto* extension = xcb_get_extension_data(connection, &xcb_input_id);
    if (!extension || !extension->present) return sources;
    // XI2 requests answer only once the client has said which version it speaks.
    auto* version = xcb_input_xi_query_version_reply(connection, xcb_input_xi_query_version(connection, 2, 2), nullptr);
    if (!version) return sources;
    const bool speaksXI2 = version->major_version >= 2;
    std::free(version);
    if (!speaksXI2) return sources;

    // The server interns this name when it makes the devices; an unknown atom means no XTEST device exists.
    const xcb_atom_t property = internAtom(connection, "XTEST Device");
    if (property == XCB_ATOM_NONE) return sources;
    auto* reply = xcb_input_xi_query_device_reply(
        connection, xcb_input_xi_query_device(connection, XCB_INPUT_DEVICE_ALL), nullptr);
    if (!reply) return sources;
    for (auto it = xcb_input_xi_query_device_infos_iterator(reply); it.rem; xcb_input_xi_device_info_next(&it)) {
        const auto* info = it.data;
        const bool slave = info->type == XCB_INPUT_DEVICE_TYPE_SLAVE_POINTER ||
                           info->type == XCB_INPUT_DEVICE_TYPE_SLAVE_KEYBOARD;
        if (slave && hasXTestProperty(connection, info->deviceid, property)) sources.devices_.push_back(info->deviceid);
    }
    std::free(reply);
    std::sort(sources.devices_.begin(), sources.devices_.end());
    return sources;
}

bool XTestSources::isInjected(std::uint16_t sourceDevice) const {
    return std::binary_search(devices_.begin(), devices_.end(), sourceDevice);
}

}  // namespace platform
