// Database schema: the column and key definitions of every version, creation
// of version 1, the operation runner and writer, and the schema routine of
// the database object. The upgrade steps are in schemaupgrade.cpp.
#include "data/schema.h"

#include "data/database.h"
#include "foundation/settingsbase.h"
#include "foundation/sql/sqlidentifier.h"
#include "foundation/sql/sqlms.h"

#include <QRegularExpression>

namespace Quorvel {
namespace Database {

namespace {

using Col = TQKSQLColumn;
using Key = TQKSQLForeignKey;

constexpr int kNN = Col::NotNull;
constexpr int kUQ = Col::Unique;
constexpr int kAI = Col::AutoIncrement;

// Defaults that depend on when and where the step runs.
enum eDefault { Fixed, ZoneOffsetSeconds, ZoneIdText };

struct TColumnDef
{
    const char *table;
    const char *name;
    int type;
    int flags;
    int size;
    const char *defaultValue; // SQL text after DEFAULT, "" for none
    const char *extra;
    int since;                // version whose step adds it (1: the table's own)
    eDefault defaultKind;
};

// Every column the schema has ever had, per table in column order. The link
// table is listed under its final name "DeviceConfigs".
const TColumnDef kColumns[] = {
    {"Info", "InfoID", Col::TypeInt, kNN, 0, "1", "CHECK (InfoID = 1) ", 1, Fixed},
    {"Info", "dbVersion", Col::TypeInt, kNN, 0, "1", "", 1, Fixed},
    {"Info", "heartbeat", Col::TypeDateTime, kNN, 0, "", "", 1, Fixed},
    {"Info", "errorMessage", Col::TypeText, 0, 0, "", "", 1, Fixed},
    {"Info", "restrictUtility", Col::TypeBool, 0, 0, "0", "", 1, Fixed},
    {"Info", "dbSoftwareMinimum", Col::TypeInt, kNN, 0, "5", "", 5, Fixed},
    {"Info", "ServerState", Col::TypeVarchar, 0, 100, "", "", 6, Fixed},

    {"Devices", "DevicesID", Col::TypeBigInt, kNN | kAI, 0, "", "", 1, Fixed},
    {"Devices", "serial", Col::TypeVarchar, kNN | kUQ, 10, "", "", 1, Fixed},
    {"Devices", "connected", Col::TypeBool, kNN, 0, "", "", 1, Fixed},
    {"Devices", "lastUpdated", Col::TypeDateTime, 0, 0, "", "", 1, Fixed},
    {"Devices", "syncing", Col::TypeBool, 0, 0, "0", "", 2, Fixed},
    {"Devices", "State", Col::TypeInt, 0, 0, "0", "", 9, Fixed},
    {"Devices", "Status", Col::TypeText, 0, 0, "", "", 10, Fixed},
    {"Devices", "Diagnostics", Col::TypeText, 0, 0, "", "", 10, Fixed},
    {"Devices", "Network", Col::TypeText, 0, 0, "", "", 10, Fixed},
    {"Devices", "lastLogRecord", Col::TypeText, 0, 0, "", "", 14, Fixed},

    {"DeviceConfigs", "DevicesID", Col::TypeBigInt, kNN | kUQ, 0, "", "", 1, Fixed},
    {"DeviceConfigs", "LocationID", Col::TypeBigInt, 0, 0, "", "", 1, Fixed},
    // UNIQUE is dropped by SQLite's ADD COLUMN: it holds on SQL Server only.
    {"DeviceConfigs", "DeviceName", Col::TypeVarchar, kUQ, 100, "", "", 2, Fixed},
    {"DeviceConfigs", "HostName", Col::TypeVarchar, 0, 100, "", "", 4, Fixed},
    {"DeviceConfigs", "Disabled", Col::TypeBool, 0, 0, "0", "", 9, Fixed},

    {"Location", "LocationID", Col::TypeBigInt, kNN | kAI, 0, "", "", 1, Fixed},
    {"Location", "name", Col::TypeVarchar, 0, 100, "", "", 1, Fixed},
    {"Location", "EmailConfigID", Col::TypeBigInt, 0, 0, "", "", 7, Fixed},
    {"Location", "Timezone", Col::TypeVarchar, 0, 100, "", "", 7, ZoneIdText},
    {"Location", "NotificationConfigID", Col::TypeBigInt, 0, 0, "", "", 12, Fixed},
    {"Location", "DefaultConfig", Col::TypeBool, 0, 0, "", "", 13, Fixed},

    // resultLimit is 32 wide so that a limit with its unit name ("0.050
    // g/100ml") fits on SQL Server too; databases made before keep theirs.
    {"EmailConfig", "EmailConfigID", Col::TypeBigInt, kNN | kAI, 0, "", "", 1, Fixed},
    {"EmailConfig", "fromAddress", Col::TypeVarchar, 0, 256, "", "", 1, Fixed},
    {"EmailConfig", "toAddresses", Col::TypeText, 0, 0, "", "", 1, Fixed},
    {"EmailConfig", "SMSAddress", Col::TypeText, 0, 0, "", "", 1, Fixed},
    {"EmailConfig", "subject", Col::TypeText, 0, 0, "", "", 1, Fixed},
    {"EmailConfig", "message", Col::TypeText, 0, 0, "", "", 1, Fixed},
    {"EmailConfig", "resultLimit", Col::TypeVarchar, kNN, 32, "'0.05'", "", 1, Fixed},
    {"EmailConfig", "Name", Col::TypeVarchar, 0, 100, "", "", 4, Fixed},

    {"NotificationConfig", "NotificationConfigID", Col::TypeBigInt, kNN | kAI, 0, "", "", 12, Fixed},
    {"NotificationConfig", "name", Col::TypeVarchar, kUQ, 100, "", "", 12, Fixed},
    {"NotificationConfig", "url", Col::TypeVarchar, 0, 2048, "", "", 12, Fixed},
    {"NotificationConfig", "method", Col::TypeVarchar, 0, 100, "", "", 12, Fixed},
    {"NotificationConfig", "headers", Col::TypeText, 0, 0, "", "", 12, Fixed},
    {"NotificationConfig", "message", Col::TypeText, 0, 0, "", "", 12, Fixed},
    {"NotificationConfig", "resultLimit", Col::TypeVarchar, kNN, 32, "'0.05'", "", 12, Fixed},
    {"NotificationConfig", "alwaysSend", Col::TypeBool, kNN, 0, "0", "", 12, Fixed},

    {"DeviceLogs", "DeviceLogsID", Col::TypeBigInt, kNN | kAI, 0, "", "", 1, Fixed},
    {"DeviceLogs", "DevicesID", Col::TypeBigInt, kNN, 0, "", "", 1, Fixed},
    {"DeviceLogs", "recordNo", Col::TypeInt, kNN, 0, "-1", "", 1, Fixed},
    {"DeviceLogs", "date", Col::TypeDate, kNN, 0, "", "", 1, Fixed},
    {"DeviceLogs", "time", Col::TypeTime, kNN, 0, "", "", 1, Fixed},
    {"DeviceLogs", "serial", Col::TypeVarchar, kNN, 10, "", "", 1, Fixed},
    {"DeviceLogs", "type", Col::TypeVarchar, kNN, 100, "", "", 1, Fixed},
    {"DeviceLogs", "outcome", Col::TypeVarchar, 0, 100, "", "", 1, Fixed},
    {"DeviceLogs", "result", Col::TypeVarchar, 0, 100, "", "", 1, Fixed},
    {"DeviceLogs", "firstName", Col::TypeVarchar, 0, 600, "", "", 1, Fixed},
    {"DeviceLogs", "lastName", Col::TypeVarchar, 0, 100, "", "", 1, Fixed},
    {"DeviceLogs", "imageName1", Col::TypeVarchar, 0, 100, "", "", 1, Fixed},
    {"DeviceLogs", "imageName2", Col::TypeVarchar, 0, 100, "", "", 1, Fixed},
    {"DeviceLogs", "imageName3", Col::TypeVarchar, 0, 100, "", "", 1, Fixed},
    {"DeviceLogs", "offsetFromUTC", Col::TypeInt, kNN, 0, "", "", 7, ZoneOffsetSeconds},

    {"DeviceImages", "DeviceImagesID", Col::TypeBigInt, kNN | kAI, 0, "", "", 1, Fixed},
    {"DeviceImages", "DeviceLogsID", Col::TypeBigInt, kNN, 0, "", "", 1, Fixed},
    {"DeviceImages", "imageNo", Col::TypeInt, kNN, 0, "", "", 1, Fixed},
    {"DeviceImages", "filename", Col::TypeVarchar, 0, 100, "", "", 1, Fixed},
    {"DeviceImages", "data", Col::TypeBlob, 0, 0, "", "", 1, Fixed},

    {"EventLog", "EventLogID", Col::TypeBigInt, kNN | kAI, 0, "", "", 1, Fixed},
    {"EventLog", "timeStamp", Col::TypeDateTime, kNN, 0, "", "", 1, Fixed},
    {"EventLog", "serial", Col::TypeVarchar, 0, 10, "", "", 1, Fixed},
    {"EventLog", "event", Col::TypeText, 0, 0, "", "", 1, Fixed},
    {"EventLog", "type", Col::TypeVarchar, 0, 20, "", "", 1, Fixed},

    // Tables of the older versions.
    {"Status", "StatusID", Col::TypeBigInt, kNN | kAI, 0, "", "", 1, Fixed},
    {"Status", "DevicesID", Col::TypeBigInt, kNN | kUQ, 0, "", "", 1, Fixed},
    {"Status", "state", Col::TypeVarchar, 0, 100, "", "", 1, Fixed},
    {"Status", "testState", Col::TypeVarchar, 0, 100, "", "", 1, Fixed},
    {"Status", "lastOutcome", Col::TypeVarchar, 0, 100, "", "", 1, Fixed},
    {"Status", "errorState", Col::TypeVarchar, 0, 100, "", "", 1, Fixed},
    {"Status", "firmware", Col::TypeVarchar, 0, 10, "", "", 1, Fixed},
    {"Status", "bootloader", Col::TypeVarchar, 0, 10, "", "", 1, Fixed},
    {"Status", "ssSerial", Col::TypeVarchar, 0, 10, "", "", 1, Fixed},
    {"Status", "ssFirmware", Col::TypeVarchar, 0, 10, "", "", 1, Fixed},
    {"Status", "featureFlags", Col::TypeBigInt, 0, 0, "", "", 1, Fixed},
    {"Status", "testCount", Col::TypeInt, 0, 0, "", "", 1, Fixed},
    {"Status", "daysTillService", Col::TypeInt, 0, 0, "", "", 1, Fixed},
    {"Status", "coinCount", Col::TypeInt, 0, 0, "", "", 1, Fixed},
    {"Status", "lastResult", Col::TypeInt, 0, 0, "", "", 1, Fixed},

    {"Diagnostics", "DiagnosticsID", Col::TypeBigInt, kNN | kAI, 0, "", "", 1, Fixed},
    {"Diagnostics", "DevicesID", Col::TypeBigInt, kNN | kUQ, 0, "", "", 1, Fixed},
    {"Diagnostics", "logRecord", Col::TypeInt, 0, 0, "", "", 1, Fixed},
    {"Diagnostics", "rtc", Col::TypeDateTime, 0, 0, "", "", 1, Fixed},
    {"Diagnostics", "rtcLastSet", Col::TypeDateTime, 0, 0, "", "", 1, Fixed},
    {"Diagnostics", "errorFlags", Col::TypeVarchar, 0, 20, "", "", 1, Fixed},
    {"Diagnostics", "statusFlags", Col::TypeVarchar, 0, 20, "", "", 1, Fixed},
    {"Diagnostics", "keypadButton", Col::TypeInt, 0, 0, "", "", 1, Fixed},
    {"Diagnostics", "fuelCell", Col::TypeInt, 0, 0, "", "", 1, Fixed},
    {"Diagnostics", "fuelCellShort", Col::TypeBool, 0, 0, "", "", 1, Fixed},
    {"Diagnostics", "pressure", Col::TypeInt, 0, 0, "", "", 1, Fixed},
    {"Diagnostics", "USBVRG", Col::TypeInt, 0, 0, "", "", 1, Fixed},
    {"Diagnostics", "barometer", Col::TypeInt, 0, 0, "", "", 1, Fixed},
    {"Diagnostics", "altitude", Col::TypeInt, 0, 0, "", "", 1, Fixed},
    {"Diagnostics", "temperature", Col::TypeInt, 0, 0, "", "", 1, Fixed},
    {"Diagnostics", "flow", Col::TypeInt, 0, 0, "", "", 1, Fixed},
    {"Diagnostics", "beeper", Col::TypeBool, 0, 0, "", "", 1, Fixed},
    {"Diagnostics", "pump", Col::TypeBool, 0, 0, "", "", 1, Fixed},
    {"Diagnostics", "spareOut", Col::TypeBool, 0, 0, "", "", 1, Fixed},
    {"Diagnostics", "spareIn1", Col::TypeBool, 0, 0, "", "", 1, Fixed},
    {"Diagnostics", "spareIn2", Col::TypeBool, 0, 0, "", "", 1, Fixed},
    {"Diagnostics", "coinSum", Col::TypeInt, 0, 0, "", "", 1, Fixed},
    {"Diagnostics", "coinEnabled", Col::TypeBool, 0, 0, "", "", 1, Fixed},
    {"Diagnostics", "coinInhibit", Col::TypeBool, 0, 0, "", "", 1, Fixed},
    {"Diagnostics", "rtcCompensation", Col::TypeInt, 0, 0, "", "", 1, Fixed},
    {"Diagnostics", "oldestLogRecord", Col::TypeInt, 0, 0, "", "", 1, Fixed},

    {"LocationConfigs", "LocationID", Col::TypeBigInt, 0, 0, "", "", 1, Fixed},
    {"LocationConfigs", "EmailConfigID", Col::TypeBigInt, 0, 0, "", "", 1, Fixed},
};

struct TForeignKeyDef
{
    const char *table;
    const char *column;
    const char *refTable;
    const char *refColumn;
    int action; // on delete and on update
    int since;  // 1: in CREATE TABLE; later: with its ADD COLUMN
};

const TForeignKeyDef kForeignKeys[] = {
    {"Status", "DevicesID", "Devices", "DevicesID", Key::Cascade, 1},
    {"Diagnostics", "DevicesID", "Devices", "DevicesID", Key::Cascade, 1},
    {"DeviceLogs", "DevicesID", "Devices", "DevicesID", Key::Cascade, 1},
    {"DeviceImages", "DeviceLogsID", "DeviceLogs", "DeviceLogsID", Key::Cascade, 1},
    {"DeviceConfigs", "DevicesID", "Devices", "DevicesID", Key::Cascade, 1},
    {"DeviceConfigs", "LocationID", "Location", "LocationID", Key::Cascade, 1},
    {"LocationConfigs", "LocationID", "Location", "LocationID", Key::Cascade, 1},
    {"LocationConfigs", "EmailConfigID", "EmailConfig", "EmailConfigID", Key::Cascade, 1},
    {"Location", "EmailConfigID", "EmailConfig", "EmailConfigID", Key::Restrict, 7},
    {"Location", "NotificationConfigID", "NotificationConfig", "NotificationConfigID",
     Key::Restrict, 12},
};

struct TTableDef
{
    const char *name;
    const char *primaryKeys; // comma-separated
    int since;
    int until; // last version that has the table
};

// In the order in which version 1 creates them (NotificationConfig last).
const TTableDef kTables[] = {
    {"Devices", "DevicesID", 1, kSchemaVersion},
    {"Status", "StatusID", 1, 9},
    {"Diagnostics", "DiagnosticsID", 1, 9},
    {"EventLog", "EventLogID", 1, kSchemaVersion},
    {"DeviceLogs", "DeviceLogsID", 1, kSchemaVersion},
    {"DeviceImages", "DeviceImagesID", 1, kSchemaVersion},
    {"Info", "InfoID", 1, kSchemaVersion},
    {"Location", "LocationID", 1, kSchemaVersion},
    {"DeviceConfigs", "DevicesID,LocationID", 1, kSchemaVersion},
    {"EmailConfig", "EmailConfigID", 1, kSchemaVersion},
    {"LocationConfigs", "LocationID", 1, 6},
    {"NotificationConfig", "NotificationConfigID", 12, kSchemaVersion},
};

const QString kLinkTable = QStringLiteral("DeviceConfigs");
const QString kOldLinkTable = QStringLiteral("DeviceLocations");

// The link table's name at a version: "DeviceLocations" at 1 and 3.
QString LinkTableName(int version)
{
    return (version == 1 || version == 3) ? kOldLinkTable : kLinkTable;
}

// The definitions list the link table under its final name.
QString CanonicalTableName(const QString &name)
{
    return name.compare(kOldLinkTable, Qt::CaseInsensitive) == 0 ? kLinkTable : name;
}

QString ColumnDefault(const TColumnDef &column, const TSchemaContext &context)
{
    switch (column.defaultKind) {
    case ZoneOffsetSeconds: {
        const QDateTime now = context.now.isValid() ? context.now : QDateTime::currentDateTime();
        return QString::number(context.zone.isValid() ? context.zone.offsetFromUtc(now) : 0);
    }
    case ZoneIdText:
        return MakeZoneIdDefault(context.zone);
    case Fixed:
        break;
    }
    return QString::fromLatin1(column.defaultValue);
}

TQKSQLColumn ColumnFromDef(const TColumnDef &column, const TSchemaContext &context)
{
    return TQKSQLColumn(QString::fromLatin1(column.name), column.type, column.flags, column.size,
                        ColumnDefault(column, context), QString::fromLatin1(column.extra));
}

TQKSQLForeignKey KeyFromDef(const TForeignKeyDef &key)
{
    return TQKSQLForeignKey(QString::fromLatin1(key.column), QString::fromLatin1(key.refTable),
                            QString::fromLatin1(key.refColumn), key.action, key.action);
}

const TTableDef *FindTable(const QString &canonicalName)
{
    for (const TTableDef &table : kTables) {
        if (canonicalName.compare(QLatin1String(table.name), Qt::CaseInsensitive) == 0)
            return &table;
    }
    return nullptr;
}

} // namespace

/* Definitions */

QStringList SchemaTableNames(int version)
{
    QStringList names;
    for (const TTableDef &table : kTables) {
        if (version < table.since || version > table.until)
            continue;
        const QString name = QString::fromLatin1(table.name);
        names.append(name == kLinkTable ? LinkTableName(version) : name);
    }
    return names;
}

QStringList SchemaConstraintTables()
{
    QStringList names;
    for (const TTableDef &table : kTables)
        names.append(QString::fromLatin1(table.name));
    names.append(kOldLinkTable);
    return names;
}

TQKSQLTable MakeSchemaTable(const QString &name, int version, const TSchemaContext &context)
{
    TQKSQLTable table(name);
    const QString canonical = CanonicalTableName(name);
    const TTableDef *tableDef = FindTable(canonical);
    if (!tableDef)
        return table;
    for (const TColumnDef &columnDef : kColumns) {
        if (canonical == QLatin1String(columnDef.table) && columnDef.since <= version)
            table.AddColumn(ColumnFromDef(columnDef, context));
    }
    table.SetPrimaryKeys(QString::fromLatin1(tableDef->primaryKeys).split(QLatin1Char(',')));
    for (const TForeignKeyDef &keyDef : kForeignKeys) {
        if (canonical == QLatin1String(keyDef.table) && keyDef.since <= version)
            table.AddForeignKey(KeyFromDef(keyDef));
    }
    return table;
}

TQKSQLColumn MakeSchemaColumn(const QString &table, const QString &column,
                              const TSchemaContext &context)
{
    const QString canonical = CanonicalTableName(table);
    for (const TColumnDef &def : kColumns) {
        if (canonical == QLatin1String(def.table) && column == QLatin1String(def.name))
            return ColumnFromDef(def, context);
    }
    return TQKSQLColumn();
}

QString MakeZoneIdDefault(const QTimeZone &zone)
{
    if (!zone.isValid())
        return QString();
    const QString id = QString::fromLatin1(zone.id());
    static const QRegularExpression plainZoneId(QStringLiteral("^[A-Za-z0-9/_+-]{1,100}$"));
    if (!plainZoneId.match(id).hasMatch())
        return QString();
    return QLatin1Char('\'') + id + QLatin1Char('\'');
}

/* Operations */

QList<TSchemaOperation> MakeCreationOperations(const TSchemaContext &context)
{
    QList<TSchemaOperation> operations;
    for (const QString &name : SchemaTableNames(1)) {
        TSchemaOperation create;
        create.kind = TSchemaOperation::CreateTable;
        create.table = name;
        create.definition = MakeSchemaTable(name, 1, context);
        operations.append(create);
    }
    // The creation time in the system zone, in Qt's ISO form with the zone's
    // offset: the program's own text, written into the statement.
    const QDateTime now = context.now.isValid() ? context.now : QDateTime::currentDateTime();
    const QDateTime stamp = context.zone.isValid() ? now.toTimeZone(context.zone) : now;
    TSchemaOperation info;
    info.kind = TSchemaOperation::Statement;
    info.table = QStringLiteral("Info");
    info.statement = QStringLiteral("INSERT INTO Info (dbVersion, heartbeat)VALUES (1, '")
                     + stamp.toString(Qt::ISODate) + QStringLiteral("')");
    operations.append(info);
    return operations;
}

QList<TSchemaOperation> MakeSupportIndexOperations(const TSchemaContext &context)
{
    struct TIndex { const char *name; const char *table; const char *columns; bool sqliteOnly = false; };
    static const TIndex kIndexes[] = {
        {"DeviceImages_DeviceLogsID_Index", "DeviceImages", "DeviceLogsID"},
        {"DeviceLogs_DevicesID_Index", "DeviceLogs", "DevicesID"},
        // One device's rows in date and time order: its newest rows are read
        // from the end of the index, however many rows the device holds.
        {"DeviceLogs_DevicesID_DateTime_Index", "DeviceLogs", "DevicesID, date, time"},
        // Covers the web's log filters (a date range, the type, the result),
        // so counting a month of a million-row log reads only this index.
        {"DeviceLogs_DateTypeResult_Index", "DeviceLogs", "date, type, result"},
        // Holds every column the web's log filters and sorts read, in time
        // order: a page in any sort is chosen from this index alone.
        {"DeviceLogs_DateCover_Index", "DeviceLogs",
         "date, time, DeviceLogsID, type, result, serial, outcome, firstName, lastName, DevicesID"},
        // One seek per distinct type, and a count of one type's rows in a
        // date range from a single range of this index.
        {"DeviceLogs_TypeDate_Index", "DeviceLogs", "type, date, result"},
        // The web's sorts by a log column: rows in the sort's own order (the
        // row id breaks ties), with the date and type its filters test, so a
        // sorted page walks one index and stops after the page.
        {"DeviceLogs_SerialOrder_Index", "DeviceLogs", "serial, DeviceLogsID, date, type"},
        {"DeviceLogs_TypeOrder_Index", "DeviceLogs", "type, DeviceLogsID, date"},
        {"DeviceLogs_OutcomeOrder_Index", "DeviceLogs", "outcome, DeviceLogsID, date, type"},
        {"DeviceLogs_FirstNameOrder_Index", "DeviceLogs", "firstName, DeviceLogsID, date, type"},
        {"DeviceLogs_LastNameOrder_Index", "DeviceLogs", "lastName, DeviceLogsID, date, type"},
        // The result sorts as a number; SQL Server has no index on an
        // expression without a computed column, which would change the table.
        {"DeviceLogs_ResultOrder_Index", "DeviceLogs", "CAST(result AS REAL), DeviceLogsID, date, type", true},
        // The distinct results as stored, one seek each: a search word is
        // tested on a row by the results that hold it (SQLite's searches).
        {"DeviceLogs_Result_Index", "DeviceLogs", "result", true},
        // The web's sorts by location and device name go from the names to
        // each device's rows (the log's device and date index); only the
        // SQLite form of those statements does.
        {"Location_Name_Index", "Location", "name", true},
        {"DeviceConfigs_LocationID_Index", "DeviceConfigs", "LocationID, DevicesID", true},
        {"DeviceConfigs_DeviceName_Index", "DeviceConfigs", "DeviceName, DevicesID", true},
    };
    QList<TSchemaOperation> operations;
    for (const TIndex &index : kIndexes) {
        if (index.sqliteOnly && context.dialect == TQKSQLSettings::MSSqlServer)
            continue;
        const QString name = QLatin1String(index.name);
        const QString create = QStringLiteral("CREATE INDEX %1 ON %2 (%3);")
                                   .arg(name, QLatin1String(index.table), QLatin1String(index.columns));
        TSchemaOperation operation;
        operation.kind = TSchemaOperation::Statement;
        operation.table = QLatin1String(index.table);
        if (context.dialect == TQKSQLSettings::MSSqlServer) {
            operation.statement = QStringLiteral("IF NOT EXISTS (SELECT 1 FROM sys.indexes WHERE name = '%1' "
                                                 "AND object_id = OBJECT_ID('%2')) ")
                                      .arg(name, QLatin1String(index.table))
                                  + create;
        } else {
            operation.statement = QString(create).replace(QStringLiteral("CREATE INDEX "),
                                                          QStringLiteral("CREATE INDEX IF NOT EXISTS "));
        }
        operations.append(operation);
    }
    return operations;
}

const char kLogSearchTable[] = "DeviceLogsSearch";

namespace {

// The trigger names, after the table's own.
const char *const kLogSearchTriggers[] = {"_Insert", "_Delete", "_Update"};

// "<prefix>serial, <prefix>type, ...".
QString LogSearchColumnList(const QString &prefix)
{
    QStringList columns;
    for (const QString &column : LogSearchColumns())
        columns << prefix + column;
    return columns.join(QStringLiteral(", "));
}

} // namespace

QStringList LogSearchColumns()
{
    return {QStringLiteral("serial"), QStringLiteral("type"), QStringLiteral("outcome"),
            QStringLiteral("result"), QStringLiteral("firstName"), QStringLiteral("lastName")};
}

QStringList MakeLogSearchStatements()
{
    const QString table = QLatin1String(kLogSearchTable);
    const QString columns = LogSearchColumnList(QString());
    // detail=none: the index tells which rows hold every triple of a word,
    // not where; the query then tests the word itself on those rows only,
    // so positions would only make the index larger and its writes slower.
    // columnsize=0: no table of column sizes, which only ranking reads.
    const QString create = QStringLiteral("CREATE VIRTUAL TABLE %1 USING fts5(%2, content='DeviceLogs', "
                                          "content_rowid='DeviceLogsID', tokenize='trigram', detail=none, "
                                          "columnsize=0)")
                               .arg(table, columns);
    const QString insertNew = QStringLiteral("INSERT INTO %1 (rowid, %2) VALUES (new.DeviceLogsID, %3);")
                                  .arg(table, columns, LogSearchColumnList(QStringLiteral("new.")));
    // An external-content index forgets a row by being given the values it
    // indexed for it.
    const QString deleteOld = QStringLiteral("INSERT INTO %1 (%1, rowid, %2) VALUES ('delete', old.DeviceLogsID, %3);")
                                  .arg(table, columns, LogSearchColumnList(QStringLiteral("old.")));
    return {
        create,
        QStringLiteral("CREATE TRIGGER %1%2 AFTER INSERT ON DeviceLogs BEGIN %3 END")
            .arg(table, QLatin1String(kLogSearchTriggers[0]), insertNew),
        QStringLiteral("CREATE TRIGGER %1%2 AFTER DELETE ON DeviceLogs BEGIN %3 END")
            .arg(table, QLatin1String(kLogSearchTriggers[1]), deleteOld),
        QStringLiteral("CREATE TRIGGER %1%2 AFTER UPDATE OF DeviceLogsID, %3 ON DeviceLogs BEGIN %4 %5 END")
            .arg(table, QLatin1String(kLogSearchTriggers[2]), columns, deleteOld, insertNew),
        QStringLiteral("INSERT INTO %1 (%1) VALUES ('rebuild')").arg(table),
    };
}

namespace {

// True when every object of the search index is there as the statements
// make it.
bool LogSearchIndexIsCurrent(TQKSQLBase &backend)
{
    const QStringList statements = MakeLogSearchStatements();
    QStringList names{QLatin1String(kLogSearchTable)};
    for (const char *trigger : kLogSearchTriggers)
        names << QLatin1String(kLogSearchTable) + QLatin1String(trigger);
    for (int i = 0; i < names.size(); ++i) {
        const TQKSQLResult stored =
            backend.ExecFirst(QStringLiteral("SELECT sql FROM sqlite_master WHERE name = ?"), {names[i]});
        if (!stored.IsOk() || stored.GetRecord().value(0).toString() != statements[i])
            return false;
    }
    return true;
}

// True when the SQLite library can make the index: FTS5 and the trigram
// tokenizer (SQLite 3.34 and later).
bool CanMakeLogSearchIndex(TQKSQLBase &backend)
{
    const TQKSQLResult library = backend.ExecFirst(
        QStringLiteral("SELECT sqlite_compileoption_used('ENABLE_FTS5'), sqlite_version()"));
    if (!library.IsOk() || library.GetRecord().value(0).toInt() != 1)
        return false;
    const QStringList version = library.GetRecord().value(1).toString().split(QLatin1Char('.'));
    const int major = version.value(0).toInt();
    const int minor = version.value(1).toInt();
    return major > 3 || (major == 3 && minor >= 34);
}

} // namespace

bool HasLogSearchIndex(TQKSQLBase &backend)
{
    return backend.GetSettings().GetType() == TQKSQLSettings::SQLite && LogSearchIndexIsCurrent(backend);
}

TQKSQLResult EnsureLogSearchIndex(TQKSQLBase &backend)
{
    if (backend.GetSettings().GetType() != TQKSQLSettings::SQLite || LogSearchIndexIsCurrent(backend) ||
        !CanMakeLogSearchIndex(backend))
        return TQKSQLResult::Success();
    TQKSQLResult result = backend.BeginTransaction();
    if (!result.IsOk())
        return result;
    // Another program may have made it between the look above and the
    // exclusive transaction.
    if (!LogSearchIndexIsCurrent(backend)) {
        QStringList statements;
        for (const char *trigger : kLogSearchTriggers)
            statements << QStringLiteral("DROP TRIGGER IF EXISTS %1%2").arg(QLatin1String(kLogSearchTable),
                                                                           QLatin1String(trigger));
        statements << QStringLiteral("DROP TABLE IF EXISTS %1").arg(QLatin1String(kLogSearchTable));
        statements << MakeLogSearchStatements();
        for (const QString &statement : qAsConst(statements)) {
            result = backend.Exec(statement);
            if (!result.IsOk())
                break;
        }
    }
    return backend.EndTransaction(result);
}

QString MakeSetDBVersionSQL(int version)
{
    return QStringLiteral("UPDATE Info SET dbVersion='") + QString::number(version)
           + QStringLiteral("';");
}

TQKSQLResult SetDBVersion(TQKSQLBase &backend, int version)
{
    return backend.Exec(MakeSetDBVersionSQL(version));
}

QStringList RenderSchemaOperation(TQKSQLBase &backend, const TSchemaOperation &operation)
{
    switch (operation.kind) {
    case TSchemaOperation::CreateTable:
        return {backend.MakeCreateTableSQL(operation.definition)};
    case TSchemaOperation::RenameTable:
        if (dynamic_cast<TQKSQLMS *>(&backend))
            return {TQKSQLMS::MakeRenameTableSQL(operation.table, operation.newName)};
        return {QStringLiteral("ALTER TABLE ") + operation.table + QStringLiteral(" RENAME TO ")
                + operation.newName + QStringLiteral(";")};
    case TSchemaOperation::AddColumn:
        return backend.MakeAddColumnSQL(operation.table, operation.column, operation.key);
    case TSchemaOperation::DropTable:
        return {QStringLiteral("DROP TABLE ") + operation.table + QStringLiteral(";")};
    case TSchemaOperation::Statement:
        return {operation.statement};
    case TSchemaOperation::MarkDefaultLocation:
        break;
    }
    return {};
}

TQKSQLResult RunSchemaOperation(TQKSQLBase &backend, const TSchemaOperation &operation)
{
    switch (operation.kind) {
    case TSchemaOperation::CreateTable:
        return backend.Exec(backend.MakeCreateTableSQL(operation.definition));
    case TSchemaOperation::RenameTable:
        return backend.RenameTable(operation.table, operation.newName);
    case TSchemaOperation::AddColumn:
        return backend.AddColumn(operation.table, operation.column, operation.key);
    case TSchemaOperation::DropTable:
        return backend.DropTable(operation.table);
    case TSchemaOperation::Statement:
        return backend.Exec(operation.statement, operation.values);
    case TSchemaOperation::MarkDefaultLocation:
        break;
    }
    return TQKSQLResult::Failure(QStringLiteral("Schema operation needs the database object"));
}

/* The schema routine */

TSchemaContext TQVDatabase::MakeSchemaContext() const
{
    TSchemaContext context;
    context.dialect = m_backend->GetSettings().GetType();
    context.zone = m_settings ? m_settings->GetSystemTimezone() : QTimeZone::systemTimeZone();
    context.now = QDateTime::currentDateTime();
    return context;
}

TQKSQLResult TQVDatabase::CreateOrUpgradeSchema()
{
    return RunSchemaRoutine(kSchemaVersion, true);
}

TQKSQLResult TQVDatabase::RunSchemaRoutine(int lastVersion, bool checkVersion)
{
    lastVersion = qBound(1, lastVersion, kSchemaVersion);
    TQKSQLResult result;
    const int stored = GetDBVersion();

    // Enforcement is switched off only when a step is going to run, so that
    // a current database is opened with its constraints untouched (on SQL
    // Server switching them back on re-checks every row).
    const bool stepsToRun = stored < lastVersion;
    if (stepsToRun) {
        // Steps may rename, drop and re-link tables; a failure to switch
        // enforcement off shows as the failure of the statement it blocks.
        m_backend->SetForeignKeysEnabled(false);
    }

    if (stored < 1) {
        result = m_backend->BeginTransaction();
        // Another program opening the same new file may have created the
        // schema between the first read and this exclusive transaction: the
        // version read inside it decides.
        if (result.IsOk() && GetDBVersion() < 1) {
            for (const TSchemaOperation &operation : MakeCreationOperations(MakeSchemaContext())) {
                if (!result.IsOk())
                    break;
                result = RunSchemaOperation(*m_backend, operation);
            }
        }
        result = m_backend->EndTransaction(result);
    } else {
        result = TQKSQLResult::Success();
    }

    for (int version = 2; version <= lastVersion; ++version) {
        if (!result.IsOk())
            break;
        if (GetDBVersion() < version)
            result = RunUpgradeStep(version);
    }

    if (result.IsOk() && lastVersion == kSchemaVersion) {
        for (const TSchemaOperation &operation : MakeSupportIndexOperations(MakeSchemaContext())) {
            result = RunSchemaOperation(*m_backend, operation);
            if (!result.IsOk())
                break;
        }
        if (result.IsOk())
            result = EnsureLogSearchIndex(*m_backend);
    }

    if (stepsToRun) {
        const TQKSQLResult enabled = m_backend->SetForeignKeysEnabled(true);
        if (!enabled.IsOk()) {
            const QString text = QStringLiteral("Failed to switch foreign keys back on: ")
                                 + enabled.GetErrorText();
            if (result.IsOk()) {
                result = enabled;
                result.SetErrorText(text);
            } else {
                result.SetErrorText(result.GetErrorText() + QStringLiteral(" - ") + text);
            }
        }
    }

    if (result.IsOk() && checkVersion)
        result = CheckDBVersion();
    return result;
}

} // namespace Database
} // namespace Quorvel
