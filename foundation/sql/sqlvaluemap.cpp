// Row containers of the SQL layer.
#include "foundation/sql/sqlvaluemap.h"

#include <QSqlField>
#include <QSqlQuery>
#include <QSqlRecord>

namespace Quorvel {
namespace Database {

void TQKSQLValueMap::Insert(const QString &key, const QString &value)
{
    m_map.insert(key.toLower(), value);
}

// The default is used only when the key is absent: a key stored with an empty text gives that
// empty text, not defaultValue.
QString TQKSQLValueMap::Value(const QString &key, const QString &defaultValue) const
{
    return m_map.value(key.toLower(), defaultValue);
}

// Fields that share a name, as a join can produce, stay separate pairs here, whereas a value map
// would keep just one of them.
TQKSQLFieldList TQKSQLFieldList::FromRecord(const QSqlRecord &record)
{
    TQKSQLFieldList list;
    for (int i = 0; i < record.count(); ++i) {
        const QVariant value = record.value(i);
        list.append(qMakePair(record.fieldName(i), value.isNull() ? QString() : value.toString()));
    }
    return list;
}

TQKSQLFieldList TQKSQLFieldList::FromQuery(const QSqlQuery &query)
{
    return FromRecord(query.record());
}

TQKSQLFieldList TQKSQLFieldList::FromValueMap(const TQKSQLValueMap &valueMap)
{
    TQKSQLFieldList list;
    const QMap<QString, QString> &map = valueMap.GetMap();
    for (auto it = map.constBegin(); it != map.constEnd(); ++it)
        list.append(qMakePair(it.key(), valueMap.Value(it.key())));
    return list;
}

void TQKSQLFieldList::Remove(const QString &name)
{
    // Walks from the end because removeAt shifts the later pairs down; going forward would skip
    // the pair after each removed one.
    for (int i = size() - 1; i >= 0; --i) {
        if (at(i).first.compare(name, Qt::CaseInsensitive) == 0)
            removeAt(i);
    }
}

// The returned reference points into the list, so use it before the list is next changed: an
// append or removal can move or destroy the pair.
QString &TQKSQLFieldList::FindOrAdd(const QString &name)
{
    for (int i = 0; i < size(); ++i) {
        if ((*this)[i].first == name)
            return (*this)[i].second;
    }
    append(qMakePair(name, QString()));
    return last().second;
}

QStringList TQKSQLFieldList::Names() const
{
    QStringList names;
    for (const auto &pair : *this)
        names.append(pair.first);
    return names;
}

} // namespace Database
} // namespace Quorvel
