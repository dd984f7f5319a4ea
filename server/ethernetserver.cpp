#include "server/ethernetserver.h"

#include <QFile>

#include <sys/socket.h>
#include <unistd.h>

namespace Quorvel::Server {

TEthernetServer::TEthernetServer(quint16 port, NewDescriptorFunction onNewDescriptor,
                                 QObject *parent, bool tls, const QString &keyPath,
                                 const QString &certificatePath)
    : QTcpServer(parent)
    , m_port(port)
    , m_tls(tls)
    , m_keyPath(keyPath)
    , m_certificatePath(certificatePath)
    , m_onNewDescriptor(std::move(onNewDescriptor))
{
}

TEthernetServer::~TEthernetServer() = default;

namespace {

// Connections the kernel may hold completed before they are accepted. A
// whole fleet reconnects at once after a restart; with a short queue the
// overflow is never accepted, yet the devices (which wait for the server to
// speak first) see their connection as open and sit on it. The kernel caps
// the figure at net.core.somaxconn.
constexpr int kAcceptQueueLength = 4096;

// Reads a whole file. Returns false when it cannot be opened.
bool ReadWhole(const QString &path, QByteArray *content)
{
    QFile file(path);
    if (path.isEmpty() || !file.open(QIODevice::ReadOnly))
        return false;
    *content = file.readAll();
    return true;
}

} // namespace

bool TEthernetServer::Start()
{
    if (isListening())
        close();
    m_errors.clear();
    m_key = QSslKey();
    m_certificate = QSslCertificate();

    if (m_tls) {
        QByteArray content;
        if (!ReadWhole(m_keyPath, &content)) {
            m_errors << QStringLiteral("Invalid Private Key path");
        } else {
            if (!content.isEmpty())
                m_key = QSslKey(content, QSsl::Rsa, QSsl::Pem, QSsl::PrivateKey);
            if (m_key.isNull())
                m_errors << QStringLiteral("Invalid Private Key provided");
        }
        content.clear();
        if (!ReadWhole(m_certificatePath, &content)) {
            m_errors << QStringLiteral("Invalid Certificate path");
        } else {
            if (!content.isEmpty())
                m_certificate = QSslCertificate(content, QSsl::Pem);
            if (m_certificate.isNull())
                m_errors << QStringLiteral("Invalid Certificate provided");
        }
    }
    if (!m_errors.isEmpty())
        return false;

    if (!listen(QHostAddress::Any, m_port)) {
        m_errors << QStringLiteral("Unable to start HTTP server on port %1").arg(m_port);
        return false;
    }
    // Qt listens with a fixed queue of 50; listening again on the same
    // socket only lengthens the queue.
    ::listen(static_cast<int>(socketDescriptor()), kAcceptQueueLength);
    return true;
}

void TEthernetServer::incomingConnection(qintptr socketDescriptor)
{
    if (m_onNewDescriptor)
        m_onNewDescriptor(static_cast<unsigned>(socketDescriptor));
    else
        ::close(static_cast<int>(socketDescriptor)); // nobody adopts it
}

} // namespace Quorvel::Server
