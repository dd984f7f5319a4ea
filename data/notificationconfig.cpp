#include "data/notificationconfig.h"

#include "data/deviceemailconfig.h"

#include <QStringList>

namespace Quorvel {
namespace Database {

const char *const NotificationMethodNames[NotificationMethodCount] = {"POST", "PUT", "GET"};

TNotificationConfig::TNotificationConfig()
    : m_resultLimit(0.0, TDeviceEmailConfig::DefaultLimitUnit)
{
}

TNotificationConfig::~TNotificationConfig() = default;

QString TNotificationConfig::GetTableName() const { return QStringLiteral("NotificationConfig"); }
QString TNotificationConfig::GetIdColumn() const { return QStringLiteral("NotificationConfigID"); }
QString TNotificationConfig::GetKeyColumn() const { return QStringLiteral("name"); }

TQKSQLValueMap TNotificationConfig::ToMap() const
{
    QStringList headers;
    for (const THeader &header : m_headers)
        headers << HeaderToString(header);

    TQKSQLValueMap map;
    map.Insert(QStringLiteral("NotificationConfigID"), IdToText(m_id));
    map.Insert(QStringLiteral("name"), m_name);
    map.Insert(QStringLiteral("url"), m_url);
    map.Insert(QStringLiteral("method"), GetMethodName());
    map.Insert(QStringLiteral("headers"), headers.join(QLatin1Char(',')));
    map.Insert(QStringLiteral("message"), m_message);
    map.Insert(QStringLiteral("resultLimit"), m_resultLimit.ToString(TConcentration::WithUnitName));
    map.Insert(QStringLiteral("alwaysSend"), FlagToText(m_alwaysSend));
    return map;
}

bool TNotificationConfig::FromMap(const TQKSQLValueMap &map)
{
    m_id = ReadId(map, GetIdColumn());
    m_name = map.Value(QStringLiteral("name"));
    m_url = map.Value(QStringLiteral("url"));
    SetMethodFromString(map.Value(QStringLiteral("method")));
    const QStringList parts = map.Value(QStringLiteral("headers"))
                                  .split(QLatin1Char(','), Qt::SkipEmptyParts);
    for (const QString &part : parts) {
        const QStringList nameValue = part.split(QLatin1Char(':'), Qt::SkipEmptyParts);
        if (nameValue.size() >= 2)
            m_headers.append(THeader(nameValue.at(0).trimmed(), nameValue.at(1).trimmed()));
    }
    m_message = map.Value(QStringLiteral("message"));
    m_resultLimit = TConcentration::FromString(map.Value(QStringLiteral("resultLimit")), 0.0,
                                               TUnitOfMeasure(TDeviceEmailConfig::DefaultLimitUnit));
    m_alwaysSend = ReadFlag(map, QStringLiteral("alwaysSend"), QStringLiteral("0"));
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
        if (text.compare(QLatin1String(NotificationMethodNames[i]), Qt::CaseInsensitive) == 0) {
            m_method = i;
            return;
        }
    }
}

QString TNotificationConfig::GetMethodName(int method)
{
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
    const QStringList parts = text.split(QLatin1Char(':'), Qt::SkipEmptyParts);
    if (parts.size() < 2)
        return THeader(QString(), QString());
    return THeader(parts.at(0).trimmed(), parts.at(1).trimmed());
}

} // namespace Database
} // namespace Quorvel
