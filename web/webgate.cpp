// THTTPServer::TGate: the connections waiting on the server's thread.
#include "web/webgate.h"

#include <QSocketNotifier>
#include <QUrlQuery>

#include <unistd.h>

#include <algorithm>
#include <iterator>

#include "web/httpd/httpd.h"
#include "web/webconnection.h"

namespace Quorvel {
namespace Server {

namespace {

// A refused connection's peer gets this long to close.
constexpr int kCloseWaitMs = 5000;
// Events taken from the epoll set in one turn of the server's thread.
constexpr int kEventsPerTurn = 1024;

} // namespace

// Judges from the request line alone whether the reply will be large: a CSV download, or a page
// whose limit is negative or above kLargePageRows. In "GET /x?limit=-1 HTTP/1.1" the first space
// is at 3, the question mark at 6 and the next space at 15, so the 8 bytes from 7 on, "limit=-1",
// are parsed and the answer is true.
bool AsksForLargeReply(const QByteArray &bytes)
{
    int start = 0;
    // Empty lines ahead of the request line are skipped; otherwise the first line found would be
    // an empty one and hold no target.
    while (start < bytes.size() && (bytes[start] == '\r' || bytes[start] == '\n'))
        ++start;
    int lineEnd = bytes.indexOf('\n', start);
    if (lineEnd < 0)
        lineEnd = bytes.size();
    const int target = bytes.indexOf(' ', start);
    const int query = bytes.indexOf('?', target + 1);
    // A question mark past the line's end belongs to a header, such as a Referer with a query, and
    // must not count.
    if (target < 0 || target >= lineEnd || query < 0 || query >= lineEnd)
        return false;
    int end = bytes.indexOf(' ', query);
    // A request line without a version has no second space, so the query then runs to the end of
    // the line.
    if (end < 0 || end > lineEnd)
        end = lineEnd;
    const QUrlQuery items(QString::fromUtf8(bytes.mid(query + 1, end - query - 1)));
    if (items.hasQueryItem(QStringLiteral("downloadCSV")))
        return true;
    // A page of every row (a limit below 0), or of more than a large page.
    if (!items.hasQueryItem(QStringLiteral("limit")))
        return false;
    // Text that is no number, or one too big for an int, gives 0 here and so counts as a small
    // page.
    const int limit = items.queryItemValue(QStringLiteral("limit")).toInt();
    return limit < 0 || limit > THTTPServer::kLargePageRows;
}

THTTPServer::TGate::TGate(std::function<void(TWaiting *)> onReadable, std::function<void(quint64)> onWritable)
    : m_epoll(::epoll_create1(EPOLL_CLOEXEC)), m_onReadable(std::move(onReadable)),
      m_onWritable(std::move(onWritable))
{
    // An epoll descriptor is itself readable while one of its members has an event, so a single
    // notifier wakes the Qt event loop for every watched connection.
    auto *notifier = new QSocketNotifier(m_epoll, QSocketNotifier::Read, this);
    QObject::connect(notifier, &QSocketNotifier::activated, this, [this] { Dispatch(); });
}

THTTPServer::TGate::~TGate()
{
    // The notifier goes with this object, before its descriptor.
    qDeleteAll(findChildren<QSocketNotifier *>());
    ::close(m_epoll);
}

// Call it after the peer's ready list has changed and while the peer is still in peers: at()
// throws otherwise, and the front of the list is read as it now stands. A key whose count falls to
// 0 is removed, so these tables name just the peers with something ready.
void THTTPServer::TGate::CountReady(const TWaiting &entry, int change)
{
    const std::list<TWaiting *> &ready = peers.at(entry.peer).ready;
    std::lock_guard<std::mutex> lock(readyMutex);
    readyCount += change;
    if ((readyOfPeer[entry.peer] += change) <= 0)
        readyOfPeer.remove(entry.peer);
    if (entry.download && (readyDownloadsOfPeer[entry.peer] += change) <= 0)
        readyDownloadsOfPeer.remove(entry.peer);
    // Worked out anew each time, since taking the front request away may bring a download to the
    // front, or a small request.
    if (!ready.empty() && ready.front()->download)
        m_downloadFirst.insert(entry.peer);
    else
        m_downloadFirst.remove(entry.peer);
}

QSet<QString> THTTPServer::TGate::DownloadFirst()
{
    // Returns a copy made under the lock, so the caller can go through it while CountReady changes
    // the original.
    std::lock_guard<std::mutex> lock(readyMutex);
    return m_downloadFirst;
}

void THTTPServer::TGate::Watch(quint64 id, const TWebConnection &connection, int operation)
{
    // Without EPOLLET the watch is level-triggered: bytes left unread are reported again at the
    // next epoll_wait. The event carries the id, not a pointer, so that an event for an entry
    // already dropped finds nothing instead of freed memory.
    epoll_event event{};
    event.events = connection.WantsWrite() ? EPOLLOUT : EPOLLIN;
    event.data.u64 = id;
    ::epoll_ctl(m_epoll, operation, connection.Descriptor(), &event);
}

void THTTPServer::TGate::Unwatch(const TWebConnection &connection)
{
    if (connection.Descriptor() >= 0)
        ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, connection.Descriptor(), nullptr);
}

THTTPServer::TWaiting *THTTPServer::TGate::Add(std::unique_ptr<TWebConnection> connection, const QString &peer, int handshakeMs)
{
    // Waiting, closing and sending connections draw ids from this one counter, so Dispatch can
    // tell from an id alone which table it belongs to.
    const quint64 id = ++m_lastId;
    waiting.push_back(TWaiting{std::move(connection), peer, id, QDeadlineTimer(kHeadTimeMs),
                               QDeadlineTimer(handshakeMs), false, false, false, {}, {}, {}});
    TWaiting *entry = &waiting.back();
    // The entry keeps its own places in the lists, so Remove can erase it without a search.
    entry->self = std::prev(waiting.end());
    std::list<TWaiting *> &ofPeer = peers[peer].waiting;
    entry->ofPeer = ofPeer.insert(ofPeer.end(), entry);
    byId.emplace(id, entry);
    Watch(id, *entry->connection, EPOLL_CTL_ADD);
    return entry;
}

// Takes the entry out of every list and hands its connection to the caller. The entry is freed
// here, so no pointer to it may be used afterwards.
std::unique_ptr<TWebConnection> THTTPServer::TGate::Remove(TWaiting *entry)
{
    std::unique_ptr<TWebConnection> connection = std::move(entry->connection);
    // A ready entry has already left the epoll set, in MakeReady.
    if (!entry->ready)
        Unwatch(*connection);
    byId.erase(entry->id);
    const auto peer = peers.find(entry->peer);
    peer->second.waiting.erase(entry->ofPeer);
    if (entry->ready) {
        peer->second.ready.erase(entry->inReady);
        // Must come after the erase from ready and before the peer itself may be erased, because
        // CountReady looks the peer up.
        CountReady(*entry, -1);
        if (peer->second.ready.empty())
            turns.remove(entry->peer);
    }
    // Peers that hold nothing are dropped, as PastShare divides the limit by the number of peers.
    if (peer->second.Held() == 0)
        peers.erase(peer);
    waiting.erase(entry->self);
    return connection;
}

// Keeps a refused connection open until its peer closes or kCloseWaitMs has passed. Closing a
// socket with unread bytes makes the system send a reset, which can destroy the answer before the
// peer has read it.
void THTTPServer::TGate::Linger(std::unique_ptr<TWebConnection> connection, const QString &peer)
{
    if (connection->Descriptor() < 0)
        return;
    const quint64 id = ++m_lastId;
    Watch(id, *connection, EPOLL_CTL_ADD);
    std::list<quint64> &ofPeer = peers[peer].closing;
    closing.emplace(id, TClosing{std::move(connection), QDeadlineTimer(kCloseWaitMs), peer,
                                 ofPeer.insert(ofPeer.end(), id)});
}

std::unordered_map<quint64, THTTPServer::TGate::TClosing>::iterator
THTTPServer::TGate::EndClosing(std::unordered_map<quint64, TClosing>::iterator it)
{
    // Has to precede the erase, which destroys the connection and with it the descriptor. The
    // iterator returned lets DropLateClosing go on with its loop.
    Unwatch(*it->second.connection);
    const auto peer = peers.find(it->second.peer);
    peer->second.closing.erase(it->second.ofPeer);
    if (peer->second.Held() == 0)
        peers.erase(peer);
    return closing.erase(it);
}

void THTTPServer::TGate::DropLateClosing()
{
    for (auto it = closing.begin(); it != closing.end();)
        it = it->second.deadline.hasExpired() ? EndClosing(it) : std::next(it);
}

quint64 THTTPServer::TGate::Send(std::unique_ptr<TWebConnection> connection, const QString &peer, bool close)
{
    const quint64 id = ++m_lastId;
    std::list<quint64> &ofPeer = peers[peer].sending;
    // This and the unacknowledged count are read before the connection is moved into the entry;
    // afterwards the pointer is null.
    const QDeadlineTimer deadline(connection->GiveUpTime());
    const int unacknowledged = connection->Unacknowledged();
    const auto made = sending.emplace(id, TSending{std::move(connection), deadline, peer,
                                                   ofPeer.insert(ofPeer.end(), id), close, unacknowledged});
    WatchSending(id, made.first->second, EPOLL_CTL_ADD);
    ++sendingCount;
    return id;
}

void THTTPServer::TGate::WatchSending(quint64 id, const TSending &entry, int operation)
{
    const TWebConnection &connection = *entry.connection;
    epoll_event event{};
    // With nothing held, waiting for room to write would report the socket at every turn, so just
    // the peer's bytes or end are awaited. A TLS connection may need bytes from the peer before it
    // can send more.
    event.events = connection.Held() == 0                        ? EPOLLIN
                   : connection.IsTls() && !connection.WantsWrite() ? EPOLLIN
                                                                    : EPOLLOUT;
    event.data.u64 = id;
    ::epoll_ctl(m_epoll, operation, connection.Descriptor(), &event);
}

// The caller receives the connection still open and decides how it ends; MakeRoom resets it.
std::unique_ptr<TWebConnection> THTTPServer::TGate::EndSending(std::unordered_map<quint64, TSending>::iterator it)
{
    std::unique_ptr<TWebConnection> connection = std::move(it->second.connection);
    Unwatch(*connection);
    const auto peer = peers.find(it->second.peer);
    peer->second.sending.erase(it->second.ofPeer);
    if (peer->second.Held() == 0)
        peers.erase(peer);
    sending.erase(it);
    --sendingCount;
    return connection;
}

void THTTPServer::TGate::MakeReady(TWaiting *entry)
{
    // Until a thread takes it, nothing more is read from it.
    Unwatch(*entry->connection);
    entry->ready = true;
    // Set before CountReady, which reads it now and again on removal, so the download count goes
    // down by exactly what it went up.
    entry->download = AsksForLargeReply(entry->connection->Input());
    TPeerQueue &queue = peers[entry->peer];
    // A peer enters turns with its first ready request only, so having ten of them ready does not
    // earn it ten places.
    if (queue.ready.empty())
        turns.push_back(entry->peer);
    entry->inReady = queue.ready.insert(queue.ready.end(), entry);
    CountReady(*entry, 1);
}

void THTTPServer::TGate::AnswerBusy(TWaiting *entry)
{
    std::unique_ptr<TWebConnection> connection = Remove(entry);
    char head[256];
    const uint32_t length = HTTPd_FormatErrorHead(503, head, sizeof head);
    connection->WriteLastAndShutDown(head, int(length));
    connection->Close();
}

// True when the limit is reached and this peer holds at least an equal share of it. With a limit
// of 100 and 8 peers the share is 12; with 150 peers the division gives 0 and is raised to 1.
bool THTTPServer::TGate::PastShare(const QString &peer, int limit) const
{
    if (int(Held()) < limit)
        return false;
    const auto own = peers.find(peer);
    return own != peers.end() && own->second.Held() >= std::max<size_t>(1, size_t(limit) / peers.size());
}

// Makes place for one more connection of this peer by ending one of the peer that holds most. With
// a limit of 4, if A holds 3 and B 1, a newcomer C costs A one. If A, B, C and D hold 1 each, E is
// let in as the fifth, while another from A replaces A's own.
bool THTTPServer::TGate::MakeRoom(const QString &peer, int limit)
{
    if (int(Held()) < limit)
        return true;
    const auto own = peers.find(peer);
    size_t ownCount = own == peers.end() ? 0 : own->second.Held();
    auto top = own;
    size_t topCount = ownCount;
    for (auto it = peers.begin(); it != peers.end(); ++it) {
        // Strictly greater, so on a tie the asking peer gives up its own connection rather than
        // another's.
        if (it->second.Held() > topCount) {
            top = it;
            topCount = it->second.Held();
        }
    }
    if (topCount >= 2 || (top == own && ownCount >= 1)) {
        // A refused connection goes first: its answer has been sent.
        if (!top->second.closing.empty()) {
            EndClosing(closing.find(top->second.closing.front()));
            return true;
        }
        const std::list<TWaiting *> &theirs = top->second.waiting;
        // Connections whose request is not complete go before replies being sent, and those before
        // requests that are ready.
        auto victim = std::find_if(theirs.begin(), theirs.end(), [](const TWaiting *w) { return !w->ready; });
        if (victim == theirs.end() && !top->second.sending.empty()) {
            // A reply cut short ends with a reset.
            EndSending(sending.find(top->second.sending.front()))->Reset();
            return true;
        }
        // One that has sent part of a request is told the server was busy,
        // as a complete one is; one that has sent nothing is closed.
        if (victim == theirs.end())
            AnswerBusy(theirs.front());
        else if ((*victim)->connection->IsEncrypted() && !(*victim)->connection->Input().isEmpty())
            AnswerBusy(*victim);
        else
            Drop(*victim);
        return true;
    }
    // Every address waits with a single connection: a new address still
    // gets in, up to twice the limit.
    return ownCount == 0 && int(Held()) < 2 * limit;
}

// A handshake costs this thread a signature, so in one turn each address
// takes at most one handshake step: a flood of handshakes from some
// addresses delays another's by one of each, not by all of theirs. What is
// left is reported again next turn.
void THTTPServer::TGate::Dispatch()
{
    epoll_event events[kEventsPerTurn];
    // Timeout 0, as the notifier has already reported something; on an error count is -1 and the
    // loop does not run.
    const int count = ::epoll_wait(m_epoll, events, kEventsPerTurn, 0);
    QSet<QString> handshaking;
    for (int i = 0; i < count; ++i) {
        const quint64 id = events[i].data.u64;
        // Looked up anew: an earlier event may have dropped it.
        const auto entry = byId.find(id);
        if (entry != byId.end()) {
            TWaiting *waiting = entry->second;
            if (!waiting->connection->IsEncrypted() && !Insert(handshaking, waiting->peer))
                continue;
            // The callback may remove the entry, so it is not touched after this.
            m_onReadable(waiting);
            continue;
        }
        if (sending.count(id) != 0) {
            m_onWritable(id);
            continue;
        }
        const auto ending = closing.find(id);
        if (ending != closing.end()) {
            TWebConnection &connection = *ending->second.connection;
            // What a refused peer still sends is thrown away; reading it serves to notice the
            // peer's end, upon which the connection is dropped.
            connection.Input().clear();
            if (!connection.ReadArrived(kReadAtClose))
                EndClosing(ending);
        }
    }
}

bool THTTPServer::TGate::Insert(QSet<QString> &set, const QString &peer)
{
    // QSet's insert does not tell whether the value was new, so the size before and after is
    // compared.
    const int before = set.size();
    set.insert(peer);
    return set.size() > before;
}

} // namespace Server
} // namespace Quorvel
