// A blocking TLS client over OpenSSL for the web tests: connects from a
// loopback address of the test's choosing, takes any certificate, and
// reads until what it waits for has come. Header-only.
#pragma once

#include <QByteArray>

#include <csignal>
#include <pthread.h>

#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace QvTest {

class TTlsClient
{
public:
    TTlsClient() : m_context(SSL_CTX_new(TLS_client_method()))
    {
        SSL_CTX_set_verify(m_context, SSL_VERIFY_NONE, nullptr);
    }
    ~TTlsClient()
    {
        Close();
        SSL_CTX_free(m_context);
    }
    TTlsClient(const TTlsClient &) = delete;
    TTlsClient &operator=(const TTlsClient &) = delete;

    /** The TCP connection only; source: a loopback address (127.0.0.x) or
     *  null. */
    bool ConnectTcp(quint16 port, const char *source = nullptr)
    {
        Close();
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (source) {
            sockaddr_in from{};
            from.sin_family = AF_INET;
            ::inet_pton(AF_INET, source, &from.sin_addr);
            if (::bind(m_fd, reinterpret_cast<sockaddr *>(&from), sizeof from) != 0)
                return false;
        }
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(m_fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0)
            return false;
        // Nothing waits for ever.
        const timeval limit{10, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ::setsockopt(m_fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        return true;
    }
    /** The handshake on the TCP connection. */
    bool Handshake()
    {
        m_ssl = SSL_new(m_context);
        SSL_set_fd(m_ssl, m_fd);
        return SSL_connect(m_ssl) == 1;
    }
    bool Connect(quint16 port, const char *source = nullptr) { return ConnectTcp(port, source) && Handshake(); }
    /** Sends a real client hello on the TCP connection and goes no further:
     *  the server's handshake waits halfway. */
    bool SendHelloOnly()
    {
        SSL *ssl = SSL_new(m_context);
        BIO *in = BIO_new(BIO_s_mem());
        BIO *out = BIO_new(BIO_s_mem());
        SSL_set_bio(ssl, in, out);
        SSL_connect(ssl); // wants the server's answer, which never reaches it
        char *hello = nullptr;
        const long size = BIO_get_mem_data(out, &hello);
        const bool sent = size > 0 && ::send(m_fd, hello, size_t(size), MSG_NOSIGNAL) == size;
        SSL_free(ssl);
        return sent;
    }

    bool Send(const QByteArray &bytes)
    {
        return m_ssl && SSL_write(m_ssl, bytes.constData(), bytes.size()) == bytes.size();
    }
    /** Reads until `end` is among the bytes read, the server closes or
     *  timeoutMs pass; what came. */
    QByteArray ReadUntil(const QByteArray &end, int timeoutMs = 10000)
    {
        QByteArray got;
        const auto stop = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        char buffer[16384];
        while (m_ssl && !got.contains(end) && std::chrono::steady_clock::now() < stop) {
            const int n = SSL_read(m_ssl, buffer, sizeof buffer);
            if (n <= 0)
                break;
            got.append(buffer, n);
        }
        return got;
    }
    /** Reads until the server ends the connection or timeoutMs pass; what
     *  came. *clean: the end was the server's close_notify (never a reset). */
    QByteArray ReadToEnd(bool *clean, int timeoutMs = 10000)
    {
        // A client that has ended its sending side may still be made to
        // write by OpenSSL (an alert): that write fails, on this thread,
        // without a signal.
        sigset_t pipe, before;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, &before);
        QByteArray got;
        *clean = false;
        const auto stop = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        char buffer[16384];
        while (m_ssl && std::chrono::steady_clock::now() < stop) {
            const int n = SSL_read(m_ssl, buffer, sizeof buffer);
            if (n <= 0) {
                *clean = SSL_get_error(m_ssl, n) == SSL_ERROR_ZERO_RETURN;
                break;
            }
            got.append(buffer, n);
        }
        timespec now{};
        while (sigtimedwait(&pipe, nullptr, &now) == SIGPIPE) {
        }
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
        return got;
    }
    /** One chunked reply (every reply of the server is; its last chunk's
     *  size has four digits). */
    QByteArray ReadReply(int timeoutMs = 10000) { return ReadUntil("\r\n0000\r\n\r\n", timeoutMs); }
    /** Ends the sending side with a FIN alone (as a client that has sent
     *  its request and only reads); no close_notify follows it. */
    bool ShutDownSending()
    {
        if (m_ssl)
            SSL_set_quiet_shutdown(m_ssl, 1);
        return m_fd >= 0 && ::shutdown(m_fd, SHUT_WR) == 0;
    }
    /** The newest protocol the client offers (TLS1_2_VERSION, ...); before
     *  Connect. */
    void LimitVersion(int version) { SSL_CTX_set_max_proto_version(m_context, version); }
    /** The protocol the handshake agreed on. */
    int Version() const { return m_ssl ? SSL_version(m_ssl) : 0; }
    /** Sends close_notify and keeps the connection open to read the
     *  server's answer (ReadToEnd). */
    bool SendCloseNotify() { return m_ssl && SSL_shutdown(m_ssl) >= 0; }
    /** Sends close_notify and closes. */
    void Close()
    {
        if (m_ssl) {
            SSL_shutdown(m_ssl);
            SSL_free(m_ssl);
            m_ssl = nullptr;
        }
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }
    int Descriptor() const { return m_fd; }

private:
    SSL_CTX *m_context;
    SSL *m_ssl = nullptr;
    int m_fd = -1;
};

} // namespace QvTest
