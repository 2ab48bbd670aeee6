#include "Platform/Accessibility/FakeAccessibility.h"

namespace platform {

std::shared_ptr<FakeElement> FakeElement::make(std::optional<std::string> role, std::optional<std::string> title,
                                               std::optional<kelderin::Rect> frame) {
    auto element = std::make_shared<FakeElement>();
    element->role_ = std::move(role);
    element->title_ = std::move(title);
    element->frame_ = frame;
    return element;
}

std::shared_ptr<FakeElement> FakeElement::add(std::shared_ptr<FakeElement> child) {
    child->parent_ = weak_from_this();
    if (child->pid_ == 0) child->pid_ = pid_;
    children_.push_back(child);
    return child;
}

bool FakeElement::performAction(std::size_t index) {
    if (index >= actions_.size()) return false;
    performed_.push_back(actions_[index]);
    return actionSucceeds_;
}

AXElementPtr FakeElement::hitTest(kelderin::Point point) {
    for (auto child = children_.rbegin(); child != children_.rend(); ++child) {
        if ((*child)->frame_ && (*child)->frame_->contains(point)) return (*child)->hitTest(point);
    }
    return shared_from_this();
}

AXElementPtr FakeAccessibility::elementAt(kelderin::Point point) {
    ++lookups;
    for (const Window& window : windows) {
        if (!window.frame.contains(point)) continue;
        auto element = std::dynamic_pointer_cast<FakeElement>(window.element);
        return element ? element->hitTest(point) : nullptr;
    }
    return nullptr;
}

std::optional<Accessibility::Window> FakeAccessibility::windowAt(kelderin::Point point) {
    ++lookups;
    for (const Window& window : windows) {
        if (window.frame.contains(point)) return window;
    }
    return std::nullopt;
}

void FakeAccessibility::moveResizeWindow(std::uint32_t id, std::optional<kelderin::Point> origin,
                                         std::optional<kelderin::Size> size) {
    moveResizes.push_back({id, origin, size});
    for (Window& window : windows) {
        if (window.id != id || !window.resizable) continue;
        if (origin) window.frame = kelderin::Rect::from(*origin, window.frame.size());
        if (size) window.frame = kelderin::Rect::from(window.frame.origin(), *size);
    }
}

std::optional<Accessibility::Application> FakeAccessibility::frontmostApplication() {
    ++lookups;
    if (!application) return std::nullopt;
    return Application{application, application->pid_, application->title_.value_or("")};
}

}  // namespace platform
