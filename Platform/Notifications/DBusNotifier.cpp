#include "Platform/Notifications/Notifier.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QVariantMap>

namespace platform {

namespace {

QDBusMessage notificationsCall(const char* method) {
    return QDBusMessage::createMethodCall("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                          "org.freedesktop.Notifications", method);
}

}  // namespace

std::string DBusNotifier::escapeMarkup(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        default: out += c;
        }
    }
    return out;
}

void DBusNotifier::prepare() {
    if (markup_ != Markup::unknown) return;
    const QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return;
    markup_ = Markup::asking;
    auto* watcher =
        new QDBusPendingCallWatcher(bus.asyncCall(notificationsCall("GetCapabilities"), 5000), &context_);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, &context_, [this](QDBusPendingCallWatcher* done) {
        QDBusPendingReply<QStringList> reply(*done);
        done->deleteLater();
        // No answer: ask again before the next notice, and escape meanwhile, which is safe either way.
        markup_ = reply.isError() ? Markup::unknown
                                  : (reply.value().contains(QStringLiteral("body-markup")) ? Markup::yes : Markup::no);
        auto waiting = std::move(waiting_);
        waiting_.clear();
        for (const auto& notice : waiting) send(notice.title, notice.body);
    });
}

void DBusNotifier::post(const std::string& title, const std::string& body) {
    if (markup_ == Markup::unknown) prepare();
    if (markup_ == Markup::asking) {
        waiting_.push_back({title, body});
        return;
    }
    send(title, body);
}

void DBusNotifier::send(const std::string& title, const std::string& body) {
    const std::string shown = markup_ == Markup::no ? body : escapeMarkup(body);
    QDBusMessage call = notificationsCall("Notify");
    call << QString::fromLatin1(appName) << uint(0) << QString() << QString::fromStdString(title)
         << QString::fromStdString(shown) << QStringList() << QVariantMap() << int(-1);
    QDBusConnection::sessionBus().send(call);
}

}  // namespace platform
