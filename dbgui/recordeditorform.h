// Record editor form: the editor base for one kind of database record
// (device configurations, locations, e-mail and HTTP notification
// configurations), with what those editors share: a record loaded by the
// list entry's id, a new record shown from its defaults, a duplicate shown
// under its name with "_Copy" appended, and the check that a name is not
// already another record's.
//
// A concrete editor supplies ShowConfig and the base's remaining operations.
// GUI thread only; the database is borrowed for one modal run.
#pragma once

#include "data/database.h"
#include "dbgui/editorbaseform.h"
#include "dbgui/inputchecks.h"

class QLineEdit;

namespace Quorvel {

template <class TRecord>
class TRecordEditorForm : public TEditorBaseForm
{
public:
    /** Fills the fields from record. */
    virtual void ShowConfig(const TRecord &record) = 0;

protected:
    TRecordEditorForm(QWidget *parent, Database::TQVDatabase *database)
        : TEditorBaseForm(parent), m_database(database)
    {
    }

    /** The stored record of item; a default record when none is stored. */
    TRecord LoadConfig(const TEditorItem &item) const
    {
        TRecord record;
        m_database->LoadItemById(record, ItemIdOf(item));
        return record;
    }

    void LoadItem(const TEditorItem &item) override { ShowConfig(LoadConfig(item)); }
    void NewItem() override { ShowConfig(TRecord()); }
    void DuplicateItem(TEditorItem item) override
    {
        TRecord copy = LoadConfig(item);
        copy.SetKey(copy.GetKey() + QStringLiteral("_Copy"));
        ShowConfig(copy);
    }

    /** One entry per stored record, by name: text the name, id the record's. */
    QList<TEditorItem> ItemsByName() const
    {
        QList<TEditorItem> items;
        for (const auto &entry : m_database->GetKeyIdList(TRecord()))
            items.append(TEditorItem{entry.second, entry.first});
        return items;
    }

    /** takenText when a record other than ownId (-1 for a new record)
     *  already has the name key; empty otherwise. */
    QString CheckNameFree(const QString &key, qint64 ownId, const QString &takenText) const
    {
        return IsKeyTaken(m_database->GetKeyIdList(TRecord()), key, ownId) ? takenText : QString();
    }

    /** Limits field to the size of the record table's column. */
    static void LimitField(QLineEdit *field, const QString &column)
    {
        LimitToColumn(field, TRecord().GetTableName(), column);
    }

    Database::TQVDatabase *m_database;
};

} // namespace Quorvel
