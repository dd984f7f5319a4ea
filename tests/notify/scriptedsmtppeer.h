// A scripted SMTP server of the tests' own, for what a real server will not
// do on request: replies split across writes at chosen bytes, refusals at
// any step, silence, and plain text pushed ahead of a TLS handshake. It
// listens on 127.0.0.1 and serves one connection on its own thread with
// plain blocking sockets (a TLoopbackPeer, tests/support/loopbackpeer.h);
// after STARTTLS it continues over a QSslSocket on the same connection.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QFile>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslSocket>
#include <QString>

#include "tests/support/loopbackpeer.h"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace QvTest {

class TScriptedSmtpPeer
{
public:
    class Link
    {
    public:
        /** Over the peer's connection, which the peer closes afterwards. */
        explicit Link(int fd) : m_fd(fd) {}

        /** One write. */
        bool Send(const std::string &bytes)
        {
            if (m_tls) {
                m_tls->write(bytes.data(), static_cast<qint64>(bytes.size()));
                return m_tls->waitForBytesWritten(10000) || m_tls->bytesToWrite() == 0;
            }
            size_t sent = 0;
            while (sent < bytes.size()) {
                const ssize_t n = ::send(m_fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
                if (n <= 0)
                    return false;
                sent += static_cast<size_t>(n);
            }
            return true;
        }

        /** Each piece its own write, with a pause so they arrive apart. */
        bool SendPieces(const std::vector<std::string> &pieces, int gapMs = 5)
        {
            for (size_t i = 0; i < pieces.size(); ++i) {
                if (i > 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(gapMs));
                if (!Send(pieces[i]))
                    return false;
            }
            return true;
        }

        /** The next line without its CR LF; false when the client closed or
         *  nothing came within timeoutMs. */
        bool ReadLine(std::string *line, int timeoutMs = 10000)
        {
            for (;;) {
                const size_t lf = m_pending.find('\n');
                if (lf != std::string::npos) {
                    *line = m_pending.substr(0, lf);
                    if (!line->empty() && line->back() == '\r')
                        line->pop_back();
                    m_pending.erase(0, lf + 1);
                    return true;
                }
                if (!Receive(timeoutMs))
                    return false;
            }
        }

        /** The message data up to (without) the end mark "\r\n.\r\n". */
        bool ReadData(std::string *data, int timeoutMs = 10000)
        {
            for (;;) {
                const size_t end = m_pending.find("\r\n.\r\n");
                if (end != std::string::npos) {
                    *data = m_pending.substr(0, end);
                    m_pending.erase(0, end + 5);
                    return true;
                }
                if (!Receive(timeoutMs))
                    return false;
            }
        }

        /** Server side of the TLS handshake with the given PEM files. */
        bool StartTls(const QString &certificatePath, const QString &keyPath)
        {
            QFile keyFile(keyPath);
            if (!keyFile.open(QIODevice::ReadOnly))
                return false;
            // The TLS socket owns a copy of the descriptor; the peer keeps
            // its own.
            const int copy = ::fcntl(m_fd, F_DUPFD_CLOEXEC, 0);
            m_tls = std::make_unique<QSslSocket>();
            if (copy < 0 || !m_tls->setSocketDescriptor(copy)) {
                if (copy >= 0)
                    ::close(copy);
                return false;
            }
            m_tls->setLocalCertificate(QSslCertificate::fromPath(certificatePath).value(0));
            m_tls->setPrivateKey(QSslKey(keyFile.readAll(), QSsl::Ec));
            m_tls->setPeerVerifyMode(QSslSocket::VerifyNone);
            m_tls->startServerEncryption();
            return m_tls->waitForEncrypted(10000);
        }

        /** Waits until the client has closed the connection. */
        void WaitClosed(int timeoutMs = 10000)
        {
            const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
            while (std::chrono::steady_clock::now() < end && Receive(100)) {
            }
        }

        /** Ends the connection (the client sees it closed). */
        void Close()
        {
            if (m_tls)
                m_tls->close();
            m_tls.reset();
            ::shutdown(m_fd, SHUT_RDWR);
        }

        ~Link() { Close(); }

    private:
        // True when bytes arrived; false on close or time-out.
        bool Receive(int timeoutMs)
        {
            if (m_tls) {
                if (m_tls->bytesAvailable() <= 0 && !m_tls->waitForReadyRead(timeoutMs))
                    return false;
                m_pending += m_tls->readAll().toStdString();
                return true;
            }
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, timeoutMs) <= 0)
                return false;
            char buffer[65536];
            const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                return false;
            m_pending.append(buffer, static_cast<size_t>(n));
            return true;
        }

        int m_fd;
        std::unique_ptr<QSslSocket> m_tls;
        std::string m_pending;
    };

    using Script = std::function<void(Link &)>;

    explicit TScriptedSmtpPeer(Script script)
        : m_peer([script](int fd) {
              const int one = 1;
              ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
              Link link(fd);
              script(link);
          })
    {
    }

    /** Waits for the script to end (at once when no client came). */
    void Join() { m_peer.Join(); }

    uint16_t Port() const { return m_peer.Port(); }

private:
    TLoopbackPeer m_peer;
};

} // namespace QvTest
