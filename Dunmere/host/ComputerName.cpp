#include "Dunmere/host/ComputerName.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QSysInfo>

namespace dunmere {

std::string computerName() {
    const QDBusConnection bus = QDBusConnection::systemBus();
    if (bus.isConnected()) {
        QDBusMessage get = QDBusMessage::createMethodCall("org.freedesktop.hostname1", "/org/freedesktop/hostname1",
                                                          "org.freedesktop.DBus.Properties", "Get");
        get << QStringLiteral("org.freedesktop.hostname1") << QStringLiteral("PrettyHostname");
        // Asked once, when the host service is built; a bus without hostnamed answers at once with an error.
        const QDBusMessage reply = bus.call(get, QDBus::Block, 1000);
        if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()) {
            const QString pretty = reply.arguments().first().value<QDBusVariant>().variant().toString().trimmed();
            if (!pretty.isEmpty()) return pretty.toStdString();
        }
    }
    return QSysInfo::machineHostName().toStdString();
}

}  // namespace dunmere
