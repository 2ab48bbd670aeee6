#pragma once

#include "support/Wait.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace testsupport {

// A program of the tests (the host fixture, the fixture phone), read line by line as JSON events.
struct JsonLinesProgram {
    // `environment`: the program's whole environment (none: this process's); with one, its standard error is
    // kept in `process` rather than passed on.
    explicit JsonLinesProgram(const QString& path, const QStringList& arguments = {},
                              const std::optional<QProcessEnvironment>& environment = {}) {
        process.setProgram(path);
        process.setArguments(arguments);
        if (environment) process.setProcessEnvironment(*environment);
        process.setProcessChannelMode(environment ? QProcess::SeparateChannels : QProcess::ForwardedErrorChannel);
        process.start();
    }
    ~JsonLinesProgram() {
        if (process.state() != QProcess::NotRunning) {
            process.closeWriteChannel();
            if (!process.waitForFinished(5000)) process.kill();
            process.waitForFinished(2000);
        }
    }
    void say(const QString& line) {
        process.write(line.toUtf8() + "\n");
        process.waitForBytesWritten(1000);
    }
    // The first event not yet taken that matches, waiting up to 20 s (or as told) for it.
    std::optional<QJsonObject> next(const std::function<bool(const QJsonObject&)>& match, int milliseconds = 20000) {
        std::optional<QJsonObject> found;
        testsupport::waitFor([&] {
            while (process.canReadLine()) {
                const auto line = process.readLine();
                events.push_back(QJsonDocument::fromJson(line).object());
            }
            for (; taken < events.size(); ++taken) {
                if (match(events[taken])) {
                    found = events[taken++];
                    return true;
                }
            }
            return false;
        }, milliseconds);
        return found;
    }
    std::optional<QJsonObject> event(const QString& name) {
        return next([&](const QJsonObject& e) { return e["event"].toString() == name; });
    }
    std::optional<QJsonObject> logLine(const QString& text) {
        return next([&](const QJsonObject& e) { return e["event"].toString() == "log" && e["text"].toString() == text; });
    }
    // The kinds of the messages received so far, waiting until `count` of them came or the program ended.
    QStringList kinds(int count) {
        QStringList result;
        next([&](const QJsonObject& e) {
            if (e["event"].toString() == "message") result << e["kind"].toString();
            return result.size() >= count || e["event"].toString() == "ended";
        });
        return result;
    }

    QProcess process;
    std::vector<QJsonObject> events;
    std::size_t taken = 0;
};

// The fixture phone (`phoneProgram`, keeping its keys in `keys`) paired with `host`, a host fixture just started, and
// approved there: its session is authorized when a phone is returned; none when a step did not come.
inline std::unique_ptr<JsonLinesProgram> pairedPhone(JsonLinesProgram& host, const QString& phoneProgram,
                                                     const QString& keys) {
    const auto listening = host.event("listening");
    if (!listening) return nullptr;
    host.say("pair");
    const auto link = host.event("pairingLink");
    if (!link) return nullptr;
    auto phone = std::make_unique<JsonLinesProgram>(
        phoneProgram, QStringList{"--port", QString::number(listening->value("localPort").toInt()), "--keys", keys,
                                  "--pair", link->value("url").toString()});
    if (!host.event("approval")) return nullptr;
    host.say("approve");
    if (!host.logLine("Session authorized for Fixture Phone")) return nullptr;
    return phone;
}

}  // namespace testsupport
