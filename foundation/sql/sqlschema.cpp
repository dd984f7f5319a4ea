// SQL access layer: statements that change the schema, the table test, the
// row write by key and the record-to-map conversion.
#include "foundation/sql/sqlbase.h"

#include "foundation/sql/sqlidentifier.h"

#include <QSqlField>
#include <QSqlRecord>

namespace Quorvel {
namespace Database {

namespace {

// Checks every name before it is written into statement text; on failure the
// result carries "Invalid SQL name: <name>" and the caller runs nothing.
bool CheckNames(TQKSQLResult &result, const QStringList &names)
{
    // Table and column names cannot be bound as parameters, so they end up in the statement text
    // itself and this test has to come first. It stops at the first bad name, and only that one is
    // reported.
    for (const QString &name : names) {
        if (!IsPlainSqlIdentifier(name)) {
            result.SetError(QStringLiteral("Invalid SQL name: ") + SqlNameForMessage(name),
                            QString());
            return false;
        }
    }
    return true;
}

} // namespace

TQKSQLResult TQKSQLBase::DropTable(const QString &table)
{
    TQKSQLResult result;
    if (!CheckNames(result, {table}))
        return result;
    return Exec(QStringLiteral("DROP TABLE ") + table + QStringLiteral(";"));
}

TQKSQLResult TQKSQLBase::DropColumn(const QString &table, const QString &column)
{
    TQKSQLResult result;
    if (!CheckNames(result, {table, column}))
        return result;
    return Exec(QStringLiteral("ALTER TABLE ") + table + QStringLiteral(" DROP COLUMN ") + column
                + QStringLiteral(";"));
}

// This is the ALTER TABLE form of the rename. TQKSQLMS overrides both this method and
// RenameColumn, because SQL Server renames through sp_rename.
TQKSQLResult TQKSQLBase::RenameTable(const QString &oldName, const QString &newName)
{
    TQKSQLResult result;
    if (!CheckNames(result, {oldName, newName}))
        return result;
    return Exec(QStringLiteral("ALTER TABLE ") + oldName + QStringLiteral(" RENAME TO ") + newName
                + QStringLiteral(";"));
}

TQKSQLResult TQKSQLBase::RenameColumn(const QString &table, const QString &oldName,
                                      const QString &newName)
{
    TQKSQLResult result;
    if (!CheckNames(result, {table, oldName, newName}))
        return result;
    return Exec(QStringLiteral("ALTER TABLE ") + table + QStringLiteral(" RENAME COLUMN ") + oldName
                + QStringLiteral(" TO ") + newName + QStringLiteral(";"));
}

// In T-SQL, SELECT INTO creates the target table itself, so the target must not exist yet. Columns
// and rows are copied, but not keys, indexes or other constraints.
TQKSQLResult TQKSQLBase::CopyTable(const QString &sourceTable, const QString &targetTable)
{
    TQKSQLResult result;
    if (!CheckNames(result, {sourceTable, targetTable}))
        return result;
    return Exec(QStringLiteral("SELECT * INTO ") + targetTable + QStringLiteral(" FROM ")
                + sourceTable + QStringLiteral(";"));
}

// Asks for one keyword per flag, because GetConstraintKeyword in the SQL Server dialect returns at
// its first matching flag and would drop the rest of a combined mask. NotNull | Unique therefore
// gives two entries, in this fixed order.
QStringList TQKSQLBase::GetConstraintKeywords(int flags)
{
    QStringList keywords;
    if (flags & TQKSQLColumn::NotNull)
        keywords.append(GetConstraintKeyword(TQKSQLColumn::NotNull));
    if (flags & TQKSQLColumn::Unique)
        keywords.append(GetConstraintKeyword(TQKSQLColumn::Unique));
    if (flags & TQKSQLColumn::AutoIncrement)
        keywords.append(GetConstraintKeyword(TQKSQLColumn::AutoIncrement));
    return keywords;
}

// Builds the statements without running them, in the order they must run: the ALTER TABLE, then an
// UPDATE when there is a default, then the filtered index when one is needed. A bad name gives an
// empty list.
QStringList TQKSQLBase::MakeAddColumnSQL(const QString &table, const TQKSQLColumn &column,
                                         const TQKSQLForeignKey &key)
{
    QStringList names{table, column.GetName()};
    // The reference names are checked under the same condition that later writes them into the
    // REFERENCES part, so an invalid key needs no usable names.
    if (key.IsValid())
        names << key.GetRefTable() << key.GetRefColumn();
    for (const QString &name : names) {
        if (!IsPlainSqlIdentifier(name))
            return QStringList();
    }

    const int flags = column.GetFlags();
    // A dialect that counts NULLs under UNIQUE (SQL Server) gets the nullable
    // unique column as a filtered index once the column exists.
    const bool uniqueAsIndex = WritesNullableUniqueAsIndex() && (flags & TQKSQLColumn::Unique)
                               && !(flags & (TQKSQLColumn::NotNull | TQKSQLColumn::AutoIncrement));
    // Keeps only the flags that the dialect's mask lets through for an added column.
    int keywordFlags = flags & GetAddColumnConstraintMask();
    // Without this the column would get an inline UNIQUE as well as the index. On SQL Server a
    // column c of table t with only the Unique flag is added without the keyword, and the index
    // UX_t_c follows as its own statement.
    if (uniqueAsIndex)
        keywordFlags &= ~TQKSQLColumn::Unique;

    QString sql = QStringLiteral("ALTER TABLE ") + table + QStringLiteral(" ADD ")
                  + column.GetName() + QStringLiteral(" ")
                  + GetColumnTypeName(column.GetType(), static_cast<unsigned>(column.GetSize()))
                  + QStringLiteral(" ");
    // Tests the original flags, not the masked ones. When the mask has removed everything, the
    // join is empty and only harmless blanks are added.
    if (flags != 0)
        sql += QStringLiteral(" ") + GetConstraintKeywords(keywordFlags).join(QStringLiteral(" "))
               + QStringLiteral(" ");
    // The default is written as SQL text exactly as given, so a text literal has to bring its own
    // quotes. The UPDATE below uses the same text.
    if (!column.GetDefaultValue().isEmpty())
        sql += QStringLiteral("DEFAULT ") + column.GetDefaultValue() + QStringLiteral(" ");
    if (key.IsValid()) {
        sql += QStringLiteral(" REFERENCES ") + key.GetRefTable() + QStringLiteral(" (")
               + key.GetRefColumn() + QStringLiteral(") ");
        sql += QStringLiteral("ON DELETE ") + GetForeignKeyActionName(key.GetOnDelete())
               + QStringLiteral(" ");
        sql += QStringLiteral("ON UPDATE ") + GetForeignKeyActionName(key.GetOnUpdate())
               + QStringLiteral(" ");
    }
    sql += QStringLiteral(";");

    QStringList statements{sql};
    // On SQL Server, adding a nullable column with a DEFAULT leaves NULL in the rows already
    // there. This UPDATE has no WHERE and so gives every existing row the default.
    if (!column.GetDefaultValue().isEmpty())
        statements.append(QStringLiteral("UPDATE ") + table + QStringLiteral(" SET ")
                          + column.GetName() + QStringLiteral(" = ") + column.GetDefaultValue()
                          + QStringLiteral(";"));
    if (uniqueAsIndex)
        statements.append(MakeFilteredUniqueIndexSQL(table, column.GetName()));
    return statements;
}

TQKSQLResult TQKSQLBase::AddColumn(const QString &table, const TQKSQLColumn &column,
                                   const TQKSQLForeignKey &key)
{
    // The names are checked here although MakeAddColumnSQL checks them too: that method answers a
    // bad name with an empty list, the loop would run nothing, and the caller would get a failed
    // result without an error text.
    TQKSQLResult result;
    QStringList names{table, column.GetName()};
    if (key.IsValid())
        names << key.GetRefTable() << key.GetRefColumn();
    if (!CheckNames(result, names))
        return result;
    // The first statement that fails ends the call: a failed ALTER runs
    // nothing more, a failed UPDATE is returned although the column exists.
    for (const QString &statement : MakeAddColumnSQL(table, column, key)) {
        result = Exec(statement);
        if (!result.IsOk())
            return result;
    }
    return result;
}

// Looks the name up in the driver's table list, ignoring case. The name never enters a statement,
// so it needs no identifier check. A missing table comes back as a failure with a text, not as a
// success with a false answer.
TQKSQLResult TQKSQLBase::TableExists(const QString &table)
{
    TQKSQLResult result;
    if (FailIfNotSetUp(result, QString()))
        return result;
    const QStringList tables = m_database->tables(QSql::Tables);
    for (const QString &name : tables) {
        if (name.compare(table, Qt::CaseInsensitive) == 0)
            return TQKSQLResult::Success();
    }
    return TQKSQLResult::Failure(QStringLiteral("Table ") + table + QStringLiteral(" not found"));
}

QStringList TQKSQLBase::GetTableColumnNames(const QString &table)
{
    QStringList names;
    if (!IsPlainSqlIdentifier(table) || !m_setupError.isEmpty())
        return names;
    QSqlQuery query = PrepareQuery(QStringLiteral("PRAGMA table_info(") + table
                                   + QStringLiteral(");"));
    if (!ExecQuery(query).IsOk())
        return names;
    while (query.next()) {
        const QSqlRecord record = query.record();
        // Field 0 of a table_info row is the column's number and field 1 its name.
        if (record.count() > 1)
            names.append(record.value(1).toString());
    }
    // next() returns false at the end of the rows and also on a read error, so the loop's end
    // alone does not prove that the list is complete.
    if (!RowsRead(query).IsOk())
        return {}; // as a failed query: nothing in part
    return names;
}

TQKSQLResult TQKSQLBase::InsertOrUpdate(const QString &table, TQKSQLFieldList &fields,
                                        const QString &keyColumn, const QString &keyValue,
                                        bool insertKey)
{
    TQKSQLResult result;
    // Nothing to write: the fresh result is returned, so IsOk is false and the error text is
    // empty.
    if (table.isEmpty() || fields.isEmpty())
        return result;
    QStringList names{table, keyColumn};
    names += fields.Names();
    if (!CheckNames(result, names))
        return result;

    // Changes the caller's list. The key value comes from keyValue alone, so the UPDATE never sets
    // the key column and the INSERT does not name it twice.
    fields.Remove(keyColumn);

    const TQKSQLResult exists = ValueExists(table, keyColumn, keyValue);
    // Tests GetSuccess, not IsOk: a false answer is a normal outcome here and leads to the INSERT,
    // while only a failed lookup ends the call.
    if (!exists.GetSuccess())
        return exists;

    QString sql;
    QString keyPlaceholder;
    if (exists.GetResult()) {
        // A placeholder name that no field uses, for the key value.
        keyPlaceholder = QStringLiteral("qkKeyValue");
        // A field called qkKeyValue makes the key's placeholder qkKeyValue_. If both shared one
        // name, the new field value and the WHERE value could not be bound separately.
        while (fields.Names().contains(keyPlaceholder, Qt::CaseInsensitive))
            keyPlaceholder += QLatin1Char('_');
        QStringList sets;
        for (const auto &field : fields)
            sets.append(field.first + QStringLiteral("=:") + field.first);
        sql = QStringLiteral("UPDATE ") + table + QStringLiteral(" SET ")
              + sets.join(QLatin1Char(',')) + QStringLiteral(" WHERE ") + keyColumn
              + QStringLiteral(" = :") + keyPlaceholder + QStringLiteral(";");
    } else {
        // With insertKey false the key column is left out of the INSERT, so its value is left to
        // the database, as an IDENTITY column needs.
        if (insertKey)
            fields.prepend(qMakePair(keyColumn, keyValue));
        QStringList placeholders;
        for (const auto &field : fields)
            placeholders.append(QStringLiteral(":") + field.first);
        sql = QStringLiteral("INSERT INTO ") + table + QStringLiteral(" (")
              + fields.Names().join(QLatin1Char(',')) + QStringLiteral(") VALUES (")
              + placeholders.join(QLatin1Char(',')) + QStringLiteral(");");
    }

    QSqlQuery query(*GetDatabase());
    if (!PrepareChecked(query, sql, result))
        return result;
    // An empty text is bound as a NULL of string type, so clearing a field stores NULL and not "".
    // This also applies to an empty key that was put into the list for an INSERT.
    for (const auto &field : fields) {
        query.bindValue(QStringLiteral(":") + field.first,
                        field.second.isEmpty() ? QVariant(QVariant::String) : QVariant(field.second));
    }
    // Only the UPDATE has a key placeholder. Its value is bound as given, without the change from
    // empty to NULL, because "= NULL" matches no row.
    if (!keyPlaceholder.isEmpty())
        query.bindValue(QStringLiteral(":") + keyPlaceholder, keyValue);
    return ExecQuery(query);
}

TQKSQLResult TQKSQLBase::InsertOrUpdateMap(const QString &table, const TQKSQLValueMap &valueMap,
                                           const QString &keyColumn, const QString &keyValue,
                                           bool insertKey)
{
    // The list is a local one, so the changes InsertOrUpdate makes to its fields do not reach the
    // caller's map.
    TQKSQLFieldList fields = TQKSQLFieldList::FromValueMap(valueMap);
    return InsertOrUpdate(table, fields, keyColumn, keyValue, insertKey);
}

// Keys are the lower-cased field names, so lookups must use lower case whatever the database
// reports. A NULL becomes an empty text, the reverse of what InsertOrUpdate does when it binds.
TQKSQLValueMap TQKSQLBase::RecordToValueMap(const QSqlRecord &record)
{
    TQKSQLValueMap map;
    for (int i = 0; i < record.count(); ++i)
        map.Insert(record.fieldName(i).toLower(), record.value(i).toString());
    return map;
}

// Reads the current row and does not move the query, so the caller must already have placed it on
// a row, for example with next().
TQKSQLValueMap TQKSQLBase::QueryToValueMap(const QSqlQuery &query)
{
    return RecordToValueMap(query.record());
}

} // namespace Database
} // namespace Quorvel
