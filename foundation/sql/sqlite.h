// SQLite dialect of the SQL access layer: a local database file through Qt's
// "QSQLITE" driver.
//
// Supplies what SQLite does differently from the base: foreign keys by
// PRAGMA (switched on for every connection as it opens), transactions begun
// with "BEGIN EXCLUSIVE TRANSACTION;" so that while one is open no other
// connection of either program writes the file, LIMIT/OFFSET paging, the
// CREATE TABLE text, type names and constraint keywords. UNIQUE is never
// written by ALTER TABLE ... ADD (SQLite cannot add a unique column).
#pragma once

#include <QHash>
#include <QVariant>

#include "foundation/sql/sqlbase.h"
#include "foundation/sql/sqlitewritegate.h"

struct sqlite3;

namespace Quorvel {
namespace Database {

/** The page cache of each connection (PRAGMA cache_size), in KiB. */
constexpr int kSQLitePageCacheKiB = 512;
/** The page cache while a connection makes a large write, in KiB. */
constexpr int kSQLiteLargeWriteCacheKiB = 2048;
/** The page cache of the connection that writes the device logs, in KiB:
 *  each stored row touches a page of the log table and of each of its
 *  indexes, and a group commit of a thousand rows touches thousands. */
constexpr int kSQLiteLogWriterCacheKiB = 65536;

class TQKSQLite : public TQKSQLBase
{
public:
    /** The profile's databaseName is the database file path. */
    explicit TQKSQLite(const TQKSQLSettings &settings);
    ~TQKSQLite() override;

    /** "PRAGMA foreign_keys = ON;" or "... OFF;" (a no-op inside a
     *  transaction, as SQLite defines it). */
    TQKSQLResult SetForeignKeysEnabled(bool enabled) override;
    void SetLargeWriteCache(bool large) override;
    void SetLastingCache(int kiB) override;
    /** "BEGIN EXCLUSIVE TRANSACTION;", after waiting for the file's write
     *  gate (sqlitewritegate.h), which the transaction holds until its
     *  commit or rollback. */
    TQKSQLResult BeginTransaction() override;
    /** "COMMIT TRANSACTION;" */
    TQKSQLResult CommitTransaction() override;
    TQKSQLResult RollbackTransaction() override;
    int GetRowCount(QSqlQuery &query) override;
    /** "CREATE TABLE target AS SELECT * FROM source;" */
    TQKSQLResult CopyTable(const QString &sourceTable, const QString &targetTable) override;
    /** " LIMIT n " (" LIMIT 999999 " when only an offset is given), then
     *  " OFFSET m "; empty when both are negative. */
    QString MakeLimitClause(int limit, int offset) override;
    QString GetColumnTypeName(int type, unsigned size) override;
    QString GetConstraintKeyword(int flag) override;
    /** 0xfffd: no UNIQUE on ADD COLUMN. */
    int GetAddColumnConstraintMask() override;

    /** The open connection's handle for SQLite's own interface, with this
     *  program's SQL functions on it (sqlitenative.h); nullptr when Qt's
     *  driver runs on another SQLite library or the connection is closed.
     *  Valid until the connection closes. */
    sqlite3 *GetNativeHandle() const;

    /** A value kept by Remember under key on this connection, or an invalid
     *  QVariant when there is none. Values are forgotten whenever the file
     *  may hold other rows or tables than when they were kept: another
     *  connection has committed (PRAGMA data_version), this one has written
     *  or changed the schema, or the connection has been opened again.
     *  Only with a native handle (GetNativeHandle); never otherwise. */
    QVariant GetRemembered(const QString &key);
    void Remember(const QString &key, const QVariant &value);

    /** The SELECT text ValueExists runs. */
    static QString MakeValueExistsSQL(const QString &table, const QString &column);

protected:
    /** SELECT column FROM table WHERE column = ? LIMIT 1 */
    QString MakeValueExistsStatement(const QString &table, const QString &column) override;
    void ConfigureDatabase(QSqlDatabase &database, const TQKSQLSettings &settings,
                           const QString &connectionName) override;
    TQKSQLResult PrepareOpenedConnection() override;
    QString MakeColumnDefinitionSQL(const TQKSQLTable &table, const TQKSQLColumn &column,
                                    bool singlePrimaryKey, QStringList &followingStatements) override;

private:
    void ReleaseTransactionHold();
    TQKSQLResult SetCacheSize(int kiB);

    TSQLiteWriteGate *m_writeGate = nullptr;
    bool m_transactionHold = false;
    int m_lastingCacheKiB = 0;
    // What GetRemembered gives, and the file's state when it was kept
    // (empty: nothing kept).
    QHash<QString, QVariant> m_remembered;
    QByteArray m_rememberedState;
    // The file's state as GetRemembered compares it; empty without a native
    // handle.
    QByteArray ReadFileState();
};

} // namespace Database
} // namespace Quorvel
