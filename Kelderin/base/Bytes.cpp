#include "Kelderin/base/Bytes.h"

#include <QByteArray>

namespace kelderin {

QByteArray toQByteArray(ByteView bytes) {
    return QByteArray(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size()));
}

Bytes fromQByteArray(const QByteArray& bytes) {
    const auto* begin = reinterpret_cast<const std::uint8_t*>(bytes.constData());
    return Bytes(begin, begin + bytes.size());
}

}  // namespace kelderin
