// Socket transport: the device protocol over a TCP (or TLS) socket, as HTTP/1.1 GET requests for the device's pages.
//
// TCommsEthernet turns each command into a GET request, writes it, hands
// every received byte to the base's reply assembly and reports the socket's
// life to the base's link slots. It works on a socket of its own, which it
// connects to a host and port, or on a socket it adopts from a connection a
// device opened to the server (a QSslSocket there: only the plain socket
// operations are used, so TLS passes through unchanged). An adopted socket
// is never closed by destruction nor deleted: it stays with its owner.
//
// Thread: lives on its command manager's owner thread with its socket; all
// slots run there.
#pragma once
#include "comms/commsbase.h"

#include <QAbstractSocket>
#include <QHostAddress>
#include <QPointer>
#include <QTcpSocket>

class QTcpSocket;

namespace Quorvel {

class TCommsEthernet : public TCommsBase
{
    Q_OBJECT
public:
    static constexpr int CommandLength = 110;
    static constexpr int ExtendedCommandLength = 422;
    static constexpr int DefaultReplyTimeoutMs = 5000;

    /** A transport with a socket of its own, disconnected. */
    explicit TCommsEthernet(QObject *parent = nullptr);
    /** A transport on an adopted socket; connected at once when it is open. */
    TCommsEthernet(QObject *parent, QTcpSocket *socket);
    ~TCommsEthernet() override;

    /** Host and port of the next open (the name is resolved again). */
    void SetHost(const QString &host, quint16 port);
    void SetAddress(const QHostAddress &address, quint16 port);
    QString GetHost() const { return m_hostName; }
    quint16 GetPort() const { return m_port; }
    QTcpSocket *GetSocket() const { return m_socket; }

    int MaxCommandLength() const override;
    int ReplyTimeoutMs() const override { return m_replyTimeoutMs; }
    /** The time one attempt waits for data (5000 ms unless changed). */
    void SetReplyTimeout(int ms) { m_replyTimeoutMs = ms; }

    /** The request text of a command text: GET line, Host line, the two
     *  Connection lines and the blank line. */
    QString MakeRequest(const QString &command) const;
    /** The same as the bytes sent. */
    QByteArray MakeRequestBytes(const QString &command) const;

public slots:
    void SocketConnected();
    void SocketDisconnected();
    void SocketError(QAbstractSocket::SocketError error);

protected:
    void OpenConnectionActual() override;
    void CloseConnectionActual() override;
    void ForceCloseConnection() override;
    void WriteCommand(const TCommsCommand &command) override;

private:
    void ConnectSocketSignals();
    void SocketReadyRead();

    QString m_hostName;
    QHostAddress m_hostAddress;
    quint16 m_port = TCommsManagerSettings::DefaultDevicePort;
    QPointer<QTcpSocket> m_socket;
    bool m_ownsSocket = false;
    int m_replyTimeoutMs = DefaultReplyTimeoutMs;
};

} // namespace Quorvel
