/*
 * Adds and deletes devices, known to the user by serial alone. FillItems reads all stored devices
 * into m_devices, keyed by id, and the later steps work from that copy: LoadItem shows a serial
 * from it, SaveItem looks for duplicates in it and DeleteItem takes the full record from it. A
 * reload therefore has to come before any of them. SaveItem and DeleteItem return an empty string
 * for success and a message to show otherwise.
 */
#include "dbgui/dbdeviceform.h"

#include "data/database.h"
#include "dbgui/inputchecks.h"

#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>

namespace Quorvel {

using Database::TDeviceState;

TDBDeviceForm::TDBDeviceForm(QWidget *parent, Database::TQVDatabase *database)
    : TEditorBaseForm(parent), m_database(database)
{
}

TDBDeviceForm::~TDBDeviceForm() = default;

QString TDBDeviceForm::WindowTitle()
{
    return tr("DB Device");
}

QString TDBDeviceForm::DeleteConfirmationText()
{
    return tr("Deleting a device will remove all associated database items, including log "
              "records.\n\nConfirm Deletion?");
}

bool TDBDeviceForm::CanDuplicate()
{
    return false;
}

bool TDBDeviceForm::CanEdit()
{
    return false;
}

void TDBDeviceForm::BuildUi(QGridLayout *layout)
{
    m_serial = new QLineEdit(this);
    m_serial->setObjectName(QStringLiteral("leSerial"));
    // The default-constructed state serves only to supply the table name.
    LimitToColumn(m_serial, TDeviceState().GetTableName(), QStringLiteral("serial"));
    const int row = layout->rowCount();
    layout->addWidget(new QLabel(tr("Serial"), this), row, 0);
    layout->addWidget(m_serial, row, 1);
}

QList<TEditorItem> TDBDeviceForm::FillItems()
{
    const QList<TDeviceState> devices = m_database->GetItemList<TDeviceState>();
    m_devices.clear();
    m_devices.reserve(devices.size());
    QList<TEditorItem> items;
    items.reserve(devices.size());
    for (const TDeviceState &device : devices) {
        m_devices.insert(device.GetId(), device);
        items.append(TEditorItem{device.GetSerial(), device.GetId()});
    }
    return items;
}

void TDBDeviceForm::LoadItem(const TEditorItem &item)
{
    // An id that was not in the last reload leaves the field as it was.
    const auto found = m_devices.constFind(ItemIdOf(item));
    if (found != m_devices.constEnd())
        m_serial->setText(found->GetSerial());
}

void TDBDeviceForm::NewItem()
{
    m_serial->setText(TDeviceState(QStringLiteral("00000000")).GetSerial());
}

QString TDBDeviceForm::SaveItem(TEditorItem &item)
{
    // A listed device is never written back; this matches CanEdit, and the empty result counts as
    // success.
    if (!IsNewItem())
        return QString();
    const TDeviceState device(m_serial->text(), QDateTime(), TDeviceState::StateUnknown);
    if (!device.IsValid())
        return tr("Serial number must be 8 digits long, numbers only");
    const QString taken = tr("A device with serial %1 already exists.").arg(device.GetSerial());
    // Compares with the last reload only, so the same text also goes to DescribeStoreError for the
    // answer of the store itself.
    for (const TDeviceState &listed : m_devices) {
        if (listed.GetSerial() == device.GetSerial())
            return taken;
    }
    const QString error = DescribeStoreError(m_database->SaveItem(device), taken);
    if (error.isEmpty())
        item.text = device.GetSerial();
    return error;
}

QString TDBDeviceForm::DeleteItem(const TEditorItem &item)
{
    // A device absent from the last reload gives an empty result without a call to the database.
    const auto found = m_devices.constFind(ItemIdOf(item));
    if (found == m_devices.constEnd())
        return QString();
    return DescribeStoreError(m_database->DeleteItem(*found), QString());
}

} // namespace Quorvel
