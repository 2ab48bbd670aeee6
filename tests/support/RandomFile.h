#pragma once

#include <QCryptographicHash>
#include <QFile>
#include <QRandomGenerator>
#include <QString>

#include <gtest/gtest.h>

namespace testsupport {

// Writes `size` random bytes to `path` and returns their SHA-256, to check a copy of the file against.
inline QByteArray writeRandomFile(const QString& path, qsizetype size) {
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(bytes.data()), bytes.size() / 4);
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size()) << path.toStdString();
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256);
}

}  // namespace testsupport
