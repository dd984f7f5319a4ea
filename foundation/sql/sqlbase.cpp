// SQL access layer: connection naming and set-up, statement runners and
// transactions. The schema statements and row writes are in sqlschema.cpp.
#include "foundation/sql/sqlbase.h"

#include "foundation/datafolder.h"
#include "foundation/sql/sqlidentifier.h"
#include "foundation/sql/sqlitewritegate.h"

#include <QFile>
#include <QSet>
#include <QSqlError>
#include <QSqlRecord>

#include <sys/stat.h>

namespace Quorvel {
namespace Database {

namespace {

// Connection names are unique within the process: naming and registration
// happen under one lock, and a name that a live object holds or that Qt still
// has registered is skipped. Without the skip, a counter that has wrapped
// would hand out the name of a long-lived connection, and Qt's addDatabase
// would silently replace (and so kill) that connection.
constexpr int kConnectionNumberLimit = 1000000; // numbers 0..999999

std::mutex &NameLock()
{
    static std::mutex lock;
    return lock;
}

QSet<QString> &LiveNames()
{
    static QSet<QString> names;
    return names;
}

int g_nextConnectionNumber = 0; // guarded by NameLock()

} // namespace

// Leaves an invalid QSqlDatabase behind the pointer, so that dereferencing it is defined; a
// connection name is taken only by SetSettings or CreateConnection.
TQKSQLBase::TQKSQLBase() : m_database(std::make_shared<QSqlDatabase>()) {}

// A constructor cannot return the set-up's result, so a failure is kept in m_setupError, and Open
// and the statement runners hand it back later.
TQKSQLBase::TQKSQLBase(const TQKSQLSettings &settings)
    : m_database(std::make_shared<QSqlDatabase>())
{
    std::lock_guard<std::mutex> locker(m_mutex);
    m_settings = settings;
    CreateConnectionLocked();
}

TQKSQLBase::~TQKSQLBase()
{
    ReleaseConnection();
}

// A number outside 0..999999 becomes 0. The number is only where the search starts: names in use
// are still skipped.
void TQKSQLBase::SetNextConnectionNumber(int number)
{
    std::lock_guard<std::mutex> locker(NameLock());
    g_nextConnectionNumber = (number >= 0 && number < kConnectionNumberLimit) ? number : 0;
}

/* Profile and connection */

TQKSQLResult TQKSQLBase::SetSettings(const TQKSQLSettings &settings)
{
    std::lock_guard<std::mutex> locker(m_mutex);
    m_settings = settings;
    return CreateConnectionLocked();
}

TQKSQLResult TQKSQLBase::CreateConnection()
{
    std::lock_guard<std::mutex> locker(m_mutex);
    return CreateConnectionLocked();
}

// Undoes CreateConnectionLocked. It must not take m_mutex, because CreateConnectionLocked calls it
// with that mutex held and one thread cannot lock a std::mutex twice.
void TQKSQLBase::ReleaseConnection()
{
    // The order matters: ConnectionClosing runs while the connection may still be open, then the
    // cached queries go, then the handle. Qt warns and breaks leftover queries if a connection is
    // removed while queries or QSqlDatabase objects still use it.
    ConnectionClosing();
    m_cachedQueries.clear();
    if (m_database) {
        if (m_database->isOpen())
            m_database->close();
        m_database.reset();
    }
    if (m_connectionName.isEmpty())
        return;
    std::lock_guard<std::mutex> nameLocker(NameLock());
    LiveNames().remove(m_connectionName);
    // Only a registration made by this object is removed: an object whose
    // set-up failed holds a name it never registered.
    if (m_registered && QSqlDatabase::contains(m_connectionName))
        QSqlDatabase::removeDatabase(m_connectionName);
    m_registered = false;
}

// The caller holds m_mutex. Drops the old connection, claims a fresh name, checks the profile and
// configures the database without opening it. Each failure found here is both returned and kept in
// m_setupError.
TQKSQLResult TQKSQLBase::CreateConnectionLocked()
{
    // Comes before nameLocker below, because ReleaseConnection locks NameLock() itself and would
    // otherwise lock it twice in one thread.
    ReleaseConnection();
    m_database = std::make_shared<QSqlDatabase>();
    m_setupError.clear();

    // Taken after m_mutex and held until ConfigureDatabase has returned. Code that holds
    // NameLock() must therefore not wait for m_mutex, or two threads could block each other.
    std::lock_guard<std::mutex> nameLocker(NameLock());
    const QString stem = m_settings.GetConnectionName().isEmpty()
                             ? QStringLiteral("TQKSQL")
                             : m_settings.GetConnectionName();
    QString name;
    // Tries each number at most once. With the stem "TQKSQL" and the counter at 999999 the
    // candidate is "TQKSQL999999", and if that is taken the next is "TQKSQL0".
    for (int tries = 0; tries < kConnectionNumberLimit; ++tries) {
        const int number = g_nextConnectionNumber;
        g_nextConnectionNumber = (number + 1) % kConnectionNumberLimit;
        const QString candidate = stem + QString::number(number);
        // The whole name is compared, since different stems can meet: "A1" with 2 and "A" with 12
        // both give "A12".
        if (!LiveNames().contains(candidate) && !QSqlDatabase::contains(candidate)) {
            name = candidate;
            break;
        }
    }
    if (name.isEmpty()) {
        m_connectionName.clear();
        m_setupError = QStringLiteral("No free database connection name");
        return TQKSQLResult::Failure(m_setupError);
    }
    m_connectionName = name;
    LiveNames().insert(name);

    const int type = m_settings.GetType();
    if (type != TQKSQLSettings::SQLite && type != TQKSQLSettings::MSSqlServer) {
        m_setupError = QStringLiteral("No database selected");
    } else if (m_settings.GetDatabaseName().isEmpty()) {
        m_setupError = QStringLiteral("Database name cannot be empty");
    } else if (m_settings.IsPasswordUnreadable()) {
        // Never try an empty password in place of one that cannot be read.
        m_setupError = QStringLiteral(
            "The stored database password cannot be read on this machine; enter it again");
    }
    if (!m_setupError.isEmpty())
        return TQKSQLResult::Failure(m_setupError);

    ConfigureDatabase(*m_database, m_settings, name);
    m_registered = QSqlDatabase::contains(name);
    return TQKSQLResult::Success();
}

TQKSQLSettings TQKSQLBase::GetSettings() const
{
    std::lock_guard<std::mutex> locker(m_mutex);
    return m_settings;
}

QString TQKSQLBase::GetConnectionName() const
{
    std::lock_guard<std::mutex> locker(m_mutex);
    return m_connectionName;
}

QString TQKSQLBase::GetSetupError() const
{
    std::lock_guard<std::mutex> locker(m_mutex);
    return m_setupError;
}

bool TQKSQLBase::FailIfNotSetUp(TQKSQLResult &result, const QString &query) const
{
    if (m_setupError.isEmpty())
        return false;
    result.SetError(m_setupError, query);
    return true;
}

// Locks m_mutex, so it must not be called from ConfigureDatabase, which runs with that mutex held.
void TQKSQLBase::SetSetupError(const QString &text)
{
    std::lock_guard<std::mutex> locker(m_mutex);
    m_setupError = text;
}

void TQKSQLBase::ConfigureDatabase(QSqlDatabase &, const TQKSQLSettings &, const QString &) {}

TQKSQLResult TQKSQLBase::PrepareOpenedConnection()
{
    return TQKSQLResult::Success();
}

TQKSQLResult TQKSQLBase::Open()
{
    TQKSQLResult result;
    if (FailIfNotSetUp(result, QString()))
        return result;
    // The file holds names, results and photos: private whatever the umask.
    // A file the settings file names outside its own folder is another
    // matter: that file may be written by an account that does not own the
    // file it names, so it is opened as it is (never made, its mode left).
    if (m_settings.IsDatabaseOutsideHome()) {
        const QString refused = CheckDatabaseFilesAsTheyAre(m_settings.GetDatabaseFilePath());
        if (!refused.isEmpty())
            return TQKSQLResult::Failure(refused);
        struct stat st {};
        // SQLite by default makes a missing file when it opens one, so a missing file is turned
        // away before open is called.
        if (::lstat(QFile::encodeName(m_settings.GetDatabaseFilePath()).constData(), &st) != 0)
            return TQKSQLResult::Failure(
                QStringLiteral("unable to open database file: it does not exist, and outside the data folder it "
                               "is not made"));
    } else if (m_settings.GetType() == TQKSQLSettings::SQLite) {
        const QString refused = KeepDatabaseFilesPrivate(m_settings.GetDatabaseName());
        if (!refused.isEmpty())
            return TQKSQLResult::Failure(refused);
    }
    if (m_database->isOpen())
        ConnectionClosing(); // opening again closes it first
    if (!m_database->open())
        return TQKSQLResult::Failure(m_database->lastError().text());
    result = PrepareOpenedConnection();
    if (!result.IsOk()) {
        // Closed so that EnsureOpen, which goes by isOpen, does not take a half-prepared
        // connection for a ready one.
        m_database->close();
        if (result.GetErrorText().isEmpty())
            result.SetError(QStringLiteral("Failed to prepare the database connection"), QString());
    }
    return result;
}

TQKSQLResult TQKSQLBase::EnsureOpen()
{
    if (m_setupError.isEmpty() && m_database->isOpen())
        return TQKSQLResult::Success();
    return Open();
}

// Keeps the name, the registration and the handle, unlike ReleaseConnection, so Open can be called
// again. The cached queries go first because they belong to the open connection.
void TQKSQLBase::Close()
{
    ConnectionClosing();
    m_cachedQueries.clear();
    if (m_database->isOpen())
        m_database->close();
}

bool TQKSQLBase::IsOpen() const
{
    return m_database && m_database->isOpen();
}

// Runs a statement that needs no table. It does not open a closed connection, and it replaces the
// precise error with one fixed message.
TQKSQLResult TQKSQLBase::CheckConnection()
{
    TQKSQLResult result = Exec(QStringLiteral("SELECT 1"));
    if (!result.IsOk())
        result.SetError(QStringLiteral("Database Connection is inactive"), QString());
    return result;
}

/* Statements */

QSqlQuery TQKSQLBase::PrepareQuery(const QString &statement)
{
    QSqlQuery query(*m_database);
    query.prepare(statement);
    return query;
}

QSqlQuery &TQKSQLBase::CachedQuery(const QString &statement)
{
    // A new statement makes an empty entry here and is prepared below. The returned reference
    // holds until the statement is prepared again or Close or ReleaseConnection empties the cache.
    std::unique_ptr<QSqlQuery> &query = m_cachedQueries[statement];
    // A statement that could not be prepared (the connection was not open,
    // a table was missing) or whose last run failed is prepared again.
    if (!query || query->lastError().isValid()) {
        query = std::make_unique<QSqlQuery>(*m_database);
        query->prepare(statement);
    }
    return *query;
}

namespace {

enum class eRunMode { Plain, First, Modify };

// Runs a statement not yet run; on SQLite a write waits its turn at the
// file's gate first (sqlitewritegate.h).
bool ExecInTurn(QSqlQuery &query, TQKSQLResult &result)
{
    TSQLiteWriteGate *gate = TSQLiteWriteGate::IsWriteStatement(query.lastQuery())
                                 ? TSQLiteWriteGate::OfDriver(query.driver())
                                 : nullptr;
    // A named object, so it lives until exec has returned; an unnamed one would end at this line's
    // semicolon.
    const TSQLiteWriteGateHold turn(gate, kSQLiteBusyTimeoutMs);
    if (turn.TimedOut()) {
        // These are SQLite's own words for a busy file. The query was not run and adds no error of
        // its own, so RunQuery keeps this one.
        result.SetError(QStringLiteral("database is locked"), query.lastQuery());
        return false;
    }
    return query.exec();
}

TQKSQLResult RunQuery(QSqlQuery &query, eRunMode mode)
{
    TQKSQLResult result;
    // A query already standing on a row has been run, so it is not run a second time.
    if (query.isValid() || ExecInTurn(query, result)) {
        switch (mode) {
        case eRunMode::Plain:
            result.SetResult(true);
            break;
        case eRunMode::First:
            if (query.first())
                result.SetRecordResult(query.record(), true);
            else
                result.SetRecordResult(query.record(), false);
            break;
        case eRunMode::Modify:
            // An update that matches no row gives 0 and a driver that cannot tell gives -1; both
            // count as nothing changed. A positive count may come with a row, such as one handed
            // back by an insert, and that row is then kept.
            if (query.numRowsAffected() <= 0)
                result.SetResult(false);
            else if (query.first())
                result.SetRecordResult(query.record(), true);
            else
                result.SetResult(true);
            break;
        }
    }
    // Checked after the switch because reading the first row can fail though exec succeeded.
    if (query.lastError().type() != QSqlError::NoError)
        result.SetError(query.lastError().text(), query.lastQuery());
    return result;
}

} // namespace

TQKSQLResult TQKSQLBase::ExecQuery(QSqlQuery &query)
{
    return RunQuery(query, eRunMode::Plain);
}

// For use after a loop over next(), which returns false both at the end of the rows and on an
// error; the query's lastError tells them apart.
TQKSQLResult TQKSQLBase::RowsRead(const QSqlQuery &query)
{
    if (query.lastError().type() != QSqlError::NoError)
        return TQKSQLResult::Failure(query.lastError().text());
    return TQKSQLResult::Success();
}

TQKSQLResult TQKSQLBase::ExecQueryFirst(QSqlQuery &query)
{
    return RunQuery(query, eRunMode::First);
}

TQKSQLResult TQKSQLBase::ExecQueryModify(QSqlQuery &query)
{
    return RunQuery(query, eRunMode::Modify);
}

namespace {

void BindInOrder(QSqlQuery &query, const QVariantList &values)
{
    for (const QVariant &value : values)
        query.addBindValue(value);
}

} // namespace

// Tests without opening anything, so a caller must have called Open or EnsureOpen before. The
// set-up error comes first because it tells why the connection cannot be open.
bool TQKSQLBase::ReadyToRun(const QString &statement, TQKSQLResult &result) const
{
    if (FailIfNotSetUp(result, statement))
        return false;
    if (!m_database->isOpen()) {
        result.SetError(QStringLiteral("Database connection is not open"), statement);
        return false;
    }
    return true;
}

bool TQKSQLBase::PrepareChecked(QSqlQuery &query, const QString &statement,
                                TQKSQLResult &result) const
{
    if (!ReadyToRun(statement, result))
        return false;
    // A statement that cannot be prepared (a syntax error, a locked schema)
    // is reported with its own error: binding values to it afterwards would
    // replace that error with "Parameter count mismatch".
    if (!query.prepare(statement)) {
        result.SetError(query.lastError().text(), statement);
        return false;
    }
    return true;
}

TQKSQLResult TQKSQLBase::Exec(const QString &statement, const QVariantList &values)
{
    TQKSQLResult result;
    QSqlQuery query(*m_database);
    if (!PrepareChecked(query, statement, result))
        return result;
    BindInOrder(query, values);
    return ExecQuery(query);
}

TQKSQLResult TQKSQLBase::ExecFirst(const QString &statement, const QVariantList &values)
{
    TQKSQLResult result;
    QSqlQuery query(*m_database);
    if (!PrepareChecked(query, statement, result))
        return result;
    BindInOrder(query, values);
    return ExecQueryFirst(query);
}

// Keeps the prepared statement between calls, which saves preparing it for each run. The text is
// the cache key, so values belong in the list: text that changes with each value would add an
// entry each time.
TQKSQLResult TQKSQLBase::ExecFirstCached(const QString &statement, const QVariantList &values)
{
    TQKSQLResult result;
    if (!ReadyToRun(statement, result))
        return result;
    QSqlQuery &query = CachedQuery(statement);
    if (query.lastError().isValid()) { // not prepared: its own error, not a binding's
        result.SetError(query.lastError().text(), statement);
        return result;
    }
    BindInOrder(query, values);
    result = ExecQueryFirst(query);
    // Comes after the result is filled. Left on its row, the query would still be valid, and
    // RunQuery would skip the next run and give the old row again; on SQLite it would also hold
    // its read lock.
    query.finish();
    return result;
}

TQKSQLResult TQKSQLBase::ExecModify(const QString &statement, const QVariantList &values)
{
    TQKSQLResult result;
    QSqlQuery query(*m_database);
    if (!PrepareChecked(query, statement, result))
        return result;
    BindInOrder(query, values);
    return ExecQueryModify(query);
}

/* Transactions */

TQKSQLResult TQKSQLBase::BeginTransaction()
{
    TQKSQLResult result;
    if (FailIfNotSetUp(result, QString()))
        return result;
    if (m_database->transaction())
        return TQKSQLResult::Success();
    return TQKSQLResult::Failure(QStringLiteral("Failed to begin transaction: ")
                                 + m_database->lastError().text());
}

TQKSQLResult TQKSQLBase::CommitTransaction()
{
    TQKSQLResult result;
    if (FailIfNotSetUp(result, QString()))
        return result;
    if (m_database->commit())
        return TQKSQLResult::Success();
    return TQKSQLResult::Failure(QStringLiteral("Failed to commit transaction: ")
                                 + m_database->lastError().text());
}

TQKSQLResult TQKSQLBase::RollbackTransaction()
{
    TQKSQLResult result;
    if (FailIfNotSetUp(result, QString()))
        return result;
    if (m_database->rollback())
        return TQKSQLResult::Success();
    return TQKSQLResult::Failure(m_database->lastError().text());
}

// Ends a transaction by the outcome of the work done in it. After good work and a good commit the
// caller gets work back, with any row in it. After failed work it gets work's error, once the
// rollback is done.
TQKSQLResult TQKSQLBase::EndTransaction(const TQKSQLResult &work)
{
    if (work.IsOk()) {
        TQKSQLResult commit = CommitTransaction();
        if (commit.IsOk())
            return work;
        // A failed commit can leave the transaction open (an exclusive lock on
        // SQLite, manual-commit mode over ODBC): roll it back, and report the
        // commit's error whatever the rollback says.
        RollbackTransaction();
        return commit;
    }
    TQKSQLResult rollback = RollbackTransaction();
    if (rollback.IsOk())
        return work;
    // Both errors are kept, the rollback's first: "R" from the rollback and "W" from the work give
    // "R - W".
    rollback.SetErrorText(rollback.GetErrorText() + QStringLiteral(" - ") + work.GetErrorText());
    return rollback;
}

/* Dialect operations: base bodies */

TQKSQLResult TQKSQLBase::SetForeignKeysEnabled(bool)
{
    return TQKSQLResult::Failure(QStringLiteral("Base class function does nothing"));
}

// QSqlQuery::size gives -1 when the driver cannot report a count, as with SQLite, so -1 does not
// mean an empty result.
int TQKSQLBase::GetRowCount(QSqlQuery &query)
{
    return query.size();
}

void TQKSQLBase::SetLargeWriteCache(bool)
{
}

void TQKSQLBase::SetLastingCache(int)
{
}

TQKSQLResult TQKSQLBase::ValueExists(const QString &table, const QString &column,
                                     const QString &value)
{
    // Names cannot be bound like values, so they go into the statement's text and have to be plain
    // identifiers. The message names the table if it is the bad one, otherwise the column.
    if (!IsPlainSqlIdentifier(table) || !IsPlainSqlIdentifier(column))
        return TQKSQLResult::Failure(QStringLiteral("Invalid SQL name: ")
                                     + SqlNameForMessage(IsPlainSqlIdentifier(table) ? column : table));
    const QString statement = MakeValueExistsStatement(table, column);
    if (statement.isEmpty())
        return TQKSQLResult::Failure(QStringLiteral("Base class function does nothing"));
    return ExecFirst(statement, {value});
}

QString TQKSQLBase::MakeValueExistsStatement(const QString &, const QString &)
{
    return QString();
}

QString TQKSQLBase::MakeLimitClause(int, int)
{
    return QString();
}

QString TQKSQLBase::MakeOrderedLimitClause(int limit, int offset, bool)
{
    // Ignores whether the statement is ordered. A dialect such as SQL Server's needs to know,
    // because its OFFSET clause is allowed only after ORDER BY.
    return MakeLimitClause(limit, offset);
}

// Puts the limit inside the statement's end: for "SELECT a FROM t; " the space and the semicolon
// are cut, the clause is added and the semicolon is put back. No space is added, so the clause has
// to bring its own.
QString TQKSQLBase::AppendLimitClause(const QString &statement, int limit, int offset)
{
    QString body = statement;
    while (!body.isEmpty() && body.at(body.size() - 1).isSpace())
        body.chop(1);
    const bool hadSemicolon = body.endsWith(QLatin1Char(';'));
    if (hadSemicolon)
        body.chop(1);
    body += MakeOrderedLimitClause(limit, offset, HasOuterOrderBy(body));
    if (hadSemicolon)
        body += QLatin1Char(';');
    return body;
}

QString TQKSQLBase::GetForeignKeyActionName(int action)
{
    switch (action) {
    case 0: return QStringLiteral("RESTRICT");
    case 1: return QStringLiteral("SET NULL");
    case 2: return QStringLiteral("SET DEFAULT");
    case 3: return QStringLiteral("CASCADE");
    default: return QString();
    }
}

int TQKSQLBase::GetAddColumnConstraintMask()
{
    return 0xffff;
}

QString TQKSQLBase::MakeFilteredUniqueIndexSQL(const QString &, const QString &)
{
    return QString();
}

QString TQKSQLBase::MakeColumnDefinitionSQL(const TQKSQLTable &, const TQKSQLColumn &, bool,
                                            QStringList &)
{
    return QString();
}

QString TQKSQLBase::MakeCreateTableSQL(const TQKSQLTable &table)
{
    const QString tableName = table.GetName();
    if (!IsPlainSqlIdentifier(tableName))
        return QStringLiteral("Invalid table name: ") + SqlNameForMessage(tableName);
    const QStringList &primaryKeys = table.GetPrimaryKeys();
    for (const QString &key : primaryKeys) {
        if (!IsPlainSqlIdentifier(key))
            return QStringLiteral("Invalid primary key: ") + SqlNameForMessage(key);
    }

    QString sql = QStringLiteral("CREATE TABLE ") + tableName + QStringLiteral(" (");
    const QList<TQKSQLColumn> &columns = table.GetColumns();
    if (columns.isEmpty())
        return sql;
    QStringList following;
    for (int i = 0; i < columns.size(); ++i) {
        const TQKSQLColumn &column = columns.at(i);
        if (!column.IsValid() || !IsPlainSqlIdentifier(column.GetName()))
            return QStringLiteral("Invalid column: ") + SqlNameForMessage(column.GetName());
        // A lone key is passed on to its own column's definition: with keys {"id"} the column "ID"
        // matches. With keys {"a", "b"} this is false for both columns, and the clause after the
        // loop names them instead.
        const bool singlePrimaryKey =
            primaryKeys.size() == 1
            && primaryKeys.first().compare(column.GetName(), Qt::CaseInsensitive) == 0;
        sql += MakeColumnDefinitionSQL(table, column, singlePrimaryKey, following);
        if (i + 1 < columns.size())
            sql += QStringLiteral(",");
    }
    // The leading comma relies on a column before it, which the early return for an empty column
    // list ensures.
    if (primaryKeys.size() >= 2)
        sql += QStringLiteral(", PRIMARY KEY (") + primaryKeys.join(QStringLiteral(", "))
               + QStringLiteral(") ");
    for (const TQKSQLForeignKey &key : table.GetForeignKeys()) {
        if (!key.IsValid() || !IsPlainSqlIdentifier(key.GetColumn())
            || !IsPlainSqlIdentifier(key.GetRefTable()) || !IsPlainSqlIdentifier(key.GetRefColumn()))
            return QStringLiteral("Invalid foreign key: ") + SqlNameForMessage(key.GetColumn());
        sql += QStringLiteral(",FOREIGN KEY (") + key.GetColumn() + QStringLiteral(") REFERENCES ")
               + key.GetRefTable() + QStringLiteral(" (") + key.GetRefColumn()
               + QStringLiteral(") ") + QStringLiteral("ON DELETE ")
               + GetForeignKeyActionName(key.GetOnDelete()) + QStringLiteral(" ")
               + QStringLiteral("ON UPDATE ") + GetForeignKeyActionName(key.GetOnUpdate())
               + QStringLiteral(" ");
    }
    sql += QStringLiteral(");");
    // One batch: the table first, then what has to follow it.
    for (const QString &statement : following)
        sql += QStringLiteral(" ") + statement;
    return sql;
}

TQKSQLResult TQKSQLBase::CreateTable(const TQKSQLTable &table)
{
    return Exec(MakeCreateTableSQL(table));
}

/* Outer ORDER BY detection */

bool HasOuterOrderBy(const QString &statement)
{
    // Counts open parentheses so that an ORDER BY inside them is passed over: in "SELECT a FROM
    // (SELECT b FROM t ORDER BY b) x" the depth is 1 at ORDER and the answer is false.
    int depth = 0;
    const int n = statement.size();
    int i = 0;
    auto isWordChar = [](QChar c) { return c.isLetterOrNumber() || c == QLatin1Char('_'); };
    while (i < n) {
        const QChar c = statement.at(i);
        // Quoted text and bracketed names are skipped whole. In 'it''s' the first literal ends at
        // the second quote and the third opens another, so the doubled quote needs no case of its
        // own.
        if (c == QLatin1Char('\'') || c == QLatin1Char('"') || c == QLatin1Char('[')) {
            const QChar close = (c == QLatin1Char('[')) ? QLatin1Char(']') : c;
            ++i;
            while (i < n && statement.at(i) != close)
                ++i;
            // Steps over the closing mark; without one, i is past the end and the outer loop
            // stops.
            ++i;
            continue;
        }
        if (c == QLatin1Char('(')) {
            ++depth;
        } else if (c == QLatin1Char(')')) {
            if (depth > 0)
                --depth;
        } else if (depth == 0 && (c == QLatin1Char('O') || c == QLatin1Char('o'))
                   && (i == 0 || !isWordChar(statement.at(i - 1)))
                   && statement.midRef(i, 5).compare(QLatin1String("ORDER"), Qt::CaseInsensitive) == 0
                   && (i + 5 >= n || !isWordChar(statement.at(i + 5)))) {
            // White space has to part the words, and a line break or several spaces will do. BY
            // must end there too: "ORDER BYTES" is not a match.
            int j = i + 5;
            while (j < n && statement.at(j).isSpace())
                ++j;
            if (j > i + 5 && statement.midRef(j, 2).compare(QLatin1String("BY"), Qt::CaseInsensitive) == 0
                && (j + 2 >= n || !isWordChar(statement.at(j + 2))))
                return true;
        }
        ++i;
    }
    return false;
}

} // namespace Database
} // namespace Quorvel
