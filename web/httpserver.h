// THTTPServer: one listening port of the web interface and its connection
// threads.
//
// The server object builds one for plain HTTP and, when enabled, one for
// HTTPS. Building it mounts the built-in web client as the engine's document
// root and installs the engine configuration and the cgi table; Start opens
// the port.
//
// Every connection waits on the server's own thread while nothing of it
// needs a thread: a new one while its TLS handshake completes (HTTPS) and
// its request arrives, a kept-alive one between its requests. A request
// arrives whole before a thread takes it: its head, and the body its
// Content-Length announces (kBodyLimit at most; a longer one is refused
// with 413; one whose credentials fail is answered from its head, without
// waiting for its body; a head that reaches 16 KB without its end is
// answered 431). A refused connection its peer keeps open holds a waiting
// place until it closes. Arrival has a deadline, kHeadTimeMs from the connection's
// arrival or from its last reply, and a complete request waits at most as
// long again for a thread. A THTTPServerClientThread then runs the HTTP
// engine for that one request and hands a kept-alive connection back to
// the waiting ones once the reply is made, unless the connection's next
// request is complete within a few milliseconds while no request of
// another address waits for a thread (and, while others of the same
// address wait, for 64 requests in a row at most): a client that
// asks again at once is then served without a hand-over. A reply the peer
// does not take at once is held (web/webconnection.h: bounded per
// connection and in all, in memory and in spool files) and sent by the
// server's thread as the peer takes it, so a peer that reads slowly or not
// at all holds no thread; when no byte has left for the peer for the write
// give-up time the connection is reset. A reply larger than the bounds
// keeps its thread until what is left of it fits (a large reply's thread
// then counts against its address only, see kMaxDownloadThreads). A
// connection whose reply is on its way holds a waiting place of its
// address.
//
// Threads and waiting places are shared between peer addresses. At most
// kMaxClients requests are served at once; threads go in turn to the
// addresses with complete requests, and while several addresses are busy
// none takes more than kPeerShare divided between them, so that the rest,
// kMaxClients - kPeerShare at least, stay for an address that comes next.
// At most kMaxWaiting connections wait: a further one is made room for by
// closing the oldest connection of the address that holds most of the
// waiting places (one still sending its request before one that waits for
// a thread), so a new address is never refused for what others hold;
// while every place is held, a new connection of an address that holds its
// part of them (kMaxWaiting divided between the addresses holding places)
// is reset as it is accepted, before anything of it is read. Large replies
// (a download of the device log, a page of every row or of more than
// kLargePageRows) are shared the same way (see DownloadThreads). A request
// that has no thread by its deadline is answered 503 with Retry-After. A
// waiting connection (web/webconnection.h) costs its descriptor, on HTTPS
// its SSL object, and the bytes of its request read so far: TLS buffers are
// given back while it is idle. The server's thread takes each TLS handshake
// a step further as the client's bytes arrive, never waiting, and in one
// turn at most one step per address. Served threads wait for their next
// request, at most kMaxIdleThreads of them for kIdleMs, each keeping its
// database connection, opened when a request first needs it. Every request
// passes AuthenticateWebRequest.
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

namespace Quorvel {
namespace Database {
class TQVSDatabase;
}
namespace Server {

class TEthernetServer;
class THTTPServer;
class TSessionDatabase;
class TWebConnection;
class TWebTls;

/** The engine's authentication callback: 200 when web authentication is off
 *  or the Basic credentials belong to a configured web user; 403 for every
 *  request while authentication is on and no web user exists; 401
 *  otherwise. The settings are read for every request; path and context
 *  are not used. */
extern "C" int32_t AuthenticateWebRequest(const char *credentials, const char *path, void *context);

/** Serves complete requests, one after another, on its own thread; deletes
 *  itself (on its parent's thread) when it has finished. Each request's
 *  socket, peer and bytes already read are handed over under the server's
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
    /** The thread has served a request (its connection, when kept alive,
     *  waits to be taken back) and waits for the next one or leaves. */
    void ConnectionEnded();
    /** The thread's large reply makes no rows while its writer waits for
     *  its peer, makes them again, or its writer stops asking for its turn
     *  without it: a request waiting for a thread may begin, or writers of
     *  its address may now give way. Fires on the client thread. */
    void RowsFreed();

protected:
    void run() override;

private:
    friend class THTTPServer;

    /** Serves the requests handed over until the thread is to leave. */
    void ServeConnections();
    /** Waits (lock held) for a connection to be handed over; false when the
     *  thread has waited long enough or must leave. */
    bool AwaitConnection(std::unique_lock<std::mutex> &lock, TSessionDatabase &database);
    /** What becomes of a connection once its request is served. */
    enum class TServed {
        Closed,  // closed (or reset) here
        Kept,    // kept for a next request; its Input holds what of it was read
        Sending, // its reply is still on its way to the peer; closed once sent
    };
    /** Serves the request of the connection handed over, and the next ones
     *  that follow at once. */
    TServed ServeRequests(TWebConnection &connection, TSessionDatabase &database);
    /** Serves one request on the connection. */
    TServed Serve(TWebConnection &connection, TSessionDatabase &database);
    /** True when the kept-alive connection's next request is complete
     *  within a moment and no request of another address waits for a
     *  thread (nor one of the same address, after a few requests in a
     *  row). */
    bool NextRequestFollows(TWebConnection &connection);

    THTTPServer *m_owner;
    // Under the registry mutex: the connection handed over and not yet
    // taken, the peer being served, and whether the thread must leave.
    std::unique_ptr<TWebConnection> m_connection; // one never taken goes with the thread
    QString m_peer;
    int m_streak = 0; // requests of the connection served in a row (this thread only)
    int m_pageCacheKiB = 0; // its connection's share of the page cache budget (under the registry mutex)
    bool m_download = false; // handed a download of the device log (under the registry mutex)
    bool m_writerWaits = false; // its download's writer waited for the peer past the holding bounds, and has not had its turn again (same)
    bool m_goingOn = false;     // that writer asks for its turn (same)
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
    static constexpr int kIdleMs = 30000;
    /** Of those, requests of one peer address at the same time; while
     *  several addresses are busy (serving or with requests waiting for a
     *  thread) they divide it, each at least one. The rest, kMaxClients -
     *  kPeerShare, stay for an address that comes next while at most
     *  kPeerShare addresses are busy. */
    static constexpr int kPeerShare = 48;
    /** Of those, threads making a download of the device log (every row a
     *  search selects, in one reply) at the same time: one such reply keeps
     *  a processor busy for a while, so more at once than there are
     *  processors makes none sooner. The number of processors, at least 2
     *  and at most kMaxClients / 2. Requests of every other kind find the
     *  threads that downloads do not hold, kMaxClients - DownloadThreads()
     *  at least, however many downloads wait. */
    static int DownloadThreads();
    /** A page of more rows than this (or of every row: a limit below 0) is
     *  a large reply: it is shared as a download is, whatever its format. */
    static constexpr int kLargePageRows = 1000;
    /** A download whose peer takes its reply more slowly than it is made
     *  keeps its thread once its reply is past the holding bounds (its
     *  writer waits for the peer), but that thread is no longer one of the
     *  kMaxClients served nor of DownloadThreads: it makes no rows, and
     *  counts against its address only (its share of threads and of
     *  downloads). Once its peer has taken enough, the writer takes its
     *  turn before it writes its next row (sending what it holds
     *  meanwhile; its step to the next row comes first, outside the bound,
     *  and a reply past its last row never waits), and goes on only when a
     *  download thread and a served one are free for it, before any
     *  download that waits for a thread, unless its address makes rows
     *  with its whole present part while another address's download waits
     *  that the gate would hand over (GivesWay).
     *  While several addresses hold or
     *  ask for downloads, each gets a new one only while it holds fewer
     *  than its present part of DownloadThreads (at least one), and threads
     *  holding downloads, waiting writers included, are at most this many
     *  in all. */
    static constexpr int kMaxDownloadThreads = kMaxClients;
    /** The page cache of each connection's database, in KiB. The web's
     *  pages read the same index and table pages request after request, and
     *  while nothing writes they stay; within one request a search reads
     *  the same rows for its count and for its page, and the same lists of
     *  the search index for its plan and for both. Pages are taken as
     *  they are read, up to this size, and freed with the connection. */
    static constexpr int kPageCacheKiB = 16384;
    /** What the page caches of all the threads' connections may take
     *  together. A thread takes what is left of it as it is handed a
     *  request, up to kPageCacheKiB and at least kPageCacheFloorKiB, and
     *  goes back to the floor once it has waited a second for the next: a
     *  lone user's searches keep their large cache, while 64 downloads at
     *  once (each reads every page of the log once, and would keep up to
     *  kPageCacheKiB of them) no longer add a gigabyte. */
    static constexpr int kPageCacheInAllKiB = 16384;
    static constexpr int kPageCacheFloorKiB = 128;
    /** Connections waiting for a request or for a thread. */
    static constexpr int kMaxWaiting = 1024;
    /** Time from a connection's arrival (or its last reply) until its
     *  request is complete, the TLS handshake included; a complete request
     *  then waits at most as long for a thread. */
    static constexpr int kHeadTimeMs = 10000;
    /** Longest request body taken; a longer one is refused with 413. No
     *  page of this server reads a body: it is dropped. */
    static constexpr int kBodyLimit = 16 * 1024;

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
     *  the threads one peer address may take (kPeerShare). Set before
     *  Start. */
    void SetWaitingLimit(int connections) { m_waitingLimit = connections; }
    /** How long a thread waits for its next connection (kIdleMs). */
    void SetIdleTime(int ms) { m_idleMs = ms; }
    /** How long a complete request waits for a thread before it is
     *  dropped (kHeadTimeMs). Set before Start. */
    void SetThreadWaitTime(int ms) { m_threadWaitMs = ms; }
    void SetPeerShare(int threads) { m_peerShare = threads; }
    /** For tests, at any time: how many threads may make the rows of
     *  large replies at once (DownloadThreads); 0 keeps every writer that
     *  asks for its turn waiting, as when all of them are taken. */
    void SetDownloadThreads(int threads);

    /** Connections being served now. */
    int GetClientCount() const;
    /** Client threads waiting for a connection now. */
    int GetIdleThreadCount() const;
    /** The page cache the threads' connections may take now, in KiB. */
    int GetPageCacheKiB() const;
    /** Connections waiting for a request or for a thread (server's thread). */
    int GetWaitingCount() const;
    /** Waiting connections whose request is complete (any thread). */
    int GetReadyCount() const;
    /** Connections whose reply the server's thread is sending (any
     *  thread). */
    int GetSendingCount() const;

    /** What the listener calls (on this server's thread) with each accepted
     *  connection: keeps it waiting for its request, or closes the
     *  descriptor when the server is being destroyed. */
    void AcceptConnection(unsigned descriptor);

private:
    friend class THTTPServerClientThread;

    /** Connections held now, at the gate and by threads (server's thread;
     *  the Locked form with the registry's mutex held). */
    int ConnectionsHeld() const;
    int ConnectionsHeldLocked() const;

    struct TClientRegistry;
    struct TReturned;
    struct TWaiting;
    class TGate;
    /** The thread's connection has ended: true when the thread waits for the
     *  next one, false when it must leave. */
    bool ClientFinished(THTTPServerClientThread *thread);
    /** Takes the thread out of the lists as it leaves (it still counts as
     *  alive until it has closed its database). */
    void ThreadLeaving(THTTPServerClientThread *thread);
    /** The thread's download, if it had one, is done (registry mutex held). */
    void DownloadEnded(THTTPServerClientThread *thread);
    /** The thread's download writer waits for its peer past the holding
     *  bounds (called on that thread). */
    void WriterWaits(THTTPServerClientThread *thread);
    /** The writer is about to make rows again: true when a download
     *  thread and a served one are free for it, and its address makes rows
     *  with less than its present part or no other address's download
     *  waits (GivesWay); waits up to ms for that. False when it has no turn
     *  yet, or none at all (aborted). Called on that thread. */
    bool WriterGoesOn(THTTPServerClientThread *thread, int ms);
    /** The writer stops asking for its turn without it: its reply ends
     *  (called on that thread). */
    void WriterStops(THTTPServerClientThread *thread);
    /** The parts each busy address may hold now, at least one each: of the
     *  served threads (kPeerShare divided between the addresses served or
     *  with requests waiting for a thread), and of DownloadThreads (divided
     *  between those holding or asking for downloads). */
    struct TShares
    {
        int threads;
        int downloads;
    };
    /** The present parts (registry mutex held). */
    TShares Shares() const;
    /** True when the gate may hand a waiting request of peer over, as far
     *  as the address goes: it holds fewer threads than its part, and for a
     *  download fewer downloads than its part while fewer than
     *  kMaxDownloadThreads threads hold downloads. Whether threads are free
     *  for it is asked apart (registry mutex held). */
    bool MayBegin(const QString &peer, bool download, const TShares &shares) const;
    /** True when a writer of peer asking for its turn waits for others:
     *  peer's downloads make rows with its whole part while another
     *  address's next request in turn is a download that the gate would
     *  hand over (MayBegin; registry mutex held). */
    bool GivesWay(const QString &peer, const TShares &shares) const;
    /** Writers asking for their turn that would go next: those that do not
     *  give way (registry mutex held). */
    int WritersGoingNext(const TShares &shares) const;
    /** Sets the thread's share of the page cache budget: what is left of it
     *  (with its present share) up to the most a thread takes, when `busy`,
     *  else the floor; the caller holds the registry mutex. */
    int SharePageCache(THTTPServerClientThread *thread, bool busy);
    // On the server's thread.
    /** Closes the connections whose time is up; gives freed memory back
     *  after a flood. */
    void Sweep();
    void StartWaitingClients();
    /** Gives the connection to a waiting thread, or to a new one; the
     *  caller holds the registry mutex. */
    void HandOver(std::unique_ptr<TWebConnection> connection, const QString &peer, bool download);
    /** Keeps the connection waiting for its next request; false when it
     *  was closed instead (no room, or it has ended). */
    bool Admit(std::unique_ptr<TWebConnection> connection, const QString &peer);
    /** Sends the connection's reply as its peer takes it; then keeps it
     *  waiting for its next request, or closes it. */
    void SendRest(std::unique_ptr<TWebConnection> connection, const QString &peer, bool close);
    /** Gives the peer what it takes now of the reply being sent. */
    void OnWritable(quint64 id);
    /** Ends a waiting connection: at once, or once the peer has
     *  acknowledged the reply it still has on its way. */
    void Retire(TWaiting *entry);
    /** Takes the handshake on and reads what has arrived. */
    void OnReadable(TWaiting *entry);
    /** Hands the connection to a thread once its request is complete. */
    void Look(TWaiting *entry);
    /** Answers the waiting connection with an error head and closes it. */
    void Refuse(TWaiting *entry, int status);

    std::unique_ptr<TEthernetServer> m_listener;
    std::unique_ptr<TClientRegistry> m_registry;
    std::unique_ptr<TGate> m_gate;
    std::shared_ptr<TWebTls> m_tls; // HTTPS: made by Start
    QObject *m_parent;
    char m_documentRoot[1000];
    std::atomic<int> m_handshakeTimeoutMs{5000};
    std::atomic<int> m_writeGiveUpMs;
    int m_waitingLimit = kMaxWaiting;
    int m_peerShare = kPeerShare;
    std::atomic<int> m_idleMs{kIdleMs};
    int m_threadWaitMs = kHeadTimeMs;
};

} // namespace Server
} // namespace Quorvel
