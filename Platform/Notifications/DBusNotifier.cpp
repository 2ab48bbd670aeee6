#include "Platform/Notifications/Notifier.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QTimer>
#include <QVariantMap>

#include <algorithm>

namespace platform {

namespace {

constexpr const char* serviceName = "org.freedesktop.Notifications";
constexpr const char* objectPath = "/org/freedesktop/Notifications";
constexpr const char* interfaceName = "org.freedesktop.Notifications";

QDBusMessage notificationsCall(const char* method) {
    return QDBusMessage::createMethodCall(serviceName, objectPath, interfaceName, method);
}

}  // namespace

// Receives the server's signals for one notifier. Connected by the well-known name, so QtDBus delivers only
// what that name's owner sends: an empty sender would let any client on the bus press "Allow".
class NotificationSignals final : public QObject {
    Q_OBJECT
public:
    explicit NotificationSignals(DBusNotifier& notifier) : notifier_(notifier) {
        QDBusConnection bus = QDBusConnection::sessionBus();
        bus.connect(serviceName, objectPath, interfaceName, "ActionInvoked", this,
                    SLOT(actionInvoked(uint, QString)));
        bus.connect(serviceName, objectPath, interfaceName, "NotificationClosed", this,
                    SLOT(notificationClosed(uint, uint)));
    }

public Q_SLOTS:
    void actionInvoked(uint serverId, const QString& action) {
        notifier_.actionInvoked(serverId, action.toStdString());
    }
    void notificationClosed(uint serverId, uint) { notifier_.notificationClosed(serverId); }

private:
    DBusNotifier& notifier_;
};

DBusNotifier::DBusNotifier() = default;
DBusNotifier::~DBusNotifier() = default;

std::shared_ptr<DBusNotifier> DBusNotifier::shared() {
    // Never destroyed: its QObjects must not outlive the bus connection into static destruction.
    static const auto* const notifier = new std::shared_ptr<DBusNotifier>(std::make_shared<DBusNotifier>());
    return *notifier;
}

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
        sound_ = !reply.isError() && reply.value().contains(QStringLiteral("sound"));
        auto waiting = std::move(waiting_);
        waiting_.clear();
        for (const auto& notice : waiting) send(notice.title, notice.body, notice.question);
    });
}

void DBusNotifier::post(const std::string& title, const std::string& body) {
    if (markup_ == Markup::unknown) prepare();
    if (markup_ == Markup::asking) {
        waiting_.push_back({title, body, 0});
        return;
    }
    send(title, body, 0);
}

void DBusNotifier::ask(QObject* owner, const std::string& id, const std::string& title, const std::string& body,
                       std::function<void(bool allow)> answer) {
    if (!QDBusConnection::sessionBus().isConnected()) return;
    if (!listener_) listener_ = std::make_unique<NotificationSignals>(*this);
    const std::uint64_t key = nextQuestion_++;
    questions_.emplace(key, Question{owner, id, std::move(answer), std::nullopt, title, body});
    if (markup_ == Markup::unknown) prepare();
    if (markup_ == Markup::asking) {
        waiting_.push_back({title, body, key});
        return;
    }
    send(title, body, key);
}

void DBusNotifier::withdraw(QObject* owner, const std::string& id) {
    for (auto it = questions_.begin(); it != questions_.end();) {
        if (it->second.owner != owner || it->second.id != id) {
            ++it;
            continue;
        }
        // Not yet shown: the reply to Notify finds the question gone and closes the notice then.
        if (it->second.serverId) {
            QDBusMessage call = notificationsCall("CloseNotification");
            call << uint(*it->second.serverId);
            QDBusConnection::sessionBus().send(call);
        }
        it = questions_.erase(it);
    }
}

DBusNotifier::Questions::iterator DBusNotifier::questionShownAs(std::uint32_t serverId) {
    const auto found = std::find_if(questions_.begin(), questions_.end(),
                                    [&](const auto& entry) { return entry.second.serverId == serverId; });
    if (found == questions_.end() || found->second.owner) return found;
    // Its window is gone: nobody is left to answer, or to withdraw it.
    questions_.erase(found);
    return questions_.end();
}

void DBusNotifier::actionInvoked(std::uint32_t serverId, const std::string& action) {
    // Only the two buttons answer; the default action (a click on the notice) leaves the question open.
    if (action != allowAction && action != denyAction) return;
    const auto found = questionShownAs(serverId);
    if (found == questions_.end()) return;
    // The answer withdraws the question through its owner, which closes its notices.
    const auto answer = found->second.answer;
    answer(action == allowAction);
}

void DBusNotifier::notificationClosed(std::uint32_t serverId) {
    const auto found = questionShownAs(serverId);
    if (found == questions_.end()) return;
    // Still open: the question comes back until it is answered or withdrawn.
    found->second.serverId.reset();
    QTimer::singleShot(reshowDelayMs, &context_, [this, key = found->first] {
        const auto open = questions_.find(key);
        if (open == questions_.end() || open->second.serverId) return;
        if (!open->second.owner) {
            questions_.erase(open);
            return;
        }
        send(open->second.title, open->second.body, key);
    });
}

void DBusNotifier::send(const std::string& title, const std::string& body, std::uint64_t question) {
    const std::string shown = markup_ == Markup::no ? body : escapeMarkup(body);
    QStringList actions;
    QVariantMap hints;
    int expiry = -1;
    if (question != 0) {
        if (!questions_.contains(question)) return;  // withdrawn while the capabilities were asked
        actions << QString::fromLatin1(allowAction) << QStringLiteral("Allow") << QString::fromLatin1(denyAction)
                << QStringLiteral("Deny");
        expiry = 0;
        if (sound_) hints.insert(QStringLiteral("sound-name"), QString::fromLatin1(soundName));
    }
    QDBusMessage call = notificationsCall("Notify");
    call << QString::fromLatin1(appName) << uint(0) << QString() << QString::fromStdString(title)
         << QString::fromStdString(shown) << actions << hints << expiry;
    if (question == 0) {
        QDBusConnection::sessionBus().send(call);
        return;
    }
    auto* watcher = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(call, 25000), &context_);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, &context_,
                     [this, question](QDBusPendingCallWatcher* done) {
                         QDBusPendingReply<uint> reply(*done);
                         done->deleteLater();
                         if (reply.isError()) {
                             questions_.erase(question);
                             return;
                         }
                         const auto found = questions_.find(question);
                         if (found != questions_.end()) {
                             found->second.serverId = reply.value();
                             return;
                         }
                         QDBusMessage close = notificationsCall("CloseNotification");
                         close << reply.value();
                         QDBusConnection::sessionBus().send(close);
                     });
}

}  // namespace platform

#include "DBusNotifier.moc"
