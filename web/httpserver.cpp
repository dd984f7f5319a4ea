// THTTPServer and its client threads.
#include "web/httpserver.h"

#include <QCoreApplication>
#include <QDebug>
#include <QMetaObject>
#include <QSslSocket>

#include <unistd.h>

#include <functional>

#include "data/svsdatabase.h"
#include "foundation/servercontext.h"
#include "foundation/webroot.h"
#include "foundation/webusers.h"
#include "server/ethernetserver.h"
#include "web/cgitable.h"
#include "web/httpd/cgi.h"
#include "web/httpd/httpd.h"
#include "QvWebClientFiles.h"

namespace Quorvel {
namespace Server {

namespace {

// Every session reads these texts, so they live as long as the program.
const TQK_HTTPServerConfig kEngineConfig = {"/index.html", "/", "Quorvel Server"};

// The engine's two buffers; a line of a request must fit the receive one.
constexpr uint32_t kBufferSize = 2048;
// Writing out and closing a finished connection waits at most this long.
constexpr int kCloseWaitMs = 5000;

} // namespace

struct THTTPServer::TClientRegistry
{
    std::function<void(THTTPServerClientThread *)> abort;
    QList<THTTPServerClientThread *> threads;
    mutable std::mutex mutex;
    bool accepting = true;
    bool paused = false; // the listener stopped accepting at kMaxClients
    // Connections the listener took in past kMaxClients (it accepts a burst
    // per wake-up before the pause takes effect); each starts when a client
    // thread ends.
    QList<int> waiting;
};

extern "C" int32_t AuthenticateWebRequest(const char *credentials, const char *, void *)
{
    const std::shared_ptr<TQVSSettings> settings = GetServerSettings();
    if (!settings)
        return 403;
    if (!settings->GetWebAuthAuthenticate())
        return 200;
    const QList<TWebUser> users = settings->GetWebAuthUsers();
    if (users.isEmpty())
        return 403;
    const TWebUser candidate(QByteArray(credentials ? credentials : ""));
    if (!candidate.IsValid())
        return 401;
    bool found = false;
    for (const TWebUser &user : users) // every user compared: the same work whoever asks
        found = (user == candidate) || found;
    return found ? 200 : 401;
}

THTTPServerClientThread::THTTPServerClientThread(int socketDescriptor, THTTPServer *owner, QObject *parent)
    : QThread(parent), m_socketDescriptor(socketDescriptor), m_owner(owner)
{
    connect(this, &QThread::finished, this, &QObject::deleteLater);
}

void THTTPServerClientThread::Abort()
{
    m_abort = true;
    NetIf_SetAbort(&m_socketHandle);
}

void THTTPServerClientThread::run()
{
    {
        QSslSocket socket;
        if (!socket.setSocketDescriptor(m_socketDescriptor)) {
            ::close(m_socketDescriptor);
        } else {
            // Replies leave in one or two writes; never hold one back for an ACK.
            socket.setSocketOption(QAbstractSocket::LowDelayOption, 1);
            bool ready = true;
            const TEthernetServer *listener = m_owner->GetServer();
            if (listener->IsTls()) {
                socket.setPrivateKey(listener->GetPrivateKey());
                socket.setLocalCertificate(listener->GetCertificate());
                socket.startServerEncryption();
                ready = socket.waitForEncrypted(m_owner->GetHandshakeTimeout());
                for (const QSslError &error : socket.sslHandshakeErrors())
                    qDebug().noquote() << QStringLiteral("SSL Error: ") + error.errorString();
                if (!ready)
                    qDebug().noquote() << QStringLiteral("SSL handshake not completed: ") + socket.errorString();
            }
            if (ready && !m_abort) {
                // The abort bit may already be set; the other fields are ours.
                m_socketHandle.socket = &socket;
                m_socketHandle.reserved = 0;
                m_socketHandle.tls = 1;

                Database::TQVSDatabase *database = nullptr;
                if (const std::shared_ptr<TQVSSettings> settings = GetServerSettings()) {
                    // While the server has no usable database every query
                    // fails at once instead of trying to connect.
                    const Database::TQKSQLSettings profile =
                        GetServerStatus().IsDatabaseError() ? Database::TQKSQLSettings() : settings->GetDb();
                    database = new Database::TQVSDatabase(settings, profile);
                }

                char rx[kBufferSize];
                char tx[kBufferSize];
                TQK_HTTPSession session;
                HTTPd_InitSession(&session, &database, &m_socketHandle, rx, sizeof rx, tx, sizeof tx);
                session.options = HTTPD_OPT_KEEPALIVE;
                session.authCallback = AuthenticateWebRequest;
                HTTPd_Run(&session, nullptr, nullptr);

                delete database;
            }
            if (!ready) {
                socket.abort(); // nothing was said on it: no orderly close to wait for
            } else {
                if (socket.state() == QAbstractSocket::ConnectedState && !m_abort &&
                    (socket.bytesToWrite() > 0 || socket.encryptedBytesToWrite() > 0))
                    socket.waitForBytesWritten(kCloseWaitMs);
                socket.disconnectFromHost();
                if (socket.state() != QAbstractSocket::UnconnectedState)
                    socket.waitForDisconnected(kCloseWaitMs);
            }
        }
    }
    m_owner->ClientFinished(this);
}

THTTPServer::THTTPServer(unsigned short port, QObject *parent, const QString &, bool tls,
                         const QString &keyPath, const QString &certPath)
    : m_registry(std::make_unique<TClientRegistry>()), m_parent(parent)
{
    m_listener = std::make_unique<TEthernetServer>(
        port, [this](unsigned descriptor) { AcceptConnection(descriptor); }, nullptr, tls, keyPath, certPath);
    m_registry->abort = [](THTTPServerClientThread *thread) { thread->Abort(); };
    qstrncpy(m_documentRoot, "/", sizeof m_documentRoot);
    MountWebRoot(QString::fromLatin1(m_documentRoot), true, QvWebClientFiles);
    HTTPd_SetServerConfig(&kEngineConfig);
    Cgi_SetHandlerTable(CgiHandlerTable);
}

THTTPServer::~THTTPServer()
{
    if (m_listener->isListening())
        m_listener->close();
    {
        std::lock_guard<std::mutex> lock(m_registry->mutex);
        m_registry->accepting = false;
        for (int descriptor : qAsConst(m_registry->waiting))
            ::close(descriptor);
        m_registry->waiting.clear();
        if (m_registry->abort) {
            for (THTTPServerClientThread *thread : m_registry->threads)
                m_registry->abort(thread);
        }
    }
    for (;;) {
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        {
            std::lock_guard<std::mutex> lock(m_registry->mutex);
            if (m_registry->threads.isEmpty())
                break;
        }
        QThread::msleep(1);
    }
    // Finished threads delete themselves through their parent's event loop.
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    m_registry.reset();
    m_listener.reset();
}

bool THTTPServer::Start()
{
    return m_listener->Start();
}

void THTTPServer::Close()
{
    m_listener->close();
}

int THTTPServer::GetClientCount() const
{
    std::lock_guard<std::mutex> lock(m_registry->mutex);
    return m_registry->threads.size();
}

void THTTPServer::AcceptConnection(unsigned descriptor)
{
    std::unique_lock<std::mutex> lock(m_registry->mutex);
    if (!m_registry->accepting) {
        lock.unlock();
        ::close(int(descriptor)); // nobody adopts it, so the peer learns at once
        return;
    }
    if (m_registry->threads.size() >= kMaxClients) {
        m_registry->waiting.append(int(descriptor));
        return;
    }
    StartClient(int(descriptor));
}

void THTTPServer::StartClient(int descriptor)
{
    auto *thread = new THTTPServerClientThread(descriptor, this, m_parent);
    m_registry->threads.append(thread);
    if (m_registry->threads.size() >= kMaxClients && !m_registry->paused) {
        m_registry->paused = true;
        m_listener->pauseAccepting();
    }
    thread->start(QThread::InheritPriority);
}

void THTTPServer::StartWaitingClients()
{
    std::lock_guard<std::mutex> lock(m_registry->mutex);
    while (m_registry->accepting && !m_registry->waiting.isEmpty() && m_registry->threads.size() < kMaxClients)
        StartClient(m_registry->waiting.takeFirst());
    if (m_registry->paused && m_registry->accepting && m_registry->waiting.isEmpty() &&
        m_registry->threads.size() < kMaxClients) {
        m_registry->paused = false;
        m_listener->resumeAccepting();
    }
}

void THTTPServer::ClientFinished(THTTPServerClientThread *thread)
{
    std::lock_guard<std::mutex> lock(m_registry->mutex);
    m_registry->threads.removeAll(thread);
    if (m_registry->accepting && (m_registry->paused || !m_registry->waiting.isEmpty())) {
        // Threads start and the listener resumes on the server's own thread.
        TEthernetServer *listener = m_listener.get();
        QMetaObject::invokeMethod(listener, [this] { StartWaitingClients(); }, Qt::QueuedConnection);
    }
}

} // namespace Server
} // namespace Quorvel
