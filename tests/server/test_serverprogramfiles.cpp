// The server program and its files: a settings file that exists but cannot
// be read stops the program at once with a non-zero exit code and a message
// naming the file and the reason, before it opens a port or creates the
// database or the machine key, and the same file made readable starts it on
// the configured ports; the data folder, the settings and the database files
// are private whatever the umask, and wider modes are narrowed at start.
#include "tests/server/serverprocess.h"
#include "tests/support/fileaccess.h"
#include "tests/support/ports.h"
#include "tests/support/scratchenv.h"
#include "tests/support/testsupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QProcess>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include <csignal>

#include <sys/stat.h>

#include "foundation/datafolder.h"
#include "tests/support/waituntil.h"

namespace {

// The program started under the test's environment; asUser: as an
// unprivileged program would see file modes.
struct TRun
{
    QProcess process;

    // The first word becomes the program and the rest its arguments. With asUser under root the
    // list begins with setpriv and the server path follows as an argument; otherwise the prefix is
    // empty and the server path itself is taken first.
    explicit TRun(bool asUser = false)
    {
        QStringList words = asUser ? QvTest::NoAccessOverridePrefix() : QStringList();
        words << QvTest::ServerProgramPath() << QStringLiteral("-e");
        process.setProgram(words.takeFirst());
        process.setArguments(words);
        // A copy of the test process's environment at this moment, so variables the test sets must
        // be in place before a TRun is made.
        process.setProcessEnvironment(QProcessEnvironment::systemEnvironment());
        process.start();
    }
    // A failed ASSERT leaves a test while the program may still run; killing it and waiting here
    // keeps it from outliving the test.
    ~TRun()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(10000);
        }
    }
    /** The exit code once the program has ended; -1 for a crash. */
    int ExitCode()
    {
        // A program still running after 30 seconds also yields -1, and the destructor then kills
        // it.
        if (!process.waitForFinished(30000))
            return -1;
        return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    }
    QString Log()
    {
        // Reading drains the channel, so the bytes are kept and every call returns the whole log
        // since the start. Decoding the joined bytes keeps a character split between two reads
        // intact.
        m_err += process.readAllStandardError();
        return QString::fromLocal8Bit(m_err);
    }
    bool WaitForLog(const QString &text)
    {
        // The wait also ends when the program does, so an early exit fails at once instead of
        // after 30 seconds. The text is then looked up again, because the end of the program alone
        // is no success.
        return QvTest::WaitUntil([&] { return Log().contains(text) || process.state() == QProcess::NotRunning; },
                               30000)
               && Log().contains(text);
    }

private:
    QByteArray m_err;
};

// Keeps the setuid, setgid and sticky bits besides the permissions. A path that cannot be examined
// gives 01000, a value no check here expects, so a missing file fails the comparison.
unsigned ModeOf(const QString &path)
{
    struct stat st;
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? (st.st_mode & 07777) : 01000;
}

/** Settings on free ports with the web server off, in the data folder. */
void WriteSettings(const QString &ini, quint16 devicePort)
{
    ASSERT_TRUE(QvTest::WriteFileBytes(
        ini, QStringLiteral("[General]\ndevicePort=%1\nwebServerEnabled=false\n").arg(devicePort).toLatin1()));
}

bool PortOpen(quint16 port)
{
    QTcpSocket probe;
    probe.connectToHost(QHostAddress::LocalHost, port);
    return probe.waitForConnected(2000);
}

} // namespace

TEST(ServerProgramFiles, AnUnreadableSettingsFileStopsTheProgramBeforeItOpensOrCreatesAnything)
{
    TScratchEnv env;
    const QString ini = Quorvel::GetSettingsFilePath();
    const QString folder = QFileInfo(ini).absolutePath();
    ASSERT_TRUE(QDir().mkpath(folder));
    // Both reservations last until the test ends. They hold a lock but do not listen, so the
    // program can still bind the ports.
    const QvTest::TReservedPort reservedDevicePort;
    const QvTest::TReservedPort reservedWebPort;
    const quint16 devicePort = reservedDevicePort.Port();
    const quint16 webPort = reservedWebPort.Port();
    ASSERT_TRUE(QvTest::WriteFileBytes(ini, QStringLiteral("[General]\ndevicePort=%1\nwebServerPort=%2\n"
                                                           "webServerEnabled=true\n")
                                                .arg(devicePort)
                                                .arg(webPort)
                                                .toLatin1()));
    const QByteArray nativeIni = QFile::encodeName(ini);
    const QString database = folder + QStringLiteral("/qvs.db");

    struct Case
    {
        const char *what;
        std::function<void()> make;
        const char *reason;
    };
    const QString movedIni = ini + QStringLiteral(".kept");
    // The order matters: the first case leaves the file at mode 000, the second moves it aside and
    // puts a folder at its path. The other way round, chmod would hit the folder.
    const Case cases[] = {
        {"mode 000", [&] { ASSERT_EQ(::chmod(nativeIni.constData(), 0), 0); }, "Permission denied"},
        {"a folder in its place",
         [&] {
             ASSERT_TRUE(QFile::rename(ini, movedIni));
             ASSERT_TRUE(QDir().mkpath(ini));
         },
         "Is a directory"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        c.make();
        // Run without root's file-access capabilities, since root would read the mode 000 file and
        // the program would start.
        TRun run(true);
        EXPECT_NE(run.ExitCode(), 0) << run.Log().toStdString();
        EXPECT_TRUE(run.Log().contains(QStringLiteral("cannot read the settings file ") + ini + QStringLiteral(": ")
                                       + QLatin1String(c.reason)))
            << run.Log().toStdString();
        EXPECT_FALSE(run.Log().contains(QStringLiteral("Server Started")));
        EXPECT_FALSE(PortOpen(devicePort));
        EXPECT_FALSE(PortOpen(webPort));
        EXPECT_FALSE(QFile::exists(database));
        EXPECT_FALSE(QFile::exists(env.KeyFile()));
        // The first case leaves only the settings file, so 1; the second leaves the folder in its
        // place and the .kept file, so 2. Anything the program created, hidden files included,
        // raises the count.
        EXPECT_EQ(QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).size(),
                  c.reason == QByteArray("Is a directory") ? 2 : 1);
        QvTest::ExpectNoSanitizerReport(run.Log().toUtf8(), QvTest::ServerProgramPath());
    }

    // The same settings made readable again: the program runs on them.
    ASSERT_TRUE(QDir().rmdir(ini));
    // QFile::rename does not overwrite, so the folder has to be gone first.
    ASSERT_TRUE(QFile::rename(movedIni, ini));
    // The file still has mode 000 from the first case, as renaming keeps the mode.
    ASSERT_EQ(::chmod(nativeIni.constData(), 0600), 0);
    // setpriv replaces itself with the program, so processId() is the server's own and SIGTERM
    // reaches it directly.
    TRun run(true);
    ASSERT_TRUE(run.WaitForLog(QStringLiteral("Server Started"))) << run.Log().toStdString();
    EXPECT_TRUE(QvTest::WaitUntil([&] { return PortOpen(devicePort); }, 10000));
    EXPECT_TRUE(PortOpen(webPort));
    ::kill(static_cast<pid_t>(run.process.processId()), SIGTERM);
    // Zero means the program handled SIGTERM and ended by itself; death by the signal would count
    // as a crash and give -1.
    EXPECT_EQ(run.ExitCode(), 0) << run.Log().toStdString();
    QvTest::ExpectNoSanitizerReport(run.Log().toUtf8(), QvTest::ServerProgramPath());
}

// Each case starts the program twice on one folder: first on fresh files with ordinary modes, then
// on modes widened by hand.
TEST(ServerProgramFiles, DataFolderSettingsAndDatabaseArePrivateWhateverTheUmask)
{
    struct Case
    {
        const char *what;
        mode_t folderBefore;
        unsigned folderAfter, iniMode, databaseMode;
    };
    // A plain folder loses all group and other access. One with the setgid bit keeps its group:
    // 02775 becomes 02770, and the files in it get 0660 instead of 0600.
    const Case cases[] = {
        {"plain folder", 0755, 0700, 0600, 0600},
        {"the service group's folder", 02775, 02770, 0660, 0660},
    };
    // The umask is inherited by the started program; a fixed 022 makes the starting modes the same
    // on every machine.
    const mode_t oldMask = ::umask(022);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TScratchEnv env;
        const QString ini = Quorvel::GetSettingsFilePath();
        const QString folder = QFileInfo(ini).absolutePath();
        ASSERT_TRUE(QDir().mkpath(folder));
        // Set explicitly, because mkpath cannot give the setgid bit and its result depends on the
        // umask.
        ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), c.folderBefore), 0);
        const QvTest::TReservedPort devicePort;
        WriteSettings(ini, devicePort.Port());
        // 0666 less the umask 022 is 0644, which shows that the file starts wider than either
        // expected mode.
        ASSERT_EQ(ModeOf(ini), 0644u);
        const QString database = folder + QStringLiteral("/qvs.db");
        {
            TRun run;
            ASSERT_TRUE(run.WaitForLog(QStringLiteral("Server Started"))) << run.Log().toStdString();
            EXPECT_EQ(ModeOf(folder), c.folderAfter);
            EXPECT_EQ(ModeOf(database), c.databaseMode);
            // SQLite's companion files come and go with the journal mode and open connections, so
            // they are checked while the program runs, and only those present.
            for (const char *suffix : {"-wal", "-shm", "-journal"})
                if (QFile::exists(database + QLatin1String(suffix))) {
                    EXPECT_EQ(ModeOf(database + QLatin1String(suffix)), c.databaseMode) << suffix;
                }
            ::kill(static_cast<pid_t>(run.process.processId()), SIGTERM);
            EXPECT_EQ(run.ExitCode(), 0) << run.Log().toStdString();
            QvTest::ExpectNoSanitizerReport(run.Log().toUtf8(), QvTest::ServerProgramPath());
        }
        // Checked again after the exit, so that anything done to the files during shutdown counts
        // too.
        EXPECT_EQ(ModeOf(ini), c.iniMode);
        EXPECT_EQ(ModeOf(database), c.databaseMode);

        // Modes widened by hand are narrowed at the next start.
        ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), c.folderBefore | 0007), 0);
        ASSERT_EQ(::chmod(QFile::encodeName(database).constData(), 0666), 0);
        {
            TRun run;
            ASSERT_TRUE(run.WaitForLog(QStringLiteral("Server Started"))) << run.Log().toStdString();
            // The folder was 0757 or 02777 before this start, so the expected mode again depends
            // on the setgid bit.
            EXPECT_EQ(ModeOf(folder), c.folderAfter);
            EXPECT_EQ(ModeOf(database), c.databaseMode);
            ::kill(static_cast<pid_t>(run.process.processId()), SIGTERM);
            EXPECT_EQ(run.ExitCode(), 0) << run.Log().toStdString();
        }
    }
    ::umask(oldMask);
}
