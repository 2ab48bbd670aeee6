#include "Dunmere/host/QtScreenGrabber.h"

#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>

namespace dunmere {

namespace {

// The atom named like the monitor, which RandR's monitor list carries; 0 when the server has no such atom.
std::uint32_t monitorAtom(xcb_connection_t* connection, const QString& name) {
    const QByteArray bytes = name.toUtf8();
    const auto cookie = xcb_intern_atom(connection, 1, static_cast<std::uint16_t>(bytes.size()), bytes.constData());
    const std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(
        xcb_intern_atom_reply(connection, cookie, nullptr), &std::free);
    return reply ? reply->atom : 0;
}

}  // namespace

std::vector<std::pair<ScreenGrabber::Display, QScreen*>> QtScreenGrabber::screens() {
    std::vector<std::pair<Display, QScreen*>> out;
    auto* application = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    if (!application) return out;
    const auto* x11 = application->nativeInterface<QNativeInterface::QX11Application>();
    xcb_connection_t* connection = x11 ? x11->connection() : nullptr;

    QList<QScreen*> list = QGuiApplication::screens();
    // Main first, as every display list of the host is ordered.
    if (QScreen* primary = QGuiApplication::primaryScreen(); primary && list.removeOne(primary)) list.prepend(primary);
    for (qsizetype index = 0; index < list.size(); ++index) {
        QScreen* screen = list[index];
        const QSize size = screen->geometry().size() * screen->devicePixelRatio();
        const std::uint32_t id =
            connection ? monitorAtom(connection, screen->name()) : static_cast<std::uint32_t>(index);
        out.push_back({Display{id, size.width(), size.height()}, screen});
    }
    return out;
}

std::vector<ScreenGrabber::Display> QtScreenGrabber::displays() {
    std::vector<Display> out;
    for (const auto& [display, screen] : screens()) out.push_back(display);
    return out;
}

QImage QtScreenGrabber::grab(std::uint32_t id) {
    for (const auto& [display, screen] : screens())
        if (display.id == id) return screen->grabWindow(0).toImage();  // an X image never holds the pointer
    return {};
}

}  // namespace dunmere
