#include "data/svsdatabase.h"

#include <QVariantList>

namespace Quorvel {
namespace Database {

namespace {
// Qt binds a null QString as SQL NULL; the event log stores empty texts
// (an unknown level's type, a null time) as empty texts.
QString NonNullText(const QString &text)
{
    return text.isNull() ? QString(QLatin1String("")) : text;
}
} // namespace

TQVSDatabase::TQVSDatabase(std::shared_ptr<TQVSettingsBase> settings,
                           const TQKSQLSettings &profile)
    : TQVDatabase(std::move(settings), profile)
{
}

TQVSDatabase::~TQVSDatabase() = default;

TQKSQLResult TQVSDatabase::AddEvent(const Server::TServerEvent &event)
{
    const QString type = NonNullText(Server::ServerEventLevelToString(event.level));
    // Qt's ISO form has no milliseconds, and ends in "Z" for UTC or in the
    // offset for a time with a zone or an offset; a null time gives "".
    const QString timeStamp = NonNullText(event.time.isValid() ? event.time.toString(Qt::ISODate)
                                                                : QString());
    const QString text = NonNullText(event.event);

    if (!event.serial.isEmpty()) {
        return GetBackend()->Exec(
            QStringLiteral("INSERT INTO EventLog (timeStamp, serial, event, type) VALUES (?, ?, ?, ?)"),
            QVariantList() << timeStamp << event.serial << text << type);
    }
    return GetBackend()->Exec(
        QStringLiteral("INSERT INTO EventLog (timeStamp, event, type) VALUES (?, ?, ?)"),
        QVariantList() << timeStamp << text << type);
}

} // namespace Database
} // namespace Quorvel
