// Device editor: lists the devices by serial, adds a device by its 8-digit
// serial and deletes a device with everything the database holds for it.
// Devices are never edited or duplicated here. GUI thread only; the database
// is borrowed from the database manager for one modal run.
#pragma once

#include "data/devicestate.h"
#include "dbgui/editorbaseform.h"

#include <QHash>
#include <QPointer>

class QLineEdit;

namespace Quorvel {

namespace Database {
class TQVDatabase;
}

class TDBDeviceForm : public TEditorBaseForm
{
    Q_OBJECT

public:
    TDBDeviceForm(QWidget *parent, Database::TQVDatabase *database);
    ~TDBDeviceForm() override;

protected:
    void BuildUi(QGridLayout *layout) override;
    QList<TEditorItem> FillItems() override;
    void LoadItem(const TEditorItem &item) override;
    void NewItem() override;
    QString SaveItem(TEditorItem &item) override;
    QString DeleteItem(const TEditorItem &item) override;
    QString WindowTitle() override;
    QString DeleteConfirmationText() override;
    bool CanDuplicate() override;
    bool CanEdit() override;

private:
    QPointer<QLineEdit> m_serial;
    Database::TQVDatabase *m_database;
    // The devices of the last reload, by DevicesID.
    QHash<qint64, Database::TDeviceState> m_devices;
};

} // namespace Quorvel
