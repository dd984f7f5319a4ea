/*
 * Edits a list of database connection profiles through one set of fields that is reused for each
 * profile. Loading, creating and duplicating an item all end in ShowProfile, which copies a
 * profile into the fields; SaveItem goes the other way, checking the fields before it changes the
 * list. An item's id is the profile's position in the list, so ids go stale when a profile is
 * added or removed. The chosen type decides which fields count: SQLite needs a name and a path, a
 * server also an address and a port.
 */
#include "dbgui/dbconnectionform.h"

#include "dbgui/guiutils.h"
#include "dbgui/inputchecks.h"

#include <QComboBox>
#include <QDir>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>

namespace Quorvel {

namespace {

// Widest the database path field grows for its text, in pixels.
constexpr int kWidestPathField = 560;

} // namespace

using Database::TQKSQLSettings;

TDBConnectionForm::TDBConnectionForm(QWidget *parent, Database::TQKSQLSettingsList *profiles,
                                     const QString &defaultFolder)
    : TEditorBaseForm(parent), m_profiles(profiles), m_defaultFolder(defaultFolder)
{
    // The list is used through the caller's pointer without a null check, so it must exist and
    // outlive the form.
    m_profiles->Sort(true);
}

TDBConnectionForm::~TDBConnectionForm() = default;

void TDBConnectionForm::SetApplicationConnection(const TQKSQLSettings &profile)
{
    m_applicationConnection = profile;
    // When the name is already in the list, the listed profile stays as it is and the given one is
    // just remembered for the initial selection. Appending and sorting move positions, so item ids
    // handed out before this call no longer fit.
    if (profile.IsValid() && m_profiles->IndexOf(profile.GetConnectionName()) < 0)
        m_profiles->append(profile);
    m_profiles->Sort(true);
}

void TDBConnectionForm::BuildUi(QGridLayout *layout)
{
    m_name = new QLineEdit(this);
    m_name->setObjectName(QStringLiteral("leName"));
    m_type = new QComboBox(this);
    m_type->setObjectName(QStringLiteral("cbType"));
    // ShowProfile uses the type's number as the row index, so the types must be added here in
    // numeric order, starting at 0. The key stored with each row is what OnTypeChanged and
    // SaveItem read back.
    for (int type : {TQKSQLSettings::SQLite, TQKSQLSettings::MSSqlServer})
        m_type->addItem(Database::SQLTypeToDisplayName(type), Database::SQLTypeToKey(type));
    m_databaseLabel = new QLabel(tr("DB Name"), this);
    m_databaseLabel->setObjectName(QStringLiteral("lDatabase"));
    m_database = new QLineEdit(this);
    m_database->setObjectName(QStringLiteral("leDatabase"));
    m_database->setMinimumWidth(m_database->fontMetrics().horizontalAdvance(QLatin1Char('x')) * 40);
    m_select = new QPushButton(tr("Select..."), this);
    m_select->setObjectName(QStringLiteral("pbSelect"));
    // In a dialog a push button is an auto-default one, so Enter in a text field could otherwise
    // open the file dialog.
    m_select->setAutoDefault(false);
    m_address = new QLineEdit(this);
    m_address->setObjectName(QStringLiteral("leAddress"));
    m_port = new QSpinBox(this);
    m_port->setObjectName(QStringLiteral("sbPort"));
    // Zero has to be allowed because SQLite profiles carry port 0; SaveItem refuses it for a
    // server.
    m_port->setRange(0, 65535);
    m_user = new QLineEdit(this);
    m_user->setObjectName(QStringLiteral("leUser"));
    m_password = new QLineEdit(this);
    m_password->setObjectName(QStringLiteral("lePassword"));
    m_password->setEchoMode(QLineEdit::Password);

    layout->addWidget(new QLabel(tr("Name"), this), 0, 0);
    layout->addWidget(m_name, 0, 1);
    layout->addWidget(new QLabel(tr("Type"), this), 1, 0);
    layout->addWidget(m_type, 1, 1);
    layout->addWidget(m_databaseLabel, 2, 0);
    layout->addWidget(m_database, 2, 1);
    layout->addWidget(m_select, 2, 2);
    layout->addWidget(new QLabel(tr("Address"), this), 3, 0);
    layout->addWidget(m_address, 3, 1);
    layout->addWidget(new QLabel(tr("Port"), this), 4, 0);
    layout->addWidget(m_port, 4, 1);
    layout->addWidget(new QLabel(tr("Username"), this), 5, 0);
    layout->addWidget(m_user, 5, 1);
    layout->addWidget(new QLabel(tr("Password"), this), 6, 0);
    layout->addWidget(m_password, 6, 1);

    // Connected after the combo box is filled, because adding its first row already changes the
    // current index and would run the handler while the form is still being built.
    connect(m_type, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
            &TDBConnectionForm::OnTypeChanged);
    connect(m_select, &QPushButton::clicked, this, &TDBConnectionForm::OnSelectClicked);
}

void TDBConnectionForm::OnTypeChanged(int index)
{
    const int type = Database::SQLTypeFromKey(m_type->itemData(index).toString());
    const bool sqlite = type == TQKSQLSettings::SQLite;
    m_databaseLabel->setText(sqlite ? tr("DB Path") : tr("DB Name"));
    m_select->setEnabled(sqlite);
    // The server fields are disabled but not cleared, so switching to SQLite and back keeps what
    // was typed. SaveItem discards these values if the profile is saved as SQLite.
    for (QWidget *field : {static_cast<QWidget *>(m_address), static_cast<QWidget *>(m_port),
                           static_cast<QWidget *>(m_user), static_cast<QWidget *>(m_password)})
        field->setEnabled(!sqlite);
}

void TDBConnectionForm::OnSelectClicked()
{
    QString folder = QDir::fromNativeSeparators(m_database->text());
    if (folder.isEmpty())
        folder = m_defaultFolder;
    // A save dialog is used so that the user can also name a database file that does not exist
    // yet. An empty result means it was cancelled, and the shown path stays.
    const QString chosen = ShowSaveFileDialog(GetOnScreenKeyboardFlag(), this, tr("Open SQLite File"),
                                              folder, tr("SQLite Files (*.db)"));
    if (!chosen.isEmpty())
        m_database->setText(QDir::toNativeSeparators(chosen));
}

void TDBConnectionForm::ShowProfile(const TQKSQLSettings &profile)
{
    m_name->setText(profile.GetConnectionName());
    const int type = profile.GetType();
    // A type with no row in the combo box shows as no selection instead of as a wrong type.
    m_type->setCurrentIndex(type >= 0 && type < m_type->count() ? type : -1);
    if (type == TQKSQLSettings::SQLite) {
        m_database->setText(QDir::toNativeSeparators(profile.GetDatabaseName()));
        m_address->clear();
        m_port->setValue(0);
        m_user->clear();
        m_password->clear();
    } else {
        m_database->setText(profile.GetDatabaseName());
        m_address->setText(profile.GetAddress());
        m_port->setValue(profile.GetPort());
        m_user->setText(profile.GetUserName());
        m_password->setText(profile.GetPassword());
    }
    // Wide enough for a usual path; a longer one scrolls in the field, and
    // the editor still fits a small screen.
    FitFieldToText(m_database, kWidestPathField);
    // A placeholder shows just while the field is empty, so it tells an unreadable password apart
    // from one that was never set.
    m_password->setPlaceholderText(profile.IsPasswordUnreadable()
                                       ? tr("Stored password cannot be read here")
                                       : QString());
    FitFieldToText(m_password);
    // The name stays locked for an existing profile because SaveItem looks for name clashes on new
    // ones only.
    m_name->setEnabled(IsNewItem());
    // The combo box signals only a real change of index. Going from one SQLite profile to another
    // sends nothing, so the label and enabled states are set by a direct call.
    OnTypeChanged(m_type->currentIndex());
}

int TDBConnectionForm::IndexOfItem(const TEditorItem &item) const
{
    bool ok = false;
    const qint64 index = item.id.toLongLong(&ok);
    // With three profiles, id 2 gives 2, while 3, -1 or an unset id gives -1, which callers treat
    // as no profile.
    return item.id.isValid() && ok && index >= 0 && index < m_profiles->size()
               ? static_cast<int>(index)
               : -1;
}

QString TDBConnectionForm::WindowTitle()
{
    return tr("DB Connection Config");
}

QList<TEditorItem> TDBConnectionForm::FillItems()
{
    QList<TEditorItem> items;
    for (int i = 0; i < m_profiles->size(); ++i)
        items.append(TEditorItem{m_profiles->at(i).GetLabel(), i});
    return items;
}

TEditorItem TDBConnectionForm::InitialSelection()
{
    // The position is looked up by name at the time of the call, since earlier sorting may have
    // moved the profile.
    const int index = m_profiles->IndexOf(m_applicationConnection.GetConnectionName());
    if (index < 0)
        return TEditorItem();
    return TEditorItem{m_applicationConnection.GetLabel(), index};
}

void TDBConnectionForm::LoadItem(const TEditorItem &item)
{
    const int index = IndexOfItem(item);
    ShowProfile(index >= 0 ? m_profiles->at(index) : TQKSQLSettings());
}

void TDBConnectionForm::NewItem()
{
    TQKSQLSettings profile;
    profile.SetType(TQKSQLSettings::SQLite);
    ShowProfile(profile);
}

void TDBConnectionForm::DuplicateItem(TEditorItem item)
{
    const int index = IndexOfItem(item);
    if (index < 0)
        return;
    // This is a separate copy, so the list stays unchanged until SaveItem. "Lab" is offered as
    // "Lab_Copy"; if that name is taken too, saving is refused until the user changes it.
    TQKSQLSettings copy = m_profiles->at(index);
    copy.SetConnectionName(copy.GetConnectionName() + QStringLiteral("_Copy"));
    ShowProfile(copy);
}

QString TDBConnectionForm::SaveItem(TEditorItem &item)
{
    const int index = IsNewItem() ? -1 : IndexOfItem(item);
    // An existing profile is edited from its stored copy, so that a stored
    // password this machine cannot read survives an edit that leaves the
    // (then empty) password field alone.
    TQKSQLSettings profile = index >= 0 ? m_profiles->at(index) : TQKSQLSettings();
    // This must be read before the setters below change the profile. Without it, the empty field
    // would overwrite the stored password that cannot be read.
    const bool keepUnreadablePassword = profile.IsPasswordUnreadable() && m_password->text().isEmpty();
    profile.SetConnectionName(m_name->text());
    profile.SetTypeFromKey(m_type->currentData().toString());
    // The checks work on a local copy, so an early return leaves the list as it was. The returned
    // text is the error to show; an empty one means success.
    if (profile.GetConnectionName().isEmpty())
        return tr("Connection requires a name");
    if (IsNewItem() && m_profiles->IndexOf(profile.GetConnectionName()) >= 0)
        return tr("Connection name already exists");

    const bool sqlite = profile.GetType() == TQKSQLSettings::SQLite;
    if (m_database->text().trimmed().isEmpty())
        return sqlite ? tr("DB Path cannot be empty") : tr("DB Name cannot be empty");
    if (!sqlite && !IsValidHostName(m_address->text()))
        return tr("Address \"%1\" is not a valid host name or IP address").arg(m_address->text());
    if (!sqlite && m_port->value() == 0)
        return tr("Port must be between 1 and 65535");

    // Server values are blanked for SQLite so that leftovers in the disabled fields are not
    // stored. The path is kept with forward slashes, and ShowProfile turns it back to the native
    // form.
    if (sqlite) {
        profile.SetDatabaseName(QDir::fromNativeSeparators(m_database->text()));
        profile.SetAddress(QString());
        profile.SetPort(0);
        profile.SetUserName(QString());
        profile.SetPassword(QString());
    } else {
        profile.SetDatabaseName(m_database->text());
        profile.SetAddress(m_address->text());
        profile.SetPort(m_port->value());
        profile.SetUserName(m_user->text());
        if (!keepUnreadablePassword)
            profile.SetPassword(m_password->text());
    }

    if (!IsNewItem()) {
        // A bad index matters only here: a new profile has index -1 as well, but is appended
        // below.
        if (index < 0)
            return tr("Can't write, bad index");
        (*m_profiles)[index] = profile;
        m_profiles->Sort(true);
        // A changed type changes the label; keep the saved profile selected.
        item.text = profile.GetLabel();
        return QString();
    }

    m_profiles->append(profile);
    m_profiles->Sort(true);
    item.text = profile.GetLabel();
    // The sort may have moved the profile away from the end, so its position is not known here.
    // The id -1 matches no entry in IndexOfItem, which leaves the label to identify the item.
    item.id = -1;
    return QString();
}

QString TDBConnectionForm::DeleteItem(const TEditorItem &item)
{
    const int index = IndexOfItem(item);
    // Removing a profile moves the later ones down: after position 0 goes, the profile with id 2
    // sits at 1, so the items must be filled again before their ids are used.
    if (index >= 0)
        m_profiles->removeAt(index);
    return QString();
}

} // namespace Quorvel
