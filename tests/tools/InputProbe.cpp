// A window that prints each pointer, wheel and key event it receives as one line on standard output, for the
// input injector's tests under an X display. Prints "window <X window id>" once shown, then
// "ready <x> <y> <width> <height>" (its place on the screen) once it has the keyboard focus.

#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QTimer>
#include <QWheelEvent>
#include <QWidget>

#include <cstdio>

namespace {

void say(const QString& line) {
    std::fputs(line.toUtf8().constData(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

QString codePoints(const QString& text) {
    QStringList points;
    for (const char32_t c : text.toUcs4()) points << QString::number(c, 16);
    return points.isEmpty() ? QStringLiteral("-") : points.join(',');
}

class Probe final : public QWidget {
protected:
    void mousePressEvent(QMouseEvent* e) override { mouse("press", e); }
    void mouseReleaseEvent(QMouseEvent* e) override { mouse("release", e); }
    void mouseDoubleClickEvent(QMouseEvent* e) override { mouse("double", e); }
    void wheelEvent(QWheelEvent* e) override {
        say(QStringLiteral("wheel %1 %2").arg(e->angleDelta().x()).arg(e->angleDelta().y()));
    }
    // "key <Qt key, hex> <modifiers, hex> <X keycode> <typed code points, hex>"
    void keyPressEvent(QKeyEvent* e) override {
        say(QStringLiteral("key %1 %2 %3 %4")
                .arg(e->key(), 0, 16)
                .arg(int(e->modifiers()), 0, 16)
                .arg(e->nativeScanCode())
                .arg(codePoints(e->text())));
    }
    void focusInEvent(QFocusEvent*) override { announce(); }
    // Tab and Backtab reach keyPressEvent instead of moving the focus.
    bool focusNextPrevChild(bool) override { return false; }

private:
    void mouse(const char* what, QMouseEvent* e) {
        const QPoint p = e->globalPosition().toPoint();
        QString line = QStringLiteral("%1 %2 %3 %4").arg(what).arg(int(e->button())).arg(p.x()).arg(p.y());
        // The modifiers held, as for keys, only when there are any.
        if (e->modifiers() != Qt::NoModifier) line += QStringLiteral(" %1").arg(int(e->modifiers()), 0, 16);
        say(line);
    }
    void announce() {
        if (announced_) return;
        announced_ = true;
        const QRect r = geometry();
        say(QStringLiteral("ready %1 %2 %3 %4").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height()));
    }

    bool announced_ = false;
};

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    Probe probe;
    probe.setFocusPolicy(Qt::StrongFocus);
    probe.setGeometry(100, 100, 600, 400);
    probe.show();
    say(QStringLiteral("window %1").arg(probe.winId()));
    // Without a window manager the focus is only asked for; ask until it comes.
    QTimer focus;
    QObject::connect(&focus, &QTimer::timeout, &probe, [&] {
        if (probe.hasFocus()) return focus.stop();
        probe.activateWindow();
        probe.setFocus();
    });
    focus.start(50);
    return app.exec();
}
