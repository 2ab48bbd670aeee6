#include "Platform/Capture/DisplayGamma.h"

#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <cstdlib>

namespace platform {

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
    std::vector<std::pair<std::uint32_t, Ramp>> saved;
    for (std::uint32_t crtc : crtcs()) {
        std::optional<Ramp> now = ramp(crtc);
        if (!now || now->red.empty()) continue;
        const std::size_t size = now->red.size();
        const std::vector<std::uint16_t> zero(size, 0);
        // A black ramp is no one's choice: it is a curtain left by a host that died. Lifting gives colours back.
        const Ramp black{zero, zero, zero};
        saved.emplace_back(crtc, *now == black ? linear(size) : std::move(*now));
        if (!setRamp(crtc, black)) {
            saved_ = std::move(saved);
            restore();
            return false;
        }
    }
    saved_ = std::move(saved);
    return dark();
}

void DisplayGamma::restore() {
    for (const auto& [crtc, ramp] : saved_) setRamp(crtc, ramp);
    saved_.clear();
}

}  // namespace platform
