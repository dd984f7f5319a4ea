// SQLite dialect of the SQL access layer.
#include "foundation/sql/sqlite.h"

#include "foundation/sql/sqlidentifier.h"

namespace Quorvel {
namespace Database {

TQKSQLite::TQKSQLite(const TQKSQLSettings &settings)
{
    SetSettings(settings);
}

TQKSQLite::~TQKSQLite() = default;

void TQKSQLite::ConfigureDatabase(QSqlDatabase &database, const TQKSQLSettings &settings,
                                  const QString &connectionName)
{
    database = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connectionName);
    database.setDatabaseName(settings.GetDatabaseName());
    // Every device session, the device manager, the event logger and each
    // web request hold their own connection to the one file, and writes
    // take the whole file: a connection waits this long for the others
    // before a statement fails as "database is locked" (the driver's own
    // default is 5 s, which a fleet connecting at once can exceed).
    // Foreign keys come from the PRAGMA that PrepareOpenedConnection sends
    // on every open.
    database.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=30000"));
}

TQKSQLResult TQKSQLite::PrepareOpenedConnection()
{
    return SetForeignKeysEnabled(true);
}

TQKSQLResult TQKSQLite::SetForeignKeysEnabled(bool enabled)
{
    return Exec(QStringLiteral("PRAGMA foreign_keys = ")
                + (enabled ? QStringLiteral("ON;") : QStringLiteral("OFF;")));
}

TQKSQLResult TQKSQLite::BeginTransaction()
{
    return Exec(QStringLiteral("BEGIN EXCLUSIVE TRANSACTION;"));
}

TQKSQLResult TQKSQLite::CommitTransaction()
{
    return Exec(QStringLiteral("COMMIT TRANSACTION;"));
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
    TQKSQLResult result;
    if (!IsPlainSqlIdentifier(sourceTable) || !IsPlainSqlIdentifier(targetTable)) {
        result.SetError(QStringLiteral("Invalid SQL name: ")
                            + SqlNameForMessage(IsPlainSqlIdentifier(sourceTable) ? targetTable
                                                                                  : sourceTable),
                        QString());
        return result;
    }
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
