// Schema upgrade steps 2 to 14: the operations of each step, the step's
// transaction, and the default location that step 13 marks.
#include "data/database.h"
#include "data/schema.h"

#include "foundation/settingsbase.h"
#include "foundation/sql/sqlsettings.h"

namespace Quorvel {
namespace Database {

namespace {

TSchemaOperation Rename(const QString &from, const QString &to)
{
    TSchemaOperation operation;
    operation.kind = TSchemaOperation::RenameTable;
    operation.table = from;
    operation.newName = to;
    return operation;
}

TSchemaOperation Add(const QString &table, const QString &column, const TSchemaContext &context,
                     const TQKSQLForeignKey &key = TQKSQLForeignKey())
{
    TSchemaOperation operation;
    operation.kind = TSchemaOperation::AddColumn;
    operation.table = table;
    operation.column = MakeSchemaColumn(table, column, context);
    operation.key = key;
    return operation;
}

TSchemaOperation Drop(const QString &table)
{
    TSchemaOperation operation;
    operation.kind = TSchemaOperation::DropTable;
    operation.table = table;
    return operation;
}

TSchemaOperation Sql(const QString &statement, const QVariantList &values = QVariantList())
{
    TSchemaOperation operation;
    operation.kind = TSchemaOperation::Statement;
    operation.statement = statement;
    operation.values = values;
    return operation;
}

// The later foreign keys: "No Action" on SQL Server, RESTRICT on SQLite.
TQKSQLForeignKey Reference(const QString &column, const QString &table)
{
    return TQKSQLForeignKey(column, table, column, TQKSQLForeignKey::Restrict,
                            TQKSQLForeignKey::Restrict);
}

const QString kDevices = QStringLiteral("Devices");
const QString kDeviceConfigs = QStringLiteral("DeviceConfigs");
const QString kDeviceLocations = QStringLiteral("DeviceLocations");
const QString kLocation = QStringLiteral("Location");
const QString kInfo = QStringLiteral("Info");

// The operations of each step, named by the version the step brings the
// database to.

QList<TSchemaOperation> UpgradeTo2(const TSchemaContext &context)
{
    return {Rename(kDeviceLocations, kDeviceConfigs), Add(kDeviceConfigs, QStringLiteral("DeviceName"), context),
            Add(kDevices, QStringLiteral("syncing"), context)};
}

QList<TSchemaOperation> UpgradeTo3(const TSchemaContext &)
{
    return {Rename(kDeviceConfigs, kDeviceLocations)};
}

QList<TSchemaOperation> UpgradeTo4(const TSchemaContext &context)
{
    return {Rename(kDeviceLocations, kDeviceConfigs), Add(kDeviceConfigs, QStringLiteral("HostName"), context),
            Add(QStringLiteral("EmailConfig"), QStringLiteral("Name"), context)};
}

QList<TSchemaOperation> UpgradeTo5(const TSchemaContext &context)
{
    return {Add(kInfo, QStringLiteral("dbSoftwareMinimum"), context)};
}

QList<TSchemaOperation> UpgradeTo6(const TSchemaContext &context)
{
    return {Add(kInfo, QStringLiteral("ServerState"), context)};
}

QList<TSchemaOperation> UpgradeTo7(const TSchemaContext &context)
{
    QList<TSchemaOperation> ops;
    ops << Add(kLocation, QStringLiteral("EmailConfigID"), context,
               Reference(QStringLiteral("EmailConfigID"), QStringLiteral("EmailConfig")))
        << Sql(QStringLiteral("  UPDATE Location   SET EmailConfigID =       "
                              "(SELECT LocationConfigs.EmailConfigID       "
                              "FROM LocationConfigs       "
                              "WHERE LocationConfigs.LocationID = Location.LocationID);"))
        << Drop(QStringLiteral("LocationConfigs"))
        << Add(QStringLiteral("DeviceLogs"), QStringLiteral("offsetFromUTC"), context);
    TSchemaOperation timezone = Add(kLocation, QStringLiteral("Timezone"), context);
    ops << timezone;
    // A zone id that cannot be written as a plain quoted default gets no
    // default; the existing rows receive it as a bound value.
    const QString zoneId = context.zone.isValid() ? QString::fromLatin1(context.zone.id()) : QString();
    if (timezone.column.GetDefaultValue().isEmpty() && !zoneId.isEmpty())
        ops << Sql(QStringLiteral("UPDATE Location SET Timezone = ?;"), {zoneId});
    return ops;
}

QList<TSchemaOperation> UpgradeTo8(const TSchemaContext &context)
{
    if (context.dialect != TQKSQLSettings::MSSqlServer)
        return {};
    return {Sql(QStringLiteral("ALTER TABLE Info ALTER COLUMN heartbeat DATETIMEOFFSET;")),
            Sql(QStringLiteral("ALTER TABLE EventLog ALTER COLUMN timeStamp DATETIMEOFFSET;")),
            Sql(QStringLiteral("ALTER TABLE Devices ALTER COLUMN lastUpdated DATETIMEOFFSET;"))};
}

QList<TSchemaOperation> UpgradeTo9(const TSchemaContext &context)
{
    return {Add(kDevices, QStringLiteral("State"), context), Add(kDeviceConfigs, QStringLiteral("Disabled"), context)};
}

QList<TSchemaOperation> UpgradeTo10(const TSchemaContext &context)
{
    // The rows of the two old tables are not carried into the new columns.
    return {Drop(QStringLiteral("Status")), Drop(QStringLiteral("Diagnostics")),
            Add(kDevices, QStringLiteral("Status"), context), Add(kDevices, QStringLiteral("Diagnostics"), context),
            Add(kDevices, QStringLiteral("Network"), context)};
}

QList<TSchemaOperation> UpgradeTo11(const TSchemaContext &)
{
    return {Sql(QStringLiteral("CREATE INDEX DeviceLogs_DateTime_Index ON DeviceLogs (date, time);")),
            Sql(QStringLiteral("CREATE INDEX DeviceLogs_Serial_Index ON DeviceLogs (serial);")),
            Sql(QStringLiteral("CREATE INDEX EventLog_TimeStamp_Index ON EventLog (timeStamp);"))};
}

QList<TSchemaOperation> UpgradeTo12(const TSchemaContext &context)
{
    TSchemaOperation create;
    create.kind = TSchemaOperation::CreateTable;
    create.table = QStringLiteral("NotificationConfig");
    create.definition = MakeSchemaTable(create.table, 12, context);
    return {create, Add(kLocation, QStringLiteral("NotificationConfigID"), context,
                        Reference(QStringLiteral("NotificationConfigID"), QStringLiteral("NotificationConfig")))};
}

QList<TSchemaOperation> UpgradeTo13(const TSchemaContext &context)
{
    // The default location is marked inside the step, before its version
    // is written: a failure rolls the whole step back and the next run
    // tries again, instead of leaving version 13 with no default.
    TSchemaOperation mark;
    mark.kind = TSchemaOperation::MarkDefaultLocation;
    mark.table = kLocation;
    return {Add(kLocation, QStringLiteral("DefaultConfig"), context), mark};
}

QList<TSchemaOperation> UpgradeTo14(const TSchemaContext &context)
{
    return {Add(kDevices, QStringLiteral("lastLogRecord"), context)};
}

const struct
{
    int version;
    QList<TSchemaOperation> (*make)(const TSchemaContext &);
} kUpgradeSteps[] = {
    {2, UpgradeTo2},   {3, UpgradeTo3},   {4, UpgradeTo4},   {5, UpgradeTo5},   {6, UpgradeTo6},
    {7, UpgradeTo7},   {8, UpgradeTo8},   {9, UpgradeTo9},   {10, UpgradeTo10}, {11, UpgradeTo11},
    {12, UpgradeTo12}, {13, UpgradeTo13}, {14, UpgradeTo14},
};

} // namespace

QList<TSchemaOperation> MakeUpgradeOperations(int version, const TSchemaContext &context)
{
    for (const auto &step : kUpgradeSteps) {
        if (step.version == version)
            return step.make(context);
    }
    return {};
}

TQKSQLResult TQVDatabase::RunUpgradeStep(int version)
{
    TQKSQLResult result = m_backend->BeginTransaction();
    // The version is read again inside the exclusive transaction: another
    // program may have run this step since it was last read.
    if (result.IsOk() && GetDBVersion() >= version)
        return m_backend->EndTransaction(result);
    for (const TSchemaOperation &operation : MakeUpgradeOperations(version, MakeSchemaContext())) {
        if (!result.IsOk())
            break;
        if (operation.kind == TSchemaOperation::MarkDefaultLocation)
            result = MarkDefaultLocation();
        else
            result = RunSchemaOperation(*m_backend, operation);
    }
    if (result.IsOk())
        result = SetDBVersion(*m_backend, version);
    return m_backend->EndTransaction(result);
}

TQKSQLResult TQVDatabase::MarkDefaultLocation()
{
    const QList<TLocationConfig> locations = GetItemList<TLocationConfig>();
    if (locations.isEmpty()) {
        TLocationConfig location;
        location.SetName(QStringLiteral("Default Location"));
        location.SetTimezone(m_settings ? m_settings->GetSystemTimezone()
                                        : QTimeZone::systemTimeZone());
        location.SetDefaultConfig(true);
        return WriteItem(location);
    }
    // Only the flag is written: saving the whole item back would rewrite the
    // row from what the item could read (a zone id this machine does not
    // know would be lost).
    return m_backend->Exec(QStringLiteral("UPDATE Location SET DefaultConfig = 1 WHERE LocationID = ?;"),
                           {QVariant::fromValue<qint64>(locations.first().GetId())});
}

} // namespace Database
} // namespace Quorvel
