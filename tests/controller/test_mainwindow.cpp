/*
 * Drives the controller's tray window through its menu actions, slots and tray icon signals and
 * checks the state, messages, calls and pictures that result. The fixture tests hand the window a
 * fake service manager, whose flags are set before the window is built and changed behind its back
 * afterwards. Commands that open a modal dialog block until it closes, so a driver is given its
 * steps before the command is called. The last two tests put the window over the process
 * supervisor and run real programs, waiting on the files these write before sending the next
 * command.
 */
#include <gtest/gtest.h>

#include <QAction>
#include <QDesktopServices>
#include <QEventLoop>
#include <QFileInfo>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QSignalSpy>
#include <QStyleFactory>
#include <QMessageBox>
#include <QTest>

#include <csignal>

#include "controller/mainwindow.h"
#include "controller/serverconfigform.h"
#include "controller/windowseventfilter.h"
#include "foundation/datafolder.h"
#include "foundation/settings.h"
#include "platform/servicecontrolfake.h"
#include "platform/servicecontrolsupervisor.h"
#include "tests/controller/controllertestenv.h"
#include "tests/controller/urlrecorder.h"
#include "tests/support/ports.h"
#include "tests/support/testsupport.h"
#include "tests/support/waituntil.h"

using namespace Quorvel;
using Quorvel::Platform::TFakeServiceControl;
using Quorvel::Server::TQVSSettings;
using Quorvel::Server::Controller::MainWindow;
using Quorvel::Server::Controller::TQVSCServerConfigForm;

namespace {

// One emission of the window's trayMessageShown signal, kept in the order received.
struct TTrayMessage
{
    QString title;
    QString text;
    int icon;
};

/** A tray window over a fake service manager in a scratch environment,
 *  with every tray message recorded. */
class TrayWindow : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Set before a test builds its window, so that the menu is laid out with the same style
        // and font the reference images were taken in.
        QvControllerTest::UseFixedLook();
    }

    /** Builds the window; the fake's state is set up before. */
    MainWindow &Open(bool allowInstalling = true)
    {
        // The flag goes into the settings file before the window is built, and the settings object
        // is gone by then. With false nothing is written, so a missing key has to count as not
        // allowed.
        if (allowInstalling) {
            TQVSSettings settings(Quorvel::GetSettingsFilePath());
            settings.setValue(QStringLiteral("allowInstalling"), true);
        }
        auto fake = std::make_unique<TFakeServiceControl>();
        fake->installed = m_installed;
        fake->running = m_running;
        // The window takes ownership of the fake, and this plain pointer is how a test reaches it
        // afterwards. It is good only while that window lives: after m_window.reset() it must not
        // be used until the next Open().
        m_fake = fake.get();
        // The new window is built before the assignment destroys an old one. Tests that open
        // several windows therefore reset m_window first, so that two never exist side by side.
        m_window = std::make_unique<MainWindow>(std::move(fake));
        // Connected once the constructor has returned, so a message emitted during construction
        // would not be recorded.
        QObject::connect(m_window.get(), &MainWindow::trayMessageShown,
                         [this](const QString &title, const QString &text, int icon) {
                             m_messages.push_back({title, text, icon});
                         });
        return *m_window;
    }

    // Joins title and text into one string per message, so that a whole sequence compares in one
    // go, for example "Stop Server | Quorvel Server is not running".
    QStringList Texts() const
    {
        QStringList out;
        for (const TTrayMessage &m : m_messages)
            out << m.title + QStringLiteral(" | ") + m.text;
        return out;
    }

    // Goes through the entries in a fixed order, which the expected lists have to follow: a
    // running service gives Restart, Stop, Uninstall. An entry the window does not have is left
    // out like a disabled one.
    QStringList EnabledServiceEntries() const
    {
        QStringList out;
        for (const char *text : {"Start Service", "Restart Service", "Stop Service", "Install Service",
                                 "Uninstall Service"}) {
            QAction *a = m_window->MenuAction(QLatin1String(text));
            if (a && a->isEnabled())
                out << QLatin1String(text);
        }
        return out;
    }

    // QIcon has no comparison of its own, so both sides are rendered at the same size and compared
    // by pixel.
    static QImage IconImage(const QIcon &icon) { return icon.pixmap(64, 64).toImage(); }

    // Declared first, so it is built before the window and destroyed after it. The window thus
    // finds the scratch folder and variables in place for its whole life.
    QvControllerTest::TControllerEnv m_env;
    bool m_installed = false;
    bool m_running = false;
    TFakeServiceControl *m_fake = nullptr;
    std::unique_ptr<MainWindow> m_window;
    std::vector<TTrayMessage> m_messages;
};

TEST_F(TrayWindow, IconAndEnabledEntriesFollowTheServiceWithinAPoll)
{
    MainWindow &w = Open();
    EXPECT_FALSE(w.isVisible());
    w.show();
    EXPECT_FALSE(w.isVisible()); // never shown

    // The first step is the state the window starts in. The last one goes from running straight
    // back to uninstalled, so the entries and the icon have to be taken back as well as given.
    struct Step
    {
        bool installed, running;
        MainWindow::eServiceState state;
        QStringList enabled;
    } steps[] = {
        {false, false, MainWindow::Uninstalled, {QStringLiteral("Install Service")}},
        {true, false, MainWindow::Stopped, {QStringLiteral("Start Service"), QStringLiteral("Uninstall Service")}},
        {true, true, MainWindow::Running,
         {QStringLiteral("Restart Service"), QStringLiteral("Stop Service"), QStringLiteral("Uninstall Service")}},
        {false, false, MainWindow::Uninstalled, {QStringLiteral("Install Service")}},
    };
    for (const Step &s : steps) {
        // The flags change without a command through the window, so only its own polling can
        // notice. The entries and icon are compared after the state has arrived, since before that
        // they would still belong to the previous step.
        m_fake->installed = s.installed;
        m_fake->running = s.running;
        ASSERT_TRUE(QvTest::WaitUntil([&] { return w.CurrentState() == s.state; }, 5000))
            << int(w.CurrentState()) << " for " << int(s.state);
        EXPECT_EQ(EnabledServiceEntries(), s.enabled) << int(s.state);
        EXPECT_EQ(IconImage(w.TrayIcon().icon()),
                  IconImage(QIcon(MainWindow::IconResourceForState(s.state))))
            << int(s.state);
    }
    // Checked after the last step, with the service uninstalled: these entries do not depend on
    // there being a service.
    for (const char *always : {"QV Server Localhost", "Manage Database", "Server Configuration", "Quit"})
        EXPECT_TRUE(w.MenuAction(QLatin1String(always))->isEnabled()) << always;
}

TEST_F(TrayWindow, InstallEntriesExistOnlyWhenInstallingIsAllowed)
{
    for (bool allowed : {false, true}) {
        m_window.reset();
        QvControllerTest::TControllerEnv env; // a fresh settings file each round
        MainWindow &w = Open(allowed);
        EXPECT_EQ(w.MenuAction(QStringLiteral("Install Service"))->isVisible(), allowed);
        EXPECT_EQ(w.MenuAction(QStringLiteral("Uninstall Service"))->isVisible(), allowed);
        EXPECT_TRUE(w.MenuAction(QStringLiteral("Start Service"))->isVisible());
        // The window lives in the fixture and would outlast env. It is destroyed here, before env
        // puts the outer variables back and deletes the folder the window was opened on.
        m_window.reset();
    }
}

TEST_F(TrayWindow, ServiceCommandsInEachStateGiveTheirMessagesAndCalls)
{
    // One command in one starting state. A command that does not fit the state gives a message and
    // makes no call: "start running" expects an empty action list. A refused command is still
    // recorded as a call: "start refused" expects both the message and "Start", with the service
    // left stopped.
    struct Case
    {
        const char *label;
        bool installed, running;
        void (MainWindow::*slot)();
        // Makes the fake refuse something. It runs after Open(), because the fake does not exist
        // earlier; cases with {} hold an empty function, which is skipped.
        std::function<void(TFakeServiceControl &)> script;
        QStringList messages;
        QStringList actions;
        bool runningAfter;
    } cases[] = {
        {"start stopped", true, false, &MainWindow::StartServer, {}, {}, {QStringLiteral("Start")}, true},
        {"start refused", true, false, &MainWindow::StartServer,
         [](TFakeServiceControl &f) { f.refuseStart = true; },
         {QStringLiteral("Start Server | Failed to start Quorvel Server as a service")},
         {QStringLiteral("Start")}, false},
        {"start running", true, true, &MainWindow::StartServer, {},
         {QStringLiteral("Start Server | Quorvel Server is already running as a service")}, {}, true},
        {"start uninstalled", false, false, &MainWindow::StartServer, {},
         {QStringLiteral("Start Server | Quorvel Server is not installed as a service")}, {}, false},
        {"stop running", true, true, &MainWindow::StopServer, {}, {}, {QStringLiteral("Stop")}, false},
        {"stop refused", true, true, &MainWindow::StopServer,
         [](TFakeServiceControl &f) { f.refuseStop = true; },
         {QStringLiteral("Stop Server | Failed to stop Quorvel Server")}, {QStringLiteral("Stop")}, true},
        {"stop stopped", true, false, &MainWindow::StopServer, {},
         {QStringLiteral("Stop Server | Quorvel Server is not running")}, {}, false},
        {"restart running", true, true, &MainWindow::RestartServer, {}, {},
         {QStringLiteral("Stop"), QStringLiteral("Start")}, true},
        {"install installed", true, false, &MainWindow::InstallServer, {},
         {QStringLiteral("Install Server | Quorvel Server is already Installed")}, {}, false},
        {"uninstall uninstalled", false, false, &MainWindow::UninstallServer, {},
         {QStringLiteral("Uninstall Server | Quorvel Server is not Installed")}, {}, false},
        {"uninstall after a failed stop", true, true, &MainWindow::UninstallServer,
         [](TFakeServiceControl &f) { f.refuseStop = true; },
         {QStringLiteral("Uninstall Server | Failed to Uninstall Quorvel Server\nstop refused; nothing removed")},
         {QStringLiteral("Uninstall")}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        m_messages.clear();
        // Open() copies these two flags into the new fake, so they must be set before it is
        // called.
        m_installed = c.installed;
        m_running = c.running;
        m_window.reset();
        MainWindow &w = Open();
        if (c.script)
            c.script(*m_fake);
        // Drops whatever the window called while it was being built, so that the comparison below
        // covers the command alone.
        m_fake->calls.clear();
        QvTest::TModalDriver driver;
        // Uninstalling asks for confirmation only when there is a service to remove. The answer is
        // queued before the slot is called, because the slot does not return until the box is
        // closed. In the uninstalled case no box comes up, and a queued step would be left over.
        if (c.slot == &MainWindow::UninstallServer && c.installed)
            driver.Then([](QWidget *modal) { qobject_cast<QMessageBox *>(modal)->button(QMessageBox::Yes)->click(); });
        (w.*c.slot)();
        EXPECT_TRUE(driver.AllStepsRun());
        EXPECT_EQ(Texts(), c.messages);
        EXPECT_EQ(m_fake->Actions(), c.actions);
        EXPECT_EQ(m_fake->running, c.runningAfter);
        // The expected state is worked out from the fake's flags: not installed gives Uninstalled,
        // otherwise the running flag decides. There is no wait here, so a command has to bring the
        // window up to date before it returns. After "start stopped" both flags are set and the
        // state must already be Running.
        EXPECT_EQ(w.CurrentState(),
                  !m_fake->installed ? MainWindow::Uninstalled
                                     : (m_fake->running ? MainWindow::Running : MainWindow::Stopped));
    }
}

TEST_F(TrayWindow, ARestartThatNeverSeesTheServiceStoppedGivesUpWithoutStarting)
{
    m_installed = m_running = true;
    MainWindow &w = Open();
    // Stop is accepted and recorded, but the running flag stays set, so the restart waits for a
    // stopped service in vain.
    m_fake->stopLeavesRunning = true;
    // Keeps the wait that is bound to fail short. With the service still running after 400 ms the
    // restart has to give up, and the action list must hold no "Start".
    w.SetRestartWaitMs(400);
    m_fake->calls.clear();
    w.RestartServer();
    EXPECT_EQ(Texts(), QStringList{QStringLiteral("Restart Server | Quorvel Server failed to restart")});
    EXPECT_EQ(m_fake->Actions(), QStringList{QStringLiteral("Stop")});

    // A stop that completes while the restart waits is followed by a start.
    m_messages.clear();
    m_fake->calls.clear();
    w.SetRestartWaitMs(5000);
    // The fake still ignores Stop, so this timer is what ends the service, 300 ms into a wait of
    // up to 5000 ms. It can fire only if the wait inside RestartServer() processes events; a wait
    // that blocked the thread would run out instead.
    QTimer::singleShot(300, [this] { m_fake->running = false; });
    w.RestartServer();
    EXPECT_TRUE(Texts().isEmpty()) << Texts().join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(m_fake->Actions(), (QStringList{QStringLiteral("Stop"), QStringLiteral("Start")}));
    EXPECT_TRUE(m_fake->running);
}

TEST_F(TrayWindow, UninstallAsksNamingTheServiceAndNoIsTheDefault)
{
    m_installed = true;
    MainWindow &w = Open();
    m_fake->calls.clear();
    QString title, text;
    // Starts as a value the test does not expect, so a driver step that was not run cannot pass
    // for a default of No.
    QMessageBox::StandardButton defaultButton = QMessageBox::NoButton;
    {
        QvTest::TModalDriver driver;
        driver.Then([&](QWidget *modal) {
            auto *box = qobject_cast<QMessageBox *>(modal);
            // A fatal assertion inside the lambda leaves the lambda, not the test. The checks
            // after the trigger then fail on the values that were not filled in.
            ASSERT_NE(box, nullptr);
            title = box->windowTitle();
            text = box->text();
            defaultButton = box->standardButton(box->defaultButton());
            QTest::keyClick(box, Qt::Key_Return); // the default: No
        });
        // Returns once the box has been closed, so the captured values are complete when they are
        // compared below.
        w.MenuAction(QStringLiteral("Uninstall Service"))->trigger();
        EXPECT_TRUE(driver.AllStepsRun());
    }
    EXPECT_EQ(title, QStringLiteral("Uninstall Service"));
    EXPECT_TRUE(text.contains(QStringLiteral("\"QuorvelServer\""))) << text.toStdString();
    EXPECT_EQ(defaultButton, QMessageBox::No);
    // Answering No must leave no trace: no call to the service manager, the service still
    // installed and the window still showing it as stopped.
    EXPECT_TRUE(m_fake->Actions().isEmpty());
    EXPECT_TRUE(m_fake->installed);
    EXPECT_EQ(w.CurrentState(), MainWindow::Stopped);
}

TEST_F(TrayWindow, InstallAsksForTheProgramAndRemembersIt)
{
    MainWindow &w = Open();
    QStringList folders;
    QString answer;
    // Stands in for the file dialog. The answer is captured by reference, so changing the variable
    // changes what the next call returns, and an empty string stands for a cancelled dialog. Each
    // call also notes the folder it was offered.
    w.SetExecutableChooser([&](QWidget *, const QString &caption, const QString &folder, const QString &) {
        EXPECT_EQ(caption, QStringLiteral("Get Service Executable"));
        folders << folder;
        return answer;
    });

    w.InstallServer(); // cancelled
    EXPECT_TRUE(m_fake->Actions().isEmpty());
    // Read through a new settings object on the file, so the check does not rely on what the
    // window itself holds.
    EXPECT_TRUE(TQVSSettings(m_env.IniFile()).GetServiceFilePath().isEmpty());

    answer = QStringLiteral("/opt/quorvel/QuorvelServer");
    m_fake->refuseInstall = true;
    w.InstallServer();
    // The reason the service manager gave comes with the message.
    ASSERT_EQ(Texts().size(), 1);
    EXPECT_TRUE(Texts().first().startsWith(QStringLiteral("Install Server | Failed to Install Quorvel Server\n")))
        << Texts().first().toStdString();
    // The expected start ends in a line break, so a longer text means that a reason follows it.
    // Its wording is left open.
    EXPECT_GT(Texts().first().size(), QStringLiteral("Install Server | Failed to Install Quorvel Server\n").size());
    EXPECT_TRUE(TQVSSettings(m_env.IniFile()).GetServiceFilePath().isEmpty());

    m_fake->refuseInstall = false;
    w.InstallServer();
    EXPECT_EQ(m_fake->installedPath, answer);
    EXPECT_EQ(TQVSSettings(m_env.IniFile()).GetServiceFilePath(), answer);
    EXPECT_EQ(w.CurrentState(), MainWindow::Stopped);

    // Removed directly on the fake, without the window. Calling UpdateTimerUp() brings the window
    // up to date at once instead of waiting for a poll.
    ASSERT_TRUE(m_fake->Uninstall());
    w.UpdateTimerUp();
    w.InstallServer();
    // The path is remembered only after an install that worked. The cancelled, the refused and the
    // successful call were all offered an empty string, and the fourth is offered the path the
    // third one saved.
    EXPECT_EQ(folders, (QStringList{QString(), QString(), QString(), answer}));
}

TEST_F(TrayWindow, LocalhostOpensTheEnabledWebServerOnlyWhileTheServiceRuns)
{
    // A case expects a page, a box or neither. Without a running service a double click has no
    // visible effect, even with the web server enabled. With both servers enabled the plain http
    // page is opened, and https is used only when it is the one enabled.
    struct Case
    {
        const char *label;
        bool installed, running, http, https;
        QString url;
        QString box;
    } cases[] = {
        {"uninstalled", false, false, true, false, QString(), QString()},
        {"stopped", true, false, true, false, QString(), QString()},
        {"http", true, true, true, true, QStringLiteral("http://localhost:8080/"), QString()},
        {"https only", true, true, false, true, QStringLiteral("https://localhost:8443/"), QString()},
        {"neither", true, true, false, false, QString(),
         QStringLiteral("Quorvel Web Page | Quorvel Server Web Interface is not enabled.")},
    };
    // Takes the place of the desktop's browser for both schemes, so that opening a page leaves an
    // entry in the recorder.
    TUrlRecorder recorder;
    QDesktopServices::setUrlHandler(QStringLiteral("http"), &recorder, "open");
    QDesktopServices::setUrlHandler(QStringLiteral("https"), &recorder, "open");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        {
            // Written in a scope of its own before the window is opened, so the window starts with
            // the values of this case.
            TQVSSettings settings(m_env.IniFile());
            settings.SetWebServerEnabled(c.http);
            settings.SetWebServerPort(8080);
            settings.SetWebServerEncryptedEnabled(c.https);
            settings.SetWebServerEncryptedPort(8443);
        }
        m_installed = c.installed;
        m_running = c.running;
        m_window.reset();
        MainWindow &w = Open();
        recorder.opened.clear();
        QvTest::TModalDriver driver;
        if (!c.box.isEmpty())
            driver.Answer(QMessageBox::Ok);
        // A double click is the same as the menu entry.
        emit w.TrayIcon().activated(QSystemTrayIcon::DoubleClick);
        emit w.TrayIcon().activated(QSystemTrayIcon::Trigger); // does nothing
        // Leaves time for a box to come up and be answered. Cases without a box have no step
        // queued.
        ASSERT_TRUE(QvTest::WaitUntil([&] { return driver.AllStepsRun(); }, 10000));
        // Counts the double click and the single click together: if the single click opened the
        // page too, there would be two entries.
        EXPECT_EQ(recorder.opened.size(), c.url.isEmpty() ? 0 : 1);
        if (!c.url.isEmpty() && !recorder.opened.isEmpty()) {
            EXPECT_EQ(recorder.opened.first().toString(), c.url);
        }
        EXPECT_EQ(driver.Boxes(), c.box.isEmpty() ? QStringList() : QStringList{c.box});
    }
    // URL handlers are registered for the whole process, so they are removed here and later tests
    // do not inherit them.
    QDesktopServices::unsetUrlHandler(QStringLiteral("http"));
    QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
}

// The configuration dialog saves through an object of its own: the page
// opened afterwards is on the port the file holds now, not the one the
// window read when it started.
TEST_F(TrayWindow, LocalhostOpensThePortSavedAfterTheWindowStarted)
{
    {
        TQVSSettings settings(m_env.IniFile());
        settings.SetWebServerEnabled(true);
        settings.SetWebServerPort(8080);
    }
    m_installed = true;
    m_running = true;
    MainWindow &w = Open();
    {
        TQVSSettings settings(m_env.IniFile());
        settings.SetWebServerPort(8089);
        // A save that failed would otherwise look like a window using an old port.
        ASSERT_TRUE(settings.SyncToFile());
    }
    TUrlRecorder recorder;
    QDesktopServices::setUrlHandler(QStringLiteral("http"), &recorder, "open");
    emit w.TrayIcon().activated(QSystemTrayIcon::DoubleClick);
    QDesktopServices::unsetUrlHandler(QStringLiteral("http"));
    // Fatal, because first() below must not be called on an empty list. The old port 8080 in the
    // address would mean that the window had kept the value from its start.
    ASSERT_EQ(recorder.opened.size(), 1);
    EXPECT_EQ(recorder.opened.first().toString(), QStringLiteral("http://localhost:8089/"));
}

TEST_F(TrayWindow, DialogsBlockCloseRequestsAndOpenOnlyOnce)
{
    MainWindow &w = Open();
    int runs = 0;
    // Stands in for the database manager and runs inside OpenManageDatabaseForm(), so its body
    // sees the window as it is while that dialog is open. If the nested call were not turned away,
    // the runner would be entered again and runs would go past 1.
    w.SetDatabaseManagerRunner([&](QWidget *) {
        ++runs;
        EXPECT_FALSE(w.EventFilter()->quitOnClose);
        w.OpenManageDatabaseForm(); // already open: nothing happens
        // The configuration dialog can open on top; closing it leaves
        // requests blocked while the database manager still runs.
        QvTest::TModalDriver driver;
        // Queued before the dialog is opened, because OpenServerConfigForm() does not return until
        // it is closed.
        driver.Then([](QWidget *modal) { modal->close(); });
        w.OpenServerConfigForm();
        EXPECT_FALSE(w.EventFilter()->quitOnClose);
        return false;
    });
    w.OpenManageDatabaseForm();
    EXPECT_EQ(runs, 1);
    // Close requests are accepted again only when the outer dialog has ended too.
    EXPECT_TRUE(w.EventFilter()->quitOnClose);
}

TEST_F(TrayWindow, SignalsEndTheControllerOnlyWhileNoDialogIsOpen)
{
    MainWindow &w = Open();
    QvTest::TModalDriver driver;
    // Set only from inside the driver's step, so the test also fails if the dialog did not come
    // up.
    bool sawDialogSurvive = false;
    driver.Then([&](QWidget *modal) {
        // Becomes null if the dialog is deleted while the signals are handled, so the lines below
        // can test it without touching a destroyed widget.
        QPointer<QWidget> dialog(modal);
        EXPECT_FALSE(w.EventFilter()->quitOnClose);
        ::raise(SIGTERM);
        ::raise(SIGINT);
        QvTest::HoldStill(300); // the signals have been delivered and refused
        sawDialogSurvive = dialog && dialog->isVisible();
        if (dialog) {
            // A second opening of the same dialog does nothing.
            w.OpenServerConfigForm();
            dialog->close();
        }
    });
    w.OpenServerConfigForm();
    EXPECT_TRUE(sawDialogSurvive);
    EXPECT_TRUE(w.EventFilter()->quitOnClose);

    // With no dialog open the close request ends the program's event loop,
    // and the tray icon goes with it.
    EXPECT_TRUE(w.TrayIcon().isVisible());
    // Delayed until exec() is running: a request to leave an event loop has no effect on one that
    // has not started yet.
    QTimer::singleShot(0, [] { ::raise(SIGTERM); });
    QTimer limit; // goes with the test, so it can never end a later one
    limit.setSingleShot(true);
    // Ends the loop after 10 s if the signal did not. The code 7 tells this apart from a normal
    // end, which gives the 0 expected below.
    QObject::connect(&limit, &QTimer::timeout, [] { QCoreApplication::exit(7); });
    limit.start(10000);
    EXPECT_EQ(QCoreApplication::exec(), 0);
    EXPECT_FALSE(w.TrayIcon().isVisible());
}

TEST_F(TrayWindow, ASavedConfigurationAsksForARestart)
{
    MainWindow &w = Open();
    QvTest::TModalDriver driver;
    // Save is clicked without changing a field, and the notice is still expected. The steps run in
    // the order they were queued: first the form, then the message box that follows it.
    driver.Then([](QWidget *modal) { modal->findChild<QPushButton *>(QStringLiteral("pbSave"))->click(); });
    driver.Answer(QMessageBox::Ok);
    w.MenuAction(QStringLiteral("Server Configuration"))->trigger();
    EXPECT_EQ(driver.Boxes(),
              QStringList{QStringLiteral("Restart Required | The server configuration has changed.\nThe server "
                                         "will need to be restarted in order for any changes to take effect.")});

    // Cancelled: no notice.
    QvTest::TModalDriver cancel;
    cancel.Then([](QWidget *modal) { modal->findChild<QPushButton *>(QStringLiteral("pbCancel"))->click(); });
    w.OpenServerConfigForm();
    // Cancelling closes the form as well, so it is the missing box that shows nothing was saved.
    EXPECT_TRUE(cancel.Boxes().isEmpty());
}

TEST_F(TrayWindow, ScreenshotsOfTheMenuAndTheIcons)
{
    for (bool allowed : {true, false}) {
        m_window.reset();
        // The round with installing allowed comes first, and Open(false) writes nothing. Without a
        // new folder the flag from the first round would still be in the file and the second
        // picture would show the install entries.
        QvControllerTest::TControllerEnv env;
        m_installed = true;
        MainWindow &w = Open(allowed);
        QMenu *menu = w.TrayMenu();
        // The menu is not popped up here, so it has to be given its proper size before it is drawn
        // into an image.
        menu->adjustSize();
        QvTest::ExpectMatchesGolden(menu->grab().toImage(), QvControllerTest::GoldenDir(),
                                    allowed ? QStringLiteral("tray_menu_install") : QStringLiteral("tray_menu"));
        m_window.reset();
    }
    // One row of four 64 pixel icons, 256 by 64 in all. State 2, for example, starts at x = 128.
    QImage strip(4 * 64, 64, QImage::Format_ARGB32);
    // A new QImage holds undefined pixels; without the fill the transparent parts of the icons
    // would differ from run to run.
    strip.fill(Qt::transparent);
    QPainter painter(&strip);
    for (int state = 0; state < 4; ++state) {
        EXPECT_FALSE(MainWindow::IconResourceForState(state).isEmpty());
        painter.drawPixmap(state * 64, 0, QIcon(MainWindow::IconResourceForState(state)).pixmap(64, 64));
    }
    // The painter has to let go of the image before it is read.
    painter.end();
    // The value 4 is the first one past the icons and must give an empty name.
    EXPECT_TRUE(MainWindow::IconResourceForState(4).isEmpty());
    QvTest::ExpectMatchesGolden(strip, QvControllerTest::GoldenDir(), QStringLiteral("tray_icons"));
}

/* ---- the window over the supervisor, with a real process ---------------- */

TEST(TrayWindowSupervisor, InstallStartRestartStopUninstallARealProgram)
{
    QvControllerTest::TControllerEnv env;
    {
        TQVSSettings settings(env.IniFile());
        settings.setValue(QStringLiteral("allowInstalling"), true);
    }
    const QString stub = QStringLiteral(QV_BINARY_ROOT "/tools/servicestub/qv_service_stub");
    ASSERT_TRUE(QFileInfo(stub).isExecutable());
    // Both variables are set before the service is started, since a process gets its environment
    // when it is launched.
    qputenv("QVS_STUB_RECORD", QFile::encodeName(env.Path(QStringLiteral("record.txt"))));
    qputenv("QVS_STUB_STOP_DELAY_MS", "100");
    Platform::TSupervisorOptions options;
    // Keeps the supervisor's files inside the scratch folder, so the run starts without a service
    // and its files go away with env.
    options.stateFolder = env.Path(QStringLiteral("services"));
    auto control = std::make_unique<Platform::TSupervisorServiceControl>(QStringLiteral("QuorvelServer"), options);
    // Taken before the move. The window owns the supervisor from then on, so the pointer is good
    // as long as w is.
    Platform::TSupervisorServiceControl *supervisor = control.get();
    MainWindow w(std::move(control));
    QStringList messages;
    QObject::connect(&w, &MainWindow::trayMessageShown,
                     [&](const QString &, const QString &text, int) { messages << text; });
    w.SetExecutableChooser([&](QWidget *, const QString &, const QString &, const QString &) { return stub; });
    EXPECT_EQ(w.CurrentState(), MainWindow::Uninstalled);

    w.MenuAction(QStringLiteral("Install Service"))->trigger();
    EXPECT_EQ(w.CurrentState(), MainWindow::Stopped);
    w.MenuAction(QStringLiteral("Start Service"))->trigger();
    EXPECT_EQ(w.CurrentState(), MainWindow::Running);
    const pid_t first = supervisor->RunningPid();
    ASSERT_GT(first, 0);
    // Each stub start writes its line once it handles SIGTERM.
    const QString record = env.Path(QStringLiteral("record.txt"));
    // The restart below sends the process a stop. Waiting for the line makes sure that the stub is
    // ready to handle it and is not simply killed while starting up.
    ASSERT_TRUE(QvTest::WaitForFileLines(record, 1));

    w.MenuAction(QStringLiteral("Restart Service"))->trigger();
    EXPECT_EQ(w.CurrentState(), MainWindow::Running);
    // Running alone would also be true if the restart had done nothing; a different process id
    // shows that the program was really replaced.
    EXPECT_NE(supervisor->RunningPid(), first);
    ASSERT_TRUE(QvTest::WaitForFileLines(record, 2));

    // The server ending on its own shows within a poll.
    ::kill(supervisor->RunningPid(), SIGTERM);
    // The process was ended without the window, so this needs a wait, unlike the commands above,
    // whose result is there when they return.
    ASSERT_TRUE(QvTest::WaitUntil([&] { return w.CurrentState() == MainWindow::Stopped; }, 5000))
        << int(w.CurrentState());
    EXPECT_FALSE(w.MenuAction(QStringLiteral("Stop Service"))->isEnabled());
    w.MenuAction(QStringLiteral("Start Service"))->trigger();
    // Waits for the third start to be ready, because uninstalling a running service has to stop it
    // first.
    ASSERT_TRUE(QvTest::WaitForFileLines(record, 3));
    {
        QvTest::TModalDriver driver;
        driver.Then([](QWidget *modal) { qobject_cast<QMessageBox *>(modal)->button(QMessageBox::Yes)->click(); });
        w.MenuAction(QStringLiteral("Uninstall Service"))->trigger();
        EXPECT_TRUE(driver.AllStepsRun());
    }
    EXPECT_EQ(w.CurrentState(), MainWindow::Uninstalled);
    // Commands that succeed give no tray message, so an empty list means that nothing was refused
    // along the way.
    EXPECT_TRUE(messages.isEmpty()) << messages.join(QLatin1Char('\n')).toStdString();
    const QStringList records = QString::fromUtf8(QvTest::ReadFileBytes(record))
                                    .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // One line per start: the first start, the restart and the start after the process had ended.
    EXPECT_EQ(records.size(), 3);
    // TControllerEnv does not save these two variables, so they are removed by hand.
    qunsetenv("QVS_STUB_RECORD");
    qunsetenv("QVS_STUB_STOP_DELAY_MS");
}

TEST(TrayWindowSupervisor, ControlsTheRealServerProgram)
{
    const QString server = QStringLiteral(QV_BINARY_ROOT "/bin/QuorvelServer");
    if (!QFileInfo(server).isExecutable())
        GTEST_SKIP() << "no server program in this build";
    QvControllerTest::TControllerEnv env;
    // The server program reads its ports from the settings file.
    const QvTest::TReservedPort devicePort, webPort, secureWebPort;
    {
        // Ports reserved for this test keep the server away from ports other programs may be
        // using. The file must be complete before the service is started.
        TQVSSettings settings(Quorvel::GetSettingsFilePath());
        settings.setValue(QStringLiteral("allowInstalling"), true);
        settings.SetDevicePort(devicePort.Port());
        settings.SetWebServerPort(webPort.Port());
        settings.SetWebServerEncryptedEnabled(false);
        settings.SetWebServerEncryptedPort(secureWebPort.Port());
    }
    Platform::TSupervisorOptions options;
    options.stateFolder = env.Path(QStringLiteral("services"));
    auto control = std::make_unique<Platform::TSupervisorServiceControl>(QStringLiteral("QuorvelServer"), options);
    Platform::TSupervisorServiceControl *supervisor = control.get();
    MainWindow w(std::move(control));
    QStringList messages;
    QObject::connect(&w, &MainWindow::trayMessageShown,
                     [&](const QString &, const QString &text, int) { messages << text; });
    w.SetExecutableChooser([&](QWidget *, const QString &, const QString &, const QString &) { return server; });
    const QString log = env.Path(QStringLiteral("services/QuorvelServer.log"));
    // The log is read anew on each call and keeps the lines of earlier runs. After the restart the
    // first run's line is still there, so waiting for one would succeed at once; the second start
    // needs a count of two.
    auto started = [&](int times) {
        return QString::fromUtf8(QvTest::ReadFileBytes(log)).count(QStringLiteral("Server Started")) >= times;
    };

    w.MenuAction(QStringLiteral("Install Service"))->trigger();
    ASSERT_EQ(w.CurrentState(), MainWindow::Stopped);
    w.MenuAction(QStringLiteral("Start Service"))->trigger();
    ASSERT_EQ(w.CurrentState(), MainWindow::Running) << QvTest::ReadFileBytes(log).constData();
    // The Running state tells only that the process exists. The log line shows that the server has
    // come up, so the restart does not hit it halfway through its start.
    ASSERT_TRUE(QvTest::WaitUntil([&] { return started(1); }, 60000)) << QvTest::ReadFileBytes(log).constData();
    const pid_t first = supervisor->RunningPid();

    // Restart: the server stops on SIGTERM within the restart window and runs again.
    w.MenuAction(QStringLiteral("Restart Service"))->trigger();
    EXPECT_EQ(w.CurrentState(), MainWindow::Running);
    EXPECT_NE(supervisor->RunningPid(), first);
    ASSERT_TRUE(QvTest::WaitUntil([&] { return started(2); }, 60000)) << QvTest::ReadFileBytes(log).constData();

    // Stopped by its own command here, so the uninstall that follows starts from a stopped
    // service, unlike in the test with the stub.
    w.MenuAction(QStringLiteral("Stop Service"))->trigger();
    EXPECT_EQ(w.CurrentState(), MainWindow::Stopped);
    {
        QvTest::TModalDriver driver;
        driver.Then([](QWidget *modal) { qobject_cast<QMessageBox *>(modal)->button(QMessageBox::Yes)->click(); });
        w.MenuAction(QStringLiteral("Uninstall Service"))->trigger();
        EXPECT_TRUE(driver.AllStepsRun());
    }
    EXPECT_EQ(w.CurrentState(), MainWindow::Uninstalled);
    EXPECT_TRUE(messages.isEmpty()) << messages.join(QLatin1Char('\n')).toStdString();
}

} // namespace
