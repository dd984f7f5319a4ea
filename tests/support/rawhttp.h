// A plain-socket HTTP client for the web tests: sends exactly the bytes a
// test gives (malformed ones included) and reads replies the way a strict
// client would, chunked bodies decoded with their framing checked.
// Header-only; blocking POSIX calls with time limits.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace QvTest {

struct THttpReply
{
    bool ok = false;          // a complete reply was read
    int status = 0;
    QByteArray statusLine;    // without CR LF
    QList<QByteArray> headers; // "Name: value" lines as received
    QByteArray body;          // decoded when chunked
    QByteArray rawChunkSizes; // size lines of a chunked body, joined with '|'

    QByteArray Header(const QByteArray &name) const
    {
        for (const QByteArray &h : headers) {
            const int colon = h.indexOf(':');
            if (colon > 0 && h.left(colon).trimmed().toLower() == name.toLower())
                return h.mid(colon + 1).trimmed();
        }
        return {};
    }
    bool HasHeader(const QByteArray &name) const
    {
        for (const QByteArray &h : headers)
            if (h.toLower().startsWith(name.toLower() + ':'))
                return true;
        return false;
    }
};

class TRawHttp
{
public:
    TRawHttp() = default;
    ~TRawHttp() { Close(); }
    TRawHttp(const TRawHttp &) = delete;
    TRawHttp &operator=(const TRawHttp &) = delete;

    // source: a loopback address of the test's choosing (127.0.0.x), which
    // the server takes for another peer; null for the system's choice.
    bool Connect(quint16 port, const char *source = nullptr)
    {
        Close();
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (m_fd < 0)
            return false;
        int one = 1;
        ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (source) {
            sockaddr_in from{};
            from.sin_family = AF_INET;
            ::inet_pton(AF_INET, source, &from.sin_addr);
            if (::bind(m_fd, reinterpret_cast<sockaddr *>(&from), sizeof from) != 0) {
                Close();
                return false;
            }
        }
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(m_fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            Close();
            return false;
        }
        m_buffer.clear();
        m_reset = false;
        return true;
    }
    void Close()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }
    /** Half-closes the sending side (the server then reads end of stream). */
    void ShutdownWrite() { ::shutdown(m_fd, SHUT_WR); }
    int Descriptor() const { return m_fd; }

    bool Send(const QByteArray &bytes)
    {
        qint64 sent = 0;
        while (sent < bytes.size()) {
            const ssize_t n = ::send(m_fd, bytes.constData() + sent, size_t(bytes.size() - sent), MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            sent += n;
        }
        return true;
    }

    /** True when the server closed the connection within timeoutMs
     *  (bytes still arriving are read and kept). */
    bool WaitClosed(int timeoutMs)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            const int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     end - std::chrono::steady_clock::now())
                                     .count());
            if (left <= 0)
                return false;
            const int r = Fill(left);
            if (r == 0)
                return true;
            if (r < 0 && r != -2)
                return true; // reset counts as closed
        }
    }

    /** Reads one reply. HEAD-like replies without a length and without
     *  chunking read to the end of the stream. */
    THttpReply ReadReply(int timeoutMs = 10000)
    {
        THttpReply reply;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        auto left = [&] {
            return int(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now())
                           .count());
        };
        int headEnd;
        while ((headEnd = m_buffer.indexOf("\r\n\r\n")) < 0) {
            if (left() <= 0 || Fill(left()) <= 0)
                return reply;
        }
        const QList<QByteArray> lines = m_buffer.left(headEnd).split('\n');
        m_buffer.remove(0, headEnd + 4);
        reply.statusLine = lines.value(0);
        reply.statusLine.chop(reply.statusLine.endsWith('\r') ? 1 : 0);
        reply.status = reply.statusLine.mid(9, 3).toInt();
        for (int i = 1; i < lines.size(); ++i) {
            QByteArray l = lines[i];
            if (l.endsWith('\r'))
                l.chop(1);
            reply.headers << l;
        }
        if (reply.Header("Transfer-Encoding").toLower() == "chunked") {
            for (;;) {
                int eol;
                while ((eol = m_buffer.indexOf("\r\n")) < 0) {
                    if (left() <= 0 || Fill(left()) <= 0)
                        return reply;
                }
                const QByteArray sizeLine = m_buffer.left(eol);
                if (!reply.rawChunkSizes.isEmpty())
                    reply.rawChunkSizes += '|';
                reply.rawChunkSizes += sizeLine;
                bool okSize = false;
                const int size = sizeLine.toInt(&okSize, 16);
                if (!okSize)
                    return reply;
                while (m_buffer.size() < eol + 2 + size + 2) {
                    if (left() <= 0 || Fill(left()) <= 0)
                        return reply;
                }
                if (m_buffer.mid(eol + 2 + size, 2) != "\r\n")
                    return reply;
                reply.body += m_buffer.mid(eol + 2, size);
                m_buffer.remove(0, eol + 2 + size + 2);
                if (size == 0)
                    break;
            }
            reply.ok = true;
            return reply;
        }
        if (reply.HasHeader("Content-Length")) {
            const int length = reply.Header("Content-Length").toInt();
            while (m_buffer.size() < length) {
                if (left() <= 0 || Fill(left()) <= 0)
                    return reply;
            }
            reply.body = m_buffer.left(length);
            m_buffer.remove(0, length);
            reply.ok = true;
            return reply;
        }
        while (left() > 0 && Fill(left()) > 0) {
        }
        reply.body = m_buffer;
        m_buffer.clear();
        reply.ok = true;
        return reply;
    }

    /** Waits for bytes and takes what one read brings (empty at the time-out or the end). */
    QByteArray ReadSome(int timeoutMs)
    {
        if (m_buffer.isEmpty() && Fill(timeoutMs) <= 0)
            return {};
        QByteArray bytes;
        bytes.swap(m_buffer);
        return bytes;
    }

    /** Bytes received and not yet taken by ReadReply. */
    QByteArray Pending() const { return m_buffer; }
    /** True when a read found the connection reset by the server (not
     *  ended in order). */
    bool WasReset() const { return m_reset; }

private:
    // >0 bytes read, 0 closed, -1 error, -2 time-out.
    int Fill(int timeoutMs)
    {
        pollfd p{m_fd, POLLIN, 0};
        const int r = ::poll(&p, 1, timeoutMs);
        if (r == 0)
            return -2;
        if (r < 0)
            return -1;
        char chunk[16384];
        const ssize_t n = ::recv(m_fd, chunk, sizeof chunk, 0);
        if (n < 0 && errno == ECONNRESET)
            m_reset = true;
        if (n > 0)
            m_buffer.append(chunk, int(n));
        return n > 0 ? int(n) : (n == 0 ? 0 : -1);
    }

    int m_fd = -1;
    QByteArray m_buffer;
    bool m_reset = false;
};

} // namespace QvTest
