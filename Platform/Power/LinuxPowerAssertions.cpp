#include "Platform/Power/PowerAssertions.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusUnixFileDescriptor>

#include <fcntl.h>
#include <unistd.h>

namespace platform {

namespace {

// Calls a bus method without waiting, and hands the reply to `handle` on the main thread.
void callAsync(const QDBusConnection& bus, const QDBusMessage& call,
               std::function<void(const QDBusPendingCall&)> handle) {
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, 5000));
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                     [handle = std::move(handle)](QDBusPendingCallWatcher* finished) {
                         handle(*finished);
                         finished->deleteLater();
                     });
}

}  // namespace

void LinuxPowerAssertions::create(Kind kind, const std::string& reason, Created done) {
    if (kind == Kind::idleSystemSleep) {
        const QDBusConnection bus = QDBusConnection::systemBus();
        if (!bus.isConnected()) return done(std::nullopt);
        QDBusMessage call = QDBusMessage::createMethodCall("org.freedesktop.login1", "/org/freedesktop/login1",
                                                           "org.freedesktop.login1.Manager", "Inhibit");
        call << QStringLiteral("idle") << QString::fromLatin1(who) << QString::fromStdString(reason)
             << QStringLiteral("block");
        callAsync(bus, call, [done = std::move(done)](const QDBusPendingCall& pending) {
            QDBusPendingReply<QDBusUnixFileDescriptor> reply(pending);
            if (reply.isError() || !reply.value().isValid()) return done(std::nullopt);
            // The reply's descriptor closes with the reply: the lock is held by a copy of our own.
            const int fd = ::fcntl(reply.value().fileDescriptor(), F_DUPFD_CLOEXEC, 0);
            if (fd < 0) return done(std::nullopt);
            done(Handle(fd));
        });
        return;
    }
    const QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return done(std::nullopt);
    QDBusMessage call = QDBusMessage::createMethodCall("org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
                                                       "org.freedesktop.ScreenSaver", "Inhibit");
    call << QString::fromLatin1(who) << QString::fromStdString(reason);
    callAsync(bus, call, [done = std::move(done)](const QDBusPendingCall& pending) {
        QDBusPendingReply<uint> reply(pending);
        if (reply.isError()) return done(std::nullopt);
        done(Handle(reply.value()));
    });
}

void LinuxPowerAssertions::release(Kind kind, Handle handle) {
    if (kind == Kind::idleSystemSleep) {
        ::close(int(handle));
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall("org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
                                                       "org.freedesktop.ScreenSaver", "UnInhibit");
    call << uint(handle);
    QDBusConnection::sessionBus().send(call);
}

}  // namespace platform
