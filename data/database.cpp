// Database object: construction, back-end choice, connection checks, schema
// version and its check, the schema step at open, and the Info-row writes.

#include "data/database.h"

#include "data/schema.h"
#include "foundation/settingsbase.h"
#include "foundation/sql/sqldummy.h"
#include "foundation/sql/sqlite.h"
#include "foundation/sql/sqlms.h"

#include <QSqlRecord>

#include <unistd.h>

namespace Quorvel {
namespace Database {

namespace {

constexpr int kRequiredDBVersion = 14;

// The integer of the first column of a one-row SELECT; -1 when the statement
// fails, finds no row or the value is not an integer.
int ReadInfoInteger(TQKSQLBase &backend, const QString &statement, const QString &column)
{
    const TQKSQLResult result = backend.ExecFirst(statement);
    if (!result.IsOk())
        return -1;
    bool ok = false;
    const int value = result.GetRecord().value(column).toString().trimmed().toInt(&ok);
    return ok ? value : -1;
}

} // namespace

TQVDatabase::TQVDatabase(std::shared_ptr<TQVSettingsBase> settings, const TQKSQLSettings &profile)
    : m_settings(std::move(settings))
{
    Connect(profile);
}

TQVDatabase::~TQVDatabase()
{
    m_settings.reset();
    m_backend.reset();
}

/* Connection */

std::unique_ptr<TQKSQLBase> TQVDatabase::CreateBackend(const TQKSQLSettings &profile)
{
    switch (profile.GetType()) {
    case TQKSQLSettings::SQLite:
        return std::make_unique<TQKSQLite>(profile);
    case TQKSQLSettings::MSSqlServer:
        return std::make_unique<TQKSQLMS>(profile);
    default:
        return std::make_unique<TQKSQLDummy>(profile);
    }
}

TQKSQLResult TQVDatabase::Connect(const TQKSQLSettings &profile)
{
    std::unique_ptr<TQKSQLBase> backend = CreateBackend(profile);
    if (!backend)
        backend = std::make_unique<TQKSQLDummy>(profile);
    // SQL Server switches constraints table by table over these names.
    backend->SetSchemaTables(SchemaConstraintTables());
    // The new back-end is installed before the old one (and its connection)
    // is destroyed.
    m_backend.swap(backend);
    backend.reset();

    const TQKSQLResult result = m_backend->EnsureOpen();
    if (result.IsOk() && m_backend->GetSettings().GetType() == TQKSQLSettings::SQLite)
        m_backend->SetForeignKeysEnabled(true);
    return result;
}

void TQVDatabase::Close()
{
    m_backend->Close();
}

bool TQVDatabase::IsOpen() const
{
    return m_backend->IsOpen();
}

TQKSQLResult TQVDatabase::EnsureOpen()
{
    if (m_backend->IsOpen()) {
        const TQKSQLResult check = m_backend->CheckConnection();
        if (check.IsOk())
            return check;
        m_backend->Close();
        TQKSQLResult reopen = m_backend->Open();
        if (!reopen.IsOk())
            reopen.SetErrorText(QStringLiteral("Lost Connection, failed to reopen: ")
                                + reopen.GetErrorText());
        return reopen;
    }
    TQKSQLResult open = m_backend->Open();
    if (!open.IsOk())
        open.SetErrorText(QStringLiteral("Failed to open: ") + open.GetErrorText());
    return open;
}

TQKSQLSettings TQVDatabase::GetConnectionSettings() const
{
    return m_backend->GetSettings();
}

TQKSQLResult TQVDatabase::EnableForeignKeys()
{
    return m_backend->SetForeignKeysEnabled(true);
}

/* Schema version */

int TQVDatabase::GetRequiredDBVersion()
{
    return kRequiredDBVersion;
}

int TQVDatabase::GetDBVersion()
{
    return ReadInfoInteger(*m_backend, QStringLiteral("SELECT dbVersion FROM Info"),
                           QStringLiteral("dbVersion"));
}

int TQVDatabase::GetDBSoftwareMinimum()
{
    return ReadInfoInteger(*m_backend, QStringLiteral("SELECT dbSoftwareMinimum FROM Info"),
                           QStringLiteral("dbSoftwareMinimum"));
}

bool TQVDatabase::NeedsUpgrade()
{
    return GetDBVersion() < kRequiredDBVersion;
}

bool TQVDatabase::IsCurrentVersion()
{
    return GetDBVersion() == kRequiredDBVersion;
}

TQKSQLResult TQVDatabase::CheckDBVersion()
{
    const int version = GetDBVersion();
    const int minimum = GetDBSoftwareMinimum();
    // Unsigned, so that a minimum that cannot be read (-1) is refused too.
    if (version < kRequiredDBVersion
        || static_cast<quint32>(minimum) > static_cast<quint32>(kRequiredDBVersion)) {
        return TQKSQLResult::Failure(QStringLiteral("QV Database version mismatch. Expected version ")
                                     + QString::number(kRequiredDBVersion)
                                     + QStringLiteral(" but actual version is ")
                                     + QString::number(version));
    }
    return TQKSQLResult::Success();
}

TQKSQLResult TQVDatabase::Initialise(bool force)
{
    // Every write below looks first and writes only what is missing, so that
    // opening a current database takes no write lock: another program
    // holding one does not hold back the start.
    const int version = GetDBVersion();
    TQKSQLResult result;
    const TQKSQLSettings &profile = m_backend->GetSettings();
    if (::geteuid() == 0 && profile.IsDatabaseOutsideHome() && version < kRequiredDBVersion) {
        // Run as root, no schema is written into a file the settings file
        // names outside its folder: the controller's Database Manager shows
        // the file and asks first.
        return TQKSQLResult::Failure(
            QStringLiteral("The database file %1 is outside the data folder %2 and holds no current schema: run as "
                           "root, the server writes none into it. Upgrade it from the controller's Database "
                           "Manager.")
                .arg(profile.GetDatabaseFilePath(), profile.GetHomeFolder()));
    }
    if (version < 0 || force || IsUnrestricted())
        result = CreateOrUpgradeSchema();
    else
        result = CheckDBVersion();

    if (result.IsOk() && (force || IsUnrestricted())) {
        result = ResetDeviceStates();
        if (result.IsOk() && m_backend->GetSettings().GetType() == TQKSQLSettings::SQLite) {
            const TQKSQLResult mode = m_backend->ExecFirst(QStringLiteral("PRAGMA journal_mode;"));
            if (!mode.IsOk()
                || mode.GetRecord().value(0).toString().compare(QLatin1String("wal"), Qt::CaseInsensitive) != 0)
                result = m_backend->Exec(QStringLiteral("PRAGMA journal_mode=WAL;"));
        }
    }
    return result;
}

bool TQVDatabase::IsLockOrOpenFailure(const TQKSQLResult &result)
{
    if (result.IsOk())
        return false;
    // SQLite's own texts for a file another program holds or that cannot be
    // opened; everything else (a damaged file, a failed statement) is not
    // cured by waiting.
    static const char *const kTexts[] = {"database is locked", "database table is locked",
                                         "unable to open database file"};
    const QString text = result.GetErrorText();
    for (const char *t : kTexts) {
        if (text.contains(QLatin1String(t), Qt::CaseInsensitive))
            return true;
    }
    return false;
}

/* Info row */

bool TQVDatabase::IsUnrestricted()
{
    const TQKSQLResult result = m_backend->ExecFirst(QStringLiteral("SELECT restrictUtility FROM Info"));
    if (!result.IsOk())
        return true;
    return !result.GetRecord().value(QStringLiteral("restrictUtility")).toBool();
}

namespace {

// One Info or Devices write as a transaction of its own.
TQKSQLResult RunInTransaction(TQKSQLBase &backend, const QString &statement,
                              const QVariantList &values = QVariantList())
{
    const TQKSQLResult begin = backend.BeginTransaction();
    if (!begin.IsOk())
        return begin;
    return backend.EndTransaction(backend.Exec(statement, values));
}

} // namespace

TQKSQLResult TQVDatabase::SetRestrictUtility(bool restrict)
{
    const TQKSQLResult current = m_backend->ExecFirst(QStringLiteral("SELECT restrictUtility FROM Info"));
    if (current.IsOk() && current.GetRecord().value(QStringLiteral("restrictUtility")).toBool() == restrict)
        return TQKSQLResult::Success();
    return RunInTransaction(*m_backend, QStringLiteral("UPDATE Info SET restrictUtility=")
                                            + (restrict ? QStringLiteral("1") : QStringLiteral("0"))
                                            + QStringLiteral(";"));
}

TQKSQLResult TQVDatabase::SetHeartbeat(const QDateTime &time)
{
    // The program's own time stamp; Qt's ISO form has no characters that
    // could end the quoted text.
    const TQKSQLResult begin = m_backend->BeginTransaction();
    if (!begin.IsOk())
        return begin;
    return m_backend->EndTransaction(UpdateHeartbeat(time));
}

TQKSQLResult TQVDatabase::UpdateHeartbeat(const QDateTime &time)
{
    return m_backend->Exec(QStringLiteral("UPDATE Info SET heartbeat='") + time.toString(Qt::ISODate)
                           + QStringLiteral("';"));
}

TQKSQLResult TQVDatabase::ResetDeviceStates()
{
    const TQKSQLResult online = m_backend->ExecFirst(
        QStringLiteral("SELECT count(*) AS n FROM DEVICES WHERE connected<>'0' OR state<>'0' "
                       "OR connected IS NULL OR state IS NULL;"));
    if (online.IsOk() && online.GetRecord().value(QStringLiteral("n")).toInt() == 0)
        return TQKSQLResult::Success();
    return RunInTransaction(*m_backend, QStringLiteral("UPDATE DEVICES SET connected='0', state='0';"));
}

TQKSQLResult TQVDatabase::SetServerState(const QString &state, const QString &errorText)
{
    const TQKSQLResult begin = m_backend->BeginTransaction();
    if (!begin.IsOk())
        return begin;
    return m_backend->EndTransaction(UpdateServerState(state, errorText));
}

TQKSQLResult TQVDatabase::UpdateServerState(const QString &state, const QString &errorText)
{
    return m_backend->Exec(QStringLiteral("UPDATE Info SET ServerState=:ServerState, errorMessage=:errorMessage;"),
                           {state, errorText});
}

TQKSQLResult TQVDatabase::WalCheckpoint(bool force)
{
    if ((force || IsUnrestricted())
        && m_backend->GetSettings().GetType() == TQKSQLSettings::SQLite)
        return m_backend->Exec(QStringLiteral("PRAGMA wal_checkpoint(PASSIVE);"));
    return TQKSQLResult::Success();
}

} // namespace Database
} // namespace Quorvel
