// Device transport base: link state, one command at a time with reply time-outs and attempts, and assembly of the device's HTTP reply.
//
// TCommsBase keeps the state of one link to one device (closed, opening,
// connected, closing), runs exactly one command at a time, and reassembles
// the reply from the bytes the concrete transport feeds to DataReceived: a
// status line "HTTP/1.1 200 OK", a header block, then either an XML page
// delimited by the page's own element or a chunked body that may be
// enciphered with the payload key shared with the devices. Replies are
// bounded in size and in time per attempt, so a peer that trickles or
// floods never holds the link or the memory. The concrete transport
// (TCommsEthernet) supplies the link operations.
//
// Thread: the object lives on the thread that created it (its command
// manager's owner thread); SendCommand, DataReceived, every slot and every
// callback run there. All signals are emitted from that thread.
#pragma once
#include "comms/commsrecords.h"
#include "foundation/binarysemaphore.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>
#include <functional>

namespace Quorvel {

/** Sets the payload key shared with the devices (a text of more than 16
 *  bytes; the first 16 are the cipher key). Process-wide; the server sets it
 *  from its settings at start. An empty or short key leaves enciphered
 *  replies undecipherable: such commands fail. */
void SetDevicePayloadKey(const QByteArray &key);
/** A copy of the payload key. */
QByteArray GetDevicePayloadKey();
/** True when the configured key can encipher and decipher. */
bool IsDevicePayloadKeyUsable();
/** Enciphers / deciphers a payload with the configured key; false (output
 *  cleared) when the key is not usable. */
bool EncryptDevicePayload(const QByteArray &plain, QByteArray *out);
bool DecryptDevicePayload(const QByteArray &cipher, QByteArray *out);

/** Bounds on one reply. */
struct TCommsReplyLimits {
    /** Largest de-chunked data body. */
    int maxDataBytes = 16 * 1024 * 1024;
    /** Largest page, and largest run of bytes before a header block ends. */
    int maxPageBytes = 1024 * 1024;
    /** Longest one attempt may last, however often data arrives. */
    int maxAttemptMs = 60000;
};

/** The command in flight and the assembly of its reply. */
class TCommsTransaction
{
public:
    enum eParseState {
        WaitStatusLine = 0,
        WaitHeaderEnd = 1,
        WaitPageStart = 4,
        FirstChunk = 5,
        WaitPageEnd = 6,
        NextChunk = 8,
        Done = 9
    };

    TCommsTransaction() = default;
    TCommsTransaction(const TCommsCommand &command, const TCommsReplyLimits &limits);

    /** Appends the bytes and advances the assembly. True while more bytes
     *  are needed; false when the reply is complete (reply().IsSuccess())
     *  or has failed (reply() carries the error code and text). */
    bool ParseReply(const QByteArray &bytes);

    const TCommsCommand &GetCommand() const { return m_command; }
    const TCommsReply &GetReply() const { return m_reply; }
    int GetParseState() const { return m_parseState; }
    QString GetPageName() const { return m_pageName; }

private:
    /** Works through the states with the bytes buffered so far. */
    bool Advance();
    void ParseHeaders(int headerEnd);
    /** 1 done, 0 more bytes needed, -1 format error, -2 too large. */
    int ParseChunk(bool first);
    bool Fail(int code, const QString &text);
    bool Complete();
    /** Finds pattern in the buffer, scanning only bytes not scanned before. */
    int FindFrom(const QByteArray &pattern, int &scanned) const;

    TCommsCommand m_command;
    TCommsReply m_reply;
    TCommsReplyLimits m_limits;
    QString m_pageName;
    QByteArray m_openTag;
    QByteArray m_closeTag;
    int m_chunkSize = 0;
    /** Raw bytes not yet consumed start here in m_buffer. */
    int m_readPos = 0;
    /** How far the current search has looked. */
    int m_scanned = 0;
    QByteArray m_buffer;
    /** The de-chunked body of a data reply. */
    QByteArray m_body;
    int m_parseState = WaitStatusLine;
    /** Bytes received for this reply so far. */
    qint64 m_received = 0;
};

class TCommsBase : public QObject
{
    Q_OBJECT
public:
    /** Transport error codes (TCommsReply::GetErrorCode). */
    enum eCommsError {
        HostNotResolved = 1,
        LostConnection = 3,
        BaseMutexBusy = 4,
        CommandInProgress = 5,
        SendFailed = 6,
        NotConnected = 7,
        CommandInvalid = 8,
        IncompleteReply = 10,
        /** An enciphered reply that the configured key cannot decipher. */
        UndecipherableReply = 11,
        /** A reply larger than its bound. */
        ReplyTooLarge = 12
    };
    static QString ErrorText(int code);

    explicit TCommsBase(QObject *parent = nullptr);
    ~TCommsBase() override;

    /** Starts a command; the result always arrives through callback on this
     *  object's thread, at once when the start is refused. */
    void SendCommand(TCommsCommand command, std::function<void(TCommsReply)> callback);
    /** Feeds received bytes to the reply assembly. */
    void DataReceived(const QByteArray &bytes);

    bool IsConnected() const { return m_connected; }
    bool IsCommandInProgress() const { return m_commandInProgress; }
    void SetUseBaseMutex(bool use) { m_useBaseMutex = use; }
    bool IsExtendedCommandLength() const { return m_extendedCommandLength; }
    void SetExtendedCommandLength(bool extended) { m_extendedCommandLength = extended; }
    void SetReplyLimits(const TCommsReplyLimits &limits) { m_limits = limits; }
    TCommsReplyLimits GetReplyLimits() const { return m_limits; }

    virtual int MaxCommandLength() const = 0;
    virtual int ReplyTimeoutMs() const { return 2000; }

signals:
    void CommandComplete(Quorvel::TCommsReply reply);
    void Connected();
    void Disconnected();
    void Error(int errorCode, QString errorString);

public slots:
    void OpenConnection();
    void CloseConnection();
    void OpenConnectionActualFinished(bool success);
    void CloseConnectionActualFinished();
    void CommandFinished(Quorvel::TCommsReply reply);
    void CommandFinishedWithError(int errorNo, QString errorString);
    void TimedOut();

protected:
    virtual void OpenConnectionActual() = 0;
    virtual void CloseConnectionActual() = 0;
    virtual void ForceCloseConnection();
    virtual void WriteCommand(const TCommsCommand &command) = 0;
    void SendCurrentCommand(const TCommsCommand &command);

    bool m_extendedCommandLength = false;

private:
    void Refuse(const TCommsCommand &command, const std::function<void(TCommsReply)> &callback,
                int code, bool releaseMutex);
    void ClearLinkFlags();
    /** Restarts the reply timer for the rest of the attempt. */
    void RestartReplyTimer();

    bool m_connected = false;
    bool m_opening = false;
    bool m_closing = false;
    bool m_commandInProgress = false;
    bool m_baseMutexHeld = false;
    TBinarySemaphore m_baseMutex;
    TCommsTransaction m_transaction;
    std::function<void(TCommsReply)> m_callback;
    QTimer m_replyTimer;
    QElapsedTimer m_attemptClock;
    int m_attemptsMade = 0;
    int m_attempts = 1;
    bool m_useBaseMutex = false;
    bool m_closeOnFailure = false;
    TCommsReplyLimits m_limits;
};

} // namespace Quorvel
