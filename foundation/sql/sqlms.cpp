// SQL Server dialect of the SQL access layer.
#include "foundation/sql/sqlms.h"

#include "foundation/sql/sqlidentifier.h"

namespace Quorvel {
namespace Database {

namespace {

TQKSQLResult InvalidName(const QString &name)
{
    return TQKSQLResult::Failure(QStringLiteral("Invalid SQL name: ") + SqlNameForMessage(name));
}

// The first name that is not a plain identifier, or a null text.
QString FirstBadName(const QStringList &names)
{
    for (const QString &name : names) {
        if (!IsPlainSqlIdentifier(name))
            return name.isNull() ? QStringLiteral("") : name;
    }
    return QString();
}

} // namespace

TQKSQLMS::TQKSQLMS(const TQKSQLSettings &settings)
{
    SetSettings(settings);
}

TQKSQLMS::~TQKSQLMS() = default;

/* Connection */

QString TQKSQLMS::BraceQuote(const QString &value)
{
    QString escaped = value;
    escaped.replace(QLatin1Char('}'), QStringLiteral("}}"));
    return QLatin1Char('{') + escaped + QLatin1Char('}');
}

QString TQKSQLMS::MakeConnectionText(const TQKSQLSettings &settings)
{
    // Every value is brace-quoted so that a ";" or "=" in a host or database
    // name cannot end the value and add attributes of its own.
    const QString portPart = settings.GetPort() == 0
                                 ? QString()
                                 : QStringLiteral(",") + QString::number(settings.GetPort());
    return QStringLiteral("DRIVER={SQL SERVER};SERVER=")
           + BraceQuote(settings.GetAddress() + portPart) + QStringLiteral(";DATABASE=")
           + BraceQuote(settings.GetDatabaseName()) + QStringLiteral(";");
}

void TQKSQLMS::ConfigureDatabase(QSqlDatabase &database, const TQKSQLSettings &settings,
                                 const QString &connectionName)
{
    database = QSqlDatabase::addDatabase(QStringLiteral("QODBC"), connectionName);
    database.setDatabaseName(MakeConnectionText(settings));
    // Qt's ODBC driver appends ";UID=" + user and ";PWD=" + password to the
    // connection text as given, so they are handed over brace-quoted too.
    // The last of them also ends with ";": FreeTDS keeps the closing brace
    // of a braced value that ends the text. The password stays out of the
    // connection text held by the handle.
    const bool hasUser = !settings.GetUserName().isEmpty();
    const bool hasPassword = !settings.GetPassword().isEmpty();
    if (hasUser)
        database.setUserName(BraceQuote(settings.GetUserName())
                             + (hasPassword ? QString() : QStringLiteral(";")));
    if (hasPassword)
        database.setPassword(BraceQuote(settings.GetPassword()) + QStringLiteral(";"));
}

/* Constraints */

QStringList TQKSQLMS::MakeConstraintSwitchSQL(bool enabled, const QStringList &tables)
{
    QStringList statements;
    if (!FirstBadName(tables).isNull())
        return statements;
    for (const QString &table : tables) {
        statements.append(QStringLiteral("ALTER TABLE ") + table
                          + (enabled ? QStringLiteral(" WITH CHECK CHECK CONSTRAINT ALL;")
                                     : QStringLiteral(" NOCHECK CONSTRAINT ALL;")));
    }
    return statements;
}

TQKSQLResult TQKSQLMS::SetForeignKeysEnabled(bool enabled)
{
    TQKSQLResult result;
    if (FailIfNotSetUp(result, QString()))
        return result;
    const QStringList wanted = GetSchemaTables();
    const QString bad = FirstBadName(wanted);
    if (!bad.isNull())
        return InvalidName(bad);
    if (wanted.isEmpty())
        return TQKSQLResult::Failure(QStringLiteral("No schema tables are set for switching constraints"));
    if (!IsOpen())
        return TQKSQLResult::Failure(QStringLiteral("Database is not open"));
    // Only the schema's own tables that exist: a new database has none yet,
    // and tables of other applications in the same database are left alone.
    const QStringList existing = GetDatabase()->tables(QSql::Tables);
    QStringList tables;
    for (const QString &table : wanted) {
        if (existing.contains(table, Qt::CaseInsensitive))
            tables.append(table);
    }
    result.SetResult(true);
    for (const QString &statement : MakeConstraintSwitchSQL(enabled, tables)) {
        result = Exec(statement);
        if (!result.IsOk())
            return result;
    }
    return result;
}

/* Rows and paging */

int TQKSQLMS::GetRowCount(QSqlQuery &query)
{
    const int position = query.at();
    const int count = query.last() ? query.at() + 1 : 0;
    query.seek(position);
    return count;
}

QString TQKSQLMS::MakeValueExistsSQL(const QString &table, const QString &column)
{
    return QStringLiteral("SELECT TOP 1 ") + column + QStringLiteral(" FROM ") + table
           + QStringLiteral(" WHERE ") + column + QStringLiteral(" = ?;");
}

QString TQKSQLMS::MakeValueExistsStatement(const QString &table, const QString &column)
{
    return MakeValueExistsSQL(table, column);
}

QString TQKSQLMS::MakeLimitClause(int limit, int offset)
{
    if (limit < 0 && offset < 0)
        return QString();
    QString clause = offset >= 0
                         ? QStringLiteral(" OFFSET ") + QString::number(offset) + QStringLiteral(" ROWS ")
                         : QStringLiteral(" OFFSET 0 ROWS ");
    if (limit >= 0)
        clause += QStringLiteral(" FETCH NEXT ") + QString::number(limit)
                  + QStringLiteral(" ROWS ONLY ");
    return clause;
}

QString TQKSQLMS::MakeOrderedLimitClause(int limit, int offset, bool hasOrderBy)
{
    const QString clause = MakeLimitClause(limit, offset);
    // OFFSET/FETCH is only allowed after an ORDER BY; this one keeps the
    // rows in the order the server reads them.
    if (clause.isEmpty() || hasOrderBy)
        return clause;
    return QStringLiteral(" ORDER BY (SELECT NULL) ") + clause;
}

/* Renames */

QString TQKSQLMS::MakeRenameTableSQL(const QString &oldName, const QString &newName)
{
    return QStringLiteral("sp_rename '") + oldName + QStringLiteral("', '") + newName
           + QStringLiteral("';");
}

QString TQKSQLMS::MakeRenameColumnSQL(const QString &table, const QString &oldName,
                                      const QString &newName)
{
    return QStringLiteral("sp_rename '") + table + QStringLiteral(".") + oldName
           + QStringLiteral("','") + newName + QStringLiteral("','COLUMN';");
}

TQKSQLResult TQKSQLMS::RenameTable(const QString &oldName, const QString &newName)
{
    const QString bad = FirstBadName({oldName, newName});
    if (!bad.isNull())
        return InvalidName(bad);
    return Exec(MakeRenameTableSQL(oldName, newName));
}

TQKSQLResult TQKSQLMS::RenameColumn(const QString &table, const QString &oldName,
                                    const QString &newName)
{
    const QString bad = FirstBadName({table, oldName, newName});
    if (!bad.isNull())
        return InvalidName(bad);
    return Exec(MakeRenameColumnSQL(table, oldName, newName));
}

/* Table definitions */

QString TQKSQLMS::MakeFilteredUniqueIndexText(const QString &table, const QString &column)
{
    return QStringLiteral("CREATE UNIQUE INDEX UX_") + table + QStringLiteral("_") + column
           + QStringLiteral(" ON ") + table + QStringLiteral(" (") + column
           + QStringLiteral(") WHERE ") + column + QStringLiteral(" IS NOT NULL;");
}

QString TQKSQLMS::MakeFilteredUniqueIndexSQL(const QString &table, const QString &column)
{
    return MakeFilteredUniqueIndexText(table, column);
}

QString TQKSQLMS::MakeColumnDefinitionSQL(const TQKSQLTable &table, const TQKSQLColumn &column,
                                          bool singlePrimaryKey, QStringList &followingStatements)
{
    const int flags = column.GetFlags();
    const bool inPrimaryKey = table.GetPrimaryKeys().contains(column.GetName(), Qt::CaseInsensitive);
    // SQL Server lets only one NULL pass a UNIQUE constraint; a nullable
    // unique column gets a filtered index instead, so that, as on SQLite,
    // any number of rows may leave it empty.
    const bool nullable = !(flags & (TQKSQLColumn::NotNull | TQKSQLColumn::AutoIncrement))
                          && !inPrimaryKey;
    QString sql = column.GetName() + QStringLiteral(" ")
                  + GetColumnTypeName(column.GetType(), static_cast<unsigned>(column.GetSize()))
                  + QStringLiteral(" ");
    if (flags & TQKSQLColumn::NotNull)
        sql += QStringLiteral("NOT NULL ");
    if (flags & TQKSQLColumn::Unique) {
        if (nullable)
            followingStatements.append(MakeFilteredUniqueIndexText(table.GetName(), column.GetName()));
        else
            sql += QStringLiteral("UNIQUE ");
    }
    if (flags & TQKSQLColumn::AutoIncrement)
        sql += QStringLiteral("IDENTITY(1,1) ");
    if (singlePrimaryKey)
        sql += QStringLiteral("PRIMARY KEY ");
    if (!column.GetDefaultValue().isEmpty())
        sql += QStringLiteral(" DEFAULT ") + column.GetDefaultValue() + QStringLiteral(" ");
    sql += QStringLiteral(" ") + column.GetExtra() + QStringLiteral(" ");
    return sql;
}

QString TQKSQLMS::GetColumnTypeName(int type, unsigned size)
{
    switch (static_cast<unsigned>(type)) {
    case TQKSQLColumn::TypeInt: return QStringLiteral("INT");
    case TQKSQLColumn::TypeBigInt: return QStringLiteral("BIGINT");
    case TQKSQLColumn::TypeBool: return QStringLiteral("BIT");
    case TQKSQLColumn::TypeReal: return QStringLiteral("REAL");
    case TQKSQLColumn::TypeText: return QStringLiteral("VARCHAR(MAX)");
    case TQKSQLColumn::TypeVarchar:
        return size == 0 ? QStringLiteral("VARCHAR(MAX)")
                         : QStringLiteral("VARCHAR(") + QString::number(size) + QStringLiteral(")");
    case TQKSQLColumn::TypeBlob: return QStringLiteral("VARBINARY(MAX)");
    case TQKSQLColumn::TypeDate: return QStringLiteral("DATE");
    case TQKSQLColumn::TypeTime: return QStringLiteral("TIME");
    case TQKSQLColumn::TypeDateTime: return QStringLiteral("DATETIMEOFFSET");
    default: return QStringLiteral("****UNKNOWN DATA TYPE****");
    }
}

QString TQKSQLMS::GetForeignKeyActionName(int action)
{
    switch (action) {
    case 0: return QStringLiteral("No Action");
    case 1: return QStringLiteral("SET NULL");
    case 2: return QStringLiteral("SET DEFAULT");
    case 3: return QStringLiteral("CASCADE");
    default: return QString();
    }
}

QString TQKSQLMS::GetConstraintKeyword(int flag)
{
    if (flag & TQKSQLColumn::NotNull)
        return QStringLiteral(" NOT NULL ");
    if (flag & TQKSQLColumn::Unique)
        return QStringLiteral(" UNIQUE ");
    if (flag & TQKSQLColumn::AutoIncrement)
        return QStringLiteral(" IDENTITY ");
    return QString();
}

} // namespace Database
} // namespace Quorvel
