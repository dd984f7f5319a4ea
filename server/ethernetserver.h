// TEthernetServer: the listening socket of the device port and the web ports.
//
// A QTcpServer that hands the descriptor of every accepted connection to a
// function instead of wrapping it in a QTcpSocket: the receiver adopts the
// descriptor on a connection thread of its own. With TLS on, Start loads the
// RSA private key and the certificate (PEM) that those threads use for their
// server-side handshake.
//
// Running out of descriptors is survived: a spare descriptor is held while
// listening, so when accept fails for lack of descriptors the listener can
// still take the waiting connections off the queue and close them. A refused
// connection (by the listener itself or by the receiver through
// RefuseConnection) pauses accepting for a short back-off; a Warning with the
// count refused is logged at most once a minute.
//
// Thread: lives on the service thread; Start, the descriptor function and
// RefuseConnection run there. IsTls, GetPrivateKey and GetCertificate are
// read by connection threads once Start has returned.
#pragma once

#include <QSslCertificate>
#include <QSslKey>
#include <QElapsedTimer>
#include <QStringList>
#include <QTcpServer>
#include <QTimer>

#include <functional>

namespace Quorvel::Server {

class TEthernetServer : public QTcpServer
{
    Q_OBJECT

public:
    using NewDescriptorFunction = std::function<void(unsigned)>;

    TEthernetServer(quint16 port, NewDescriptorFunction onNewDescriptor, QObject *parent,
                    bool tls, const QString &keyPath, const QString &certificatePath);
    ~TEthernetServer() override;

    /** Loads the TLS material (when TLS is on) and listens on every address.
     *  Returns false with GetErrors filled when either step fails; both key
     *  and certificate are examined even when the first one fails. */
    bool Start();

    bool IsTls() const { return m_tls; }
    QSslKey GetPrivateKey() const { return m_key; }
    QSslCertificate GetCertificate() const { return m_certificate; }
    /** The errors of the last Start, in the order they were found. */
    QStringList GetErrors() const { return m_errors; }

    /** Pause of accepting after a refused connection. */
    static constexpr int kAcceptBackOffMs = 500;
    /** Shortest time between two Warnings about refused connections. */
    static constexpr qint64 kRefusalWarningPeriodMs = 60000;

    /** Closes an accepted descriptor that cannot be served, counts it and
     *  pauses accepting for the back-off. */
    void RefuseConnection(unsigned descriptor);
    /** Connections refused since Start. */
    int GetRefusedCount() const { return m_refusedTotal; }

    /** True when the process can open `needed` more descriptors and still
     *  keep its reserve (a twentieth of its open-file limit, at least 32)
     *  for the web server, the database and the logs. */
    static bool HasDescriptorHeadroom(int needed);
    /** That reserve, in descriptors. */
    static int DescriptorReserve();
    /** True when the process can open `needed` more descriptors and still
     *  have `reserve` free, counting those promised (below) as open. */
    static bool HasDescriptorsLeft(int needed, int reserve);
    /** Descriptors the process will open later whatever else it does (the
     *  shared read connections as the sessions need them): counted as open
     *  by every check above, so neither port takes what they will need.
     *  One owner at a time; it clears them with a null function before it
     *  goes. Any thread. */
    static void SetPromisedDescriptors(const void *owner, std::function<int()> promised);
    /** Descriptors the process holds open now. */
    static int OpenDescriptorCount();

protected:
    void incomingConnection(qintptr socketDescriptor) override;

private:
    void OnAcceptError(QAbstractSocket::SocketError error);
    void DrainRefused();
    void CountRefused(int count);
    void LogRefused();

    quint16 m_port;
    bool m_tls;
    QString m_keyPath;
    QSslKey m_key;
    QString m_certificatePath;
    QSslCertificate m_certificate;
    QStringList m_errors;
    NewDescriptorFunction m_onNewDescriptor;
    int m_spareDescriptor = -1; // given up to take a connection off the queue
    int m_refusedTotal = 0;
    int m_refusedUnreported = 0;
    QElapsedTimer m_lastRefusalWarning;
    QTimer m_resumeTimer;
    QTimer m_warningTimer;
};

} // namespace Quorvel::Server
