#include "Kelderin/routes/Relay.h"

#include "Kelderin/base/Hex.h"
#include "Kelderin/security/Crypto.h"
#include "Kelderin/security/Labels.h"

#include <QHostAddress>

namespace kelderin::Relay {

namespace {

bool isLoopback(const QString& host) {
    if (host == QLatin1String("localhost")) return true;  // QUrl gives the host in lower case
    QHostAddress address;
    return address.setAddress(host) && address.isLoopback();
}

}  // namespace

bool isSetUp(const QUrl& baseURL) {
    if (!baseURL.isValid() || baseURL.host().isEmpty()) return false;
    if (baseURL.scheme() == QLatin1String("wss")) return true;
    return baseURL.scheme() == QLatin1String("ws") && isLoopback(baseURL.host());
}

std::string roomID(ByteView linkKey) {
    const auto label = reinterpret_cast<const std::uint8_t*>(Labels::relayRoom.data());
    return Hex::encode(Crypto::hmacSha256(linkKey, ByteView(label, Labels::relayRoom.size())));
}

std::optional<QUrl> url(const QUrl& baseURL, std::string_view room, Role role) {
    if (!isSetUp(baseURL)) return std::nullopt;
    QString path = baseURL.path();
    while (path.endsWith('/')) path.chop(1);
    path += QStringLiteral("/v1/") + QString::fromUtf8(room.data(), qsizetype(room.size())) + '/' +
            QString::fromUtf8(rawValue(role).data(), qsizetype(rawValue(role).size()));
    QUrl address = baseURL;
    address.setPath(path, QUrl::DecodedMode);
    return address;
}

}  // namespace kelderin::Relay
