// THTTPServer: one listening port of the web interface and its connection
// threads.
//
// The server object builds one for plain HTTP and, when enabled, one for
// HTTPS. Building it mounts the built-in web client as the engine's document
// root and installs the engine configuration and the cgi table; Start opens
// the port. Each accepted connection gets a THTTPServerClientThread, which
// completes the TLS handshake on an encrypted port, opens its own database
// connection and runs the HTTP engine until the connection ends. At most
// kMaxClients connections are served at once: beyond that the listener
// stops accepting and further clients wait (in the system's queue, or, for
// the few taken in the same wake-up, in the server's own) until a thread
// ends. Every request passes AuthenticateWebRequest.
//
// Threads: the server is built, started and destroyed on the service thread,
// where its listener hands over new connections; client threads end
// themselves. The destructor returns only when every client thread has left.
#pragma once

#include <QList>
#include <QString>
#include <QThread>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "foundation/ctoolkit/netif.h"

class QObject;

namespace Quorvel {
namespace Database {
class TQVSDatabase;
}
namespace Server {

class TEthernetServer;
class THTTPServer;

/** The engine's authentication callback: 200 when web authentication is off
 *  or the Basic credentials belong to a configured web user; 403 for every
 *  request while authentication is on and no web user exists; 401
 *  otherwise. The settings are read for every request; path and context
 *  are not used. */
extern "C" int32_t AuthenticateWebRequest(const char *credentials, const char *path, void *context);

/** Serves one accepted connection on its own thread; deletes itself (on its
 *  parent's thread) when it has finished. */
class THTTPServerClientThread : public QThread
{
    Q_OBJECT

public:
    THTTPServerClientThread(int socketDescriptor, THTTPServer *owner, QObject *parent);

    /** Asks the thread to stop: its next socket read or write gives up
     *  within about 100 ms. Safe from any thread. */
    void Abort();

protected:
    void run() override;

private:
    int m_socketDescriptor;
    TQK_NetHandle m_socketHandle{}; // the engine's view of the socket; its abort bit is Abort's
    THTTPServer *m_owner;
    std::atomic<bool> m_abort{false};
};

class THTTPServer
{
public:
    /** Connections served at the same time. */
    static constexpr int kMaxClients = 64;

    /** Builds the listener for port (not yet listening), mounts the built-in
     *  web client and installs the engine configuration and the cgi table.
     *  parent becomes the Qt parent of the client threads. webPagePath is
     *  not used: pages always come from the built-in files. */
    THTTPServer(unsigned short port, QObject *parent, const QString &webPagePath, bool tls,
                const QString &keyPath, const QString &certPath);
    ~THTTPServer();

    THTTPServer(const THTTPServer &) = delete;
    THTTPServer &operator=(const THTTPServer &) = delete;

    /** Loads the TLS material (HTTPS) and listens; false with the reasons
     *  in GetServer()->GetErrors(). */
    bool Start();
    TEthernetServer *GetServer() const { return m_listener.get(); }
    /** Closes only the listening socket; connections being served go on. */
    void Close();

    /** Time a client has to complete the TLS handshake (5000 ms). */
    void SetHandshakeTimeout(int ms) { m_handshakeTimeoutMs = ms; }
    int GetHandshakeTimeout() const { return m_handshakeTimeoutMs; }
    /** Client threads running now. */
    int GetClientCount() const;

    /** What the listener calls (on this server's thread) with each accepted
     *  connection: starts a client thread for it, or closes the descriptor
     *  when the server is being destroyed. */
    void AcceptConnection(unsigned descriptor);

private:
    friend class THTTPServerClientThread;

    struct TClientRegistry;
    void ClientFinished(THTTPServerClientThread *thread);
    // On the server's thread; StartClient with the registry's mutex held.
    void StartClient(int descriptor);
    void StartWaitingClients();

    std::unique_ptr<TEthernetServer> m_listener;
    std::unique_ptr<TClientRegistry> m_registry;
    QObject *m_parent;
    char m_documentRoot[1000];
    std::atomic<int> m_handshakeTimeoutMs{5000};
};

} // namespace Server
} // namespace Quorvel
