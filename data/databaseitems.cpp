// Database object: the JSON columns of device rows, item loaders and savers,
// item lists, the composite lookups and the maintenance deletes.
#include "data/database.h"

#include "foundation/settingsbase.h"
#include "foundation/sql/sqlidentifier.h"

#include <QJsonDocument>
#include <QSqlQuery>
#include <QSqlRecord>

namespace Quorvel {
namespace Database {

namespace {

// Moves device JSON, configuration items and lists between the SQL back-end and the program's
// objects, and deletes old images, logs and events. Items describe themselves: each builds its own
// SELECT, the loaders run it, and the item fills itself from the row. Values are bound, but names
// go into statements as text, so the JSON and item-write paths check them first. SaveItem,
// DeleteItem and WriteJsonColumn open their own transaction, while WriteItem, UpdateJsonColumn and
// the maintenance deletes open none. Loaders answer false when nothing usable was read, and lists
// come back empty instead of partial.
const QString kDevicesTable = QStringLiteral("Devices");

// The only columns that hold a device record as JSON. The statements name
// these constants, never the caller's text.
const QString kJsonColumns[] = {
    QStringLiteral("Status"),
    QStringLiteral("Diagnostics"),
    QStringLiteral("Network"),
    QStringLiteral("lastLogRecord"),
};

// The column's own spelling when (table, column) is one of the JSON columns
// of Devices; a null text otherwise.
QString JsonColumnName(const QString &column, const QString &table)
{
    // Both comparisons ignore case, so column "status" of table "DEVICES" yields "Status".
    if (table.compare(kDevicesTable, Qt::CaseInsensitive) != 0)
        return QString();
    for (const QString &name : kJsonColumns) {
        if (column.compare(name, Qt::CaseInsensitive) == 0)
            return name;
    }
    // Callers test the answer with isNull(). An empty but non-null text would pass that test and
    // build a statement without a column name.
    return QString();
}

TQKSQLResult RefusedJsonColumn(const QString &column, const QString &table)
{
    return TQKSQLResult::Failure(QStringLiteral("Not a JSON column of Devices: ")
                                 + SqlNameForMessage(table)
                                 + QStringLiteral(".")
                                 + SqlNameForMessage(column));
}

QJsonObject ParseJsonObject(const QString &text)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &error);
    // Empty text, malformed JSON and a top-level array such as "[1]" all become an empty object,
    // which the caller cannot tell from a stored "{}".
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return QJsonObject();
    return document.object();
}

// Guards the names that WriteItem and DeleteItem place in a statement, where they cannot be bound
// as values. One name that is not plain refuses the whole item.
bool HasPlainItemNames(const TItemBase &item)
{
    return IsPlainSqlIdentifier(item.GetTableName()) && IsPlainSqlIdentifier(item.GetIdColumn())
           && IsPlainSqlIdentifier(item.GetKeyColumn());
}

TQKSQLResult InvalidItemNames(const TItemBase &item)
{
    return TQKSQLResult::Failure(QStringLiteral("Invalid SQL name: ")
                                 + SqlNameForMessage(item.GetTableName()));
}

// Prepares and runs a built statement with its bound values.
bool RunItemQuery(TQKSQLBase &backend, const TItemQuery &built, QSqlQuery &query)
{
    if (built.IsEmpty())
        return false;
    query = backend.PrepareQuery(built.statement);
    // Values are bound by position, so built.values must follow the order of the placeholders in
    // the statement.
    for (const QVariant &value : built.values)
        query.addBindValue(value);
    return TQKSQLBase::ExecQuery(query).IsOk();
}

// Every row of T's own SELECT that makes a valid T, handed to add; none
// when the query or a step of it fails (no list is given in part).
template <typename T, typename Add>
void ForEachValidItem(TQKSQLBase &backend, const T &prototype, Add add)
{
    QSqlQuery query;
    if (!RunItemQuery(backend, prototype.MakeSelectAllQuery(), query))
        return;
    QList<T> items;
    while (query.next()) {
        // Each row starts from a fresh copy of the prototype, so no field is carried over from the
        // row before. A row that FromMap rejects is left out without failing the list.
        T item = prototype;
        if (item.FromMap(TQKSQLBase::RecordToValueMap(query.record())))
            items << item;
    }
    // next() returns false at the end of the rows and also on an error. The items are held back
    // until this check, so add is not called for a reading that broke off.
    if (!TQKSQLBase::RowsRead(query).IsOk())
        return;
    for (const T &item : qAsConst(items))
        add(item);
}

TQKSQLResult InvalidDate()
{
    return TQKSQLResult::Failure(QStringLiteral("Invalid date"));
}

} // namespace

/* Device JSON columns */

QJsonObject TQVDatabase::ReadJsonColumn(const QString &column, const QString &table,
                                        const QString &serial, bool *readFailed)
{
    // Cleared first, so a refused column name returns an empty object without counting as a read
    // failure.
    if (readFailed)
        *readFailed = false;
    const QString name = JsonColumnName(column, table);
    if (name.isNull())
        return QJsonObject();
    const TQKSQLResult result = m_backend->ExecFirstCached(
        QStringLiteral("SELECT ") + name + QStringLiteral(" FROM ") + kDevicesTable
            + QStringLiteral(" WHERE serial = ? "),
        {serial});
    // IsOk() is false both for a failed query and for a missing row, and GetSuccess() separates
    // the two. GetLastLogRecordMarker depends on this: with no marker it falls back to the latest
    // log row, but after a failed read it gives up.
    if (!result.IsOk()) {
        if (readFailed)
            *readFailed = !result.GetSuccess(); // else: no row of that serial
        return QJsonObject();
    }
    // Text that does not parse still counts as a successful read: the object is empty and
    // readFailed stays false.
    return ParseJsonObject(result.GetRecord().value(0).toString());
}

TQKSQLResult TQVDatabase::WriteJsonColumn(const QJsonObject &json, const QString &column,
                                          const QString &table, const QString &serial)
{
    // Checked before the transaction starts, so a refused name leaves none open. UpdateJsonColumn
    // repeats the check because it can also be called by itself.
    if (JsonColumnName(column, table).isNull())
        return RefusedJsonColumn(column, table);
    const TQKSQLResult begin = m_backend->BeginTransaction();
    if (!begin.IsOk())
        return begin;
    // The update runs first, as the argument, and its result tells EndTransaction how to close the
    // transaction.
    return m_backend->EndTransaction(UpdateJsonColumn(json, column, table, serial));
}

TQKSQLResult TQVDatabase::UpdateJsonColumn(const QJsonObject &json, const QString &column, const QString &table,
                                           const QString &serial)
{
    const QString name = JsonColumnName(column, table);
    if (name.isNull())
        return RefusedJsonColumn(column, table);
    const QString text = QString::fromUtf8(QJsonDocument(json).toJson(QJsonDocument::Indented));
    // The whole column is replaced, not merged with the stored object. For an unknown serial the
    // UPDATE changes no row and inserts none.
    return m_backend->Exec(QStringLiteral("UPDATE ") + kDevicesTable + QStringLiteral(" SET ") + name
                               + QStringLiteral(" = ? WHERE serial = ? "),
                           {text, serial});
}

QMap<QString, QJsonObject> TQVDatabase::ReadJsonColumnForAll(const QString &column,
                                                             const QString &table)
{
    QMap<QString, QJsonObject> map;
    const QString name = JsonColumnName(column, table);
    // A refused name and a failed query both give an empty map. Rows whose text is not a JSON
    // object get no entry, while a stored "{}" gets an empty object.
    if (name.isNull())
        return map;
    QSqlQuery query = m_backend->PrepareQuery(QStringLiteral("SELECT Serial, ") + name
                                              + QStringLiteral(" FROM ") + kDevicesTable
                                              + QStringLiteral(" ORDER BY serial"));
    if (!TQKSQLBase::ExecQuery(query).IsOk())
        return map;
    while (query.next()) {
        const QString text = query.value(1).toString();
        const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8());
        // No events run here: the web's device list reads this while it
        // builds its reply.
        if (document.isObject())
            map.insert(query.value(0).toString(), document.object());
    }
    if (!TQKSQLBase::RowsRead(query).IsOk())
        return {}; // as a failed query: nothing in part
    return map;
}

/* Item loaders */

bool TQVDatabase::LoadItem(TItemBase &item, const TItemQuery &query)
{
    if (query.IsEmpty())
        return false;
    // Sessions load their device's items at every poll cycle: the
    // statement is prepared once per connection.
    const TQKSQLResult result = m_backend->ExecFirstCached(query.statement, query.values);
    if (!result.IsOk())
        return false;
    // False can also mean that a row was found but FromMap turned it down, so it does not prove
    // that the row is absent.
    return item.FromMap(TQKSQLBase::RecordToValueMap(result.GetRecord()));
}

bool TQVDatabase::LoadItemById(TItemBase &item, qint64 id)
{
    // Lets callers pass on a reference that may be unset, as GetDeviceConfigAndLocation does with
    // the location id. A negative id needs no query; 0 is looked up.
    if (id < 0)
        return false;
    return LoadItem(item, item.MakeSelectByIdQuery(id));
}

bool TQVDatabase::LoadItemByKey(TItemBase &item, const QString &key)
{
    return LoadItem(item, item.MakeSelectByKeyQuery(key));
}

bool TQVDatabase::LoadItemByDeviceSerial(TItemBase &item, const QString &serial)
{
    return LoadItem(item, item.MakeSelectByDeviceSerialQuery(serial));
}

bool TQVDatabase::LoadItemByDeviceId(TItemBase &item, qint64 devicesId)
{
    return LoadItem(item, item.MakeSelectByDeviceIdQuery(devicesId));
}

bool TQVDatabase::LoadItemByLocationId(TItemBase &item, qint64 locationId)
{
    return LoadItem(item, item.MakeSelectByLocationIdQuery(locationId));
}

bool TQVDatabase::LoadItemForDevice(TItemBase &item, const QString &serial)
{
    // The location is tried after any false answer here, including a failed query or a rejected
    // row, since LoadItem does not tell them apart.
    if (LoadItemByDeviceSerial(item, serial))
        return true;
    // E-mail and notification configurations belong to the device's location.
    const TQKSQLResult result = m_backend->ExecFirst(
        QStringLiteral("SELECT LocationID FROM DeviceConfigs WHERE DevicesID = "
                       "(SELECT DevicesID FROM Devices WHERE serial = ?)"),
        {serial});
    if (!result.IsOk())
        return false;
    bool ok = false;
    // Text that is not a number must not pass as id 0: "12" gives 12, "" clears ok, and "-1" is
    // stopped by the sign test.
    const qint64 locationId = result.GetRecord().value(0).toString().toLongLong(&ok);
    if (!ok || locationId < 0)
        return false;
    return LoadItemByLocationId(item, locationId);
}

/* Item writes */

TQKSQLResult TQVDatabase::WriteItem(const TItemBase &item)
{
    // Opens no transaction, so a caller can put several writes into one; SaveItem wraps a single
    // write.
    if (!HasPlainItemNames(item))
        return InvalidItemNames(item);
    return m_backend->InsertOrUpdateMap(item.GetTableName(), item.ToMap(), item.GetIdColumn(),
                                        QString::number(item.GetId()), !item.IsIdAutoIncrement());
}

TQKSQLResult TQVDatabase::SaveItem(const TItemBase &item)
{
    const TQKSQLResult begin = m_backend->BeginTransaction();
    // Without this return the write would run outside a transaction.
    if (!begin.IsOk())
        return begin;
    return m_backend->EndTransaction(WriteItem(item));
}

TQKSQLResult TQVDatabase::DeleteItem(const TItemBase &item)
{
    // Tested before BeginTransaction, so this early return leaves no transaction open.
    if (!HasPlainItemNames(item))
        return InvalidItemNames(item);
    const TQKSQLResult begin = m_backend->BeginTransaction();
    if (!begin.IsOk())
        return begin;
    // Only the id selects the row. The item's other fields are not compared, so a row changed
    // since it was loaded is deleted too.
    return m_backend->EndTransaction(
        m_backend->Exec(QStringLiteral("delete from ") + item.GetTableName()
                            + QStringLiteral(" WHERE ") + item.GetIdColumn()
                            + QStringLiteral(" = ?;"),
                        {QVariant::fromValue<qint64>(item.GetId())}));
}

/* Lists */

QList<QPair<qint64, QString>> TQVDatabase::GetKeyIdList(const TItemBase &item)
{
    QList<QPair<qint64, QString>> list;
    QSqlQuery query;
    if (!RunItemQuery(*m_backend, item.MakeSelectKeyListQuery(), query))
        return list;
    while (query.next()) {
        // Both columns are read by the names the item gives, so their order in its SELECT does not
        // matter.
        const QString key = query.value(item.GetKeyColumn()).toString();
        bool ok = false;
        const qint64 id = query.value(item.GetIdColumn()).toString().toLongLong(&ok);
        // An id that is not a number or an empty key drops just that row: ("7", "Hall") is kept,
        // ("7", "") is not.
        if (ok && !key.isEmpty())
            list.append(qMakePair(id, key));
    }
    if (!TQKSQLBase::RowsRead(query).IsOk())
        return {}; // as a failed query: nothing in part
    return list;
}

QMap<qint64, QString> TQVDatabase::GetKeyIdMap(const TItemBase &item)
{
    // The map is ordered by id, not as the query returned the rows, and a repeated id keeps its
    // last key.
    QMap<qint64, QString> map;
    for (const auto &entry : GetKeyIdList(item))
        map.insert(entry.first, entry.second);
    return map;
}

// Each supported item type has its own specialisation. The lambda may capture the list by
// reference because ForEachValidItem calls it before returning.
template <>
QList<TDeviceState> TQVDatabase::GetItemList<TDeviceState>()
{
    QList<TDeviceState> list;
    ForEachValidItem(*m_backend, TDeviceState(), [&list](const TDeviceState &item) {
        list.append(item);
    });
    return list;
}

template <>
QList<TLocationConfig> TQVDatabase::GetItemList<TLocationConfig>()
{
    QList<TLocationConfig> list;
    ForEachValidItem(*m_backend, TLocationConfig(), [&list](const TLocationConfig &item) {
        list.append(item);
    });
    return list;
}

QMap<qint64, TDeviceConfig> TQVDatabase::GetDeviceConfigMap()
{
    QMap<qint64, TDeviceConfig> map;
    ForEachValidItem(*m_backend, TDeviceConfig(), [&map](const TDeviceConfig &item) {
        map.insert(item.GetId(), item);
    });
    return map;
}

QList<TDeviceAndConfig> TQVDatabase::GetDeviceList()
{
    const QList<TDeviceState> states = GetItemList<TDeviceState>();
    const QMap<qint64, TDeviceConfig> configs = GetDeviceConfigMap();
    QList<TDeviceAndConfig> list;
    // State and configuration are paired by equal id, and the states decide the entries. States 1
    // and 2 with configurations 2 and 3 give two entries: 1 with a default configuration, 2 with
    // its own. Configuration 3 is dropped. If the configurations could not be read, every state
    // gets a default one.
    for (const TDeviceState &state : states)
        list.append(TDeviceAndConfig(state, configs.value(state.GetId(), TDeviceConfig())));
    return list;
}

/* Composite lookups */

TLocationConfig TQVDatabase::GetDefaultLocationConfig()
{
    const TQKSQLResult result =
        m_backend->ExecFirst(QStringLiteral("SELECT LocationID FROM Location WHERE DefaultConfig = 1;"));
    if (result.IsOk()) {
        bool ok = false;
        const qint64 id = result.GetRecord().value(0).toString().toLongLong(&ok);
        TLocationConfig location;
        // No flagged row, a failed query, an unusable id and a location that does not load all end
        // in the default-constructed configuration below.
        if (ok && LoadItemById(location, id))
            return location;
    }
    return TLocationConfig();
}

TDeviceConfigAndLocation TQVDatabase::GetDeviceConfigAndLocation(const QString &serial)
{
    TDeviceConfig config;
    if (!LoadItemByDeviceSerial(config, serial))
        return TDeviceConfigAndLocation();
    TLocationConfig location;
    // A missing location does not discard the device configuration; it is returned with a default
    // location.
    if (LoadItemById(location, config.GetLocationId()))
        return TDeviceConfigAndLocation(config, location);
    return TDeviceConfigAndLocation(config, TLocationConfig());
}

TDeviceEmailConfigFull TQVDatabase::GetDeviceEmailConfigFull(const QString &serial)
{
    TDeviceConfig config;
    if (!LoadItemByDeviceSerial(config, serial))
        return TDeviceEmailConfigFull();
    TLocationConfig location;
    // Each step supplies the id for the next: device, location, e-mail configuration. Unlike
    // GetDeviceConfigAndLocation, one missing link gives an entirely empty result. A negative
    // e-mail id means that none is set.
    if (!LoadItemById(location, config.GetLocationId()) || location.GetEmailConfigId() < 0)
        return TDeviceEmailConfigFull();
    TDeviceEmailConfig email;
    if (!LoadItemById(email, location.GetEmailConfigId()))
        return TDeviceEmailConfigFull();
    const QTimeZone fallback = m_settings ? m_settings->GetSystemTimezone()
                                          : QTimeZone::systemTimeZone();
    return TDeviceEmailConfigFull(email, config, location, fallback);
}

/* Maintenance deletes */

TQKSQLResult TQVDatabase::DeleteDeviceImagesUpTo(const QDate &date)
{
    // An invalid QDate turns into an empty text, so without this test the delete would run with an
    // empty limit.
    if (!date.isValid())
        return InvalidDate();
    // An image's age is the date of its log row, the given day included. Images without a log row
    // get a NULL date from the LEFT JOIN, which never satisfies <=, so they stay. Delete images
    // before the logs of the same date: once those rows are gone, this finds nothing to match.
    return m_backend->Exec(
        QStringLiteral("DELETE FROM DeviceImages WHERE DeviceImages.deviceimagesid IN "
                       "(SELECT deviceimagesid FROM DeviceImages LEFT JOIN DeviceLogs ON "
                       "DeviceImages.DeviceLogsID = DeviceLogs.DeviceLogsID "
                       "WHERE DeviceLogs.date <= ? ) "),
        {date.toString(Qt::ISODate)});
}

TQKSQLResult TQVDatabase::DeleteDeviceLogsUpTo(const QDate &date)
{
    if (!date.isValid())
        return InvalidDate();
    // The given day itself is included. The device's lastLogRecord marker is not touched, so it
    // can name a row that has been deleted.
    return m_backend->Exec(QStringLiteral("DELETE FROM DeviceLogs WHERE date <= ? "),
                           {date.toString(Qt::ISODate)});
}

TQKSQLResult TQVDatabase::DeleteEventsUpTo(const QDate &date)
{
    if (!date.isValid())
        return InvalidDate();
    return m_backend->Exec(QStringLiteral("DELETE FROM EventLog WHERE timeStamp <= ? "),
                           {date.toString(Qt::ISODate)});
}

TQKSQLResult TQVDatabase::DeleteAllDeviceImages()
{
    // The log rows stay, with the photo names in their own imageName columns.
    return m_backend->Exec(QStringLiteral("DELETE FROM DeviceImages "));
}

TQKSQLResult TQVDatabase::DeleteAllDeviceLogs()
{
    // The markers in Devices stay, so GetLastLogRecordMarker still returns a stored one after the
    // log is emptied.
    return m_backend->Exec(QStringLiteral("DELETE FROM DeviceLogs "));
}

TQKSQLResult TQVDatabase::DeleteAllEvents()
{
    return m_backend->Exec(QStringLiteral("DELETE FROM EventLog "));
}

} // namespace Database
} // namespace Quorvel
