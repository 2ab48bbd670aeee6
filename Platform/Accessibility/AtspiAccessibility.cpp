#include "Platform/Accessibility/AtspiAccessibility.h"

#include "Platform/Accessibility/X11Windows.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QObject>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <deque>
#include <limits>
#include <map>
#include <unistd.h>

namespace platform {

namespace {

const QString accessibleIface = QStringLiteral("org.a11y.atspi.Accessible");
const QString componentIface = QStringLiteral("org.a11y.atspi.Component");
const QString actionIface = QStringLiteral("org.a11y.atspi.Action");
const QString textIface = QStringLiteral("org.a11y.atspi.Text");
const QString editableTextIface = QStringLiteral("org.a11y.atspi.EditableText");
const QString rootPath = QStringLiteral("/org/a11y/atspi/accessible/root");
const QString nullPath = QStringLiteral("/org/a11y/atspi/null");
const QString registryService = QStringLiteral("org.a11y.atspi.Registry");
constexpr unsigned screenCoordinates = 0;

// AT-SPI state bits.
enum State : int { active = 1, editable = 7, enabledState = 8, focused = 12, multiLine = 17, showing = 25 };

struct Ref {
    QString service;
    QString path;
    bool isNull() const { return service.isEmpty() || path.isEmpty() || path == nullPath; }
    friend bool operator==(const Ref&, const Ref&) = default;
};

std::optional<Ref> readRef(const QVariant& value) {
    if (!value.canConvert<QDBusArgument>()) return std::nullopt;
    const auto argument = value.value<QDBusArgument>();
    if (argument.currentSignature() != QLatin1String("(so)")) return std::nullopt;
    Ref ref;
    QDBusObjectPath path;
    argument.beginStructure();
    argument >> ref.service >> path;
    argument.endStructure();
    ref.path = path.path();
    return ref;
}

std::vector<Ref> readRefs(const QVariant& value) {
    std::vector<Ref> refs;
    if (!value.canConvert<QDBusArgument>()) return refs;
    const auto argument = value.value<QDBusArgument>();
    if (argument.currentSignature() != QLatin1String("a(so)")) return refs;
    argument.beginArray();
    while (!argument.atEnd()) {
        Ref ref;
        QDBusObjectPath path;
        argument.beginStructure();
        argument >> ref.service >> path;
        argument.endStructure();
        ref.path = path.path();
        refs.push_back(ref);
    }
    argument.endArray();
    return refs;
}

std::string utf8(const QString& text) { return text.toStdString(); }

// The UTF-16 offset of the code point at index points of the text.
std::size_t utf16Offset(const QString& text, qsizetype points) {
    qsizetype units = 0;
    for (qsizetype seen = 0; seen < points && units < text.size(); ++seen) {
        units += (text.at(units).isHighSurrogate() && units + 1 < text.size()) ? 2 : 1;
    }
    return static_cast<std::size_t>(units);
}

}  // namespace

// Follows the focus from the toolkits' focus events. Lives on the thread of its session.
class FocusTracker final : public QObject {
    Q_OBJECT
public:
    std::optional<Ref> focused;

public Q_SLOTS:
    void stateChanged(const QDBusMessage& message) {
        const auto arguments = message.arguments();
        if (arguments.size() < 2 || arguments[0].toString() != QLatin1String("focused")) return;
        const Ref ref{message.service(), message.path()};
        if (arguments[1].toInt() == 1) focused = ref;
        else if (focused == ref) focused.reset();
    }
};

struct AtspiAccessibility::Session {
    QDBusConnection bus{QString()};
    QString connectionName;
    int timeoutMs = 200;
    std::unique_ptr<X11Windows> windows;
    int ownPid = static_cast<int>(::getpid());
    std::map<int, QString> serviceOfPid;
    std::map<QString, int> pidOfService;
    std::unique_ptr<FocusTracker> tracker;

    // While held, one read of the window manager's list and of each application's top-level frames serves
    // every question (see Accessibility::holdWindows).
    bool holding = false;
    std::optional<std::vector<X11Windows::Window>> heldStacking;
    struct TopLevel {
        AXElementPtr element;
        std::optional<kelderin::Rect> frame;
    };
    std::map<QString, std::vector<TopLevel>> heldTopLevels;

    std::vector<X11Windows::Window> stacking() {
        if (!holding) return windows->stacking();
        if (!heldStacking) heldStacking = windows->stacking();
        return *heldStacking;
    }

    std::optional<QList<QVariant>> call(const Ref& ref, const QString& iface, const QString& method,
                                        const QList<QVariant>& arguments = {}) {
        auto message = QDBusMessage::createMethodCall(ref.service, ref.path, iface, method);
        message.setArguments(arguments);
        const auto reply = bus.call(message, QDBus::Block, timeoutMs);
        if (reply.type() != QDBusMessage::ReplyMessage) return std::nullopt;
        return reply.arguments();
    }
    std::optional<QVariant> first(const Ref& ref, const QString& iface, const QString& method,
                                  const QList<QVariant>& arguments = {}) {
        auto reply = call(ref, iface, method, arguments);
        if (!reply || reply->isEmpty()) return std::nullopt;
        return reply->first();
    }
    std::optional<QVariant> property(const Ref& ref, const QString& iface, const QString& name) {
        auto value = first(ref, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"),
                           {iface, name});
        if (!value || !value->canConvert<QDBusVariant>()) return std::nullopt;
        return value->value<QDBusVariant>().variant();
    }

    int pidOf(const QString& service) {
        if (auto known = pidOfService.find(service); known != pidOfService.end()) return known->second;
        auto message = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"),
                                                      QStringLiteral("/org/freedesktop/DBus"),
                                                      QStringLiteral("org.freedesktop.DBus"),
                                                      QStringLiteral("GetConnectionUnixProcessID"));
        message.setArguments({service});
        const auto reply = bus.call(message, QDBus::Block, timeoutMs);
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return 0;
        const int pid = static_cast<int>(reply.arguments().first().toUInt());
        pidOfService[service] = pid;
        serviceOfPid[pid] = service;
        return pid;
    }

    // The application's bus name; the registry's list is read again when the process is new.
    QString serviceFor(int pid) {
        if (auto known = serviceOfPid.find(pid); known != serviceOfPid.end()) return known->second;
        const auto children = first({registryService, rootPath}, accessibleIface, QStringLiteral("GetChildren"));
        if (!children) return {};
        for (const Ref& application : readRefs(*children)) {
            if (pidOf(application.service) == pid) return application.service;
        }
        return {};
    }
};

namespace {

class AtspiElement final : public AXElement {
public:
    AtspiElement(std::shared_ptr<AtspiAccessibility::Session> session, Ref ref)
        : session_(std::move(session)), ref_(std::move(ref)) {}

    const Ref& ref() const { return ref_; }

    bool isSame(const AXElement& other) const override {
        const auto* atspi = dynamic_cast<const AtspiElement*>(&other);
        return atspi && atspi->ref_ == ref_;
    }

    std::optional<std::string> role() const override {
        if (!role_) role_ = readRole();
        return *role_;
    }
    std::optional<std::string> subrole() const override {
        if (atspiRole() == "password text") return std::string("AXSecureTextField");
        return std::nullopt;
    }
    AXElementPtr parent() const override {
        if (ref_.path == rootPath) return nullptr;
        auto value = session_->property(ref_, accessibleIface, QStringLiteral("Parent"));
        if (!value) return nullptr;
        auto parent = readRef(*value);
        if (!parent || parent->isNull()) return nullptr;
        return std::make_shared<AtspiElement>(session_, *parent);
    }
    std::vector<AXElementPtr> children() const override {
        std::vector<AXElementPtr> children;
        auto value = session_->first(ref_, accessibleIface, QStringLiteral("GetChildren"));
        if (!value) return children;
        for (Ref& child : readRefs(*value)) {
            if (!child.isNull()) children.push_back(std::make_shared<AtspiElement>(session_, std::move(child)));
        }
        return children;
    }
    std::optional<kelderin::Rect> frame() const override {
        auto value = session_->first(ref_, componentIface, QStringLiteral("GetExtents"), {screenCoordinates});
        if (!value || !value->canConvert<QDBusArgument>()) return std::nullopt;
        const auto argument = value->value<QDBusArgument>();
        int x = 0, y = 0, width = 0, height = 0;
        argument.beginStructure();
        argument >> x >> y >> width >> height;
        argument.endStructure();
        // Items of a closed menu report the least integer as their place, or a 1×1 size: they are nowhere.
        if (x == std::numeric_limits<int>::min() || y == std::numeric_limits<int>::min()) return std::nullopt;
        if (width <= 1 && height <= 1) return std::nullopt;
        return kelderin::Rect{double(x), double(y), double(width), double(height)};
    }
    int pid() const override { return session_->pidOf(ref_.service); }

    std::optional<std::string> title() const override {
        auto value = session_->property(ref_, accessibleIface, QStringLiteral("Name"));
        if (!value) return std::nullopt;
        return utf8(value->toString());
    }
    std::optional<std::string> description() const override {
        auto value = session_->property(ref_, accessibleIface, QStringLiteral("Description"));
        if (!value) return std::nullopt;
        return utf8(value->toString());
    }
    std::optional<std::string> value() const override {
        if (atspiRole() == "password text" || !hasInterface(textIface)) return std::nullopt;
        auto text = fullText();
        if (!text) return std::nullopt;
        return utf8(*text);
    }
    std::optional<std::string> help() const override { return std::nullopt; }
    std::optional<bool> enabled() const override {
        const auto bits = states();
        if (!bits) return std::nullopt;
        return has(*bits, enabledState);
    }
    bool editable() const override {
        const auto bits = states();
        return bits && has(*bits, State::editable);
    }
    bool selectionSettable() const override { return hasInterface(editableTextIface); }
    std::optional<TextRange> selectedRange() const override {
        if (!hasInterface(textIface)) return std::nullopt;
        const auto text = fullText();
        if (!text) return std::nullopt;
        qsizetype start = 0, end = 0;
        auto count = session_->first(ref_, textIface, QStringLiteral("GetNSelections"));
        if (count && count->toInt() > 0) {
            auto selection = session_->call(ref_, textIface, QStringLiteral("GetSelection"), {0});
            if (!selection || selection->size() < 2) return std::nullopt;
            start = (*selection)[0].toInt();
            end = (*selection)[1].toInt();
            if (start > end) std::swap(start, end);
        } else {
            auto caret = session_->property(ref_, textIface, QStringLiteral("CaretOffset"));
            if (!caret) return std::nullopt;
            start = end = caret->toInt();
        }
        if (start < 0) return std::nullopt;
        const std::size_t from = utf16Offset(*text, start);
        return TextRange{from, utf16Offset(*text, end) - from};
    }
    std::optional<Shortcut> shortcut() const override {
        const auto list = actionList();
        if (list.empty()) return std::nullopt;
        return AtspiAccessibility::parseKeyBinding(utf8(list.front().second));
    }
    std::vector<std::string> actions() const override {
        std::vector<std::string> names;
        for (const auto& action : actionList()) names.push_back(utf8(action.first));
        return names;
    }
    bool performAction(std::size_t index) override {
        auto done = session_->first(ref_, actionIface, QStringLiteral("DoAction"), {int(index)});
        return done && done->toBool();
    }

    std::string atspiRole() const {
        if (!atspiRole_) {
            auto value = session_->first(ref_, accessibleIface, QStringLiteral("GetRoleName"));
            atspiRole_ = value ? utf8(value->toString()) : std::string();
        }
        return *atspiRole_;
    }
    std::optional<std::uint64_t> states() const {
        auto value = session_->first(ref_, accessibleIface, QStringLiteral("GetState"));
        if (!value || !value->canConvert<QDBusArgument>()) return std::nullopt;
        const auto argument = value->value<QDBusArgument>();
        std::vector<std::uint32_t> words;
        argument.beginArray();
        while (!argument.atEnd()) {
            std::uint32_t word = 0;
            argument >> word;
            words.push_back(word);
        }
        argument.endArray();
        std::uint64_t bits = 0;
        for (std::size_t i = 0; i < std::min<std::size_t>(words.size(), 2); ++i) bits |= std::uint64_t(words[i]) << (32 * i);
        return bits;
    }
    static bool has(std::uint64_t bits, int state) { return (bits >> state) & 1; }

private:
    std::optional<std::string> readRole() const {
        const std::string name = atspiRole();
        if (name.empty()) return std::nullopt;
        if (ref_.path == rootPath) return std::string("AXApplication");
        std::string_view mapped = AtspiAccessibility::roleFor(name);
        // Where an element sits decides what a few roles mean: an application's own children are its windows
        // (a Qt window says "filler"), a menu in the bar is the bar's item and one inside a menu is an item that
        // opens a submenu.
        if (name == "menu" || name == "filler" || name == "panel" || name == "text") {
            if (name == "text") {
                const auto bits = states();
                return std::string(bits && has(*bits, multiLine) ? "AXTextArea" : "AXTextField");
            }
            auto value = session_->property(ref_, accessibleIface, QStringLiteral("Parent"));
            const auto parentRef = value ? readRef(*value) : std::nullopt;
            if (parentRef && parentRef->path == rootPath) return std::string("AXWindow");
            if (name == "menu" && parentRef && !parentRef->isNull()) {
                const std::string parentRole = AtspiElement(session_, *parentRef).atspiRole();
                if (parentRole == "menu bar") return std::string("AXMenuBarItem");
                if (parentRole == "menu") return std::string("AXMenuItem");
            }
        }
        return std::string(mapped);
    }
    bool hasInterface(const QString& iface) const {
        if (!interfaces_) {
            auto value = session_->first(ref_, accessibleIface, QStringLiteral("GetInterfaces"));
            interfaces_ = value ? value->toStringList() : QStringList();
        }
        return interfaces_->contains(iface);
    }
    std::optional<QString> fullText() const {
        auto value = session_->first(ref_, textIface, QStringLiteral("GetText"), {0, -1});
        if (!value) return std::nullopt;
        return value->toString();
    }
    std::vector<std::pair<QString, QString>> actionList() const {
        std::vector<std::pair<QString, QString>> list;
        if (!hasInterface(actionIface)) return list;
        auto value = session_->first(ref_, actionIface, QStringLiteral("GetActions"));
        if (!value || !value->canConvert<QDBusArgument>()) return list;
        const auto argument = value->value<QDBusArgument>();
        if (argument.currentSignature() != QLatin1String("a(sss)")) return list;
        argument.beginArray();
        while (!argument.atEnd()) {
            QString name, description, binding;
            argument.beginStructure();
            argument >> name >> description >> binding;
            argument.endStructure();
            list.emplace_back(name, binding);
        }
        argument.endArray();
        return list;
    }

    std::shared_ptr<AtspiAccessibility::Session> session_;
    Ref ref_;
    mutable std::optional<std::optional<std::string>> role_;
    mutable std::optional<std::string> atspiRole_;
    mutable std::optional<QStringList> interfaces_;
};

std::shared_ptr<AtspiElement> elementOf(const AXElementPtr& element) {
    return std::dynamic_pointer_cast<AtspiElement>(element);
}

QString accessibilityBusAddress() {
    auto message = QDBusMessage::createMethodCall(QStringLiteral("org.a11y.Bus"), QStringLiteral("/org/a11y/bus"),
                                                  QStringLiteral("org.a11y.Bus"), QStringLiteral("GetAddress"));
    const auto reply = QDBusConnection::sessionBus().call(message, QDBus::Block, 2000);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return {};
    return reply.arguments().first().toString();
}

}  // namespace

std::string_view AtspiAccessibility::roleFor(std::string_view atspiRole) {
    static const std::map<std::string_view, std::string_view> table{
        {"push button", "AXButton"},         {"toggle button", "AXCheckBox"},   {"check box", "AXCheckBox"},
        {"radio button", "AXRadioButton"},   {"combo box", "AXPopUpButton"},    {"menu bar", "AXMenuBar"},
        {"menu", "AXMenu"},                  {"menu item", "AXMenuItem"},       {"check menu item", "AXMenuItem"},
        {"radio menu item", "AXMenuItem"},   {"tearoff menu item", "AXMenuItem"}, {"link", "AXLink"},
        {"page tab", "AXRadioButton"},       {"page tab list", "AXTabGroup"},   {"spin button", "AXIncrementor"},
        {"color chooser", "AXColorWell"},    {"frame", "AXWindow"},             {"window", "AXWindow"},
        {"dialog", "AXWindow"},              {"alert", "AXWindow"},             {"file chooser", "AXWindow"},
        {"text", "AXTextField"},             {"entry", "AXTextField"},          {"password text", "AXTextField"},
        {"editbar", "AXTextField"},          {"terminal", "AXTextArea"},        {"document text", "AXTextArea"},
        {"document web", "AXWebArea"},       {"document frame", "AXWebArea"},  {"html container", "AXWebArea"},
        {"label", "AXStaticText"},           {"static", "AXStaticText"},        {"caption", "AXStaticText"},
        {"heading", "AXStaticText"},         {"paragraph", "AXStaticText"},     {"scroll pane", "AXScrollArea"},
        {"viewport", "AXScrollArea"},        {"scroll bar", "AXScrollBar"},     {"slider", "AXSlider"},
        {"split pane", "AXSplitGroup"},      {"table", "AXTable"},              {"tree table", "AXOutline"},
        {"tree", "AXOutline"},               {"list", "AXList"},                {"list box", "AXList"},
        {"table row", "AXRow"},              {"list item", "AXRow"},            {"tree item", "AXRow"},
        {"table cell", "AXCell"},            {"image", "AXImage"},              {"icon", "AXImage"},
        {"tool bar", "AXToolbar"},           {"status bar", "AXGroup"},         {"panel", "AXGroup"},
        {"filler", "AXGroup"},               {"section", "AXGroup"},            {"form", "AXGroup"},
        {"progress bar", "AXProgressIndicator"}, {"separator", "AXSeparator"}, {"application", "AXApplication"},
    };
    const auto found = table.find(atspiRole);
    return found == table.end() ? std::string_view("AXUnknown") : found->second;
}

std::optional<AXElement::Shortcut> AtspiAccessibility::parseKeyBinding(std::string_view binding) {
    // "mnemonic;path;accelerator" from GTK, a bare accelerator elsewhere.
    if (const auto last = binding.rfind(';'); last != std::string_view::npos) binding.remove_prefix(last + 1);
    int modifiers = 0;
    bool command = false;
    const auto modifier = [&](std::string_view name) {
        if (name == "Primary" || name == "Control" || name == "Ctrl") command = true;
        else if (name == "Shift") modifiers |= 1;
        else if (name == "Alt" || name == "Mod1") modifiers |= 2;
        else if (name == "Super" || name == "Meta") modifiers |= 4;
    };
    if (!binding.empty() && binding.front() == '<') {
        while (!binding.empty() && binding.front() == '<') {
            const auto close = binding.find('>');
            if (close == std::string_view::npos) return std::nullopt;
            modifier(binding.substr(1, close - 1));
            binding.remove_prefix(close + 1);
        }
    } else {
        // "Ctrl+Shift+Q"; a key that is itself "+" ends the text.
        for (auto plus = binding.find('+'); plus != std::string_view::npos && plus + 1 < binding.size();
             plus = binding.find('+')) {
            modifier(binding.substr(0, plus));
            binding.remove_prefix(plus + 1);
        }
    }
    if (binding.empty()) return std::nullopt;
    std::string key(binding);
    if (key.size() == 1) key[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(key[0])));
    if (!command) modifiers |= 8;
    return AXElement::Shortcut{key, modifiers};
}

std::unique_ptr<AtspiAccessibility> AtspiAccessibility::connect(std::string* problem) {
    const auto fail = [problem](const char* why) -> std::unique_ptr<AtspiAccessibility> {
        if (problem) *problem = why;
        return nullptr;
    };
    const QString address = accessibilityBusAddress();
    if (address.isEmpty())
        return fail("the session bus has no accessibility bus (org.a11y.Bus: at-spi2-core missing or turned off)");
    auto windows = X11Windows::connect();
    if (!windows) return fail("no X server to read windows from");
    static std::atomic<int> made{0};
    auto session = std::make_shared<Session>();
    session->connectionName = QStringLiteral("ostrel-a11y-%1").arg(made++);
    session->bus = QDBusConnection::connectToBus(address, session->connectionName);
    if (!session->bus.isConnected()) {
        QDBusConnection::disconnectFromBus(session->connectionName);
        return fail("the accessibility bus refused the connection");
    }
    session->windows = std::move(windows);
    session->tracker = std::make_unique<FocusTracker>();
    session->bus.connect(QString(), QString(), QStringLiteral("org.a11y.atspi.Event.Object"),
                         QStringLiteral("StateChanged"), session->tracker.get(),
                         SLOT(stateChanged(QDBusMessage)));
    // Toolkits send focus events only while someone has asked the registry for them.
    auto registration = QDBusMessage::createMethodCall(registryService, QStringLiteral("/org/a11y/atspi/registry"),
                                                       QStringLiteral("org.a11y.atspi.Registry"),
                                                       QStringLiteral("RegisterEvent"));
    registration.setArguments({QStringLiteral("object:state-changed:focused"), QStringList(), QString()});
    session->bus.call(registration, QDBus::Block, 2000);
    return std::unique_ptr<AtspiAccessibility>(new AtspiAccessibility(std::move(session)));
}

bool AtspiAccessibility::enable() {
    auto message = QDBusMessage::createMethodCall(QStringLiteral("org.a11y.Bus"), QStringLiteral("/org/a11y/bus"),
                                                  QStringLiteral("org.freedesktop.DBus.Properties"),
                                                  QStringLiteral("Set"));
    message.setArguments({QStringLiteral("org.a11y.Status"), QStringLiteral("IsEnabled"),
                          QVariant::fromValue(QDBusVariant(true))});
    return QDBusConnection::sessionBus().call(message, QDBus::Block, 2000).type() == QDBusMessage::ReplyMessage;
}

AtspiAccessibility::AtspiAccessibility(std::shared_ptr<Session> session) : session_(std::move(session)) {}

AtspiAccessibility::~AtspiAccessibility() {
    session_->tracker.reset();
    const QString name = session_->connectionName;
    session_->bus = QDBusConnection(QString());
    // Elements still held keep a session whose connection is gone: their reads fail, as for a vanished element.
    QDBusConnection::disconnectFromBus(name);
}

bool AtspiAccessibility::isEnabled() {
    auto message = QDBusMessage::createMethodCall(QStringLiteral("org.a11y.Bus"), QStringLiteral("/org/a11y/bus"),
                                                  QStringLiteral("org.freedesktop.DBus.Properties"),
                                                  QStringLiteral("Get"));
    message.setArguments({QStringLiteral("org.a11y.Status"), QStringLiteral("IsEnabled")});
    const auto reply = QDBusConnection::sessionBus().call(message, QDBus::Block, session_->timeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return false;
    return reply.arguments().first().value<QDBusVariant>().variant().toBool();
}

void AtspiAccessibility::setTimeout(std::chrono::milliseconds timeout) {
    session_->timeoutMs = static_cast<int>(std::max<std::int64_t>(1, timeout.count()));
}

void AtspiAccessibility::holdWindows(bool hold) {
    session_->holding = hold;
    session_->heldStacking.reset();
    session_->heldTopLevels.clear();
}

std::optional<Accessibility::Window> AtspiAccessibility::windowAt(kelderin::Point point) {
    for (const auto& window : session_->stacking()) {
        if (window.hidden || !window.frame.contains(point)) continue;
        return Window{nullptr,     window.frame, window.movable,  window.dock,
                      window.pid,  window.id,    window.resizable, window.sizes};
    }
    return std::nullopt;
}

void AtspiAccessibility::moveResizeWindow(std::uint32_t id, std::optional<kelderin::Point> origin,
                                          std::optional<kelderin::Size> size) {
    if (id != 0) session_->windows->moveResize(id, origin, size);
}

bool AtspiAccessibility::isDockProcess(int pid) {
    if (pid == 0) return false;
    for (const auto& window : session_->stacking()) {
        if (window.dock && window.pid == pid) return true;
    }
    return false;
}

AXElementPtr AtspiAccessibility::elementAt(kelderin::Point point) {
    const auto window = windowAt(point);
    if (!window || window->pid == 0 || window->pid == session_->ownPid) return nullptr;
    const QString service = session_->serviceFor(window->pid);
    if (service.isEmpty()) return nullptr;
    // The application's top-level that holds the point, then down through the toolkit's own hit test.
    std::vector<Session::TopLevel> fresh;
    const std::vector<Session::TopLevel>* tops = &fresh;
    if (const auto held = session_->heldTopLevels.find(service); held != session_->heldTopLevels.end()) {
        tops = &held->second;
    } else {
        for (auto& top : AtspiElement(session_, {service, rootPath}).children()) {
            auto frame = top->frame();
            fresh.push_back({std::move(top), frame});
        }
        if (session_->holding) tops = &(session_->heldTopLevels[service] = std::move(fresh));
    }
    std::shared_ptr<AtspiElement> current;
    for (const auto& top : *tops) {
        if (top.frame && top.frame->contains(point)) {
            current = elementOf(top.element);
            break;
        }
    }
    for (int depth = 0; current && depth < 64; ++depth) {
        auto value = session_->first(current->ref(), componentIface, QStringLiteral("GetAccessibleAtPoint"),
                                     {int(point.x), int(point.y), screenCoordinates});
        const auto next = value ? readRef(*value) : std::nullopt;
        if (!next || next->isNull() || *next == current->ref()) break;
        current = std::make_shared<AtspiElement>(session_, *next);
    }
    return current;
}

AXElementPtr AtspiAccessibility::focusedElement() {
    if (session_->tracker->focused) {
        auto element = std::make_shared<AtspiElement>(session_, *session_->tracker->focused);
        const auto bits = element->states();
        if (bits && AtspiElement::has(*bits, focused)) return element;
    }
    // No focus event seen yet (the focus moved before we listened): look for it in the active window.
    const auto application = frontmostApplication();
    if (!application) return nullptr;
    std::deque<AXElementPtr> queue{focusedWindow(*application)};
    for (int budget = 300; budget > 0 && !queue.empty() && queue.front(); --budget) {
        auto element = std::move(queue.front());
        queue.pop_front();
        const auto bits = elementOf(element)->states();
        if (bits && AtspiElement::has(*bits, focused)) return element;
        for (auto& child : element->children()) queue.push_back(std::move(child));
    }
    return nullptr;
}

std::optional<Accessibility::Application> AtspiAccessibility::frontmostApplication() {
    const auto window = session_->windows->active();
    if (!window || window->pid == 0 || window->pid == session_->ownPid) return std::nullopt;
    const QString service = session_->serviceFor(window->pid);
    if (service.isEmpty()) return std::nullopt;
    auto element = std::make_shared<AtspiElement>(session_, Ref{service, rootPath});
    return Application{element, window->pid, element->title().value_or("")};
}

AXElementPtr AtspiAccessibility::focusedWindow(const Application& application) {
    const auto windows = application.element->children();
    for (const auto& window : windows) {
        const auto bits = elementOf(window)->states();
        if (bits && AtspiElement::has(*bits, active)) return window;
    }
    for (const auto& window : windows) {
        const auto bits = elementOf(window)->states();
        if (bits && AtspiElement::has(*bits, showing)) return window;
    }
    return nullptr;
}

AXElementPtr AtspiAccessibility::menuBar(const Application& application) {
    std::deque<AXElementPtr> queue;
    if (auto window = focusedWindow(application)) queue.push_back(std::move(window));
    for (int budget = 400; budget > 0 && !queue.empty(); --budget) {
        auto element = std::move(queue.front());
        queue.pop_front();
        if (elementOf(element)->atspiRole() == "menu bar") return element;
        for (auto& child : element->children()) queue.push_back(std::move(child));
    }
    return nullptr;
}

}  // namespace platform

#include "AtspiAccessibility.moc"
