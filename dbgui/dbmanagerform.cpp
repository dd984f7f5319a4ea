/*
 * Runs the database manager dialog around one database object and the shared settings. exec
 * creates the database, builds the widgets and loads the profile list; selecting a profile
 * connects on a worker thread, after which UpdateStatus derives the labels and buttons from the
 * connection and schema state. Record editors open after the connection has been checked again,
 * and they borrow the same database object. The server variant overrides a few virtual methods to
 * accept restricted databases, create its own database type and offer the notification editors.
 * The end of the file draws the banner and wraps a complete run.
 */
#include "dbgui/dbmanagerform.h"

#include "data/database.h"
#include "data/svsdatabase.h"
#include "dbgui/dbconnectionform.h"
#include "dbgui/dbdeviceconfigform.h"
#include "dbgui/dbdeviceform.h"
#include "dbgui/dbemailconfigform.h"
#include "dbgui/dbhttpconfigform.h"
#include "dbgui/dblocationconfigform.h"
#include "foundation/settingsbase.h"

#include <QComboBox>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFrame>
#include <QGridLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QStyle>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>

#include <atomic>

namespace Quorvel {
namespace Database {

namespace {

// One step of the progress dots.
const int kDotStepMs = 333;
// The dots grow to this many, then start again from none.
const int kMaxDots = 11;
// A version number as wide as any the manager shows, to size the version line.
const int kSchemaVersionWidest = 88;

// Placeholder settings for a database object that is created before any profile is chosen; Connect
// later receives the real profile.
TQKSQLSettings UnknownProfile()
{
    TQKSQLSettings profile;
    profile.SetType(TQKSQLSettings::Unknown);
    return profile;
}

} // namespace

TDBManagerForm::TDBManagerForm(QWidget *parent, std::shared_ptr<TQVSettingsBase> settings)
    : QDialog(parent, Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      m_settings(std::move(settings))
{
}

TDBManagerForm::~TDBManagerForm() = default;

void TDBManagerForm::SetLogo(const QPixmap &logo)
{
    m_logo = logo;
}

bool TDBManagerForm::AllowsRestrictedDatabase() const
{
    return false;
}

std::unique_ptr<TQVDatabase> TDBManagerForm::CreateDatabase(std::shared_ptr<TQVSettingsBase> settings)
{
    return std::make_unique<TQVDatabase>(std::move(settings), UnknownProfile());
}

bool TDBManagerForm::HasNotificationConfigs() const
{
    return false;
}

// Each editor lives on the stack and runs modally, so it is gone before the database pointer it
// borrows from m_database can be replaced or freed. A new eEditor value needs a case here and an
// entry in BuildManageButtons.
void TDBManagerForm::RunEditor(eEditor editor)
{
    TQVDatabase *database = m_database.get();
    switch (editor) {
    case eEditor::Devices: {
        TDBDeviceForm form(this, database);
        form.exec();
        break;
    }
    case eEditor::DeviceConfigs: {
        TDBDeviceConfigForm form(this, database);
        form.exec();
        break;
    }
    case eEditor::LocationConfigs: {
        TDBLocationConfigForm form(this, database, m_settings->GetTimezones(),
                                   m_settings->GetSystemTimezone());
        form.exec();
        break;
    }
    case eEditor::EmailConfigs: {
        TDBEmailConfigForm form(this, database, m_settings->GetUnitsOfMeasure());
        form.exec();
        break;
    }
    case eEditor::HTTPNotificationConfigs: {
        TDBHTTPConfigForm form(this, database, m_settings->GetUnitsOfMeasure());
        form.exec();
        break;
    }
    }
}

// Called by exec before anything else touches the widgets, since UpdateStatus, FitHeight and
// ReloadConnections use them without a check.
void TDBManagerForm::BuildUi()
{
    setModal(true);
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    m_banner = new QLabel(this);
    m_banner->setObjectName(QStringLiteral("lBanner"));
    m_banner->hide();
    outer->addWidget(m_banner);

    m_innerLayout = new QVBoxLayout;
    m_innerLayout->setContentsMargins(10, 10, 10, 10);
    outer->addLayout(m_innerLayout);

    m_grid = new QGridLayout;
    m_grid->setColumnStretch(0, 2);
    m_connectionList = new TListComboBox(this);
    m_connectionList->setObjectName(QStringLiteral("cbConnections"));
    auto *manageConnections = new QPushButton(tr("Manage Connections"), this);
    manageConnections->setObjectName(QStringLiteral("pbManageConnections"));
    m_applicationLabel = new QLabel(this);
    m_applicationLabel->setObjectName(QStringLiteral("lApplicationConnection"));
    // A long profile name wraps instead of widening the window.
    m_applicationLabel->setWordWrap(true);
    m_useSelectedButton = new QPushButton(tr("Use Selected"), this);
    m_useSelectedButton->setObjectName(QStringLiteral("pbUseSelected"));
    m_useSelectedButton->setEnabled(false);
    m_statusLabel = new QLabel(this);
    m_statusLabel->setObjectName(QStringLiteral("lStatus"));
    m_statusLabel->setWordWrap(true);
    m_versionLabel = new QLabel(this);
    m_versionLabel->setObjectName(QStringLiteral("lVersion"));
    m_versionLabel->setWordWrap(true);
    // The version sentence itself never wraps; what follows it may. The
    // style sheet sets the label's font, so measure once it is applied.
    m_versionLabel->ensurePolished();
    m_versionLabel->setMinimumWidth(
        m_versionLabel->fontMetrics().horizontalAdvance(MakeVersionText(kSchemaVersionWidest, kSchemaVersionWidest)) + 8);
    m_upgradeButton = new QPushButton(tr("Upgrade"), this);
    m_upgradeButton->setObjectName(QStringLiteral("pbUpgrade"));
    m_upgradeButton->hide();

    m_grid->addWidget(m_connectionList, 0, 0);
    m_grid->addWidget(manageConnections, 0, 1);
    m_grid->addWidget(m_applicationLabel, 1, 0);
    m_grid->addWidget(m_useSelectedButton, 1, 1);
    m_grid->addWidget(m_statusLabel, 2, 0);
    m_grid->addWidget(m_versionLabel, 3, 0);
    m_grid->addWidget(m_upgradeButton, 3, 1);
    m_innerLayout->addLayout(m_grid);

    // Creates m_manageFrame, so it has to come before the frame is added to the layout.
    BuildManageButtons();
    m_innerLayout->addWidget(m_manageFrame);
    m_innerLayout->addStretch();

    // The profile list is not connected here: ReloadConnections does that after filling it, so
    // that filling does not open connections.
    connect(manageConnections, &QPushButton::clicked, this, &TDBManagerForm::OnManageConnections);
    connect(m_useSelectedButton, &QPushButton::clicked, this, &TDBManagerForm::OnUseSelected);
    connect(m_upgradeButton, &QPushButton::clicked, this, &TDBManagerForm::OnUpgrade);
}

/** The frame of buttons that open the record editors, in m_manageFrame; the
 *  notification editors only where the database has their tables. */
void TDBManagerForm::BuildManageButtons()
{
    m_manageFrame = new QFrame(this);
    m_manageFrame->setObjectName(QStringLiteral("fManage"));
    auto *manageLayout = new QVBoxLayout(m_manageFrame);
    manageLayout->setContentsMargins(0, 0, 0, 0);
    struct TManageButton
    {
        const char *text;
        const char *name;
        eEditor editor;
    };
    const TManageButton buttons[] = {
        {QT_TR_NOOP("Manage Devices"), "pbManageDevices", eEditor::Devices},
        {QT_TR_NOOP("Manage Device Configs"), "pbManageDeviceConfigs", eEditor::DeviceConfigs},
        {QT_TR_NOOP("Manage Location Configs"), "pbManageLocationConfigs", eEditor::LocationConfigs},
        {QT_TR_NOOP("Manage Email Configs"), "pbManageEmailConfigs", eEditor::EmailConfigs},
        {QT_TR_NOOP("Manage HTTP Notification Configs"), "pbManageHTTPConfigs",
         eEditor::HTTPNotificationConfigs},
    };
    for (const TManageButton &entry : buttons) {
        const bool notification = entry.editor == eEditor::EmailConfigs
                                  || entry.editor == eEditor::HTTPNotificationConfigs;
        if (notification && !HasNotificationConfigs())
            continue;
        auto *button = new QPushButton(tr(entry.text), m_manageFrame);
        button->setObjectName(QLatin1String(entry.name));
        manageLayout->addWidget(button);
        // The lambda needs its own copy, because entry refers to the local array, which is gone by
        // the time the button is clicked.
        const eEditor editor = entry.editor;
        connect(button, &QPushButton::clicked, this, [this, editor] { OnManage(editor); });
    }
}

// The database and the widgets are created here and not in the constructor, because both depend on
// virtual methods, and a call made from the base constructor would not reach the overrides of a
// derived class. A further call would build the widgets again, so one form serves one run.
int TDBManagerForm::exec()
{
    m_database = CreateDatabase(m_settings);
    BuildUi();
    setWindowTitle(tr("Database Manager"));
    if (!m_logo.isNull()) {
        m_banner->setPixmap(m_logo);
        m_banner->show();
    }
    QWidget *owner = parentWidget();
    if (owner) {
        const QRect area = owner->geometry();
        // The dialog takes a third of the owner's width, and the second call centres the size that
        // the first one produced. For an owner 1200 wide at x 0, a dialog 400 wide starts at x
        // 400.
        setGeometry(area.x(), area.y(), area.width() / 3, sizeHint().height());
        setGeometry(QStyle::alignedRect(Qt::LeftToRight, Qt::AlignCenter, size(), area));
    }
    ReloadConnections(m_settings->GetDb().GetLabel());
    UpdateStatus();
    // Without an owner no width was set above, so the dialog takes its size from the contents, now
    // that the status texts are in place.
    if (!owner)
        adjustSize();
    FitHeight();
    return QDialog::exec();
}

void TDBManagerForm::ReloadConnections(const QString &text)
{
    // Clearing and refilling the combo box changes its current index, and each change would start
    // a connection attempt. The signal is therefore cut during the refill, and the slot is called
    // once by hand at the end.
    disconnect(m_connectionList, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
               &TDBManagerForm::ConnectionsIndexChanged);
    m_connectionList->clear();
    const TQKSQLSettingsList profiles = m_settings->GetDbList();
    for (const TQKSQLSettings &profile : profiles)
        m_connectionList->addItem(profile.GetLabel());
    // findText gives -1 for a label that no longer exists, for instance after a profile was
    // renamed; the first profile is then taken. With an empty list the index stays -1, and the
    // slot just refreshes the status.
    m_connectionList->setCurrentIndex(m_connectionList->findText(text));
    if (m_connectionList->currentIndex() < 0 && m_connectionList->count() > 0)
        m_connectionList->setCurrentIndex(0);
    connect(m_connectionList, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
            &TDBManagerForm::ConnectionsIndexChanged, Qt::UniqueConnection);
    ConnectionsIndexChanged(m_connectionList->currentIndex());
}

void TDBManagerForm::ConnectionsIndexChanged(int index)
{
    // The combo box is filled in the order of GetDbList, so its index is also the index into this
    // list. The range check covers -1 and a list that has become shorter.
    const TQKSQLSettingsList profiles = m_settings->GetDbList();
    if (index >= 0 && index < profiles.size()) {
        // WaitForWorker keeps handling events, so without this the user could pick another profile
        // or press a button while the worker is still using the database object.
        setEnabled(false);
        ConnectToDatabase(profiles.at(index), m_database.get(), m_statusLabel);
        setEnabled(true);
    }
    UpdateStatus();
}

// Starts the worker, runs a local event loop until it finishes, then joins it. The worker captures
// work and done by reference, which holds because the function does not return before the join;
// callers can likewise pass lambdas that refer to their own locals. Input must be blocked by the
// caller, since events are still delivered.
void TDBManagerForm::WaitForWorker(const std::function<void()> &work, QLabel *label,
                                   const QString &text)
{
    std::atomic<bool> done{false};
    QThread *worker = QThread::create([&work, &done] {
        work();
        done.store(true, std::memory_order_release);
    });

    QEventLoop loop;
    // The queued connection posts quit to this thread. If the worker ends between the check of
    // done and loop.exec, the posted event is still waiting and ends the loop as soon as it runs,
    // so the wait cannot hang.
    connect(worker, &QThread::finished, &loop, &QEventLoop::quit, Qt::QueuedConnection);
    QString dots;
    QTimer step;
    step.setInterval(kDotStepMs);
    connect(&step, &QTimer::timeout, &loop, [&dots, label, &text] {
        // The row goes from no dots to 11 and back to none, which is 12 steps of 333 ms or about 4
        // seconds for one round.
        if (dots.size() < kMaxDots)
            dots += QLatin1Char('.');
        else
            dots.clear();
        if (label)
            label->setText(text + dots);
    });
    if (label)
        label->setText(text);

    worker->start();
    step.start();
    // Skips the loop when the work is already over; the wait below still joins the thread before
    // it is deleted.
    if (!done.load(std::memory_order_acquire))
        loop.exec();
    step.stop();
    worker->wait();
    delete worker;
}

bool TDBManagerForm::ConnectToDatabase(TQKSQLSettings profile, TQVDatabase *database, QLabel *label)
{
    TQKSQLResult result;
    // result and profile are locals written or read by the worker; they are read here again after
    // the join, so no lock is needed.
    WaitForWorker([&result, &profile, database] { result = database->Connect(profile); }, label,
                  tr("Connecting"));
    if (label) {
        label->setText(result.IsOk() ? tr("Connected to: ") + profile.GetLabel()
                                     : tr("Unable to connect to: ") + profile.GetLabel()
                                           + QStringLiteral(" - ") + result.GetErrorText());
    }
    return result.IsOk();
}

bool TDBManagerForm::MakeSureConnectionIsOpen()
{
    // The progress text overwrites the status line, so the earlier "Connected to" message is saved
    // and put back when the check succeeds.
    const QString remembered = m_statusLabel->text();
    setEnabled(false);
    TQKSQLResult result;
    TQVDatabase *database = m_database.get();
    WaitForWorker([&result, database] { result = database->EnsureOpen(); }, m_statusLabel,
                  tr("Checking Connection"));
    if (result.IsOk()) {
        m_statusLabel->setText(remembered);
    } else {
        m_statusLabel->setText(tr("Lost connection to: ")
                               + m_database->GetConnectionSettings().GetLabel()
                               + QStringLiteral(" - ") + result.GetErrorText());
    }
    setEnabled(true);
    return result.IsOk();
}

QString TDBManagerForm::MakeVersionText(int databaseVersion, int softwareVersion)
{
    return tr("Database Version ") + QString::number(databaseVersion)
           + tr(", Software Library Version ") + QString::number(softwareVersion)
           + QStringLiteral(".");
}

// Needs the layout from BuildUi. It enlarges the dialog but does not shrink it, so a short status
// after a long one leaves the height as it was.
void TDBManagerForm::FitHeight()
{
    // Wrapped status texts need more height than the size hint gives.
    layout()->activate();
    const int needed = layout()->totalHeightForWidth(width());
    if (needed > height())
        resize(width(), needed);
}

void TDBManagerForm::UpdateStatus()
{
    m_applicationLabel->setText(tr("Application Connection: ") + m_settings->GetDb().GetLabel());

    // Applies one schema state to the version text, the upgrade button and the manage frame. With
    // recompute set, it also enables "Use Selected" when the selected profile differs from the
    // application's.
    const auto show = [this](const QString &version, bool upgrade, bool manage, bool recompute) {
        m_versionLabel->setText(version);
        m_upgradeButton->setVisible(upgrade);
        m_manageFrame->setEnabled(manage);
        if (recompute) {
            // The whole profile counts: an application profile edited in
            // place (new path, server or password) still differs.
            const TQKSQLSettingsList profiles = m_settings->GetDbList();
            const int index = m_connectionList->currentIndex();
            m_useSelectedButton->setEnabled(index >= 0 && index < profiles.size()
                                            && profiles.at(index) != m_settings->GetDb());
        }
    };

    // The destructor runs on each way out of the function, early returns included, so the height
    // is fitted after the texts of the chosen state are in place.
    struct TFitOnExit
    {
        TDBManagerForm *form;
        ~TFitOnExit() { form->FitHeight(); }
    } fit{this};

    TQVDatabase &db = *m_database;
    if (!db.IsOpen()) {
        show(QString(), false, false, false);
        return;
    }
    // Tested before the version, so a manager that may not handle restricted databases offers
    // neither the upgrade nor the editors for one.
    if (!db.IsUnrestricted() && !AllowsRestrictedDatabase()) {
        show(tr("This database is restricted for use with Quorvel Server."), false, false, false);
        return;
    }
    const int required = TQVDatabase::GetRequiredDBVersion();
    const int version = db.GetDBVersion();
    if (version < 0) {
        // Nothing to manage until the schema exists.
        show(tr("This database does not yet exist. Press \"Upgrade\" to create it."), true, false,
             true);
        return;
    }
    const QString versionText = MakeVersionText(version, required);
    // The order matters: an equal version is settled first, then CheckDBVersion decides whether a
    // different one is still usable. With 12 required, 12 enables the editors without an upgrade;
    // 9 that passes the check enables both; 9 that fails it allows the upgrade alone; 14 that
    // fails it allows neither.
    if (version == required)
        show(versionText, false, true, true);
    else if (db.CheckDBVersion().IsOk())
        show(versionText + tr(" This database can be upgraded."), true, true, true);
    else if (version < required)
        show(versionText + tr(" This database must be upgraded before continuing."), true, false,
             false);
    else
        show(versionText + tr(" This database is not compatible."), false, false, false);
}

bool TDBManagerForm::UpgradeDatabase()
{
    QString text = tr("Once upgraded the database cannot be reverted and will no longer work with some older "
                      "versions of Quorvel software.\n");
    // The settings file that names a file outside its folder may be another
    // account's: the file written is shown in full before anything is.
    const TQKSQLSettings profile = m_database->GetConnectionSettings();
    // Both paths go into one arg call, which replaces the two markers in a single pass; with
    // chained calls, a "%2" inside the file path would be taken for the second marker.
    if (profile.IsDatabaseOutsideHome())
        text += tr("The database file %1 is outside the data folder %2; upgrading writes the schema into it.\n")
                    .arg(profile.GetDatabaseFilePath(), profile.GetHomeFolder());
    const QMessageBox::StandardButton answer = QMessageBox::question(
        this, tr("Upgrade Database"), text + tr("Would you like to upgrade now?"),
        QMessageBox::Yes | QMessageBox::No, QMessageBox::NoButton);
    if (answer != QMessageBox::Yes)
        return false;
    // Runs on the GUI thread, unlike connecting, so the dialog does not respond until the schema
    // work is done.
    const TQKSQLResult result = m_database->CreateOrUpgradeSchema();
    if (!result.IsOk()) {
        QMessageBox::warning(this, tr("Upgrade Database"),
                             tr("Database Upgrade Failed.\n") + result.GetErrorText(),
                             QMessageBox::Ok);
    }
    return result.IsOk();
}

void TDBManagerForm::OnManageConnections()
{
    // The editor works on this copy through the pointer; the settings receive the list after the
    // editor is gone.
    TQKSQLSettingsList profiles = m_settings->GetDbList();
    {
        TDBConnectionForm editor(this, &profiles, QString());
        editor.SetApplicationConnection(m_settings->GetDb());
        editor.exec();
    }
    m_settings->SetDbList(profiles);
    // Reconnects even when the selected profile was not edited. currentText returns a copy, so the
    // label survives the clearing of the combo box.
    ReloadConnections(m_connectionList->currentText());
    UpdateStatus();
}

void TDBManagerForm::OnUseSelected()
{
    const TQKSQLSettingsList profiles = m_settings->GetDbList();
    const int index = m_connectionList->currentIndex();
    if (index >= 0 && index < profiles.size()) {
        // The choice is stored at once, not when the dialog closes. UpdateStatus then finds the
        // selected profile equal to the application's and, for a state that recomputes the button,
        // disables it. The changed flag is not cleared here, so switching back in the same run
        // still counts as a change.
        m_settings->SetDb(profiles.at(index));
        m_connectionChanged = true;
    }
    UpdateStatus();
}

void TDBManagerForm::OnUpgrade()
{
    // The status is refreshed whatever the outcome, as a failed upgrade may also have left the
    // schema in another state.
    UpgradeDatabase();
    UpdateStatus();
}

void TDBManagerForm::OnManage(eEditor editor)
{
    // The connection may have dropped since it was opened; if the check fails, its message stays
    // in the status line and no editor opens.
    if (MakeSureConnectionIsOpen())
        RunEditor(editor);
}

/* The server's database */

TQVSDBManagerForm::TQVSDBManagerForm(QWidget *parent, std::shared_ptr<TQVSettingsBase> settings)
    : TDBManagerForm(parent, std::move(settings))
{
}

bool TQVSDBManagerForm::AllowsRestrictedDatabase() const
{
    return true;
}

// Called through the base class in exec, so the editors and the upgrade work on the server's
// database type.
std::unique_ptr<TQVDatabase> TQVSDBManagerForm::CreateDatabase(std::shared_ptr<TQVSettingsBase> settings)
{
    return std::make_unique<TQVSDatabase>(std::move(settings), UnknownProfile());
}

bool TQVSDBManagerForm::HasNotificationConfigs() const
{
    return true;
}

// Paints a 360 by 64 banner. The white tile covers 4 to 60 in both directions, and the 48 pixel
// mark starts at 8, which leaves a 4 pixel margin around it. The name starts at 74, 14 pixels
// right of the tile, and is centred vertically over the full height. Needs a running GUI
// application, as pixmaps do.
QPixmap MakeProductBanner()
{
    // The web client's own mark, so both faces of the product look alike.
    const QPixmap mark(QStringLiteral(":/resources/QuorvelMark.png"));
    QPixmap banner(360, 64);
    banner.fill(QColor(16, 74, 124));
    QPainter painter(&banner);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::white);
    painter.drawRoundedRect(QRectF(4, 4, 56, 56), 10, 10);
    painter.drawPixmap(QRect(8, 8, 48, 48), mark);
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setBold(true);
    font.setPixelSize(30);
    painter.setFont(font);
    painter.setPen(Qt::white);
    painter.drawText(QRect(74, 0, 280, 64), Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("Quorvel"));
    return banner;
}

bool RunDatabaseManager(QWidget *parent, std::shared_ptr<TQVSettingsBase> settings,
                        const QPixmap &logo)
{
    TQVSDBManagerForm form(parent, std::move(settings));
    form.SetLogo(logo);
    // The result of exec is not used: a new connection is stored when its button is pressed, so
    // closing the dialog does not undo it, and the flag tells whether that happened.
    form.exec();
    if (!form.IsConnectionChanged())
        return false;
    QMessageBox::information(parent, QObject::tr("Restart Required"),
                             QObject::tr("The server database connection has changed.\nThe server "
                                         "will need to be restarted in order for any changes to take "
                                         "effect."));
    return true;
}

} // namespace Database
} // namespace Quorvel
