/*
 * Builds device command texts that respect a length limit, and turns transport replies into a
 * success flag with an error text. A command begins with a page name that Validate has to accept;
 * AddParameter and AddDataChunk then append to the same text and do nothing when that check
 * failed. Both measure the remaining room through AppendName and choose a cut with SafeCut. On the
 * way back, TCommsManagerResult stores the reply and judges it by its type, reading a page's XML
 * elements through ReplyFields. RegisterCommsMetaTypes makes the records known to Qt, which queued
 * calls between threads need.
 */
#include "comms/commsrecords.h"

#include "comms/commsbase.h"
#include "comms/commsmanager.h"
#include "data/diagnostics.h"
#include "data/replyfields.h"
#include "data/status.h"
#include "foundation/qtutils.h"

#include <QXmlStreamReader>
#include <mutex>

namespace Quorvel {

/* TCommsCommand */

TCommsCommand::TCommsCommand(const TCommsBase *transport, const QString &text)
{
    // The limit has to be in place before Validate runs, because Validate cuts the text to it.
    // Without a transport the default of 63 stays.
    if (transport)
        m_maxLength = transport->MaxCommandLength();
    m_bound = true;
    Validate(text);
}

TCommsCommand::TCommsCommand(const TCommsManager *manager, const QString &text)
    : TCommsCommand(manager ? manager->GetTransport() : nullptr, text)
{
}

void TCommsCommand::SetCommand(const QString &text)
{
    if (m_bound)
        Validate(text);
}

// Accepts a text whose first ".cgi", in either case and not at the very start, ends the text or is
// followed by "?". So "status.cgi" becomes "status.cgi?", "status.cgi?a=1" stays as it is, and
// ".cgi" or "status.cgix" is invalid. The text is stored even when it is refused.
void TCommsCommand::Validate(const QString &text)
{
    m_valid = false;
    m_command = text;
    const int p = text.toUpper().indexOf(QLatin1String(".CGI"));
    if (p > 0) {
        if (text.size() == p + 4) {
            m_command += QLatin1Char('?');
            m_valid = true;
        } else if (text.at(p + 4) == QLatin1Char('?')) {
            m_valid = true;
        }
    }
    if (m_valid && m_command.size() > m_maxLength)
        m_command.truncate(m_maxLength);
}

QString TCommsCommand::PercentEncodeBytes(const QByteArray &bytes)
{
    // QByteArray::toPercentEncoding keeps exactly the unreserved set and
    // writes upper-case hexadecimal digits.
    return QString::fromLatin1(bytes.toPercentEncoding());
}

QString TCommsCommand::PercentEncode(const QString &text)
{
    return PercentEncodeBytes(text.toUtf8());
}

// With a limit of 63, adding "id" to "a.cgi?" gives "a.cgi?id=", 9 characters, and returns 54. The
// result can be zero or negative, so callers test it before using it as a length.
int TCommsCommand::AppendName(const QString &name)
{
    if (!m_command.isEmpty() && !m_command.endsWith(QLatin1Char('?')))
        m_command += QLatin1Char('&');
    if (!name.isEmpty()) {
        m_command += name;
        m_command += QLatin1Char('=');
    }
    return m_maxLength - m_command.size();
}

// Needs an encoded text longer than room, which both callers check first; otherwise the index
// could run past the end. For "ab%20c", room 3 or 4 would split the escape and gives 2, while room
// 5 falls just behind it and stays 5.
int TCommsCommand::SafeCut(const QString &encoded, int room)
{
    if (room >= 1 && encoded.at(room - 1) == QLatin1Char('%'))
        return room - 1;
    if (room >= 2 && encoded.at(room - 2) == QLatin1Char('%'))
        return room - 2;
    return room;
}

void TCommsCommand::AddParameter(const QString &name, const QString &value, bool percentEncode)
{
    if (!m_valid)
        return;
    const int room = AppendName(name);
    if (room <= 0)
        return;
    const QString encoded = percentEncode ? PercentEncode(value) : value;
    // What does not fit is dropped here without notice; AddDataChunk is the variant that hands the
    // remainder back.
    if (encoded.size() > room)
        m_command += encoded.left(SafeCut(encoded, room));
    else
        m_command += encoded;
}

void TCommsCommand::AddDataChunk(const QString &name, QString &data, QString *rest, bool percentEncode)
{
    if (!m_valid)
        return;
    const int room = AppendName(name);
    if (room <= 0)
        return;
    if (percentEncode)
        data = PercentEncode(data);
    if (data.size() > room) {
        const int cut = SafeCut(data, room);
        if (rest) {
            // The remainder goes back decoded because the next call encodes it again; left
            // encoded, a "%20" would turn into "%2520".
            const QString remainder = data.mid(cut);
            *rest = percentEncode
                        ? QString::fromUtf8(QByteArray::fromPercentEncoding(remainder.toLatin1()))
                        : remainder;
        }
        data.truncate(cut);
    } else if (rest) {
        // An empty rest tells a sending loop that this was the last piece.
        rest->clear();
    }
    m_command += data;
}

/* TCommsReply */

void TCommsReply::SetError(int errorCode, const QString &errorString)
{
    m_errorCode = errorCode;
    m_errorString = errorString;
    m_success = false;
}

/* TCommsCommandLong */

TCommsCommandLong::TCommsCommandLong(const TCommsManager *manager)
    : startCommand(manager, QString()), dataCommand(manager, QString()),
      finishCommand(manager, QString())
{
}

/* TCommsManagerSettings */

TCommsManagerSettings::TCommsManagerSettings(int accessLevel, const QString &password, int type)
    : m_type(type), m_password(password), m_accessLevel(accessLevel)
{
}

TCommsManagerSettings::TCommsManagerSettings(int accessLevel, const QString &password,
                                             const QString &host, int port, QTcpSocket *socket)
    : m_type(Ethernet), m_host(host), m_port(quint16(port)), m_socket(socket),
      m_password(password), m_accessLevel(accessLevel)
{
}

TCommsManagerSettings::TCommsManagerSettings(int accessLevel, const QString &password,
                                             const QString &usbDevice)
    : m_type(USB), m_usbDevice(usbDevice), m_password(password), m_accessLevel(accessLevel)
{
}

// Only the port and the verdict of SplitHostPort are used. The host is cut out separately, so it
// is set even when the split fails: "unit7:" still gives the host "unit7". The connection type is
// left alone.
TCommsManagerSettings &TCommsManagerSettings::SetHostAndPort(const QString &text)
{
    QString host;
    quint16 port = 0;
    if (!SplitHostPort(text, host, port))
        port = DefaultDevicePort;
    const int colon = text.indexOf(QLatin1Char(':'));
    m_host = colon < 0 ? text : text.left(colon);
    m_port = port;
    return *this;
}

// The order follows eCommsType, so a type value can index the list: 2 gives "Ethernet".
QStringList TCommsManagerSettings::GetTypeNames()
{
    return {QStringLiteral("USB"), QStringLiteral("COM Port"), QStringLiteral("Ethernet")};
}

/* TCommsManagerResult */

TCommsManagerResult::TCommsManagerResult(bool success, const QString &error)
{
    SetResult(success, error);
}

TCommsManagerResult::TCommsManagerResult(const TCommsReply &reply)
{
    ParseReply(reply);
}

void TCommsManagerResult::SetResult(bool success, const QString &error)
{
    m_success = success;
    if (success)
        m_error.clear();
    else
        m_error = error.isEmpty() ? QStringLiteral("Unknown Error") : error;
}

void TCommsManagerResult::ParseReply(const TCommsReply &reply)
{
    m_reply = reply;
    if (!reply.IsSuccess()) {
        m_success = false;
        m_error = reply.GetErrorString();
        // Returning here skips the assignment to m_deviceError at the end, so a transport's text
        // is not passed off as the device's.
        return;
    }
    if (reply.GetReplyType() == TCommsReply::Data) {
        m_success = true;
    } else if (reply.GetReplyType() != TCommsReply::Page) {
        m_success = false;
    } else {
        bool ok = false;
        bool successFound = false;
        const auto onValue = [&](QXmlStreamReader &reader, const QString &value) {
            const QStringRef name = reader.name();
            if (name == QLatin1String("success")) {
                successFound = true;
                bool read = false;
                // Only the number 1 means success; 0, 2 or a text such as "true" does not.
                ok = value.toInt(&read, 10) == 1 && read;
            } else if (name == QLatin1String("error")) {
                m_error = value;
            }
        };
        const bool wellFormed = ReplyFields::ForEachValueElement(reply.GetData(), onValue);
        // Broken XML overrules a success value that was already read. Otherwise the device's own
        // text wins over the stock ones: success 0 with the error "Busy" reports "Busy", and
        // success 0 alone reports "Unknown Error".
        if (!wellFormed) {
            m_error = QStringLiteral("Badly Formed XML");
            ok = false;
        } else if (!successFound && m_error.isEmpty()) {
            m_error = QStringLiteral("Success value not found, unknown error");
        } else if (!ok && m_error.isEmpty()) {
            m_error = QStringLiteral("Unknown Error");
        }
        m_success = ok;
    }
    m_deviceError = m_error;
}

bool TCommsManagerResult::ParseReply(const TCommsReply &reply, const TCommsManagerResult *earlier, int earlierCount)
{
    if (reply.IsSuccess() && reply.GetReplyType() == TCommsReply::Page) {
        for (int i = 0; i < earlierCount; ++i) {
            const TCommsReply &seen = earlier[i].m_reply;
            // Both replies must be successful pages, since only a page's outcome follows from its
            // bytes.
            if (seen.IsSuccess() && seen.GetReplyType() == TCommsReply::Page && seen.GetData() == reply.GetData()) {
                *this = earlier[i];
                // The assignment above also copied the earlier reply, so the new one is put back;
                // only the outcome is taken over.
                m_reply = reply;
                return true;
            }
        }
    }
    ParseReply(reply);
    return false;
}

/* Meta-types */

void RegisterCommsMetaTypes()
{
    static std::once_flag once;
    std::call_once(once, [] {
        // The short names match signal signatures written inside the namespace, where the
        // parameter types appear without "Quorvel::". The calls without a name further down
        // register the fully qualified names.
        qRegisterMetaType<TCommsManagerSettings>("TCommsManagerSettings");
        qRegisterMetaType<TCommsCommand>("TCommsCommand");
        qRegisterMetaType<TCommsReply>("TCommsReply");
        qRegisterMetaType<TCommsCommandLong>("TCommsCommandLong");
        qRegisterMetaType<TCommsManagerCompleteCallback>("TCommsManagerCompleteCallback");
        qRegisterMetaType<TCommsManagerResult>("TCommsManagerResult");
        qRegisterMetaType<TStatus>("TStatus");
        qRegisterMetaType<TDiagnostics>("TDiagnostics");
        qRegisterMetaType<TCommsManagerSettings>();
        qRegisterMetaType<TCommsCommand>();
        qRegisterMetaType<TCommsReply>();
        qRegisterMetaType<TCommsCommandLong>();
        qRegisterMetaType<TCommsManagerCompleteCallback>();
        qRegisterMetaType<TCommsManagerResult>();
    });
}

} // namespace Quorvel
