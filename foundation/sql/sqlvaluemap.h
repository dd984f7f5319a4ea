// Row containers of the SQL layer: TQKSQLValueMap (one row as lower-cased
// column name -> value text) and TQKSQLFieldList (ordered name/value pairs
// for writing a row).
//
// The database items convert to and from value maps, the web handlers
// iterate them, and TQKSQLBase::InsertOrUpdate writes a field list. A missing
// value and an empty value are both the empty text; InsertOrUpdate stores an
// empty value as NULL.
#pragma once

#include <QList>
#include <QMap>
#include <QPair>
#include <QString>
#include <QStringList>

class QSqlQuery;
class QSqlRecord;

namespace Quorvel {
namespace Database {

class TQKSQLValueMap
{
public:
    /** Stores value under the lower-cased key, replacing an earlier value. */
    void Insert(const QString &key, const QString &value);
    /** The value under the lower-cased key, or defaultValue when none. */
    QString Value(const QString &key, const QString &defaultValue = QString()) const;
    /** The keys in map order (ascending UTF-16 code units). */
    QStringList Keys() const { return m_map.keys(); }
    bool Contains(const QString &key) const { return m_map.contains(key.toLower()); }
    int Size() const { return m_map.size(); }
    bool IsEmpty() const { return m_map.isEmpty(); }

    const QMap<QString, QString> &GetMap() const { return m_map; }
    QMap<QString, QString> &GetMap() { return m_map; }

private:
    QMap<QString, QString> m_map;
};

class TQKSQLFieldList : public QList<QPair<QString, QString>>
{
public:
    /** One pair per field in record order; a null value gives "". */
    static TQKSQLFieldList FromRecord(const QSqlRecord &record);
    /** FromRecord of the query's current row. */
    static TQKSQLFieldList FromQuery(const QSqlQuery &query);
    /** One pair per key of the map in map order. */
    static TQKSQLFieldList FromValueMap(const TQKSQLValueMap &valueMap);

    /** Removes every pair whose name equals name, ignoring case. */
    void Remove(const QString &name);
    /** The value of the first pair named exactly name (case-sensitive); a
     *  pair (name, "") is appended when there is none. */
    QString &FindOrAdd(const QString &name);
    /** The names in list order. */
    QStringList Names() const;
};

} // namespace Database
} // namespace Quorvel
