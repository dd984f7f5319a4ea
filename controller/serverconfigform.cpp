/*
 * Shows the server's settings file in a tabbed dialog and writes the edited values back to it. The
 * constructor builds the widgets, connects them, fills the choice lists and then loads the file;
 * ConnectFields has to run before LoadSettings because it sets up m_dayCounts. Saving goes the
 * other way: the fields are gathered into config structs, CheckFields judges them, and a freshly
 * opened settings object takes the values and syncs them to the file. m_shownValues holds the
 * fields as last loaded or saved, which is how closing detects unsaved changes. Secrets that are
 * hidden or could not be read are tracked apart, so that an empty field does not erase them.
 */
#include "controller/serverconfigform.h"

#include "dbgui/editorbaseform.h"
#include "dbgui/guiutils.h"
#include "dbgui/inputchecks.h"

#include "data/serverevent.h"
#include "foundation/concentration.h"
#include "foundation/datafolder.h"
#include "foundation/emailsettings.h"
#include "foundation/qtutils.h"
#include "foundation/settings.h"
#include "foundation/settingskeys.h"
#include "foundation/webusers.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QDoubleSpinBox>
#include <QFile>
#include <QFileDialog>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QMetaProperty>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTimeEdit>
#include <QTimeZone>
#include <QVBoxLayout>

#include <cmath>

namespace Quorvel {
namespace Server {
namespace Controller {

namespace {

// The day boxes start with these upper bounds. LoadDayCount raises the maximum of a box when the
// file holds more, so they limit what can be typed, not what can be stored: 500 stored image days
// lift 365 to 500 for that dialog.
constexpr int kImageDaysMax = 365;
constexpr int kLogDaysMax = 99;
// The server refuses a shorter payload key: the devices' cipher needs it.
constexpr int kShortestPayloadKey = 17;

// True for a character of Unicode category Cc, which takes in line feed, carriage return, tab and
// NUL as well as U+007F to U+009F. Accented letters and other printable text pass; an empty text
// gives false.
bool HasControlCharacter(const QString &text)
{
    for (const QChar c : text) {
        if (c.category() == QChar::Other_Control)
            return true;
    }
    return false;
}

// Blocks in a nested event loop until the box is dismissed. CheckFields relies on that: when
// several checks fail, their messages come up one after another instead of on top of each other.
void ShowError(const QString &text)
{
    QMessageBox box(QMessageBox::Critical, QObject::tr("Error"), text, QMessageBox::Ok);
    box.exec();
}

} // namespace

// The dialog's widgets by name, kept out of the header. The struct owns none of them: Qt's parent
// tree deletes them with the dialog. The pointers are null until BuildUi has run, so nothing may
// use them before that.
struct TQVSCServerConfigForm::TUi
{
    // Device server
    QSpinBox *sbDeviceServerPortNo;
    QCheckBox *cbDeviceServerEncrypted;
    // Holds the path of a key file, not the key itself; CheckFields tests that the file exists
    // when encryption is on.
    QLineEdit *leDevicePrivateKey;
    QPushButton *pbDevicePrivateKey;
    QLineEdit *leDeviceCertificate;
    QPushButton *pbDeviceCertificate;
    // Filled with the stored key on loading, unlike lePayloadKey. Clearing it therefore clears the
    // stored key, unless that key could not be read.
    QLineEdit *leSharedKey;
    // Left empty on loading; the placeholder tells whether a key is stored. Text found here on
    // saving is a new key.
    QLineEdit *lePayloadKey;
    QCheckBox *cbAutoAddDevices;
    QCheckBox *cbDownloadPhotos;
    // Web server
    QCheckBox *cbWebServerEnabled;
    QSpinBox *sbWebServerPortNo;
    QCheckBox *cbWebServerSSLEnabled;
    QSpinBox *sbWebServerSSLPortNo;
    QLineEdit *leHTTPPrivateKey;
    QPushButton *pbHTTPPrivateKey;
    QLineEdit *leHTTPCertificate;
    QPushButton *pbHTTPCertificate;
    QCheckBox *cbHTTPAuthenticate;
    QLineEdit *leHTTPUsername;
    // Empty means "keep the stored password". LoadWebUsers leaves it empty and shows the state in
    // the placeholder.
    QLineEdit *leHTTPPassword;
    // Shown while authentication is on and HTTP is the one web protocol enabled; see
    // UpdateWebAuthWarning.
    QLabel *lHTTPAuthWarning;
    // SMTP
    QCheckBox *cbEmailEnable;
    QLineEdit *leSMTPAddress;
    QSpinBox *sbSMTPPortNo;
    QLineEdit *leSMTPUsername;
    QLineEdit *leSMTPPassword;
    QLineEdit *leSMTPFrom;
    QCheckBox *cbSMTPAuthenticate;
    // The index is the stored encryption number, so the order of the entries in BuildSmtpGroup is
    // part of the file format.
    QComboBox *cbSMTPEncryption;
    // Event log
    QComboBox *cbEventLogEmailLevel;
    QLineEdit *leEventSubject;
    QListWidget *lwEventLogToAddresses;
    QLineEdit *leToAddressInput;
    QPushButton *pbAddToAddress;
    QPushButton *pbRemoveToAddress;
    // Misc
    QComboBox *cbUnitsOfMeasure;
    // Its decimals, step and range follow the unit selected in cbUnitsOfMeasure; UnitChanged sets
    // them.
    QDoubleSpinBox *sbResultLimit;
    QCheckBox *cbFollowUpEmailEnable;
    QSpinBox *sbFollowUpEmailPeriod;
    QListWidget *lwTimezones;
    // The zones to pick from; lwTimezones holds the ones already chosen, and those are what is
    // saved.
    QComboBox *cbTimezoneList;
    QPushButton *pbAddTimezone;
    QPushButton *pbRemoveTimezone;
    QComboBox *cbSystemTimezone;
    // Maintenance
    QTimeEdit *teMaintenanceTime;
    QCheckBox *cbEmailStatus;
    QCheckBox *cbRemoveOldImages;
    QSpinBox *sbDaysToKeepImages;
    QCheckBox *cbRemoveOldDeviceLogs;
    QSpinBox *sbDaysToKeepDeviceLogs;
    QCheckBox *cbRemoveOldSystemEventLogs;
    QSpinBox *sbDaysToKeepSystemEventLogs;
    // Dialog
    QTabWidget *twPages;
    // Takes the place of the tab pages when the settings file cannot be read.
    QLabel *lUnreadable;
    // Hidden except while a save waits for another program to release the settings file.
    QLabel *lSaving;
    QPushButton *pbSave;
    QPushButton *pbCancel;
};

namespace {

// Gives the widget its object name and hands back the same pointer, so that creating, naming and
// storing a widget fit in one expression. The name must be plain Latin-1 text.
template <typename T>
T *Named(T *widget, const char *name)
{
    widget->setObjectName(QLatin1String(name));
    return widget;
}

/** The widgets of a group's first column: its labels (and the check boxes
 *  that stand where a label would). */
QList<QWidget *> LabelColumn(QGroupBox *group)
{
    QList<QWidget *> labels;
    // Groups are laid out either as a form or as a grid. With another kind of layout the list
    // stays empty, and PageOf would then leave that group's columns alone.
    if (auto *form = qobject_cast<QFormLayout *>(group->layout())) {
        for (int row = 0; row < form->rowCount(); ++row) {
            QLayoutItem *item = form->itemAt(row, QFormLayout::LabelRole);
            // A row can lack a first cell: addRow with an empty text creates no label, and the
            // "Encrypted" box in the device grid stands in column 1 with nothing before it.
            if (item && item->widget())
                labels.append(item->widget());
        }
    } else if (auto *grid = qobject_cast<QGridLayout *>(group->layout())) {
        for (int row = 0; row < grid->rowCount(); ++row) {
            QLayoutItem *item = grid->itemAtPosition(row, 0);
            if (item && item->widget())
                labels.append(item->widget());
        }
    }
    return labels;
}

/** A tab page holding groups one under the other. Every label sits left in
 *  its group's first column, and that column is as wide in each group, so
 *  the fields of the page start on one line. */
QWidget *PageOf(const QList<QGroupBox *> &groups)
{
    auto *page = new QWidget;
    auto *layout = new QVBoxLayout(page);
    // Two passes are needed: the width to set is known after the first columns of both groups on
    // the page have been measured. With columns of 90 and 140 pixels, both end up 140 wide.
    int widest = 0;
    for (QGroupBox *group : groups) {
        if (auto *form = qobject_cast<QFormLayout *>(group->layout())) {
            form->setLabelAlignment(Qt::AlignLeft | Qt::AlignVCenter);
            form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
        }
        for (QWidget *label : LabelColumn(group))
            widest = qMax(widest, label->sizeHint().width());
    }
    for (QGroupBox *group : groups) {
        for (QWidget *label : LabelColumn(group))
            label->setFixedWidth(widest);
        layout->addWidget(group);
    }
    // Takes up the spare height below the groups, so that they stay at the top of the page.
    layout->addStretch();
    return page;
}

// Covers the full range of a TCP port plus 0. The box lets 0 through so that a port may be left
// unset; CheckFields and SmtpProblem refuse it where the port is going to be used. The upper bound
// also lets SmtpFromFields narrow the value to quint16 without loss.
QSpinBox *PortBox(const char *name)
{
    QSpinBox *box = Named(new QSpinBox, name);
    box->setRange(0, 65535);
    return box;
}

} // namespace

// Texts of the save checks by number. CheckFields passes the same numbers, some of them through
// its port table, so renumbering a case here means changing it there too. An unknown number gives
// an empty text, which would show as an error box without words.
QString TQVSCServerConfigForm::SaveMessage(int number)
{
    switch (number) {
    case 1: return tr("Invalid SMTP Settings");
    case 2: return tr("Invalid \"From\" Address");
    case 3: return tr("Must add at least one \"TO\" Address");
    case 4: return tr("HTTP and HTTPS servers cannot use the same port.");
    case 5: return tr("Device and HTTP/HTTPS servers cannot use the same port.");
    case 6: return tr("If Web Authentication is enabled, Username and Password cannot be blank.");
    case 7: return tr("If Device Server is encrypted, valid Private Key and Certificate files need to be provided.");
    case 8: return tr("If HTTPS is enabled, valid Private Key and Certificate files need to be provided.");
    case 9: return tr("The event e-mail subject cannot contain line breaks or other control characters.");
    case 10: return tr("Device server Port No must be between 1 and 65535.");
    case 11: return tr("If HTTP is enabled, its Port No must be between 1 and 65535.");
    case 12: return tr("If HTTPS is enabled, its Port No must be between 1 and 65535.");
    case 13: return tr("Device payload key must be at least %1 characters long.").arg(kShortestPayloadKey);
    default: return QString();
    }
}

// The order of the steps matters. Widgets must exist before they are connected, the day counts
// that ConnectFields sets up must exist before they are loaded, and the choice lists must be
// filled before LoadSettings selects entries in them. The snapshot of the shown values comes last,
// so that nothing done while loading counts as an edit.
TQVSCServerConfigForm::TQVSCServerConfigForm(QWidget *parent) : QDialog(parent), ui(std::make_unique<TUi>())
{
    BuildUi();
    ExplainSpinBoxRanges(this);
    // The characters show while they are being typed and are masked once the field loses the
    // focus.
    for (QLineEdit *secret : {ui->leHTTPPassword, ui->leSharedKey, ui->leSMTPPassword, ui->lePayloadKey})
        secret->setEchoMode(QLineEdit::PasswordEchoOnEdit);
    ConnectFields();
    FillChoices();

    // A settings file that exists but cannot be read is never shown as
    // defaults: saving those would replace the administrator's settings.
    // The object that loads the dialog writes nothing, not even defaults.
    const QString path = GetSettingsFilePath();
    {
        TQVSSettings settings(path);
        settings.DiscardChanges();
        // Kept for the life of the dialog: reject looks at it to skip the question about unsaved
        // changes.
        m_unreadableReason = settings.LoadError();
        if (m_unreadableReason.isEmpty())
            LoadSettings(settings);
    }
    if (!m_unreadableReason.isEmpty()) {
        // No field is shown, since none holds what the file says. The
        // reason names the file as a rule.
        const QString file = QDir::toNativeSeparators(path);
        // Avoids naming the file twice. The native form and the form with forward slashes are both
        // looked for, since the reason may use either one.
        const QString reason = m_unreadableReason.contains(file) || m_unreadableReason.contains(path)
                                   ? m_unreadableReason
                                   : QStringLiteral("%1: %2").arg(file, m_unreadableReason);
        ui->lUnreadable->setText(tr("The settings file cannot be read: nothing is shown, and nothing can be saved "
                                    "until it can be read.")
                                 + QStringLiteral("\n\n") + reason + QLatin1Char('.'));
        ui->lUnreadable->show();
        ui->twPages->setEnabled(false);
        ui->twPages->hide();
        // Hiding the pages is not enough, because Save is the default button and would still
        // answer Enter.
        ui->pbSave->setEnabled(false);
    }

    // Setting a check box from code emits toggled but not clicked, and the handlers that enable
    // the day boxes listen to clicked. Emitting it by hand brings each day box in line with its
    // check box, also when nothing was loaded.
    for (QCheckBox *box : {ui->cbRemoveOldImages, ui->cbRemoveOldDeviceLogs, ui->cbRemoveOldSystemEventLogs})
        emit box->clicked(box->isChecked());
    // Needed even though the check boxes are connected to it: a box whose loaded value equals its
    // initial one sends no toggled signal, and with all three off the warning would stay visible
    // from its creation.
    UpdateWebAuthWarning();
    // A text longer than its field shows its beginning (a long host name).
    for (QLineEdit *field : findChildren<QLineEdit *>())
        field->setCursorPosition(0);
    // The baseline for the comparison in reject. Whatever changes a field on opening has to happen
    // above this line, or the dialog would ask about unsaved changes the user never made.
    m_shownValues = FieldValuesOf(this);
}

// Runs once, before any value is loaded. Handlers on clicked answer the user alone, so
// LoadSettings and the constructor call or emit them by hand; handlers on toggled, valueChanged
// and currentIndexChanged also run while values are loaded.
void TQVSCServerConfigForm::ConnectFields()
{
    connect(ui->pbAddToAddress, &QPushButton::clicked, this, &TQVSCServerConfigForm::onClickedAddToAddress);
    connect(ui->pbRemoveToAddress, &QPushButton::clicked, this, &TQVSCServerConfigForm::onClickedRemoveToAddress);
    connect(ui->pbAddTimezone, &QPushButton::clicked, this, &TQVSCServerConfigForm::onClickedAddTimezone);
    connect(ui->pbRemoveTimezone, &QPushButton::clicked, this, &TQVSCServerConfigForm::onClickedRemoveTimezone);
    connect(ui->cbEmailEnable, &QCheckBox::clicked, this, &TQVSCServerConfigForm::onClickedEmailEnable);
    connect(ui->cbFollowUpEmailEnable, &QCheckBox::clicked, this,
            &TQVSCServerConfigForm::onClickedFollowUpEmailEnable);
    connect(ui->pbSave, &QPushButton::clicked, this, &TQVSCServerConfigForm::SaveSettings);
    // Ties the address field to its Add button, so that text typed but not yet added is taken
    // along by SaveSettings through AddPending. The check returns an empty text for a good address
    // and the refusal otherwise, by the same test that onClickedAddToAddress makes.
    m_entryFields = new TEntryFields(this);
    m_entryFields->Add({ui->leToAddressInput}, ui->pbAddToAddress,
                       [this] {
                           return IsValidEmailAddress(ui->leToAddressInput->text()) ? QString()
                                                                                    : tr("Invalid \"To\" Address");
                       },
                       tr("The address typed under \"To Addresses\""), ui->lwEventLogToAddresses);
    // Cancel goes through close, which for a visible dialog ends in reject. Cancel, Escape and the
    // window's close button thus all meet the same question about unsaved changes.
    connect(ui->pbCancel, &QPushButton::clicked, this, &QDialog::close);

    const std::pair<QCheckBox *, QSpinBox *> removeAfter[] = {
        {ui->cbRemoveOldImages, ui->sbDaysToKeepImages},
        {ui->cbRemoveOldDeviceLogs, ui->sbDaysToKeepDeviceLogs},
        {ui->cbRemoveOldSystemEventLogs, ui->sbDaysToKeepSystemEventLogs},
    };
    for (const auto &pair : removeAfter) {
        // Copied out of the table because the lambda outlives it: the table is gone when
        // ConnectFields returns.
        QSpinBox *box = pair.second;
        connect(pair.first, &QCheckBox::clicked, box, [box](bool checked) { box->setEnabled(checked); });
    }
    connect(ui->cbUnitsOfMeasure, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
            &TQVSCServerConfigForm::UnitChanged);

    // Binds each day setting to its box. The handlers below keep references to these elements, so
    // m_dayCounts must not grow, shrink or be assigned again after this point.
    m_dayCounts = {TDayCount{SettingsKeys::DaysToKeepImages, ui->sbDaysToKeepImages},
                   TDayCount{SettingsKeys::DaysToKeepDeviceLogs, ui->sbDaysToKeepDeviceLogs},
                   TDayCount{SettingsKeys::DaysToKeepSystemEventLogs, ui->sbDaysToKeepSystemEventLogs}};
    for (TDayCount &count : m_dayCounts) {
        // Marks a count as edited when its box changes by the user's hand. Changes made by
        // LoadSettings are told apart by m_loading; without that test a stored number the box had
        // to clamp would look edited, and saving would replace it.
        connect(count.box, QOverload<int>::of(&QSpinBox::valueChanged), this, [this, &count] {
            if (!m_loading)
                count.edited = true;
        });
    }

    const std::pair<QPushButton *, std::pair<QLineEdit *, QString>> choosers[] = {
        {ui->pbDevicePrivateKey, {ui->leDevicePrivateKey, tr("Select Private Key File")}},
        {ui->pbDeviceCertificate, {ui->leDeviceCertificate, tr("Select Certificate File")}},
        {ui->pbHTTPPrivateKey, {ui->leHTTPPrivateKey, tr("Select Private Key File")}},
        {ui->pbHTTPCertificate, {ui->leHTTPCertificate, tr("Select Certificate File")}},
    };
    for (const auto &chooser : choosers) {
        QLineEdit *field = chooser.second.first;
        const QString title = chooser.second.second;
        // The field and the title are captured by value, since the table they come from is local
        // to this method.
        connect(chooser.first, &QPushButton::clicked, this, [this, field, title] { ChooseFile(field, title); });
    }
    // These use toggled rather than clicked, so the warning follows the values set by LoadSettings
    // as well as the user's clicks.
    for (QCheckBox *box : {ui->cbHTTPAuthenticate, ui->cbWebServerEnabled, ui->cbWebServerSSLEnabled})
        connect(box, &QCheckBox::toggled, this, &TQVSCServerConfigForm::UpdateWebAuthWarning);
}

void TQVSCServerConfigForm::FillChoices()
{
    // The index in the box is the event level itself, 0 to 3. EventsFromFields saves the index as
    // it is, so no entry may be left out or moved.
    for (int level = 0; level <= 3; ++level)
        ui->cbEventLogEmailLevel->addItem(ServerEventLevelToString(level));
    ui->lwEventLogToAddresses->clear();
    // Here too the index is the stored number: 13 units, 0 to 12. LoadSettings clamps to the same
    // upper bound, which has to change together with this loop.
    for (int unit = 0; unit <= 12; ++unit)
        ui->cbUnitsOfMeasure->addItem(UnitNameOf(unit));

    // Every zone the system knows, and the machine's own even when the list
    // leaves it out (as it does "Etc/UTC" on some systems).
    QStringList zones;
    for (const QByteArray &id : QTimeZone::availableTimeZoneIds())
        zones << QString::fromUtf8(id);
    const QString machineZone = QString::fromUtf8(QTimeZone::systemTimeZoneId());
    if (!machineZone.isEmpty() && !zones.contains(machineZone))
        zones.prepend(machineZone);
    ui->cbSystemTimezone->addItems(zones);
    ui->cbTimezoneList->addItems(zones);
    // Preselects the machine's own zone in the picker. cbSystemTimezone gets its selection from
    // the settings file later.
    ui->cbTimezoneList->setCurrentText(machineZone);

    ui->sbResultLimit->setDecimals(3);
    // A wide range to start with. LoadSettings calls UnitChanged, which narrows it to what the
    // stored unit can express.
    ui->sbResultLimit->setRange(0, 999999);
}

// Guards a save against a file that became unreadable after the dialog was opened. On failure the
// object's changes are dropped before the user is told, so that it has nothing left to write while
// the message is up.
bool TQVSCServerConfigForm::SettingsFileReadable(TQVSSettings &settings)
{
    if (settings.LoadError().isEmpty())
        return true;
    settings.DiscardChanges();
    ShowError(tr("The settings file %1 cannot be read (%2); nothing was saved.")
                  .arg(QDir::toNativeSeparators(settings.fileName()), settings.LoadError()));
    return false;
}

// The common way out for Cancel, Escape and the window's close button. Unchanged fields close at
// once; otherwise Discard closes, and any other answer returns without closing here. After Save
// the dialog is either already closed by accept or still open because a check or the write failed,
// and in both cases QDialog::reject must not run.
void TQVSCServerConfigForm::reject()
{
    // With an unreadable settings file nothing can be saved: nothing to ask.
    if (m_unreadableReason.isEmpty() && FieldValuesOf(this) != m_shownValues) {
        const int answer =
            AskToSaveChanges(this, tr("The server configuration has unsaved changes.\nSave them before closing?"));
        if (answer == QMessageBox::Save)
            SaveSettings(); // closes the dialog when it succeeds
        if (answer != QMessageBox::Discard)
            return;
    }
    QDialog::reject();
}

// Defined here because the unique_ptr needs the complete TUi to delete it, and the header can do
// with a forward declaration.
TQVSCServerConfigForm::~TQVSCServerConfigForm() = default;

// Creates the widgets and lays them out without reading a setting. The Build...Group methods fill
// the pointers in ui as they go, so a pointer is usable once its group has been built.
void TQVSCServerConfigForm::BuildUi()
{
    setObjectName(QStringLiteral("TQVSCServerConfigForm"));
    setWindowTitle(tr("Server Configuration"));

    // Two groups to a page: each page fills the dialog's 888x773, and the
    // dialog fits a 1280x800 screen whatever the groups show.
    auto *pages = ui->twPages = Named(new QTabWidget, "twPages");
    pages->addTab(PageOf({BuildDeviceServerGroup(), BuildWebServerGroup()}), tr("&Device and Web Server"));
    pages->addTab(PageOf({BuildSmtpGroup(), BuildEventLogGroup()}), tr("&E-mail"));
    pages->addTab(PageOf({BuildMiscGroup(), BuildMaintenanceGroup()}), tr("M&isc and Maintenance"));
    // Room around each tab's name, so that the names read apart.
    pages->setStyleSheet(QStringLiteral("QTabBar::tab { padding: 4px 16px; }"));

    ui->pbSave = Named(new QPushButton(tr("&Save")), "pbSave");
    ui->pbCancel = Named(new QPushButton(tr("&Cancel")), "pbCancel");
    // The words of a save that waits go beside the buttons, in room kept
    // for them: they show while the window cannot lay itself out again.
    ui->lSaving = Named(new QLabel, "lSaving");
    ui->lSaving->setWordWrap(true);
    QSizePolicy savingPolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    // Keeps the label's place in the row while it is hidden, so that showing it moves neither
    // button.
    savingPolicy.setRetainSizeWhenHidden(true);
    ui->lSaving->setSizePolicy(savingPolicy);
    ui->lSaving->hide();
    auto *buttons = new QHBoxLayout;
    buttons->addWidget(ui->lSaving, 1);
    buttons->addWidget(ui->pbSave);
    buttons->addWidget(ui->pbCancel);
    ui->lUnreadable = Named(new QLabel, "lUnreadable");
    ui->lUnreadable->setWordWrap(true);
    ui->lUnreadable->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    ui->lUnreadable->setStyleSheet(QStringLiteral("color: rgb(176, 0, 32);"));
    ui->lUnreadable->hide();
    auto *top = new QVBoxLayout(this);
    top->addWidget(ui->lUnreadable);
    top->addWidget(pages);
    top->addLayout(buttons);
    // Enter anywhere but in an entry field with its own Add button saves;
    // no other button (a "..." chooser, Add, Cancel) ever takes Enter.
    for (QPushButton *button : findChildren<QPushButton *>())
        button->setAutoDefault(false);
    ui->pbSave->setDefault(true);
    resize(888, 773);
}

// Fields stand in column 1, labels before them in column 0 and the "..." choosers in column 2.
// Check boxes carry their own text and leave column 0 empty.
QGroupBox *TQVSCServerConfigForm::BuildDeviceServerGroup()
{
    auto *gbDeviceServer = Named(new QGroupBox(tr("Device Server")), "gbDeviceServer");
    auto *device = new QGridLayout(gbDeviceServer);
    ui->sbDeviceServerPortNo = PortBox("sbDeviceServerPortNo");
    ui->cbDeviceServerEncrypted = Named(new QCheckBox(tr("Encrypted")), "cbDeviceServerEncrypted");
    ui->leDevicePrivateKey = Named(new QLineEdit, "leDevicePrivateKey");
    ui->pbDevicePrivateKey = Named(new QPushButton(QStringLiteral("...")), "pbDevicePrivateKey");
    ui->leDeviceCertificate = Named(new QLineEdit, "leDeviceCertificate");
    ui->pbDeviceCertificate = Named(new QPushButton(QStringLiteral("...")), "pbDeviceCertificate");
    ui->leSharedKey = Named(new QLineEdit, "leSharedKey");
    ui->lePayloadKey = Named(new QLineEdit, "lePayloadKey");
    ui->cbAutoAddDevices = Named(new QCheckBox(tr("Auto-Add Devices to Database")), "cbAutoAddDevices");
    ui->cbDownloadPhotos = Named(new QCheckBox(tr("Download Device Photos")), "cbDownloadPhotos");
    device->addWidget(new QLabel(tr("Port No")), 0, 0);
    device->addWidget(ui->sbDeviceServerPortNo, 0, 1);
    device->addWidget(ui->cbDeviceServerEncrypted, 1, 1);
    device->addWidget(new QLabel(tr("Private Key")), 2, 0);
    device->addWidget(ui->leDevicePrivateKey, 2, 1);
    device->addWidget(ui->pbDevicePrivateKey, 2, 2);
    device->addWidget(new QLabel(tr("Certificate")), 3, 0);
    device->addWidget(ui->leDeviceCertificate, 3, 1);
    device->addWidget(ui->pbDeviceCertificate, 3, 2);
    device->addWidget(new QLabel(tr("Shared Key")), 4, 0);
    device->addWidget(ui->leSharedKey, 4, 1);
    device->addWidget(new QLabel(tr("Device payload key")), 5, 0);
    device->addWidget(ui->lePayloadKey, 5, 1);
    device->addWidget(ui->cbAutoAddDevices, 6, 1);
    device->addWidget(ui->cbDownloadPhotos, 7, 1);
    return gbDeviceServer;
}

// The two enabling check boxes and Authenticate stand in column 0, where other rows have a label;
// PageOf gives them the common width along with the labels.
QGroupBox *TQVSCServerConfigForm::BuildWebServerGroup()
{
    auto *gbWebServer = Named(new QGroupBox(tr("Web Server")), "gbWebServer");
    auto *web = new QGridLayout(gbWebServer);
    ui->cbWebServerEnabled = Named(new QCheckBox(tr("Enable HTTP on Port No")), "cbWebServerEnabled");
    ui->sbWebServerPortNo = PortBox("sbWebServerPortNo");
    ui->cbWebServerSSLEnabled = Named(new QCheckBox(tr("Enable HTTPS on Port No")), "cbWebServerSSLEnabled");
    ui->sbWebServerSSLPortNo = PortBox("sbWebServerSSLPortNo");
    ui->leHTTPPrivateKey = Named(new QLineEdit, "leHTTPPrivateKey");
    ui->pbHTTPPrivateKey = Named(new QPushButton(QStringLiteral("...")), "pbHTTPPrivateKey");
    ui->leHTTPCertificate = Named(new QLineEdit, "leHTTPCertificate");
    ui->pbHTTPCertificate = Named(new QPushButton(QStringLiteral("...")), "pbHTTPCertificate");
    ui->cbHTTPAuthenticate = Named(new QCheckBox(tr("Authenticate")), "cbHTTPAuthenticate");
    ui->leHTTPUsername = Named(new QLineEdit, "leHTTPUsername");
    ui->leHTTPPassword = Named(new QLineEdit, "leHTTPPassword");
    ui->lHTTPAuthWarning = Named(new QLabel(tr("Passwords travel unencrypted over plain HTTP; enable HTTPS for "
                                                "authentication.")),
                                 "lHTTPAuthWarning");
    ui->lHTTPAuthWarning->setWordWrap(true);
    // The page keeps the warning's room whether it shows or not, so the
    // dialog never changes size when it appears.
    QSizePolicy keepRoom = ui->lHTTPAuthWarning->sizePolicy();
    keepRoom.setRetainSizeWhenHidden(true);
    ui->lHTTPAuthWarning->setSizePolicy(keepRoom);
    ui->lHTTPAuthWarning->setStyleSheet(QStringLiteral("color: rgb(176, 0, 32);"));
    auto *privateKeyLabel = new QLabel(tr("Private Key"));
    auto *certificateLabel = new QLabel(tr("Certificate"));
    web->addWidget(ui->cbWebServerEnabled, 0, 0);
    web->addWidget(ui->sbWebServerPortNo, 0, 1);
    web->addWidget(ui->cbWebServerSSLEnabled, 1, 0);
    web->addWidget(ui->sbWebServerSSLPortNo, 1, 1);
    web->addWidget(privateKeyLabel, 2, 0);
    web->addWidget(ui->leHTTPPrivateKey, 2, 1);
    web->addWidget(ui->pbHTTPPrivateKey, 2, 2);
    web->addWidget(certificateLabel, 3, 0);
    web->addWidget(ui->leHTTPCertificate, 3, 1);
    web->addWidget(ui->pbHTTPCertificate, 3, 2);
    web->addWidget(ui->cbHTTPAuthenticate, 4, 0);
    web->addWidget(ui->leHTTPUsername, 4, 1);
    web->addWidget(ui->leHTTPPassword, 5, 1);
    web->addWidget(ui->lHTTPAuthWarning, 6, 0, 1, 3);
    ui->leHTTPUsername->setPlaceholderText(tr("Username"));
    return gbWebServer;
}

// Email Notifications governs the other seven fields of the group: onClickedEmailEnable turns them
// on and off, and CheckFields skips the SMTP checks while it is off.
QGroupBox *TQVSCServerConfigForm::BuildSmtpGroup()
{
    auto *gbSMTP = Named(new QGroupBox(tr("SMTP")), "gbSMTP");
    auto *smtp = new QFormLayout(gbSMTP);
    ui->cbEmailEnable = Named(new QCheckBox(tr("Email Notifications")), "cbEmailEnable");
    ui->leSMTPAddress = Named(new QLineEdit, "leSMTPAddress");
    ui->sbSMTPPortNo = PortBox("sbSMTPPortNo");
    ui->leSMTPUsername = Named(new QLineEdit, "leSMTPUsername");
    ui->leSMTPPassword = Named(new QLineEdit, "leSMTPPassword");
    ui->leSMTPFrom = Named(new QLineEdit, "leSMTPFrom");
    ui->cbSMTPAuthenticate = Named(new QCheckBox, "cbSMTPAuthenticate");
    ui->cbSMTPEncryption = Named(new QComboBox, "cbSMTPEncryption");
    // The position is what gets stored: None is 0, SSL/TLS is 1 and STARTTLS is 2. A new entry
    // belongs at the end, and the bound of 2 in LoadSettings must then grow with it.
    ui->cbSMTPEncryption->addItems({tr("None"), tr("SSL/TLS"), tr("STARTTLS")});
    smtp->addRow(QString(), ui->cbEmailEnable);
    smtp->addRow(tr("Address"), ui->leSMTPAddress);
    smtp->addRow(tr("Port"), ui->sbSMTPPortNo);
    smtp->addRow(tr("Username"), ui->leSMTPUsername);
    smtp->addRow(tr("Password"), ui->leSMTPPassword);
    smtp->addRow(tr("From"), ui->leSMTPFrom);
    smtp->addRow(tr("Authenticate"), ui->cbSMTPAuthenticate);
    smtp->addRow(tr("Encryption"), ui->cbSMTPEncryption);
    return gbSMTP;
}

QGroupBox *TQVSCServerConfigForm::BuildEventLogGroup()
{
    auto *gbEventLog = Named(new QGroupBox(tr("Event Log")), "gbEventLog");
    auto *events = new QFormLayout(gbEventLog);
    ui->cbEventLogEmailLevel = Named(new QComboBox, "cbEventLogEmailLevel");
    ui->leEventSubject = Named(new QLineEdit, "leEventSubject");
    ui->lwEventLogToAddresses = Named(new QListWidget, "lwEventLogToAddresses");
    // Several addresses can be marked with Shift or Ctrl and removed in one step.
    ui->lwEventLogToAddresses->setSelectionMode(QAbstractItemView::ExtendedSelection);
    ShowWholeTextOnHover(ui->lwEventLogToAddresses);
    ui->leToAddressInput = Named(new QLineEdit, "leToAddressInput");
    ui->pbAddToAddress = Named(new QPushButton(tr("Add Address")), "pbAddToAddress");
    ui->pbRemoveToAddress = Named(new QPushButton(tr("Remove Address")), "pbRemoveToAddress");
    auto *addressButtons = new QHBoxLayout;
    addressButtons->addWidget(ui->pbAddToAddress);
    addressButtons->addWidget(ui->pbRemoveToAddress);
    events->addRow(tr("Email Level"), ui->cbEventLogEmailLevel);
    events->addRow(tr("Subject"), ui->leEventSubject);
    events->addRow(tr("To Addresses"), ui->lwEventLogToAddresses);
    events->addRow(QString(), ui->leToAddressInput);
    events->addRow(QString(), addressButtons);
    return gbEventLog;
}

// The units box, the limit and the two zone lists are saved by separate methods: the unit and the
// limit with the notification settings, the system zone with the maintenance settings.
QGroupBox *TQVSCServerConfigForm::BuildMiscGroup()
{
    auto *gbMisc = Named(new QGroupBox(tr("Misc")), "gbMisc");
    auto *misc = new QFormLayout(gbMisc);
    ui->cbUnitsOfMeasure = Named(new QComboBox, "cbUnitsOfMeasure");
    ui->sbResultLimit = Named(new QDoubleSpinBox, "sbResultLimit");
    ui->cbFollowUpEmailEnable = Named(new QCheckBox(tr("Enable")), "cbFollowUpEmailEnable");
    ui->sbFollowUpEmailPeriod = Named(new QSpinBox, "sbFollowUpEmailPeriod");
    ui->sbFollowUpEmailPeriod->setRange(1, 24);
    ui->lwTimezones = Named(new QListWidget, "lwTimezones");
    ui->lwTimezones->setSelectionMode(QAbstractItemView::ExtendedSelection);
    ShowWholeTextOnHover(ui->lwTimezones);
    ui->cbTimezoneList = Named(new QComboBox, "cbTimezoneList");
    ui->pbAddTimezone = Named(new QPushButton(tr("Add Timezone")), "pbAddTimezone");
    ui->pbRemoveTimezone = Named(new QPushButton(tr("Remove Timezone")), "pbRemoveTimezone");
    ui->cbSystemTimezone = Named(new QComboBox, "cbSystemTimezone");
    auto *followUp = new QHBoxLayout;
    followUp->addWidget(ui->cbFollowUpEmailEnable);
    auto *periodLabel = new QLabel(tr("Period (Hours)"));
    periodLabel->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    followUp->addWidget(periodLabel);
    followUp->addWidget(ui->sbFollowUpEmailPeriod);
    auto *zoneButtons = new QHBoxLayout;
    zoneButtons->addWidget(ui->pbAddTimezone);
    zoneButtons->addWidget(ui->pbRemoveTimezone);
    misc->addRow(tr("Units"), ui->cbUnitsOfMeasure);
    misc->addRow(tr("Result Limit"), ui->sbResultLimit);
    misc->addRow(tr("Follow-Up Test Emails"), followUp);
    misc->addRow(tr("Device Timezones"), ui->lwTimezones);
    misc->addRow(QString(), ui->cbTimezoneList);
    misc->addRow(QString(), zoneButtons);
    misc->addRow(tr("System Timezone"), ui->cbSystemTimezone);
    return gbMisc;
}

// Columns are shared between the time row and the three rows below it: text in 0, the time or the
// "Remove After" box in 2, Email Status or the day count in 3.
QGroupBox *TQVSCServerConfigForm::BuildMaintenanceGroup()
{
    auto *groupBox = Named(new QGroupBox(tr("Maintenance")), "groupBox");
    auto *maintenance = new QGridLayout(groupBox);
    ui->teMaintenanceTime = Named(new QTimeEdit, "teMaintenanceTime");
    ui->teMaintenanceTime->setDisplayFormat(QStringLiteral("hh:mm"));
    ui->cbEmailStatus = Named(new QCheckBox(tr("Email Status")), "cbEmailStatus");
    ui->cbRemoveOldImages = Named(new QCheckBox(tr("Remove After")), "cbRemoveOldImages");
    ui->sbDaysToKeepImages = Named(new QSpinBox, "sbDaysToKeepImages");
    ui->sbDaysToKeepImages->setRange(0, kImageDaysMax);
    ui->cbRemoveOldDeviceLogs = Named(new QCheckBox(tr("Remove After")), "cbRemoveOldDeviceLogs");
    ui->sbDaysToKeepDeviceLogs = Named(new QSpinBox, "sbDaysToKeepDeviceLogs");
    ui->sbDaysToKeepDeviceLogs->setRange(0, kLogDaysMax);
    ui->cbRemoveOldSystemEventLogs = Named(new QCheckBox(tr("Remove After")), "cbRemoveOldSystemEventLogs");
    // A starting state; LoadSettings overwrites it with the stored flag.
    ui->cbRemoveOldSystemEventLogs->setChecked(true);
    ui->sbDaysToKeepSystemEventLogs = Named(new QSpinBox, "sbDaysToKeepSystemEventLogs");
    ui->sbDaysToKeepSystemEventLogs->setRange(0, kLogDaysMax);
    maintenance->addWidget(new QLabel(tr("Run at")), 0, 0);
    maintenance->addWidget(ui->teMaintenanceTime, 0, 2);
    maintenance->addWidget(ui->cbEmailStatus, 0, 3);
    const struct
    {
        const char *label;
        QCheckBox *flag;
        QSpinBox *days;
    } rows[] = {
        {"Images", ui->cbRemoveOldImages, ui->sbDaysToKeepImages},
        {"Device Logs", ui->cbRemoveOldDeviceLogs, ui->sbDaysToKeepDeviceLogs},
        {"System Event Logs", ui->cbRemoveOldSystemEventLogs, ui->sbDaysToKeepSystemEventLogs},
    };
    // Row 0 holds the time, so the table fills row 1 (Images), 2 (Device Logs) and 3 (System Event
    // Logs).
    int row = 1;
    for (const auto &r : rows) {
        maintenance->addWidget(new QLabel(tr(r.label)), row, 0);
        maintenance->addWidget(r.flag, row, 2);
        maintenance->addWidget(r.days, row, 3);
        maintenance->addWidget(new QLabel(tr("Days")), row, 4);
        ++row;
    }
    return groupBox;
}

// Used for stored addresses and for newly typed ones. Typed ones were checked before they get
// here, so the red marking shows on addresses that came from the file.
void TQVSCServerConfigForm::AddAddressItem(const QString &address)
{
    // Given the list as parent, the item's constructor also appends it and the list takes
    // ownership; a further addItem is not needed.
    auto *item = new QListWidgetItem(address, ui->lwEventLogToAddresses);
    if (!IsValidEmailAddress(address)) {
        // Kept as stored, but shown as a problem for the administrator.
        item->setForeground(QColor(176, 0, 32));
        item->setToolTip(tr("Not a valid e-mail address"));
    }
}

// The fields that match one setting each without conversion. LoadSettings and SaveSettings both
// walk this table, so one new line covers both directions. A field belongs here if its widget has
// a user property (checked, value or text) that can be stored as it is; secrets, day counts and
// values built from several fields have their own code.
std::vector<TQVSCServerConfigForm::TPlainField> TQVSCServerConfigForm::PlainFields() const
{
    namespace K = SettingsKeys;
    return {
        {ui->sbDeviceServerPortNo, K::DevicePort},
        {ui->cbDeviceServerEncrypted, K::DeviceServerEncrypted},
        {ui->leDevicePrivateKey, K::DeviceServerPrivateKeyPath},
        {ui->leDeviceCertificate, K::DeviceServerCertificatePath},
        {ui->cbAutoAddDevices, K::DevicesAutoAdd},
        {ui->cbDownloadPhotos, K::DevicesPhotoDownload},
        {ui->cbWebServerEnabled, K::WebServerEnabled},
        {ui->sbWebServerPortNo, K::WebServerPort},
        {ui->cbWebServerSSLEnabled, K::WebServerEncryptedEnabled},
        {ui->sbWebServerSSLPortNo, K::WebServerEncryptedPort},
        {ui->leHTTPPrivateKey, K::WebServerPrivateKeyPath},
        {ui->leHTTPCertificate, K::WebServerCertificatePath},
        {ui->cbHTTPAuthenticate, K::WebAuthAuthenticate},
        {ui->cbEmailEnable, K::EmailEnabled},
        {ui->cbFollowUpEmailEnable, K::FollowUpEmailEnabled},
        {ui->sbFollowUpEmailPeriod, K::FollowUpEmailPeriod},
        {ui->cbEmailStatus, K::EmailServerStatus},
        {ui->cbRemoveOldImages, K::ClearOldImages},
        {ui->cbRemoveOldDeviceLogs, K::ClearOldDeviceLogs},
        {ui->cbRemoveOldSystemEventLogs, K::ClearOldSystemEventLogs},
    };
}

// Puts a stored count in its box and remembers the number itself. The box may show something else:
// a stored -1 is displayed as 0, the minimum, yet count.stored stays -1. Meant to run while
// m_loading is set, so that filling the box does not mark the count as edited.
void TQVSCServerConfigForm::LoadDayCount(TDayCount &count, TQVSSettings &settings)
{
    const int stored = settings.GetIntSetting(count.key);
    count.stored = stored;
    count.edited = false;
    // Without the wider maximum, a stored 120 in a log box limited to 99 would be displayed as 99.
    if (stored > count.box->maximum())
        count.box->setMaximum(stored);
    count.box->setValue(stored);
}

// Gives back the stored number unless the user changed the box, so opening and saving the dialog
// leaves an out-of-range count as it was: a stored -1 shown as 0 is saved as -1. After an edit the
// box's value counts.
int TQVSCServerConfigForm::DayCountToSave(const TDayCount &count) const
{
    return count.edited ? count.box->value() : count.stored;
}

// Copies the settings into the fields. m_loading is set for the whole run so that the day boxes'
// change handlers ignore it. The address and zone lists are appended to, not cleared, so this is
// meant to run once for a dialog.
void TQVSCServerConfigForm::LoadSettings(TQVSSettings &settings)
{
    m_loading = true;

    // Writes through the widget's user property, which lets one loop serve check boxes, spin boxes
    // and line edits; the QVariant is converted to the type of the property.
    for (const TPlainField &plain : PlainFields())
        plain.field->metaObject()->userProperty().write(plain.field, settings.GetSetting(plain.key));
    for (TDayCount &count : m_dayCounts)
        LoadDayCount(count, settings);
    // The check boxes were set from code, which emits no clicked signal, so the fields that depend
    // on them are enabled or disabled here.
    onClickedEmailEnable();
    onClickedFollowUpEmailEnable();
    LoadSecrets(settings);
    LoadWebUsers(settings);

    const TSMTPConfig smtp = settings.GetSMTPConfig();
    ui->leSMTPAddress->setText(smtp.address);
    ui->sbSMTPPortNo->setValue(smtp.port);
    ui->leSMTPUsername->setText(smtp.userName);
    ui->leSMTPPassword->setText(smtp.password);
    // Remembered because the field alone cannot tell an unreadable password from one that is not
    // set; SmtpFromFields combines it with what has been typed since.
    m_smtpPasswordUnreadable = smtp.passwordUnreadable;
    ui->cbSMTPAuthenticate->setChecked(smtp.authenticate);
    // A number outside the list is drawn to the nearest entry: 7 selects STARTTLS, -1 selects
    // None.
    ui->cbSMTPEncryption->setCurrentIndex(qBound(0, smtp.encryption, 2));
    ui->leSMTPFrom->setText(smtp.fromAddress);

    const TServerEventEmailConfig events = settings.GetServerEventEmailConfig();
    ui->cbEventLogEmailLevel->setCurrentIndex(TServerEventEmailConfig::NormalisedEventLevel(events.eventLevel));
    ui->leEventSubject->setText(events.subject);
    for (const QString &address : events.toAddresses) {
        if (!address.isEmpty())
            AddAddressItem(address);
    }

    const TUnitOfMeasure unit = settings.GetUnitsOfMeasure();
    ui->cbUnitsOfMeasure->setCurrentIndex(qBound(0, unit.Index(), 12));
    // Called directly because selecting the index that is already current sends no signal: for
    // unit 0 the box would otherwise keep the wide range from FillChoices. It must come before the
    // value is set, since the box clamps and rounds to the range and decimals in force.
    UnitChanged(ui->cbUnitsOfMeasure->currentIndex());
    ui->sbResultLimit->setValue(settings.GetResultLimitUUM().Value());

    for (const QString &zone : settings.GetTimezones()) {
        if (!zone.isEmpty())
            ui->lwTimezones->addItem(zone);
    }

    ui->teMaintenanceTime->setTime(settings.GetMaintenanceTime());

    // A stored zone outside the list is added, so that saving keeps it.
    const QString systemZone = QString::fromUtf8(settings.GetSystemTimezoneId());
    // A fixed-choice box ignores setCurrentText for a text it does not list, so the entry has to
    // exist before it is selected.
    if (!systemZone.isEmpty() && ui->cbSystemTimezone->findText(systemZone) < 0)
        ui->cbSystemTimezone->insertItem(0, systemZone);
    ui->cbSystemTimezone->setCurrentText(systemZone);
    m_loading = false;
}

// Shows the shared key and hides the payload key, and notes for the shared key whether it could be
// read. WriteServerSettings needs that flag to tell a key the user cleared from one that never
// reached the field.
void TQVSCServerConfigForm::LoadSecrets(TQVSSettings &settings)
{
    QString sharedKey;
    m_sharedKeyUnreadable = !settings.TryGetDeviceServerSharedKey(&sharedKey);
    ui->leSharedKey->setText(sharedKey);

    // The payload key is never shown, like the web password: the field
    // stays empty and says whether a key is stored.
    QString payloadKey;
    // Three cases follow: a key that cannot be read, no key, and a stored key. The field is empty
    // in all of them, and saving it empty keeps what is stored, so the placeholder is the one sign
    // of which case applies.
    const bool readable = settings.TryGetDevicePayloadKey(&payloadKey);
    ui->lePayloadKey->clear();
    if (!readable)
        ui->lePayloadKey->setPlaceholderText(tr("Stored key cannot be read here (unchanged)"));
    else if (payloadKey.isEmpty())
        ui->lePayloadKey->setPlaceholderText(tr("Not set"));
    else
        ui->lePayloadKey->setPlaceholderText(tr("Key (unchanged)"));
    FitFieldToText(ui->lePayloadKey);
}

// Shows the first stored user; the dialog edits no other. m_haveStoredWebUser lets CheckFields
// accept an empty password field when there is a stored password to keep.
void TQVSCServerConfigForm::LoadWebUsers(TQVSSettings &settings)
{
    const QList<TWebUser> users = settings.GetWebAuthUsers();
    m_haveStoredWebUser = !users.isEmpty();
    ui->leHTTPUsername->setText(m_haveStoredWebUser ? users.first().GetUserName() : QString());
    // The stored digest is never put into the field: empty keeps it.
    ui->leHTTPPassword->clear();
    ui->leHTTPPassword->setPlaceholderText(m_haveStoredWebUser ? tr("Password (unchanged)") : tr("Password"));
    FitFieldToText(ui->leHTTPPassword);
}

void TQVSCServerConfigForm::UnitChanged(int index)
{
    // The limit is a number in the selected unit, bounded by what that unit
    // can express; switching units keeps the number (up to the new bound).
    const TUnitOfMeasure unit(index);
    ui->sbResultLimit->setDecimals(unit.Decimals());
    ui->sbResultLimit->setSingleStep(unit.Resolution());
    ui->sbResultLimit->setRange(unit.MinValue(), unit.MaxValue());
}

// With HTTPS enabled beside HTTP the warning stays away, and likewise when neither server is on:
// it needs HTTP on, HTTPS off and Authenticate on.
void TQVSCServerConfigForm::UpdateWebAuthWarning()
{
    const bool plainOnly = ui->cbWebServerEnabled->isChecked() && !ui->cbWebServerSSLEnabled->isChecked();
    ui->lHTTPAuthWarning->setVisible(ui->cbHTTPAuthenticate->isChecked() && plainOnly);
}

// Collects the SMTP fields for both the checks and the save, so that what was checked is what gets
// written. Fields disabled by Email Notifications are read as well, which keeps their values in
// the file while e-mail is off.
TSMTPConfig TQVSCServerConfigForm::SmtpFromFields() const
{
    TSMTPConfig smtp;
    smtp.address = ui->leSMTPAddress->text();
    smtp.port = quint16(ui->sbSMTPPortNo->value());
    smtp.userName = ui->leSMTPUsername->text();
    smtp.password = ui->leSMTPPassword->text();
    smtp.authenticate = ui->cbSMTPAuthenticate->isChecked();
    smtp.encryption = ui->cbSMTPEncryption->currentIndex();
    smtp.fromAddress = ui->leSMTPFrom->text();
    // An unreadable stored password that was not retyped stays as stored.
    smtp.passwordUnreadable = m_smtpPasswordUnreadable && smtp.password.isEmpty();
    return smtp;
}

// Reads the event log group, with the recipients in the order of the list. Addresses marked as
// invalid are included: they are kept as stored rather than dropped by a save.
TServerEventEmailConfig TQVSCServerConfigForm::EventsFromFields() const
{
    TServerEventEmailConfig events;
    events.eventLevel = ui->cbEventLogEmailLevel->currentIndex();
    events.subject = ui->leEventSubject->text();
    for (int i = 0; i < ui->lwEventLogToAddresses->count(); ++i) {
        const QString address = ui->lwEventLogToAddresses->item(i)->text();
        if (!address.isEmpty())
            events.toAddresses << address;
    }
    return events;
}

// Returns the reason for the first field that fails, or an empty text when none does. The order
// follows the form from top to bottom for address and port; CheckFields puts the answer under the
// general SMTP message.
QString TQVSCServerConfigForm::SmtpProblem(const TSMTPConfig &smtp) const
{
    // The first incomplete or malformed field, named as the form labels it.
    if (smtp.address.isEmpty())
        return tr("SMTP Address cannot be empty.");
    // Comes after the test for an empty address, so that a blank field is called empty and not an
    // invalid host name.
    if (!IsValidHostName(smtp.address))
        return tr("SMTP Address \"%1\" is not a valid host name or IP address.").arg(smtp.address);
    if (smtp.port == 0)
        return tr("SMTP Port must be between 1 and 65535.");
    if (smtp.fromAddress.isEmpty())
        return tr("SMTP From cannot be empty.");
    if (smtp.authenticate && (smtp.userName.isEmpty() || smtp.password.isEmpty()))
        return tr("SMTP Username and Password are needed when Authenticate is checked.");
    return QString();
}

// Runs the checks one after another without stopping at the first failure, so the user sees each
// problem in its own box and can mend them in one go. It writes no setting; SaveSettings opens the
// file for saving after this has returned true.
bool TQVSCServerConfigForm::CheckFields(const TSMTPConfig &smtp, const TServerEventEmailConfig &events)
{
    bool ok = true;
    auto fail = [&ok](const QString &text) {
        ShowError(text);
        ok = false;
    };

    if (ui->cbEmailEnable->isChecked()) {
        const QString problem = SmtpProblem(smtp);
        if (!problem.isEmpty())
            fail(SaveMessage(1) + QLatin1Char('\n') + problem);
        if (!IsValidEmailAddress(smtp.fromAddress))
            fail(SaveMessage(2));
        // Event level 0 needs no recipient; from level 1 up the list must hold at least one
        // address.
        if (events.eventLevel != 0 && events.toAddresses.isEmpty())
            fail(SaveMessage(3));
    }
    // The subject becomes a mail header: a line break would add headers.
    if (HasControlCharacter(events.subject))
        fail(SaveMessage(9));
    const int httpPort = ui->sbWebServerPortNo->value();
    const int httpsPort = ui->sbWebServerSSLPortNo->value();
    const int devicePort = ui->sbDeviceServerPortNo->value();
    // The ports are compared whether or not the servers are enabled, so the number of a
    // switched-off server has to differ as well: HTTP and HTTPS both on 8080 are refused even with
    // HTTPS unchecked.
    if (httpPort == httpsPort)
        fail(SaveMessage(4));
    if (devicePort == httpPort || devicePort == httpsPort)
        fail(SaveMessage(5));
    if (ui->cbHTTPAuthenticate->isChecked()) {
        // A stored user counts as having a password, since the field stays empty after loading and
        // an empty field keeps the stored one.
        const bool havePassword = !ui->leHTTPPassword->text().isEmpty() || m_haveStoredWebUser;
        if (ui->leHTTPUsername->text().isEmpty() || !havePassword)
            fail(SaveMessage(6));
    }
    // Both files must exist. An empty field fails too, because no file exists under an empty name.
    // The contents are not looked at here.
    if (ui->cbDeviceServerEncrypted->isChecked() &&
        !(QFile::exists(ui->leDevicePrivateKey->text()) && QFile::exists(ui->leDeviceCertificate->text())))
        fail(SaveMessage(7));
    const struct
    {
        bool listens;
        int port;
        int message;
    } ports[] = {{true, devicePort, 10},
                 {ui->cbWebServerEnabled->isChecked(), httpPort, 11},
                 {ui->cbWebServerSSLEnabled->isChecked(), httpsPort, 12}};
    // Port 0 is refused just for a server that is going to listen. The device server has no
    // enabling check box, so its row is fixed to true; an unchecked web server may keep 0.
    for (const auto &port : ports) {
        if (port.listens && port.port == 0)
            fail(SaveMessage(port.message));
    }
    const QString payloadKey = ui->lePayloadKey->text();
    // An empty field means the key is unchanged and passes. Otherwise 16 characters are refused
    // and 17 are accepted.
    if (!payloadKey.isEmpty() && payloadKey.size() < kShortestPayloadKey)
        fail(SaveMessage(13));
    if (ui->cbWebServerSSLEnabled->isChecked() &&
        !(QFile::exists(ui->leHTTPPrivateKey->text()) && QFile::exists(ui->leHTTPCertificate->text()))) {
        fail(SaveMessage(8));
        // Returns the same answer as ok, which fail has just set to false. A check added below
        // this block would not run on this path.
        return false;
    }
    return ok;
}

// Writes the secrets and the web user, the values where an empty field does not simply mean an
// empty setting. Works on the freshly loaded settings, so stored users come from the file as it is
// now and not as it was when the dialog opened.
void TQVSCServerConfigForm::WriteServerSettings(TQVSSettings &settings) const
{
    // A stored key this machine cannot read is never replaced by an empty
    // field: that would let every device in without a key.
    if (!(m_sharedKeyUnreadable && ui->leSharedKey->text().isEmpty()))
        settings.SetDeviceServerSharedKey(ui->leSharedKey->text());
    // The payload key is never shown: an empty field keeps the stored one.
    if (!ui->lePayloadKey->text().isEmpty())
        settings.SetSecretSetting(QStringLiteral("devicePayloadKey"), ui->lePayloadKey->text());

    // The first web user is the one the dialog edits; any further users
    // stay as they are.
    const QString userName = ui->leHTTPUsername->text();
    const QString password = ui->leHTTPPassword->text();
    QList<TWebUser> users = settings.GetWebAuthUsers();
    // Nothing is written without a user name, nor for a new user without a password. The second
    // half also guards the call of users.first() below: with an empty password the list is known
    // to hold a user.
    if (!userName.isEmpty() && (!password.isEmpty() || !users.isEmpty())) {
        // The last argument tells whether the text is already a hash. Renaming "anna" to "eva"
        // with the password left empty carries her hash over and passes true; a typed password
        // goes in as plain text with false.
        const TWebUser edited = password.isEmpty() ? TWebUser(userName, users.first().GetPasswordHash(), true)
                                                   : TWebUser(userName, password, false);
        if (users.isEmpty())
            users << edited;
        else
            users[0] = edited;
        settings.SetWebAuthUsers(users);
    }
}

// Takes the structs that CheckFields has already judged instead of reading the fields a second
// time. Units, result limit and device zones are read from their widgets here.
void TQVSCServerConfigForm::WriteNotificationSettings(TQVSSettings &settings, const TSMTPConfig &smtp,
                                                      const TServerEventEmailConfig &events) const
{
    settings.SetSMTPConfig(smtp);
    settings.SetServerEventEmailConfig(events);

    settings.SetUnitsOfMeasure(TUnitOfMeasure(ui->cbUnitsOfMeasure->currentIndex()));
    // The unit must be set on the line before: the limit is built with the unit read back from the
    // settings, and in the other order the new number would be paired with the old unit.
    settings.SetResultLimitUUM(TConcentration(ui->sbResultLimit->value(), settings.GetUnitsOfMeasure()));
    QStringList zones;
    for (int i = 0; i < ui->lwTimezones->count(); ++i) {
        const QString zone = ui->lwTimezones->item(i)->text();
        if (!zone.isEmpty())
            zones << zone;
    }
    settings.SetTimezones(zones);
}

// Writes the maintenance time, the day counts and the system zone. The "Remove After" flags are
// not among them, since they go through PlainFields.
void TQVSCServerConfigForm::WriteMaintenanceSettings(TQVSSettings &settings) const
{
    settings.SetMaintenanceTime(ui->teMaintenanceTime->time());
    for (const TDayCount &count : m_dayCounts)
        settings.SetSetting(count.key, DayCountToSave(count));

    const QTimeZone zone(ui->cbSystemTimezone->currentText().toUtf8());
    // An identifier that Qt cannot resolve on this machine leaves the stored zone as it is.
    if (zone.isValid())
        settings.SetSystemTimezone(zone);
}

// Checks, writes and closes, in that order. Each early return leaves the dialog open with the
// fields as typed. On success accept closes it; on that way reject is not called, so no question
// about unsaved changes comes up.
void TQVSCServerConfigForm::SaveSettings()
{
    // A recipient typed but not added yet joins the list first.
    QString refusal;
    // Must come before the fields are gathered: an address that joins the list later would be
    // missing from the events that are checked and saved.
    if (!m_entryFields->AddPending(&refusal)) {
        ShowError(refusal);
        return;
    }
    const TSMTPConfig smtp = SmtpFromFields();
    const TServerEventEmailConfig events = EventsFromFields();
    if (!CheckFields(smtp, events))
        return;
    QString failure;
    {
        // A new object reads the file again, so settings without a field here keep their present
        // values even if another program changed them while the dialog was open. The block ends
        // its life before the result is reported.
        TQVSSettings settings(GetSettingsFilePath());
        if (!SettingsFileReadable(settings))
            return;
        // The mirror of the loop in LoadSettings: the same table and the same user property, read
        // instead of written.
        for (const TPlainField &plain : PlainFields())
            settings.SetSetting(plain.key, plain.field->metaObject()->userProperty().read(plain.field));
        WriteServerSettings(settings);
        WriteNotificationSettings(settings, smtp, events);
        WriteMaintenanceSettings(settings);
        // The save waits for another program saving the file (once, for a
        // bounded time): the window says so while it does, and only then.
        settings.SyncToFile(&failure, [this] {
            ui->lSaving->setText(tr("Another program is saving the settings file: waiting up to %1 s for it...")
                                     .arg((TQVSSettings::SaveWaitMs() + 999) / 1000));
            ui->lSaving->show();
            // The save holds the GUI thread, so no paint event is handled until it is over;
            // repaint draws the label at once.
            ui->lSaving->repaint();
        });
        ui->lSaving->hide();
    }
    // A save that did not reach the file is never reported as saved: the
    // dialog stays open with what was typed.
    if (!failure.isEmpty()) {
        ShowError(tr("The server configuration was not saved: %1.").arg(failure));
        return;
    }
    // Set after the file has been written and not before, so a failed or refused save does not
    // count as a change.
    m_changed = true;
    m_shownValues = FieldValuesOf(this);
    accept();
}

// Adds the typed address and empties the field for the next one. A refused address stays in the
// field to be corrected.
void TQVSCServerConfigForm::onClickedAddToAddress()
{
    const QString address = ui->leToAddressInput->text();
    if (IsValidEmailAddress(address)) {
        AddAddressItem(address);
        ui->leToAddressInput->clear();
    } else {
        ShowError(tr("Invalid \"To\" Address"));
    }
}

void TQVSCServerConfigForm::onClickedRemoveToAddress()
{
    m_entryFields->RemoveSelected(ui->lwEventLogToAddresses);
}

void TQVSCServerConfigForm::onClickedAddTimezone()
{
    ui->lwTimezones->addItem(ui->cbTimezoneList->currentText());
}

// Deleting a list item also takes it out of its list. selectedItems returns a separate list of
// pointers, so the selection shrinking during the deletion does no harm.
void TQVSCServerConfigForm::onClickedRemoveTimezone()
{
    qDeleteAll(ui->lwTimezones->selectedItems());
}

// Follows the check box's present state rather than an argument, so LoadSettings can call it
// directly. The fields are greyed out but keep their contents.
void TQVSCServerConfigForm::onClickedEmailEnable()
{
    const bool enabled = ui->cbEmailEnable->isChecked();
    for (QWidget *w : std::initializer_list<QWidget *>{ui->leSMTPAddress, ui->sbSMTPPortNo, ui->leSMTPUsername,
                                                      ui->leSMTPPassword, ui->leSMTPFrom, ui->cbSMTPAuthenticate,
                                                      ui->cbSMTPEncryption})
        w->setEnabled(enabled);
}

void TQVSCServerConfigForm::onClickedFollowUpEmailEnable()
{
    ui->sbFollowUpEmailPeriod->setEnabled(ui->cbFollowUpEmailEnable->isChecked());
}

// Opens at the path already in the field, if there is one. A cancelled dialog returns an empty
// path, and the field then keeps its text.
void TQVSCServerConfigForm::ChooseFile(QLineEdit *field, const QString &title)
{
    const QString path = QFileDialog::getOpenFileName(this, title, field->text());
    if (!path.isEmpty())
        field->setText(path);
}

} // namespace Controller
} // namespace Server
} // namespace Quorvel
