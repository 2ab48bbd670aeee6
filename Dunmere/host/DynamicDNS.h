#pragma once

#include "Kelderin/base/Queue.h"

#include <QList>
#include <QSslCertificate>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

class QNetworkAccessManager;
class QNetworkReply;

namespace dunmere {

struct DynamicDNSEnvironment {
    std::shared_ptr<kelderin::Queue> mainQueue;  // none: the Qt main thread; statuses and timers run here
    // The provider: the scheme and host of its update endpoint (the path is "/update") and its host-name suffix.
    QString endpoint = QStringLiteral("https://www.duckdns.org");
    QString suffix = QStringLiteral(".duckdns.org");
    // Certificates trusted besides the system's (a test's own responder); verification is always on.
    QList<QSslCertificate> extraCertificates;
};

// Keeps the user's DuckDNS host name pointed at this computer's public address: one HTTPS GET at once and every
// 300 s, with a short status the host shows. The token is a secret: it travels only inside the request, and no
// status or log line carries the request's address or the library's error text (which would show it).
class DynamicDNS final {
public:
    using Environment = DynamicDNSEnvironment;

    class Status {
    public:
        enum class Kind { ok, failed, off, updating };

        static Status ok(QString ip) { return {Kind::ok, std::move(ip)}; }
        static Status failed(QString reason) { return {Kind::failed, std::move(reason)}; }
        static Status off() { return {Kind::off, {}}; }
        static Status updating() { return {Kind::updating, {}}; }

        Kind kind() const { return kind_; }
        // The address of ok, the reason of failed.
        const QString& detail() const { return detail_; }
        QString text() const;
        bool operator==(const Status&) const = default;

    private:
        Status(Kind kind, QString detail) : kind_(kind), detail_(std::move(detail)) {}
        Kind kind_;
        QString detail_;
    };

    static constexpr double updateInterval = 300.0;
    // A request the provider has not answered in this time fails.
    static constexpr double requestTimeout = 30.0;
    // Only this much of an answer is read: its first two lines are all that count.
    static constexpr qint64 maxAnswerBytes = 64 * 1024;
    static inline const QString rejected = QStringLiteral("DuckDNS rejected the domain or token");

    explicit DynamicDNS(Environment environment = {});
    ~DynamicDNS();
    DynamicDNS(const DynamicDNS&) = delete;
    DynamicDNS& operator=(const DynamicDNS&) = delete;

    // Keeps the cleaned domain and token, or forgets both when either is empty. Reports nothing and leaves the
    // timer as it is; a request in flight for the previous values no longer reports.
    void configure(const QString& domain, const QString& token);
    // Reports off when not configured; else updates now and every 300 s (one timer however often started).
    void start();
    // One update now; reports off when not configured.
    void update();
    // Stops the timer, drops any request in flight, and reports off.
    void stop();

    // The full host name (domain and suffix) while configured.
    const std::optional<QString>& hostname() const { return hostname_; }
    const std::optional<QString>& domain() const { return domain_; }
    bool isConfigured() const { return domain_.has_value() && token_.has_value(); }

    // Spaces, tabs and other space separators off both ends; line breaks stay.
    static QString trimSpaces(const QString& text);
    // Letters, digits and hyphens, 1 to 63 of them: one DNS label.
    static bool isDNSLabel(const QString& text);
    // The lines of an answer, split at every line break, empty ones dropped.
    static QStringList answerLines(const QByteArray& body);
    // What an answer's body says.
    static Status judge(const QByteArray& body);

    std::function<void(const Status&)> onStatus;

private:
    struct Request;

    void finished(QNetworkReply* reply);
    void dropRequest();
    void schedule();
    void post(Status status);
    void reportNow(const Status& status);

    std::shared_ptr<kelderin::Queue> queue_;
    Environment environment_;
    std::unique_ptr<QNetworkAccessManager> network_;
    std::optional<QString> hostname_;
    std::optional<QString> domain_;
    std::optional<QString> token_;
    std::shared_ptr<kelderin::QueueTimer> timer_;
    std::unique_ptr<Request> request_;
    // Bumped by configure and stop: statuses posted before then are dropped.
    std::uint64_t generation_ = 0;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace dunmere
