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

// The session's inhibitors that a desktop's own power manager watches: where, how to ask, how to let go.
struct SessionInhibitor {
    const char* service;
    const char* path;
    const char* interface;
    const char* release;
};
constexpr SessionInhibitor sessionManager{"org.gnome.SessionManager", "/org/gnome/SessionManager",
                                          "org.gnome.SessionManager", "Uninhibit"};
constexpr SessionInhibitor powerManagement{"org.freedesktop.PowerManagement",
                                           "/org/freedesktop/PowerManagement/Inhibit",
                                           "org.freedesktop.PowerManagement.Inhibit", "UnInhibit"};
// org.gnome.SessionManager's flags: inhibit suspending (4) and marking the session idle (8).
constexpr uint sessionManagerFlags = 4 | 8;

QDBusMessage sessionCall(const SessionInhibitor& inhibitor, const char* method) {
    QDBusMessage call = QDBusMessage::createMethodCall(inhibitor.service, inhibitor.path, inhibitor.interface, method);
    // A desktop without that service answers at once that nobody serves it, rather than starting one.
    call.setAutoStartService(false);
    return call;
}

void uninhibit(const SessionInhibitor& inhibitor, std::optional<std::uint32_t> cookie) {
    if (!cookie) return;
    QDBusMessage call = sessionCall(inhibitor, inhibitor.release);
    call << uint(*cookie);
    QDBusConnection::sessionBus().send(call);
}

void letGo(const LinuxPowerAssertions::SystemHold& hold) {
    if (hold.descriptor >= 0) ::close(hold.descriptor);
    uninhibit(sessionManager, hold.sessionManager);
    uninhibit(powerManagement, hold.powerManagement);
}

}  // namespace

LinuxPowerAssertions::LinuxPowerAssertions()
    : held_(std::make_shared<std::map<Handle, SystemHold>>()) {}

void LinuxPowerAssertions::createSystem(const std::string& reason, Created done) {
    // Three requests on their way at once; the assertion is made when the last answered, and holds whatever
    // was granted (none granted: refused).
    struct Pending {
        SystemHold hold;
        int waiting = 3;
        Created done;
    };
    auto pending = std::make_shared<Pending>();
    pending->done = std::move(done);
    const Handle handle = next_++;
    const auto answered = [pending, handle, held = std::weak_ptr(held_)] {
        if (--pending->waiting > 0) return;
        const SystemHold& hold = pending->hold;
        const auto map = held.lock();
        if (!map) {
            letGo(hold);
            return;
        }
        if (hold.descriptor < 0 && !hold.sessionManager && !hold.powerManagement) return pending->done(std::nullopt);
        map->emplace(handle, hold);
        pending->done(handle);
    };

    const QDBusConnection system = QDBusConnection::systemBus();
    if (system.isConnected()) {
        QDBusMessage call = QDBusMessage::createMethodCall("org.freedesktop.login1", "/org/freedesktop/login1",
                                                           "org.freedesktop.login1.Manager", "Inhibit");
        call << QStringLiteral("idle") << QString::fromLatin1(who) << QString::fromStdString(reason)
             << QStringLiteral("block");
        callAsync(system, call, [pending, answered](const QDBusPendingCall& call) {
            QDBusPendingReply<QDBusUnixFileDescriptor> reply(call);
            // The reply's descriptor closes with the reply: the lock is held by a copy of our own.
            if (!reply.isError() && reply.value().isValid())
                pending->hold.descriptor = ::fcntl(reply.value().fileDescriptor(), F_DUPFD_CLOEXEC, 0);
            answered();
        });
    } else {
        answered();
    }

    const QDBusConnection session = QDBusConnection::sessionBus();
    if (!session.isConnected()) {
        answered();
        answered();
        return;
    }
    QDBusMessage gnome = sessionCall(sessionManager, "Inhibit");
    gnome << QString::fromLatin1(who) << uint(0) << QString::fromStdString(reason) << sessionManagerFlags;
    callAsync(session, gnome, [pending, answered](const QDBusPendingCall& call) {
        QDBusPendingReply<uint> reply(call);
        if (!reply.isError()) pending->hold.sessionManager = reply.value();
        answered();
    });
    QDBusMessage power = sessionCall(powerManagement, "Inhibit");
    power << QString::fromLatin1(who) << QString::fromStdString(reason);
    callAsync(session, power, [pending, answered](const QDBusPendingCall& call) {
        QDBusPendingReply<uint> reply(call);
        if (!reply.isError()) pending->hold.powerManagement = reply.value();
        answered();
    });
}

void LinuxPowerAssertions::create(Kind kind, const std::string& reason, Created done) {
    if (kind == Kind::idleSystemSleep) return createSystem(reason, std::move(done));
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
        const auto found = held_->find(handle);
        if (found == held_->end()) return;
        letGo(found->second);
        held_->erase(found);
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall("org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
                                                       "org.freedesktop.ScreenSaver", "UnInhibit");
    call << uint(handle);
    QDBusConnection::sessionBus().send(call);
}

}  // namespace platform
