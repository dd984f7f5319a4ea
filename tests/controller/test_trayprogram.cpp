// The QuorvelServerController program itself on a real X server (Xvfb) with
// a real tray (trayer): the icon in the tray, one copy per user, a start
// after a crash, the box without a tray, and the close and quit signals.
#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/testsupport.h"
#include "tests/support/waituntil.h"

namespace {

QString Program()
{
    return QStringLiteral(QV_BINARY_ROOT "/bin/QuorvelServerController");
}

QString Tool(const char *name)
{
    return QStandardPaths::findExecutable(QLatin1String(name));
}

/** An X server of its own, on the first free display from 140 on. */
class TXServer
{
public:
    bool Start(const QString &logDir)
    {
        for (int n = 140; n < 200; ++n) {
            // Tests running side by side each claim their number first: a
            // server started on a number another test's server holds fails,
            // and on its way out can take the other server's socket with it.
            if (!Claim(n))
                continue;
            const QString socket = QStringLiteral("/tmp/.X11-unix/X%1").arg(n);
            if (QFileInfo::exists(socket) || QFileInfo::exists(QStringLiteral("/tmp/.X%1-lock").arg(n))) {
                Unclaim();
                continue;
            }
            m_log = QStringLiteral("%1/Xvfb-%2.log").arg(logDir).arg(n);
            // Its messages go to a file: a pipe nobody reads could fill and stop it.
            // Without -noreset the server starts over each time its last
            // client leaves, and refuses a client that comes meanwhile.
            m_process.setProcessChannelMode(QProcess::MergedChannels);
            m_process.setStandardOutputFile(m_log);
            m_process.start(Tool("Xvfb"), {QStringLiteral(":%1").arg(n), QStringLiteral("-screen"), QStringLiteral("0"),
                                           QStringLiteral("640x480x24"), QStringLiteral("-nolisten"),
                                           QStringLiteral("tcp"), QStringLiteral("-noreset")});
            if (!m_process.waitForStarted(10000))
                return false;
            // Ours only when the display's lock names our process: tests
            // running side by side may race for the same number.
            const QString lock = QStringLiteral("/tmp/.X%1-lock").arg(n);
            auto ours = [&] {
                return QvTest::ReadFileBytes(lock).trimmed().toLongLong() == m_process.processId() &&
                       QFileInfo::exists(socket);
            };
            if (QvTest::WaitUntil([&] { return ours() || m_process.state() != QProcess::Running; }, 20000) && ours()) {
                m_display = QStringLiteral(":%1").arg(n);
                // The lock and socket come before the server has set up its
                // screen and keyboard, which can still fail: only a client
                // that got in proves the display usable.
                if (QvTest::WaitUntil([&] { return Answers() || m_process.state() != QProcess::Running; }, 30000) &&
                    Answers())
                    return true;
                m_failures += QStringLiteral("display :%1 never answered; its server said:\n").arg(n) +
                              QString::fromLocal8Bit(QvTest::ReadFileBytes(m_log));
                m_display.clear();
            }
            m_process.kill();
            m_process.waitForFinished(2000);
            Unclaim();
        }
        return false;
    }
    /** What went wrong with displays tried and given up. */
    QString Failures() const { return m_failures; }
    /** What the server of the display in use has said so far. */
    QString Said() const { return QString::fromLocal8Bit(QvTest::ReadFileBytes(m_log)); }

    ~TXServer()
    {
        m_process.terminate();
        if (!m_process.waitForFinished(5000))
            m_process.kill();
        m_process.waitForFinished(2000);
        Unclaim(); // only once the server has gone
    }
    QString Display() const { return m_display; }

    /** Runs an X client tool on this display; its output. */
    QByteArray Run(const QString &tool, const QStringList &arguments, int *exitCode = nullptr) const
    {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DISPLAY"), m_display);
        p.setProcessEnvironment(env);
        p.start(tool, arguments);
        p.waitForFinished(20000);
        if (exitCode)
            *exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
        return p.readAllStandardOutput();
    }
    QByteArray WindowTree() const
    {
        return Run(Tool("xwininfo"), {QStringLiteral("-root"), QStringLiteral("-tree")});
    }

private:
    bool Answers() const
    {
        int code = -1;
        Run(Tool("xdotool"), {QStringLiteral("getdisplaygeometry")}, &code);
        return code == 0;
    }

    /** An exclusive lock on a file of the number, held while the number is
     *  ours; the system drops it when the process ends, however it ends. */
    bool Claim(int n)
    {
        const QByteArray path = QStringLiteral("/tmp/.qv-test-X%1-claim").arg(n).toLocal8Bit();
        const int fd = ::open(path.constData(), O_CREAT | O_RDWR | O_CLOEXEC, 0666);
        if (fd < 0)
            return false;
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            ::close(fd);
            return false;
        }
        m_claim = fd;
        return true;
    }
    void Unclaim()
    {
        if (m_claim >= 0)
            ::close(m_claim);
        m_claim = -1;
    }

    int m_claim = -1;
    QProcess m_process;
    QString m_display;
    QString m_log;
    QString m_failures;
};

class TrayProgram : public ::testing::Test
{
protected:
    void SetUp() override
    {
        for (const char *tool : {"Xvfb", "trayer", "xwininfo", "xdotool", "import"}) {
            if (Tool(tool).isEmpty())
                GTEST_SKIP() << tool << " is not installed (scripts/install-deps.sh installs it)";
        }
        ASSERT_TRUE(QFileInfo(Program()).isExecutable());
        ASSERT_TRUE(m_x.Start(m_dir.path())) << m_x.Failures().toStdString();
        QDir().mkpath(m_dir.filePath(QStringLiteral("runtime")));
        ::chmod(QFile::encodeName(m_dir.filePath(QStringLiteral("runtime"))).constData(), 0700);
    }
    void TearDown() override
    {
        for (QProcess *p : m_controllers) {
            if (p->state() != QProcess::NotRunning) {
                p->kill();
                p->waitForFinished(5000);
            }
            delete p;
        }
        if (m_trayer.state() != QProcess::NotRunning) {
            m_trayer.terminate();
            if (!m_trayer.waitForFinished(5000))
                m_trayer.kill();
        }
    }

    /** Starts trayer's panel on the display. trayer now and then never
     *  shows its panel on a busy machine; it is started again then (up to
     *  three times), and what it said is printed for the log. */
    bool StartTray()
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DISPLAY"), m_x.Display());
        m_trayer.setProcessEnvironment(env);
        m_trayer.setProcessChannelMode(QProcess::MergedChannels);
        for (int attempt = 1; attempt <= 3; ++attempt) {
            m_trayer.start(Tool("trayer"),
                           {QStringLiteral("--edge"), QStringLiteral("top"), QStringLiteral("--align"),
                            QStringLiteral("right"), QStringLiteral("--widthtype"), QStringLiteral("pixel"),
                            QStringLiteral("--width"), QStringLiteral("160"), QStringLiteral("--heighttype"),
                            QStringLiteral("pixel"), QStringLiteral("--height"), QStringLiteral("40"),
                            QStringLiteral("--transparent"), QStringLiteral("false"), QStringLiteral("--tint"),
                            QStringLiteral("0xd0d0d0")});
            if (m_trayer.waitForStarted(10000) &&
                QvTest::WaitUntil([&] { return m_x.WindowTree().contains("\"panel\""); }, 20000))
                return true;
            std::fprintf(stderr, "trayer showed no panel (attempt %d, %s); it said:\n%s\n", attempt,
                         m_trayer.state() == QProcess::Running ? "still running" : "ended",
                         m_trayer.readAll().constData());
            m_trayer.kill();
            m_trayer.waitForFinished(2000);
        }
        return false;
    }

    QProcess *StartController(const QStringList &arguments = {})
    {
        auto *p = new QProcess;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DISPLAY"), m_x.Display());
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_dir.filePath(QStringLiteral("runtime")));
        env.insert(QStringLiteral("PROGRAMDATA"), m_dir.filePath(QStringLiteral("programdata")));
        env.insert(QStringLiteral("QUORVEL_KEY_FILE"), m_dir.filePath(QStringLiteral("machine.key")));
        env.insert(QStringLiteral("QVS_SERVICE_BACKEND"), QStringLiteral("supervisor"));
        env.insert(QStringLiteral("QVS_SERVICE_DIR"), m_dir.filePath(QStringLiteral("services")));
        // X and font libraries keep some memory until exit; not this program's leak.
        env.insert(QStringLiteral("ASAN_OPTIONS"), QStringLiteral("detect_leaks=0"));
        p->setProcessEnvironment(env);
        p->setProcessChannelMode(QProcess::MergedChannels);
        p->start(Program(), arguments);
        EXPECT_TRUE(p->waitForStarted(10000));
        m_controllers << p;
        return p;
    }

    static bool Says(QProcess *p, const char *text, QByteArray *seen)
    {
        return QvTest::WaitUntil([&] {
            *seen += p->readAll();
            return seen->contains(text);
        }, 60000);
    }

    static int EndedWith(QProcess *p, int limitMs = 60000)
    {
        if (p->state() != QProcess::NotRunning && !p->waitForFinished(limitMs))
            return -1000;
        return p->exitStatus() == QProcess::NormalExit ? p->exitCode() : -p->error();
    }

    QTemporaryDir m_dir;
    TXServer m_x;
    QProcess m_trayer;
    QList<QProcess *> m_controllers;
};

TEST_F(TrayProgram, ShowsItsIconInTheTrayAndRunsOnceUntilAskedToEnd)
{
    ASSERT_TRUE(StartTray());
    QProcess *first = StartController({QStringLiteral("-showMESSAGE")});
    QByteArray out;
    ASSERT_TRUE(Says(first, "Now running in System Tray", &out)) << out.constData();

    // The icon is embedded in trayer's panel; the screen is kept.
    ASSERT_TRUE(QvTest::WaitUntil([&] {
        const QByteArray tree = m_x.WindowTree();
        const int panel = tree.indexOf("\"panel\"");
        return panel >= 0 && tree.indexOf("\"QuorvelServerController\"", panel) > panel;
    }, 60000)) << m_x.WindowTree().constData();
    const QString shotDir = QStringLiteral(QV_BINARY_ROOT "/test-screenshots");
    QDir().mkpath(shotDir);
    const QString shot = shotDir + QStringLiteral("/tray_screen.png");
    int grey = 0;
    ASSERT_TRUE(QvTest::WaitUntil([&] {
        QFile::remove(shot);
        m_x.Run(Tool("import"), {QStringLiteral("-window"), QStringLiteral("root"), shot});
        const QImage screen(shot);
        grey = 0;
        // The "not installed" icon: a grey disc in the panel at the top right.
        for (int y = 0; y < 40 && !screen.isNull(); ++y) {
            for (int x = 480; x < 640; ++x) {
                const QRgb c = screen.pixel(x, y);
                grey += qAbs(qRed(c) - 0x8a) < 12 && qAbs(qGreen(c) - 0x8a) < 12 && qAbs(qBlue(c) - 0x8a) < 12;
            }
        }
        return grey > 30;
    }, 30000)) << grey << " grey pixels; see " << shot.toStdString();

    // A second copy says so and ends; the first runs on.
    QProcess *second = StartController();
    EXPECT_EQ(EndedWith(second), 0);
    EXPECT_TRUE(second->readAll().contains("Already running in System Tray"));
    EXPECT_EQ(first->state(), QProcess::Running);

    // Killed without a chance to clean up, it never blocks the next start.
    first->kill();
    first->waitForFinished(10000);
    QProcess *third = StartController({QStringLiteral("-ShowMessage")});
    out.clear();
    ASSERT_TRUE(Says(third, "Now running in System Tray", &out)) << out.constData();
    EXPECT_FALSE(out.contains("Already running"));

    // SIGINT (quit) ends it cleanly; so does SIGTERM (close) for the next.
    ::kill(pid_t(third->processId()), SIGINT);
    EXPECT_EQ(EndedWith(third), 0);
    QProcess *fourth = StartController({QStringLiteral("-ShowMessage")});
    out.clear();
    ASSERT_TRUE(Says(fourth, "Now running in System Tray", &out)) << out.constData();
    ::kill(pid_t(fourth->processId()), SIGTERM);
    EXPECT_EQ(EndedWith(fourth), 0);
}

TEST_F(TrayProgram, WithoutATrayItSaysSoAndEndsWithCode1)
{
    QProcess *controller = StartController();
    QByteArray window;
    ASSERT_TRUE(QvTest::WaitUntil([&] {
        window = m_x.Run(Tool("xdotool"), {QStringLiteral("search"), QStringLiteral("--name"), QStringLiteral("^Systray$")})
                     .trimmed();
        return !window.isEmpty() || controller->state() != QProcess::Running;
    }, 60000));
    ASSERT_FALSE(window.isEmpty()) << controller->readAll().constData() << "\nThe X server said:\n"
                                   << m_x.Said().toStdString();
    const QString id = QString::fromLatin1(window.split('\n').first());
    EXPECT_EQ(m_x.Run(Tool("xdotool"), {QStringLiteral("getwindowname"), id}).trimmed(), QByteArray("Systray"));
    // The box waits for its OK; Return on the focused box presses it.
    ASSERT_TRUE(QvTest::WaitUntil([&] {
        m_x.Run(Tool("xdotool"), {QStringLiteral("windowfocus"), id});
        m_x.Run(Tool("xdotool"), {QStringLiteral("key"), QStringLiteral("Return")});
        return controller->waitForFinished(500);
    }, 30000)) << "the box never took its OK";
    EXPECT_EQ(EndedWith(controller), 1);
}

} // namespace
