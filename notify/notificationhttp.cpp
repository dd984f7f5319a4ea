#include "notify/notificationhttp.h"

#include "foundation/servercontext.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrl>

#include <algorithm>

namespace Quorvel {
namespace Server {

using Database::TNotificationConfig;

namespace {

typedef TNotificationHTTP::TParsingData TData;

// The record's moment in UTC: its own offset when it has one, else its
// device's zone (rows fresh from a device carry no offset yet), else the
// server's system zone.
QString SecondsSinceEpochUtc(const TData &data)
{
    const TLogRow &row = *data.logRow;
    if (!row.GetOffsetFromUTCText().isEmpty())
        return QString::number(row.GetDateTimeWithOffset().toSecsSinceEpoch());
    QTimeZone zone = data.deviceZone;
    if (!zone.isValid()) {
        const std::shared_ptr<TQVSSettings> settings = GetServerSettings();
        if (settings)
            zone = settings->GetSystemTimezone();
    }
    const int offset = zone.isValid() ? UtcOffsetInZone(row.GetDate(), row.GetTime(), zone) : 0;
    return QString::number(
        MakeDateTimeWithOffset(row.GetDate(), row.GetTime(), offset).toSecsSinceEpoch());
}

QString UserId(const TData &data)
{
    const TLogRow &row = *data.logRow;
    if (!row.IsTest())
        return QString();
    return (row.GetFirstName() + row.GetLastName()).trimmed();
}

// 1 when the result reaches the limit, 0 when it is below, -1 when there is
// nothing to compare (not a test, or a result that does not read).
int CompareWithLimit(const TData &data)
{
    const TLogRow &row = *data.logRow;
    if (!row.IsTest())
        return -1;
    const TConcentration result = row.GetResultValue();
    if (!result.IsValid())
        return -1;
    return result >= data.config->GetResultLimit() ? 1 : 0;
}

QString BoolText(int comparison, bool whenReached)
{
    if (comparison < 0)
        return QString();
    return (comparison == 1) == whenReached ? QStringLiteral("true") : QStringLiteral("false");
}

// Runs this thread's loop until the reply has ended, or aborts it once ms
// have passed; true when the deadline ended it. Qt's transfer time-out
// starts again with every byte that arrives, so a receiver that trickles
// its head, its body or an endless chunk stream would hold the one
// notification worker for as long as it likes: the whole exchange, from
// connecting to the reply's end, has a deadline of its own.
bool WaitForReply(QNetworkReply *reply, int ms)
{
    bool pastDeadline = false;
    if (reply->isFinished())
        return false;
    QEventLoop loop;
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, reply, [reply, &pastDeadline] {
        pastDeadline = true;
        reply->abort();
    });
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    deadline.start(std::max(0, ms));
    if (!reply->isFinished())
        loop.exec(QEventLoop::ExcludeUserInputEvents);
    return pastDeadline;
}

} // namespace

const QList<TNotificationHTTP::TPlaceholder> &TNotificationHTTP::Placeholders()
{
    static const QList<TPlaceholder> table{
        {QStringLiteral("DTSecondsSinceEpochUTC"), QStringLiteral("Time in seconds since 1970"),
         SecondsSinceEpochUtc},
        {QStringLiteral("UserID"), QStringLiteral("User ID"), UserId},
        {QStringLiteral("ResultGreaterEqualBool"),
         QStringLiteral("Result is greater or equal to result limit, true/false"),
         [](const TData &data) { return BoolText(CompareWithLimit(data), true); }},
        {QStringLiteral("ResultLessThanBool"),
         QStringLiteral("Result is less than result limit, true/false"),
         [](const TData &data) { return BoolText(CompareWithLimit(data), false); }},
        {QStringLiteral("DeviceSerial"), QStringLiteral("Serial number of device test occurred on"),
         [](const TData &data) { return data.logRow->GetSerial(); }},
    };
    return table;
}

TNotificationHTTP::TNotificationHTTP(const TLogRow &row, const TNotificationConfig &config,
                                     const QTimeZone &deviceZone)
    : config(config)
{
    TParsingData data;
    data.config = &this->config;
    data.logRow = &row;
    data.deviceZone = deviceZone;
    body = ReplacePlaceholders(data);
}

TNotificationHTTP::~TNotificationHTTP() = default;

std::unique_ptr<TNotificationHTTP> TNotificationHTTP::MakeHTTPAlert(const TLogRow &row,
                                                                    const TNotificationConfig &config,
                                                                    const QTimeZone &deviceZone)
{
    return std::make_unique<TNotificationHTTP>(row, config, deviceZone);
}

TNotificationHTTP::eEscaping TNotificationHTTP::EscapingFor(const TNotificationConfig &config)
{
    QString contentType;
    for (const TNotificationConfig::THeader &header : config.GetHeaders()) {
        if (header.first.trimmed().compare(QLatin1String("Content-Type"), Qt::CaseInsensitive) == 0)
            contentType = header.second.trimmed().toLower();
    }
    const QString mediaType = contentType.section(QLatin1Char(';'), 0, 0).trimmed();
    if (mediaType == QLatin1String("application/json") || mediaType.endsWith(QLatin1String("+json")))
        return EscapeJson;
    if (mediaType == QLatin1String("application/x-www-form-urlencoded"))
        return EscapeForm;
    return EscapeNone;
}

QString TNotificationHTTP::EscapeValue(const QString &value, eEscaping escaping)
{
    if (escaping == EscapeForm)
        return QString::fromLatin1(QUrl::toPercentEncoding(value));
    if (escaping != EscapeJson)
        return value;
    QString escaped;
    escaped.reserve(value.size() + 8);
    for (const QChar c : value) {
        switch (c.unicode()) {
        case '"': escaped += QLatin1String("\\\""); break;
        case '\\': escaped += QLatin1String("\\\\"); break;
        case '\b': escaped += QLatin1String("\\b"); break;
        case '\f': escaped += QLatin1String("\\f"); break;
        case '\n': escaped += QLatin1String("\\n"); break;
        case '\r': escaped += QLatin1String("\\r"); break;
        case '\t': escaped += QLatin1String("\\t"); break;
        default:
            if (c.unicode() < 0x20)
                escaped += QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
            else
                escaped += c;
        }
    }
    return escaped;
}

QString TNotificationHTTP::ReplacePlaceholders(const TParsingData &data)
{
    QString text = data.config->GetMessage();
    const eEscaping escaping = EscapingFor(*data.config);
    const QList<TPlaceholder> &table = Placeholders();
    int position = 0;
    for (;;) {
        const int start = text.indexOf(QLatin1String("{{"), position);
        if (start < 0)
            break;
        const int end = text.indexOf(QLatin1String("}}"), start + 1);
        if (end < 0)
            break;
        const QString name = text.mid(start + 2, end - start - 2).trimmed();
        QString value;
        for (const TPlaceholder &placeholder : table) {
            if (placeholder.name.compare(name, Qt::CaseInsensitive) == 0) {
                value = placeholder.value(data);
                break;
            }
        }
        if (value.isEmpty()) {
            position = start + 2;
            continue;
        }
        value = EscapeValue(value, escaping);
        text.replace(start, end + 2 - start, value);
        position = start + value.size();
    }
    return text;
}

QString TNotificationHTTP::GetRequestMethod(int methodIndex)
{
    switch (methodIndex) {
    case TNotificationConfig::MethodPut: return QStringLiteral("PUT");
    case TNotificationConfig::MethodGet: return QStringLiteral("GET");
    default: return QStringLiteral("POST");
    }
}

void TNotificationHTTP::Abort()
{
    std::lock_guard<std::mutex> lock(abortMutex);
    aborted = true;
    // Run by Send's own loop; a reply deleted first takes the call with it.
    if (pending)
        QMetaObject::invokeMethod(pending, "abort", Qt::QueuedConnection);
}

bool TNotificationHTTP::Send(QString &error)
{
    const QString stoppedText = QStringLiteral("HTTP Error: sending stopped");
    {
        std::lock_guard<std::mutex> lock(abortMutex);
        if (aborted) {
            error = stoppedText;
            return false;
        }
    }
    QElapsedTimer started;
    started.start();
    QNetworkAccessManager manager;
    QNetworkRequest request(QUrl(config.GetUrl(), QUrl::TolerantMode));
    // The body and the header lines go out as UTF-8, the local 8-bit
    // encoding of the systems this server runs on.
    for (const TNotificationConfig::THeader &header : config.GetHeaders())
        request.setRawHeader(header.first.toUtf8(), header.second.toUtf8());

    const QByteArray payload = body.toUtf8();
    const QString method = GetRequestMethod(config.GetMethod());
    QNetworkReply *reply = nullptr;
    if (method == QLatin1String("PUT"))
        reply = manager.put(request, payload);
    else if (method == QLatin1String("GET"))
        reply = manager.get(request);
    else
        reply = manager.post(request, payload);

    // The reply's signals are delivered by this thread's own loop; the
    // deadline below bounds the wait, and Abort ends it sooner.
    bool abortedBefore = false;
    {
        std::lock_guard<std::mutex> lock(abortMutex);
        pending = reply;
        abortedBefore = aborted;
    }
    if (abortedBefore)
        reply->abort();
    const bool pastDeadline = WaitForReply(reply, transferTimeoutMs - int(started.elapsed()));

    bool stopped = false;
    {
        std::lock_guard<std::mutex> lock(abortMutex);
        pending = nullptr;
        stopped = aborted;
    }
    bool ok = false;
    if (reply->error() == QNetworkReply::NoError) {
        error.clear();
        ok = true;
    } else if (stopped) {
        error = stoppedText;
    } else if (pastDeadline) {
        error = QStringLiteral("HTTP Error: %1 (no whole reply within %2 s)")
                    .arg(reply->errorString())
                    .arg(transferTimeoutMs / 1000.0);
    } else {
        error = QStringLiteral("HTTP Error: ") + reply->errorString();
    }
    delete reply;
    return ok;
}

} // namespace Server
} // namespace Quorvel
