#include "comms/commsethernet.h"

#include "foundation/qtutils.h"

#include <QTcpSocket>
#include <QUrl>

namespace Quorvel {

TCommsEthernet::TCommsEthernet(QObject *parent) : TCommsBase(parent)
{
    m_socket = new QTcpSocket(parent);
    m_ownsSocket = true;
    ConnectSocketSignals();
}

TCommsEthernet::TCommsEthernet(QObject *parent, QTcpSocket *socket) : TCommsBase(parent)
{
    m_socket = socket;
    m_ownsSocket = false;
    ConnectSocketSignals();
    if (m_socket && m_socket->state() == QAbstractSocket::ConnectedState)
        OpenConnectionActualFinished(true);
}

TCommsEthernet::~TCommsEthernet()
{
    if (!m_socket)
        return;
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
    CloseConnectionActualFinished();
}

QString TCommsEthernet::MakeRequest(const QString &command) const
{
    QString path = command;
    if (path.isEmpty() || !path.startsWith(QLatin1Char('/')))
        path.prepend(QLatin1Char('/'));
    const QUrl url(path, QUrl::TolerantMode);
    QByteArray target = url.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority | QUrl::FullyEncoded);
    if (path.endsWith(QLatin1Char('?')) && !target.endsWith('?'))
        target += '?';
    const int nul = target.indexOf('\0');
    if (nul >= 0)
        target.truncate(nul);

    QString host = m_hostName;
    if (host.isEmpty())
        host = m_hostAddress.isNull() ? QString() : m_hostAddress.toString();

    QString request;
    request.reserve(target.size() + host.size() + 96);
    request += QLatin1String("GET ");
    request += QString::fromLatin1(target);
    request += QLatin1String(" HTTP/1.1\r\nHost: ");
    request += host;
    request += QLatin1String("\r\nConnection: keep-alive\r\nConnection: qvu-keep-alive\r\n\r\n");
    return request;
}

void TCommsEthernet::WriteCommand(const TCommsCommand &command)
{
    if (!m_socket)
        return;
    // Bytes left over from an earlier reply are not this command's reply.
    m_socket->readAll();
    m_socket->flush();
    const QByteArray bytes = MakeRequest(command.GetCommand()).toLatin1();
    const qint64 written = m_socket->write(bytes);
    if (written != bytes.size())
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
