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
#include <QList>
#include <QVariant>

#include <utility>
#include <vector>

#include "foundation/sql/sqlbase.h"
#include "foundation/sql/sqlitewritegate.h"

struct sqlite3;
struct sqlite3_stmt;

namespace Quorvel {
namespace Database {

class TQKSQLite;

/** A prepared statement of a connection's native handle, lent by
 *  TQKSQLite::LendStatement with its values bound; it goes back to the
 *  connection, reset, when the loan ends. Use it on the connection's own
 *  thread, and end the loan before the connection closes. */
class TSQLiteStatementLoan
{
public:
    TSQLiteStatementLoan() = default;
    TSQLiteStatementLoan(TSQLiteStatementLoan &&other) noexcept { *this = std::move(other); }
    TSQLiteStatementLoan &operator=(TSQLiteStatementLoan &&other) noexcept;
    TSQLiteStatementLoan(const TSQLiteStatementLoan &) = delete;
    TSQLiteStatementLoan &operator=(const TSQLiteStatementLoan &) = delete;
    ~TSQLiteStatementLoan() { End(); }

    /** The statement, ready to step; nullptr when it could not be made. */
    sqlite3_stmt *Get() const { return m_statement; }
    /** SQLite's message when the statement could not be made or bound. */
    const QString &Error() const { return m_error; }
    /** Gives the statement back now (Get is nullptr afterwards). */
    void End();

private:
    friend class TQKSQLite;
    TQKSQLite *m_owner = nullptr;
    quint64 m_id = 0;
    sqlite3_stmt *m_statement = nullptr;
    QString m_error;
};

/** Statements a connection keeps prepared for LendStatement at most. */
constexpr int kSQLiteMostKeptStatements = 32;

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
    /** Hands the page cache's memory back to the system while the
     *  connection waits for its next use; nothing without a native handle. */
    void ReleaseMemory();

    /** A value kept by Remember under key on this connection, or an invalid
     *  QVariant when there is none. Values are forgotten whenever the file
     *  may hold other rows or tables than when they were built: another
     *  connection has committed (PRAGMA data_version), this one has written
     *  or changed the schema, or the connection has been opened again.
     *  At most 64 are kept: a new one takes the place of the one asked for
     *  or kept longest ago. Only with a native handle (GetNativeHandle);
     *  never otherwise. */
    QVariant GetRemembered(const QString &key);
    /** The file's state as GetRemembered compares it: read it before the
     *  first read of what a value to Remember is built from. Empty without
     *  a native handle. */
    QByteArray FileState();
    /** Keeps value under key, built from the file in stateBefore (FileState
     *  read before it was built): only when the file is still in that
     *  state, so that a commit another connection made while the value was
     *  built is never taken for one it has seen. */
    void Remember(const QString &key, const QVariant &value, const QByteArray &stateBefore);

    /** A value kept by Keep under key on this connection, or an invalid
     *  QVariant. Values last while the connection stays open, whatever the
     *  file holds: for what depends only on the connection (statement
     *  texts, say). At most 64; the 65th starts the keep afresh. */
    QVariant GetKept(const QString &key) const { return m_kept.value(key); }
    void Keep(const QString &key, const QVariant &value);

    /** A statement of sql on the native handle (GetNativeHandle) with values
     *  bound as Qt's driver binds them, by position. The statement is kept
     *  on the connection after the loan, prepared and with its values
     *  bound: the next loan of the same text only binds the values that
     *  differ (a value SQLite planned with makes it plan again when it
     *  changes). At most kSQLiteMostKeptStatements are kept, the one used
     *  longest ago going first; all go when the connection closes or opens
     *  again. A schema change is SQLite's to notice: it prepares the
     *  statement again at its next step. Without a native handle, or when
     *  SQLite refuses the text or a value, the loan holds no statement and
     *  gives the reason. */
    TSQLiteStatementLoan LendStatement(const QString &sql, const QList<QVariant> &values);

    /** The SELECT text ValueExists runs. */
    static QString MakeValueExistsSQL(const QString &table, const QString &column);

protected:
    void ConnectionClosing() override;
    /** SELECT column FROM table WHERE column = ? LIMIT 1 */
    QString MakeValueExistsStatement(const QString &table, const QString &column) override;
    void ConfigureDatabase(QSqlDatabase &database, const TQKSQLSettings &settings,
                           const QString &connectionName) override;
    TQKSQLResult PrepareOpenedConnection() override;
    QString MakeColumnDefinitionSQL(const TQKSQLTable &table, const TQKSQLColumn &column,
                                    bool singlePrimaryKey, QStringList &followingStatements) override;

private:
    friend class TSQLiteStatementLoan;
    struct TKeptStatement
    {
        quint64 id = 0;
        QString sql;
        sqlite3_stmt *statement = nullptr;
        QList<QVariant> bound; // the values bound now
        bool lent = false;
        quint64 lastUse = 0;
    };

    void ReleaseTransactionHold();
    void GiveBack(quint64 id, sqlite3_stmt *statement);
    void FinalizeKeptStatements();

    TQKSQLResult SetCacheSize(int kiB);

    TSQLiteWriteGate *m_writeGate = nullptr;
    bool m_transactionHold = false;
    int m_lastingCacheKiB = 0;
    // What GetRemembered gives, and the file's state when it was kept
    // (empty: nothing kept).
    QHash<QString, QVariant> m_remembered;
    QStringList m_rememberedOrder; // its keys, the one used longest ago first
    QByteArray m_rememberedState;
    quint64 m_opened = 0; // times the connection has opened, in FileState
    // What GetKept gives.
    QHash<QString, QVariant> m_kept;
    // LendStatement's statements, all of the handle m_keptHandle.
    std::vector<TKeptStatement> m_keptStatements;
    sqlite3 *m_keptHandle = nullptr;
    quint64 m_keptCounter = 0;
};

} // namespace Database
} // namespace Quorvel
