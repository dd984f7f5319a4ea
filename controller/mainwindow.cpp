/*
 * Runs a tray icon and menu that control the server's service, while the main window itself stays
 * hidden. A timer asks the service controller for the state once a second and keeps it in
 * m_currentState, which picks the icon, the enabled menu entries and the branch that the service
 * actions take. Those actions refresh the state when they finish, so the menu follows without
 * waiting for the timer. Actions that need settings read the file again through objects of their
 * own. While a dialog is open, the event filter's quitOnClose is held false, and DialogClosed sets
 * it again afterwards.
 */
#include "controller/mainwindow.h"

#include "controller/dbguilink.h"
#include "controller/serverconfigform.h"
#include "controller/windowseventfilter.h"
#include "foundation/datafolder.h"
#include "foundation/settings.h"
#include "platform/servicecontrol.h"
#include "platform/windowmessages.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileDialog>
#include <QMenu>
#include <QMessageBox>
#include <QUrl>

// Resources of a static library are registered by name, outside any
// namespace.
static void InitControllerResources()
{
    Q_INIT_RESOURCE(controller);
}

namespace Quorvel {
namespace Server {
namespace Controller {

namespace {

// Indexed by eServiceState in IconResourceForState, so the order here has to follow that enum.
const char *const kIconResources[] = {
    ":/resources/QVS_Uninstalled.png",
    ":/resources/QVS_Stopped.png",
    ":/resources/QVS_Starting.png",
    ":/resources/QVS_Running.png",
};

// Cancelling the dialog gives an empty string, which InstallServer takes as no choice made.
QString DefaultExecutableChooser(QWidget *parent, const QString &caption, const QString &folder,
                                 const QString &filter)
{
    return QFileDialog::getOpenFileName(parent, caption, folder, filter);
}

// What the file holds now. The dialogs and other programs save through
// objects of their own, so an action reads the file again rather than what
// the window read at its start; the object only reads.
std::unique_ptr<TQVSSettings> CurrentSettings()
{
    auto settings = std::make_unique<TQVSSettings>(GetSettingsFilePath());
    settings->DiscardChanges();
    return settings;
}

} // namespace

MainWindow::MainWindow() : MainWindow(Platform::CreateServiceControl(QString::fromLatin1(ServiceName()))) {}

MainWindow::MainWindow(std::unique_ptr<Platform::TServiceControl> serviceController)
    : QMainWindow(nullptr),
      m_serviceController(std::move(serviceController)),
      m_instanceGuard(QString::fromLatin1(InstanceKey()), this),
      m_chooseExecutable(DefaultExecutableChooser)
{
    // Has to run before the first icon is loaded, because the ":/resources" paths do not resolve
    // until then.
    InitControllerResources();
    // The window's own object only reads: every dialog and action that
    // saves takes the file in again through an object of its own, whose
    // failed save nothing writes later.
    m_settings = std::make_shared<TQVSSettings>(GetSettingsFilePath());
    m_settings->DiscardChanges();
    // Each run gets a fresh settings object, so the dialog works on what the file holds at that
    // moment and not on what m_settings read at the start.
    m_runDatabaseManager = [](QWidget *parent) {
        return RunDatabaseManagerDialog(parent, std::make_shared<TQVSSettings>(GetSettingsFilePath()));
    };

    const QStringList arguments = QCoreApplication::arguments();

    // Comes after m_settings is loaded, which decides whether the install entries show, and before
    // UpdateActions, which uses the action pointers created here.
    CreateTrayMenu();
    m_trayIcon.setContextMenu(m_trayMenu);
    connect(&m_trayIcon, &QSystemTrayIcon::activated, this, &MainWindow::IconActivated);

    // State, icon and menu entries are settled before the tray icon becomes visible, so it does
    // not first appear blank.
    m_currentState = QueryServiceState();
    UpdateTrayIconFromState(m_trayIcon, m_currentState);
    UpdateActions(m_currentState);
    m_trayIcon.setToolTip(tr("Quorvel Server Controller"));
    m_trayIcon.setVisible(true);

    connect(&m_updateTimer, &QTimer::timeout, this, &MainWindow::UpdateTimerUp);
    connect(qApp, &QCoreApplication::aboutToQuit, this, &MainWindow::Exiting);
    // A service started or stopped by another tool shows up in the tray within about a second.
    m_updateTimer.setInterval(1000);
    m_updateTimer.start();

    hide();

    // Qt does not take ownership of a native event filter. The member keeps it alive, and the
    // destructor unregisters it before it is deleted. Messages from m_messageSource are fed to
    // this same filter.
    m_windowsEventFilter = std::make_unique<WindowsEventFilter>(m_trayMenu);
    qApp->installNativeEventFilter(m_windowsEventFilter.get());
    m_messageSource = new Platform::TWindowMessageSource(this);
    connect(m_messageSource, &Platform::TWindowMessageSource::messageArrived, this,
            [this](quint32 message) { m_windowsEventFilter->HandleMessage(message); });

    ApplyControllerFontsAndStyle();

    // Only one of these notices appears: a second instance comes before an unreadable settings
    // file, and that before the greeting asked for on the command line.
    if (m_instanceGuard.IsAnotherInstanceRunning()) {
        ShowTrayMessage(tr("Quorvel Server Controller"), tr("Already running in System Tray"),
                        QSystemTrayIcon::Information);
        // quit() has no effect before the event loop runs, so it is queued and takes effect once
        // the loop starts.
        QTimer::singleShot(0, qApp, &QCoreApplication::quit);
    } else if (!m_settings->LoadError().isEmpty()) {
        ShowTrayMessage(tr("Quorvel Server Controller"),
                        tr("The settings file cannot be read: %1").arg(m_settings->LoadError()),
                        QSystemTrayIcon::Critical);
    } else {
        // The first argument is the program's own path and is skipped.
        for (const QString &argument : arguments.mid(1)) {
            if (argument.compare(QLatin1String("-ShowMessage"), Qt::CaseInsensitive) == 0) {
                ShowTrayMessage(tr("Quorvel Server Controller"), tr("Now running in System Tray"),
                                QSystemTrayIcon::Information);
                break;
            }
        }
    }
}

MainWindow::~MainWindow()
{
    // The application object may already be gone when the window is destroyed, and then there is
    // nothing left to unregister from.
    if (m_windowsEventFilter && qApp)
        qApp->removeNativeEventFilter(m_windowsEventFilter.get());
    m_updateTimer.stop();
    m_settings.reset();
}

// Qt's show() and hide() both end up here, so forcing false keeps the window hidden whoever asks
// for it.
void MainWindow::setVisible(bool visible)
{
    Q_UNUSED(visible);
    QMainWindow::setVisible(false);
}

// Refusing the event keeps a close request from closing the window that owns the tray icon and
// menu.
void MainWindow::closeEvent(QCloseEvent *event)
{
    event->ignore();
}

// Takes a plain int, so a value outside the enum can arrive; it gives an empty path, which
// IconForState turns into a null icon.
QString MainWindow::IconResourceForState(int state)
{
    if (state < Uninstalled || state > Running)
        return QString();
    return QString::fromLatin1(kIconResources[state]);
}

QIcon MainWindow::IconForState(eServiceState state)
{
    const QString resource = IconResourceForState(state);
    return resource.isEmpty() ? QIcon() : QIcon(resource);
}

void MainWindow::UpdateTrayIconFromState(QSystemTrayIcon &trayIcon, eServiceState currentState)
{
    trayIcon.setIcon(IconForState(currentState));
}

// The flags start out false and each state turns on what it allows: Stopped leaves just Start and
// Uninstall enabled, Starting leaves none of the five. An unknown state returns early and keeps
// the entries as they were.
void MainWindow::UpdateActions(eServiceState state)
{
    bool start = false, stop = false, restart = false, install = false, uninstall = false;
    switch (state) {
    case Uninstalled: install = true; break;
    case Stopped: start = uninstall = true; break;
    case Starting: break;
    case Running: restart = stop = uninstall = true; break;
    default: return;
    }
    m_startAction->setEnabled(start);
    m_stopAction->setEnabled(stop);
    m_restartAction->setEnabled(restart);
    m_installAction->setEnabled(install);
    m_uninstallAction->setEnabled(uninstall);
}

QAction *MainWindow::AddMenuAction(const QString &text, void (MainWindow::*slot)())
{
    QAction *action = new QAction(text, this);
    connect(action, &QAction::triggered, this, slot);
    m_trayMenu->addAction(action);
    return action;
}

void MainWindow::CreateTrayMenu()
{
    m_trayMenu = new QMenu(this);
    AddMenuAction(tr("QV Server Localhost"), &MainWindow::OpenLocalhost);
    AddMenuAction(tr("Manage Database"), &MainWindow::OpenManageDatabaseForm);
    AddMenuAction(tr("Server Configuration"), &MainWindow::OpenServerConfigForm);
    m_trayMenu->addSeparator();
    m_startAction = AddMenuAction(tr("Start Service"), &MainWindow::StartServer);
    m_restartAction = AddMenuAction(tr("Restart Service"), &MainWindow::RestartServer);
    m_stopAction = AddMenuAction(tr("Stop Service"), &MainWindow::StopServer);
    m_installAction = AddMenuAction(tr("Install Service"), &MainWindow::InstallServer);
    m_uninstallAction = AddMenuAction(tr("Uninstall Service"), &MainWindow::UninstallServer);
    // The entries are hidden rather than left out, so UpdateActions can use their pointers either
    // way. The setting is read only here, so a change shows after the controller is started again.
    const bool allowInstalling = m_settings->GetAllowInstalling();
    m_installAction->setVisible(allowInstalling);
    m_uninstallAction->setVisible(allowInstalling);
    m_trayMenu->addSeparator();
    QAction *quit = new QAction(tr("Quit"), this);
    connect(quit, &QAction::triggered, qApp, &QCoreApplication::quit);
    m_trayMenu->addAction(quit);
}

// Compares the translated text exactly as shown in the menu, and returns null when no entry
// matches.
QAction *MainWindow::MenuAction(const QString &text) const
{
    for (QAction *action : m_trayMenu->actions()) {
        if (action->text() == text)
            return action;
    }
    return nullptr;
}

void MainWindow::ShowTrayMessage(const QString &title, const QString &text, QSystemTrayIcon::MessageIcon icon)
{
    // The log line and the signal carry the message even where the desktop shows no balloon.
    qInfo("%s: %s", qPrintable(title), qPrintable(text));
    m_trayIcon.showMessage(title, text, icon, MessageTimeoutMs);
    emit trayMessageShown(title, text, int(icon));
}

// Installation is asked first, so a service that is not registered counts as Uninstalled whatever
// IsRunning would say.
MainWindow::eServiceState MainWindow::QueryServiceState()
{
    if (!m_serviceController->IsInstalled())
        return Uninstalled;
    return m_serviceController->IsRunning() ? Running : Stopped;
}

void MainWindow::RefreshServiceState()
{
    m_currentState = QueryServiceState();
    UpdateTrayIconFromState(m_trayIcon, m_currentState);
    UpdateActions(m_currentState);
}

void MainWindow::UpdateTimerUp()
{
    RefreshServiceState();
}

void MainWindow::IconActivated(QSystemTrayIcon::ActivationReason reason)
{
    if (reason == QSystemTrayIcon::DoubleClick)
        OpenLocalhost();
}

// Asks the service directly, since the stored state can be up to a second old. When the service is
// missing or stopped it returns without a message; just m_currentState changes, and the icon and
// menu follow at the next timer tick.
void MainWindow::OpenLocalhost()
{
    if (!m_serviceController->IsInstalled()) {
        m_currentState = Uninstalled;
        return;
    }
    if (!m_serviceController->IsRunning()) {
        m_currentState = Stopped;
        return;
    }
    m_currentState = Running;

    QString scheme;
    quint16 port = 0;
    const auto settings = CurrentSettings();
    if (!settings->LoadError().isEmpty()) {
        QMessageBox::warning(this, tr("Quorvel Web Page"),
                             tr("The settings file cannot be read: %1").arg(settings->LoadError()));
        return;
    }
    if (settings->GetWebServerEnabled()) {
        scheme = QStringLiteral("http");
        port = settings->GetWebServerPort();
    } else if (settings->GetWebServerEncryptedEnabled()) {
        scheme = QStringLiteral("https");
        port = settings->GetWebServerEncryptedPort();
    } else {
        QMessageBox::information(this, tr("Quorvel Web Page"), tr("Quorvel Server Web Interface is not enabled."));
        return;
    }
    const QUrl url(scheme + QStringLiteral("://localhost:") + QString::number(port) + QLatin1Char('/'));
    // A true result means only that the address was handed to the browser, not that the server
    // answered.
    if (!QDesktopServices::openUrl(url)) {
        QMessageBox::critical(this, tr("Quorvel Web Page"),
                              tr("Unable to connect to the Quorvel Server using the default browser."));
    }
}

// Branches on the state from the last refresh, so a change within the past second may not be seen
// yet.
void MainWindow::StartServer()
{
    if (m_currentState == Stopped) {
        RefreshServiceState();
        if (!m_serviceController->Start()) {
            ShowTrayMessage(tr("Start Server"), tr("Failed to start Quorvel Server as a service"),
                            QSystemTrayIcon::Critical);
        }
    } else if (m_currentState == Running) {
        ShowTrayMessage(tr("Start Server"), tr("Quorvel Server is already running as a service"),
                        QSystemTrayIcon::Warning);
    } else {
        ShowTrayMessage(tr("Start Server"), tr("Quorvel Server is not installed as a service"),
                        QSystemTrayIcon::Warning);
    }
    // Shows the outcome at once; a service that needs longer to come up is picked up by the timer.
    RefreshServiceState();
}

void MainWindow::StopServer()
{
    if (m_currentState == Running) {
        if (!m_serviceController->Stop())
            ShowTrayMessage(tr("Stop Server"), tr("Failed to stop Quorvel Server"), QSystemTrayIcon::Critical);
    } else {
        ShowTrayMessage(tr("Stop Server"), tr("Quorvel Server is not running"), QSystemTrayIcon::Warning);
    }
    RefreshServiceState();
}

// StopServer may return while the service is still running, so the state is checked again until it
// is Stopped or m_restartWaitMs has passed. If the service needs another 250 ms, the checks at
// about 0, 100 and 200 ms find it running and the one at about 300 ms starts it, given a longer
// limit. An already stopped service is started on the first pass, after StopServer's warning.
void MainWindow::RestartServer()
{
    StopServer();
    QElapsedTimer elapsed;
    elapsed.start();
    for (;;) {
        // Tested before the time limit, so a stop noticed on the last check still leads to a
        // start.
        if (m_currentState == Stopped) {
            StartServer();
            return;
        }
        if (elapsed.elapsed() > m_restartWaitMs) {
            ShowTrayMessage(tr("Restart Server"), tr("Quorvel Server failed to restart"), QSystemTrayIcon::Warning);
            return;
        }
        // Wait in the event loop (the icon and menu stay live), looking at
        // the service again every 100 ms instead of spinning.
        QEventLoop wait;
        QTimer::singleShot(100, &wait, &QEventLoop::quit);
        // Other menu entries and the update timer can run inside this loop, so m_currentState may
        // have changed when it returns.
        wait.exec();
        RefreshServiceState();
    }
}

void MainWindow::InstallServer()
{
    if (m_currentState != Uninstalled) {
        ShowTrayMessage(tr("Install Server"), tr("Quorvel Server is already Installed"),
                        QSystemTrayIcon::Information);
    } else {
        // The dialog opens at the path remembered from an earlier installation, read from the file
        // as it is now.
        const QString path = m_chooseExecutable(this, tr("Get Service Executable"), CurrentSettings()->GetServiceFilePath(),
                                                tr("Programs (*)"));
        if (!path.isEmpty()) {
            if (m_serviceController->Install(path)) {
                // Saved only after the installation succeeded, so a failed attempt does not
                // replace the remembered path.
                RememberServiceFilePath(path);
            } else {
                // Taken before the refresh below puts new questions to the controller.
                const QString reason = m_serviceController->LastError();
                qWarning("Install: %s", qPrintable(reason));
                ShowTrayMessage(tr("Install Server"), WithReason(tr("Failed to Install Quorvel Server"), reason),
                                QSystemTrayIcon::Critical);
            }
        }
    }
    RefreshServiceState();
}

// A file that cannot be read is not written to, so its contents are not replaced by defaults plus
// this path. By now the service is installed, so a failure here is a warning and does not undo the
// installation.
void MainWindow::RememberServiceFilePath(const QString &path)
{
    TQVSSettings settings(GetSettingsFilePath());
    QString failure = settings.LoadError();
    if (failure.isEmpty()) {
        settings.SetServiceFilePath(path);
        settings.SyncToFile(&failure);
    }
    // Drops a path whose save failed, so that nothing writes it after the warning has been shown.
    settings.DiscardChanges();
    if (!failure.isEmpty())
        ShowTrayMessage(tr("Install Server"), WithReason(tr("The program's path was not saved"), failure),
                        QSystemTrayIcon::Warning);
}

void MainWindow::UninstallServer()
{
    if (m_currentState != Uninstalled) {
        // Declining leaves the service registered and, if it was running, running.
        if (!ConfirmUninstall()) {
            RefreshServiceState();
            return;
        }
        // The service is removed only once it is confirmed stopped: a server
        // left running without its registration would hold its ports.
        if (!m_serviceController->Uninstall()) {
            const QString reason = m_serviceController->LastError();
            qWarning("Uninstall: %s", qPrintable(reason));
            ShowTrayMessage(tr("Uninstall Server"), WithReason(tr("Failed to Uninstall Quorvel Server"), reason),
                            QSystemTrayIcon::Critical);
        }
    } else {
        ShowTrayMessage(tr("Uninstall Server"), tr("Quorvel Server is not Installed"), QSystemTrayIcon::Warning);
    }
    RefreshServiceState();
}

// The reason goes on a line of its own, trimmed of surrounding blanks and line ends: "Failed" and
// " Access denied\n" give "Failed" above "Access denied". A blank reason leaves the message alone,
// without an empty second line.
QString MainWindow::WithReason(const QString &message, const QString &reason)
{
    const QString shown = reason.trimmed();
    return shown.isEmpty() ? message : message + QLatin1Char('\n') + shown;
}

bool MainWindow::ConfirmUninstall()
{
    QMessageBox box(QMessageBox::Question, tr("Uninstall Service"),
                    tr("Uninstall the service \"%1\"?\nThe server is stopped and no longer starts with this "
                       "machine until the service is installed again.")
                        .arg(QLatin1String(ServiceName())),
                    QMessageBox::Yes | QMessageBox::No, this);
    // Enter and Escape both answer No, so the service is removed only on a deliberate Yes.
    box.setDefaultButton(QMessageBox::No);
    box.setEscapeButton(QMessageBox::No);
    return box.exec() == QMessageBox::Yes;
}

// The two dialogs can be open at the same time, so closing one keeps quitOnClose false while the
// other remains. A caller has to clear its own flag first, or it would count as still open.
void MainWindow::DialogClosed()
{
    m_windowsEventFilter->quitOnClose = !m_dbManagerOpen && !m_serverConfigOpen;
}

void MainWindow::OpenManageDatabaseForm()
{
    // The tray menu stays live while the dialog runs its own event loop, so the entry can be
    // chosen again; the flag turns that second call away.
    if (m_dbManagerOpen)
        return;
    m_dbManagerOpen = true;
    m_windowsEventFilter->quitOnClose = false;
    m_runDatabaseManager(this);
    m_dbManagerOpen = false;
    DialogClosed();
}

void MainWindow::OpenServerConfigForm()
{
    if (m_serverConfigOpen)
        return;
    m_serverConfigOpen = true;
    m_windowsEventFilter->quitOnClose = false;
    bool changed = false;
    {
        TQVSCServerConfigForm form(nullptr);
        form.exec();
        // Read before the block ends, because the form is destroyed there; the restart notice then
        // appears with the form already gone.
        changed = form.IsChanged();
    }
    if (changed) {
        QMessageBox::information(this, tr("Restart Required"),
                                 tr("The server configuration has changed.\nThe server will need to be "
                                    "restarted in order for any changes to take effect."));
    }
    // Cleared only after the restart notice is closed, so quitOnClose stays false and the entry
    // stays blocked while that notice is open.
    m_serverConfigOpen = false;
    DialogClosed();
}

void MainWindow::Exiting()
{
    // Windows can leave a dead icon in the tray when a program ends without removing it.
    m_trayIcon.hide();
}

} // namespace Controller
} // namespace Server
} // namespace Quorvel
