#pragma once

#include "Dunmere/MacViewer/VideoLayer.h"
#include "Kelderin/base/Geometry.h"
#include "Kelderin/protocol/InputEvent.h"

#include <QPointF>
#include <QRectF>
#include <QWidget>

#include <functional>
#include <optional>

class QKeyEvent;

namespace dunmere {

// The other computer's screen in the viewer window: paints the renderer's newest picture fitted into the widget
// on black, and turns the local mouse, wheel and keyboard into absolute input events (fractions of the streamed
// screen, the other side's key codes). Every event goes to onEvent; the service decides what is sent.
class MacScreenWidget final : public QWidget {
    Q_OBJECT
public:
    explicit MacScreenWidget(VideoLayer& video, QWidget* parent = nullptr);

    // The streamed screen in pixels, as the other side announced it; none until then.
    std::optional<kelderin::Size> streamSize;
    std::function<void(const kelderin::InputEvent&)> onEvent = [](const kelderin::InputEvent&) {};

    // Where the picture sits: the stream fitted into `bounds` without distortion and centred; the whole of
    // `bounds` while the stream size is unknown.
    static QRectF videoRect(const QRectF& bounds, const std::optional<kelderin::Size>& streamSize);
    // A position as fractions of the picture from its top-left corner; none on the bars beside it.
    static std::optional<QPointF> normalizedPoint(const QPointF& position, const QRectF& video);
    // The key event the other side reads for a key of this keyboard; none for keys it is not sent
    // (modifiers and locks alone, keys with no position there).
    static std::optional<kelderin::InputEvent> keyEvent(const QKeyEvent& event);
    // Ctrl+W and Ctrl+Q without other modifiers stay with this application; every other key goes over.
    static bool staysLocal(const QKeyEvent& event);

    QRectF videoRect() const { return videoRect(QRectF(rect()), streamSize); }

protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    // Tab is a key for the other side, not a move to the next widget.
    bool focusNextPrevChild(bool next) override;

private:
    std::optional<QPointF> pointAt(const QPointF& position) const { return normalizedPoint(position, videoRect()); }
    // Qt counts to two only: the run of presses of one button close in time and place, from 1.
    std::int64_t countPress(const QMouseEvent& event);

    VideoLayer& video_;
    // The left-button press: where it went down inside the picture, its click count (1...3), and whether it
    // has moved since.
    std::optional<QPointF> downAt_;
    std::int64_t downClicks_ = 1;
    bool dragging_ = false;
    // The previous press, for counting.
    Qt::MouseButton lastButton_ = Qt::NoButton;
    QPointF lastPressAt_;
    quint64 lastPressTime_ = 0;
    std::int64_t run_ = 0;
};

}  // namespace dunmere
