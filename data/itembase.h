// Database items: the abstract base of the configuration-table rows (devices,
// device configurations, locations, e-mail and HTTP notification
// configurations), the keyed base that holds their id, key and names, and
// the SELECT statements that load them.
//
// The database object loads, lists, saves and deletes items only through
// this interface; the concrete items live in devicestate.h, deviceconfig.h,
// locationconfig.h, deviceemailconfig.h and notificationconfig.h. An item is a
// plain value with no link to the database. Builders never write a key or a
// serial into statement text: such a text travels as the statement's one
// bound value. Only numbers and the item's own table and column names are
// written into the text.
#pragma once

#include "foundation/sql/sqlvaluemap.h"

#include <QString>
#include <QVariantList>

namespace Quorvel {
namespace Database {

/** A SELECT built by an item: the statement text and the values bound to its
 *  "?" placeholders, in order. An empty statement cannot run (preparing it
 *  fails), which is how an item says it has no such query. */
struct TItemQuery
{
    QString statement;
    QVariantList values;

    bool IsEmpty() const { return statement.isEmpty(); }
};

class TItemBase
{
public:
    virtual ~TItemBase();

    /* Names (the program's own constants) */

    virtual QString GetTableName() const = 0;
    virtual QString GetIdColumn() const = 0;
    virtual QString GetKeyColumn() const = 0;

    /* Id and key: -1 stands for no row */

    virtual qint64 GetId() const = 0;
    virtual void SetId(qint64 id) = 0;
    virtual QString GetKey() const = 0;
    virtual void SetKey(const QString &key) = 0;

    /* Column map */

    /** One entry per stored column, every value as text; an id below 0 is
     *  written as the empty text. */
    virtual TQKSQLValueMap ToMap() const = 0;
    /** Overwrites every field the item reads (a missing column gives its
     *  default: -1 for ids, empty for texts) and returns IsValid. */
    virtual bool FromMap(const TQKSQLValueMap &map) = 0;
    virtual bool IsValid() const = 0;

    /* SELECT builders */

    /** Key and id columns of every row, in key order. */
    virtual TItemQuery MakeSelectKeyListQuery() const;
    /** Every row, in key order. */
    virtual TItemQuery MakeSelectAllQuery() const;
    /** The row with this id (written in decimal; -1 finds nothing). */
    virtual TItemQuery MakeSelectByIdQuery(qint64 id) const;
    /** The rows whose key equals key (bound). */
    virtual TItemQuery MakeSelectByKeyQuery(const QString &key) const;
    /** The row whose id equals the same-named column of the DeviceConfigs
     *  row of the device with this serial (bound). Refused by the database
     *  for an item whose id column DeviceConfigs lacks. */
    virtual TItemQuery MakeSelectByDeviceSerialQuery(const QString &serial) const;
    /** As by serial, for the DeviceConfigs row with this DevicesID. */
    virtual TItemQuery MakeSelectByDeviceIdQuery(qint64 devicesId) const;
    /** The row whose id equals the same-named column of the Location row
     *  with this LocationID; refused when Location lacks that column. */
    virtual TItemQuery MakeSelectByLocationIdQuery(qint64 locationId) const;

    /** True when the database generates the id column on insert (the saver
     *  then leaves it out of an INSERT). */
    virtual bool IsIdAutoIncrement() const;

protected:
    TItemBase() = default;
    TItemBase(const TItemBase &) = default;
    TItemBase &operator=(const TItemBase &) = default;

    /** True when the item's table, id and key column names are plain SQL
     *  identifiers; builders give an empty statement otherwise. */
    bool HasPlainNames() const;

    /* Column-map conversions shared by the items */

    /** An id in decimal; the empty text below 0. */
    static QString IdToText(qint64 id);
    /** An own id column: missing gives -1, a text that is not a decimal
     *  number (the empty text too) gives 0. */
    static qint64 ReadId(const TQKSQLValueMap &map, const QString &column);
    /** A reference to another row (LocationID, EmailConfigID,
     *  NotificationConfigID): missing, empty or not a number gives -1, so a
     *  NULL reference never becomes a reference to row 0. */
    static qint64 ReadReferenceId(const TQKSQLValueMap &map, const QString &column);
    /** A flag: true for any non-zero decimal integer. */
    static bool ReadFlag(const TQKSQLValueMap &map, const QString &column,
                         const QString &defaultText = QString());
    static QString FlagToText(bool flag) { return flag ? QStringLiteral("1") : QStringLiteral("0"); }

private:
    /** The row whose id equals the same-named column of the owner table's
     *  row that ownerCondition picks; empty unless HasPlainNames. */
    TItemQuery MakeSelectThroughQuery(const QString &owner, const QString &ownerCondition) const;
};

/** The part every concrete item holds alike: its table, id column and key
 *  column (constants of its own kind), the row id and the key text. */
class TKeyedItem : public TItemBase
{
public:
    QString GetTableName() const override { return QLatin1String(m_table); }
    QString GetIdColumn() const override { return QLatin1String(m_idColumn); }
    QString GetKeyColumn() const override { return QLatin1String(m_keyColumn); }

    qint64 GetId() const override { return m_id; }
    void SetId(qint64 id) override { m_id = id; }
    QString GetKey() const override { return m_key; }
    void SetKey(const QString &key) override { m_key = key; }

protected:
    /** The names are string literals of the concrete item. */
    TKeyedItem(const char *table, const char *idColumn, const char *keyColumn, const QString &key = QString())
        : m_key(key), m_table(table), m_idColumn(idColumn), m_keyColumn(keyColumn)
    {
    }

    /** FromMap's first step: the own id column (ReadId) and the key column. */
    void ReadIdAndKey(const TQKSQLValueMap &map)
    {
        m_id = ReadId(map, GetIdColumn());
        m_key = map.Value(GetKeyColumn());
    }

    qint64 m_id = -1;
    QString m_key;

private:
    const char *m_table;
    const char *m_idColumn;
    const char *m_keyColumn;
};

} // namespace Database
} // namespace Quorvel
