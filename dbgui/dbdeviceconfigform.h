// Device configuration editor: one configuration (name, host name, location,
// enabled) per device, created for a device that has none, edited,
// duplicated onto another unconfigured device, or deleted (the device
// stays). GUI thread only; the database is borrowed for one modal run.
#pragma once

#include "data/deviceconfig.h"
#include "dbgui/recordeditorform.h"

#include <QHash>
#include <QList>
#include <QPointer>
#include <QSet>

class QCheckBox;
class QComboBox;
class QLineEdit;

namespace Quorvel {

namespace Database {
class TQVDatabase;
}

class TDBDeviceConfigForm : public TRecordEditorForm<Database::TDeviceConfig>
{
    Q_OBJECT

public:
    TDBDeviceConfigForm(QWidget *parent, Database::TQVDatabase *database);
    ~TDBDeviceConfigForm() override;

    /** Serial, then " - " and the name when there is one, then
     *  " - Location: " and the location's name when it is listed. */
    QString MakeItemText(const Database::TDeviceConfig &config) const;
    /** Fills the fields from config; for a new record the serial list
     *  offers only devices without a configuration. */
    void ShowConfig(const Database::TDeviceConfig &config) override;

protected:
    void BuildUi(QGridLayout *layout) override;
    QList<TEditorItem> FillItems() override;
    QString SaveItem(TEditorItem &item) override;
    QString DeleteItem(const TEditorItem &item) override;
    QString WindowTitle() override;

private:

    QPointer<QComboBox> m_serialList;
    QPointer<QLineEdit> m_name;
    QPointer<QCheckBox> m_enabled;
    QPointer<QComboBox> m_locationList;
    QPointer<QLineEdit> m_hostName;
    // Every valid device (serial, DevicesID) in serial order, read once.
    QList<TEditorItem> m_devices;
    QHash<qint64, QString> m_serialById;
    // Location names by LocationID, read once.
    QHash<qint64, QString> m_locationNames;
    // The DevicesIDs that have a configuration, as of the last reload.
    QSet<qint64> m_configuredIds;
};

} // namespace Quorvel
