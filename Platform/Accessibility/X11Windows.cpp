#include "Platform/Accessibility/X11Windows.h"

#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <string>

namespace platform {

namespace {

template <typename T>
struct Freed {
    T* p = nullptr;
    ~Freed() { std::free(p); }
    T* operator->() const { return p; }
    explicit operator bool() const { return p != nullptr; }
};

}  // namespace

struct X11Windows::State {
    xcb_connection_t* connection = nullptr;
    xcb_screen_t* screen = nullptr;
    int screenNumber = 0;
    enum Atom {
        clientListStacking, wmPid, windowType, typeDock, allowedActions, actionMove, wmState, stateHidden,
        activeWindow, strutPartial, strut, frameExtents, actionResize, moveResizeWindow, atomCount
    };
    std::array<xcb_atom_t, atomCount> atoms{};

    xcb_atom_t intern(const std::string& name) {
        Freed<xcb_intern_atom_reply_t> reply{
            xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, name.size(), name.c_str()), nullptr)};
        return reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    }

    xcb_get_property_cookie_t ask(xcb_window_t window, Atom property, std::uint32_t limit = 4096) {
        return xcb_get_property(connection, 0, window, atoms[property], XCB_GET_PROPERTY_TYPE_ANY, 0, limit);
    }
    // The property's 32-bit items.
    std::vector<std::uint32_t> cardinals(xcb_get_property_cookie_t cookie) {
        Freed<xcb_get_property_reply_t> reply{xcb_get_property_reply(connection, cookie, nullptr)};
        if (!reply || reply->format != 32) return {};
        const auto* data = static_cast<const std::uint32_t*>(xcb_get_property_value(reply.p));
        return {data, data + xcb_get_property_value_length(reply.p) / 4};
    }
    std::vector<std::uint32_t> cardinals(xcb_window_t window, Atom property, std::uint32_t limit = 4096) {
        return cardinals(ask(window, property, limit));
    }

    // The questions about one window, all sent before any answer is awaited, so describing a whole desktop
    // costs about one round trip to the X server rather than several per window.
    struct Pending {
        xcb_window_t id;
        xcb_get_geometry_cookie_t geometry;
        xcb_translate_coordinates_cookie_t origin;
        xcb_get_property_cookie_t extents, pid, type, allowed, state, strutPartial, strut, normalHints;
    };
    Pending send(xcb_window_t id) {
        return {id,
                xcb_get_geometry(connection, id),
                xcb_translate_coordinates(connection, id, screen->root, 0, 0),
                ask(id, frameExtents, 4),
                ask(id, wmPid, 1),
                ask(id, windowType),
                ask(id, allowedActions),
                ask(id, wmState),
                ask(id, strutPartial, 12),
                ask(id, Atom::strut, 4),
                xcb_get_property(connection, 0, id, XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS, 0, 18)};
    }
};

std::unique_ptr<X11Windows> X11Windows::connect() {
    auto state = std::make_unique<State>();
    state->connection = xcb_connect(nullptr, &state->screenNumber);
    if (xcb_connection_has_error(state->connection)) {
        xcb_disconnect(state->connection);
        return nullptr;
    }
    auto screens = xcb_setup_roots_iterator(xcb_get_setup(state->connection));
    for (int i = 0; i < state->screenNumber && screens.rem; ++i) xcb_screen_next(&screens);
    state->screen = screens.data;
    const std::array<const char*, State::atomCount> names{
        "_NET_CLIENT_LIST_STACKING", "_NET_WM_PID", "_NET_WM_WINDOW_TYPE", "_NET_WM_WINDOW_TYPE_DOCK",
        "_NET_WM_ALLOWED_ACTIONS", "_NET_WM_ACTION_MOVE", "_NET_WM_STATE", "_NET_WM_STATE_HIDDEN",
        "_NET_ACTIVE_WINDOW", "_NET_WM_STRUT_PARTIAL", "_NET_WM_STRUT", "_NET_FRAME_EXTENTS",
        "_NET_WM_ACTION_RESIZE", "_NET_MOVERESIZE_WINDOW"};
    for (std::size_t i = 0; i < names.size(); ++i) state->atoms[i] = state->intern(names[i]);
    return std::unique_ptr<X11Windows>(new X11Windows(std::move(state)));
}

X11Windows::X11Windows(std::unique_ptr<State> state) : state_(std::move(state)) {}

X11Windows::~X11Windows() { xcb_disconnect(state_->connection); }

kelderin::Rect X11Windows::screen() const {
    return {0, 0, static_cast<double>(state_->screen->width_in_pixels),
            static_cast<double>(state_->screen->height_in_pixels)};
}

namespace {

bool holds(const std::vector<std::uint32_t>& list, xcb_atom_t atom) {
    return atom != XCB_ATOM_NONE && std::find(list.begin(), list.end(), atom) != list.end();
}

// WM_NORMAL_HINTS (ICCCM 4.1.2.3) for the outer frame: `decorations` is what the window manager draws around the
// client. A missing base size is the minimum and a missing minimum the base, as window managers read them.
kelderin::SizeHints sizeHints(const std::vector<std::uint32_t>& hints, kelderin::Size decorations) {
    enum : std::uint32_t { minSize = 1u << 4, maxSize = 1u << 5, resizeIncrement = 1u << 6, baseSize = 1u << 8 };
    kelderin::SizeHints sizes;
    if (hints.size() >= 17) {
        const std::uint32_t flags = hints[0];
        const auto pair = [&](std::size_t at) {
            return kelderin::Size{double(std::max(0, std::int32_t(hints[at]))),
                                  double(std::max(0, std::int32_t(hints[at + 1])))};
        };
        const kelderin::Size min = pair(5), max = pair(7), increment = pair(9), base = pair(15);
        if (flags & minSize) sizes.min = min;
        else if (flags & baseSize) sizes.min = base;
        if (flags & baseSize) sizes.base = base;
        else if (flags & minSize) sizes.base = min;
        if ((flags & maxSize) && max.width > 0 && max.height > 0) sizes.max = max;
        if (flags & resizeIncrement) {
            sizes.increment = {std::max(1.0, increment.width), std::max(1.0, increment.height)};
        }
    }
    const auto outer = [&](kelderin::Size size) {
        return kelderin::Size{size.width + decorations.width, size.height + decorations.height};
    };
    sizes.min = outer(sizes.min);
    sizes.base = outer(sizes.base);
    if (sizes.max) sizes.max = outer(*sizes.max);
    return sizes;
}

// Every reply of the pending questions is taken, even when an early one shows the window gone.
std::optional<X11Windows::Window> collect(X11Windows::State& state, const X11Windows::State::Pending& pending) {
    using State = X11Windows::State;
    auto* c = state.connection;
    Freed<xcb_get_geometry_reply_t> geometry{xcb_get_geometry_reply(c, pending.geometry, nullptr)};
    Freed<xcb_translate_coordinates_reply_t> origin{xcb_translate_coordinates_reply(c, pending.origin, nullptr)};
    const auto extents = state.cardinals(pending.extents);
    const auto pid = state.cardinals(pending.pid);
    const auto type = state.cardinals(pending.type);
    const auto allowed = state.cardinals(pending.allowed);
    const auto wmState = state.cardinals(pending.state);
    auto strut = state.cardinals(pending.strutPartial);
    const auto plainStrut = state.cardinals(pending.strut);
    const auto normalHints = state.cardinals(pending.normalHints);
    if (!geometry || !origin) return std::nullopt;

    X11Windows::Window window;
    window.id = pending.id;
    window.frame = {double(origin->dst_x), double(origin->dst_y), double(geometry->width), double(geometry->height)};
    // The decorations the window manager drew around it belong to the window a user sees and drags.
    kelderin::Size decorations{0, 0};
    if (extents.size() == 4) {
        decorations = {double(extents[0] + extents[1]), double(extents[2] + extents[3])};
        window.frame = {window.frame.x - extents[0], window.frame.y - extents[2],
                        window.frame.width + decorations.width, window.frame.height + decorations.height};
    }
    window.sizes = sizeHints(normalHints, decorations);
    if (!pid.empty()) window.pid = static_cast<int>(pid[0]);
    window.dock = holds(type, state.atoms[State::typeDock]);
    window.movable = holds(allowed, state.atoms[State::actionMove]);
    window.resizable = holds(allowed, state.atoms[State::actionResize]);
    window.hidden = holds(wmState, state.atoms[State::stateHidden]);
    if (strut.size() < 4) strut = plainStrut;
    if (strut.size() >= 4) {
        const auto widest = std::max_element(strut.begin(), strut.begin() + 4);
        if (*widest > 0) {
            using Strut = X11Windows::Strut;
            window.strut = Strut{static_cast<Strut::Edge>(widest - strut.begin()), static_cast<double>(*widest)};
        }
    }
    return window;
}

}  // namespace

std::optional<X11Windows::Window> X11Windows::describe(std::uint32_t id) { return collect(*state_, state_->send(id)); }

std::vector<X11Windows::Window> X11Windows::stacking() {
    // Errors about windows that went away between the list and the questions land here unread: let them go.
    while (xcb_generic_event_t* event = xcb_poll_for_event(state_->connection)) std::free(event);
    const auto ids = state_->cardinals(state_->screen->root, State::clientListStacking);
    std::vector<State::Pending> pending;
    pending.reserve(ids.size());
    for (auto id = ids.rbegin(); id != ids.rend(); ++id) pending.push_back(state_->send(*id));
    std::vector<Window> windows;
    for (const auto& questions : pending) {
        if (auto window = collect(*state_, questions)) windows.push_back(*window);
    }
    return windows;
}

std::optional<X11Windows::Window> X11Windows::active() {
    const auto id = state_->cardinals(state_->screen->root, State::activeWindow, 1);
    if (id.empty() || id[0] == XCB_WINDOW_NONE) return std::nullopt;
    return describe(id[0]);
}

void X11Windows::moveResize(std::uint32_t id, std::optional<kelderin::Point> origin,
                            std::optional<kelderin::Size> size) {
    if (!origin && !size) return;
    // A size alone keeps the frame where it is; said outright, since window managers disagree about the
    // gravity of a request that names no position.
    if (!origin) {
        const auto now = describe(id);
        if (!now) return;
        origin = now->frame.origin();
    }
    // Left, right, top, bottom; a window manager that draws nothing around the window sets none.
    auto extents = state_->cardinals(id, State::frameExtents, 4);
    if (extents.size() != 4) extents.assign(4, 0);
    // Static gravity: x and y name the client's own corner, inside the decorations.
    constexpr std::uint32_t staticGravity = 10;
    constexpr std::uint32_t setX = 1u << 8, setY = 1u << 9, setWidth = 1u << 10, setHeight = 1u << 11;
    constexpr std::uint32_t fromPager = 2u << 12;
    std::uint32_t flags = staticGravity | fromPager;
    std::int32_t x = 0, y = 0;
    std::uint32_t width = 0, height = 0;
    if (origin) {
        flags |= setX | setY;
        x = static_cast<std::int32_t>(std::lround(origin->x)) + static_cast<std::int32_t>(extents[0]);
        y = static_cast<std::int32_t>(std::lround(origin->y)) + static_cast<std::int32_t>(extents[2]);
    }
    if (size) {
        flags |= setWidth | setHeight;
        const auto inner = [](double outer, std::uint32_t a, std::uint32_t b) {
            return static_cast<std::uint32_t>(std::max(1L, std::lround(outer) - long(a) - long(b)));
        };
        width = inner(size->width, extents[0], extents[1]);
        height = inner(size->height, extents[2], extents[3]);
    }
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = id;
    message.type = state_->atoms[State::moveResizeWindow];
    message.data.data32[0] = flags;
    message.data.data32[1] = static_cast<std::uint32_t>(x);
    message.data.data32[2] = static_cast<std::uint32_t>(y);
    message.data.data32[3] = width;
    message.data.data32[4] = height;
    xcb_send_event(state_->connection, 0, state_->screen->root,
                   XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&message));
    xcb_flush(state_->connection);
}

std::vector<kelderin::Rect> X11Windows::trayIcons() {
    auto* c = state_->connection;
    const auto selection = state_->intern("_NET_SYSTEM_TRAY_S" + std::to_string(state_->screenNumber));
    Freed<xcb_get_selection_owner_reply_t> owner{
        xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, selection), nullptr)};
    if (!owner || owner->owner == XCB_WINDOW_NONE) return {};
    Freed<xcb_query_tree_reply_t> tree{xcb_query_tree_reply(c, xcb_query_tree(c, owner->owner), nullptr)};
    if (!tree) return {};
    std::vector<kelderin::Rect> icons;
    const xcb_window_t* children = xcb_query_tree_children(tree.p);
    for (int i = 0; i < xcb_query_tree_children_length(tree.p); ++i) {
        Freed<xcb_get_window_attributes_reply_t> attributes{
            xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, children[i]), nullptr)};
        if (!attributes || attributes->map_state != XCB_MAP_STATE_VIEWABLE) continue;
        if (auto icon = describe(children[i])) icons.push_back(icon->frame);
    }
    return icons;
}

}  // namespace platform
