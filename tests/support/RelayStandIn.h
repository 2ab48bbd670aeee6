#pragma once

#include "support/Wait.h"

#include <QProcess>
#include <QStringList>
#include <QUrl>

#include <optional>

namespace testsupport {

// Runs tests/support/relay-standin.js (node, with the npm "ws" package from tests/tools): a relay that
// routes /v1/<room>/<role>, says "go" to a parked socket when a phone arrives and joins the phone with the
// mac socket. Its interface is described at the top of the script. It runs until this object goes.
struct RelayStandInOptions {
    // A fixed port, to restart the relay on the same address; 0 picks a free one.
    quint16 port = 0;
    // PEM files: serve wss with this certificate.
    QString certificate{};
    QString key{};
    int macTimeoutMs = 10000;
};

class RelayStandIn {
public:
    using Options = RelayStandInOptions;

    explicit RelayStandIn(Options options = {}) : tls_(!options.certificate.isEmpty()) {
        QStringList arguments{OSTREL_SOURCE_DIR "/tests/support/relay-standin.js", "--port",
                              QString::number(options.port), "--mac-timeout", QString::number(options.macTimeoutMs)};
        if (tls_) arguments << "--tls" << options.certificate << options.key;
        process_.start("node", arguments);
    }
    ~RelayStandIn() { quit(); }

    // Ends the relay: every socket it holds is dropped.
    void quit() {
        if (process_.state() == QProcess::NotRunning) return;
        process_.closeWriteChannel();
        if (!process_.waitForFinished(3000)) process_.kill();
        process_.waitForFinished(3000);
    }

    // Waits for the relay to listen; false when it did not start (errors() then says why).
    bool started() {
        if (port_) return true;
        if (!process_.waitForStarted(5000)) return false;
        if (!waitFor([&] { return process_.canReadLine(); })) return false;
        port_ = process_.readLine().trimmed().toUShort();
        return port_ != 0;
    }
    quint16 port() const { return port_; }
    // The relay base URL the host is given.
    QUrl base() const { return QUrl(QString("%1://127.0.0.1:%2").arg(tls_ ? "wss" : "ws").arg(port_)); }

    // One command line of the script's interface ("refuse 4029", "send <room> wait text GO", ...); waits until
    // the relay has carried it out.
    bool command(const QString& line) {
        process_.write((line + "\n").toUtf8());
        const QString word = line.section(' ', 0, 0);
        return waitForEvent("done " + word);
    }

    // Waits until this event line ("open <room> wait", "closed <room> phone 4004") has been printed; each
    // call consumes one occurrence.
    bool waitForEvent(const QString& line, int milliseconds = 20000) {
        return waitFor([&] {
            read();
            const auto found = pending_.indexOf(line);
            if (found < 0) return false;
            pending_.removeAt(found);
            return true;
        }, milliseconds);
    }
    // Every event line printed so far, in order.
    QStringList events() {
        read();
        return events_;
    }
    int count(const QString& line) { return int(events().count(line)); }
    QString errors() { return process_.readAllStandardError(); }

private:
    void read() {
        while (process_.canReadLine()) {
            const QString line = QString::fromUtf8(process_.readLine()).trimmed();
            events_ << line;
            pending_ << line;
        }
    }

    QProcess process_;
    bool tls_;
    quint16 port_ = 0;
    QStringList events_, pending_;
};

}  // namespace testsupport
