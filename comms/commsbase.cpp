/*
 * Carries out one command at a time over a device link and rebuilds the answer from whatever
 * pieces arrive. SendCommand claims the optional semaphore and the command slot,
 * SendCurrentCommand starts a fresh TCommsTransaction for each attempt, and DataReceived feeds it
 * until ParseReply returns false. Replies, exhausted attempts and a lost link end in
 * CommandFinished, which frees the slot before running the callback. One timer serves both opening
 * and waiting for a reply, so TimedOut decides by the link flags. The payload key is process-wide
 * and has its own mutex.
 */
#include "comms/commsbase.h"

#include <cstring>

#include "foundation/qtutils.h"

#include <QPointer>
#include <mutex>

namespace Quorvel {

/* Payload key */

namespace {
std::mutex g_payloadKeyMutex;
QByteArray g_payloadKey;
} // namespace

void SetDevicePayloadKey(const QByteArray &key)
{
    std::lock_guard<std::mutex> lock(g_payloadKeyMutex);
    g_payloadKey = key;
}

QByteArray GetDevicePayloadKey()
{
    std::lock_guard<std::mutex> lock(g_payloadKeyMutex);
    return g_payloadKey;
}

bool IsDevicePayloadKeyUsable()
{
    // The cipher refuses key texts of 16 bytes or fewer.
    return GetDevicePayloadKey().size() > 16;
}

// Works on a copy of the key, so the key mutex is not held while enciphering. With a null out the
// caller learns just whether it worked.
bool EncryptDevicePayload(const QByteArray &plain, QByteArray *out)
{
    QByteArray result;
    const bool ok = EncryptByteArray(plain, result, GetDevicePayloadKey());
    if (out)
        *out = ok ? result : QByteArray();
    return ok;
}

bool DecryptDevicePayload(const QByteArray &cipher, QByteArray *out)
{
    QByteArray result;
    const bool ok = DecryptByteArray(cipher, result, GetDevicePayloadKey());
    if (out)
        *out = ok ? result : QByteArray();
    return ok;
}

/* Reply assembly */

namespace {
constexpr int kMaxSizeLine = 64;

// Where pattern first occurs in bytes [from, to) of buffer, or -1.
int IndexIn(const QByteArray &buffer, int from, int to, const char *pattern, int length)
{
    if (from < 0 || to - from < length)
        return -1;
    const void *at = memmem(buffer.constData() + from, size_t(to - from), pattern, size_t(length));
    return at ? int(static_cast<const char *>(at) - buffer.constData()) : -1;
}

bool RangeContains(const QByteArray &buffer, int from, int to, const char *pattern)
{
    return IndexIn(buffer, from, to, pattern, int(strlen(pattern))) >= 0;
}
} // namespace

// The part before the question mark names the page element: camera.cgi?cameraTest waits for the
// tags of camera.cgi. The tags are built once here, as Advance may search for them many times.
TCommsTransaction::TCommsTransaction(const TCommsCommand &command, const TCommsReplyLimits &limits)
    : m_command(command), m_reply(command), m_limits(limits)
{
    const QString text = command.GetCommand();
    const int q = text.indexOf(QLatin1Char('?'));
    m_pageName = q < 0 ? text : text.left(q);
    m_openTag = QByteArray("<") + m_pageName.toLocal8Bit() + ">";
    m_closeTag = QByteArray("</") + m_pageName.toLocal8Bit() + ">";
}

// Steps back by one byte less than the pattern's length, so a match split between two pieces is
// still found: with 100 bytes scanned and a 4-byte pattern, the search resumes at 97. It does not
// go back before m_readPos.
int TCommsTransaction::FindFrom(const QByteArray &pattern, int &scanned) const
{
    const int from = std::max(m_readPos, scanned - pattern.size() + 1);
    const int at = IndexIn(m_buffer, from, m_buffer.size(), pattern.constData(), pattern.size());
    scanned = at < 0 ? m_buffer.size() : at;
    return at;
}

// Returns false so that callers can pass it straight on as "no more bytes needed". The Done state
// makes ParseReply ignore whatever arrives afterwards.
bool TCommsTransaction::Fail(int code, const QString &text)
{
    m_parseState = Done;
    m_reply.SetError(code, text);
    return false;
}

bool TCommsTransaction::ParseReply(const QByteArray &bytes)
{
    if (m_parseState == Done)
        return false;
    if (m_buffer.isEmpty())
        m_buffer = bytes; // shared: the usual reply comes in one piece
    else
        m_buffer.append(bytes);
    m_received += bytes.size();
    const bool more = Advance();
    // Until a data body starts, everything counts against the page bound:
    // status line, headers and page alike. The bound is judged on the bytes
    // the reply needed, so it does not depend on how they were split.
    if (more && m_parseState != FirstChunk && m_parseState != NextChunk && m_received > m_limits.maxPageBytes)
        return Fail(TCommsBase::ReplyTooLarge, TCommsBase::ErrorText(TCommsBase::ReplyTooLarge));
    return more;
}

bool TCommsTransaction::Advance()
{

    if (m_parseState == WaitStatusLine) {
        const int status = FindFrom(QByteArrayLiteral("HTTP/1.1 200 OK"), m_scanned);
        if (status < 0)
            return true;
        // Whatever came before the status line is no part of the headers.
        m_parseState = WaitHeaderEnd;
        m_readPos = status;
        m_scanned = m_readPos;
    }
    while (m_parseState == WaitHeaderEnd) {
        const int end = FindFrom(QByteArrayLiteral("\r\n\r\n"), m_scanned);
        if (end < 0)
            return true;
        // The head counts against the page bound however the body goes on,
        // so the outcome does not depend on where the bytes were split.
        if (m_received - m_buffer.size() + end + 4 > m_limits.maxPageBytes)
            return Fail(TCommsBase::ReplyTooLarge, TCommsBase::ErrorText(TCommsBase::ReplyTooLarge));
        const int blockStart = m_readPos;
        const bool xml = RangeContains(m_buffer, blockStart, end + 4, "text/xml");
        const bool chunked = RangeContains(m_buffer, blockStart, end + 4, "chunked");
        const bool encrypted = RangeContains(m_buffer, blockStart, end + 4, "encrypted");
        ParseHeaders(end);
        // ParseHeaders may have removed consumed bytes from the buffer, which shifts positions, so
        // the scan mark has to be set again after it.
        m_scanned = m_readPos;
        // XML is tested first, so a block that mentions both is read as a page, and the encrypted
        // mark takes effect for chunked bodies alone.
        if (xml) {
            m_parseState = WaitPageStart;
        } else if (chunked) {
            m_reply.m_encrypted = encrypted;
            m_parseState = FirstChunk;
        }
        // Otherwise the following bytes are searched for a further blank line.
    }
    if (m_parseState == WaitPageStart) {
        if (FindFrom(m_openTag, m_scanned) < 0)
            return true;
        m_parseState = WaitPageEnd;
        m_scanned = m_readPos;
    }
    if (m_parseState == WaitPageEnd) {
        const int at = FindFrom(m_closeTag, m_scanned);
        if (at < 0)
            return true;
        // Bytes of the reply up to the end of the closing element.
        const qint64 used = m_received - m_buffer.size() + at + m_closeTag.size();
        if (used > m_limits.maxPageBytes)
            return Fail(TCommsBase::ReplyTooLarge, TCommsBase::ErrorText(TCommsBase::ReplyTooLarge));
        // The page starts right after the headers, not at the opening tag, so an XML declaration
        // in front of the element is kept.
        QByteArray page = m_buffer.mid(m_readPos, at + m_closeTag.size() - m_readPos);
        // A bare ampersand would stop an XML reader. The replacement covers each ampersand, so an
        // entity sent by the device arrives as literal text.
        if (page.contains('&'))
            page.replace("&", "&amp;");
        m_body = page;
        m_buffer.clear();
        m_readPos = 0;
        m_parseState = Done;
        m_reply.m_replyType = TCommsReply::Page;
        return Complete();
    }
    if (m_parseState == FirstChunk || m_parseState == NextChunk) {
        // The state moves to NextChunk whatever the outcome, because another call with first set
        // would discard the body collected so far. The check below also limits unread raw bytes to
        // the room left in the body plus 64 for framing.
        const int outcome = ParseChunk(m_parseState == FirstChunk);
        m_parseState = NextChunk;
        if (outcome == -1)
            return Fail(TCommsBase::IncompleteReply, TCommsBase::ErrorText(TCommsBase::IncompleteReply));
        // A size line or a chunk that cannot fit, or a size line that never ends.
        if (outcome == -2 || m_buffer.size() - m_readPos > m_limits.maxDataBytes - m_body.size() + 64)
            return Fail(TCommsBase::ReplyTooLarge, TCommsBase::ErrorText(TCommsBase::ReplyTooLarge));
        if (outcome == 0)
            return true;
        m_parseState = Done;
        m_reply.m_replyType = TCommsReply::Data;
        return Complete();
    }
    return true;
}

// headerEnd is the index of the blank line, whose four bytes count as part of the block. Short
// blocks stay in the buffer and are just stepped over; beyond 4096 bytes the consumed part is
// removed.
void TCommsTransaction::ParseHeaders(int headerEnd)
{
    const int blockEnd = headerEnd + 4;
    const int name = IndexIn(m_buffer, m_readPos, blockEnd, "filename=", 9);
    if (name >= 0) {
        const int start = name + 9;
        const int lineEnd = IndexIn(m_buffer, start, blockEnd, "\r\n", 2);
        if (lineEnd >= 0) {
            QByteArray value = m_buffer.mid(start, lineEnd - start);
            const int nul = value.indexOf('\0');
            if (nul >= 0)
                value.truncate(nul);
            m_reply.m_fileName = QString::fromUtf8(value);
        }
    }
    m_readPos = blockEnd;
    if (m_readPos > 4096) {
        m_buffer.remove(0, m_readPos);
        m_readPos = 0;
    }
}

// Alternates between size lines and chunk data. For a 5, CRLF, hello, CRLF, 0, CRLF, the size line
// sets m_chunkSize to 5, the data is appended once all 7 bytes including its CRLF are there, and
// the zero size returns 1. If bytes run out inside a chunk, m_chunkSize keeps its value and the
// next call resumes there.
int TCommsTransaction::ParseChunk(bool first)
{
    if (first) {
        m_chunkSize = 0;
        m_body.clear();
    }
    int result = 0;
    for (;;) {
        if (m_chunkSize > 0) {
            if (m_buffer.size() - m_readPos < m_chunkSize + 2)
                break;
            if (m_buffer.at(m_readPos + m_chunkSize) != '\r' || m_buffer.at(m_readPos + m_chunkSize + 1) != '\n') {
                result = -1;
                break;
            }
            m_body.append(m_buffer.constData() + m_readPos, m_chunkSize);
            m_readPos += m_chunkSize + 2;
            m_chunkSize = 0;
        }
        // A size line is a few hexadecimal digits; a long one is no size line.
        // A line still waiting for its end is judged without a CR it may end
        // with, as the same line is judged once its LF has come.
        const int lineEnd = m_buffer.indexOf("\r\n", m_readPos);
        int lineLength = (lineEnd < 0 ? m_buffer.size() : lineEnd) - m_readPos;
        if (lineEnd < 0 && lineLength > 0 && m_buffer.endsWith('\r'))
            --lineLength;
        if (lineLength > kMaxSizeLine) {
            result = -1;
            break;
        }
        if (lineEnd < 0 || lineEnd == m_readPos)
            break;
        QByteArray sizeText = m_buffer.mid(m_readPos, lineEnd - m_readPos);
        const int nul = sizeText.indexOf('\0');
        if (nul >= 0)
            sizeText.truncate(nul);
        bool ok = false;
        const qlonglong size = sizeText.toLongLong(&ok, 16);
        if (!ok || size < 0) {
            result = -1;
            break;
        }
        // Compared in 64 bits before the cast to int below, so a huge size cannot wrap. With a 16
        // MiB limit and 10 MiB collected, a 6 MiB chunk is accepted and a 7 MiB chunk gives -2.
        if (size > m_limits.maxDataBytes - m_body.size()) {
            result = -2;
            break;
        }
        m_readPos = lineEnd + 2;
        m_chunkSize = int(size);
        if (m_chunkSize == 0) {
            // Anything after the last chunk, trailers included, is dropped.
            m_buffer.clear();
            m_readPos = 0;
            return 1;
        }
    }
    // Keep the unread rest small so a long body is not copied per chunk.
    if (m_readPos > 65536 && m_readPos > m_buffer.size() / 2) {
        m_buffer.remove(0, m_readPos);
        m_readPos = 0;
    }
    return result;
}

// Deciphering waits until the whole body is there. The false returned on success means no more
// bytes are needed; callers tell the outcome from the reply.
bool TCommsTransaction::Complete()
{
    if (m_reply.m_encrypted) {
        QByteArray plain;
        if (!DecryptDevicePayload(m_body, &plain))
            return Fail(TCommsBase::UndecipherableReply, TCommsBase::ErrorText(TCommsBase::UndecipherableReply));
        m_body = plain;
    }
    m_reply.m_data = m_body;
    m_body.clear();
    m_reply.m_success = true;
    m_reply.m_errorCode = 0;
    m_reply.m_errorString.clear();
    return false;
}

/* Transport base */

QString TCommsBase::ErrorText(int code)
{
    switch (code) {
    case HostNotResolved: return QStringLiteral("Unable to resolve hostname");
    case LostConnection: return QStringLiteral("Lost connection");
    case BaseMutexBusy: return QStringLiteral("Failed to grab base mutex");
    case CommandInProgress: return QStringLiteral("Command already in progress");
    case SendFailed: return QStringLiteral("Failed to send command");
    case NotConnected: return QStringLiteral("Device not connected");
    case CommandInvalid: return QStringLiteral("Command Invalid");
    case IncompleteReply: return QStringLiteral("Failed to receive a complete reply");
    case UndecipherableReply: return QStringLiteral("Unable to decipher the reply: the device payload key is not set or too short");
    case ReplyTooLarge: return QStringLiteral("Reply too large");
    default: return QString();
    }
}

TCommsBase::TCommsBase(QObject *parent) : QObject(parent), m_replyTimer(this)
{
    RegisterCommsMetaTypes();
    m_replyTimer.setInterval(2000);
    m_replyTimer.setSingleShot(false);
    connect(&m_replyTimer, &QTimer::timeout, this, &TCommsBase::TimedOut);
}

// A command still in flight holds the semaphore, which is given back here; its callback is not
// run.
TCommsBase::~TCommsBase()
{
    if (m_baseMutexHeld)
        m_baseMutex.Release();
}

void TCommsBase::ClearLinkFlags()
{
    m_connected = false;
    m_opening = false;
    m_closing = false;
    m_commandInProgress = false;
}

void TCommsBase::OpenConnection()
{
    m_closing = false;
    m_connected = false;
    m_opening = true;
    m_extendedCommandLength = false;
    // Started before the transport is called, so a transport that reports back from within that
    // call stops a timer already running.
    m_replyTimer.start();
    OpenConnectionActual();
}

void TCommsBase::OpenConnectionActualFinished(bool success)
{
    m_replyTimer.stop();
    if (success) {
        m_connected = true;
        m_opening = false;
        emit Connected();
    } else {
        m_opening = false;
        emit Disconnected();
    }
}

// With a link open or opening, this just starts the close: m_closing turns away repeated requests,
// and CloseConnectionActualFinished later ends the command in flight and clears the flags.
void TCommsBase::CloseConnection()
{
    if (m_closing)
        return;
    if (m_connected || m_opening) {
        m_closing = true;
        CloseConnectionActual();
        return;
    }
    if (m_commandInProgress)
        CommandFinishedWithError(LostConnection, ErrorText(LostConnection));
    ClearLinkFlags();
    emit Disconnected();
}

void TCommsBase::ForceCloseConnection()
{
    CloseConnection();
}

void TCommsBase::CloseConnectionActualFinished()
{
    // The command's callback may delete this object, so the pointer is checked before members are
    // touched again.
    QPointer<TCommsBase> self(this);
    if (m_commandInProgress)
        CommandFinishedWithError(LostConnection, ErrorText(LostConnection));
    if (!self)
        return;
    ClearLinkFlags();
    emit Disconnected();
}

// Leaves m_callback and the command slot alone, since another command may be using them. The
// semaphore is released before the callback, which may want to send again.
void TCommsBase::Refuse(const TCommsCommand &command, const std::function<void(TCommsReply)> &callback,
                        int code, bool releaseMutex)
{
    TCommsReply reply(command);
    reply.SetError(code, ErrorText(code));
    if (releaseMutex)
        m_baseMutex.Release();
    QPointer<TCommsBase> self(this);
    if (callback)
        callback(reply);
    if (self)
        emit CommandComplete(reply);
}

void TCommsBase::SendCommand(TCommsCommand command, std::function<void(TCommsReply)> callback)
{
    bool tookMutex = false;
    if (m_useBaseMutex) {
        if (!m_baseMutex.TryAcquire(command.GetLockTimeout())) {
            if (callback)
                callback(TCommsReply(BaseMutexBusy, ErrorText(BaseMutexBusy)));
            return;
        }
        tookMutex = true;
    }
    if (!command.IsValid())
        return Refuse(command, callback, CommandInvalid, tookMutex);
    if (!m_connected)
        return Refuse(command, callback, NotConnected, tookMutex);
    if (m_commandInProgress)
        return Refuse(command, callback, CommandInProgress, tookMutex);

    // Remembers whether this command took the semaphore, so CommandFinished releases it correctly
    // even if SetUseBaseMutex is called meanwhile.
    m_baseMutexHeld = tookMutex;
    m_callback = std::move(callback);
    m_commandInProgress = true;
    m_attemptsMade = 0;
    // Retries come on top of the first attempt: 2 gives three attempts, and a negative value still
    // gives one.
    m_attempts = command.GetRetries() + 1 > 0 ? command.GetRetries() + 1 : 1;
    m_closeOnFailure = command.GetCloseOnFailure();
    // The new command is built from the text alone, cut to the transport's limit, so retries and
    // close-on-failure had to be read from the original above.
    const TCommsCommand bound(this, command.GetCommand().left(MaxCommandLength()));
    SendCurrentCommand(bound);
}

// Waits for the reply time-out or the rest of the attempt, whichever is shorter: with 60000 ms
// allowed, 59500 gone and a 2000 ms time-out, 500 remain. An overrun gives 0, which fires at the
// next turn of the event loop.
void TCommsBase::RestartReplyTimer()
{
    const qint64 left = qint64(m_limits.maxAttemptMs) - m_attemptClock.elapsed();
    m_replyTimer.setInterval(int(std::max<qint64>(0, std::min<qint64>(ReplyTimeoutMs(), left))));
    m_replyTimer.start();
}

void TCommsBase::SendCurrentCommand(const TCommsCommand &command)
{
    if (!m_connected) {
        CommandFinishedWithError(LostConnection, ErrorText(LostConnection));
        return;
    }
    // Drops any partial reply of the previous attempt. On a repeat, command refers into
    // m_transaction itself; the new transaction copies it before the assignment, so WriteCommand
    // below still sees the same text.
    m_transaction = TCommsTransaction(command, m_limits);
    m_attemptClock.start();
    RestartReplyTimer();
    WriteCommand(command);
}

void TCommsBase::DataReceived(const QByteArray &bytes)
{
    // Bytes that arrive with no command waiting, such as the tail of an answer already given up,
    // are dropped.
    if (!m_commandInProgress)
        return;
    if (m_transaction.ParseReply(bytes)) {
        RestartReplyTimer();
        return;
    }
    // A copy, because the callback may start another command, which replaces m_transaction.
    const TCommsReply reply = m_transaction.GetReply();
    if (reply.IsSuccess())
        CommandFinished(reply);
    else if (reply.GetErrorCode() != 0)
        CommandFinishedWithError(reply.GetErrorCode(), reply.GetErrorString());
    else
        CommandFinishedWithError(IncompleteReply, ErrorText(IncompleteReply));
}

// An expired opening closes the link. For a command, the same text is sent again until the
// attempts are used up, and then it fails with SendFailed.
void TCommsBase::TimedOut()
{
    m_replyTimer.stop();
    if (m_opening) {
        ForceCloseConnection();
        return;
    }
    if (m_closing || !m_commandInProgress)
        return;
    ++m_attemptsMade;
    if (m_attemptsMade < m_attempts) {
        SendCurrentCommand(m_transaction.GetCommand());
        return;
    }
    QPointer<TCommsBase> self(this);
    // Read before the command is finished, since its callback may start another command that
    // overwrites the member.
    const bool close = m_closeOnFailure;
    CommandFinishedWithError(SendFailed, ErrorText(SendFailed));
    if (self && close)
        CloseConnection();
}

// The callback is moved out, the slot freed and the semaphore released before the callback runs,
// so it can call SendCommand at once without being refused for this command.
void TCommsBase::CommandFinished(TCommsReply reply)
{
    m_replyTimer.stop();
    std::function<void(TCommsReply)> callback = std::move(m_callback);
    m_callback = nullptr;
    m_commandInProgress = false;
    if (m_baseMutexHeld) {
        m_baseMutexHeld = false;
        m_baseMutex.Release();
    }
    QPointer<TCommsBase> self(this);
    if (callback)
        callback(reply);
    if (self)
        emit CommandComplete(reply);
}

// Builds on the transaction's reply, so the error still carries the command it belongs to.
void TCommsBase::CommandFinishedWithError(int errorNo, QString errorString)
{
    TCommsReply reply = m_transaction.GetReply();
    reply.SetError(errorNo, errorString);
    CommandFinished(reply);
}

} // namespace Quorvel
