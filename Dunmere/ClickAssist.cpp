#include "Dunmere/ClickAssist.h"

#include "Kelderin/base/Queue.h"

#include <QString>

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <vector>

namespace dunmere {

namespace {

using platform::AXElementPtr;

template <std::size_t N>
bool among(const std::array<std::string_view, N>& set, std::string_view role) {
    return std::find(set.begin(), set.end(), role) != set.end();
}

constexpr std::array<std::string_view, 12> actionableRoles{
    "AXButton",    "AXCheckBox", "AXRadioButton",        "AXPopUpButton", "AXMenuButton",  "AXMenuBarItem",
    "AXMenuItem",  "AXLink",     "AXDisclosureTriangle", "AXDockItem",    "AXIncrementor", "AXColorWell"};
constexpr std::array<std::string_view, 19> contentRoles{
    "AXTextArea", "AXTextField", "AXStaticText", "AXWebArea",   "AXScrollArea", "AXSlider",         "AXComboBox",
    "AXTable",    "AXOutline",   "AXList",       "AXBrowser",   "AXRow",        "AXCell",           "AXGrid",
    "AXLayoutArea", "AXImage",   "AXSplitter",   "AXValueIndicator", "AXSearchField"};
constexpr std::array<std::string_view, 4> editableRoles{"AXTextArea", "AXTextField", "AXSearchField", "AXComboBox"};
constexpr std::array<std::string_view, 6> textRoles{"AXTextArea",  "AXTextField",   "AXStaticText",
                                                    "AXWebArea",   "AXSearchField", "AXComboBox"};
constexpr std::array<std::string_view, 5> dragRoles{"AXSlider", "AXScrollBar", "AXSplitter", "AXValueIndicator",
                                                    "AXDockItem"};
constexpr std::array<std::string_view, 7> scrollRoles{"AXScrollArea", "AXWebArea", "AXList",   "AXOutline",
                                                      "AXTable",      "AXBrowser", "AXGrid"};
constexpr std::array<std::string_view, 10> pressableRoles{
    "AXButton",     "AXMenuItem", "AXMenuBarItem", "AXCheckBox",           "AXRadioButton",
    "AXLink",       "AXPopUpButton", "AXMenuButton", "AXDisclosureTriangle", "AXCell"};

constexpr std::string_view windowRole = "AXWindow";

// The element and at most levels - 1 of its ancestors, nearest first, until one's parent is missing.
template <typename Visit>
void walkUp(AXElementPtr element, int levels, Visit visit) {
    for (int level = 0; element && level < levels; ++level) {
        if (!visit(element)) return;
        element = element->parent();
    }
}

}  // namespace

bool ClickAssist::isActionable(std::string_view role) { return among(actionableRoles, role); }
bool ClickAssist::isContent(std::string_view role) { return among(contentRoles, role); }
bool ClickAssist::isEditable(std::string_view role) { return among(editableRoles, role); }
bool ClickAssist::isText(std::string_view role) { return among(textRoles, role); }
bool ClickAssist::isDrag(std::string_view role) { return among(dragRoles, role); }
bool ClickAssist::isScroll(std::string_view role) { return among(scrollRoles, role); }
bool ClickAssist::isPressable(std::string_view role) { return among(pressableRoles, role); }

std::shared_ptr<ClickAssist> ClickAssist::make(std::unique_ptr<platform::Accessibility> accessibility,
                                               kelderin::Queue& mainQueue,
                                               AccessibilityThread::Factory snapConnection) {
    return std::shared_ptr<ClickAssist>(new ClickAssist(std::move(accessibility), mainQueue, std::move(snapConnection)));
}

ClickAssist::ClickAssist(std::unique_ptr<platform::Accessibility> accessibility, kelderin::Queue& mainQueue,
                         AccessibilityThread::Factory snapConnection)
    : accessibility_(std::move(accessibility)), mainQueue_(mainQueue) {
    accessibility_->setTimeout(hitTimeout);
    if (snapConnection) {
        snapThread_ = std::make_unique<AccessibilityThread>(std::move(snapConnection));
        snapThread_->prepare();
    }
}

std::optional<std::string> ClickAssist::elementTitle(const platform::AXElement& element) {
    for (auto read : {&platform::AXElement::title, &platform::AXElement::description, &platform::AXElement::value,
                      &platform::AXElement::help}) {
        auto text = (element.*read)();
        if (text && !text->empty()) return text;
    }
    return std::nullopt;
}

AXElementPtr ClickAssist::actionableAncestor(const AXElementPtr& element) {
    AXElementPtr found;
    walkUp(element, 3, [&](const AXElementPtr& e) {
        const auto role = e->role();
        if (role && isActionable(*role)) found = e;
        return !found;
    });
    return found;
}

kelderin::TapAssist::Hit ClickAssist::classifyHit(const AXElementPtr& element) {
    return classifyHit(*accessibility_, element);
}

kelderin::TapAssist::Hit ClickAssist::classifyHit(platform::Accessibility& accessibility,
                                                  const AXElementPtr& element) {
    using kelderin::TapAssist::Hit;
    if (actionableAncestor(element)) return Hit::control;
    std::optional<Hit> hit;
    walkUp(element, 3, [&](const AXElementPtr& e) {
        const auto role = e->role();
        if (!role) hit = Hit::background;
        // A panel's item list counts as background, so a click between its items may snap onto one.
        else if (*role == "AXList" && accessibility.isDockProcess(e->pid())) hit = Hit::background;
        else if (isContent(*role)) hit = Hit::protected_;
        return !hit;
    });
    return hit.value_or(Hit::background);
}

std::optional<kelderin::Point> ClickAssist::snapPoint(double x, double y, double radius) {
    if (!(radius > 0)) return std::nullopt;
    const kelderin::Point point{x, y};
    if (!snapThread_) return snap(*accessibility_, point, radius);
    return snapThread_
        ->run<std::optional<kelderin::Point>>(snapDeadline,
                                              [point, radius](platform::Accessibility& accessibility,
                                                              std::stop_token stop) {
                                                  return snap(accessibility, point, radius, stop);
                                              })
        .value_or(std::nullopt);
}

std::optional<kelderin::Point> ClickAssist::snap(platform::Accessibility& accessibility, kelderin::Point point,
                                                 double radius, std::stop_token stop) {
    if (!accessibility.isEnabled()) return std::nullopt;
    accessibility.setTimeout(hitTimeout);
    // The probes ask about one moment: the windows are read once for all of them.
    struct Held {
        platform::Accessibility& accessibility;
        explicit Held(platform::Accessibility& a) : accessibility(a) { accessibility.holdWindows(true); }
        ~Held() { accessibility.holdWindows(false); }
    } held(accessibility);
    const auto hit = accessibility.elementAt(point);
    if (!hit || classifyHit(accessibility, hit) != kelderin::TapAssist::Hit::background) return std::nullopt;

    std::vector<kelderin::Rect> candidates;
    for (double distance : {radius / 2, radius}) {
        for (int direction = 0; direction < 8; ++direction) {
            if (stop.stop_requested()) return std::nullopt;
            // Direction 0 points right and 2 down: screen y grows downwards.
            const double angle = direction * std::numbers::pi / 4;
            const kelderin::Point probe{point.x + std::cos(angle) * distance, point.y + std::sin(angle) * distance};
            const auto element = accessibility.elementAt(probe);
            if (!element) continue;
            const auto control = actionableAncestor(element);
            if (!control) continue;
            if (const auto frame = control->frame()) candidates.push_back(*frame);
        }
    }
    return kelderin::TapAssist::assist(kelderin::TapAssist::Hit::background, candidates, point, radius);
}

bool ClickAssist::roleAt(kelderin::Point point, bool (*inSet)(std::string_view)) {
    bool found = false;
    walkUp(accessibility_->elementAt(point), 4, [&](const AXElementPtr& e) {
        const auto role = e->role();
        if (!role) return false;
        found = inSet(*role);
        return !found;
    });
    return found;
}

bool ClickAssist::isTextAt(kelderin::Point point) {
    return accessibility_->isEnabled() && roleAt(point, &ClickAssist::isText);
}

void ClickAssist::whenTextInput(double x, double y, std::function<void(bool)> done) {
    if (!accessibility_->isEnabled()) {
        done(false);
        return;
    }
    if (roleAt({x, y}, &ClickAssist::isEditable)) {
        done(true);
        return;
    }
    // A field drawn by a toolkit the hit test cannot see shows up through the focus once the click has landed.
    // A field elsewhere that held the focus all along (a click on a label beside it) is no such field: the
    // focus before the click is read now, while the application has not yet seen the click.
    const kelderin::Point point{x, y};
    mainQueue_.postAfter(textInputRecheck, [weak = weak_from_this(), done = std::move(done), point,
                                            before = accessibility_->focusedElement()] {
        if (auto self = weak.lock()) done(self->clickFocusedTextInput(before, point));
    });
}

bool ClickAssist::isTextInput(const platform::AXElement& element) {
    const auto role = element.role();
    if (role && isEditable(*role)) return true;
    return element.editable() || element.selectionSettable();
}

bool ClickAssist::clickFocusedTextInput(const AXElementPtr& before, kelderin::Point point) {
    if (!accessibility_->isEnabled()) return false;
    const auto focused = accessibility_->focusedElement();
    if (!focused || !isTextInput(*focused)) return false;
    if (!before || !focused->isSame(*before)) return true;
    const auto frame = focused->frame();
    return frame && frame->contains(point);
}

bool ClickAssist::focusIsTextInput() {
    if (!accessibility_->isEnabled()) return false;
    const auto focused = accessibility_->focusedElement();
    return focused && isTextInput(*focused);
}

kelderin::TypingPrefill::Result ClickAssist::typingPrefill() {
    if (!accessibility_->isEnabled()) return kelderin::TypingPrefill::Result::skip("");
    const auto focused = accessibility_->focusedElement();
    if (!focused) return kelderin::TypingPrefill::Result::skip("");
    auto role = focused->role();
    const auto subrole = focused->subrole();
    const bool secure = subrole == kelderin::TypingPrefill::secureRole;
    // A password field's text is never read, not even to be declined.
    const auto value = secure ? std::nullopt : focused->value();
    const auto range = focused->selectedRange();
    bool caretAtEnd = false;
    if (range && value && range->length == 0) {
        caretAtEnd = range->location == static_cast<std::size_t>(QString::fromUtf8(value->data(),
                                                                                    static_cast<qsizetype>(value->size()))
                                                                       .size());
    }
    if (secure) role = std::string(kelderin::TypingPrefill::secureRole);
    return kelderin::TypingPrefill::decide(role, value, caretAtEnd);
}

std::optional<ClickAssistApi::Window> ClickAssist::windowAt(double x, double y) {
    if (!accessibility_->isEnabled()) return std::nullopt;
    const auto window = accessibility_->windowAt({x, y});
    if (!window || window->dock) return std::nullopt;
    return Window{window->id, window->frame, window->resizable, window->sizes};
}

void ClickAssist::setWindowFrame(const Window& window, std::optional<kelderin::Point> origin, kelderin::Size size) {
    accessibility_->moveResizeWindow(window.id, origin, size);
}

std::optional<ClickAssistApi::WindowTarget> ClickAssist::windowDragTarget(double x, double y) {
    if (!accessibility_->isEnabled()) return std::nullopt;
    const kelderin::Point point{x, y};
    bool reachedWindow = false;
    walkUp(accessibility_->elementAt(point), 12, [&](const AXElementPtr& e) {
        const auto role = e->role();
        if (!role || isDrag(*role) || isScroll(*role)) return false;
        reachedWindow = *role == windowRole;
        return !reachedWindow;
    });
    if (!reachedWindow) return std::nullopt;
    // Whether the window may move is the window manager's to say, not the toolkit's.
    const auto window = accessibility_->windowAt(point);
    if (!window || window->dock || !window->movable) return std::nullopt;
    return WindowTarget{window->frame};
}

}  // namespace dunmere
