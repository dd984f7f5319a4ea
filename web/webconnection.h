// TWebConnection: one accepted connection of the web server, plain or TLS,
// straight over its descriptor and OpenSSL; TWebTls: the TLS side of an
// encrypted port.
//
// A connection that waits for its request costs its descriptor, its SSL
// object (encrypted ports, made once the client's ClientHello has arrived
// whole; until then only the bytes of it that came) and the bytes of its
// request read so far: OpenSSL gives its record buffers back whenever they
// are empty. A ClientHello announcing more than 16 KB, or records no client
// sends, fail the handshake at once. The descriptor is non-blocking. The server's
// thread drives the handshake and reads what has arrived without ever
// waiting (Handshake, ReadArrived); a client thread serving a request reads
// and writes through the engine's socket table (WebConnectionOps), which
// waits in slices of 100 ms and gives up when the handle's abort bit is
// set.
//
// A reply the peer does not take as fast as it is made may be held by the
// connection instead (SetHolding): what the socket does not take at once is
// kept, in memory up to a bound per connection and in all, then in a
// temporary file (unlinked as it is made) up to a bound per connection and
// in all; over the bounds the writer waits as without holding. The server's
// thread then sends what is held as the peer takes it (SendHeld), without
// a client thread.
//
// Threads: a connection is used by one thread at a time and handed between
// them under a lock; a TWebTls is shared and only read once made. The
// counts of held bytes are shared by every connection.
#pragma once

#include <QByteArray>
#include <QDeadlineTimer>
#include <QString>

#include <functional>
#include <memory>

#include "foundation/ctoolkit/netif.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace Quorvel {
namespace Server {

class TWebTls
{
public:
    /** The server side of TLS with this RSA key and certificate (PEM): the
     *  system's protocols and ciphers, a client certificate asked for and
     *  never required, no renegotiation. Null, with the reason in error,
     *  when the two cannot be used together. */
    static std::shared_ptr<TWebTls> Make(const QByteArray &keyPem, const QByteArray &certificatePem, QString *error);
    ~TWebTls();

    TWebTls(const TWebTls &) = delete;
    TWebTls &operator=(const TWebTls &) = delete;

    SSL_CTX *Context() const { return m_context; }

private:
    explicit TWebTls(SSL_CTX *context) : m_context(context) {}
    SSL_CTX *m_context;
};

/** Bytes held for peers, in all, and the bounds they keep. */
struct TReplyHolding
{
    qint64 memoryPerConnection;
    qint64 memoryInAll;
    qint64 filePerConnection;
    qint64 fileInAll;
};

class TWebConnection
{
public:
    /** The bounds of held reply bytes (default: 256 KiB and 16 MiB in
     *  memory, 16 MiB and 1 GiB in files). Changed only while no reply is
     *  held (tests). */
    static const TReplyHolding &HoldingBounds();
    static void SetHoldingBounds(const TReplyHolding &bounds);
    /** Bytes held now by every connection: in memory, in files; and the
     *  most ever held at once of each (for tests). */
    static qint64 HeldInMemory();
    static qint64 HeldInFiles();
    static qint64 MostHeldInMemory();
    static qint64 MostHeldInFiles();
    /** Spool files open now. */
    static int SpoolFiles();

    enum class THandshake { Done, Waiting, Failed };

    /** Takes the descriptor (made non-blocking here); tls null: plain. */
    TWebConnection(int descriptor, std::shared_ptr<TWebTls> tls);
    /** Closes the descriptor if that has not happened yet. */
    ~TWebConnection();

    TWebConnection(const TWebConnection &) = delete;
    TWebConnection &operator=(const TWebConnection &) = delete;

    int Descriptor() const { return m_fd; }
    bool IsTls() const { return m_tls != nullptr; }
    /** A plain connection, or a TLS one whose handshake is complete. */
    bool IsEncrypted() const { return !m_tls || m_encrypted; }
    /** The peer has ended its sending side, the connection failed, or it
     *  was closed here. */
    bool Ended() const { return m_failed || m_peerDone; }
    /** Nothing more can be sent: the connection failed, the peer reset it,
     *  or it was closed here. A peer that has only ended its sending side
     *  still takes what is sent to it. */
    bool Failed() const { return m_failed; }
    /** The peer has ended its sending side (a FIN, or TLS close_notify):
     *  nothing more will be read. */
    bool PeerDone() const { return m_peerDone; }
    /** The system has let the connection go: the peer has acknowledged the
     *  end of everything sent, or reset it. */
    bool SystemDone() const;
    /** The last step that could not go on waits for room to write (else for
     *  bytes to read). */
    bool WantsWrite() const { return m_wantsWrite; }

    /** Takes the TLS handshake as far as the bytes that have arrived allow,
     *  without waiting. Failed: error says why. */
    THandshake Handshake(QString *error);
    /** How far ReadArrived reads: until the system has nothing more
     *  (Drained, which also sees a peer's end that came after its bytes),
     *  or until a plain socket's read gave less than was asked (Emptied,
     *  one read fewer where the caller waits and reads again anyway). */
    enum class TReadUntil { Drained, Emptied };
    /** Reads what has arrived, without waiting, until Input holds `limit`
     *  bytes. False when the peer has ended the connection or it failed
     *  (what came before stays in Input). */
    bool ReadArrived(int limit, TReadUntil until = TReadUntil::Drained);
    /** Bytes received and not yet taken by the engine: they are read before
     *  anything from the socket. */
    QByteArray &Input() { return m_input; }
    /** Waits up to ms for bytes (or room to write, WantsWrite). */
    void Wait(int ms) const;

    /** The engine's read: Input first, then what arrives within timeoutMs.
     *  TQK_NET_TIMEOUT when nothing came in time or the peer ended (at once
     *  then); TQK_NET_ABORTED once the handle's abort bit is set. */
    int32_t Read(void *dst, int32_t maximum, int32_t timeoutMs, const TQK_NetHandle *handle);
    /** Writes every byte, waiting for the peer to take them. When no byte has
     *  moved towards the peer (taken by the system or acknowledged) for the
     *  give-up time, the connection is reset. False then, when aborted or
     *  when the connection failed. */
    bool Write(const void *data, uint32_t count, const TQK_NetHandle *handle);
    /** Waits until the peer has acknowledged every byte written, with the
     *  same give-up time. */
    bool Flush(const TQK_NetHandle *handle);
    void SetGiveUpTime(int ms) { m_giveUpMs = ms; }
    int GiveUpTime() const { return m_giveUpMs; }

    /** Write keeps what the socket does not take at once, within the
     *  bounds, instead of waiting (off at first). */
    void SetHolding(bool on) { m_holding = on; }
    /** How a writer of a large reply takes turns with others: `waits` is
     *  called on the writer's thread when a Write begins to wait for the
     *  peer because the bounds hold no more; from then on, before the reply
     *  makes more (AwaitTurn), `goesOn(ms)` is asked until it says yes,
     *  each time waiting up to ms for its answer; `stops` is called when
     *  the writer stops asking without its turn. */
    struct TWriterTurns
    {
        std::function<void()> waits;
        std::function<bool(int ms)> goesOn;
        std::function<void()> stops;
    };
    void SetWriterTurns(TWriterTurns turns)
    {
        m_turns = std::move(turns);
        m_turnPending = false;
    }
    /** Before the reply makes more of itself: a writer that waited for its
     *  peer waits here until goesOn says yes (true), sending what it holds
     *  to the peer meanwhile. True at once when the writer has not waited.
     *  False, without the turn, when aborted, once the connection has
     *  failed or the peer has reset it, or when the peer has taken nothing
     *  of what is on its way for the give-up time (the connection is then
     *  reset, as by a Write): the reply is to end there, cut. It is asked
     *  before the writer writes its next row, once that row has come: at
     *  most one row is read ahead while it waits, and a reply past its last
     *  row never asks. */
    bool AwaitTurn(const TQK_NetHandle *handle);
    /** Bytes written and not yet given to the socket. */
    qint64 Held() const;
    /** What the system holds for the peer that it has not acknowledged. */
    int Unacknowledged() const;
    /** Gives the socket what it takes now of the held bytes, without
     *  waiting: the bytes given (0: it takes none now), -1 when the
     *  connection failed (it is then reset). */
    qint64 SendHeld();

    /** Writes what the socket takes now of data (an answer that ends the
     *  connection), then ends the sending side (close_notify first on TLS);
     *  once only. */
    void WriteLastAndShutDown(const char *data, int count);
    /** Ends the connection in order: close_notify on TLS, then the close. */
    void Close();
    /** Ends the connection with a reset, dropping what is still queued, so
     *  the peer can tell that what it got is cut short. */
    void Reset();

private:
    /** What the first bytes of a TLS connection hold, read before its SSL
     *  object is made. */
    enum class THelloState { Partial, Whole, Other, Refused };
    /** Looks at the records that carry the client's first handshake
     *  message. Whole once every record of its ClientHello has arrived;
     *  Other when the bytes are no TLS handshake record or no ClientHello
     *  (OpenSSL answers them as it does); Refused, with the reason, for a
     *  hello over the limit or records no client sends. Partial: *needed
     *  more bytes at least are still to come. */
    static THelloState LookAtHello(const QByteArray &bytes, int *needed, const char **reason);
    /** Reads the ClientHello into m_hello as its bytes arrive. Refused:
     *  error says why. */
    THelloState GatherHello(QString *error);
    /** Makes the SSL object over the descriptor; m_hello goes to it as
     *  the first bytes it reads. */
    bool MakeSsl(QString *error);
    /** One read or write without waiting: bytes, 0 when it would wait, -1
     *  when the connection ended or failed. */
    int ReadOnce(char *dst, int maximum);
    int WriteOnce(const char *data, int count);
    /** An SSL_read or SSL_write result as ReadOnce and WriteOnce give
     *  theirs. */
    int TlsResult(int result);
    /** Waits up to ms for the peer to take bytes (events: what to wait
     *  for besides); false once the give-up time has passed without
     *  progress (the connection is then reset) or when aborted. */
    bool AwaitProgress(const TQK_NetHandle *handle, short events, int ms, int *queued, QDeadlineTimer *deadline);
    void CloseDescriptor();
    /** Keeps count bytes after those held; false, keeping nothing, when the
     *  bounds do not allow it. */
    bool Hold(const char *data, qint64 count);
    void DropHeld();

    int m_fd;
    std::shared_ptr<TWebTls> m_tls;
    SSL *m_ssl = nullptr;
    QByteArray m_input;
    QByteArray m_hello; // TLS: the ClientHello so far, until the SSL object is made
    int m_giveUpMs;
    bool m_encrypted = false;
    bool m_failed = false;   // failed, reset by the peer, or closed here
    bool m_peerDone = false; // the peer has ended its sending side
    bool m_shutDown = false; // the sending side has been ended here
    bool m_wantsWrite = false;
    bool m_holding = false;
    TWriterTurns m_turns;
    bool m_turnPending = false; // a Write waited for the peer past the bounds: AwaitTurn asks goesOn
    // Held reply bytes: the front in memory (from m_sentOfFront on), the
    // rest in the spool file (from m_fileRead to m_fileWritten).
    QByteArray m_front;
    int m_sentOfFront = 0;
    bool m_frontFromFile = false; // its bytes still count as the file's
    int m_spool = -1;
    qint64 m_fileRead = 0;
    qint64 m_fileWritten = 0;
};

/** The socket table of a handle whose socket is a TWebConnection: read,
 *  write and close (Close) only. */
const TQK_NetIfOps *WebConnectionOps();

/** The handle's TWebConnection::AwaitTurn, when its socket is one (its
 *  table is WebConnectionOps); true for any other handle. Called before
 *  each row of a large reply is written, once the row has come; false: the
 *  reply gets no turn and ends there. */
bool AwaitRowTurn(TQK_NetHandle *handle);

} // namespace Server
} // namespace Quorvel
