// Tray window: the never-shown main window of the controller. Its tray icon
// shows the state of the server's service (polled once a second), its menu
// starts, stops, restarts, installs and uninstalls the service, opens the web
// client on this machine and runs the database manager and the server
// configuration dialog.
//
// The window reaches the server only through the service control
// (Platform::TServiceControl), the settings file and the database. Owned by
// main on the GUI thread; every slot runs there. Dialogs run in nested event
// loops during which the poll keeps updating the icon.
#pragma once

#include <QMainWindow>
#include <QSystemTrayIcon>
#include <QTimer>

#include <functional>
#include <memory>

#include "controller/singleinstanceguard.h"

class QAction;
class QMenu;

namespace Quorvel {
namespace Platform {
class TServiceControl;
class TWindowMessageSource;
} // namespace Platform
namespace Server {
class TQVSSettings;
namespace Controller {

class WindowsEventFilter;

class MainWindow : public QMainWindow
{
    Q_OBJECT

public:
    enum eServiceState { Uninstalled = 0, Stopped = 1, Starting = 2, Running = 3 };
    Q_ENUM(eServiceState)

    /** Controls the service "QuorvelServer" through the machine's service
     *  manager (Platform::CreateServiceControl). */
    MainWindow();
    /** The same with a given service control (tests pass a fake or a
     *  supervisor on a private state folder). */
    explicit MainWindow(std::unique_ptr<Platform::TServiceControl> serviceController);
    ~MainWindow() override;

    void setVisible(bool visible) override;

    /** Name of the service and the key of the single-instance guard. */
    static const char *ServiceName() { return "QuorvelServer"; }
    static const char *InstanceKey() { return "QuorvelServerControllerInstance"; }
    /** Display time of tray messages (ms). */
    static constexpr int MessageTimeoutMs = 3000;

    /** The icon resource of a state; empty for a value outside the enum. */
    static QString IconResourceForState(int state);

    /* For the program entry and the tests. */
    eServiceState CurrentState() const { return m_currentState; }
    QSystemTrayIcon &TrayIcon() { return m_trayIcon; }
    QMenu *TrayMenu() const { return m_trayMenu; }
    WindowsEventFilter *EventFilter() const { return m_windowsEventFilter.get(); }
    Platform::TServiceControl &ServiceController() { return *m_serviceController; }
    /** The menu entry with this text, null when there is none. */
    QAction *MenuAction(const QString &text) const;

    /** Asks for the server program to install; returns the chosen path or
     *  an empty text when cancelled. Replaced by tests. */
    using TExecutableChooser =
        std::function<QString(QWidget *parent, const QString &caption, const QString &folder,
                              const QString &filter)>;
    void SetExecutableChooser(TExecutableChooser chooser) { m_chooseExecutable = std::move(chooser); }
    /** Runs the database manager; returns whether the application
     *  connection changed. Replaced by tests. */
    using TDialogRunner = std::function<bool(QWidget *parent)>;
    void SetDatabaseManagerRunner(TDialogRunner runner) { m_runDatabaseManager = std::move(runner); }
    /** How long a restart waits to see the service stopped (5000 ms). */
    void SetRestartWaitMs(int ms) { m_restartWaitMs = ms; }

    /** Every tray message passes here: it is shown by the tray icon,
     *  written to the log and announced by trayMessageShown. */
    void ShowTrayMessage(const QString &title, const QString &text, QSystemTrayIcon::MessageIcon icon);

signals:
    /** Emitted on the GUI thread for every tray message. */
    void trayMessageShown(const QString &title, const QString &text, int icon);

public slots:
    static void UpdateTrayIconFromState(QSystemTrayIcon &trayIcon, eServiceState currentState);
    void IconActivated(QSystemTrayIcon::ActivationReason reason);
    void OpenLocalhost();
    void OpenManageDatabaseForm();
    void OpenServerConfigForm();
    void UpdateTimerUp();
    void Exiting();
    void StartServer();
    void RestartServer();
    void StopServer();
    void InstallServer();
    /** Saves the installed program's path, saying so when it was not. */
    void RememberServiceFilePath(const QString &path);
    void UninstallServer();

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    eServiceState QueryServiceState();
    static QIcon IconForState(eServiceState state);
    void UpdateActions(eServiceState state);
    void CreateTrayMenu();
    QAction *AddMenuAction(const QString &text, void (MainWindow::*slot)());
    void RefreshServiceState();
    void DialogClosed();
    /** Asks before the service is removed, naming it; No is the default. */
    bool ConfirmUninstall();
    /** message, with the reason on a second line when there is one. */
    static QString WithReason(const QString &message, const QString &reason);

    std::unique_ptr<WindowsEventFilter> m_windowsEventFilter;
    QSystemTrayIcon m_trayIcon;
    std::unique_ptr<Platform::TServiceControl> m_serviceController;
    eServiceState m_currentState = Uninstalled;
    QTimer m_updateTimer;
    QMenu *m_trayMenu = nullptr;
    QAction *m_startAction = nullptr;
    QAction *m_stopAction = nullptr;
    QAction *m_restartAction = nullptr;
    QAction *m_installAction = nullptr;
    QAction *m_uninstallAction = nullptr;
    TSingleInstanceGuard m_instanceGuard;
    std::shared_ptr<TQVSSettings> m_settings;
    bool m_dbManagerOpen = false;
    bool m_serverConfigOpen = false;
    // Close and quit requests from signals, handed to the filter.
    Platform::TWindowMessageSource *m_messageSource = nullptr;
    TExecutableChooser m_chooseExecutable;
    TDialogRunner m_runDatabaseManager;
    int m_restartWaitMs = 5000;
};

} // namespace Controller
} // namespace Server
} // namespace Quorvel
