/*
 * Edits e-mail notification settings, keeping both recipient lists in list widgets until they are
 * saved. The constructor makes the four address buttons and BuildUi makes the fields and lays
 * everything out, so BuildUi has to run after the constructor. ShowConfig copies a record into the
 * widgets, and SaveItem checks the widgets and copies them back onto the record before storing it.
 * The control character check and the limit box setup are free functions because the HTTP editor
 * uses them too.
 */
#include "dbgui/dbemailconfigform.h"

#include "data/database.h"
#include "dbgui/guiutils.h"
#include "foundation/qtutils.h"

#include <QDoubleSpinBox>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>

namespace Quorvel {

using Database::TDeviceEmailConfig;

namespace {

QStringList ListTexts(const QListWidget *list)
{
    QStringList texts;
    for (int i = 0; i < list->count(); ++i) {
        // Blank rows are dropped here, so they never reach the saved address list.
        if (!list->item(i)->text().isEmpty())
            texts.append(list->item(i)->text());
    }
    return texts;
}

} // namespace

bool HasControlCharacters(const QString &text)
{
    for (const QChar c : text) {
        // This is the Unicode control category: U+0000 to U+001F and U+007F to U+009F. A plain
        // space is not in it, so "Result high" passes while the same words joined by a tab do not.
        if (c.category() == QChar::Other_Control)
            return true;
    }
    return false;
}

// The decimals have to be set first, because QDoubleSpinBox rounds its bounds to the decimals it
// has at that moment. With the default of 2, a lower bound of 0.004 would be kept as 0.00, and
// raising the decimals afterwards would not bring it back.
void SetUpLimitBox(QDoubleSpinBox *box, TUnitOfMeasure unit)
{
    box->setDecimals(unit.Decimals());
    box->setSingleStep(unit.Resolution());
    box->setRange(unit.MinValue(), unit.MaxValue());
}

TDBEmailConfigForm::TDBEmailConfigForm(QWidget *parent, Database::TQVDatabase *database,
                                       TUnitOfMeasure unit)
    : TRecordEditorForm(parent, database), m_unit(unit)
{
    m_addTo = new QPushButton(tr("Add Address"), this);
    m_addTo->setObjectName(QStringLiteral("pbAddTo"));
    m_removeTo = new QPushButton(tr("Remove Address"), this);
    m_removeTo->setObjectName(QStringLiteral("pbRemoveTo"));
    m_addSms = new QPushButton(tr("Add SMS Address"), this);
    m_addSms->setObjectName(QStringLiteral("pbAddSMS"));
    m_removeSms = new QPushButton(tr("Remove SMS Address"), this);
    m_removeSms->setObjectName(QStringLiteral("pbRemoveSMS"));
    // Push buttons in a dialog are auto-default unless told otherwise, and Enter in a line edit
    // could then click one of them.
    for (QPushButton *button : {m_addTo.data(), m_removeTo.data(), m_addSms.data(), m_removeSms.data()})
        button->setAutoDefault(false);
    // The entry fields and lists do not exist yet at this point. The lambdas capture this and read
    // the members on each click, when BuildUi has filled them; capturing the pointers themselves
    // here would store nulls.
    connect(m_addTo, &QPushButton::clicked, this,
            [this] { AddAddress(m_toEntry, m_toList, tr("Invalid \"To\" Address")); });
    connect(m_addSms, &QPushButton::clicked, this,
            [this] { AddAddress(m_smsEntry, m_smsList, tr("Invalid \"SMS\" Address")); });
    connect(m_removeTo, &QPushButton::clicked, this, [this] { EntryFields()->RemoveSelected(m_toList); });
    connect(m_removeSms, &QPushButton::clicked, this, [this] { EntryFields()->RemoveSelected(m_smsList); });
}

TDBEmailConfigForm::~TDBEmailConfigForm() = default;

QString TDBEmailConfigForm::WindowTitle()
{
    return tr("DB Email Config");
}

void TDBEmailConfigForm::BuildUi(QGridLayout *layout)
{
    m_name = new QLineEdit(this);
    m_name->setObjectName(QStringLiteral("leName"));
    LimitField(m_name, QStringLiteral("Name"));
    m_toList = new QListWidget(this);
    ShowWholeTextOnHover(m_toList);
    m_toList->setObjectName(QStringLiteral("lwTo"));
    m_toEntry = new QLineEdit(this);
    m_toEntry->setObjectName(QStringLiteral("leTo"));
    m_smsList = new QListWidget(this);
    ShowWholeTextOnHover(m_smsList);
    m_smsList->setObjectName(QStringLiteral("lwSMS"));
    m_smsEntry = new QLineEdit(this);
    m_smsEntry->setObjectName(QStringLiteral("leSMS"));
    m_subject = new QLineEdit(this);
    m_subject->setObjectName(QStringLiteral("leSubject"));
    m_message = new QLineEdit(this);
    m_message->setObjectName(QStringLiteral("leMessage"));
    m_limit = new QDoubleSpinBox(this);
    m_limit->setObjectName(QStringLiteral("sbResultLimit"));
    SetUpLimitBox(m_limit, m_unit);
    for (QListWidget *list : {m_toList.data(), m_smsList.data()})
        list->setMaximumHeight(80);
    // Registers the entry with its button and list, together with a check that returns the reason
    // the typed text cannot be added. It is the same AddressProblem that AddAddress uses, so both
    // give one verdict on an address.
    EntryFields()->Add({m_toEntry}, m_addTo, [this] { return AddressProblem(m_toEntry, tr("Invalid \"To\" Address")); },
                       tr("The address typed under \"To Addresses\""), m_toList);
    EntryFields()->Add({m_smsEntry}, m_addSms,
                       [this] { return AddressProblem(m_smsEntry, tr("Invalid \"SMS\" Address")); },
                       tr("The address typed under \"SMS Addresses\""), m_smsList);

    // One entry per grid row, from top to bottom. An empty label leaves the first column free,
    // which puts the entry field and the buttons under the list they belong to.
    const struct {
        QString label;
        QWidget *widget;
    } rows[] = {
        {tr("Name"), m_name},
        {tr("To Addresses"), m_toList},
        {QString(), m_toEntry},
        {QString(), MakeSideBySide(this, m_addTo, m_removeTo)},
        {tr("SMS Addresses"), m_smsList},
        {QString(), m_smsEntry},
        {QString(), MakeSideBySide(this, m_addSms, m_removeSms)},
        {tr("Subject"), m_subject},
        {tr("Message"), m_message},
        {tr("Result Limit (") + m_unit.Name() + QStringLiteral(")"), m_limit},
    };
    for (const auto &row : rows) {
        // Read again on each pass, because every widget added below makes the grid one row longer.
        const int at = layout->rowCount();
        if (!row.label.isEmpty())
            layout->addWidget(new QLabel(row.label, this), at, 0);
        layout->addWidget(row.widget, at, 1);
    }
}

QString TDBEmailConfigForm::AddressProblem(const QLineEdit *entry, const QString &invalidText)
{
    return IsValidEmailAddress(entry->text()) ? QString() : invalidText;
}

void TDBEmailConfigForm::AddAddress(QLineEdit *entry, QListWidget *list, const QString &invalidText)
{
    const QString problem = AddressProblem(entry, invalidText);
    if (!problem.isEmpty()) {
        QMessageBox::warning(nullptr, tr("Error"), problem);
        return;
    }
    list->addItem(entry->text());
    entry->clear();
}

QList<TEditorItem> TDBEmailConfigForm::FillItems()
{
    return ItemsByName();
}

void TDBEmailConfigForm::ShowConfig(const TDeviceEmailConfig &config)
{
    m_name->setText(config.GetName());
    // addItems appends, so without the clear the addresses of the record shown before would stay
    // and be saved with this one.
    m_toList->clear();
    m_toList->addItems(config.GetToAddresses());
    m_smsList->clear();
    m_smsList->addItems(config.GetSMSAddresses());
    m_subject->setText(config.GetSubject());
    m_message->setText(config.GetMessage());
    // The limit is converted to the form's unit, then the box rounds it to its decimals and holds
    // it within its range. SaveItem reads the box, so what is stored is the value as displayed.
    m_limit->setValue(config.GetResultLimit().ValueIn(m_unit.Index()));
}

QString TDBEmailConfigForm::SaveItem(TEditorItem &item)
{
    TDeviceEmailConfig config;
    // An existing record is loaded first and only the fields shown here are overwritten; a new one
    // starts from the defaults.
    if (!IsNewItem())
        config = LoadConfig(item);
    const QString taken = tr("An email configuration with this name already exists");
    // The id tells the check which record is being edited, so that keeping its own name is not a
    // clash; -1 stands for a new record.
    const QString clash = CheckNameFree(m_name->text(), IsNewItem() ? -1 : ItemIdOf(item), taken);
    if (!clash.isEmpty())
        return clash;
    if (m_name->text().isEmpty())
        return tr("Email Config name cannot be empty");
    if (HasControlCharacters(m_subject->text()))
        return tr("The subject cannot contain line breaks or other control characters");

    config.SetName(m_name->text());
    config.SetToAddresses(ListTexts(m_toList));
    config.SetSMSAddresses(ListTexts(m_smsList));
    config.SetSubject(m_subject->text());
    config.SetMessage(m_message->text());
    config.SetResultLimit(TConcentration(m_limit->value(), m_unit));

    const QString error = DescribeStoreError(m_database->SaveItem(config), taken);
    // Set whether or not the store reported an error: the item leaves with the name just entered
    // and without a record id.
    item.text = config.GetName();
    item.id = -1;
    return error;
}

QString TDBEmailConfigForm::DeleteItem(const TEditorItem &item)
{
    // The record to delete is identified by its id alone, so the other fields stay at their
    // defaults.
    TDeviceEmailConfig config;
    config.SetId(ItemIdOf(item));
    return DescribeStoreError(m_database->DeleteItem(config), QString(),
                              tr("This configuration is used by a location; choose another one there first."));
}

} // namespace Quorvel
