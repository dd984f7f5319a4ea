/*
 * Carries device commands as HTTP GET requests over a QTcpSocket and passes the socket's events on
 * to the base class. An open only starts the connect; the signals wired in ConnectSocketSignals
 * report the outcome later through the base's finished slots. WriteCommand builds the request and
 * sends it, and SocketReadyRead hands over reply bytes as they come, in whatever pieces they
 * arrive. The host name and address serve both the open and the Host line of the requests.
 */
#include "comms/commsethernet.h"

#include "foundation/qtutils.h"

#include <QSslSocket>
#include <QTcpSocket>
#include <QUrl>

#include <cerrno>

#ifdef Q_OS_LINUX
#include <sys/socket.h>
#endif

namespace Quorvel {

TCommsEthernet::TCommsEthernet(QObject *parent) : TCommsBase(parent)
{
    // The socket is a child of the given parent, not of this transport, so the destructor has to
    // delete it. If that parent goes first, the QPointer reads null and the destructor does
    // nothing.
    m_socket = new QTcpSocket(parent);
    m_ownsSocket = true;
    ConnectSocketSignals();
}

TCommsEthernet::TCommsEthernet(QObject *parent, QTcpSocket *socket) : TCommsBase(parent)
{
    m_socket = socket;
    m_ownsSocket = false;
    ConnectSocketSignals();
    // A socket that is already open will not emit connected again, so the link is reported up
    // here.
    if (m_socket && m_socket->state() == QAbstractSocket::ConnectedState)
        OpenConnectionActualFinished(true);
}

TCommsEthernet::~TCommsEthernet()
{
    if (!m_socket)
        return;
    // Signals are cut first: abort emits disconnected on a connected socket, and that must not
    // call into an object being destroyed.
    disconnect(m_socket, nullptr, this, nullptr);
    if (m_ownsSocket) {
        m_socket->abort();
        m_socket->deleteLater();
    }
}

void TCommsEthernet::ConnectSocketSignals()
{
    m_hostName = TCommsManagerSettings::DefaultDeviceHost();
    m_port = TCommsManagerSettings::DefaultDevicePort;
    if (!m_socket)
        return;
    qRegisterMetaType<QAbstractSocket::SocketError>("QAbstractSocket::SocketError");
    connect(m_socket, &QTcpSocket::connected, this, &TCommsEthernet::SocketConnected);
    connect(m_socket, &QTcpSocket::disconnected, this, &TCommsEthernet::SocketDisconnected);
    connect(m_socket, &QTcpSocket::readyRead, this, &TCommsEthernet::SocketReadyRead);
    connect(m_socket, &QAbstractSocket::errorOccurred, this, &TCommsEthernet::SocketError);
}

void TCommsEthernet::SetHost(const QString &host, quint16 port)
{
    m_hostName = host;
    m_port = port;
    // A kept address would win over the new name in OpenConnectionActual, so it is cleared to
    // force a lookup.
    m_hostAddress = QHostAddress();
}

void TCommsEthernet::SetAddress(const QHostAddress &address, quint16 port)
{
    m_hostAddress = address;
    m_port = port;
}

int TCommsEthernet::MaxCommandLength() const
{
    return m_extendedCommandLength ? ExtendedCommandLength : CommandLength;
}

void TCommsEthernet::OpenConnectionActual()
{
    if (!m_socket)
        return;
    m_socket->setSocketOption(QAbstractSocket::KeepAliveOption, 1);
    if (m_hostAddress.isNull()) {
        m_hostAddress = ResolveHostAddress(m_hostName);
        if (m_hostAddress.isNull())
            emit Error(HostNotResolved, ErrorText(HostNotResolved));
    }
    m_socket->connectToHost(m_hostAddress, m_port, QIODevice::ReadWrite);
}

void TCommsEthernet::CloseConnectionActual()
{
    if (m_socket)
        m_socket->abort();
}

void TCommsEthernet::ForceCloseConnection()
{
    if (m_socket)
        m_socket->abort();
    // abort emits no disconnected for a socket that was not connected, so the finish is reported
    // here without relying on the signal.
    CloseConnectionActualFinished();
}

namespace {

// True when the URL parser would give the text back as it is: a path and a
// query of letters, digits and the few marks that need no escape.
bool NeedsNoEncoding(const QString &command)
{
    // The percent sign is not in the set, so text that already holds escapes takes the QUrl path.
    // Empty text passes.
    for (const QChar c : command) {
        const ushort u = c.unicode();
        const bool plain = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '-'
                           || u == '.' || u == '_' || u == '~' || u == '/' || u == '?' || u == '&' || u == '=';
        if (!plain)
            return false;
    }
    return true;
}

} // namespace

QString TCommsEthernet::MakeRequest(const QString &command) const
{
    return QString::fromLatin1(MakeRequestBytes(command));
}

QByteArray TCommsEthernet::MakeRequestBytes(const QString &command) const
{
    QByteArray target;
    if (NeedsNoEncoding(command)) {
        // The common case, every poll: the text is the target.
        target.reserve(command.size() + 1);
        // "status?a=1" becomes "/status?a=1"; the slash is the extra byte reserved above.
        if (!command.startsWith(QLatin1Char('/')))
            target += '/';
        target += command.toLatin1();
    } else {
        QString path = command;
        if (path.isEmpty() || !path.startsWith(QLatin1Char('/')))
            path.prepend(QLatin1Char('/'));
        const QUrl url(path, QUrl::TolerantMode);
        // "/a b" becomes "/a%20b"; a bare space would end the target early in the request line.
        target = url.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority | QUrl::FullyEncoded);
        if (path.endsWith(QLatin1Char('?')) && !target.endsWith('?'))
            target += '?';
        const int nul = target.indexOf('\0');
        if (nul >= 0)
            target.truncate(nul);
    }

    QString host = m_hostName;
    if (host.isEmpty())
        host = m_hostAddress.isNull() ? QString() : m_hostAddress.toString();

    QByteArray request;
    // The fixed text below takes 77 bytes, so 96 leaves slack and the appends need no
    // reallocation.
    request.reserve(target.size() + host.size() + 96);
    request += "GET ";
    request += target;
    request += " HTTP/1.1\r\nHost: ";
    request += host.toLatin1();
    request += "\r\nConnection: keep-alive\r\nConnection: qvu-keep-alive\r\n\r\n";
    return request;
}

void TCommsEthernet::WriteCommand(const TCommsCommand &command)
{
    if (!m_socket)
        return;
    // Bytes left over from an earlier reply are not this command's reply.
    if (m_socket->bytesAvailable() > 0)
        m_socket->readAll();
    const QByteArray bytes = MakeRequestBytes(command.GetCommand());
    const char *data = bytes.constData();
    qint64 left = bytes.size();
#ifdef Q_OS_LINUX
    // With nothing queued before it, a plain connection's request goes
    // straight to the kernel instead of waiting in the socket for the next
    // pass of the event loop; what the kernel does not take now queues.
    const auto *ssl = qobject_cast<QSslSocket *>(m_socket.data());
    // Under TLS the bytes must pass through QSslSocket to be encrypted; a direct send would put
    // plain text into the encrypted stream.
    const bool plain = !ssl || ssl->mode() == QSslSocket::UnencryptedMode;
    if (plain && m_socket->bytesToWrite() == 0 && m_socket->state() == QAbstractSocket::ConnectedState) {
        const int fd = int(m_socket->socketDescriptor());
        ssize_t sent;
        do {
            // MSG_DONTWAIT keeps a full kernel buffer from blocking the thread, and MSG_NOSIGNAL
            // turns a closed peer into an error return instead of a SIGPIPE.
            sent = ::send(fd, data, size_t(left), MSG_DONTWAIT | MSG_NOSIGNAL);
        } while (sent < 0 && errno == EINTR);
        // The kernel may take only a part: with 150 of 200 bytes sent, the last 50 go to write
        // below.
        if (sent > 0) {
            data += sent;
            left -= sent;
        }
        // A failed send leaves the socket's own write below to find it.
    }
#endif
    if (left > 0 && m_socket->write(data, left) != left)
        CommandFinishedWithError(SendFailed, QStringLiteral("Failed to send"));
}

void TCommsEthernet::SocketConnected()
{
    OpenConnectionActualFinished(true);
}

void TCommsEthernet::SocketDisconnected()
{
    CloseConnectionActualFinished();
}

void TCommsEthernet::SocketError(QAbstractSocket::SocketError)
{
    if (m_socket)
        m_socket->abort();
}

void TCommsEthernet::SocketReadyRead()
{
    if (!m_socket)
        return;
    const QByteArray bytes = m_socket->readAll();
    if (!bytes.isEmpty())
        DataReceived(bytes);
}

} // namespace Quorvel
