#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>

namespace testsupport {

// Points an environment variable elsewhere for one test (a null value unsets it), and back after it.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const QString& value) : ScopedEnv(name) { qputenv(name, value.toUtf8()); }
    ScopedEnv(const char* name, const char* value) : ScopedEnv(name) {
        if (value) qputenv(name, value);
        else qunsetenv(name);
    }
    ~ScopedEnv() {
        if (saved_.isNull()) qunsetenv(name_);
        else qputenv(name_, saved_);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    explicit ScopedEnv(const char* name) : name_(name), saved_(qgetenv(name)) {}

    const char* name_;
    QByteArray saved_;
};

// A home of its own for one test: HOME and the XDG config, state and data folders under `root`.
struct ScopedHome {
    explicit ScopedHome(const QString& root)
        : config("XDG_CONFIG_HOME", root + "/config"),
          state("XDG_STATE_HOME", root + "/state"),
          data("XDG_DATA_HOME", root + "/data"),
          home("HOME", root + "/home") {}
    ScopedEnv config, state, data, home;
};

}  // namespace testsupport
