/*
 * Edits the stored locations on top of the record editor base class. BuildUi creates the fields
 * and fills their choices, FillItems lists the records, ShowConfig copies one record into the
 * fields and SaveItem copies the fields back into a record. The records read by FillItems stay in
 * m_locations, which SaveItem uses to refuse a second default and to make the first location the
 * default. DeleteItem refuses while a device configuration still names the location.
 */
#include "dbgui/dblocationconfigform.h"

#include "data/database.h"
#include "data/deviceconfig.h"
#include "data/deviceemailconfig.h"
#include "data/notificationconfig.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>

namespace Quorvel {

using Database::TDeviceConfig;
using Database::TLocationConfig;

TDBLocationConfigForm::TDBLocationConfigForm(QWidget *parent, Database::TQVDatabase *database,
                                             const QStringList &timezoneIds,
                                             const QTimeZone &fallback)
    : TRecordEditorForm(parent, database), m_timezoneIds(timezoneIds), m_fallback(fallback)
{
}

TDBLocationConfigForm::~TDBLocationConfigForm() = default;

QString TDBLocationConfigForm::WindowTitle()
{
    return tr("DB Location Config");
}

void TDBLocationConfigForm::BuildUi(QGridLayout *layout)
{
    m_name = new QLineEdit(this);
    m_name->setObjectName(QStringLiteral("leName"));
    LimitField(m_name, QStringLiteral("name"));
    m_emailList = new TListComboBox(this);
    m_emailList->setObjectName(QStringLiteral("cbEmail"));
    m_httpList = new TListComboBox(this);
    m_httpList->setObjectName(QStringLiteral("cbHTTP"));
    m_zoneList = new QComboBox(this);
    m_zoneList->setObjectName(QStringLiteral("cbTimezone"));
    m_default = new QCheckBox(this);
    m_default->setObjectName(QStringLiteral("cbDefault"));

    const struct {
        const char *label;
        QWidget *widget;
    } rows[] = {
        {QT_TR_NOOP("Name"), m_name},         {QT_TR_NOOP("Email"), m_emailList},
        {QT_TR_NOOP("HTTP"), m_httpList},     {QT_TR_NOOP("Timezone"), m_zoneList},
        {QT_TR_NOOP("Is Default"), m_default},
    };
    for (const auto &row : rows) {
        // The grid grows with the label, so the row number is taken once for both widgets of a
        // pair; the rows land below whatever the grid already holds.
        const int at = layout->rowCount();
        layout->addWidget(new QLabel(tr(row.label), this), at, 0);
        layout->addWidget(row.widget, at, 1);
    }

    // "None" carries no item data while the other entries carry a configuration id, so loading and
    // saving go by id and not by position.
    m_emailList->addItem(tr("None"));
    for (const auto &entry : m_database->GetKeyIdList(Database::TDeviceEmailConfig()))
        m_emailList->addItem(entry.second, entry.first);
    m_httpList->addItem(tr("None"));
    for (const auto &entry : m_database->GetKeyIdList(Database::TNotificationConfig()))
        m_httpList->addItem(entry.second, entry.first);
    for (const QString &id : m_timezoneIds)
        m_zoneList->addItem(id, id);
    // The machine's zone is always selectable, whether or not it is listed.
    if (m_fallback.isValid() && m_zoneList->findData(QString::fromUtf8(m_fallback.id())) < 0)
        m_zoneList->addItem(QString::fromUtf8(m_fallback.id()), QString::fromUtf8(m_fallback.id()));
}

// Used for the filled list and for the entry SaveItem hands back, so both read alike: a default
// location named Garage is shown as "Garage (Default)".
QString TDBLocationConfigForm::ItemText(const TLocationConfig &location)
{
    return location.IsDefaultConfig() ? location.GetName() + QStringLiteral(" (Default)")
                                      : location.GetName();
}

QList<TEditorItem> TDBLocationConfigForm::FillItems()
{
    m_locations = m_database->GetItemList<TLocationConfig>();
    QList<TEditorItem> items;
    items.reserve(m_locations.size());
    for (const TLocationConfig &location : m_locations)
        items.append(TEditorItem{ItemText(location), location.GetId()});
    return items;
}

void TDBLocationConfigForm::SelectZone(const QByteArray &zoneId)
{
    const QString id = QString::fromUtf8(zoneId);
    // An invalid zone has an empty id; the selection is then left alone instead of gaining a blank
    // entry.
    if (id.isEmpty())
        return;
    int index = m_zoneList->findData(id);
    if (index < 0) {
        // A zone outside the list stays the location's zone: it is shown as
        // it is, and saving keeps it.
        m_zoneList->addItem(id, id);
        index = m_zoneList->count() - 1;
    }
    m_zoneList->setCurrentIndex(index);
}

void TDBLocationConfigForm::ShowConfig(const TLocationConfig &location)
{
    m_name->setText(location.GetName());
    SelectComboItemByData(m_emailList, location.GetEmailConfigId());
    SelectComboItemByData(m_httpList, location.GetNotificationConfigId());
    // A location without a valid zone shows the fallback, and because SaveItem reads the combo
    // box, saving it stores the fallback as its own zone.
    SelectZone(location.GetTimezoneOrDefault(m_fallback).id());
    m_default->setChecked(location.IsDefaultConfig());
}

QString TDBLocationConfigForm::SaveItem(TEditorItem &item)
{
    TLocationConfig location;
    QString message;
    const QString taken = tr("A location with this name already exists");
    // An existing record is loaded before the fields are applied, so values the form has no field
    // for survive the save.
    if (!IsNewItem() && !m_database->LoadItemById(location, ItemIdOf(item)))
        message = tr("Unable to find this config.");
    else
        message = CheckNameFree(m_name->text(), IsNewItem() ? -1 : ItemIdOf(item), taken);
    if (m_default->isChecked()) {
        const qint64 ownId = IsNewItem() ? -1 : ItemIdOf(item);
        // The record's own id is skipped so that the current default can be saved again. With
        // location 3 as default, saving 3 with the box ticked passes, while saving 7 with it
        // ticked is refused with the name of 3.
        for (const TLocationConfig &listed : m_locations) {
            if (listed.IsDefaultConfig() && (IsNewItem() || listed.GetId() != ownId)) {
                message = listed.GetName() + tr(" is already set as default.");
                break;
            }
        }
    }
    if (!message.isEmpty())
        return message;
    if (m_name->text().isEmpty())
        return tr("Location name cannot be empty");

    location.SetName(m_name->text());
    location.SetEmailConfigId(GetComboCurrentId(m_emailList));
    location.SetNotificationConfigId(GetComboCurrentId(m_httpList));
    const QVariant zone = GetComboCurrentData(m_zoneList);
    // With nothing selected an invalid zone is stored, which ShowConfig later displays as the
    // fallback.
    location.SetTimezone(zone.isValid() ? QTimeZone(zone.toString().toUtf8()) : QTimeZone());
    // The first location becomes the default even when the box was left unticked; ticking it here
    // keeps the form in step with the record.
    if (m_locations.isEmpty())
        m_default->setChecked(true);
    location.SetDefaultConfig(m_default->isChecked());

    const QString error = DescribeStoreError(m_database->SaveItem(location), taken);
    item = TEditorItem{ItemText(location), IsNewItem() ? qint64(-1) : location.GetId()};
    return error;
}

QString TDBLocationConfigForm::DeleteItem(const TEditorItem &item)
{
    TLocationConfig location;
    location.SetId(ItemIdOf(item));
    // The database would delete the device configurations that name the
    // location along with it: refuse while any does, as for the e-mail and
    // HTTP configurations a location names.
    int users = 0;
    const QMap<qint64, TDeviceConfig> configs = m_database->GetDeviceConfigMap();
    // Counts the users instead of stopping at the first, because the number goes into the message:
    // 1 gives "1 device configuration", 2 gives "2 device configurations".
    for (const TDeviceConfig &config : configs)
        users += config.GetLocationId() == location.GetId() ? 1 : 0;
    if (users > 0)
        return QStringLiteral("This location is used by %1 device configuration%2; "
                              "move them to another location before deleting it.")
            .arg(users)
            .arg(users == 1 ? QString() : QStringLiteral("s"));
    return DescribeStoreError(m_database->DeleteItem(location), QString());
}

} // namespace Quorvel
