// THTTPServer::TGate: the web server's connections while nothing of them
// needs a thread, with the places each peer address holds.
//
// A connection waits here from its arrival until its request is whole (the
// TLS handshake included), then until a thread takes it; a kept-alive one
// comes back between its requests; a refused one stays until its peer has
// closed (or its time is up); a reply its peer has not yet taken is sent
// from here as the peer reads. One epoll set watches every descriptor, and
// one notifier on it wakes the server's thread, which hands each event to
// the server (OnReadable, OnWritable). Every connection held here holds a
// place of its address: the waiting list is bounded in all, and a full
// list is relieved from the address that holds most of it (MakeRoom).
//
// Threads: made, used and destroyed on the server's thread (the service
// thread), like the THTTPServer that owns it. Only the counts of complete
// requests (readyMutex, readyCount, readyOfPeer, readyDownloadsOfPeer,
// DownloadFirst) and sendingCount are read by client threads; readyMutex
// may be taken while the server's registry mutex is held, never the other
// way round.
#pragma once

#include <QByteArray>
#include <QDeadlineTimer>
#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>

#include <sys/epoll.h>

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "web/httpserver.h"

namespace Quorvel {
namespace Server {

/** True when the request head in bytes asks for a reply that is shared as
 *  downloads are, whatever its format: its query names downloadCSV, or a
 *  limit below 0 (every row) or above THTTPServer::kLargePageRows, read as
 *  the pages read it. */
bool AsksForLargeReply(const QByteArray &bytes);

// A connection on the server's thread, between its requests.
struct THTTPServer::TWaiting
{
    std::unique_ptr<TWebConnection> connection;
    QString peer;
    quint64 id;                       // its key among the gate's descriptors
    QDeadlineTimer deadline;          // the request; once it is complete, the wait for a thread
    QDeadlineTimer handshakeDeadline; // HTTPS: the handshake, from the arrival
    bool ready = false;               // its request is complete: it waits for a thread
    bool judged = false;              // its credentials passed while its body arrives
    bool download = false;            // its complete request asks for a large reply (AsksForLargeReply)
    std::list<TWaiting>::iterator self;
    std::list<TWaiting *>::iterator ofPeer;
    std::list<TWaiting *>::iterator inReady;
};

class THTTPServer::TGate : public QObject
{
public:
    /** What a refused connection's peer still sends is read and dropped in
     *  pieces of this size. */
    static constexpr int kReadAtClose = 4096;

    // The waiting connections of one peer address, in the order of arrival.
    struct TPeerQueue
    {
        std::list<TWaiting *> waiting; // all, the ready ones included
        std::list<TWaiting *> ready;   // complete requests
        std::list<quint64> closing;    // refused ones still open, oldest first
        std::list<quint64> sending;    // replies on their way, oldest first
        // The places the address holds: a refused connection kept open, or
        // one whose reply is on its way, holds one as a waiting one does.
        size_t Held() const { return waiting.size() + closing.size() + sending.size(); }
    };
    // A refused connection whose answer is on its way: what the peer still
    // sends is dropped until it closes, or until its time is up.
    struct TClosing
    {
        std::unique_ptr<TWebConnection> connection;
        QDeadlineTimer deadline;
        QString peer;
        std::list<quint64>::iterator ofPeer;
    };
    // A connection whose reply is sent as its peer takes it. The reply's
    // give-up time runs from the last byte that moved towards the peer
    // (given to the system, or acknowledged).
    struct TSending
    {
        std::unique_ptr<TWebConnection> connection;
        QDeadlineTimer deadline;
        QString peer;
        std::list<quint64>::iterator ofPeer;
        bool close;         // ends once the peer has the whole reply
        int unacknowledged; // what the system held for the peer when last seen
    };

    std::list<TWaiting> waiting; // in the order of arrival
    std::unordered_map<quint64, TWaiting *> byId;
    std::unordered_map<quint64, TClosing> closing;
    std::unordered_map<quint64, TSending> sending;
    std::atomic<int> sendingCount{0}; // its size, for any thread
    std::unordered_map<QString, TPeerQueue> peers;
    std::list<QString> turns; // addresses with complete requests, next turn first
    unsigned sweeps = 0;
    size_t peakSinceTrim = 0; // most connections waiting at once since the last trim
    // Complete requests waiting for a thread, in all and per address: read
    // by client threads while they decide whether to go on with their
    // connection.
    std::mutex readyMutex;
    int readyCount = 0;
    QHash<QString, int> readyOfPeer;
    QHash<QString, int> readyDownloadsOfPeer; // of those, asking for large replies

    /** onReadable gets a waiting connection's bytes (or its handshake's),
     *  onWritable a connection being sent by its id. */
    TGate(std::function<void(TWaiting *)> onReadable, std::function<void(quint64)> onWritable);
    ~TGate() override;

    /** Counts entry in (change 1) or out (-1) of the complete requests,
     *  once it has joined or left its address's ready ones. */
    void CountReady(const TWaiting &entry, int change);
    /** The addresses whose next complete request in turn (the one the gate
     *  hands over next) asks for a large reply; takes readyMutex. */
    QSet<QString> DownloadFirst();

    /** Watches the descriptor for bytes (or for room to write). */
    void Watch(quint64 id, const TWebConnection &connection, int operation);
    void Unwatch(const TWebConnection &connection);

    /** Keeps the connection waiting for its request, from now. */
    TWaiting *Add(std::unique_ptr<TWebConnection> connection, const QString &peer, int handshakeMs);
    /** Forgets the connection and gives it back, no longer watched. */
    std::unique_ptr<TWebConnection> Remove(TWaiting *entry);
    /** Forgets the connection and closes it. */
    void Drop(TWaiting *entry) { Remove(entry); }

    /** Keeps a refused connection until its peer has closed (or for a few
     *  seconds), in its address's places. */
    void Linger(std::unique_ptr<TWebConnection> connection, const QString &peer);
    /** Closes a refused connection and gives its place back. */
    std::unordered_map<quint64, TClosing>::iterator EndClosing(std::unordered_map<quint64, TClosing>::iterator it);
    void DropLateClosing();

    /** Keeps the connection until its reply is sent, in its address's
     *  places. */
    quint64 Send(std::unique_ptr<TWebConnection> connection, const QString &peer, bool close);
    /** Watches a connection being sent for room to write (or for what its
     *  TLS waits for; once all is given to the system, only for its end). */
    void WatchSending(quint64 id, const TSending &entry, int operation = EPOLL_CTL_MOD);
    /** Forgets a connection being sent and gives it back, no longer
     *  watched. */
    std::unique_ptr<TWebConnection> EndSending(std::unordered_map<quint64, TSending>::iterator it);

    /** Places held now: waiting connections, refused ones still open and
     *  replies on their way. */
    size_t Held() const { return waiting.size() + closing.size() + sending.size(); }

    /** The connection's request is complete: it waits for a thread. */
    void MakeReady(TWaiting *entry);

    /** True when `limit` places are held and peer holds at least its part
     *  of them (the limit divided between the addresses that hold places). */
    bool PastShare(const QString &peer, int limit) const;

    /** Answers a complete request 503 (with the time to ask again) and
     *  closes its connection at once, giving its place back. */
    void AnswerBusy(TWaiting *entry);

    /** Makes room for one more connection of peer when `limit` wait: the
     *  address holding most of the places gives up its oldest connection,
     *  one still sending its request before one waiting for a thread (which
     *  is answered 503, never closed without a status). False
     *  when the new one must go instead: its address already waits with one
     *  while every address has only one. */
    bool MakeRoom(const QString &peer, int limit);

private:
    /** Handles what the epoll set reports. */
    void Dispatch();
    /** Adds peer to the set; false when it was there. */
    static bool Insert(QSet<QString> &set, const QString &peer);

    int m_epoll;
    std::function<void(TWaiting *)> m_onReadable;
    std::function<void(quint64)> m_onWritable;
    quint64 m_lastId = 0;
    QSet<QString> m_downloadFirst; // under readyMutex
};

} // namespace Server
} // namespace Quorvel
