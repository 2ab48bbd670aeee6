#include "Platform/Pasteboard/XSelectionReader.h"

#include <xcb/xcb.h>

#include <poll.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

struct FreeDeleter {
    void operator()(void* pointer) const { std::free(pointer); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeDeleter>;

enum Atom { clipboard, targets, utf8String, textPlainUtf8, textPlain, imagePNG, incr, property, secretHint,
            concealedType, transientType, atomCount };
constexpr std::array<const char*, atomCount> atomNames = {
    "CLIPBOARD", "TARGETS", "UTF8_STRING", "text/plain;charset=utf-8", "text/plain", "image/png", "INCR",
    "OSTREL_SELECTION", Pasteboard::secretHintType, "org.nspasteboard.ConcealedType", "org.nspasteboard.TransientType"};

// One read: a connection, an unmapped window that receives the converted data, and the deadline.
class Read {
public:
    explicit Read(Clock::time_point deadline) : deadline_(deadline) {
        int screenNumber = 0;
        connection_ = xcb_connect(nullptr, &screenNumber);
        if (xcb_connection_has_error(connection_)) return;
        auto roots = xcb_setup_roots_iterator(xcb_get_setup(connection_));
        for (int i = 0; i < screenNumber && roots.rem; ++i) xcb_screen_next(&roots);
        if (!roots.rem) return;
        window_ = xcb_generate_id(connection_);
        const std::uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
        xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window_, roots.data->root, 0, 0, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, roots.data->root_visual, XCB_CW_EVENT_MASK, &events);
        std::array<xcb_intern_atom_cookie_t, atomCount> cookies;
        for (int i = 0; i < atomCount; ++i)
            cookies[i] = xcb_intern_atom(connection_, 0, std::uint16_t(std::strlen(atomNames[i])), atomNames[i]);
        for (int i = 0; i < atomCount; ++i) {
            Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(connection_, cookies[i], nullptr));
            if (!reply) return;
            atoms_[i] = reply->atom;
        }
        ready_ = true;
    }
    ~Read() { xcb_disconnect(connection_); }

    bool ready() const { return ready_; }
    xcb_atom_t atom(Atom which) const { return atoms_[which]; }

    bool owned() {
        Reply<xcb_get_selection_owner_reply_t> owner(
            xcb_get_selection_owner_reply(connection_, xcb_get_selection_owner(connection_, atom(clipboard)), nullptr));
        return owner && owner->owner != XCB_NONE;
    }

    // The selection converted to `target`; none when the owner refused, fell silent or sent too much.
    // `timedOut` tells the last apart.
    std::optional<std::vector<std::uint8_t>> convert(xcb_atom_t target) {
        xcb_convert_selection(connection_, window_, atom(clipboard), target, atom(property), XCB_CURRENT_TIME);
        xcb_flush(connection_);
        Reply<xcb_generic_event_t> event = waitFor([&](const xcb_generic_event_t& e) {
            return (e.response_type & 0x7f) == XCB_SELECTION_NOTIFY &&
                   reinterpret_cast<const xcb_selection_notify_event_t&>(e).requestor == window_;
        });
        if (!event) return std::nullopt;
        if (reinterpret_cast<const xcb_selection_notify_event_t&>(*event).property == XCB_NONE) return std::nullopt;
        xcb_atom_t type = XCB_NONE;
        auto data = takeProperty(&type);
        if (!data || type != atom(incr)) return data;
        // Sent in pieces: each piece is a new value of the property, which we delete to ask for the next; an
        // empty piece ends it.
        std::vector<std::uint8_t> whole;
        for (;;) {
            Reply<xcb_generic_event_t> notify = waitFor([&](const xcb_generic_event_t& e) {
                if ((e.response_type & 0x7f) != XCB_PROPERTY_NOTIFY) return false;
                const auto& p = reinterpret_cast<const xcb_property_notify_event_t&>(e);
                return p.window == window_ && p.atom == atom(property) && p.state == XCB_PROPERTY_NEW_VALUE;
            });
            if (!notify) return std::nullopt;
            auto piece = takeProperty(&type);
            if (!piece) return std::nullopt;
            if (piece->empty()) return whole;
            if (whole.size() + piece->size() > XSelectionReader::maxBytes) return std::nullopt;
            whole.insert(whole.end(), piece->begin(), piece->end());
        }
    }

    bool timedOut() const { return timedOut_; }

private:
    // Waits for the first event the test accepts, until the deadline; others are dropped.
    template <typename Test>
    Reply<xcb_generic_event_t> waitFor(Test accepts) {
        for (;;) {
            while (Reply<xcb_generic_event_t> event{xcb_poll_for_event(connection_)}) {
                if (accepts(*event)) return event;
            }
            if (xcb_connection_has_error(connection_)) return nullptr;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
            if (left <= 0) {
                timedOut_ = true;
                return nullptr;
            }
            pollfd wait{xcb_get_file_descriptor(connection_), POLLIN, 0};
            ::poll(&wait, 1, int(std::min<long long>(left, 1000)));
        }
    }

    // Reads the whole property from our window and deletes it. The X server answers this, not the owner.
    std::optional<std::vector<std::uint8_t>> takeProperty(xcb_atom_t* type) {
        std::vector<std::uint8_t> data;
        constexpr std::uint32_t chunkWords = 1 << 16;
        for (std::uint32_t offset = 0;;) {
            Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
                connection_,
                xcb_get_property(connection_, 0, window_, atom(property), XCB_GET_PROPERTY_TYPE_ANY, offset, chunkWords),
                nullptr));
            if (!reply) return std::nullopt;
            *type = reply->type;
            // In bytes, whatever the format.
            const auto length = std::size_t(xcb_get_property_value_length(reply.get()));
            if (data.size() + length > XSelectionReader::maxBytes) return std::nullopt;
            const auto* bytes = static_cast<const std::uint8_t*>(xcb_get_property_value(reply.get()));
            data.insert(data.end(), bytes, bytes + length);
            if (reply->bytes_after == 0) break;
            offset += std::uint32_t(length / 4);
        }
        xcb_delete_property(connection_, window_, atom(property));
        xcb_flush(connection_);
        return data;
    }

    Clock::time_point deadline_;
    xcb_connection_t* connection_ = nullptr;
    xcb_window_t window_ = XCB_NONE;
    std::array<xcb_atom_t, atomCount> atoms_{};
    bool ready_ = false;
    bool timedOut_ = false;
};

}  // namespace

std::optional<Pasteboard::Copy> XSelectionReader::read(std::chrono::milliseconds timeout) {
    Read read(Clock::now() + timeout);
    if (!read.ready()) return std::nullopt;
    if (!read.owned()) return Pasteboard::Copy{};
    const auto targetList = read.convert(read.atom(targets));
    if (!targetList) return std::nullopt;
    std::vector<xcb_atom_t> offered(targetList->size() / sizeof(xcb_atom_t));
    std::memcpy(offered.data(), targetList->data(), offered.size() * sizeof(xcb_atom_t));
    const auto has = [&](Atom which) { return std::find(offered.begin(), offered.end(), read.atom(which)) != offered.end(); };

    Pasteboard::Copy copy;
    copy.concealed = has(concealedType) || has(transientType);
    if (!copy.concealed && has(secretHint)) {
        const auto hint = read.convert(read.atom(secretHint));
        if (!hint && read.timedOut()) return std::nullopt;
        copy.concealed = hint && std::string(hint->begin(), hint->end()) == Pasteboard::secretHintValue;
    }
    if (copy.concealed) return copy;
    for (const Atom type : {utf8String, textPlainUtf8, textPlain}) {
        if (!has(type)) continue;
        auto text = read.convert(read.atom(type));
        if (read.timedOut()) return std::nullopt;
        if (text) {
            copy.text = std::string(text->begin(), text->end());
            return copy;
        }
    }
    if (has(imagePNG)) {
        copy.png = read.convert(read.atom(imagePNG));
        if (read.timedOut()) return std::nullopt;
    }
    return copy;
}

}  // namespace platform
