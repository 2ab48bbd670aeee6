#include "Dunmere/MacViewer/MacScreenWidget.h"

#include "Platform/Events/KeyTable.h"

#include <QGuiApplication>
#include <QKeyEvent>
#include <QLineF>
#include <QMouseEvent>
#include <QPainter>
#include <QStyleHints>
#include <QWheelEvent>

#include <algorithm>

namespace dunmere {

using kelderin::InputEvent;
using kelderin::Modifiers;

namespace {

// The macOS key codes of the modifier keys (Command, Shift, Caps Lock, Option, Control, their right-hand
// twins and fn): pressed alone they send nothing.
constexpr std::uint16_t firstModifierCode = 54;
constexpr std::uint16_t lastModifierCode = 63;
constexpr std::uint16_t highestSentCode = 127;

bool isLockKey(int key) { return key == Qt::Key_CapsLock || key == Qt::Key_NumLock || key == Qt::Key_ScrollLock; }

// Ctrl is Command, as a Linux user reaches for it; Super, the key where a Mac keyboard has Command, becomes
// Control. Caps Lock, Num Lock and the keypad flag are not passed on.
Modifiers modifiersOf(Qt::KeyboardModifiers held) {
    Modifiers modifiers;
    if (held & Qt::ControlModifier) modifiers.insert(Modifiers::command);
    if (held & Qt::ShiftModifier) modifiers.insert(Modifiers::shift);
    if (held & Qt::AltModifier) modifiers.insert(Modifiers::option);
    if (held & Qt::MetaModifier) modifiers.insert(Modifiers::control);
    return modifiers;
}

}  // namespace

MacScreenWidget::MacScreenWidget(VideoLayer& video, QWidget* parent) : QWidget(parent), video_(video) {
    setMouseTracking(true);
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_InputMethodEnabled, false);
    setAttribute(Qt::WA_OpaquePaintEvent);
    connect(&video_, &VideoLayer::imageChanged, this, qOverload<>(&QWidget::update));
}

QRectF MacScreenWidget::videoRect(const QRectF& bounds, const std::optional<kelderin::Size>& streamSize) {
    if (!streamSize || streamSize->width <= 0 || streamSize->height <= 0) return bounds;
    const double scale = std::min(bounds.width() / streamSize->width, bounds.height() / streamSize->height);
    const QSizeF size(streamSize->width * scale, streamSize->height * scale);
    QRectF video(QPointF(), size);
    video.moveCenter(bounds.center());
    return video;
}

std::optional<QPointF> MacScreenWidget::normalizedPoint(const QPointF& position, const QRectF& video) {
    if (video.width() <= 0 || video.height() <= 0) return std::nullopt;
    // Both axes grow the same way here as on the wire: from the top-left corner.
    const double x = (position.x() - video.left()) / video.width();
    const double y = (position.y() - video.top()) / video.height();
    if (x < 0 || x > 1 || y < 0 || y > 1) return std::nullopt;
    return QPointF(x, y);
}

std::optional<InputEvent> MacScreenWidget::keyEvent(const QKeyEvent& event) {
    if (isLockKey(event.key())) return std::nullopt;
    // X keycodes are evdev codes shifted by 8: the key's position, whatever the layout types with it.
    const quint32 scanCode = event.nativeScanCode();
    if (scanCode < platform::KeyTable::xKeycodeOffset) return std::nullopt;
    const auto code = platform::KeyTable::macCode(static_cast<std::uint16_t>(scanCode - platform::KeyTable::xKeycodeOffset));
    if (!code || *code > highestSentCode) return std::nullopt;
    if (*code >= firstModifierCode && *code <= lastModifierCode) return std::nullopt;
    return InputEvent(InputEvent::Key{*code, modifiersOf(event.modifiers())});
}

bool MacScreenWidget::staysLocal(const QKeyEvent& event) {
    const Qt::KeyboardModifiers held = event.modifiers() & ~Qt::KeypadModifier;
    return held == Qt::ControlModifier && (event.key() == Qt::Key_W || event.key() == Qt::Key_Q);
}

bool MacScreenWidget::event(QEvent* event) {
    // Claiming every key as it is matched against shortcuts keeps the local menus from taking it: it then
    // arrives as a key press and goes to the other side.
    if (event->type() == QEvent::ShortcutOverride) {
        auto* key = static_cast<QKeyEvent*>(event);
        if (!staysLocal(*key)) key->accept();
        return true;
    }
    return QWidget::event(event);
}

void MacScreenWidget::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), Qt::black);
    const QImage& image = video_.image();
    if (image.isNull()) return;
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    const std::optional<kelderin::Size> size =
        streamSize ? streamSize : std::optional(kelderin::Size{double(image.width()), double(image.height())});
    painter.drawImage(videoRect(QRectF(rect()), size), image);
}

void MacScreenWidget::mouseMoveEvent(QMouseEvent* event) {
    const std::optional<QPointF> point = pointAt(event->position());
    if (event->buttons() & Qt::LeftButton) {
        if (!downAt_ || !point) return;
        if (!dragging_) {
            dragging_ = true;
            onEvent(InputEvent::Drag{InputEvent::Phase::down, downAt_->x(), downAt_->y(), downClicks_});
        }
        onEvent(InputEvent::Drag{InputEvent::Phase::move, point->x(), point->y(), 1});
        return;
    }
    // Hovering counts only while this window is the active one, as a pointer over a background window does
    // nothing to it either.
    if (point && isActiveWindow()) onEvent(InputEvent::Hover{point->x(), point->y()});
}

std::int64_t MacScreenWidget::countPress(const QMouseEvent& event) {
    const QStyleHints* hints = QGuiApplication::styleHints();
    const bool continues = event.button() == lastButton_ && run_ > 0 &&
                           event.timestamp() - lastPressTime_ <= quint64(hints->mouseDoubleClickInterval()) &&
                           QLineF(event.position(), lastPressAt_).length() <= hints->mouseDoubleClickDistance();
    run_ = continues ? run_ + 1 : 1;
    lastButton_ = event.button();
    lastPressAt_ = event.position();
    lastPressTime_ = event.timestamp();
    return std::clamp<std::int64_t>(run_, 1, InputEvent::maxClicks);
}

void MacScreenWidget::mousePressEvent(QMouseEvent* event) {
    const std::int64_t clicks = countPress(*event);
    const std::optional<QPointF> point = pointAt(event->position());
    if (event->button() == Qt::LeftButton) {
        // Nothing goes out yet: the release decides between a click and the end of a drag.
        downAt_ = point;
        downClicks_ = clicks;
        dragging_ = false;
        return;
    }
    if (!point) return;
    // Other buttons click at once, each press a single click.
    const auto button = event->button() == Qt::RightButton ? InputEvent::Button::right : InputEvent::Button::middle;
    onEvent(InputEvent::Click{point->x(), point->y(), button, 1, 0});
}

// Qt turns the second press of a run into this event; it is a press like any other here.
void MacScreenWidget::mouseDoubleClickEvent(QMouseEvent* event) { mousePressEvent(event); }

void MacScreenWidget::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return;
    if (downAt_) {
        if (dragging_) {
            const QPointF end = pointAt(event->position()).value_or(*downAt_);
            onEvent(InputEvent::Drag{InputEvent::Phase::up, end.x(), end.y(), 1});
        } else {
            onEvent(InputEvent::Click{downAt_->x(), downAt_->y(), InputEvent::Button::left, downClicks_, 0});
        }
        downAt_.reset();
    }
    dragging_ = false;
}

void MacScreenWidget::wheelEvent(QWheelEvent* event) {
    const std::optional<QPointF> point = pointAt(event->position());
    if (!point || !streamSize) return;
    // Deltas become pixels of the streamed screen: a touchpad's pixels as they are, a wheel's lines ten each.
    // Away from the user and tilted left are positive on both sides.
    const bool precise = !event->pixelDelta().isNull();
    const QPointF delta = precise ? QPointF(event->pixelDelta()) : QPointF(event->angleDelta()) / 120.0;
    const double factor = streamSize->width / std::max(1.0, videoRect().width()) * (precise ? 1 : 10);
    onEvent(InputEvent::Scroll{point->x(), point->y(), delta.x() * factor, delta.y() * factor});
    event->accept();
}

void MacScreenWidget::keyPressEvent(QKeyEvent* event) {
    if (staysLocal(*event)) {
        event->ignore();
        return;
    }
    // Auto-repeated presses go over like any other.
    if (const auto key = keyEvent(*event)) onEvent(*key);
}

bool MacScreenWidget::focusNextPrevChild(bool) { return false; }

}  // namespace dunmere
