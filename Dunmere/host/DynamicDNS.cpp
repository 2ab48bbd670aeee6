#include "Dunmere/host/DynamicDNS.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslConfiguration>
#include <QStringDecoder>
#include <QUrl>

namespace dunmere {

struct DynamicDNS::Request {
    QNetworkReply* reply = nullptr;  // deleted with deleteLater once let go
    QObject context;                 // our connections to the reply end with the request
    QByteArray body;
    bool cut = false;       // the answer ran past maxAnswerBytes: the part read is judged
    bool timedOut = false;
    std::shared_ptr<kelderin::QueueTimer> deadline;
};

namespace {

// Fixed texts for what went wrong below HTTP. The library's own error text holds the request's whole address,
// token included, so it is never shown.
QString describe(QNetworkReply::NetworkError error) {
    switch (error) {
    case QNetworkReply::ConnectionRefusedError: return QStringLiteral("connection refused");
    case QNetworkReply::RemoteHostClosedError: return QStringLiteral("the server closed the connection");
    case QNetworkReply::HostNotFoundError: return QStringLiteral("server not found");
    case QNetworkReply::TimeoutError: return QStringLiteral("the request timed out");
    case QNetworkReply::SslHandshakeFailedError: return QStringLiteral("secure connection failed");
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::UnknownNetworkError: return QStringLiteral("no network connection");
    case QNetworkReply::ProxyConnectionRefusedError:
    case QNetworkReply::ProxyConnectionClosedError:
    case QNetworkReply::ProxyNotFoundError:
    case QNetworkReply::ProxyTimeoutError:
    case QNetworkReply::ProxyAuthenticationRequiredError: return QStringLiteral("proxy error");
    default: return QStringLiteral("network error");
    }
}

bool isLineBreak(char16_t c) {
    return c == u'\n' || c == u'\v' || c == u'\f' || c == u'\r' || c == u'\u0085' || c == u'\u2028' ||
           c == u'\u2029';
}

bool isSpace(QChar c) { return c == u'\t' || c.category() == QChar::Separator_Space; }

}  // namespace

QString DynamicDNS::Status::text() const {
    switch (kind_) {
    case Kind::ok: return QStringLiteral("Hostname points at ") + detail_;
    case Kind::failed: return QStringLiteral("Dynamic DNS failed: ") + detail_;
    case Kind::off: return QStringLiteral("Dynamic DNS off");
    case Kind::updating: return QStringLiteral("Updating hostname\u2026");
    }
    return {};
}

DynamicDNS::DynamicDNS(Environment environment)
    : queue_(environment.mainQueue ? environment.mainQueue : kelderin::Queue::sharedMain()),
      environment_(std::move(environment)),
      network_(std::make_unique<QNetworkAccessManager>()) {
    // Nothing of one request outlives it: no cache, and cookies are neither sent nor kept (per request below).
    network_->setCache(nullptr);
}

DynamicDNS::~DynamicDNS() {
    dropRequest();
    if (timer_) timer_->cancel();
}

QString DynamicDNS::trimSpaces(const QString& text) {
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && isSpace(text[begin])) ++begin;
    while (end > begin && isSpace(text[end - 1])) --end;
    return text.mid(begin, end - begin);
}

bool DynamicDNS::isDNSLabel(const QString& text) {
    if (text.isEmpty() || text.size() > 63) return false;
    for (QChar c : text) {
        const char16_t u = c.unicode();
        const bool allowed = (u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z') || (u >= u'0' && u <= u'9') ||
                             u == u'-';
        if (!allowed) return false;
    }
    return true;
}

void DynamicDNS::configure(const QString& domain, const QString& token) {
    QString cleanDomain = trimSpaces(domain);
    cleanDomain.remove(environment_.suffix, Qt::CaseSensitive);
    cleanDomain = cleanDomain.toLower();
    const QString cleanToken = trimSpaces(token);

    // Whatever was in flight was for the previous values.
    ++generation_;
    dropRequest();
    if (cleanDomain.isEmpty() || cleanToken.isEmpty()) {
        domain_.reset();
        token_.reset();
        hostname_.reset();
        return;
    }
    domain_ = cleanDomain;
    token_ = cleanToken;
    hostname_ = cleanDomain + environment_.suffix;
}

void DynamicDNS::start() {
    if (!isConfigured()) {
        reportNow(Status::off());
        return;
    }
    schedule();
    update();
}

void DynamicDNS::schedule() {
    if (timer_) timer_->cancel();
    std::weak_ptr<int> alive = alive_;
    timer_ = queue_->postAfter(updateInterval, [this, alive] {
        if (alive.expired()) return;
        schedule();
        update();
    });
}

void DynamicDNS::update() {
    if (!isConfigured()) {
        reportNow(Status::off());
        return;
    }
    post(Status::updating());

    // The domain goes into the query as it is, so it must be one label: a dot or comma would name other domains.
    QUrl url(environment_.endpoint + QStringLiteral("/update"));
    if (!isDNSLabel(*domain_) || !url.isValid() || url.host().isEmpty()) {
        post(Status::failed(QStringLiteral("bad hostname")));
        return;
    }
    // Percent-encoded by hand: the query API leaves "+" as it is, which the server would read as a space.
    const QByteArray query = "domains=" + QUrl::toPercentEncoding(*domain_) + "&token=" +
                             QUrl::toPercentEncoding(*token_) + "&ip=&verbose=true";
    url.setQuery(QString::fromLatin1(query), QUrl::StrictMode);

    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::AuthenticationReuseAttribute, QNetworkRequest::Manual);
    // The token goes to the configured host only, never on to wherever a redirect points.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
    if (!environment_.extraCertificates.isEmpty()) tls.addCaCertificates(environment_.extraCertificates);
    request.setSslConfiguration(tls);

    // A newer update replaces one still waiting.
    dropRequest();
    request_ = std::make_unique<Request>();
    QNetworkReply* reply = network_->get(request);
    request_->reply = reply;
    QObject::connect(reply, &QNetworkReply::readyRead, &request_->context, [this, reply] {
        if (!request_ || request_->reply != reply || request_->cut) return;
        request_->body += reply->read(maxAnswerBytes - request_->body.size());
        if (request_->body.size() >= maxAnswerBytes) {
            request_->cut = true;
            reply->abort();
        }
    });
    QObject::connect(reply, &QNetworkReply::finished, &request_->context, [this, reply] { finished(reply); });
    std::weak_ptr<int> alive = alive_;
    request_->deadline = queue_->postAfter(requestTimeout, [this, alive, reply] {
        if (alive.expired() || !request_ || request_->reply != reply) return;
        request_->timedOut = true;
        reply->abort();
    });
}

void DynamicDNS::finished(QNetworkReply* reply) {
    if (!request_ || request_->reply != reply) return;
    std::unique_ptr<Request> done = std::move(request_);
    if (done->deadline) done->deadline->cancel();
    if (!done->cut) done->body += reply->read(maxAnswerBytes - done->body.size());
    // An HTTP status, even 404 or 500, is an answer: its body decides. Only a failure to get one is an error.
    const bool answered = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid();
    const QNetworkReply::NetworkError error = reply->error();
    reply->deleteLater();

    if (done->timedOut)
        post(Status::failed(describe(QNetworkReply::TimeoutError)));
    else if (answered || done->cut || error == QNetworkReply::NoError)
        post(judge(done->body));
    else
        post(Status::failed(describe(error)));
}

QStringList DynamicDNS::answerLines(const QByteArray& body) {
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(body);
    if (decoder.hasError()) text.clear();
    QStringList lines;
    qsizetype start = 0;
    for (qsizetype i = 0; i <= text.size(); ++i) {
        if (i == text.size() || isLineBreak(text[i].unicode())) {
            if (i > start) lines.append(text.mid(start, i - start));
            start = i + 1;
        }
    }
    return lines;
}

DynamicDNS::Status DynamicDNS::judge(const QByteArray& body) {
    const QStringList lines = answerLines(body);
    if (lines.isEmpty() || lines.front() != QStringLiteral("OK")) return Status::failed(rejected);
    return Status::ok(lines.size() > 1 ? lines[1] : QStringLiteral("updated"));
}

void DynamicDNS::stop() {
    if (timer_) timer_->cancel();
    timer_.reset();
    ++generation_;
    dropRequest();
    reportNow(Status::off());
}

void DynamicDNS::dropRequest() {
    if (!request_) return;
    std::unique_ptr<Request> dropped = std::move(request_);
    if (dropped->deadline) dropped->deadline->cancel();
    // Our connections go first, so the abort reports nothing.
    QObject::disconnect(dropped->reply, nullptr, &dropped->context, nullptr);
    dropped->reply->abort();
    dropped->reply->deleteLater();
}

void DynamicDNS::post(Status status) {
    std::weak_ptr<int> alive = alive_;
    queue_->post([this, alive, generation = generation_, status = std::move(status)] {
        if (alive.expired() || generation != generation_ || !onStatus) return;
        // A copy: the owner may release the updater from inside its callback.
        const auto callback = onStatus;
        callback(status);
    });
}

void DynamicDNS::reportNow(const Status& status) {
    if (onStatus) onStatus(status);
}

}  // namespace dunmere
