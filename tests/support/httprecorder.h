// A real HTTP server on loopback for the alert tests: plain or TLS, on its
// own thread, recording each request's method, path, headers and body and
// answering with a chosen status, never answering at all, or answering
// with a body that never ends.
#pragma once

#include "tests/support/testcerts.h"
#include "tests/support/testsupport.h"

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QPair>
#include <QPointer>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpServer>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

namespace QvTest {

/** Every new TLS socket of this process trusts the certificate. */
inline void TrustInThisProcess(const TestCertificate &certificate)
{
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.addCaCertificates(QSslCertificate::fromPath(certificate.certificatePath));
    QSslConfiguration::setDefaultConfiguration(configuration);
}

struct TRecordedRequest
{
    QByteArray method;
    QByteArray path;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;

    /** The value of the first header of this name (case ignored). */
    QByteArray Header(const QByteArray &name) const
    {
        for (const auto &header : headers)
            if (header.first.compare(name, Qt::CaseInsensitive) == 0)
                return header.second;
        return QByteArray();
    }
};

class THttpRecorder : private QThread
{
public:
    /** status 0: accept and read the request, never answer. kHeldOpen:
     *  answer 200 with a chunked body of which a byte comes every second
     *  and whose end never comes, so the sender waits until the connection
     *  ends or its own bound passes. kTrickledBody: answer 200 with
     *  "Content-Length: 100000" at once, then one byte of the body a
     *  second. With a certificate the server speaks TLS. */
    static constexpr int kHeldOpen = -1;
    static constexpr int kTrickledBody = -2;
    explicit THttpRecorder(int status, const TestCertificate *certificate = nullptr)
        : m_status(status)
    {
        if (certificate) {
            QFile cert(certificate->certificatePath);
            QFile key(certificate->keyPath);
            if (cert.open(QIODevice::ReadOnly) && key.open(QIODevice::ReadOnly)) {
                m_certificate = QSslCertificate(cert.readAll());
                m_key = QSslKey(key.readAll(), QSsl::Rsa);
                m_tls = true;
            }
        }
        start();
        std::unique_lock<std::mutex> lock(m_mutex);
        m_readyChanged.wait(lock, [this] { return m_ready; });
    }

    ~THttpRecorder() override
    {
        quit();
        wait();
        // Taken once more so the requests recorded on the server thread are
        // released here through the same lock.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_requests.clear();
    }

    quint16 Port() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_port;
    }

    QList<TRecordedRequest> Requests() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_requests;
    }

private:
    class TServer : public QTcpServer
    {
    public:
        explicit TServer(THttpRecorder &owner) : m_owner(owner) {}

    protected:
        void incomingConnection(qintptr descriptor) override
        {
            auto *socket = new QSslSocket(this);
            socket->setSocketDescriptor(descriptor);
            auto *buffer = new QByteArray;
            QObject::connect(socket, &QObject::destroyed, [buffer] { delete buffer; });
            QObject::connect(socket, &QSslSocket::readyRead, socket, [this, socket, buffer] {
                *buffer += socket->readAll();
                m_owner.Consume(*socket, *buffer);
            });
            QObject::connect(socket, &QSslSocket::disconnected, socket, &QObject::deleteLater);
            if (m_owner.m_tls) {
                socket->setLocalCertificate(m_owner.m_certificate);
                socket->setPrivateKey(m_owner.m_key);
                socket->startServerEncryption();
            }
        }

    private:
        THttpRecorder &m_owner;
    };

    void run() override
    {
        TServer server(*this);
        server.listen(QHostAddress::LocalHost, 0);
        QList<QPointer<QSslSocket>> held;
        QTimer trickle;
        m_held = &held;
        QObject::connect(&trickle, &QTimer::timeout, [&held] {
            for (const QPointer<QSslSocket> &socket : qAsConst(held))
                if (socket)
                    socket->write(socket->property("trickledBody").toBool() ? "x" : "1\r\nx\r\n");
        });
        trickle.start(1000);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_port = server.serverPort();
            m_ready = true;
        }
        m_readyChanged.notify_all();
        // Nothing is written after the loop: the owner's thread waits for
        // this one through Qt, which ThreadSanitizer does not see, so a
        // write here would look like a race with whatever reuses the memory.
        exec();
    }

    // Takes one whole request (headers, then a Content-Length body) off the
    // buffer, records it and answers it.
    void Consume(QSslSocket &socket, QByteArray &buffer)
    {
        const int headerEnd = buffer.indexOf("\r\n\r\n");
        if (headerEnd < 0)
            return;
        TRecordedRequest request;
        const QList<QByteArray> lines = buffer.left(headerEnd).split('\n');
        const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
        request.method = requestLine.value(0);
        request.path = requestLine.value(1);
        for (int i = 1; i < lines.size(); ++i) {
            const int colon = lines[i].indexOf(':');
            if (colon > 0)
                request.headers.append({lines[i].left(colon).trimmed(), lines[i].mid(colon + 1).trimmed()});
        }
        const int length = request.Header("Content-Length").toInt();
        if (buffer.size() < headerEnd + 4 + length)
            return;
        request.body = buffer.mid(headerEnd + 4, length);
        buffer.remove(0, headerEnd + 4 + length);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_requests.append(request);
        }
        if (m_status == 0)
            return;
        if (m_status == kTrickledBody) {
            socket.write("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 100000\r\n\r\n");
            socket.setProperty("trickledBody", true);
            m_held->append(&socket);
            return;
        }
        if (m_status == kHeldOpen) {
            socket.write("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n");
            m_held->append(&socket);
            return;
        }
        const QByteArray reason = m_status == 200 ? "OK" : m_status == 404 ? "Not Found" : "Status";
        socket.write("HTTP/1.1 " + QByteArray::number(m_status) + " " + reason
                     + "\r\nContent-Type: text/plain\r\nContent-Length: 7\r\nConnection: close\r\n\r\nthanks\n");
        socket.disconnectFromHost();
    }

    const int m_status;
    bool m_tls = false;
    QSslCertificate m_certificate;
    QSslKey m_key;
    mutable std::mutex m_mutex; // guards the port, the ready flag and the requests
    std::condition_variable m_readyChanged;
    quint16 m_port = 0;
    bool m_ready = false;
    QList<QPointer<QSslSocket>> *m_held = nullptr; // server thread only
    QList<TRecordedRequest> m_requests;
};

} // namespace QvTest
