// Microsoft SQL Server dialect of the SQL access layer, reached over ODBC
// through Qt's "QODBC" driver and the ODBC driver named "SQL Server" (on
// Linux a unixODBC entry pointing at FreeTDS).
//
// Supplies the T-SQL texts: TOP 1 existence tests, OFFSET/FETCH paging (with
// "ORDER BY (SELECT NULL)" where a statement has no ORDER BY), sp_rename,
// IDENTITY columns, UNIQUE on a nullable column as a filtered unique index
// (so NULLs do not collide, as on SQLite), constraints switched table by
// table over the schema's own tables, and the brace-quoted ODBC connection
// text. Transactions are the driver's. The password goes to the driver only:
// it is not in the connection text and never in a message.
#pragma once

#include "foundation/sql/sqlbase.h"

#include <QVariant>

namespace Quorvel {
namespace Database {

class TQKSQLMS : public TQKSQLBase
{
public:
    explicit TQKSQLMS(const TQKSQLSettings &settings);
    ~TQKSQLMS() override;

    /** For each schema table (SetSchemaTables) that exists, in order:
     *  "ALTER TABLE t WITH CHECK CHECK CONSTRAINT ALL;" or
     *  "ALTER TABLE t NOCHECK CONSTRAINT ALL;". */
    TQKSQLResult SetForeignKeysEnabled(bool enabled) override;
    int GetRowCount(QSqlQuery &query) override;
    /** " OFFSET n ROWS " (" OFFSET 0 ROWS " when no offset), then
     *  " FETCH NEXT m ROWS ONLY "; empty when both are negative. */
    QString MakeLimitClause(int limit, int offset) override;
    QString MakeOrderedLimitClause(int limit, int offset, bool hasOrderBy) override;
    /** "sp_rename 'old', 'new';" */
    TQKSQLResult RenameTable(const QString &oldName, const QString &newName) override;
    /** "sp_rename 'table.old','new','COLUMN';" */
    TQKSQLResult RenameColumn(const QString &table, const QString &oldName,
                              const QString &newName) override;
    QString GetColumnTypeName(int type, unsigned size) override;
    /** 0 "No Action", 1 "SET NULL", 2 "SET DEFAULT", 3 "CASCADE", else "". */
    QString GetForeignKeyActionName(int action) override;
    QString GetConstraintKeyword(int flag) override;

    /* Statement texts, for the operations above and for golden tests */

    /** "DRIVER={SQL SERVER};SERVER={host[,port]};DATABASE={name};" with
     *  every value brace-quoted ("}" doubled). */
    static QString MakeConnectionText(const TQKSQLSettings &settings);
    /** "{" + value with "}" doubled + "}". */
    static QString BraceQuote(const QString &value);
    static QString MakeValueExistsSQL(const QString &table, const QString &column);
    /** The statements SetForeignKeysEnabled runs for these tables; empty when
     *  a name is not a plain identifier. */
    static QStringList MakeConstraintSwitchSQL(bool enabled, const QStringList &tables);
    static QString MakeRenameTableSQL(const QString &oldName, const QString &newName);
    static QString MakeRenameColumnSQL(const QString &table, const QString &oldName,
                                       const QString &newName);
    /** "CREATE UNIQUE INDEX UX_table_column ON table (column) WHERE column IS
     *  NOT NULL;" */
    static QString MakeFilteredUniqueIndexText(const QString &table, const QString &column);

protected:
    /** SELECT TOP 1 column FROM table WHERE column = ? */
    QString MakeValueExistsStatement(const QString &table, const QString &column) override;
    void ConfigureDatabase(QSqlDatabase &database, const TQKSQLSettings &settings,
                           const QString &connectionName) override;
    bool WritesNullableUniqueAsIndex() const override { return true; }
    QString MakeFilteredUniqueIndexSQL(const QString &table, const QString &column) override;
    /** A nullable UNIQUE column's filtered index goes to followingStatements. */
    QString MakeColumnDefinitionSQL(const TQKSQLTable &table, const TQKSQLColumn &column,
                                    bool singlePrimaryKey, QStringList &followingStatements) override;
};

} // namespace Database
} // namespace Quorvel
