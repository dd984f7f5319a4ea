// SQL access layer: one named connection of the Qt SQL library with statement
// execution, transactions, schema statements, row writes by key, and the
// operations in which the SQLite and SQL Server dialects differ.
//
// Every owner of database access (the server object, each device and web
// connection, the device manager, the event logger, the controller's
// connection attempts) holds its own object and so its own connection; an
// object is used by one thread at a time. Dialects: TQKSQLite (sqlite.h),
// TQKSQLMS (sqlms.h); TQKSQLDummy (sqldummy.h) stands in when the profile
// names no usable database. Nothing throws: fallible calls return a
// TQKSQLResult.
//
// Values always travel as bound values. Table, column and index names come
// from the program's own constants and are checked as plain identifiers
// before any of them is written into statement text (IsPlainSqlIdentifier);
// a name that fails the check makes the call fail without touching the
// database.
#pragma once

#include "foundation/sql/sqlresult.h"
#include "foundation/sql/sqlsettings.h"
#include "foundation/sql/sqltable.h"
#include "foundation/sql/sqlvaluemap.h"

#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>
#include <QStringList>
#include <QVariantList>

#include <map>
#include <memory>
#include <mutex>

class QSqlRecord;

namespace Quorvel {
namespace Database {

class TQKSQLBase
{
public:
    /** Unconfigured: no connection name, no driver, default profile. */
    TQKSQLBase();
    /** Copies the profile and creates the connection; the result of that is
     *  kept only as the object's set-up error (GetSetupError). */
    explicit TQKSQLBase(const TQKSQLSettings &settings);
    /** Closes the connection and unregisters its name. */
    virtual ~TQKSQLBase();

    TQKSQLBase(const TQKSQLBase &) = delete;
    TQKSQLBase &operator=(const TQKSQLBase &) = delete;

    /* Profile and connection */

    /** Replaces the profile and re-creates the connection under a new name;
     *  the connection has to be opened again. */
    TQKSQLResult SetSettings(const TQKSQLSettings &settings);
    /** (Re)creates the connection from the current profile: a new name made
     *  of the profile's name (or "TQKSQL") and a process-wide counter that
     *  wraps to 0 after 999999, skipping every name that is still in use.
     *  Errors: "No database selected" (type Unknown or out of range),
     *  "Database name cannot be empty", and a password that cannot be read
     *  on this machine. */
    TQKSQLResult CreateConnection();
    TQKSQLSettings GetSettings() const;
    /** The name under which the connection is registered with Qt; empty
     *  before the first CreateConnection. */
    QString GetConnectionName() const;
    /** The error of the last connection set-up; empty when it succeeded.
     *  While it is set, opening and every statement fail with this text. */
    QString GetSetupError() const;
    /** Shares the connection handle (callers may build their own queries). */
    std::shared_ptr<QSqlDatabase> GetDatabase() const { return m_database; }

    TQKSQLResult Open();
    /** Ok at once when already open, else Open. */
    TQKSQLResult EnsureOpen();
    void Close();
    bool IsOpen() const;
    /** Runs "SELECT 1"; "Database Connection is inactive" when that fails. */
    TQKSQLResult CheckConnection();

    /* Statements */

    /** A query on this connection with the statement prepared; preparation
     *  errors show when it is executed. */
    QSqlQuery PrepareQuery(const QString &statement);
    /** A query on this connection prepared with the statement the first
     *  time it is asked for and kept for reuse until the connection is
     *  closed or re-created: a statement run again and again is prepared
     *  once. Bind every placeholder by position, run it and finish it before
     *  the statement is asked for again. */
    QSqlQuery &CachedQuery(const QString &statement);
    /** Prepare, bind the values in order (to "?" and named placeholders
     *  alike), run. */
    TQKSQLResult Exec(const QString &statement, const QVariantList &values = QVariantList());
    /** As Exec, then the first row: record and result true, or the column
     *  set and result false when there is no row. */
    TQKSQLResult ExecFirst(const QString &statement, const QVariantList &values = QVariantList());
    /** As ExecFirst, on the statement's CachedQuery: for the reads every
     *  device session makes at each poll cycle. */
    TQKSQLResult ExecFirstCached(const QString &statement, const QVariantList &values = QVariantList());
    /** As Exec, then result true only when rows were affected. */
    TQKSQLResult ExecModify(const QString &statement, const QVariantList &values = QVariantList());
    /** The same three for a query that is already prepared and bound. */
    static TQKSQLResult ExecQuery(QSqlQuery &query);
    static TQKSQLResult ExecQueryFirst(QSqlQuery &query);
    static TQKSQLResult ExecQueryModify(QSqlQuery &query);
    /** After a loop over a query's rows (next() gave false): success when
     *  that was the end of the rows, the failure when a step failed (a
     *  full disk or temporary folder, a file size limit...), which ends
     *  the loop the same way. */
    static TQKSQLResult RowsRead(const QSqlQuery &query);

    /* Transactions */

    /** Commits when work is ok, else rolls back. A failed rollback after a
     *  failed work joins both texts (rollback - work); a failed commit is
     *  rolled back and its own error returned. */
    virtual TQKSQLResult EndTransaction(const TQKSQLResult &work);
    virtual TQKSQLResult BeginTransaction();
    virtual TQKSQLResult CommitTransaction();
    virtual TQKSQLResult RollbackTransaction();

    /* Dialect operations */

    /** Switches foreign-key enforcement; the base fails with "Base class
     *  function does nothing". */
    virtual TQKSQLResult SetForeignKeysEnabled(bool enabled);
    /** Lets the connection cache more pages for a large write (true), or
     *  gives them back (false). The base does nothing. */
    virtual void SetLargeWriteCache(bool large);
    /** Gives the connection a page cache of kiB for as long as it is open
     *  (a connection that writes most of the file's transactions keeps the
     *  pages they touch), smaller than the usual one too; SetLargeWriteCache
     *  then never shrinks it below. The base does nothing. */
    virtual void SetLastingCache(int kiB);
    /** The number of rows of an executed SELECT; the position is kept. */
    virtual int GetRowCount(QSqlQuery &query);
    /** Whether a row whose column equals value exists (value bound): the
     *  answer is true for any found row, whatever its value reads as. Runs
     *  the dialect's MakeValueExistsStatement; fails with "Base class
     *  function does nothing" where the dialect has none. */
    TQKSQLResult ValueExists(const QString &table, const QString &column, const QString &value);
    virtual TQKSQLResult CopyTable(const QString &sourceTable, const QString &targetTable);
    /** The paging tail for a SELECT (negative = not given). On SQL Server it
     *  is valid only after an ORDER BY: use AppendLimitClause or
     *  MakeOrderedLimitClause where the statement may have none. */
    virtual QString MakeLimitClause(int limit, int offset);
    /** MakeLimitClause, preceded on SQL Server by " ORDER BY (SELECT NULL) "
     *  when hasOrderBy is false and there is a paging clause at all. */
    virtual QString MakeOrderedLimitClause(int limit, int offset, bool hasOrderBy);
    /** The statement with the paging clause appended (before a final ";"),
     *  with the ORDER BY that SQL Server needs when the statement has no
     *  ORDER BY of its own at the outer level. */
    QString AppendLimitClause(const QString &statement, int limit, int offset);
    virtual TQKSQLResult RenameTable(const QString &oldName, const QString &newName);
    virtual TQKSQLResult RenameColumn(const QString &table, const QString &oldName,
                                      const QString &newName);
    /** The CREATE TABLE text (on SQL Server possibly followed by the table's
     *  filtered unique indexes in the same batch); "Invalid column: " or
     *  "Invalid foreign key: " + name in place of it for a bad definition.
     *  The dialect writes each column (MakeColumnDefinitionSQL), the rest is
     *  the same for all. Run the text with Exec (or use CreateTable). */
    virtual QString MakeCreateTableSQL(const TQKSQLTable &table);
    /** Exec of MakeCreateTableSQL. */
    TQKSQLResult CreateTable(const TQKSQLTable &table);
    virtual QString GetColumnTypeName(int type, unsigned size) = 0;
    /** 0 "RESTRICT", 1 "SET NULL", 2 "SET DEFAULT", 3 "CASCADE", else "". */
    virtual QString GetForeignKeyActionName(int action);
    /** The keyword of one constraint bit (with surrounding blanks). */
    virtual QString GetConstraintKeyword(int flag) = 0;
    /** The constraint bits an ALTER TABLE ... ADD may write: 0xffff. */
    virtual int GetAddColumnConstraintMask();

    /** The tables whose constraints SetForeignKeysEnabled switches on a
     *  server database (the schema's own tables, in this order). SQLite
     *  switches enforcement for the whole connection and ignores the list. */
    void SetSchemaTables(const QStringList &tables) { m_schemaTables = tables; }
    QStringList GetSchemaTables() const { return m_schemaTables; }

    /* Schema statements */

    TQKSQLResult DropTable(const QString &table);
    TQKSQLResult DropColumn(const QString &table, const QString &column);
    /** ALTER TABLE ... ADD with the column's type, its constraint keywords
     *  (masked by GetAddColumnConstraintMask), its default and a reference
     *  when key is valid; with a default, every existing row is then given
     *  it. */
    TQKSQLResult AddColumn(const QString &table, const TQKSQLColumn &column,
                           const TQKSQLForeignKey &key = TQKSQLForeignKey());
    /** The statements AddColumn runs, in order: the ALTER TABLE, the UPDATE
     *  that gives existing rows the default (when there is one) and, on a
     *  dialect that needs it, the filtered unique index. Empty when a name is
     *  not a plain identifier. */
    QStringList MakeAddColumnSQL(const QString &table, const TQKSQLColumn &column,
                                 const TQKSQLForeignKey &key = TQKSQLForeignKey());
    /** The dialect's keywords for bits 1, 2 and 4 of flags, in that order. */
    QStringList GetConstraintKeywords(int flags);
    /** Whether a user table of that name exists, ignoring case; otherwise the
     *  error "Table " + table + " not found". */
    TQKSQLResult TableExists(const QString &table);
    /** Column names of a table (SQLite only); empty on failure. */
    QStringList GetTableColumnNames(const QString &table);

    /* Rows */

    /** Writes one row by key: UPDATE when a row with keyColumn = keyValue
     *  exists (the key itself is never updated), else INSERT (with the key
     *  first when insertKey). Every value is bound; an empty value is
     *  stored as NULL. fields loses its pairs named keyColumn. */
    TQKSQLResult InsertOrUpdate(const QString &table, TQKSQLFieldList &fields,
                                const QString &keyColumn, const QString &keyValue,
                                bool insertKey);
    TQKSQLResult InsertOrUpdateMap(const QString &table, const TQKSQLValueMap &valueMap,
                                   const QString &keyColumn, const QString &keyValue,
                                   bool insertKey);
    /** Field names lower-cased, values as text. */
    static TQKSQLValueMap RecordToValueMap(const QSqlRecord &record);
    static TQKSQLValueMap QueryToValueMap(const QSqlQuery &query);

    /* Test seam */

    /** Sets the number the next connection name is tried with (0..999999).
     *  Tests use it to reach the counter's wrap. */
    static void SetNextConnectionNumber(int number);

protected:
    /** Registers the connection under name with the dialect's driver and
     *  fills it from the profile. Runs while the object's and the process's
     *  naming locks are held: it must not call back into SetSettings or
     *  CreateConnection. The base does nothing. */
    virtual void ConfigureDatabase(QSqlDatabase &database, const TQKSQLSettings &settings,
                                   const QString &connectionName);
    /** Runs once a connection has opened (a dialect switches on what every
     *  connection needs, e.g. SQLite's foreign keys). A failure closes the
     *  connection and fails Open. The base does nothing. */
    virtual TQKSQLResult PrepareOpenedConnection();
    /** Runs before the connection is closed, opened again or replaced (not
     *  from the destructor: a dialect's own destructor does its part): a
     *  dialect lets go of what it holds on the connection. The base does
     *  nothing. */
    virtual void ConnectionClosing() {}
    /** True for a dialect that writes UNIQUE on a nullable column as a
     *  filtered unique index (NULLs not counted) instead of a constraint. */
    virtual bool WritesNullableUniqueAsIndex() const { return false; }
    /** The one-row SELECT of ValueExists (names already checked, the value
     *  bound as its one parameter); empty in the base. */
    virtual QString MakeValueExistsStatement(const QString &table, const QString &column);
    /** The statement that makes a nullable column unique apart from NULLs. */
    virtual QString MakeFilteredUniqueIndexSQL(const QString &table, const QString &column);
    /** One column's definition inside CREATE TABLE, its name already
     *  checked; singlePrimaryKey when it is the table's only key column. A
     *  statement that has to follow the table goes to followingStatements.
     *  The base writes nothing. */
    virtual QString MakeColumnDefinitionSQL(const TQKSQLTable &table, const TQKSQLColumn &column,
                                            bool singlePrimaryKey, QStringList &followingStatements);

    /** Fails result with the set-up error when there is one. */
    bool FailIfNotSetUp(TQKSQLResult &result, const QString &query) const;
    /** Marks the connection as unusable: Open and every statement fail with
     *  this text. */
    void SetSetupError(const QString &text);

    /** False, with the error in result, when the connection was not set
     *  up or is not open. */
    bool ReadyToRun(const QString &statement, TQKSQLResult &result) const;
    /** Prepares statement on query; false with the error in result when
     *  the object is not set up or the statement cannot be prepared. */
    bool PrepareChecked(QSqlQuery &query, const QString &statement, TQKSQLResult &result) const;

private:
    TQKSQLResult CreateConnectionLocked();
    void ReleaseConnection();

    std::shared_ptr<QSqlDatabase> m_database;
    QString m_connectionName;
    TQKSQLSettings m_settings;
    mutable std::mutex m_mutex; // held while the profile is replaced and the connection re-created
    QString m_setupError;
    bool m_registered = false; // this object registered m_connectionName with Qt
    QStringList m_schemaTables;
    // Prepared statements of CachedQuery; emptied before the connection closes.
    std::map<QString, std::unique_ptr<QSqlQuery>> m_cachedQueries;
};

/** True when the statement has an ORDER BY outside parentheses, quotes and
 *  brackets (the ORDER BY of the outer SELECT). */
bool HasOuterOrderBy(const QString &statement);

} // namespace Database
} // namespace Quorvel
