// qtnetops - the toolkit's socket operations on QTcpSocket and QSslSocket.
#include "foundation/qtnetops.h"

#include <QDebug>
#include <QDeadlineTimer>
#include <QHostAddress>
#include <QHostInfo>
#include <QSslSocket>
#include <QTcpSocket>

#include <QThread>

#include <algorithm>

#include <cerrno>

#ifdef Q_OS_LINUX
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#endif

namespace Quorvel {

namespace {

// Blocked reads and writes look at the abort bit this often.
constexpr int kSliceMs = 100;
// Connect, handshake, close and the final flush each wait this long at most.
constexpr int kWaitMs = 5000;
// A writer whose peer reads slowly waits once this much is queued, so a
// large reply is streamed instead of being held whole in memory.
constexpr qint64 kWriteBacklog = 1024 * 1024;

const char kGiveUpProperty[] = "qvWriteGiveUpMs";
const char kDeadlineProperty[] = "qvExchangeDeadline";

// The socket field holds a QTcpSocket (a QSslSocket through its base).
QTcpSocket *SocketOf(const TQK_NetHandle *handle)
{
    return handle ? static_cast<QTcpSocket *>(handle->socket) : nullptr;
}

// Bytes written to the socket that have not yet reached the kernel: Qt's
// buffer and, on an encrypted socket, the records waiting below it.
qint64 Unsent(QTcpSocket *socket)
{
    auto *ssl = qobject_cast<QSslSocket *>(socket);
    return socket->bytesToWrite() + (ssl ? ssl->encryptedBytesToWrite() : 0);
}

// Bytes the kernel holds for the peer that the peer has not acknowledged; 0
// where the system cannot tell.
qint64 KernelQueued(QTcpSocket *socket)
{
#ifdef Q_OS_LINUX
    int queued = 0;
    const qintptr fd = socket->socketDescriptor();
    if (fd >= 0 && ::ioctl(int(fd), SIOCOUTQ, &queued) == 0)
        return queued;
#else
    Q_UNUSED(socket);
#endif
    return 0;
}

// The descriptor of a connected socket that carries plain bytes, which may
// be read and written on it directly while the socket itself holds none;
// -1 for an encrypted one or where the system has no such calls. Qt's own
// path copies each byte through its buffers (twice on an unencrypted
// QSslSocket, which relays through a QTcpSocket inside it).
int PlainDescriptor(QTcpSocket *socket)
{
#ifdef Q_OS_LINUX
    const auto *ssl = qobject_cast<QSslSocket *>(socket);
    if ((ssl && ssl->mode() != QSslSocket::UnencryptedMode) || socket->state() != QAbstractSocket::ConnectedState)
        return -1;
    return int(socket->socketDescriptor());
#else
    Q_UNUSED(socket);
    return -1;
#endif
}

// Waits up to `ms` for bytes on a plain descriptor and takes what came.
// Bytes, or 0 when none came in time; -1 when the connection ended or
// failed, which the socket then learns through its own read.
qint64 ReadDescriptor(int fd, void *dst, qint64 maximum, int ms)
{
#ifdef Q_OS_LINUX
    pollfd wanted{fd, POLLIN, 0};
    int ready;
    do {
        ready = ::poll(&wanted, 1, ms);
    } while (ready < 0 && errno == EINTR);
    if (ready == 0)
        return 0;
    if (ready < 0)
        return -1;
    ssize_t got;
    do {
        got = ::recv(fd, dst, size_t(maximum), MSG_DONTWAIT);
    } while (got < 0 && errno == EINTR);
    if (got > 0)
        return got;
    return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
#else
    Q_UNUSED(fd);
    Q_UNUSED(dst);
    Q_UNUSED(maximum);
    Q_UNUSED(ms);
    return -1;
#endif
}

// What is left of the socket's exchange deadline, at most ms; ms when it
// has none.
int WithinDeadline(const QTcpSocket *socket, int ms)
{
    const QVariant deadline = socket->property(kDeadlineProperty);
    if (!deadline.isValid())
        return ms;
    QDeadlineTimer timer;
    timer.setDeadline(deadline.toLongLong(), Qt::PreciseTimer);
    const qint64 left = timer.remainingTime();
    return int(std::max<qint64>(0, std::min<qint64>(ms, left)));
}

bool PastDeadline(const QTcpSocket *socket)
{
    return socket->property(kDeadlineProperty).isValid() && WithinDeadline(socket, 1) == 0;
}

int GiveUpMsOf(const QTcpSocket *socket)
{
    bool ok = false;
    const int ms = socket->property(kGiveUpProperty).toInt(&ok);
    return ok && ms > 0 ? ms : kWriteGiveUpMs;
}

// Waits until at most `backlog` bytes are short of the kernel and, with
// wholeQueue, until the peer has acknowledged everything. Progress is any
// byte that moved towards the peer; after giveUpMs without any the
// connection is reset. False when the handle is aborted, the connection is
// gone, or it was reset here.
bool WaitForPeer(TQK_NetHandle *handle, QTcpSocket *socket, qint64 backlog, bool wholeQueue, int giveUpMs)
{
    QDeadlineTimer deadline(giveUpMs);
    qint64 unsent = Unsent(socket);
    qint64 queued = wholeQueue || unsent > backlog ? KernelQueued(socket) : 0;
    int pauseMs = 1;
    for (;;) {
        if (unsent <= backlog && (!wholeQueue || (unsent == 0 && queued <= 0)))
            return true;
        if (NetIf_IsAborted(handle) || socket->state() != QAbstractSocket::ConnectedState)
            return false;
        if (PastDeadline(socket)) {
            ResetConnection(socket);
            return false;
        }
        if (unsent > 0) {
            socket->waitForBytesWritten(kSliceMs);
        } else {
            // Only the kernel holds bytes now; it sends them by itself.
            QThread::msleep(pauseMs);
            pauseMs = std::min(pauseMs * 2, kSliceMs);
        }
        const qint64 nowUnsent = Unsent(socket);
        const qint64 nowQueued = KernelQueued(socket);
        if (nowUnsent < unsent || nowQueued < queued) {
            deadline.setRemainingTime(giveUpMs);
        } else if (deadline.hasExpired()) {
            ResetConnection(socket);
            return false;
        }
        unsent = nowUnsent;
        queued = nowQueued;
    }
}

} // namespace

void SetWriteGiveUpTime(QTcpSocket *socket, int ms)
{
    if (socket)
        socket->setProperty(kGiveUpProperty, ms);
}

void ResetConnection(QTcpSocket *socket)
{
    if (!socket)
        return;
#ifdef Q_OS_UNIX
    // Closing with a zero linger time sends a reset and drops what the
    // kernel still holds, instead of an orderly end after it.
    const qintptr fd = socket->socketDescriptor();
    if (fd >= 0) {
        const struct linger hard = {1, 0};
        ::setsockopt(int(fd), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    }
#endif
    socket->abort();
}

bool FlushToPeer(TQK_NetHandle *handle)
{
    QTcpSocket *socket = SocketOf(handle);
    if (!socket || socket->state() != QAbstractSocket::ConnectedState)
        return false;
    socket->flush();
    return WaitForPeer(handle, socket, 0, true, GiveUpMsOf(socket));
}

bool QtNetCreate(TQK_NetHandle **out, int32_t tls)
{
    if (!out)
        return false;
    auto *handle = new TQK_NetHandle{};
    QTcpSocket *socket = tls ? new QSslSocket() : new QTcpSocket();
    handle->socket = socket;
    handle->tls = tls;
    *out = handle;
    return true;
}

bool QtNetDestroy(TQK_NetHandle *handle)
{
    if (!handle)
        return false;
    // Deleted here and now: a deferred delete would wait for an event loop
    // that the worker threads using these sockets never run.
    delete SocketOf(handle);
    delete handle;
    return true;
}

int32_t QtNetRead(TQK_NetHandle *handle, void *dst, int32_t maximum, int32_t timeoutMs)
{
    QTcpSocket *socket = SocketOf(handle);
    if (!socket || !dst)
        return TQK_NET_NO_READ;
    if (maximum < 1)
        return 0;
    int32_t remaining = WithinDeadline(socket, std::max(timeoutMs, 0));
    for (;;) {
        if (NetIf_IsAborted(handle)) {
            socket->disconnectFromHost();
            return TQK_NET_ABORTED;
        }
        const int slice = std::min<int32_t>(remaining, kSliceMs);
        remaining -= slice;
        if (socket->bytesAvailable() <= 0) {
            // What the socket has read already comes first; after it, a
            // plain connection is read straight from its descriptor.
            const int fd = PlainDescriptor(socket);
            if (fd >= 0) {
                const qint64 got = ReadDescriptor(fd, dst, maximum, slice);
                if (got > 0)
                    return static_cast<int32_t>(got);
                if (got == 0) {
                    if (remaining > 0)
                        continue;
                    return TQK_NET_TIMEOUT;
                }
                // The end or a failure: the socket's own read below sees it
                // and leaves the connected state.
            }
        }
        // A closed connection makes the wait fail at once, so the time-out
        // runs out in slices without waiting.
        if (socket->bytesAvailable() <= 0 && !socket->waitForReadyRead(slice)) {
            if (remaining > 0)
                continue;
            return TQK_NET_TIMEOUT;
        }
        const qint64 want = std::min<qint64>(maximum, socket->bytesAvailable());
        const qint64 got = want > 0 ? socket->read(static_cast<char *>(dst), want) : 0;
        if (got > 0)
            return static_cast<int32_t>(got);
        if (remaining > 0)
            continue;
        return TQK_NET_TIMEOUT;
    }
}

bool QtNetWrite(TQK_NetHandle *handle, const void *data, uint32_t count)
{
    QTcpSocket *socket = SocketOf(handle);
    if (!socket)
        return false;
    if (NetIf_IsAborted(handle)) {
        socket->disconnectFromHost();
        return false;
    }
    if (count == 0)
        return true;
    if (!data)
        return false;
#ifdef Q_OS_LINUX
    // With nothing queued before it, a plain connection's bytes go straight
    // to the kernel; what it does not take now queues in the socket.
    const int fd = socket->bytesToWrite() == 0 ? PlainDescriptor(socket) : -1;
    if (fd >= 0) {
        ssize_t sent;
        do {
            sent = ::send(fd, data, count, MSG_DONTWAIT | MSG_NOSIGNAL);
        } while (sent < 0 && errno == EINTR);
        if (sent == static_cast<ssize_t>(count))
            return true;
        if (sent > 0) {
            data = static_cast<const char *>(data) + sent;
            count -= uint32_t(sent);
        }
        // A failed send leaves the socket's own write below to find the
        // failure and report it.
    }
#endif
    if (socket->write(static_cast<const char *>(data), count) != static_cast<qint64>(count))
        return false;
    // Without an event loop nothing leaves the socket's buffer until the
    // next wait; push what the network takes now.
    socket->flush();
    return WaitForPeer(handle, socket, kWriteBacklog, false, GiveUpMsOf(socket));
}

bool QtNetCheckNetwork(TQK_NetHandle *, int32_t)
{
    return true;
}

bool QtNetConnect(TQK_NetHandle *handle, const TQK_NetAddress *address)
{
    QTcpSocket *socket = SocketOf(handle);
    if (!socket || !NetIf_AddressIsValid(address))
        return false;
    const QString hostName = NetIf_AddressHasHost(address) ? QString::fromUtf8(address->host)
                                                            : QHostAddress(address->ipv4).toString();
    // The TLS handshake later verifies the peer against this same name.
    socket->connectToHost(hostName, address->port, QIODevice::ReadWrite, QAbstractSocket::AnyIPProtocol);
    return socket->waitForConnected(WithinDeadline(socket, kWaitMs));
}

bool QtNetClose(TQK_NetHandle *handle, int32_t)
{
    QTcpSocket *socket = SocketOf(handle);
    if (!socket)
        return false;
    // Written bytes are only queued; send them before the socket goes away,
    // within kWaitMs as a whole: a peer that takes them a byte at a time
    // does not make it longer.
    socket->setProperty(kDeadlineProperty,
                        QDeadlineTimer(WithinDeadline(socket, kWaitMs), Qt::PreciseTimer).deadline());
    WaitForPeer(handle, socket, 0, false, kWaitMs);
    if (handle->tls) {
        socket->disconnectFromHost();
        if (socket->state() != QAbstractSocket::UnconnectedState)
            return socket->waitForDisconnected(WithinDeadline(socket, kWaitMs));
        return true;
    }
    socket->close();
    return true;
}

bool QtNetResolve(TQK_NetHandle *, TQK_NetAddress *address)
{
    if (!NetIf_AddressHasHost(address))
        return false;
    const QHostInfo info = QHostInfo::fromName(QString::fromUtf8(address->host));
    for (const QHostAddress &found : info.addresses()) {
        if (found.protocol() == QAbstractSocket::IPv4Protocol) {
            address->ipv4 = found.toIPv4Address();
            return true;
        }
    }
    return false;
}

bool QtNetStartTls(TQK_NetHandle *handle, const TQK_NetAddress *)
{
    QTcpSocket *socket = SocketOf(handle);
    auto *ssl = handle && handle->tls ? qobject_cast<QSslSocket *>(socket) : nullptr;
    if (!ssl)
        return false;
    // Qt's default peer verification stays on: an untrusted or misnamed
    // certificate fails the handshake.
    ssl->startClientEncryption();
    const bool ok = ssl->waitForEncrypted(WithinDeadline(ssl, kWaitMs));
    if (!ok)
        qDebug().noquote() << QStringLiteral("SSL Error: ") + ssl->errorString();
    return ok;
}

namespace {

const TQK_NetIfOps kQtNetOps = {
    QtNetCreate, QtNetDestroy, QtNetRead, QtNetWrite,   QtNetCheckNetwork, QtNetConnect,
    QtNetClose,  nullptr,      nullptr,   QtNetResolve, QtNetStartTls,
};

} // namespace

void SetExchangeDeadline(TQK_NetHandle *handle, int ms)
{
    // Only a handle of this table holds a Qt socket.
    const TQK_NetIfOps *ops = handle && handle->ops ? handle->ops : NetIf_GetOps();
    QTcpSocket *socket = ops == &kQtNetOps ? SocketOf(handle) : nullptr;
    if (socket)
        socket->setProperty(kDeadlineProperty, QDeadlineTimer(std::max(ms, 0), Qt::PreciseTimer).deadline());
}

bool InstallQtNetOps()
{
    NetIf_SetOps(&kQtNetOps);
    return true;
}

} // namespace Quorvel
