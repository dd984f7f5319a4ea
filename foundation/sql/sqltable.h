// Dialect-independent table definitions: columns, foreign keys and primary
// keys, from which each SQL dialect writes its own CREATE TABLE text.
//
// The schema code builds one TQKSQLTable per table; TQKSQLBase::AddColumn
// takes one column and one foreign key. All three are plain values that carry
// their own validity flag; none of them checks names against SQL (the
// dialects do that when they write text).
#pragma once

#include <QList>
#include <QString>
#include <QStringList>

namespace Quorvel {
namespace Database {

class TQKSQLColumn
{
public:
    /** Data type code; each dialect maps 0..9 to its own type name. */
    enum eDataType {
        TypeInt = 0,
        TypeBigInt = 1,
        TypeBool = 2,
        TypeReal = 3,
        TypeText = 4,
        TypeVarchar = 5, // text with a maximum length given by the size
        TypeBlob = 6,
        TypeDate = 7,
        TypeTime = 8,
        TypeDateTime = 9,
        TypeInvalid = 10 // marks an invalid column
    };

    /** Constraint bits, combined by OR. */
    enum eConstraint {
        NotNull = 1,
        Unique = 2,
        AutoIncrement = 4
    };

    TQKSQLColumn() { Validate(); }
    /** Note the argument order: flags before size, default before extra.
     *  defaultValue is SQL text written unchanged after DEFAULT (text
     *  defaults carry their own quotes); extra is further column clause text
     *  such as a CHECK clause. */
    TQKSQLColumn(const QString &name, int type, int flags = 0, int size = 0,
                 const QString &defaultValue = QString(), const QString &extra = QString());

    QString GetName() const { return m_name; }
    int GetType() const { return m_type; }
    int GetSize() const { return m_size; }
    int GetFlags() const { return m_flags; }
    QString GetExtra() const { return m_extra; }
    QString GetDefaultValue() const { return m_defaultValue; }
    /** Non-empty name, type not 10, and not a VARCHAR of size 0. */
    bool IsValid() const { return m_valid; }
    void Validate();

private:
    QString m_name;
    int m_type = TypeInvalid;
    int m_size = 0;
    int m_flags = 0;
    QString m_extra;
    QString m_defaultValue;
    bool m_valid = false;
};

class TQKSQLForeignKey
{
public:
    /** Action on delete and on update; the SQL words come from the dialect
     *  (TQKSQLBase::GetForeignKeyActionName). */
    enum eAction {
        Restrict = 0,
        SetNull = 1,
        SetDefault = 2,
        Cascade = 3
    };

    TQKSQLForeignKey() { Validate(); }
    TQKSQLForeignKey(const QString &column, const QString &refTable, const QString &refColumn,
                     int onDelete = Restrict, int onUpdate = Restrict);

    QString GetColumn() const { return m_column; }
    QString GetRefTable() const { return m_refTable; }
    QString GetRefColumn() const { return m_refColumn; }
    int GetOnDelete() const { return m_onDelete; }
    int GetOnUpdate() const { return m_onUpdate; }
    /** Column, referenced table and referenced column all non-empty. */
    bool IsValid() const { return m_valid; }
    void Validate();

private:
    QString m_column;
    QString m_refTable;
    QString m_refColumn;
    int m_onDelete = Restrict;
    int m_onUpdate = Restrict;
    bool m_valid = false;
};

class TQKSQLTable
{
public:
    TQKSQLTable() = default;
    explicit TQKSQLTable(const QString &name) : m_name(name) {}

    /** Appends a copy, invalid ones too (the dialect refuses them). */
    void AddColumn(const TQKSQLColumn &column) { m_columns.append(column); }
    void AddForeignKey(const TQKSQLForeignKey &key) { m_foreignKeys.append(key); }
    void SetPrimaryKeys(const QStringList &names) { m_primaryKeys = names; }

    QString GetName() const { return m_name; }
    const QList<TQKSQLColumn> &GetColumns() const { return m_columns; }
    QList<TQKSQLColumn> &GetColumns() { return m_columns; }
    const QList<TQKSQLForeignKey> &GetForeignKeys() const { return m_foreignKeys; }
    QList<TQKSQLForeignKey> &GetForeignKeys() { return m_foreignKeys; }
    const QStringList &GetPrimaryKeys() const { return m_primaryKeys; }
    QStringList &GetPrimaryKeys() { return m_primaryKeys; }

private:
    QString m_name;
    QList<TQKSQLColumn> m_columns;
    QList<TQKSQLForeignKey> m_foreignKeys;
    QStringList m_primaryKeys;
};

} // namespace Database
} // namespace Quorvel
