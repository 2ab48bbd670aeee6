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

void DBusNotifier::postTagged(const std::string& title, const std::string& body, const std::string& tag) {
    const QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return;
    if (markup_ == Markup::unknown) prepare();
    // Escaped unless the server is known to show bodies as they are: safe while its answer is out.
    const std::string shown = markup_ == Markup::no ? body : escapeMarkup(body);
    QDBusMessage call = notificationsCall("Notify");
    call << QString::fromLatin1(appName) << uint(0) << QString() << QString::fromStdString(title)
         << QString::fromStdString(shown) << QStringList() << QVariantMap() << int(-1);
    tagged_[tag] = 0;
    withdrawnEarly_.erase(tag);
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, 5000), &context_);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, &context_,
                     [this, tag](QDBusPendingCallWatcher* done) {
                         QDBusPendingReply<uint> reply(*done);
                         done->deleteLater();
                         const auto entry = tagged_.find(tag);
                         const bool early = withdrawnEarly_.erase(tag) > 0;
                         if (reply.isError() || reply.value() == 0) {
                             if (entry != tagged_.end() && entry->second == 0) tagged_.erase(entry);
                             return;
                         }
                         if (early) {
                             QDBusMessage close = notificationsCall("CloseNotification");
                             close << reply.value();
                             QDBusConnection::sessionBus().send(close);
                             return;
                         }
                         if (entry != tagged_.end()) entry->second = reply.value();
                     });
}

void DBusNotifier::withdraw(const std::string& tag) {
    const auto entry = tagged_.find(tag);
    if (entry == tagged_.end()) return;
    if (entry->second == 0) {
        withdrawnEarly_.insert(tag);
    } else {
        QDBusMessage close = notificationsCall("CloseNotification");
        close << entry->second;
        QDBusConnection::sessionBus().send(close);
    }
    tagged_.erase(entry);
}

}  // namespace platform
