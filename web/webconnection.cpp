// TWebConnection and TWebTls: the web server's connections over their
// descriptors, with OpenSSL for the encrypted port.
#include "web/webconnection.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <QDir>
#include <QFile>

#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>

#include "foundation/qtnetops.h"

namespace Quorvel {
namespace Server {

namespace {

// Blocked reads and writes look at the abort bit this often.
constexpr int kSliceMs = 100;
// What the server's thread reads at a time.
constexpr int kReadPiece = 4096;
// A held reply goes back from its spool file in pieces of this size.
constexpr int kSpoolPiece = 16384;

// The bounds of held reply bytes and what every connection holds now.
TReplyHolding g_bounds = {256 * 1024, 16 * 1024 * 1024, 16 * 1024 * 1024, qint64(1024) * 1024 * 1024};
std::atomic<qint64> g_heldInMemory{0};
std::atomic<qint64> g_heldInFiles{0};
std::atomic<qint64> g_mostInMemory{0};
std::atomic<qint64> g_mostInFiles{0};
std::atomic<int> g_spoolFiles{0};

// Takes count more bytes of total when that stays within bound.
bool Take(std::atomic<qint64> &total, std::atomic<qint64> &most, qint64 count, qint64 bound)
{
    qint64 now = total.load();
    do {
        if (now + count > bound)
            return false;
    } while (!total.compare_exchange_weak(now, now + count));
    qint64 seen = most.load();
    while (now + count > seen && !most.compare_exchange_weak(seen, now + count)) {
    }
    return true;
}

// A temporary file that is gone from its directory from the start: it
// vanishes with its descriptor, however the program ends.
int OpenSpoolFile()
{
    const QByteArray directory = QFile::encodeName(QDir::tempPath());
    int fd = ::open(directory.constData(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) {
        QByteArray name = directory + "/qv-web-reply-XXXXXX";
        fd = ::mkostemp(name.data(), O_CLOEXEC);
        if (fd >= 0)
            ::unlink(name.constData());
    }
    return fd;
}

// The session context the server's sessions are bound to.
const unsigned char kSessionContext[] = "quorvel-web";
// A client's ClientHello is read here before OpenSSL sees it: OpenSSL
// takes room for the whole message its header announces (up to 128 KB)
// and for a whole record before either has arrived, so a handshake stalled
// in its first bytes would cost some 50 KB. Browsers send 0.5-2 KB, with a
// post-quantum key share; the limit, one record's largest plaintext, leaves
// eight times that and more.
constexpr int kClientHelloLimit = 16384;
constexpr int kMaxRecordPlain = 16384;
// A hello may come in several records; no client splits it into more.
constexpr int kMaxHelloRecords = 32;
constexpr int kRecordHeader = 5;
constexpr unsigned char kHandshakeRecord = 22;
constexpr unsigned char kClientHello = 1;

// A client certificate is asked for and taken whatever it is, or none.
int TakeAnyPeer(int, X509_STORE_CTX *)
{
    return 1;
}

// The first error OpenSSL has queued on this thread, as text; the queue is
// emptied.
QString TlsErrorText(const char *otherwise)
{
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0)
        return QString::fromLatin1(otherwise);
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return QString::fromLatin1(text);
}

// Waits up to ms for the events on the descriptor (none: only for its end).
// True when the connection has failed or the peer has reset it: nothing
// will ever move on it again.
bool PollFor(int fd, short events, int ms)
{
    pollfd wanted{fd, events, 0};
    while (::poll(&wanted, 1, ms) < 0 && errno == EINTR) {
    }
    return (wanted.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
}

// What the socket BIO holds: the descriptor, and the bytes read before the
// SSL object existed (the ClientHello), which OpenSSL reads first.
struct TSocketBio
{
    int fd = -1;
    QByteArray early;
    bool peerDone = false; // a read found the peer's end of sending
};

TSocketBio *SocketBioState(BIO *bio)
{
    return static_cast<TSocketBio *>(BIO_get_data(bio));
}

// OpenSSL's own socket layer writes with write(), and a write to a peer
// that has gone raises SIGPIPE. Its records go through this one instead,
// which sends with MSG_NOSIGNAL: a vanished peer is an error, never a
// signal.
int SocketBioWrite(BIO *bio, const char *data, int count)
{
    BIO_clear_retry_flags(bio);
    ssize_t sent;
    do {
        sent = ::send(SocketBioState(bio)->fd, data, size_t(std::max(count, 0)), MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        BIO_set_retry_write(bio);
    return int(sent);
}

int SocketBioRead(BIO *bio, char *dst, int maximum)
{
    BIO_clear_retry_flags(bio);
    TSocketBio *state = SocketBioState(bio);
    if (!state->early.isEmpty() && maximum > 0) {
        const int count = std::min(maximum, state->early.size());
        std::memcpy(dst, state->early.constData(), size_t(count));
        if (count == state->early.size())
            state->early = QByteArray();
        else
            state->early.remove(0, count);
        return count;
    }
    ssize_t got;
    do {
        got = ::recv(state->fd, dst, size_t(std::max(maximum, 0)), MSG_DONTWAIT);
    } while (got < 0 && errno == EINTR);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        BIO_set_retry_read(bio);
    if (got == 0 && maximum > 0)
        state->peerDone = true;
    return int(got);
}

int SocketBioPuts(BIO *bio, const char *text)
{
    return SocketBioWrite(bio, text, int(std::strlen(text)));
}

long SocketBioControl(BIO *bio, int command, long number, void *pointer)
{
    TSocketBio *state = SocketBioState(bio);
    switch (command) {
    case BIO_C_SET_FD:
        state->fd = *static_cast<int *>(pointer);
        BIO_set_shutdown(bio, int(number));
        BIO_set_init(bio, 1);
        return 1;
    case BIO_C_GET_FD:
        if (!BIO_get_init(bio))
            return -1;
        if (pointer)
            *static_cast<int *>(pointer) = state->fd;
        return state->fd;
    case BIO_CTRL_PENDING:
        return state->early.size();
    case BIO_CTRL_GET_CLOSE:
        return BIO_get_shutdown(bio);
    case BIO_CTRL_SET_CLOSE:
        BIO_set_shutdown(bio, int(number));
        return 1;
    case BIO_CTRL_FLUSH:
    case BIO_CTRL_DUP:
        return 1;
    default:
        return 0;
    }
}

int SocketBioCreate(BIO *bio)
{
    auto *state = new (std::nothrow) TSocketBio;
    if (!state)
        return 0;
    BIO_set_data(bio, state);
    BIO_set_init(bio, 0);
    return 1;
}

// The descriptor is the connection's: the BIO never closes it.
int SocketBioDestroy(BIO *bio)
{
    delete SocketBioState(bio);
    BIO_set_data(bio, nullptr);
    return 1;
}

// Null when OpenSSL could not make it; the next call tries again.
const BIO_METHOD *SocketBioMethod()
{
    static std::mutex making;
    static BIO_METHOD *method = nullptr;
    std::lock_guard<std::mutex> lock(making);
    if (method)
        return method;
    BIO_METHOD *made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "web socket");
    if (!made)
        return nullptr;
    if (BIO_meth_set_write(made, SocketBioWrite) != 1 || BIO_meth_set_read(made, SocketBioRead) != 1 ||
        BIO_meth_set_puts(made, SocketBioPuts) != 1 || BIO_meth_set_ctrl(made, SocketBioControl) != 1 ||
        BIO_meth_set_create(made, SocketBioCreate) != 1 || BIO_meth_set_destroy(made, SocketBioDestroy) != 1) {
        BIO_meth_free(made);
        return nullptr;
    }
    method = made;
    return method;
}

} // namespace

TWebConnection::THelloState TWebConnection::LookAtHello(const QByteArray &bytes, int *needed, const char **reason)
{
    int at = 0;
    int records = 0;
    unsigned char message[4] = {};
    int carried = 0; // bytes of the handshake message in the records so far
    for (;;) {
        if (bytes.size() < at + kRecordHeader) {
            *needed = at + kRecordHeader - bytes.size();
            return THelloState::Partial;
        }
        const auto *record = reinterpret_cast<const unsigned char *>(bytes.constData()) + at;
        if (record[0] != kHandshakeRecord || record[1] != 3) {
            if (at == 0)
                return THelloState::Other;
            *reason = "the ClientHello's records are malformed";
            return THelloState::Refused;
        }
        const int length = record[3] << 8 | record[4];
        if (length == 0 || length > kMaxRecordPlain || ++records > kMaxHelloRecords) {
            *reason = "the ClientHello's records are malformed";
            return THelloState::Refused;
        }
        const int arrived = std::min(length, bytes.size() - at - kRecordHeader);
        for (int i = 0; carried + i < 4 && i < arrived; ++i)
            message[carried + i] = record[kRecordHeader + i];
        carried += arrived;
        if (carried >= 1 && message[0] != kClientHello)
            return THelloState::Other;
        if (carried >= 4) {
            const int announced = message[1] << 16 | message[2] << 8 | message[3];
            if (announced > kClientHelloLimit) {
                *reason = "the ClientHello is too long";
                return THelloState::Refused;
            }
            if (arrived == length && carried >= 4 + announced)
                return THelloState::Whole;
        }
        if (arrived < length) {
            *needed = length - arrived;
            return THelloState::Partial;
        }
        at += kRecordHeader + length;
    }
}

namespace {

TWebConnection *ConnectionOf(TQK_NetHandle *handle)
{
    return handle ? static_cast<TWebConnection *>(handle->socket) : nullptr;
}

int32_t OpsRead(TQK_NetHandle *handle, void *dst, int32_t maximum, int32_t timeoutMs)
{
    TWebConnection *connection = ConnectionOf(handle);
    return connection && dst ? connection->Read(dst, maximum, timeoutMs, handle) : TQK_NET_NO_READ;
}

bool OpsWrite(TQK_NetHandle *handle, const void *data, uint32_t count)
{
    TWebConnection *connection = ConnectionOf(handle);
    return connection && (data || count == 0) && connection->Write(data, count, handle);
}

bool OpsClose(TQK_NetHandle *handle, int32_t)
{
    TWebConnection *connection = ConnectionOf(handle);
    if (!connection)
        return false;
    connection->Close();
    return true;
}

} // namespace

std::shared_ptr<TWebTls> TWebTls::Make(const QByteArray &keyPem, const QByteArray &certificatePem, QString *error)
{
    ERR_clear_error();
    SSL_CTX *context = SSL_CTX_new(TLS_server_method());
    if (!context) {
        *error = TlsErrorText("no TLS context");
        return nullptr;
    }
    std::shared_ptr<TWebTls> tls(new TWebTls(context));
    // Idle connections give their record buffers back; a write may go on
    // from where the socket stopped taking it.
    SSL_CTX_set_mode(context, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE |
                                  SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_CTX_set_options(context, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
    // No cache of sessions on the server: a flood of handshakes leaves
    // nothing behind. Tickets still let a client resume.
    SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_session_id_context(context, kSessionContext, sizeof kSessionContext - 1);
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, TakeAnyPeer);

    BIO *keyBio = BIO_new_mem_buf(keyPem.constData(), keyPem.size());
    EVP_PKEY *key = keyBio ? PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(keyBio);
    BIO *certificateBio = BIO_new_mem_buf(certificatePem.constData(), certificatePem.size());
    X509 *certificate = certificateBio ? PEM_read_bio_X509(certificateBio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(certificateBio);
    const bool usable = key && certificate && SSL_CTX_use_certificate(context, certificate) == 1 &&
                        SSL_CTX_use_PrivateKey(context, key) == 1 && SSL_CTX_check_private_key(context) == 1;
    EVP_PKEY_free(key);
    X509_free(certificate);
    if (!usable) {
        *error = TlsErrorText("the key or the certificate cannot be read");
        return nullptr;
    }
    return tls;
}

TWebTls::~TWebTls()
{
    SSL_CTX_free(m_context);
}

TWebConnection::TWebConnection(int descriptor, std::shared_ptr<TWebTls> tls)
    : m_fd(descriptor), m_tls(std::move(tls)), m_giveUpMs(kWriteGiveUpMs)
{
    const int flags = ::fcntl(m_fd, F_GETFL);
    if (flags >= 0)
        ::fcntl(m_fd, F_SETFL, flags | O_NONBLOCK);
}

TWebConnection::~TWebConnection()
{
    CloseDescriptor();
}

const TReplyHolding &TWebConnection::HoldingBounds()
{
    return g_bounds;
}

void TWebConnection::SetHoldingBounds(const TReplyHolding &bounds)
{
    g_bounds = bounds;
}

qint64 TWebConnection::HeldInMemory()
{
    return g_heldInMemory.load();
}

qint64 TWebConnection::HeldInFiles()
{
    return g_heldInFiles.load();
}

qint64 TWebConnection::MostHeldInMemory()
{
    return g_mostInMemory.load();
}

qint64 TWebConnection::MostHeldInFiles()
{
    return g_mostInFiles.load();
}

int TWebConnection::SpoolFiles()
{
    return g_spoolFiles.load();
}

qint64 TWebConnection::Held() const
{
    return m_front.size() - m_sentOfFront + m_fileWritten - m_fileRead;
}

bool TWebConnection::Hold(const char *data, qint64 count)
{
    const bool fileEmpty = m_fileWritten == m_fileRead;
    if (fileEmpty && !m_frontFromFile && m_front.size() + count <= g_bounds.memoryPerConnection &&
        Take(g_heldInMemory, g_mostInMemory, count, g_bounds.memoryInAll)) {
        m_front.append(data, int(count));
        return true;
    }
    const qint64 inFile = m_fileWritten - m_fileRead + (m_frontFromFile ? m_front.size() - m_sentOfFront : 0);
    if (inFile + count > g_bounds.filePerConnection)
        return false;
    if (m_spool < 0) {
        m_spool = OpenSpoolFile();
        if (m_spool < 0)
            return false;
        ++g_spoolFiles;
    }
    if (!Take(g_heldInFiles, g_mostInFiles, count, g_bounds.fileInAll))
        return false;
    for (qint64 done = 0; done < count;) {
        const ssize_t n = ::pwrite(m_spool, data + done, size_t(count - done), off_t(m_fileWritten + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // The disk is full: the bytes wait with the writer instead.
            g_heldInFiles -= count;
            return false;
        }
        done += n;
    }
    m_fileWritten += count;
    return true;
}

qint64 TWebConnection::SendHeld()
{
    qint64 given = 0;
    for (;;) {
        if (m_sentOfFront == m_front.size()) {
            (m_frontFromFile ? g_heldInFiles : g_heldInMemory) -= m_front.size();
            m_front = QByteArray(); // its storage goes with it
            m_sentOfFront = 0;
            m_frontFromFile = false;
            if (m_fileRead == m_fileWritten) {
                if (m_spool >= 0 && m_fileWritten > 0 && ::ftruncate(m_spool, 0) == 0)
                    m_fileRead = m_fileWritten = 0; // the file's blocks go back
                return given;
            }
            // The next piece of the file, still counted as the file's.
            m_front.resize(int(std::min<qint64>(kSpoolPiece, m_fileWritten - m_fileRead)));
            ssize_t n;
            do {
                n = ::pread(m_spool, m_front.data(), size_t(m_front.size()), off_t(m_fileRead));
            } while (n < 0 && errno == EINTR);
            if (n != m_front.size()) {
                m_front.clear();
                Reset();
                return -1;
            }
            m_fileRead += n;
            m_frontFromFile = true;
        }
        // The same bytes again after a write that could not go on, as TLS
        // asks.
        const int sent = WriteOnce(m_front.constData() + m_sentOfFront, m_front.size() - m_sentOfFront);
        if (sent < 0) {
            Reset();
            return -1;
        }
        if (sent == 0)
            return given;
        m_sentOfFront += sent;
        given += sent;
    }
}

void TWebConnection::DropHeld()
{
    g_heldInMemory -= m_frontFromFile ? 0 : m_front.size();
    g_heldInFiles -= (m_frontFromFile ? m_front.size() : 0) + m_fileWritten - m_fileRead;
    m_front = QByteArray();
    m_sentOfFront = 0;
    m_frontFromFile = false;
    m_fileRead = m_fileWritten = 0;
    if (m_spool >= 0) {
        ::close(m_spool);
        m_spool = -1;
        --g_spoolFiles;
    }
}

void TWebConnection::CloseDescriptor()
{
    DropHeld();
    if (m_ssl) {
        SSL_free(m_ssl);
        m_ssl = nullptr;
    }
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
    m_failed = true;
}

TWebConnection::THandshake TWebConnection::Handshake(QString *error)
{
    if (IsEncrypted())
        return THandshake::Done;
    if (Ended()) {
        *error = QStringLiteral("The remote host closed the connection");
        return THandshake::Failed;
    }
    if (!m_ssl) {
        const THelloState hello = GatherHello(error);
        if (hello == THelloState::Partial)
            return THandshake::Waiting;
        if (hello == THelloState::Refused || !MakeSsl(error)) {
            m_failed = true;
            return THandshake::Failed;
        }
    }
    ERR_clear_error();
    const int result = SSL_do_handshake(m_ssl);
    if (result == 1) {
        m_encrypted = true;
        m_wantsWrite = false;
        return THandshake::Done;
    }
    const int reason = SSL_get_error(m_ssl, result);
    if (reason == SSL_ERROR_WANT_READ || reason == SSL_ERROR_WANT_WRITE) {
        m_wantsWrite = reason == SSL_ERROR_WANT_WRITE;
        return THandshake::Waiting;
    }
    *error = QStringLiteral("Error during SSL handshake: ") +
             TlsErrorText("The remote host closed the connection");
    m_failed = true;
    return THandshake::Failed;
}

TWebConnection::THelloState TWebConnection::GatherHello(QString *error)
{
    for (;;) {
        int needed = 0;
        const char *reason = "the ClientHello is malformed";
        const THelloState state = LookAtHello(m_hello, &needed, &reason);
        if (state == THelloState::Refused)
            *error = QStringLiteral("Error during SSL handshake: ") + QLatin1String(reason);
        if (state != THelloState::Partial)
            return state;
        char piece[kReadPiece];
        ssize_t got;
        do {
            got = ::recv(m_fd, piece, size_t(std::min<int>(needed, sizeof piece)), MSG_DONTWAIT);
        } while (got < 0 && errno == EINTR);
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return THelloState::Partial;
        if (got <= 0) {
            *error = QStringLiteral("The remote host closed the connection");
            return THelloState::Refused;
        }
        m_hello.append(piece, int(got));
    }
}

bool TWebConnection::MakeSsl(QString *error)
{
    ERR_clear_error();
    const BIO_METHOD *method = SocketBioMethod();
    m_ssl = method ? SSL_new(m_tls->Context()) : nullptr;
    BIO *bio = m_ssl ? BIO_new(method) : nullptr;
    if (!bio) {
        *error = TlsErrorText("no memory for a TLS session");
        return false;
    }
    BIO_set_fd(bio, m_fd, BIO_NOCLOSE);
    SocketBioState(bio)->early = std::move(m_hello);
    m_hello = QByteArray();
    SSL_set_bio(m_ssl, bio, bio);
    SSL_set_accept_state(m_ssl);
    return true;
}

int TWebConnection::ReadOnce(char *dst, int maximum)
{
    if (m_fd < 0 || Ended())
        return -1;
    if (!m_ssl) {
        ssize_t got;
        do {
            got = ::recv(m_fd, dst, size_t(maximum), MSG_DONTWAIT);
        } while (got < 0 && errno == EINTR);
        if (got > 0)
            return int(got);
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return 0;
        // The peer's end of sending leaves its side of the reply open.
        (got == 0 ? m_peerDone : m_failed) = true;
        return -1;
    }
    ERR_clear_error();
    const int result = SSL_read(m_ssl, dst, maximum);
    if (result <= 0) {
        // close_notify, or the socket's end without it: the peer has only
        // stopped sending.
        const int reason = SSL_get_error(m_ssl, result);
        const bool socketEnded = reason == SSL_ERROR_SYSCALL && SocketBioState(SSL_get_rbio(m_ssl))->peerDone;
        if (reason == SSL_ERROR_ZERO_RETURN || socketEnded) {
            ERR_clear_error();
            m_peerDone = true;
            return -1;
        }
    }
    const int got = TlsResult(result);
    if (got < 0)
        m_failed = true;
    return got;
}

int TWebConnection::WriteOnce(const char *data, int count)
{
    if (m_fd < 0)
        return -1;
    if (!m_ssl) {
        ssize_t sent;
        do {
            sent = ::send(m_fd, data, size_t(count), MSG_DONTWAIT | MSG_NOSIGNAL);
        } while (sent < 0 && errno == EINTR);
        if (sent >= 0)
            return int(sent);
        return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    }
    ERR_clear_error();
    return TlsResult(SSL_write(m_ssl, data, count));
}

int TWebConnection::TlsResult(int result)
{
    m_wantsWrite = false;
    if (result > 0)
        return result;
    const int reason = SSL_get_error(m_ssl, result);
    ERR_clear_error();
    if (reason == SSL_ERROR_WANT_READ || reason == SSL_ERROR_WANT_WRITE) {
        m_wantsWrite = reason == SSL_ERROR_WANT_WRITE;
        return 0;
    }
    return -1;
}

bool TWebConnection::ReadArrived(int limit, TReadUntil until)
{
    char piece[kReadPiece];
    while (m_input.size() < limit) {
        const int asked = std::min<int>(kReadPiece, limit - m_input.size());
        const int got = ReadOnce(piece, asked);
        if (got == 0)
            return true;
        if (got < 0)
            return false;
        m_input.append(piece, got);
        // A plain socket that gave less than was asked had nothing more.
        if (until == TReadUntil::Emptied && got < asked && !m_ssl)
            return true;
    }
    return true;
}

void TWebConnection::Wait(int ms) const
{
    if (m_fd >= 0)
        PollFor(m_fd, m_wantsWrite ? POLLOUT : POLLIN, ms);
}

int32_t TWebConnection::Read(void *dst, int32_t maximum, int32_t timeoutMs, const TQK_NetHandle *handle)
{
    if (maximum < 1)
        return 0;
    if (!m_input.isEmpty()) {
        const int count = std::min<int>(maximum, m_input.size());
        std::memcpy(dst, m_input.constData(), size_t(count));
        if (count == m_input.size())
            m_input = QByteArray(); // its storage goes with it
        else
            m_input.remove(0, count);
        return count;
    }
    const QDeadlineTimer deadline(std::max(timeoutMs, 0));
    for (;;) {
        if (NetIf_IsAborted(handle))
            return TQK_NET_ABORTED;
        const int got = ReadOnce(static_cast<char *>(dst), maximum);
        if (got > 0)
            return got;
        const qint64 left = deadline.remainingTime();
        if (got < 0 || left <= 0)
            return TQK_NET_TIMEOUT;
        Wait(int(std::min<qint64>(left, kSliceMs)));
    }
}

int TWebConnection::Unacknowledged() const
{
    int queued = 0;
    return m_fd >= 0 && ::ioctl(m_fd, SIOCOUTQ, &queued) == 0 ? queued : 0;
}

bool TWebConnection::AwaitProgress(const TQK_NetHandle *handle, short events, int ms, int *queued,
                                   QDeadlineTimer *deadline)
{
    if (PollFor(m_fd, events, ms)) {
        // Reset by the peer, or failed: what the system still counts as
        // unacknowledged will never leave.
        Reset();
        return false;
    }
    if (NetIf_IsAborted(handle) || m_fd < 0)
        return false;
    const int now = Unacknowledged();
    if (now < *queued) {
        deadline->setRemainingTime(m_giveUpMs);
    } else if (deadline->hasExpired()) {
        Reset();
        return false;
    }
    *queued = now;
    return true;
}

bool TWebConnection::Write(const void *data, uint32_t count, const TQK_NetHandle *handle)
{
    const char *next = static_cast<const char *>(data);
    QDeadlineTimer deadline(m_giveUpMs);
    int queued = -1; // asked of the system only when the writer has to wait
    while (count > 0) {
        if (NetIf_IsAborted(handle))
            return false;
        // Bytes held before these go first.
        if (Held() > 0) {
            const qint64 given = SendHeld();
            if (given < 0)
                return false;
            if (given > 0)
                deadline.setRemainingTime(m_giveUpMs);
        }
        if (Held() == 0) {
            const int sent = WriteOnce(next, int(std::min<uint32_t>(count, 1u << 30)));
            if (sent < 0)
                return false;
            if (sent > 0) {
                next += sent;
                count -= uint32_t(sent);
                deadline.setRemainingTime(m_giveUpMs);
                continue;
            }
        }
        if (m_holding && Hold(next, count))
            return true;
        // The writer waits for its peer: it says so once, and asks for its
        // turn again before the reply makes more (AwaitTurn).
        if (m_holding && !m_turnPending && m_turns.waits) {
            m_turnPending = true;
            m_turns.waits();
        }
        if (queued < 0)
            queued = Unacknowledged();
        if (!AwaitProgress(handle, m_wantsWrite || !m_ssl ? POLLOUT : POLLIN, kSliceMs, &queued, &deadline))
            return false;
    }
    return true;
}

bool TWebConnection::AwaitTurn(const TQK_NetHandle *handle)
{
    if (!m_turnPending)
        return true;
    QDeadlineTimer deadline(m_giveUpMs);
    int queued = Unacknowledged();
    for (;;) {
        if (NetIf_IsAborted(handle) || m_fd < 0)
            break;
        // With nothing held it waits for its turn a slice at a time; while
        // bytes are held it asks without waiting, between sends.
        const bool holding = Held() > 0;
        if (m_turns.goesOn(holding ? 0 : kSliceMs)) {
            m_turnPending = false;
            return true;
        }
        if (holding) {
            const qint64 given = SendHeld();
            if (given < 0)
                break;
            if (given > 0) {
                deadline.setRemainingTime(m_giveUpMs);
                continue;
            }
        } else if (Unacknowledged() == 0) {
            // Nothing is on its way: waiting for a turn is no fault of the
            // peer's.
            deadline.setRemainingTime(m_giveUpMs);
        }
        // A peer that resets, or takes nothing for the give-up time, ends
        // the wait; with nothing held the descriptor is only looked at.
        const short events = !holding ? 0 : m_wantsWrite || !m_ssl ? POLLOUT : POLLIN;
        if (!AwaitProgress(handle, events, holding ? kSliceMs : 0, &queued, &deadline))
            break;
    }
    m_turnPending = false;
    if (m_turns.stops)
        m_turns.stops();
    return false;
}

bool TWebConnection::Flush(const TQK_NetHandle *handle)
{
    QDeadlineTimer deadline(m_giveUpMs);
    int queued = Unacknowledged();
    int pauseMs = 1;
    while (queued > 0) {
        // Only the system holds bytes now; it sends them by itself.
        if (!AwaitProgress(handle, 0, pauseMs, &queued, &deadline))
            return false;
        pauseMs = std::min(pauseMs * 2, kSliceMs);
    }
    return m_fd >= 0;
}

void TWebConnection::WriteLastAndShutDown(const char *data, int count)
{
    if (m_shutDown)
        return;
    while (count > 0) {
        const int sent = WriteOnce(data, count);
        if (sent <= 0)
            break;
        data += sent;
        count -= sent;
    }
    if (m_fd < 0)
        return;
    m_shutDown = true;
    if (m_ssl && m_encrypted) {
        ERR_clear_error();
        SSL_shutdown(m_ssl);
        ERR_clear_error();
    }
    ::shutdown(m_fd, SHUT_WR);
}

bool TWebConnection::SystemDone() const
{
    tcp_info info{};
    socklen_t size = sizeof info;
    return m_fd < 0 || (::getsockopt(m_fd, IPPROTO_TCP, TCP_INFO, &info, &size) == 0 && info.tcpi_state == TCP_CLOSE);
}

void TWebConnection::Close()
{
    if (m_fd < 0)
        return;
    if (m_ssl && m_encrypted && !m_failed && !m_shutDown) {
        ERR_clear_error();
        SSL_shutdown(m_ssl);
        ERR_clear_error();
    }
    // What the peer sent and nobody read is dropped first: closed with it
    // unread, the connection would end with a reset instead.
    char piece[kReadPiece];
    for (int i = 0; i < 16 && ::recv(m_fd, piece, sizeof piece, MSG_DONTWAIT) > 0; ++i) {
    }
    CloseDescriptor();
}

void TWebConnection::Reset()
{
    if (m_fd < 0)
        return;
    // Closing with a zero linger time sends a reset and drops what the
    // system still holds, instead of an orderly end after it.
    const struct linger hard = {1, 0};
    ::setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    CloseDescriptor();
}

const TQK_NetIfOps *WebConnectionOps()
{
    static const TQK_NetIfOps ops = {
        nullptr, nullptr, OpsRead, OpsWrite, nullptr, nullptr, OpsClose, nullptr, nullptr, nullptr, nullptr,
    };
    return &ops;
}

bool AwaitRowTurn(TQK_NetHandle *handle)
{
    return !handle || handle->ops != WebConnectionOps() || ConnectionOf(handle)->AwaitTurn(handle);
}

} // namespace Server
} // namespace Quorvel
