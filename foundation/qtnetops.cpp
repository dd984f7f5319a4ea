// qtnetops - the toolkit's socket operations on QTcpSocket and QSslSocket.
#include "foundation/qtnetops.h"

#include <QDebug>
#include <QDeadlineTimer>
#include <QHostAddress>
#include <QHostInfo>
#include <QSslSocket>
#include <QTcpSocket>

#include <algorithm>

namespace Quorvel {

namespace {

// Blocked reads and writes look at the abort bit this often.
constexpr int kSliceMs = 100;
// Connect, handshake, close and the final flush each wait this long at most.
constexpr int kWaitMs = 5000;
// A writer whose peer reads slowly waits once this much is queued, so a
// large reply is streamed instead of being held whole in memory.
constexpr qint64 kWriteBacklog = 1024 * 1024;
// ...but gives up when the peer takes nothing for this long.
constexpr int kStalledWriteMs = 30000;

// The socket field holds a QTcpSocket (a QSslSocket through its base).
QTcpSocket *SocketOf(const TQK_NetHandle *handle)
{
    return handle ? static_cast<QTcpSocket *>(handle->socket) : nullptr;
}

// Waits until at most `backlog` bytes are queued. False when the handle is
// aborted, the connection is gone, or the deadline passes.
bool DrainWrites(TQK_NetHandle *handle, QTcpSocket *socket, qint64 backlog, int stalledMs)
{
    QDeadlineTimer deadline(stalledMs);
    qint64 pending = socket->bytesToWrite();
    while (pending > backlog) {
        if (NetIf_IsAborted(handle) || socket->state() != QAbstractSocket::ConnectedState)
            return false;
        socket->waitForBytesWritten(kSliceMs);
        const qint64 now = socket->bytesToWrite();
        if (now < pending)
            deadline.setRemainingTime(stalledMs);
        else if (deadline.hasExpired())
            return false;
        pending = now;
    }
    return true;
}

} // namespace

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
    int32_t remaining = std::max(timeoutMs, 0);
    for (;;) {
        if (NetIf_IsAborted(handle)) {
            socket->disconnectFromHost();
            return TQK_NET_ABORTED;
        }
        const int slice = std::min<int32_t>(remaining, kSliceMs);
        remaining -= slice;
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
    if (!data || socket->write(static_cast<const char *>(data), count) != static_cast<qint64>(count))
        return false;
    // Without an event loop nothing leaves the socket's buffer until the
    // next wait; push what the network takes now.
    socket->flush();
    return DrainWrites(handle, socket, kWriteBacklog, kStalledWriteMs);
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
    return socket->waitForConnected(kWaitMs);
}

bool QtNetClose(TQK_NetHandle *handle, int32_t)
{
    QTcpSocket *socket = SocketOf(handle);
    if (!socket)
        return false;
    // Written bytes are only queued; send them before the socket goes away.
    DrainWrites(handle, socket, 0, kWaitMs);
    if (handle->tls) {
        socket->disconnectFromHost();
        if (socket->state() != QAbstractSocket::UnconnectedState)
            return socket->waitForDisconnected(kWaitMs);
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
    const bool ok = ssl->waitForEncrypted(kWaitMs);
    if (!ok)
        qDebug().noquote() << QStringLiteral("SSL Error: ") + ssl->errorString();
    return ok;
}

bool InstallQtNetOps()
{
    static const TQK_NetIfOps ops = {
        QtNetCreate,  QtNetDestroy, QtNetRead, QtNetWrite,   QtNetCheckNetwork, QtNetConnect,
        QtNetClose,   nullptr,      nullptr,   QtNetResolve, QtNetStartTls,
    };
    NetIf_SetOps(&ops);
    return true;
}

} // namespace Quorvel
