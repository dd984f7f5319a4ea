// SQLite dialect of the SQL access layer.
#include "foundation/sql/sqlite.h"

#include "foundation/sql/sqlidentifier.h"
#include "foundation/sql/sqlitenative.h"

#include <QSqlDriver>
#include <QUrl>

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <mutex>

namespace Quorvel {
namespace Database {

namespace {

// Settings of the SQLite library itself, made once before its first
// connection opens (it takes them only before it starts). Its count of
// the memory it holds takes one lock of the whole process at every
// allocation and free of every connection: with a writer, shared readers
// and thousands of device sessions all allocating, that one lock is held
// most of the time, and a thread preempted while holding it stops the
// writer. Nothing here reads the count.
void ConfigureLibraryOnce()
{
    static std::once_flag configured;
    std::call_once(configured, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
}

// When the calling thread's current wait for another connection's lock
// began: SQLite counts the calls of one wait from 0, and a thread runs one
// statement at a time.
thread_local std::chrono::steady_clock::time_point t_busySince;

// SQLite's busy wait, as its own (sleeps of 1 ms growing to 100 ms, until
// the connection's time has run out), that also ends when every lock wait
// of the process is to end (a stop). 0 gives up: the statement fails as
// "database is locked".
int WaitWhileBusy(void *timeoutMs, int calls)
{
    static constexpr int kPausesMs[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
    const auto now = std::chrono::steady_clock::now();
    if (calls <= 0)
        t_busySince = now;
    const auto end = t_busySince + std::chrono::milliseconds(reinterpret_cast<std::intptr_t>(timeoutMs));
    if (now >= end)
        return 0;
    const int pauseMs = kPausesMs[std::clamp<int>(calls, 0, int(std::size(kPausesMs)) - 1)];
    return TSQLiteWriteGate::PauseWhileLocked(std::min(end, now + std::chrono::milliseconds(pauseMs))) ? 1 : 0;
}

} // namespace

TQKSQLite::TQKSQLite(const TQKSQLSettings &settings)
{
    // Before the first connection opens (adding the functions starts the
    // library): every connection then has this program's SQL functions
    // when the driver runs on the linked library.
    ConfigureLibraryOnce();
    SQLiteNative_Install();
    SetSettings(settings);
}

sqlite3 *TQKSQLite::GetNativeHandle() const
{
    return IsOpen() ? SQLiteNative_Handle(*GetDatabase()) : nullptr;
}

void TQKSQLite::ReleaseMemory()
{
    if (sqlite3 *native = GetNativeHandle())
        sqlite3_db_release_memory(native);
}

namespace {

// Values GetRemembered keeps at most.
constexpr int kMostRemembered = 64;

} // namespace

QByteArray TQKSQLite::FileState()
{
    // data_version: commits of other connections; total changes and the
    // schema version: this connection's own writes; the opens: the
    // connection itself.
    const TSQLiteStatementLoan statement =
        LendStatement(QStringLiteral("SELECT data_version, schema_version FROM pragma_data_version, pragma_schema_version"),
                      {});
    if (!statement.Get() || sqlite3_step(statement.Get()) != SQLITE_ROW)
        return QByteArray();
    return QByteArray::number(sqlite3_column_int64(statement.Get(), 0)) + ' ' +
           QByteArray::number(sqlite3_column_int64(statement.Get(), 1)) + ' ' +
           QByteArray::number(sqlite3_total_changes64(GetNativeHandle())) + ' ' + QByteArray::number(m_opened);
}

QVariant TQKSQLite::GetRemembered(const QString &key)
{
    if (m_remembered.isEmpty())
        return QVariant();
    const QByteArray state = FileState();
    if (state.isEmpty() || state != m_rememberedState) {
        m_remembered.clear();
        m_rememberedOrder.clear();
        return QVariant();
    }
    const auto kept = m_remembered.constFind(key);
    if (kept == m_remembered.constEnd())
        return QVariant();
    m_rememberedOrder.removeOne(key);
    m_rememberedOrder.append(key);
    return *kept;
}

void TQKSQLite::Remember(const QString &key, const QVariant &value, const QByteArray &stateBefore)
{
    // A commit that landed while the value was built may be in it in part,
    // or not at all: it is not kept.
    const QByteArray state = FileState();
    if (state.isEmpty() || state != stateBefore)
        return;
    if (state != m_rememberedState) {
        m_remembered.clear();
        m_rememberedOrder.clear();
        m_rememberedState = state;
    }
    // A connection that serves many different requests while the file
    // stays as it is keeps those used last: the pages of one search come
    // and go, the values every page asks for stay.
    if (m_remembered.contains(key)) {
        m_rememberedOrder.removeOne(key);
    } else if (m_remembered.size() >= kMostRemembered) {
        m_remembered.remove(m_rememberedOrder.takeFirst());
    }
    m_remembered.insert(key, value);
    m_rememberedOrder.append(key);
}

namespace {

// Binds value to the statement's parameter at (from 1) as Qt's driver binds
// it; SQLite's result code.
int BindAsDriver(sqlite3_stmt *statement, int at, const QVariant &value)
{
    if (value.isNull())
        return sqlite3_bind_null(statement, at);
    switch (int(value.type())) {
    case QVariant::Double:
        return sqlite3_bind_double(statement, at, value.toDouble());
    case QVariant::Bool:
    case QVariant::Int:
    case QVariant::UInt:
    case QVariant::LongLong:
    case QVariant::ULongLong:
        return sqlite3_bind_int64(statement, at, value.toLongLong());
    case QVariant::ByteArray: {
        const QByteArray bytes = value.toByteArray();
        return sqlite3_bind_blob(statement, at, bytes.constData(), bytes.size(), SQLITE_TRANSIENT);
    }
    default: {
        const QString string = value.toString();
        return sqlite3_bind_text16(statement, at, string.utf16(), string.size() * int(sizeof(QChar)),
                                   SQLITE_TRANSIENT);
    }
    }
}

// True when binding b instead of a binds the same thing: the same type and
// value (QVariant's own comparison takes 1 and "1" as equal).
bool SameBinding(const QVariant &a, const QVariant &b)
{
    return a.userType() == b.userType() && a.isNull() == b.isNull() && a == b;
}

} // namespace

TSQLiteStatementLoan &TSQLiteStatementLoan::operator=(TSQLiteStatementLoan &&other) noexcept
{
    if (this != &other) {
        End();
        m_owner = std::exchange(other.m_owner, nullptr);
        m_id = std::exchange(other.m_id, 0);
        m_statement = std::exchange(other.m_statement, nullptr);
        m_error = std::move(other.m_error);
    }
    return *this;
}

void TSQLiteStatementLoan::End()
{
    if (m_owner && m_statement)
        m_owner->GiveBack(m_id, m_statement);
    m_owner = nullptr;
    m_statement = nullptr;
}

TSQLiteStatementLoan TQKSQLite::LendStatement(const QString &sql, const QList<QVariant> &values)
{
    TSQLiteStatementLoan loan;
    sqlite3 *native = GetNativeHandle();
    if (!native) {
        loan.m_error = QStringLiteral("No native SQLite connection");
        return loan;
    }
    if (native != m_keptHandle) {
        FinalizeKeptStatements();
        m_keptHandle = native;
    }
    auto kept = std::find_if(m_keptStatements.begin(), m_keptStatements.end(),
                             [&sql](const TKeptStatement &k) { return !k.lent && k.sql == sql; });
    if (kept == m_keptStatements.end()) {
        if (int(m_keptStatements.size()) >= kSQLiteMostKeptStatements) {
            // Room for this one: the statement used longest ago goes.
            auto oldest = m_keptStatements.end();
            for (auto it = m_keptStatements.begin(); it != m_keptStatements.end(); ++it) {
                if (!it->lent && (oldest == m_keptStatements.end() || it->lastUse < oldest->lastUse))
                    oldest = it;
            }
            if (oldest != m_keptStatements.end()) {
                sqlite3_finalize(oldest->statement);
                m_keptStatements.erase(oldest);
            }
        }
        sqlite3_stmt *statement = nullptr;
        const QByteArray text = sql.toUtf8();
        if (sqlite3_prepare_v3(native, text.constData(), text.size(), SQLITE_PREPARE_PERSISTENT, &statement,
                               nullptr) != SQLITE_OK) {
            loan.m_error = QString::fromUtf8(sqlite3_errmsg(native));
            sqlite3_finalize(statement);
            return loan;
        }
        TKeptStatement fresh;
        fresh.id = ++m_keptCounter;
        fresh.sql = sql;
        fresh.statement = statement;
        m_keptStatements.push_back(std::move(fresh));
        kept = m_keptStatements.end() - 1;
    }
    // Only the values that differ from those bound are bound again.
    if (kept->bound.size() != values.size()) {
        sqlite3_clear_bindings(kept->statement);
        kept->bound.clear();
    }
    for (int i = 0; i < values.size(); ++i) {
        if (i < kept->bound.size() && SameBinding(kept->bound[i], values[i]))
            continue;
        if (BindAsDriver(kept->statement, i + 1, values[i]) != SQLITE_OK) {
            loan.m_error = QString::fromUtf8(sqlite3_errmsg(native));
            sqlite3_finalize(kept->statement);
            m_keptStatements.erase(kept);
            return loan;
        }
    }
    kept->bound = values;
    kept->lent = true;
    kept->lastUse = ++m_keptCounter;
    loan.m_owner = this;
    loan.m_id = kept->id;
    loan.m_statement = kept->statement;
    return loan;
}

void TQKSQLite::GiveBack(quint64 id, sqlite3_stmt *statement)
{
    auto kept = std::find_if(m_keptStatements.begin(), m_keptStatements.end(), [id](const TKeptStatement &k) { return k.id == id; });
    if (kept == m_keptStatements.end() || kept->statement != statement)
        return; // finalized with the connection meanwhile
    // A statement whose last step failed is not kept.
    if (sqlite3_reset(statement) != SQLITE_OK) {
        sqlite3_finalize(statement);
        m_keptStatements.erase(kept);
        return;
    }
    kept->lent = false;
}

void TQKSQLite::FinalizeKeptStatements()
{
    for (const TKeptStatement &kept : m_keptStatements)
        sqlite3_finalize(kept.statement);
    m_keptStatements.clear();
    m_keptHandle = nullptr;
}

void TQKSQLite::ConnectionClosing()
{
    FinalizeKeptStatements();
    m_kept.clear();
}

void TQKSQLite::Keep(const QString &key, const QVariant &value)
{
    if (m_kept.size() >= kMostRemembered && !m_kept.contains(key))
        m_kept.clear();
    m_kept.insert(key, value);
}

TQKSQLite::~TQKSQLite()
{
    // Before the base closes the connection, which SQLite refuses while
    // statements of it are left.
    FinalizeKeptStatements();
    ReleaseTransactionHold();
}

void TQKSQLite::ReleaseTransactionHold()
{
    if (m_transactionHold && m_writeGate)
        m_writeGate->Release();
    m_transactionHold = false;
}

void TQKSQLite::ConfigureDatabase(QSqlDatabase &database, const TQKSQLSettings &settings,
                                  const QString &connectionName)
{
    database = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connectionName);
    QString options = QStringLiteral("QSQLITE_BUSY_TIMEOUT=") + QString::number(kSQLiteBusyTimeoutMs);
    if (settings.IsDatabaseOutsideHome()) {
        // Opened as it is: "mode=rw" never creates the file, whoever runs
        // this and whatever happens to the name after it was checked.
        database.setDatabaseName(QStringLiteral("file:")
                                 + QString::fromLatin1(QUrl::toPercentEncoding(settings.GetDatabaseFilePath(), "/"))
                                 + QStringLiteral("?mode=rw"));
        options += QStringLiteral(";QSQLITE_OPEN_URI");
    } else {
        database.setDatabaseName(settings.GetDatabaseName());
    }
    // Every device session, the device manager, the event logger and each
    // web request hold their own connection to the one file, and writes
    // take the whole file: a connection waits this long for the others
    // before a statement fails as "database is locked" (the driver's own
    // default is 5 s, which a fleet connecting at once can exceed).
    // Foreign keys come from the PRAGMA that PrepareOpenedConnection sends
    // on every open.
    // Inside this program, writers queue at the file's gate instead.
    database.setConnectOptions(options);
    ReleaseTransactionHold(); // a transaction of the replaced connection
    m_writeGate = &TSQLiteWriteGate::ForFile(settings.GetDatabaseName());
}

TQKSQLResult TQKSQLite::PrepareOpenedConnection()
{
    // A new connection: nothing kept for the last one holds, nor any state
    // it read (its counts start again).
    ++m_opened;
    m_remembered.clear();
    m_kept.clear();
    m_rememberedState.clear();
    // A prepared statement run on its own finds the gate on its driver.
    if (m_writeGate)
        m_writeGate->AttachTo(GetDatabase()->driver());
    // The driver's busy wait (the connect option) cannot be cut short by a
    // stop; this program's own waits as long and can.
    if (sqlite3 *native = GetNativeHandle())
        sqlite3_busy_handler(native, &WaitWhileBusy, reinterpret_cast<void *>(std::intptr_t(kSQLiteBusyTimeoutMs)));
    const TQKSQLResult foreignKeys = SetForeignKeysEnabled(true);
    if (!foreignKeys.IsOk())
        return foreignKeys;
    // A connection's page cache is emptied whenever another connection has
    // written the file, which on a server with a connection per device is
    // before almost every transaction: it serves one statement or
    // transaction at a time, and SQLite's default of 2 MiB a connection
    // would only hold memory (a transaction larger than the cache writes its
    // surplus pages to the log early).
    const TQKSQLResult cache = SetCacheSize(kSQLitePageCacheKiB);
    if (!cache.IsOk())
        return cache;
    // A file in write-ahead-log mode is synced at checkpoints rather than at
    // every commit: still never corrupted by a crash or power loss, which
    // may only undo the last commits (device records are read again from
    // the device at the next sync). Every commit waiting for the disk caps a
    // whole fleet's writes at a few hundred a second.
    const TQKSQLResult mode = ExecFirst(QStringLiteral("PRAGMA journal_mode;"));
    if (mode.IsOk() && mode.GetRecord().value(0).toString().compare(QLatin1String("wal"), Qt::CaseInsensitive) == 0)
        return Exec(QStringLiteral("PRAGMA synchronous = NORMAL;"));
    return foreignKeys;
}

TQKSQLResult TQKSQLite::SetForeignKeysEnabled(bool enabled)
{
    return Exec(QStringLiteral("PRAGMA foreign_keys = ")
                + (enabled ? QStringLiteral("ON;") : QStringLiteral("OFF;")));
}

TQKSQLResult TQKSQLite::SetCacheSize(int kiB)
{
    return Exec(QStringLiteral("PRAGMA cache_size = -") + QString::number(kiB) + QLatin1Char(';'));
}

void TQKSQLite::SetLargeWriteCache(bool large)
{
    // A write larger than the cache spills its pages to the file before the
    // commit, and writes some of them twice. Shrinking the cache again
    // frees the pages above the usual size.
    SetCacheSize(std::max(m_lastingCacheKiB, large ? kSQLiteLargeWriteCacheKiB : kSQLitePageCacheKiB));
}

void TQKSQLite::SetLastingCache(int kiB)
{
    m_lastingCacheKiB = kiB;
    SetCacheSize(kiB > 0 ? kiB : kSQLitePageCacheKiB);
}

TQKSQLResult TQKSQLite::BeginTransaction()
{
    if (m_transactionHold)
        return TQKSQLResult::Failure(QStringLiteral("Failed to begin transaction: a transaction is already open"));
    if (m_writeGate && !m_writeGate->Acquire(kSQLiteBusyTimeoutMs))
        return TQKSQLResult::Failure(QStringLiteral("Failed to begin transaction: database is locked"));
    m_transactionHold = m_writeGate != nullptr;
    const TQKSQLResult begun = Exec(QStringLiteral("BEGIN EXCLUSIVE TRANSACTION;"));
    if (!begun.IsOk())
        ReleaseTransactionHold();
    return begun;
}

TQKSQLResult TQKSQLite::CommitTransaction()
{
    const TQKSQLResult committed = Exec(QStringLiteral("COMMIT TRANSACTION;"));
    // A failed commit leaves the transaction open: the gate stays with it
    // until the rollback.
    if (committed.IsOk())
        ReleaseTransactionHold();
    return committed;
}

TQKSQLResult TQKSQLite::RollbackTransaction()
{
    const TQKSQLResult rolledBack = TQKSQLBase::RollbackTransaction();
    ReleaseTransactionHold();
    return rolledBack;
}

int TQKSQLite::GetRowCount(QSqlQuery &query)
{
    const int position = query.at();
    const int count = query.last() ? query.at() + 1 : 0;
    query.seek(position);
    return count;
}

QString TQKSQLite::MakeValueExistsSQL(const QString &table, const QString &column)
{
    return QStringLiteral("SELECT ") + column + QStringLiteral(" FROM ") + table
           + QStringLiteral(" WHERE ") + column + QStringLiteral(" = ? LIMIT 1;");
}

QString TQKSQLite::MakeValueExistsStatement(const QString &table, const QString &column)
{
    return MakeValueExistsSQL(table, column);
}

TQKSQLResult TQKSQLite::CopyTable(const QString &sourceTable, const QString &targetTable)
{
    if (!IsPlainSqlIdentifier(sourceTable) || !IsPlainSqlIdentifier(targetTable))
        return TQKSQLResult::Failure(QStringLiteral("Invalid SQL name: ")
                                     + SqlNameForMessage(IsPlainSqlIdentifier(sourceTable) ? targetTable
                                                                                           : sourceTable));
    return Exec(QStringLiteral("CREATE TABLE ") + targetTable + QStringLiteral(" AS SELECT * FROM ")
                + sourceTable + QStringLiteral(";"));
}

QString TQKSQLite::MakeLimitClause(int limit, int offset)
{
    if (limit < 0 && offset < 0)
        return QString();
    QString clause;
    if (limit >= 0)
        clause = QStringLiteral(" LIMIT ") + QString::number(limit) + QStringLiteral(" ");
    else
        clause = QStringLiteral(" LIMIT 999999 ");
    if (offset >= 0)
        clause += QStringLiteral(" OFFSET ") + QString::number(offset) + QStringLiteral(" ");
    return clause;
}

QString TQKSQLite::MakeColumnDefinitionSQL(const TQKSQLTable &, const TQKSQLColumn &column,
                                           bool singlePrimaryKey, QStringList &)
{
    const int flags = column.GetFlags();
    QString sql = column.GetName() + QStringLiteral(" ")
                  + GetColumnTypeName(column.GetType(), static_cast<unsigned>(column.GetSize()))
                  + QStringLiteral(" ");
    if (flags & TQKSQLColumn::NotNull)
        sql += QStringLiteral("NOT NULL ");
    if (flags & TQKSQLColumn::Unique)
        sql += QStringLiteral("UNIQUE ");
    if (!column.GetDefaultValue().isEmpty())
        sql += QStringLiteral(" DEFAULT ") + column.GetDefaultValue() + QStringLiteral(" ");
    sql += QStringLiteral(" ") + column.GetExtra() + QStringLiteral(" ");
    if (singlePrimaryKey)
        sql += QStringLiteral("PRIMARY KEY ");
    if (flags & TQKSQLColumn::AutoIncrement)
        sql += QStringLiteral("AUTOINCREMENT ");
    return sql;
}

QString TQKSQLite::GetColumnTypeName(int type, unsigned size)
{
    switch (static_cast<unsigned>(type)) {
    case TQKSQLColumn::TypeInt: return QStringLiteral("INTEGER");
    case TQKSQLColumn::TypeBigInt: return QStringLiteral("INTEGER");
    case TQKSQLColumn::TypeBool: return QStringLiteral("BOOLEAN");
    case TQKSQLColumn::TypeReal: return QStringLiteral("REAL");
    case TQKSQLColumn::TypeText: return QStringLiteral("TEXT");
    case TQKSQLColumn::TypeVarchar:
        return size == 0 ? QStringLiteral("VARCHAR(MAX)")
                         : QStringLiteral("VARCHAR(") + QString::number(size) + QStringLiteral(")");
    case TQKSQLColumn::TypeBlob: return QStringLiteral("BLOB");
    case TQKSQLColumn::TypeDate: return QStringLiteral("DATE");
    case TQKSQLColumn::TypeTime: return QStringLiteral("TIME");
    case TQKSQLColumn::TypeDateTime: return QStringLiteral("DATETIME");
    default: return QStringLiteral("****UNKNOWN DATA TYPE****");
    }
}

QString TQKSQLite::GetConstraintKeyword(int flag)
{
    if (flag & TQKSQLColumn::NotNull)
        return QStringLiteral(" NOT NULL ");
    if (flag & TQKSQLColumn::Unique)
        return QStringLiteral(" UNIQUE ");
    if (flag & TQKSQLColumn::AutoIncrement)
        return QStringLiteral(" AUTOINCREMENT ");
    return QString();
}

int TQKSQLite::GetAddColumnConstraintMask()
{
    return 0xfffd;
}

} // namespace Database
} // namespace Quorvel
