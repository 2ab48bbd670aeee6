#pragma once

#include "Kelderin/security/TrustedDevice.h"

#include <QObject>
#include <QString>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

// What the window's widget tests share: a paired device made from a seed, and finding a widget by its name.
namespace widgettest {

inline kelderin::TrustedDevice device(const std::string& name, std::uint8_t seed) {
    kelderin::Bytes key(65, seed);
    key[0] = 4;
    return kelderin::TrustedDevice(key, name, kelderin::Date{});
}

// The child with that object name; a test fails (and gets null) when there is none.
template <typename T>
T* named(QObject* root, const QString& name) {
    T* found = root->findChild<T*>(name);
    EXPECT_NE(found, nullptr) << name.toStdString();
    return found;
}

}  // namespace widgettest
