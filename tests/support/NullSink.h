#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>

namespace testsupport {

// A PulseAudio null sink of the test's own on the test services' sound server, so no other test's sound mixes
// in; unloaded when it goes.
class NullSink {
public:
    explicit NullSink(QString name, const QStringList& options = {}) : name_(std::move(name)) {
        module_ = pactl(QStringList{"load-module", "module-null-sink", "sink_name=" + name_} + options);
    }
    ~NullSink() {
        if (loaded()) pactl({"unload-module", QString::fromUtf8(module_)});
    }
    NullSink(const NullSink&) = delete;
    NullSink& operator=(const NullSink&) = delete;

    bool loaded() const { return !module_.isEmpty(); }
    const QString& name() const { return name_; }

private:
    static QByteArray pactl(const QStringList& arguments) {
        QProcess process;
        process.start("pactl", arguments);
        process.waitForFinished(10000);
        return process.readAllStandardOutput().trimmed();
    }

    QString name_;
    QByteArray module_;
};

}  // namespace testsupport
