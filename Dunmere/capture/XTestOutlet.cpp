#include "Dunmere/capture/XTestOutlet.h"

#include "Platform/Events/KeyTable.h"
#include "Platform/Events/XTestConnection.h"

#include <algorithm>
#include <cmath>

namespace dunmere {
namespace {

using kelderin::InputEvent;
using namespace SyntheticInput;

std::uint8_t xButton(InputEvent::Button button) {
    switch (button) {
    case InputEvent::Button::left: return 1;
    case InputEvent::Button::middle: return 2;
    case InputEvent::Button::right: return 3;
    }
    return 1;
}

// The modifier keys a key's flags ask for, in pressing order.
std::vector<std::uint8_t> modifierKeys(std::uint32_t flags) {
    using platform::KeyTable::xKeycodeOffset;
    std::vector<std::uint8_t> keys;
    if (flags & (KeyFlags::control | KeyFlags::command)) keys.push_back(platform::KeyTable::leftControl + xKeycodeOffset);
    if (flags & KeyFlags::option) keys.push_back(platform::KeyTable::leftAlt + xKeycodeOffset);
    if (flags & KeyFlags::shift) keys.push_back(platform::KeyTable::leftShift + xKeycodeOffset);
    return keys;
}

}  // namespace

XTestOutlet::XTestOutlet()
    : XTestOutlet(platform::XTestConnection::open(), kelderin::Queue::main(), kelderin::Clock::system()) {}

XTestOutlet::XTestOutlet(std::unique_ptr<platform::XTestConnection> connection, kelderin::Queue& queue,
                         const kelderin::Clock& clock)
    : connection_(std::move(connection)), queue_(queue), clock_(clock) {}

XTestOutlet::~XTestOutlet() {
    // The connection gives back the borrowed keycodes as it closes.
    if (restoreTimer_) restoreTimer_->cancel();
    if (resumeTimer_) resumeTimer_->cancel();
    if (pointerTimer_) pointerTimer_->cancel();
}

bool XTestOutlet::controlAllowed() { return connection_ && connection_->hasXTest(); }

kelderin::Rect XTestOutlet::displayBounds(std::uint32_t displayID) {
    if (!connection_) return {};
    const double now = clock_.monotonic();
    const bool changed = connection_->displaysChanged();
    if (changed || !bounds_ || bounds_->displayID != displayID || now - bounds_->readAt >= boundsLifetime)
        bounds_ = Bounds{displayID, connection_->monitorBounds(displayID), now};
    return bounds_->rect;
}

kelderin::Point XTestOutlet::pointer() { return connection_ ? connection_->pointer() : kelderin::Point{}; }

void XTestOutlet::postKey(const Key& key) {
    // A code with no key on a PC keyboard is skipped whole, its modifiers too.
    const auto keycode = platform::KeyTable::xKeycode(key.code);
    if (!keycode) return;
    const auto modifiers = modifierKeys(key.flags);
    if (key.down) {
        for (const auto modifier : modifiers) connection_->key(modifier, true);
        connection_->key(*keycode, true);
    } else {
        connection_->key(*keycode, false);
        for (auto it = modifiers.rbegin(); it != modifiers.rend(); ++it) connection_->key(*it, false);
    }
}

void XTestOutlet::post(std::span<const Event> events) {
    if (!controlAllowed()) return;
    if (holding_) {
        const std::size_t room = maxWaiting - std::min(maxWaiting, waiting_.size());
        waiting_.insert(waiting_.end(), events.begin(), events.begin() + std::min(room, events.size()));
        return;
    }
    send(events);
}

void XTestOutlet::hold(std::span<const Event> rest) {
    holding_ = true;
    waiting_.assign(rest.begin(), rest.end());
}

void XTestOutlet::resume() {
    holding_ = false;
    for (const auto modifier : modifiersToRelease_) connection_->key(modifier, false);
    modifiersToRelease_.clear();
    auto resumed = std::move(waiting_);
    waiting_.clear();
    send(resumed);
}

bool XTestOutlet::pointerSettled() {
    if (!releasedButton_) return true;
    connection_->flush();
    if (connection_->buttonDown(releasedButton_)) return false;
    releasedButton_ = 0;
    return true;
}

void XTestOutlet::holdForPointer(std::span<const Event> rest) {
    hold(rest);
    heldSince_ = clock_.monotonic();
    awaitPointer();
}

void XTestOutlet::awaitPointer() {
    pointerTimer_ = queue_.postAfter(grabPoll, [this] {
        if (pointerSettled() || clock_.monotonic() - heldSince_ >= grabHoldLimit) {
            releasedButton_ = 0;
            resume();
        } else {
            awaitPointer();
        }
    });
}

void XTestOutlet::send(std::span<const Event> events) {
    for (std::size_t i = 0; i < events.size(); ++i) {
        if (!pointerSettled()) {
            holdForPointer(events.subspan(i));
            return;
        }
        const auto* button = std::get_if<Button>(&events[i]);
        if (std::holds_alternative<Character>(events[i])) {
            // A run of characters is typed with one reading of the keyboard map.
            std::u32string text;
            std::size_t end = i;
            for (; end < events.size() && std::holds_alternative<Character>(events[end]); ++end)
                text.push_back(std::get<Character>(events[end]).codePoint);
            const std::size_t typed = connection_->type(text);
            if (connection_->hasBorrowedKeycodes()) holdKeymap();
            if (typed < text.size()) {
                // The rest needs keycodes just pressed: resume once clients have read the new map.
                hold(events.subspan(i + typed));
                const double settle = settleBase + settlePerKeycode * double(connection_->remappedByLastType());
                resumeTimer_ = queue_.postAfter(settle, [this] { resume(); });
                break;
            }
            i = end - 1;
        } else if (const auto* move = std::get_if<Move>(&events[i])) {
            connection_->motion(static_cast<int>(std::floor(move->at.x)), static_cast<int>(std::floor(move->at.y)));
        } else if (button) {
            // X counts multiple clicks by their timing; the presses follow each other at once. Modifiers of a
            // press are held around it, as a user holds Shift through a shift-click.
            const auto modifiers = modifierKeys(button->flags);
            const std::uint8_t number = xButton(button->button);
            if (button->down) {
                for (const auto modifier : modifiers) connection_->key(modifier, true);
                connection_->button(number, true);
                releasedButton_ = 0;
            } else {
                connection_->button(number, false);
                releasedButton_ = number;
                if (!modifiers.empty() && !pointerSettled()) {
                    modifiersToRelease_.assign(modifiers.rbegin(), modifiers.rend());
                    holdForPointer(events.subspan(i + 1));
                    return;
                }
                for (auto it = modifiers.rbegin(); it != modifiers.rend(); ++it) connection_->key(*it, false);
            }
        } else if (const auto* wheel = std::get_if<Wheel>(&events[i])) {
            const auto clicks = wheel_.add(wheel->deltas.wheel1, wheel->deltas.wheel2);
            const auto click = [&](std::uint8_t number, int count) {
                for (int n = 0; n < count; ++n) {
                    connection_->button(number, true);
                    connection_->button(number, false);
                }
            };
            click(4, clicks.up);
            click(5, clicks.down);
            click(6, clicks.left);
            click(7, clicks.right);
        } else if (const auto* key = std::get_if<Key>(&events[i])) {
            postKey(*key);
        }
    }
    connection_->flush();
}

void XTestOutlet::holdKeymap() {
    if (restoreTimer_) restoreTimer_->cancel();
    restoreTimer_ = queue_.postAfter(keymapHold, [this] {
        // Not while a text is still being typed in parts: its next part restarts the hold.
        if (waiting_.empty()) connection_->restoreKeymap();
    });
}

}  // namespace dunmere
