/*
 * Edits HTTP notification settings, with the header fields held as text rows in a list widget
 * until they are saved. Each row is one header in the string form of TNotificationConfig and is
 * parsed back into name and value whenever it is compared, edited or saved. The constructor makes
 * the header list and its buttons, which BuildUi then places, so BuildUi has to come second.
 * ShowConfig fills the widgets from a record, and SaveItem validates them and writes them back
 * onto it.
 */
#include "dbgui/dbhttpconfigform.h"

#include "data/database.h"
#include "dbgui/dbemailconfigform.h"
#include "dbgui/guiutils.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QTextEdit>

namespace Quorvel {

using Database::TNotificationConfig;

namespace {

// HTTP token characters besides letters and digits.
bool IsTokenCharacter(QChar c)
{
    // The bound of 128 matters because isLetterOrNumber also accepts letters and digits of other
    // scripts, such as "é", which are not allowed in an HTTP token.
    return (c.unicode() < 128 && c.isLetterOrNumber())
           || QStringLiteral("!#$%&'*+-.^_`|~").contains(c);
}

} // namespace

QString TDBHTTPConfigForm::CheckHeader(const QString &name, const QString &value)
{
    // Outer blanks are forgiven for the emptiness and token checks, but commas and control
    // characters are looked for in the text as typed. So " X-Id " with value "7" passes, "X-Id"
    // followed by a tab is refused although trimming would remove the tab, and "X Id" fails at the
    // inner space. Only the name has to be a token; a value may hold spaces and other punctuation.
    const QString trimmedName = name.trimmed();
    const QString trimmedValue = value.trimmed();
    if (trimmedName.isEmpty() || trimmedValue.isEmpty())
        return tr("Must provide both a header \"Name\" and a header \"Value\"");
    if (name.contains(QLatin1Char(',')) || value.contains(QLatin1Char(','))
        || HasControlCharacters(name) || HasControlCharacters(value))
        return tr("A header name or value cannot contain \",\", line breaks or other control characters");
    for (const QChar c : trimmedName) {
        if (!IsTokenCharacter(c))
            return tr("A header name may hold only letters, digits and !#$%&'*+-.^_`|~");
    }
    return QString();
}

TDBHTTPConfigForm::TDBHTTPConfigForm(QWidget *parent, Database::TQVDatabase *database,
                                     TUnitOfMeasure unit)
    : TRecordEditorForm(parent, database), m_unit(unit)
{
    m_addHeader = new QPushButton(tr("Add Header"), this);
    m_addHeader->setObjectName(QStringLiteral("pbAddHeader"));
    m_removeHeader = new QPushButton(tr("Remove Header"), this);
    m_removeHeader->setObjectName(QStringLiteral("pbRemoveHeader"));
    m_headerList = new QListWidget(this);
    ShowWholeTextOnHover(m_headerList);
    m_headerList->setObjectName(QStringLiteral("lwHeaders"));
    m_addHeader->setAutoDefault(false);
    m_removeHeader->setAutoDefault(false);
    connect(m_addHeader, &QPushButton::clicked, this, [this] { OnAddHeader(); });
    connect(m_removeHeader, &QPushButton::clicked, this, [this] { OnRemoveHeader(); });
    // Connected here because the list is made in the constructor, unlike the name and value
    // fields, which OnHeaderDoubleClicked reaches only once BuildUi has made them.
    connect(m_headerList, &QListWidget::itemDoubleClicked, this,
            [this](QListWidgetItem *entry) { OnHeaderDoubleClicked(entry); });
}

TDBHTTPConfigForm::~TDBHTTPConfigForm() = default;

QString TDBHTTPConfigForm::WindowTitle()
{
    return tr("DB HTTP Notification Config");
}

void TDBHTTPConfigForm::BuildUi(QGridLayout *layout)
{
    m_name = new QLineEdit(this);
    m_name->setObjectName(QStringLiteral("leName"));
    m_url = new QLineEdit(this);
    m_url->setObjectName(QStringLiteral("leURL"));
    LimitField(m_name, QStringLiteral("name"));
    LimitField(m_url, QStringLiteral("url"));
    m_method = new QComboBox(this);
    m_method->setObjectName(QStringLiteral("cbMethod"));
    // Entries go in by method number from 0, which makes the row index equal to the number.
    // ShowConfig selects by that index and SaveItem stores it, so sorting the box or inserting an
    // entry would change the method that gets saved.
    for (int method = 0; method < Database::NotificationMethodCount; ++method)
        m_method->addItem(TNotificationConfig::GetMethodName(method), method);
    m_headerName = new QLineEdit(this);
    m_headerName->setObjectName(QStringLiteral("leHeaderName"));
    m_headerName->setPlaceholderText(tr("Name"));
    m_headerValue = new QLineEdit(this);
    m_headerValue->setObjectName(QStringLiteral("leHeaderValue"));
    m_headerValue->setPlaceholderText(tr("Value"));
    m_message = new QTextEdit(this);
    m_message->setObjectName(QStringLiteral("teMessage"));
    // Text pasted from a browser or word processor then arrives without its formatting.
    m_message->setAcceptRichText(false);
    m_message->setMaximumHeight(90);
    m_headerList->setMaximumHeight(80);
    m_limit = new QDoubleSpinBox(this);
    m_limit->setObjectName(QStringLiteral("sbResultLimit"));
    SetUpLimitBox(m_limit, m_unit);
    m_alwaysSend = new QCheckBox(this);
    m_alwaysSend->setObjectName(QStringLiteral("cbAlwaysSend"));
    // A listed header shows as its name and its value; Add replaces the
    // header of that name.
    EntryFields()->Add({m_headerName, m_headerValue}, m_addHeader,
                       [this] { return CheckHeader(m_headerName->text(), m_headerValue->text()); },
                       tr("The header typed under \"Header Fields\""), m_headerList, [](const QString &entry) {
                           // Splits a row into the two texts that match the two entry fields, in
                           // the order they are passed above.
                           const auto header = TNotificationConfig::ParseHeaderString(entry);
                           return QStringList{header.first, header.second};
                       });

    const struct {
        QString label;
        QWidget *widget;
    } rows[] = {
        {tr("Name"), m_name},
        {tr("URL"), m_url},
        {tr("Method"), m_method},
        {tr("Header Fields"), m_headerList},
        {QString(), MakeSideBySide(this, m_headerName, m_headerValue)},
        {QString(), MakeSideBySide(this, m_addHeader, m_removeHeader)},
        {tr("Message"), m_message},
        {tr("Result Limit (") + m_unit.Name() + QStringLiteral(")"), m_limit},
        {tr("Always Send"), m_alwaysSend},
    };
    for (const auto &row : rows) {
        const int at = layout->rowCount();
        if (!row.label.isEmpty())
            layout->addWidget(new QLabel(row.label, this), at, 0);
        layout->addWidget(row.widget, at, 1);
    }
}

void TDBHTTPConfigForm::OnAddHeader()
{
    const QString name = m_headerName->text();
    const QString value = m_headerValue->text();
    // The same check is registered with EntryFields in BuildUi. On refusal both fields keep their
    // text, so the user can correct it.
    const QString problem = CheckHeader(name, value);
    if (!problem.isEmpty()) {
        QMessageBox::warning(nullptr, tr("Error"), problem);
        return;
    }
    const QString newName = name.trimmed();
    // Runs from the last row to the first because taking a row out moves the later ones up;
    // counting upwards would skip the row after each removal. With rows "Accept", "X-Id" and
    // "X-ID", adding "x-id" removes row 2, then row 1, and leaves row 0. Names are compared
    // without case, as HTTP treats them.
    for (int i = m_headerList->count() - 1; i >= 0; --i) {
        const auto header = TNotificationConfig::ParseHeaderString(m_headerList->item(i)->text());
        // takeItem hands the row over to the caller, so it has to be deleted here.
        if (header.first.compare(newName, Qt::CaseInsensitive) == 0)
            delete m_headerList->takeItem(i);
    }
    m_headerList->addItem(TNotificationConfig::MakeHeaderString(name, value));
    // Keeps the order that ShowConfig sets up, wherever the new row was added.
    m_headerList->sortItems(Qt::AscendingOrder);
    m_headerName->clear();
    m_headerValue->clear();
}

void TDBHTTPConfigForm::OnRemoveHeader()
{
    EntryFields()->RemoveSelected(m_headerList);
}

void TDBHTTPConfigForm::OnHeaderDoubleClicked(QListWidgetItem *entry)
{
    if (!entry)
        return;
    // The row stays in the list while its parts are edited. Adding it again under the same name
    // replaces it, whereas a changed name adds a second header and leaves this one in place.
    const auto header = TNotificationConfig::ParseHeaderString(entry->text());
    m_headerName->setText(header.first);
    m_headerValue->setText(header.second);
}

QList<TEditorItem> TDBHTTPConfigForm::FillItems()
{
    return ItemsByName();
}

void TDBHTTPConfigForm::ShowConfig(const TNotificationConfig &config)
{
    m_name->setText(config.GetName());
    m_url->setText(config.GetUrl());
    // setText leaves the cursor at the end, which would scroll a long address so that its scheme
    // and host are out of view.
    m_url->setCursorPosition(0);
    m_method->setCurrentIndex(config.GetMethod());
    m_headerList->clear();
    for (const auto &header : config.GetHeaders())
        m_headerList->addItem(TNotificationConfig::HeaderToString(header));
    m_headerList->sortItems(Qt::AscendingOrder);
    // Plain text both ways: a template that looks like HTML stays as typed.
    m_message->setPlainText(config.GetMessage());
    // The box rounds and bounds the converted limit, just as in the e-mail editor, and SaveItem
    // stores the result.
    m_limit->setValue(config.GetResultLimit().ValueIn(m_unit.Index()));
    m_alwaysSend->setChecked(config.GetAlwaysSend());
}

QString TDBHTTPConfigForm::SaveItem(TEditorItem &item)
{
    TNotificationConfig config;
    // Loading the stored record first means the setters below replace only what this form shows.
    if (!IsNewItem())
        config = LoadConfig(item);
    const QString taken = tr("A configuration with this name already exists");
    // Passing the record's own id lets it keep its name; a new record passes -1. This check comes
    // before the one for an empty name, so its message wins if both apply.
    const QString clash = CheckNameFree(m_name->text(), IsNewItem() ? -1 : ItemIdOf(item), taken);
    if (!clash.isEmpty())
        return clash;
    if (m_name->text().isEmpty())
        return tr("Config name cannot be empty");
    // The server sends every alert to this address: one it cannot reach is
    // refused here rather than discovered when a test is over the limit.
    if (!IsValidHttpUrl(m_url->text()))
        return tr("URL must be a full http:// or https:// address with a valid host name");

    config.SetName(m_name->text());
    config.SetUrl(m_url->text());
    config.SetMethod(m_method->currentIndex());
    // The headers are rebuilt from the rows alone, in their sorted order. Text still in the name
    // and value fields is not read here; it counts only once it has been added to the list.
    TNotificationConfig::THeaderList headers;
    for (int i = 0; i < m_headerList->count(); ++i) {
        if (!m_headerList->item(i)->text().isEmpty())
            headers.append(TNotificationConfig::ParseHeaderString(m_headerList->item(i)->text()));
    }
    config.SetHeaders(headers);
    // Line breaks in the message are kept as newline characters; unlike header text, it is not
    // checked for control characters.
    config.SetMessage(m_message->toPlainText());
    config.SetResultLimit(TConcentration(m_limit->value(), m_unit));
    config.SetAlwaysSend(m_alwaysSend->isChecked());

    const QString error = DescribeStoreError(m_database->SaveItem(config), taken);
    // As in the e-mail editor, the item gets the entered name and loses its id even when an error
    // is returned.
    item.text = config.GetName();
    item.id = -1;
    return error;
}

QString TDBHTTPConfigForm::DeleteItem(const TEditorItem &item)
{
    // The id is enough to delete by. The last text is the explanation for a configuration that a
    // location still refers to.
    TNotificationConfig config;
    config.SetId(ItemIdOf(item));
    return DescribeStoreError(m_database->DeleteItem(config), QString(),
                              tr("This configuration is used by a location; choose another one there first."));
}

} // namespace Quorvel
