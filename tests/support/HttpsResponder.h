#pragma once

#include <QHash>
#include <QHostAddress>
#include <QRandomGenerator>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <memory>
#include <stdexcept>

namespace testsupport {

// A self-signed certificate and its key for 127.0.0.1, made fresh for each test run.
struct SelfSignedCertificate {
    QSslCertificate certificate;
    QSslKey key;

    static SelfSignedCertificate make() {
        using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
        using Cert = std::unique_ptr<X509, decltype(&X509_free)>;
        using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;
        Key pkey(EVP_EC_gen("P-256"), EVP_PKEY_free);
        Cert x509(X509_new(), X509_free);
        if (!pkey || !x509) throw std::runtime_error("SelfSignedCertificate: no key");
        X509_set_version(x509.get(), 2);
        ASN1_INTEGER_set(X509_get_serialNumber(x509.get()), long(QRandomGenerator::global()->bounded(1, 1 << 30)));
        X509_gmtime_adj(X509_getm_notBefore(x509.get()), -3600);
        X509_gmtime_adj(X509_getm_notAfter(x509.get()), 86400);
        X509_set_pubkey(x509.get(), pkey.get());
        X509_NAME* name = X509_get_subject_name(x509.get());
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1,
                                   -1, 0);
        X509_set_issuer_name(x509.get(), name);
        X509V3_CTX context;
        X509V3_set_ctx_nodb(&context);
        X509V3_set_ctx(&context, x509.get(), x509.get(), nullptr, nullptr, 0);
        X509_EXTENSION* altName = X509V3_EXT_conf_nid(nullptr, &context, NID_subject_alt_name, "IP:127.0.0.1");
        X509_add_ext(x509.get(), altName, -1);
        X509_EXTENSION_free(altName);
        if (X509_sign(x509.get(), pkey.get(), EVP_sha256()) == 0) throw std::runtime_error("SelfSignedCertificate: sign");

        Bio certPem(BIO_new(BIO_s_mem()), BIO_free);
        Bio keyPem(BIO_new(BIO_s_mem()), BIO_free);
        PEM_write_bio_X509(certPem.get(), x509.get());
        PEM_write_bio_PrivateKey(keyPem.get(), pkey.get(), nullptr, nullptr, 0, nullptr, nullptr);
        auto read = [](BIO* bio) {
            char* data = nullptr;
            const long size = BIO_get_mem_data(bio, &data);
            return QByteArray(data, size);
        };
        return {QSslCertificate(read(certPem.get()), QSsl::Pem), QSslKey(read(keyPem.get()), QSsl::Ec, QSsl::Pem)};
    }
};

// An HTTPS server on 127.0.0.1 that records each request's first line and answers with the scripted status and
// body, or, when silent, never answers.
class HttpsResponder {
public:
    explicit HttpsResponder(SelfSignedCertificate identity = SelfSignedCertificate::make())
        : identity_(std::move(identity)) {
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.setLocalCertificate(identity_.certificate);
        tls.setPrivateKey(identity_.key);
        tls.setPeerVerifyMode(QSslSocket::VerifyNone);
        server_.setSslConfiguration(tls);
        QObject::connect(&server_, &QTcpServer::pendingConnectionAvailable, [this] { accept(); });
        if (!server_.listen(QHostAddress::LocalHost, 0)) throw std::runtime_error("HttpsResponder: cannot listen");
    }

    QString endpoint() const { return QStringLiteral("https://127.0.0.1:%1").arg(server_.serverPort()); }
    const QSslCertificate& certificate() const { return identity_.certificate; }

    int status = 200;
    QByteArray body = "OK";
    bool silent = false;
    QList<QByteArray> requestLines;

private:
    void accept() {
        while (QTcpSocket* socket = server_.nextPendingConnection()) {
            QObject::connect(socket, &QTcpSocket::disconnected, socket, [this, socket] {
                heads_.remove(socket);
                socket->deleteLater();
            });
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                QByteArray& head = heads_[socket];
                head += socket->readAll();
                if (!head.contains("\r\n\r\n")) return;
                requestLines.append(head.left(head.indexOf("\r\n")));
                heads_.remove(socket);
                if (silent) return;
                socket->write("HTTP/1.1 " + QByteArray::number(status) + " Scripted\r\nContent-Type: text/plain\r\n" +
                              "Content-Length: " + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" +
                              body);
                socket->disconnectFromHost();
            });
        }
    }

    SelfSignedCertificate identity_;
    QHash<QTcpSocket*, QByteArray> heads_;  // before the server: its sockets still signal while it goes
    QSslServer server_;
};

}  // namespace testsupport
