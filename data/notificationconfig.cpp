/*
 * Converts an HTTP alert configuration between its fields and a map of texts keyed by column name.
 * ToMap and FromMap mirror each other: the method travels as its name and the headers as one
 * comma-joined text. The static header helpers build and parse the single "name: value" pieces.
 * Both method setters accept only indices of the name table, which keeps the stored index safe to
 * look up.
 */
#include "data/notificationconfig.h"

#include "data/deviceemailconfig.h"

#include <QStringList>

namespace Quorvel {
namespace Database {

// The order must match eMethod, since an index into this table is the stored method. The names are
// also what rows hold: after renaming an entry, a row with the old name no longer matches in
// SetMethodFromString.
const char *const NotificationMethodNames[NotificationMethodCount] = {"POST", "PUT", "GET"};

TNotificationConfig::TNotificationConfig()
    : TKeyedItem("NotificationConfig", "NotificationConfigID", "name"), m_resultLimit(0.0, TDeviceEmailConfig::DefaultLimitUnit)
{
}

TQKSQLValueMap TNotificationConfig::ToMap() const
{
    QStringList headers;
    for (const THeader &header : m_headers)
        headers << HeaderToString(header);

    TQKSQLValueMap map;
    map.Insert(QStringLiteral("NotificationConfigID"), IdToText(m_id));
    map.Insert(QStringLiteral("name"), m_key);
    map.Insert(QStringLiteral("url"), m_url);
    map.Insert(QStringLiteral("method"), GetMethodName());
    map.Insert(QStringLiteral("headers"), headers.join(QLatin1Char(',')));
    map.Insert(QStringLiteral("message"), m_message);
    // The unit name goes with the number because FromMap assumes the default unit when it is
    // absent.
    map.Insert(QStringLiteral("resultLimit"), m_resultLimit.ToString(TConcentration::WithUnitName));
    map.Insert(QStringLiteral("alwaysSend"), FlagToText(m_alwaysSend));
    return map;
}

bool TNotificationConfig::FromMap(const TQKSQLValueMap &map)
{
    ReadIdAndKey(map);
    m_url = map.Value(QStringLiteral("url"));
    SetMethodFromString(map.Value(QStringLiteral("method")));
    const QStringList parts = map.Value(QStringLiteral("headers"))
                                  .split(QLatin1Char(','), Qt::SkipEmptyParts);
    for (const QString &part : parts) {
        const THeader header = HeaderFromString(part);
        // A piece without a colon, or with nothing after it, parses to two empty texts and is
        // dropped here. A name with a blank value, as in "X-Time: ", is kept.
        if (!header.first.isEmpty() || !header.second.isEmpty())
            m_headers.append(header);
    }
    m_message = map.Value(QStringLiteral("message"));
    m_resultLimit = TConcentration::FromString(map.Value(QStringLiteral("resultLimit")), 0.0,
                                               TUnitOfMeasure(TDeviceEmailConfig::DefaultLimitUnit));
    m_alwaysSend = ReadFlag(map, QStringLiteral("alwaysSend"), QStringLiteral("0"));
    // The fields are already overwritten at this point, so false does not mean the item kept its
    // earlier contents.
    return IsValid();
}

bool TNotificationConfig::IsValid() const
{
    return !m_url.isEmpty();
}

void TNotificationConfig::SetMethod(int method)
{
    if (method >= 0 && method < NotificationMethodCount)
        m_method = method;
}

void TNotificationConfig::SetMethodFromString(const QString &text)
{
    for (int i = 0; i < NotificationMethodCount; ++i) {
        // The whole text must match: "put" selects index 1, while " PUT" with its leading blank
        // selects nothing.
        if (text.compare(QLatin1String(NotificationMethodNames[i]), Qt::CaseInsensitive) == 0) {
            m_method = i;
            return;
        }
    }
}

QString TNotificationConfig::GetMethodName(int method)
{
    // Callers may pass any number to this static form, so the check must precede the array access.
    if (method < 0 || method >= NotificationMethodCount)
        return QString();
    return QLatin1String(NotificationMethodNames[method]);
}

QString TNotificationConfig::HeaderToString(const THeader &header)
{
    return MakeHeaderString(header.first, header.second);
}

QString TNotificationConfig::MakeHeaderString(const QString &name, const QString &value)
{
    return name.trimmed() + QStringLiteral(": ") + value.trimmed();
}

TNotificationConfig::THeader TNotificationConfig::HeaderFromString(const QString &text)
{
    // The name ends at the first colon (leading colons skipped); the value
    // keeps any later colon, so "X-Time: 12:30" reads back whole.
    int start = 0;
    while (start < text.size() && text.at(start) == QLatin1Char(':'))
        ++start;
    // For "::X-Time:: 12:30" start is 2 and colon is 8; valueStart then moves to 10, giving
    // "X-Time" and "12:30".
    const int colon = text.indexOf(QLatin1Char(':'), start);
    if (colon < 0)
        return THeader(QString(), QString());
    int valueStart = colon + 1;
    while (valueStart < text.size() && text.at(valueStart) == QLatin1Char(':'))
        ++valueStart;
    if (valueStart >= text.size())
        return THeader(QString(), QString());
    return THeader(text.mid(start, colon - start).trimmed(), text.mid(valueStart).trimmed());
}

} // namespace Database
} // namespace Quorvel
