// Device protocol records: the command, the reply, the long command, the transport settings and the result that every layer of the device client passes around.
//
// A device command is the path-and-query part of a GET request for one of
// the device's pages: a page name ending in ".cgi", "?" and parameters
// separated by "&". The catalogue builds commands, the command manager hands
// them to the transport, the transport assembles the reply and the manager
// turns it into a TCommsManagerResult for its caller. All records are plain
// copyable values registered as Qt meta-types, so they can cross threads as
// arguments of queued invocations.
#pragma once
#include <QByteArray>
#include <QMetaType>
#include <QString>
#include <QStringList>
#include <functional>

class QTcpSocket;

namespace Quorvel {

class TCommsBase;
class TCommsManager;

class TCommsCommand
{
public:
    /** Not bound, not valid, empty text, length limit 63. */
    TCommsCommand() = default;
    /** Bound to the transport: its length limit, then the validity rule. */
    TCommsCommand(const TCommsBase *transport, const QString &text);
    /** The same with the manager's current transport. */
    TCommsCommand(const TCommsManager *manager, const QString &text);

    bool IsValid() const { return m_valid; }
    bool IsBound() const { return m_bound; }
    QString GetCommand() const { return m_command; }
    /** Runs the validity rule on the text; ignored unless the command is bound. */
    void SetCommand(const QString &text);
    int GetLockTimeout() const { return m_lockTimeoutMs; }
    void SetLockTimeout(int ms) { m_lockTimeoutMs = ms; }
    int GetRetries() const { return m_retries; }
    void SetRetries(int retries) { m_retries = retries; }
    int GetMaxLength() const { return m_maxLength; }
    bool GetCloseOnFailure() const { return m_closeOnFailure; }
    void SetCloseOnFailure(bool close) { m_closeOnFailure = close; }

    /** Appends "&" (unless the text ends in "?"), "name=" (unless the name is
     *  empty) and as much of the value as fits the length limit. An encoded
     *  value is never cut inside a three-character escape. Nothing on an
     *  invalid command. */
    void AddParameter(const QString &name, const QString &value, bool percentEncode = true);
    /** As AddParameter for a piece of data: data becomes the part that was
     *  appended (encoded when asked) and *rest the part that did not fit, in
     *  its unencoded form (empty when everything fitted). With no room at all
     *  nothing is appended and *rest is left alone. */
    void AddDataChunk(const QString &name, QString &data, QString *rest, bool percentEncode = true);

    /** Percent-encodes the UTF-8 bytes of a text, keeping A-Z a-z 0-9 - . _ ~. */
    static QString PercentEncode(const QString &text);
    /** The same for raw bytes. */
    static QString PercentEncodeBytes(const QByteArray &bytes);

private:
    void Validate(const QString &text);
    /** Appends separator and name; returns the room left for the value. */
    int AppendName(const QString &name);
    /** Where to cut an encoded text so that at most room characters stay and
     *  no escape is split. */
    static int SafeCut(const QString &encoded, int room);

    bool m_valid = false;
    bool m_bound = false;
    QString m_command;
    int m_lockTimeoutMs = 1000;
    int m_retries = 0;
    int m_maxLength = 63;
    bool m_closeOnFailure = false;
};

class TCommsReply
{
public:
    enum eReplyType { None = 0, Page = 1, Data = 2 };

    TCommsReply() = default;
    explicit TCommsReply(const TCommsCommand &command) : m_command(command) {}
    /** A failed reply with a transport error code and its text. */
    TCommsReply(int errorCode, const QString &errorString)
        : m_errorString(errorString), m_errorCode(errorCode) {}

    bool IsSuccess() const { return m_success; }
    QString GetErrorString() const { return m_errorString; }
    int GetErrorCode() const { return m_errorCode; }
    const TCommsCommand &GetCommand() const { return m_command; }
    bool IsEncrypted() const { return m_encrypted; }
    int GetReplyType() const { return m_replyType; }
    const QByteArray &GetData() const { return m_data; }
    QString GetFileName() const { return m_fileName; }

    void SetError(int errorCode, const QString &errorString);

private:
    friend class TCommsTransaction;
    bool m_success = false;
    QString m_errorString;
    TCommsCommand m_command;
    bool m_encrypted = false;
    QString m_fileName;
    int m_replyType = None;
    QByteArray m_data;
    int m_errorCode = 0;
};

class TCommsCommandLong
{
public:
    /** Three empty commands (not valid until their text is set). */
    TCommsCommandLong() = default;
    /** Three empty commands bound to the manager's transport. */
    explicit TCommsCommandLong(const TCommsManager *manager);

    TCommsCommand startCommand;
    TCommsCommand dataCommand;
    /** Skipped when its text is empty. */
    TCommsCommand finishCommand;
    QString dataName;
    /** The data still to be sent; consumed piece by piece. */
    QString data;
    bool percentEncode = true;
};

class TCommsManagerSettings
{
public:
    enum eCommsType { USB = 0, COMPort = 1, Ethernet = 2 };
    /** The address a transport connects to until it is told another one: a
     *  private LAN address that devices use out of the box. */
    static QString DefaultDeviceHost() { return QStringLiteral("192.168.1.250"); }
    static constexpr quint16 DefaultDevicePort = 26000;
    /** Access levels of the device login. */
    enum eAccessLevel { AccessFactory = 1, AccessDistributor = 8, AccessService = 64, AccessBasic = 128 };

    TCommsManagerSettings() = default;
    TCommsManagerSettings(int accessLevel, const QString &password, int type);
    TCommsManagerSettings(int accessLevel, const QString &password, const QString &host, int port,
                          QTcpSocket *socket);
    TCommsManagerSettings(int accessLevel, const QString &password, const QString &usbDevice);

    int GetType() const { return m_type; }
    QString GetHost() const { return m_host; }
    quint16 GetPort() const { return m_port; }
    QTcpSocket *GetSocket() const { return m_socket; }
    QString GetUsbDevice() const { return m_usbDevice; }
    QString GetPassword() const { return m_password; }
    int GetAccessLevel() const { return m_accessLevel; }

    TCommsManagerSettings &SetType(int type) { m_type = type; return *this; }
    TCommsManagerSettings &SetUsbDevice(const QString &device) { m_usbDevice = device; return *this; }
    TCommsManagerSettings &SetPassword(const QString &password) { m_password = password; return *this; }
    TCommsManagerSettings &SetAccessLevel(int level) { m_accessLevel = level; return *this; }
    /** "host:port": host before the first colon; port 26000 when no usable
     *  port follows. */
    TCommsManagerSettings &SetHostAndPort(const QString &text);

    static QStringList GetTypeNames();

private:
    int m_type = USB;
    QString m_host = DefaultDeviceHost();
    quint16 m_port = DefaultDevicePort;
    QTcpSocket *m_socket = nullptr; // adopted, never owned
    QString m_usbDevice;
    QString m_password;
    int m_accessLevel = AccessBasic;
};

class TCommsManagerResult
{
public:
    TCommsManagerResult() = default;
    TCommsManagerResult(bool success, const QString &error);
    explicit TCommsManagerResult(const TCommsReply &reply);

    /** success, and error empty on success, the text (or "Unknown Error")
     *  otherwise; reply and deviceError stay. */
    void SetResult(bool success, const QString &error);
    /** Fills the result from a transport reply: a failed reply keeps the
     *  transport's text; a data reply succeeds; a page is judged by its
     *  "success" and "error" elements. */
    void ParseReply(const TCommsReply &reply);
    /** As ParseReply; a page with the same bytes as the page of one of the
     *  earlier results takes that result's outcome without being read
     *  again (a device at rest answers its polls with the same pages).
     *  True when it did. */
    bool ParseReply(const TCommsReply &reply, const TCommsManagerResult *earlier, int earlierCount);

    bool IsSuccess() const { return m_success; }
    QString GetError() const { return m_error; }
    /** The error text as the device's reply left it; empty when the
     *  transport itself failed. */
    QString GetDeviceError() const { return m_deviceError; }
    const QByteArray &GetData() const { return m_reply.GetData(); }
    int GetReplyType() const { return m_reply.GetReplyType(); }
    QString GetReplyErrorString() const { return m_reply.GetErrorString(); }
    QString GetFileName() const { return m_reply.GetFileName(); }
    const TCommsReply &GetReply() const { return m_reply; }

private:
    TCommsReply m_reply;
    bool m_success = false;
    QString m_error;
    QString m_deviceError;
};

using TCommsManagerCompleteCallback = std::function<void(TCommsManagerResult)>;

/** Registers the records with Qt's meta-type system under their short names;
 *  runs once per process, further calls do nothing. */
void RegisterCommsMetaTypes();

} // namespace Quorvel

Q_DECLARE_METATYPE(Quorvel::TCommsCommand)
Q_DECLARE_METATYPE(Quorvel::TCommsReply)
Q_DECLARE_METATYPE(Quorvel::TCommsCommandLong)
Q_DECLARE_METATYPE(Quorvel::TCommsManagerSettings)
Q_DECLARE_METATYPE(Quorvel::TCommsManagerCompleteCallback)
Q_DECLARE_METATYPE(Quorvel::TCommsManagerResult)
