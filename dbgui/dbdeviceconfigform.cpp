/*
 * Edits the configuration records of known devices in the database. BuildUi loads the locations
 * and devices once; FillItems reads the configurations anew and notes which devices have one, and
 * ShowConfig uses both sets to offer a new record just the devices still without one. A
 * configuration has the same id as its device, which is how serials are found for the labels.
 * SaveItem checks the fields, stores the record and reads it back for its label. BuildUi must
 * therefore run before FillItems, and FillItems before a new record is shown.
 */
#include "dbgui/dbdeviceconfigform.h"

#include "data/database.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMap>
#include <QVector>

#include <algorithm>

namespace Quorvel {

using Database::TDeviceConfig;
using Database::TDeviceState;
using Database::TLocationConfig;

TDBDeviceConfigForm::TDBDeviceConfigForm(QWidget *parent, Database::TQVDatabase *database)
    : TRecordEditorForm(parent, database)
{
}

TDBDeviceConfigForm::~TDBDeviceConfigForm() = default;

QString TDBDeviceConfigForm::WindowTitle()
{
    return tr("DB Device Config");
}

void TDBDeviceConfigForm::BuildUi(QGridLayout *layout)
{
    m_serialList = new TListComboBox(this);
    m_serialList->setObjectName(QStringLiteral("cbSerial"));
    m_enabled = new QCheckBox(this);
    m_enabled->setObjectName(QStringLiteral("cbEnabled"));
    m_name = new QLineEdit(this);
    m_name->setObjectName(QStringLiteral("leName"));
    LimitField(m_name, QStringLiteral("DeviceName"));
    m_hostName = new QLineEdit(this);
    m_hostName->setObjectName(QStringLiteral("leHostname"));
    LimitField(m_hostName, QStringLiteral("HostName"));
    m_locationList = new TListComboBox(this);
    m_locationList->setObjectName(QStringLiteral("cbLocation"));

    // QT_TR_NOOP only marks the labels for the translation tools; the tr call in the loop below
    // translates them at run time.
    const struct {
        const char *label;
        QWidget *widget;
    } rows[] = {
        {QT_TR_NOOP("Serial"), m_serialList},   {QT_TR_NOOP("Enabled"), m_enabled},
        {QT_TR_NOOP("Name"), m_name},           {QT_TR_NOOP("Hostname"), m_hostName},
        {QT_TR_NOOP("Location"), m_locationList},
    };
    for (const auto &row : rows) {
        // The row count is read anew on each pass because adding a widget grows the grid; the
        // fields thus go below what the layout already holds.
        const int at = layout->rowCount();
        layout->addWidget(new QLabel(tr(row.label), this), at, 0);
        layout->addWidget(row.widget, at, 1);
    }

    // This entry carries no location id, unlike the ones added from the database below.
    m_locationList->addItem(tr("None"));
    const auto locations = m_database->GetKeyIdList(TLocationConfig());
    for (const auto &location : locations) {
        m_locationList->addItem(location.second, location.first);
        m_locationNames.insert(location.first, location.second);
    }

    // The devices are read once per form, so one that is added to the database later does not
    // appear until the form is built again.
    const QList<TDeviceState> devices = m_database->GetItemList<TDeviceState>();
    m_devices.reserve(devices.size());
    m_serialById.reserve(devices.size());
    for (const TDeviceState &device : devices) {
        m_devices.append(TEditorItem{device.GetSerial(), device.GetId()});
        m_serialById.insert(device.GetId(), device.GetSerial());
    }
}

QString TDBDeviceConfigForm::MakeItemText(const TDeviceConfig &config) const
{
    // A full label reads "12345678 - Lobby - Location: Gate"; a missing name or unknown location
    // drops its part. An id without a known device gives an empty serial.
    QString text = m_serialById.value(config.GetId());
    if (!config.GetDeviceName().isEmpty())
        text += QStringLiteral(" - ") + config.GetDeviceName();
    const auto location = m_locationNames.constFind(config.GetLocationId());
    if (location != m_locationNames.constEnd())
        text += QStringLiteral(" - Location: ") + *location;
    return text;
}

QList<TEditorItem> TDBDeviceConfigForm::FillItems()
{
    // The vector below points into this map, so the map must stay alive and unchanged until the
    // items are built.
    const QMap<qint64, TDeviceConfig> configs = m_database->GetDeviceConfigMap();
    // Ordered by name through pointers: the records themselves stay put.
    QVector<const TDeviceConfig *> byName;
    byName.reserve(configs.size());
    // Cleared on each fill, so a device whose configuration was deleted is offered for a new one
    // again.
    m_configuredIds.clear();
    m_configuredIds.reserve(configs.size());
    for (const TDeviceConfig &config : configs) {
        byName.append(&config);
        m_configuredIds.insert(config.GetId());
    }
    // The sort is stable, so equal names stay in the map's key order; devices without a name come
    // first, as an empty text sorts before others.
    std::stable_sort(byName.begin(), byName.end(), [](const TDeviceConfig *a, const TDeviceConfig *b) {
        return a->GetDeviceName() < b->GetDeviceName();
    });
    QList<TEditorItem> items;
    items.reserve(byName.size());
    for (const TDeviceConfig *config : byName)
        items.append(TEditorItem{MakeItemText(*config), config->GetId()});
    return items;
}

void TDBDeviceConfigForm::ShowConfig(const TDeviceConfig &config)
{
    m_serialList->clear();
    if (!IsNewItem()) {
        AddComboItems(m_serialList, m_devices);
        // The serial decides which record is edited, so it cannot be changed for an existing
        // configuration.
        m_serialList->setEnabled(false);
        SelectComboItemByData(m_serialList, config.GetId());
    } else {
        QList<TEditorItem> unconfigured;
        for (const TEditorItem &device : m_devices) {
            if (!m_configuredIds.contains(ItemIdOf(device)))
                unconfigured.append(device);
        }
        AddComboItems(m_serialList, unconfigured);
        m_serialList->setEnabled(true);
        // Filling an empty combo box selects its first row; clearing that makes the user choose a
        // device, and SaveItem refuses the record until then.
        m_serialList->setCurrentIndex(-1);
    }
    // The record stores "disabled" while the box shows "enabled", so the value is inverted here
    // and again in SaveItem.
    m_enabled->setChecked(!config.IsDisabled());
    m_name->setText(config.GetDeviceName());
    m_hostName->setText(config.GetHostName());
    SelectComboItemByData(m_locationList, config.GetLocationId());
}

QString TDBDeviceConfigForm::SaveItem(TEditorItem &item)
{
    TDeviceConfig config;
    if (!IsNewItem()) {
        // The stored record is loaded first so that values this form does not show survive the
        // save. It fails when the record has been deleted in the meantime.
        if (!m_database->LoadItemById(config, ItemIdOf(item)))
            return tr("Unable to find this config.");
    } else {
        config.SetId(GetComboCurrentId(m_serialList));
        if (config.GetId() < 0)
            return tr("Please select an existing device serial number.");
    }
    // The message serves both the check below and the store error, since another user can take the
    // name between the check and the write.
    const QString taken = tr("A device named \"%1\" is already configured.").arg(m_name->text());
    if (!m_name->text().isEmpty()) {
        // The record's own id is passed along so that keeping its name is not a clash; a new
        // record has none and passes -1.
        const QString clash = CheckNameFree(m_name->text(), IsNewItem() ? -1 : config.GetId(), taken);
        if (!clash.isEmpty())
            return clash;
    }
    // The server connects to this name: one it could never resolve is
    // refused here. An empty host name means "none".
    if (!m_hostName->text().isEmpty() && !IsValidHostName(m_hostName->text()))
        return tr("Hostname \"%1\" is not a valid host name or IP address").arg(m_hostName->text());
    config.SetDisabled(!m_enabled->isChecked());
    config.SetDeviceName(m_name->text());
    config.SetHostName(m_hostName->text());
    config.SetLocationId(GetComboCurrentId(m_locationList));

    const QString error = DescribeStoreError(m_database->SaveItem(config), taken);
    if (error.isEmpty()) {
        TDeviceConfig stored;
        // The label is built from what the database now holds. If this read fails, the item keeps
        // its old text, but the save still counts as done.
        if (m_database->LoadItemByDeviceSerial(stored, m_serialList->currentText()))
            item = TEditorItem{MakeItemText(stored), stored.GetId()};
    }
    return error;
}

QString TDBDeviceConfigForm::DeleteItem(const TEditorItem &item)
{
    TDeviceConfig config;
    // The record is not loaded first; the id alone is filled in. No name can clash on a delete, so
    // the message text is empty.
    config.SetId(ItemIdOf(item));
    return DescribeStoreError(m_database->DeleteItem(config), QString());
}

} // namespace Quorvel
