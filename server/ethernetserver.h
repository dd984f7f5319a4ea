// TEthernetServer: the listening socket of the device port and the web ports.
//
// A QTcpServer that hands the descriptor of every accepted connection to a
// function instead of wrapping it in a QTcpSocket: the receiver adopts the
// descriptor on a connection thread of its own. With TLS on, Start loads the
// RSA private key and the certificate (PEM) that those threads use for their
// server-side handshake.
//
// Thread: lives on the service thread; Start and the descriptor function run
// there. IsTls, GetPrivateKey and GetCertificate are read by connection
// threads once Start has returned.
#pragma once

#include <QSslCertificate>
#include <QSslKey>
#include <QStringList>
#include <QTcpServer>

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

protected:
    void incomingConnection(qintptr socketDescriptor) override;

private:
    quint16 m_port;
    bool m_tls;
    QString m_keyPath;
    QSslKey m_key;
    QString m_certificatePath;
    QSslCertificate m_certificate;
    QStringList m_errors;
    NewDescriptorFunction m_onNewDescriptor;
};

} // namespace Quorvel::Server
