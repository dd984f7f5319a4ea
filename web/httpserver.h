// THTTPServer: one listening port of the web interface and its connection
// threads.
//
// The server object builds one for plain HTTP and, when enabled, one for
// HTTPS. Building it mounts the built-in web client as the engine's document
// root and installs the engine configuration and the cgi table; Start opens
// the port.
//
// A new connection first waits on the server's own thread, which completes
// its TLS handshake (HTTPS) and watches its request head arrive, all without
// a thread of its own; the head must be complete within kHeadTimeMs of the
// connection's arrival. Only a connection whose head is there is handed to
// a THTTPServerClientThread, which runs the HTTP engine until the
// connection ends and then waits for the next one: a thread that is already
// running answers at once, where a new one must first be started and
// scheduled while the machine is busy. At most kMaxIdleThreads wait, each
// at most kIdleMs, and each keeps its database connection, opened when a
// request first needs it, for the connections it serves next. At most
// kMaxClients connections are served at once, and at most kPeerShare of
// them for one peer address; ready connections wait for a thread in their
// order. At most kMaxWaiting connections wait in all: a further one closes
// the oldest that is still sending its head (or is itself closed when none
// is). A waiting connection costs a socket and its few buffered bytes,
// never a thread. Every request passes AuthenticateWebRequest.
//
// Threads: the server is built, started and destroyed on the service thread,
// where its listener hands over new connections and the waiting connections
// live; client threads end themselves. The destructor returns only when
// every client thread has left.
#pragma once

#include <QList>
#include <QString>
#include <QThread>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "foundation/ctoolkit/netif.h"

class QObject;
class QSslSocket;

namespace Quorvel {
namespace Database {
class TQVSDatabase;
}
namespace Server {

class TEthernetServer;
class THTTPServer;
class TSessionDatabase;

/** The engine's authentication callback: 200 when web authentication is off
 *  or the Basic credentials belong to a configured web user; 403 for every
 *  request while authentication is on and no web user exists; 401
 *  otherwise. The settings are read for every request; path and context
 *  are not used. */
extern "C" int32_t AuthenticateWebRequest(const char *credentials, const char *path, void *context);

/** Serves connections whose request head has arrived, one after another,
 *  on its own thread; deletes itself (on its parent's thread) when it has
 *  finished. Its socket and peer are handed over under the server's
 *  registry mutex. */
class THTTPServerClientThread : public QThread
{
    Q_OBJECT

public:
    explicit THTTPServerClientThread(THTTPServer *owner, QObject *parent);
    ~THTTPServerClientThread() override;

    /** Asks the thread to stop serving its connection: its next socket read
     *  or write gives up within about 100 ms. Safe from any thread. */
    void Abort();

signals:
    /** The thread has ended a connection and waits for the next one. */
    void ConnectionEnded();

protected:
    void run() override;

private:
    friend class THTTPServer;

    /** Serves the connections handed over until the thread is to leave. */
    void ServeConnections();
    /** Serves the socket until its connection ends, then closes it. */
    void Serve(QSslSocket *socket, TSessionDatabase &database);

    THTTPServer *m_owner;
    // Under the registry mutex: the connection handed over and not yet
    // taken, the peer being served, and whether the thread must leave.
    QSslSocket *m_socket = nullptr; // the destructor deletes one never taken
    QString m_peer;
    bool m_leave = false;
    std::condition_variable m_handedOver;
    TQK_NetHandle m_socketHandle{}; // the engine's view of the socket; its abort bit is Abort's
    std::atomic<bool> m_abort{false};
};

class THTTPServer
{
public:
    /** Connections served at the same time. */
    static constexpr int kMaxClients = 64;
    /** Threads kept waiting for the next connection, and how long each
     *  waits before it ends. */
    static constexpr int kMaxIdleThreads = 8;
    static constexpr int kIdleMs = 60000;
    /** Of those, connections of one peer address at the same time: the
     *  rest, kMaxClients - kPeerShare, always stay for other peers, however
     *  many threads one peer keeps busy (downloads it never reads, say). */
    static constexpr int kPeerShare = 48;
    /** The page cache of each connection's database, in KiB. The web's
     *  pages read the same index and table pages request after request, and
     *  while nothing writes they stay; within one request a search reads
     *  the same rows for its count and for its page, and the same lists of
     *  the search index for its plan and for both. Pages are taken as
     *  they are read, up to this size, and freed with the connection. */
    static constexpr int kPageCacheKiB = 16384;
    /** Connections waiting for their head or for a thread. */
    static constexpr int kMaxWaiting = 1024;
    /** Time from a connection's arrival until its request head is complete
     *  (the TLS handshake included). */
    static constexpr int kHeadTimeMs = 10000;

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
    /** A reply's writer gives up, and resets the connection, when no byte
     *  has moved towards the peer for this long (60 s). */
    void SetWriteGiveUpTime(int ms) { m_writeGiveUpMs = ms; }
    int GetWriteGiveUpTime() const { return m_writeGiveUpMs; }
    /** Bounds for tests: the connections that may wait (kMaxWaiting) and
     *  one peer's share of the threads (kPeerShare). Set before Start. */
    void SetWaitingLimit(int connections) { m_waitingLimit = connections; }
    /** How long a thread waits for its next connection (kIdleMs). */
    void SetIdleTime(int ms) { m_idleMs = ms; }
    void SetPeerShare(int threads) { m_peerShare = threads; }

    /** Connections being served now. */
    int GetClientCount() const;
    /** Client threads waiting for a connection now. */
    int GetIdleThreadCount() const;
    /** Connections waiting for their head or for a thread (server's thread). */
    int GetWaitingCount() const;

    /** What the listener calls (on this server's thread) with each accepted
     *  connection: keeps it waiting for its head, or closes the descriptor
     *  when the server is being destroyed. */
    void AcceptConnection(unsigned descriptor);

private:
    friend class THTTPServerClientThread;

    struct TClientRegistry;
    struct TWaiting;
    class TGate;
    /** The thread's connection has ended: true when the thread waits for the
     *  next one, false when it must leave. */
    bool ClientFinished(THTTPServerClientThread *thread);
    /** Takes the thread out of the lists as it leaves (it still counts as
     *  alive until it has closed its database). */
    void ThreadLeaving(THTTPServerClientThread *thread);
    // On the server's thread.
    void StartWaitingClients();

    std::unique_ptr<TEthernetServer> m_listener;
    std::unique_ptr<TClientRegistry> m_registry;
    std::unique_ptr<TGate> m_gate;
    QObject *m_parent;
    char m_documentRoot[1000];
    std::atomic<int> m_handshakeTimeoutMs{5000};
    std::atomic<int> m_writeGiveUpMs;
    int m_waitingLimit = kMaxWaiting;
    int m_peerShare = kPeerShare;
    std::atomic<int> m_idleMs{kIdleMs};
};

} // namespace Server
} // namespace Quorvel
