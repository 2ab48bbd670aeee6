#include "Dunmere/host/AgentWindows.h"

#include "Kelderin/base/Unicode.h"

#include <QString>

#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

namespace dunmere {
namespace {

namespace Unicode = kelderin::Unicode;

// WM_CLASS names (instance or class, any case) of the terminal emulators and editors agents run in.
constexpr std::array<std::string_view, 40> agentApps{
    "xterm", "uxterm", "gnome-terminal-server", "gnome-terminal", "org.gnome.console", "kgx", "org.gnome.ptyxis",
    "ptyxis", "konsole", "xfce4-terminal", "mate-terminal", "lxterminal", "qterminal", "terminology", "tilix",
    "terminator", "guake", "tilda", "yakuake", "sakura", "urxvt", "rxvt", "st-256color", "alacritty", "kitty",
    "foot", "wezterm", "org.wezfurlong.wezterm", "com.mitchellh.ghostty", "ghostty", "warp", "dev.warp.warp",
    "claude", "code", "code-oss", "vscodium", "cursor", "zed", "dev.zed.zed", "jetbrains-idea"};

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

xcb_atom_t atom(xcb_connection_t* connection, const char* name) {
    auto* reply = xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
    const xcb_atom_t found = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(reply);
    return found;
}

// A property's bytes, at most 64 KiB of them (titles and class names are short), and its type.
std::string property(xcb_connection_t* connection, xcb_window_t window, xcb_atom_t name, xcb_atom_t type,
                     xcb_atom_t* typeFound = nullptr) {
    auto* reply = xcb_get_property_reply(connection, xcb_get_property(connection, 0, window, name, type, 0, 16384),
                                         nullptr);
    std::string bytes;
    if (reply && typeFound) *typeFound = reply->type;
    if (reply && reply->format == 8) {
        const auto* data = static_cast<const char*>(xcb_get_property_value(reply));
        bytes.assign(data, std::size_t(xcb_get_property_value_length(reply)));
    }
    std::free(reply);
    return bytes;
}

}  // namespace

bool AgentWindows::isAgentApp(std::string_view instance, std::string_view className) {
    return std::any_of(agentApps.begin(), agentApps.end(), [&](std::string_view name) {
        return equalsIgnoringCase(instance, name) || equalsIgnoringCase(className, name);
    });
}

std::optional<std::uint32_t> AgentWindows::pick(const std::vector<Window>& windows, const std::string& project) {
    // An empty project would match every title: never press a key into a window picked at random.
    if (project.empty()) return std::nullopt;
    const QString wanted = QString::fromStdString(project);
    for (const Window& window : windows) {
        if (isAgentApp(window.instance, window.className) &&
            QString::fromStdString(window.title).contains(wanted, Qt::CaseInsensitive)) {
            return window.id;
        }
    }
    return std::nullopt;
}

AgentWindows::AgentWindows(std::weak_ptr<InjectorApi> injector, kelderin::Queue& queue, const char* display)
    : injector_(std::move(injector)), queue_(queue) {
    connection_ = xcb_connect(display, nullptr);
    if (xcb_connection_has_error(connection_)) {
        xcb_disconnect(connection_);
        connection_ = nullptr;
        return;
    }
    root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
}

AgentWindows::~AgentWindows() {
    if (connection_) xcb_disconnect(connection_);
}

std::vector<AgentWindows::Window> AgentWindows::list() {
    std::vector<Window> windows;
    if (!connection_) return windows;
    const xcb_atom_t clientList = atom(connection_, "_NET_CLIENT_LIST");
    const xcb_atom_t netName = atom(connection_, "_NET_WM_NAME");
    const xcb_atom_t utf8 = atom(connection_, "UTF8_STRING");
    auto* reply = xcb_get_property_reply(
        connection_, xcb_get_property(connection_, 0, root_, clientList, XCB_ATOM_WINDOW, 0, 4096), nullptr);
    if (!reply) return windows;
    std::vector<xcb_window_t> ids;
    if (reply->format == 32) {
        const auto* data = static_cast<const xcb_window_t*>(xcb_get_property_value(reply));
        ids.assign(data, data + xcb_get_property_value_length(reply) / 4);
    }
    std::free(reply);
    for (xcb_window_t id : ids) {
        Window window{id, {}, {}, {}};
        const std::string wmClass = property(connection_, id, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING);
        const std::size_t split = wmClass.find('\0');
        window.instance = wmClass.substr(0, split);
        if (split != std::string::npos) window.className = std::string(wmClass.c_str() + split + 1);
        window.title = property(connection_, id, netName, utf8);
        // WM_NAME is Latin-1 as STRING, and Latin-1 too in COMPOUND_TEXT but for its escaped runs of other sets.
        if (window.title.empty()) {
            xcb_atom_t type = XCB_ATOM_NONE;
            const std::string name = property(connection_, id, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, &type);
            window.title = type == utf8 ? Unicode::validUTF8(name)
                                        : QString::fromLatin1(name.data(), qsizetype(name.size())).toStdString();
        } else {
            window.title = Unicode::validUTF8(window.title);
        }
        windows.push_back(std::move(window));
    }
    return windows;
}

bool AgentWindows::answer(const std::string& project, bool allow) {
    const std::optional<std::uint32_t> window = pick(list(), project);
    if (!window) return false;
    activate(*window);
    // The key holds nothing of this object: it needs only the injector, if that is still there.
    queue_.postAfter(keyDelay, [injector = injector_, allow] {
        if (const auto live = injector.lock()) {
            live->handle(kelderin::InputEvent(kelderin::InputEvent::Key{allow ? returnKey : escapeKey, {}}));
        }
    });
    return true;
}

void AgentWindows::activate(std::uint32_t window) {
    // As a pager asks it (source 2), so the window manager does not refuse for lack of a user time stamp.
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = window;
    message.type = atom(connection_, "_NET_ACTIVE_WINDOW");
    message.data.data32[0] = 2;
    message.data.data32[1] = XCB_CURRENT_TIME;
    xcb_send_event(connection_, 0, root_,
                   XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&message));
    xcb_flush(connection_);
}

}  // namespace dunmere
