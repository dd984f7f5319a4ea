/*
 * Drives the service controllers in temporary folders and checks what they leave behind: unit
 * text, file modes and groups, the order of commands and the words of a refusal. The systemd tests
 * replace the command runner and the account lookups, yet let the real preparation script work on
 * the scratch root. Several tests give folders to another account, or swap names while an install
 * runs, and are skipped without root. The supervisor tests start and signal a real stub process,
 * whose record file says when it is ready for signals.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <csignal>
#include <spawn.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/servicecontrolfake.h"
#include "platform/servicecontrolsupervisor.h"
#include "platform/servicecontrolsystemd.h"
#include "tests/support/runprogram.h"
#include "tests/support/testsupport.h"
#include "tests/support/waituntil.h"

using namespace Quorvel::Platform;

namespace {

// FileMode reports the group as an unsigned, so it is fetched into one first and passed on only
// when the caller asked for it.
mode_t ModeOf(const QString &path, gid_t *gid = nullptr)
{
    unsigned group = 0;
    const mode_t mode = QvTest::FileMode(path, &group);
    if (gid)
        *gid = group;
    return mode;
}

/** The process exists and is no zombie (orphans may stay unreaped here). */
bool Lives(pid_t pid)
{
    // Signal 0 delivers nothing and only asks whether the process can be signalled.
    if (::kill(pid, 0) != 0)
        return false;
    const QByteArray stat = QvTest::ReadFileBytes(QStringLiteral("/proc/%1/stat").arg(pid));
    // The program name stands in parentheses and may itself contain spaces or a closing one, so
    // the last one is searched for. In "42 (a) b) S 1" the state letter S is two characters after
    // it.
    const int close = stat.lastIndexOf(')');
    return close > 0 && close + 2 < stat.size() && stat.at(close + 2) != 'Z';
}

QString StubPath()
{
    return QStringLiteral(QV_BINARY_ROOT "/tools/servicestub/qv_service_stub");
}

// Sets the mode with chmod after writing, so the umask has no say in it. The write is checked with
// EXPECT because ASSERT cannot be used in a function that returns a value.
QString WriteFile(const QTemporaryDir &dir, const QString &name, const QByteArray &bytes, mode_t mode)
{
    const QString path = dir.filePath(name);
    EXPECT_TRUE(QvTest::WriteFileBytes(path, bytes));
    ::chmod(QFile::encodeName(path).constData(), mode);
    return path;
}

/** Paths that must never become a service. */
struct RefusedPath
{
    const char *label;
    QString path;
    const char *error; // how LastError() begins
};

// Both real back-ends are tested with this one table, so they have to refuse the same paths in the
// same words. The last two rows name things made in dir, which must still exist when the paths are
// tried.
std::vector<RefusedPath> RefusedPaths(const QTemporaryDir &dir)
{
    const QString script = WriteFile(dir, QStringLiteral("notexec"), "data", 0644);
    const QString folder = dir.filePath(QStringLiteral("folder"));
    QDir().mkpath(folder);
    ::chmod(QFile::encodeName(folder).constData(), 0755);
    return {
        {"empty", QString(), "No program path given."},
        {"relative", QStringLiteral("bin/QuorvelServer"), "The program path is not absolute: bin/QuorvelServer"},
        {"line break", dir.path() + QStringLiteral("/Quorvel\nExecStartPre=/bin/sh"),
         "The program path contains a control character."},
        {"carriage return", dir.path() + QStringLiteral("/Quorvel\rServer"),
         "The program path contains a control character."},
        {"missing", dir.filePath(QStringLiteral("missing")), "The program does not exist: "},
        {"folder", folder, "The program path is not a regular file: "},
        {"not executable", script, "The program is not executable: "},
    };
}

/* ---- systemd back-end ---------------------------------------------------- */

/** A systemctl and account tool stand-in: answers from a script and logs
 *  every call as "program arg arg...". */
struct FakeSystem
{
    QStringList log;
    QByteArray loadState = "not-found";
    // The answer of systemctl is-active for a unit that is not running; 0 would mean running.
    int isActiveRc = 3;
    int stopRc = 0;
    bool groupExists = false;
    bool userExists = false;
    bool useraddWorks = true;
    // The test's own group, because a file's owner can hand it to a group it belongs to without
    // being root.
    gid_t groupId = ::getegid();

    // The callbacks hold a pointer to this object, so it has to outlive the options and each
    // controller built from them. All paths lie below root, so nothing of the real system is
    // written.
    TSystemdOptions Options(const QTemporaryDir &root)
    {
        TSystemdOptions o;
        o.unitFolder = root.filePath(QStringLiteral("etc/systemd/system"));
        o.keyFilePath = root.filePath(QStringLiteral("etc/QuorvelServer/machine.key"));
        o.dataFolderPath = root.filePath(QStringLiteral("var/lib/QuorvelServer"));
        // The service preparation is the real script, on the scratch root.
        o.prepareScript = QStringLiteral(QV_BINARY_ROOT "/bin/quorvel-prepare-service");
        o.runner = [this](const QString &program, const QStringList &args, int timeoutMs, QByteArray *out) {
            // The preparation is run through the descriptor it was checked on.
            const QString named = program.startsWith(QLatin1String("/proc/self/fd/"))
                                      ? QFile::symLinkTarget(program) : program;
            // Logs the file name without its folder, so the expected lines do not depend on where
            // a tool lives. The descriptor path was resolved only for this name; the script below
            // is still run through the descriptor.
            log << QFileInfo(named).fileName() + QLatin1Char(' ') + args.join(QLatin1Char(' '));
            if (named.endsWith(QLatin1String("/quorvel-prepare-service")))
                return RunCommand(program, args, timeoutMs, out);
            if (program.endsWith(QLatin1String("groupadd"))) {
                groupExists = true;
                return 0;
            }
            // A refused useradd returns non-zero and leaves the user missing, so a later lookup
            // agrees with the exit code.
            if (program.endsWith(QLatin1String("useradd"))) {
                userExists = useraddWorks;
                return useraddWorks ? 0 : 9;
            }
            if (args.value(0) == QLatin1String("show")) {
                if (out)
                    *out = loadState + '\n';
                return 0;
            }
            if (args.value(0) == QLatin1String("is-active"))
                return isActiveRc;
            if (args.value(0) == QLatin1String("stop"))
                return stopRc;
            // Enabling makes the unit count as loaded, which is how a second install finds the
            // service there. Nothing in this object sets it back, so a test that uninstalls has to
            // do so itself.
            if (args.value(0) == QLatin1String("enable"))
                loadState = "loaded";
            return 0;
        };
        // The group id is written only on success. Both lookups know the one name quorvel, so
        // asking for another account fails.
        o.lookupGroup = [this](const QString &name, gid_t *gid) {
            if (!groupExists || name != QLatin1String("quorvel"))
                return false;
            *gid = groupId;
            return true;
        };
        o.lookupUser = [this](const QString &name) { return userExists && name == QLatin1String("quorvel"); };
        return o;
    }
};

TEST(SystemdUnit, QuotesTheProgramPathAndCarriesTheServiceAccount)
{
    struct Case
    {
        QString path;
        QString execStart;
    } cases[] = {
        {QStringLiteral("/usr/bin/QuorvelServer"), QStringLiteral("ExecStart=\"/usr/bin/QuorvelServer\" -e\n")},
        {QStringLiteral("/opt/Quorvel Server/QuorvelServer"),
         QStringLiteral("ExecStart=\"/opt/Quorvel Server/QuorvelServer\" -e\n")},
        {QStringLiteral("/opt/a%i$HOME b/srv"), QStringLiteral("ExecStart=\"/opt/a%%i$HOME b/srv\" -e\n")},
    };
    TSystemdOptions options;
    options.environment = QStringList{QStringLiteral("PROGRAMDATA=/srv/quorvel data")};
    // The path is put in quotes so that a space does not split it. A percent sign is doubled,
    // because systemd expands specifiers: %i becomes %%i. A dollar sign stays single.
    for (const Case &c : cases) {
        const QString unit = MakeSystemdUnitText(c.path, options);
        EXPECT_TRUE(unit.contains(c.execStart)) << unit.toStdString();
        // A path that broke out of its line could add a second command; exactly one is expected.
        EXPECT_EQ(unit.count(QStringLiteral("ExecStart=")), 1);
    }
    const QString unit = MakeSystemdUnitText(QStringLiteral("/usr/bin/QuorvelServer"), options);
    // Each line is matched up to its line break, so "User=quorvel" cannot pass on a longer name.
    // The environment entry is quoted as a whole because its value contains a space.
    for (const char *line : {"[Service]\n", "Type=simple\n", "User=quorvel\n", "Group=quorvel\n",
                             "AmbientCapabilities=CAP_NET_BIND_SERVICE\n", "Restart=on-failure\n",
                             "Description=Quorvel Server\n", "WantedBy=multi-user.target\n",
                             "Environment=\"PROGRAMDATA=/srv/quorvel data\"\n"}) {
        EXPECT_TRUE(unit.contains(QLatin1String(line))) << line;
    }
}

TEST(SystemdServiceControl, RefusesUnusablePathsBeforeTouchingAnything)
{
    QTemporaryDir root;
    FakeSystem system;
    TSystemdServiceControl control(QStringLiteral("QuorvelServer"), system.Options(root));
    // One controller goes through all the rows, so LastError has to be replaced by each refusal
    // and not keep the words of the one before.
    for (const RefusedPath &c : RefusedPaths(root)) {
        EXPECT_FALSE(control.Install(c.path)) << c.label;
        EXPECT_TRUE(control.LastError().startsWith(QLatin1String(c.error)))
            << c.label << ": " << control.LastError().toStdString();
    }
    // Not even the question whether the unit exists may be asked: the path is judged before the
    // first command is run.
    EXPECT_TRUE(system.log.isEmpty()) << system.log.join(QLatin1Char('|')).toStdString();
    EXPECT_FALSE(QFileInfo::exists(control.UnitFilePath()));
    EXPECT_FALSE(QFileInfo::exists(root.filePath(QStringLiteral("var/lib/QuorvelServer"))));
}

TEST(SystemdServiceControl, InstallMakesTheAccountWritesTheUnitAndSharesKeyAndDataWithTheGroup)
{
    QTemporaryDir root;
    FakeSystem system;
    TSystemdServiceControl control(QStringLiteral("QuorvelServer"), system.Options(root));
    const QString program = WriteFile(root, QStringLiteral("opt/QuorvelServer"), "#!/bin/true\n", 0755);

    ASSERT_TRUE(control.Install(program)) << control.LastError().toStdString();

    // The order matters. The state is asked before anything is changed, the group exists before
    // the user that joins it, and both exist before the key and data are shared. The reload makes
    // systemd read the new unit before it is enabled.
    const QStringList expected = {
        QStringLiteral("systemctl show --property=LoadState --value QuorvelServer.service"),
        QStringLiteral("groupadd --system quorvel"),
        QStringLiteral("useradd --system --gid quorvel --home-dir /nonexistent --no-create-home "
                       "--shell /usr/sbin/nologin quorvel"),
        QStringLiteral("quorvel-prepare-service --no-account --group %1 --key %2 --data %3")
            .arg(system.groupId)
            .arg(root.filePath(QStringLiteral("etc/QuorvelServer/machine.key")),
                 root.filePath(QStringLiteral("var/lib/QuorvelServer"))),
        QStringLiteral("systemctl daemon-reload"),
        QStringLiteral("systemctl enable QuorvelServer.service"),
    };
    EXPECT_EQ(system.log, expected);

    const QString unitPath = root.filePath(QStringLiteral("etc/systemd/system/QuorvelServer.service"));
    // The unit on disk has to be exactly the text that MakeSystemdUnitText gives for the same
    // program and options, with nothing added on the way.
    EXPECT_EQ(QString::fromUtf8(QvTest::ReadFileBytes(unitPath)),
              MakeSystemdUnitText(program, system.Options(root)));
    EXPECT_EQ(ModeOf(unitPath), mode_t(0644));

    gid_t gid = 0;
    // A new key is private to its owner at 0600; the install opens it to the group for reading
    // only, which is how the service account gets at it.
    EXPECT_EQ(ModeOf(root.filePath(QStringLiteral("etc/QuorvelServer/machine.key")), &gid), mode_t(0640));
    EXPECT_EQ(gid, system.groupId);
    EXPECT_EQ(QFileInfo(root.filePath(QStringLiteral("etc/QuorvelServer/machine.key"))).size(), 32);
    // The group passes through the key's folder, made private with the key.
    EXPECT_EQ(ModeOf(root.filePath(QStringLiteral("etc/QuorvelServer")), &gid), mode_t(0750));
    EXPECT_EQ(gid, system.groupId);
    // The leading 2 is the set-group-ID bit: files made in the data folder take the folder's group
    // whoever creates them, so the service and the group's members can share them.
    EXPECT_EQ(ModeOf(root.filePath(QStringLiteral("var/lib/QuorvelServer")), &gid), mode_t(02770));
    EXPECT_EQ(gid, system.groupId);

    // A second install is refused and leaves the unit as it was.
    system.log.clear();
    // The first install left the unit loaded, so this one must stop before it enables anything.
    // The log was cleared so that the earlier enable is not mistaken for a new one.
    EXPECT_FALSE(control.Install(program));
    EXPECT_FALSE(system.log.contains(QStringLiteral("systemctl enable QuorvelServer.service")));
}

TEST(SystemdServiceControl, AnExistingAccountAndKeyAreKept)
{
    QTemporaryDir root;
    FakeSystem system;
    system.groupExists = true;
    system.userExists = true;
    TSystemdOptions options = system.Options(root);
    // A recognisable key, so that one written anew would show in the comparison below. Replacing
    // it would lose whatever was sealed under it.
    const QByteArray key(32, 'k');
    WriteFile(root, QStringLiteral("etc/QuorvelServer/machine.key"), key, 0600);
    TSystemdServiceControl control(QStringLiteral("QuorvelServer"), options);
    const QString program = WriteFile(root, QStringLiteral("opt/QuorvelServer"), "x", 0755);

    ASSERT_TRUE(control.Install(program)) << control.LastError().toStdString();
    // Both lookups succeed from the start, so neither account tool may be called.
    EXPECT_FALSE(system.log.join(QLatin1Char('|')).contains(QLatin1String("groupadd")));
    EXPECT_FALSE(system.log.join(QLatin1Char('|')).contains(QLatin1String("useradd")));
    EXPECT_EQ(QvTest::ReadFileBytes(options.keyFilePath), key);
    // Only the mode changes, from 0600 to 0640, so that the group can read the key that was kept.
    EXPECT_EQ(ModeOf(options.keyFilePath), mode_t(0640));
}

// A "$" in the program's path was once doubled, where systemd expands no
// variable: the unit named a program that does not exist. systemd itself
// judges the unit for prefixes with "$", "%" and a space.
TEST(SystemdUnit, APrefixWithDollarPercentOrSpaceGivesAUnitSystemdTakesNamingTheProgram)
{
    const QString analyze = QStringLiteral("/usr/bin/systemd-analyze");
    if (!QFileInfo(analyze).isExecutable())
        GTEST_SKIP() << "systemd-analyze is not installed";
    for (const char *prefix : {"p$HOME", "100%i", "a$b %n c", "$$"}) {
        QTemporaryDir root;
        // The program really exists below the odd prefix, as the verification looks for the file
        // that the unit names. A wrongly escaped path would therefore fail.
        const QString program =
            WriteFile(root, QLatin1String(prefix) + QStringLiteral("/bin/QuorvelServer"), "#!/bin/true\n", 0755);
        const QString unitPath = root.filePath(QStringLiteral("QuorvelServer.service"));
        QFile unit(unitPath);
        ASSERT_TRUE(unit.open(QIODevice::WriteOnly));
        unit.write(MakeSystemdUnitText(program, TSystemdOptions()).toUtf8());
        unit.close();
        QByteArray verdict;
        EXPECT_EQ(QvTest::RunProgram(analyze, {QStringLiteral("verify"), unitPath}, &verdict, 60000), 0)
            << prefix << ": " << verdict.constData();
        EXPECT_FALSE(verdict.contains("not executable")) << prefix << ": " << verdict.constData();
        // The program is named once more after it is removed: systemd then
        // says so, so the verdict above was about this program.
        ASSERT_TRUE(QFile::remove(program));
        EXPECT_NE(QvTest::RunProgram(analyze, {QStringLiteral("verify"), unitPath}, &verdict, 60000), 0) << prefix;
    }
}

// systemd refuses a quote or a backslash in a unit's program however it is
// escaped: such a path is refused in words before anything is touched.
TEST(SystemdServiceControl, AQuoteOrBackslashInTheProgramPathIsRefusedInWords)
{
    // A single quote, double quotes and a backslash, each in a folder above the program.
    for (const char *folder : {"it's", "say \"x\"", "back\\slash"}) {
        QTemporaryDir root;
        FakeSystem system;
        TSystemdServiceControl control(QStringLiteral("QuorvelServer"), system.Options(root));
        // The file exists and is executable, so the refusal can only come from the characters in
        // its path.
        const QString program = WriteFile(root, QLatin1String(folder) + QStringLiteral("/QuorvelServer"), "x", 0755);
        EXPECT_FALSE(control.Install(program)) << folder;
        EXPECT_TRUE(control.LastError().contains(QLatin1String("quote or a backslash"))) << control.LastError().toStdString();
        EXPECT_TRUE(system.log.isEmpty()) << folder;
    }
}

// The service preparation runs as root: one another account could change
// (the script or its folder writable by others) is never run.
TEST(SystemdServiceControl, AServicePreparationAnotherAccountCanChangeIsNeverRun)
{
    QTemporaryDir root;
    FakeSystem system;
    TSystemdOptions options = system.Options(root);
    const QString folder = root.filePath(QStringLiteral("shared"));
    // A copy of the real script with a proper mode of its own, so that the folder's mode set below
    // is the one thing wrong with it.
    options.prepareScript = WriteFile(root, QStringLiteral("shared/quorvel-prepare-service"),
                                      QvTest::ReadFileBytes(options.prepareScript), 0755);
    // Whoever can write to the folder can put another file at the script's name, whatever the
    // script's own mode says.
    ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), 0777), 0);
    TSystemdServiceControl control(QStringLiteral("QuorvelServer"), options);
    const QString program = WriteFile(root, QStringLiteral("opt/QuorvelServer"), "x", 0755);
    EXPECT_FALSE(control.Install(program));
    EXPECT_TRUE(control.LastError().contains(QLatin1String("is not safe to run"))) << control.LastError().toStdString();
    EXPECT_FALSE(system.log.join(QLatin1Char('|')).contains(QLatin1String("quorvel-prepare-service")));
    // The key is made by the preparation, so its absence confirms that nothing of the script took
    // effect.
    EXPECT_FALSE(QFileInfo::exists(options.keyFilePath));
}

// An existing empty key was once made the group's and reported ready, and a
// link at the key's path had the file it named made root:quorvel 0640: both
// are refused, named, and left as they were.
TEST(SystemdServiceControl, AKeyThatIsALinkOrNotThirtyTwoBytesIsRefusedAndLeftAsItWas)
{
    struct Case
    {
        const char *label;
        QByteArray bytes;
        bool link;
        const char *words;
    } cases[] = {
        {"empty", QByteArray(), false, "holds 0 bytes, not 32"},
        {"short", QByteArray(31, 'k'), false, "holds 31 bytes, not 32"},
        {"long", QByteArray(33, 'k'), false, "holds 33 bytes, not 32"},
        {"link", QByteArray(32, 'k'), true, "is a symbolic link that is never followed"},
    };
    for (const Case &c : cases) {
        QTemporaryDir root;
        FakeSystem system;
        system.groupExists = true;
        system.userExists = true;
        TSystemdOptions options = system.Options(root);
        const QString program = WriteFile(root, QStringLiteral("opt/QuorvelServer"), "x", 0755);
        // The file whose bytes and mode have to survive. For the link it lies outside the key's
        // folder and holds a proper 32 bytes, so the link itself is the only reason to refuse.
        const QString target = c.link ? WriteFile(root, QStringLiteral("shadow"), c.bytes, 0644)
                                      : WriteFile(root, QStringLiteral("etc/QuorvelServer/machine.key"), c.bytes, 0600);
        if (c.link) {
            // In this row no file was written at the key's path, so its folder has to be made
            // before the link can be placed there.
            ASSERT_TRUE(QDir().mkpath(QFileInfo(options.keyFilePath).absolutePath()));
            ASSERT_EQ(::symlink(QFile::encodeName(target).constData(), QFile::encodeName(options.keyFilePath).constData()), 0);
        }
        TSystemdServiceControl control(QStringLiteral("QuorvelServer"), options);
        EXPECT_FALSE(control.Install(program)) << c.label;
        // The message must name the key file as well as the reason, so that an administrator knows
        // which file to look at.
        EXPECT_TRUE(control.LastError().contains(options.keyFilePath) && control.LastError().contains(QLatin1String(c.words)))
            << c.label << ": " << control.LastError().toStdString();
        EXPECT_EQ(QvTest::ReadFileBytes(target), c.bytes) << c.label;
        // The mode is compared as well as the bytes, since sharing the key would have opened it to
        // the group: 0600 would have become 0640.
        EXPECT_EQ(ModeOf(target), c.link ? mode_t(0644) : mode_t(0600)) << c.label;
        // A refused key ends the install before the unit is written, so no service is left
        // pointing to a key it cannot use.
        EXPECT_FALSE(QFileInfo::exists(control.UnitFilePath())) << c.label;
    }
}

TEST(SystemdServiceControl, UninstallAfterAFailedStopRemovesNothing)
{
    QTemporaryDir root;
    FakeSystem system;
    TSystemdServiceControl control(QStringLiteral("QuorvelServer"), system.Options(root));
    const QString program = WriteFile(root, QStringLiteral("opt/QuorvelServer"), "x", 0755);
    ASSERT_TRUE(control.Install(program));

    system.isActiveRc = 0; // running
    system.stopRc = 1;     // and the stop fails
    system.log.clear();
    EXPECT_FALSE(control.Uninstall());
    EXPECT_TRUE(QFileInfo::exists(control.UnitFilePath()));
    // Disabling before the stop is known to have worked would leave a running server whose unit is
    // half removed.
    EXPECT_FALSE(system.log.join(QLatin1Char('|')).contains(QLatin1String("disable")));

    system.stopRc = 0;
    system.isActiveRc = 3; // the next stop works and the unit goes inactive
    system.loadState = "loaded";
    system.log.clear();
    // Once removed, systemd reports the unit as not found.
    auto options = system.Options(root);
    // The original runner is copied first. If the new callback reached it through the options, it
    // would call itself without end.
    auto runner = options.runner;
    options.runner = [&](const QString &p, const QStringList &a, int t, QByteArray *o) {
        // The reload is the moment at which systemd notices that the unit file is gone, so the
        // reported state changes here and not earlier.
        if (a.value(0) == QLatin1String("daemon-reload"))
            system.loadState = "not-found";
        return runner(p, a, t, o);
    };
    // A second controller, because the first was built from options without this runner.
    TSystemdServiceControl again(QStringLiteral("QuorvelServer"), options);
    EXPECT_TRUE(again.Uninstall()) << again.LastError().toStdString();
    EXPECT_FALSE(QFileInfo::exists(again.UnitFilePath()));
    EXPECT_TRUE(system.log.contains(QStringLiteral("systemctl disable QuorvelServer.service")));
}

TEST(SystemdServiceControl, StateComesFromSystemctl)
{
    QTemporaryDir root;
    FakeSystem system;
    TSystemdServiceControl control(QStringLiteral("QuorvelServer"), system.Options(root));
    EXPECT_FALSE(control.IsInstalled());
    // The same controller sees the change at once, so the state has to be asked for on each call
    // and not remembered from the first.
    system.loadState = "loaded";
    EXPECT_TRUE(control.IsInstalled());
    system.isActiveRc = 3; // inactive, activating and deactivating all answer non-zero
    EXPECT_FALSE(control.IsRunning());
    system.isActiveRc = 0;
    EXPECT_TRUE(control.IsRunning());
    EXPECT_TRUE(system.log.contains(QStringLiteral("systemctl is-active --quiet QuorvelServer.service")));
}

TEST(RunCommand, RunsWithoutAShellAndBoundsTheTime)
{
    QByteArray out;
    // The text arrives as one argument, unchanged. A shell would have ended the command at the
    // semicolon and put a folder in place of $HOME.
    EXPECT_EQ(RunCommand(QStringLiteral("/bin/echo"), {QStringLiteral("a;b $HOME")}, 5000, &out), 0);
    EXPECT_EQ(out, QByteArray("a;b $HOME\n"));
    // A sleep of 30 seconds is given 200 milliseconds, and running out of time gives -1. A program
    // that cannot be started gives the same.
    EXPECT_EQ(RunCommand(QStringLiteral("/bin/sleep"), {QStringLiteral("30")}, 200, nullptr), -1);
    EXPECT_EQ(RunCommand(QStringLiteral("/nonexistent/program"), {}, 1000, nullptr), -1);
}

// A group made first (to let administrators join it) or left by a removed
// user once had the install make nothing and say ready: the service's user
// was missing. The user is made, or the install fails in words.
TEST(SystemdServiceControl, AGroupWithoutItsUserGetsTheUserOrTheInstallFailsInWords)
{
    for (const bool useraddWorks : {true, false}) {
        QTemporaryDir root;
        FakeSystem system;
        system.groupExists = true;
        system.useraddWorks = useraddWorks;
        TSystemdServiceControl control(QStringLiteral("QuorvelServer"), system.Options(root));
        const QString program = WriteFile(root, QStringLiteral("opt/QuorvelServer"), "x", 0755);
        // The install runs inside this lambda, which is called at once, so that the joined log can
        // be a constant for the checks below.
        const QString calls = [&] {
            EXPECT_EQ(control.Install(program), useraddWorks) << control.LastError().toStdString();
            return system.log.join(QLatin1Char('|'));
        }();
        // The group is already there and must not be made a second time, even though its user is
        // missing.
        EXPECT_FALSE(calls.contains(QLatin1String("groupadd")));
        EXPECT_TRUE(calls.contains(QLatin1String("useradd --system --gid quorvel"))) << calls.toStdString();
        // The unit may exist only when the user does: a unit naming a missing user could not be
        // started.
        EXPECT_EQ(QFileInfo::exists(control.UnitFilePath()), useraddWorks);
        if (!useraddWorks) {
            EXPECT_TRUE(control.LastError().contains(QLatin1String("Could not create the system user quorvel")))
                << control.LastError().toStdString();
            // Without the user, the install stops before the key and data are prepared.
            EXPECT_FALSE(calls.contains(QLatin1String("quorvel-prepare-service")));
        }
    }
}

namespace {

/** Account tools standing in for getent, groupadd and useradd, found first
 *  on PATH by the preparation script: the group exists, the user exists
 *  once useradd made it; useradd fails when told. */
struct FakeAccountTools
{
    QTemporaryDir dir;

    explicit FakeAccountTools(bool useraddWorks)
    {
        // This marker file stands for the user. The useradd below creates it when it is meant to
        // work, and getent finds the user only once it exists.
        const QString made = dir.filePath(QStringLiteral("user-made"));
        WriteFile(dir, QStringLiteral("getent"),
                  QStringLiteral("#!/bin/sh\ncase $1 in group) exit 0 ;; passwd) [ -e '%1' ] ;; *) exit 2 ;; esac\n")
                      .arg(made).toUtf8(),
                  0755);
        WriteFile(dir, QStringLiteral("groupadd"), "#!/bin/sh\necho groupadd \"$@\" >>\"${0%/*}/calls\"\n", 0755);
        WriteFile(dir, QStringLiteral("useradd"),
                  QStringLiteral("#!/bin/sh\necho useradd \"$@\" >>\"${0%/*}/calls\"\n%1\n")
                      .arg(useraddWorks ? QStringLiteral(": >'%1'").arg(made) : QStringLiteral("exit 1"))
                      .toUtf8(),
                  0755);
    }
    QString Calls() const { return QString::fromUtf8(QvTest::ReadFileBytes(dir.filePath(QStringLiteral("calls")))); }
};

QString PrepareScript()
{
    return QStringLiteral(QV_BINARY_ROOT "/bin/quorvel-prepare-service");
}

} // namespace

// The same for the script the install runs: it once tested the group only.
TEST(PrepareServiceScript, AGroupWithoutItsUserGetsTheUserOrTheScriptFailsInWords)
{
    for (const bool useraddWorks : {true, false}) {
        FakeAccountTools tools(useraddWorks);
        QTemporaryDir root;
        QByteArray again;
        // The folder of account tools comes first on PATH, with the system folders behind it for
        // the other commands. The root option keeps the work in the temporary folder, and the
        // test's own group makes it possible without being root.
        const int made = QvTest::RunProgram(
            QStringLiteral("/usr/bin/env"),
            {QStringLiteral("PATH=") + tools.dir.path() + QStringLiteral(":/usr/sbin:/usr/bin:/sbin:/bin"), PrepareScript(),
             QStringLiteral("--root"), root.path(), QStringLiteral("--group"), QString::number(::getegid())},
            &again);
        EXPECT_FALSE(tools.Calls().contains(QLatin1String("groupadd"))) << tools.Calls().toStdString();
        EXPECT_TRUE(tools.Calls().contains(QLatin1String("useradd --system --gid quorvel"))) << tools.Calls().toStdString();
        if (useraddWorks) {
            EXPECT_EQ(made, 0) << again.constData();
            EXPECT_TRUE(again.contains("are ready for the service")) << again.constData();
        } else {
            EXPECT_NE(made, 0) << again.constData();
            EXPECT_TRUE(again.contains("could not create the user quorvel")) << again.constData();
            // A failure must not also claim success, or someone reading only the last lines would
            // take the service as prepared.
            EXPECT_FALSE(again.contains("ready")) << again.constData();
        }
    }
}

// The unit is described once: what `cmake --install` writes for a program
// is the text the controller writes for it, and systemd takes both.
TEST(SystemdUnit, TheInstallAndTheControllerWriteTheSameUnitAndSystemdTakesIt)
{
    QTemporaryDir root;
    // The path holds a dollar sign, a space and a percent sign, so both writers have to agree on
    // the awkward characters and not merely on a plain path.
    const QString program = WriteFile(root, QStringLiteral("p$x 100%/bin/QuorvelServer"), "#!/bin/true\n", 0755);
    QByteArray said;
    ASSERT_EQ(QvTest::RunProgram(
                  QStringLiteral("/usr/bin/env"),
                  {QStringLiteral("DESTDIR=") + root.filePath(QStringLiteral("stage")), QStringLiteral("cmake"),
                   QStringLiteral("-DQV_UNIT_TEMPLATE=" QV_SOURCE_ROOT "/programs/server/QuorvelServer.service.in"),
                   QStringLiteral("-DQV_UNIT_OUTPUT=") + root.filePath(QStringLiteral("unit/QuorvelServer.service")),
                   QStringLiteral("-DQV_SERVER_EXECUTABLE=") + program,
                   QStringLiteral("-DCMAKE_INSTALL_PREFIX=/prefix"), QStringLiteral("-P"),
                   QStringLiteral(QV_SOURCE_ROOT "/programs/server/InstallService.cmake")},
                  &said, 120000),
              0)
        << said.constData();
    // DESTDIR is put in front of the install prefix, so the prefix /prefix ends up below the stage
    // folder and nothing is written to the real system.
    const QString installed = root.filePath(QStringLiteral("stage/prefix/lib/systemd/system/QuorvelServer.service"));
    const QString fromInstall = QString::fromUtf8(QvTest::ReadFileBytes(installed));
    const QString fromController = MakeSystemdUnitText(program, TSystemdOptions());
    // The whole text is compared, so a setting added to only one of the two writers fails here.
    EXPECT_EQ(fromInstall, fromController);
    for (const char *line : {"TasksMax=infinity\n", "LimitNOFILE=65536\n", "StateDirectory=QuorvelServer\n",
                             "CapabilityBoundingSet=CAP_NET_BIND_SERVICE\n", "TimeoutStopSec=90\n", "UMask=0007\n",
                             "StartLimitBurst=3\n", "User=quorvel\n", "NoNewPrivileges=true\n"})
        EXPECT_TRUE(fromController.contains(QLatin1String(line))) << line;
    // With the controller's environment, only the Environment= lines differ.
    TSystemdOptions options;
    options.environment = QStringList{QStringLiteral("PROGRAMDATA=/srv/q data")};
    QString withEnvironment = MakeSystemdUnitText(program, options);
    // Only the text of the line is removed, not its line break. What remains is an empty line, and
    // the installed unit has to hold one at the same place for the two to be equal.
    EXPECT_EQ(withEnvironment.remove(QStringLiteral("Environment=\"PROGRAMDATA=/srv/q data\"")), fromInstall);

    const QString analyze = QStringLiteral("/usr/bin/systemd-analyze");
    // The skip comes after the text comparisons, so those still count on a machine without
    // systemd.
    if (!QFileInfo(analyze).isExecutable())
        GTEST_SKIP() << "systemd-analyze is not installed";
    const QString controllers = root.filePath(QStringLiteral("controller/QuorvelServer.service"));
    ASSERT_TRUE(QDir().mkpath(QFileInfo(controllers).absolutePath()));
    ASSERT_TRUE(QvTest::WriteFileBytes(controllers, MakeSystemdUnitText(program, options).toUtf8()));
    // The controller's unit carries the environment entry and the installed one does not, so
    // systemd judges both forms.
    for (const QString &unit : {installed, controllers}) {
        QByteArray verdict;
        EXPECT_EQ(QvTest::RunProgram(analyze, {QStringLiteral("verify"), unit}, &verdict, 60000), 0)
            << unit.toStdString() << ": " << verdict.constData();
    }
}

/* ---- root's install against another account's swaps ---------------------- */

namespace {

// Used as both the user and the group when a file is given away. It has to match the number that
// TSwapper passes to setpriv, or the swapping process would not own the folders.
const uid_t kNobody = 65534;

/** Keeps exchanging two names as the account nobody, as fast as it can,
 *  until the object goes. */
class TSwapper
{
public:
    TSwapper(const QString &a, const QString &b)
    {
        // renameat2 exchanges the two names in a single step. Its result is not looked at, so a
        // try that fails is simply followed by the next.
        const QByteArray script =
            "import ctypes, sys\n"
            "libc = ctypes.CDLL(None, use_errno=True)\n"
            "a, b = sys.argv[1].encode(), sys.argv[2].encode()\n"
            "while True:\n"
            "    libc.renameat2(-100, a, -100, b, 2)\n";
        // setpriv gives up root and the extra groups before Python starts, so the swaps succeed
        // only where nobody may make them. The two names follow the script and reach it as its
        // first and second argument.
        std::vector<QByteArray> words = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--",
                                         "/usr/bin/python3", "-c", script, QFile::encodeName(a), QFile::encodeName(b)};
        // The pointers lead into the arrays in words, which therefore must not change or go away
        // before the spawn. The list ends with a null pointer, as posix_spawnp requires.
        std::vector<char *> argv;
        for (QByteArray &word : words)
            argv.push_back(word.data());
        argv.push_back(nullptr);
        m_started = ::posix_spawnp(&m_pid, argv[0], nullptr, nullptr, argv.data(), environ) == 0;
    }
    ~TSwapper()
    {
        // After a failed spawn there is no process to end, and kill with the initial -1 would
        // signal every process this one is allowed to.
        if (!m_started)
            return;
        ::kill(m_pid, SIGKILL);
        int status = 0;
        // Waiting collects the ended process, so no zombie stays and no swap is under way once the
        // object is gone. An interrupted wait is repeated.
        while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    bool Started() const { return m_started; }

private:
    pid_t m_pid = -1;
    bool m_started = false;
};

// lchown changes a link itself and not what it names. The mode is set last, because changing the
// owner can clear the set-ID bits. As chmod does follow links, the tests give links away with
// lchown alone.
bool Give(const QString &path, uid_t uid, mode_t mode)
{
    const QByteArray native = QFile::encodeName(path);
    return ::lchown(native.constData(), uid, uid) == 0 && ::chmod(native.constData(), mode) == 0;
}

} // namespace

// Installed below a folder another account owns, the preparation's folder
// was checked and then swapped by that account before it ran: root ran
// nobody's script. Every try is refused in words, or runs root's script.
TEST(SystemdServiceControl, AnAccountOwningAFolderAboveThePreparationNeverHasItsScriptRun)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root, to give a folder to the account nobody";
    QTemporaryDir root;
    // A QTemporaryDir is private to its owner; the account nobody has to be able to pass through
    // it to reach its own folders.
    ASSERT_TRUE(Give(root.path(), 0, 0755));
    const QString record = root.filePath(QStringLiteral("ran"));
    // Each script leaves a line saying whose it is, so the record tells which one root ran and how
    // often.
    const QByteArray rootScript = QStringLiteral("#!/bin/sh\necho root >>'%1'\n").arg(record).toUtf8();
    const QByteArray otherScript = QStringLiteral("#!/bin/sh\necho nobody >>'%1'\n").arg(record).toUtf8();
    const QString up = root.filePath(QStringLiteral("up"));
    const QString bin = up + QStringLiteral("/bin");
    const QString evil = up + QStringLiteral("/evil");
    for (const QString &folder : {bin, evil})
        ASSERT_TRUE(QDir().mkpath(folder));
    const QString program = WriteFile(root, QStringLiteral("up/bin/QuorvelServer"), "#!/bin/true\n", 0755);
    WriteFile(root, QStringLiteral("up/bin/quorvel-prepare-service"), rootScript, 0755);
    WriteFile(root, QStringLiteral("up/evil/QuorvelServer"), "#!/bin/true\n", 0755);
    WriteFile(root, QStringLiteral("up/evil/quorvel-prepare-service"), otherScript, 0755);
    // The folder bin stays root's, so a look at it alone finds nothing wrong. Owning up is what
    // lets nobody exchange bin and evil.
    ASSERT_TRUE(Give(up, kNobody, 0755) && Give(evil, kNobody, 0755));
    for (const char *name : {"up/evil/QuorvelServer", "up/evil/quorvel-prepare-service"})
        ASSERT_TRUE(Give(root.filePath(QLatin1String(name)), kNobody, 0755));

    FakeSystem system;
    // With the account in place, the attempts need no account tools, which the runner below would
    // otherwise start for real.
    system.groupExists = system.userExists = true;
    TSystemdOptions options = system.Options(root);
    options.prepareScript.clear(); // the one beside the program
    options.runner = [&system](const QString &program, const QStringList &args, int timeoutMs, QByteArray *out) {
        // Only systemctl is answered by the fake; the preparation is really run. The temporary
        // folder is gone after this statement, which does no harm because the runner uses just the
        // fake's own fields.
        if (program.endsWith(QLatin1String("systemctl")))
            return system.Options(QTemporaryDir()).runner(program, args, timeoutMs, out);
        return RunCommand(program, args, timeoutMs, out);
    };
    TSystemdServiceControl control(QStringLiteral("QuorvelServer"), options);
    // Declared after the temporary folder, so it is destroyed first and the swapping has ended
    // when the folder is removed.
    TSwapper swapper(bin, evil);
    ASSERT_TRUE(swapper.Started());
    int refused = 0;
    for (int attempt = 0; attempt < 300; ++attempt) {
        if (!control.Install(program)) {
            ++refused;
            // Two refusals are expected, depending on the moment at which the swap falls: the
            // script or a folder above it belongs to another account, or a name is not there when
            // it is looked up.
            EXPECT_TRUE(control.LastError().contains(QLatin1String("not safe to run"))
                        || control.LastError().contains(QLatin1String("does not exist")))
                << control.LastError().toStdString();
        }
        QFile::remove(control.UnitFilePath());
        ASSERT_FALSE(QvTest::ReadFileBytes(record).contains("nobody")) << "after " << attempt + 1 << " installs";
    }
    // Each attempt must either be refused or leave exactly one line by root's script: with 280
    // refusals, 20 lines. An install that skipped the script and claimed success would leave the
    // sum short.
    EXPECT_EQ(refused + QvTest::ReadFileBytes(record).count('\n'), 300);
}

// The data folder's parent is another account's: it swapped the folder for
// a link to a root-only file while root ran the preparation, which then
// gave that file to the group. The target is never touched.
TEST(PrepareServiceScript, ADataFolderSwappedForALinkWhileItRunsLeavesTheTargetAlone)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root, to give a folder to the account nobody";
    QTemporaryDir root;
    ASSERT_TRUE(Give(root.path(), 0, 0755));
    // Readable by its owner only, so a change of either its mode or its group would show.
    const QString target = WriteFile(root, QStringLiteral("root-only"), "secret\n", 0600);
    const QString parent = root.filePath(QStringLiteral("pd"));
    const QString data = parent + QStringLiteral("/QuorvelServer");
    const QString link = parent + QStringLiteral("/other");
    ASSERT_TRUE(QDir().mkpath(data));
    ASSERT_EQ(::symlink(QFile::encodeName(target).constData(), QFile::encodeName(link).constData()), 0);
    // The parent is given away so that nobody may swap names in it, and the two entries so that
    // they are nobody's own. The link is changed with lchown, since following it would give away
    // the target.
    ASSERT_TRUE(Give(parent, kNobody, 0755) && Give(data, kNobody, 0755) && ::lchown(QFile::encodeName(link).constData(), kNobody, kNobody) == 0);
    TSwapper swapper(data, link);
    ASSERT_TRUE(swapper.Started());
    for (int run = 0; run < 30; ++run) {
        QByteArray said;
        const int rc = QvTest::RunProgram(PrepareScript(), {QStringLiteral("--no-account"), QStringLiteral("--data"), data,
                                                            QStringLiteral("--key"), QString()},
                                          &said);
        // The parent belongs to another account the whole time, so each run has to fail, whichever
        // of the two entries carries the name at that moment.
        EXPECT_NE(rc, 0) << said.constData();
        // Both reasons are right: the run meets either the folder of another account or the link
        // swapped into its place.
        EXPECT_TRUE(said.contains("may be changed by another account than root")
                    || said.contains("is a symbolic link that is never followed"))
            << said.constData();
        unsigned group = 0;
        ASSERT_EQ(QvTest::FileMode(target, &group), mode_t(0600)) << "after " << run + 1 << " runs";
        // The target was made by root, so its group has to be 0 still.
        ASSERT_EQ(group, 0u);
        ASSERT_EQ(QvTest::ReadFileBytes(target), QByteArray("secret\n"));
    }
}

// Links root made lead through a folder another account owns, which holds a
// link of its own: the preparation once resolved every link at once and
// looked only at where they ended, so root made and gave away a folder
// through that account's link. Each link is followed one at a time, from /
// or from its folder, with "." and ".." as the kernel takes them.
TEST(PrepareServiceScript, ALinkLeadingThroughAnotherAccountsFolderIsRefusedWhereverItsTextPoints)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root, to give a folder to the account nobody";
    QTemporaryDir root;
    ASSERT_TRUE(Give(root.path(), 0, 0755));
    const QString r = root.path();
    for (const char *folder : {"trusted/sub", "bob", "target", "t2/sub", "t2/real"})
        ASSERT_TRUE(QDir().mkpath(root.filePath(QLatin1String(folder))));
    // Takes the text of the link first and its place second. An ASSERT in here leaves only the
    // lambda and not the test.
    const auto link = [&](const QString &text, const char *at) {
        const QByteArray name = QFile::encodeName(root.filePath(QLatin1String(at)));
        ASSERT_EQ(::symlink(QFile::encodeName(text).constData(), name.constData()), 0) << at;
    };
    // Leads in two steps to the folder target: root's link names bob/l, and bob/l names target.
    // Looking only at the end would find root's own folder.
    link(r + QStringLiteral("/bob/l"), "trusted/qv");
    // Read from the folder trusted, this goes down into sub, up twice to the root of the scratch
    // tree and then to bob/l, so it reaches the same place as the absolute link.
    link(QStringLiteral("sub/../../bob/l"), "trusted/rel");
    // From trusted this climbs to t2, stays there for the dot, goes into sub and back, and ends in
    // t2/real without touching bob's folder.
    link(QStringLiteral("../t2/./sub/../real"), "trusted/ok");
    link(r + QStringLiteral("/target"), "bob/l");
    // Given away only now, when everything in it has been made. The link inside follows with
    // lchown, as it must belong to nobody while its target stays root's.
    ASSERT_TRUE(Give(root.filePath(QStringLiteral("bob")), kNobody, 0755));
    ASSERT_EQ(::lchown(QFile::encodeName(root.filePath(QStringLiteral("bob/l"))).constData(), kNobody, kNobody), 0);

    const auto prepare = [&](const QString &data, const QString &key, QByteArray *said) {
        return QvTest::RunProgram(PrepareScript(),
                                  {QStringLiteral("--no-account"), QStringLiteral("--group"), QStringLiteral("0"),
                                   QStringLiteral("--data"), data, QStringLiteral("--key"), key},
                                  said);
    };
    const struct
    {
        const char *label;
        const char *data;
        // A row sets either the data folder or the key, and the null one is passed as an empty
        // argument.
        const char *key;
    } refused[] = {
        {"an absolute link to the other's link", "trusted/qv/data", nullptr},
        {"a relative link climbing with ..", "trusted/rel/data", nullptr},
        {"a missing folder and .. before the link", "trusted/nothere/../qv/data", nullptr},
        {"the key's folder", nullptr, "trusted/qv/keys/machine.key"},
    };
    for (const auto &c : refused) {
        QByteArray said;
        EXPECT_NE(prepare(c.data ? root.filePath(QLatin1String(c.data)) : QString(),
                          c.key ? root.filePath(QLatin1String(c.key)) : QString(), &said),
                  0)
            << c.label << ": " << said.constData();
        // The refusal has to name bob, the folder where another account could step in, and not the
        // link it was asked for or the place where the links end.
        const QString named = r + QStringLiteral("/bob may be changed by another account than root");
        EXPECT_TRUE(said.contains(QFile::encodeName(named))) << c.label << ": " << said.constData();
        const QDir target(root.filePath(QStringLiteral("target")));
        // Finding target empty shows that nothing was made through the links before the refusal.
        EXPECT_EQ(target.entryList(QDir::NoDotAndDotDot | QDir::AllEntries), QStringList()) << c.label;
        // The missing folder on the way must not have been made either, though the path goes
        // straight back out of it.
        EXPECT_FALSE(QFileInfo::exists(root.filePath(QStringLiteral("trusted/nothere")))) << c.label;
    }
    // Through root's folders only, "." and ".." on the way: prepared there.
    QByteArray said;
    ASSERT_EQ(prepare(root.filePath(QStringLiteral("trusted/ok/data")),
                      root.filePath(QStringLiteral("trusted/ok/keys/machine.key")), &said),
              0)
        << said.constData();
    // The link was followed, so the data folder and the key are found in t2/real with the same
    // modes that an ordinary install gives them.
    EXPECT_EQ(QvTest::FileMode(root.filePath(QStringLiteral("t2/real/data"))), 02770u);
    EXPECT_EQ(QvTest::FileMode(root.filePath(QStringLiteral("t2/real/keys/machine.key"))), 0640u);
}

// `cmake --install` as root runs the preparation installed beside the
// program. Below a folder another account owns, that account could put its
// own script there after the install wrote root's: it is never run then,
// and the install ends naming the folder.
TEST(InstallService, RootRunsThePreparationOnlyWhereNoOtherAccountCanChangeItOrAFolderAboveIt)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root, to give a folder to the account nobody";
    QTemporaryDir root;
    ASSERT_TRUE(Give(root.path(), 0, 0755));
    const QString r = root.path();
    const QString record = root.filePath(QStringLiteral("ran"));
    // Runs the CMake install script for one prefix. QV_SYSTEM_ROOT points to the folder sys in the
    // scratch tree, and the last check finds it handed on to the preparation.
    const auto install = [&](const QString &prefix, QByteArray *said) {
        return QvTest::RunProgram(
            QStringLiteral("/usr/bin/env"),
            {QStringLiteral("QV_SYSTEM_ROOT=") + root.filePath(QStringLiteral("sys")), QStringLiteral("cmake"),
             QStringLiteral("-DQV_UNIT_TEMPLATE=" QV_SOURCE_ROOT "/programs/server/QuorvelServer.service.in"),
             QStringLiteral("-DQV_UNIT_OUTPUT=") + root.filePath(QStringLiteral("unit/QuorvelServer.service")),
             QStringLiteral("-DQV_SERVER_EXECUTABLE=") + prefix + QStringLiteral("/bin/QuorvelServer"),
             QStringLiteral("-DCMAKE_INSTALL_PREFIX=") + prefix, QStringLiteral("-P"),
             QStringLiteral(QV_SOURCE_ROOT "/programs/server/InstallService.cmake")},
            said, 120000);
    };
    // Writes down its arguments, so the record shows whether the preparation ran and also how it
    // was called.
    const QByteArray script = QStringLiteral("#!/bin/sh\necho \"$@\" >>'%1'\n").arg(record).toUtf8();
    // Five equal prefixes, all root's at first. The lines below spoil one thing in each of a, c
    // and d, b stays unused and e remains in order for the run that has to succeed.
    for (const char *prefix : {"a", "b", "c", "d", "e"}) {
        WriteFile(root, QLatin1String(prefix) + QStringLiteral("/bin/QuorvelServer"), "#!/bin/true\n", 0755);
        WriteFile(root, QLatin1String(prefix) + QStringLiteral("/bin/quorvel-prepare-service"), script, 0755);
        for (const char *folder : {"", "/bin"})
            ASSERT_TRUE(Give(root.filePath(QLatin1String(prefix) + QLatin1String(folder)), 0, 0755));
    }
    // Only the prefix itself changes hands; its bin folder and the script stay root's. The owner
    // of the prefix could still put another bin in their place.
    ASSERT_TRUE(Give(root.filePath(QStringLiteral("a")), kNobody, 0755));
    ASSERT_EQ(::symlink("a", QFile::encodeName(root.filePath(QStringLiteral("lnk"))).constData()), 0);
    // The owner is still root here, but mode 0775 lets the group write, which is enough to replace
    // the script.
    ASSERT_TRUE(Give(root.filePath(QStringLiteral("c/bin")), 0, 0775));
    ASSERT_TRUE(Give(root.filePath(QStringLiteral("d/bin/quorvel-prepare-service")), kNobody, 0755));
    // A link inside e that leads back to e, for the path with "." and ".." further down.
    ASSERT_EQ(::symlink(QFile::encodeName(r + QStringLiteral("/e")).constData(),
                        QFile::encodeName(root.filePath(QStringLiteral("e/self"))).constData()),
              0);

    const struct
    {
        const char *label;
        const char *prefix;
        const char *named; // the folder or file the refusal names
    } refused[] = {
        {"the prefix is another account's", "a", "a may be changed by another account than root"},
        {"root's link leads into another account's folder", "lnk", "a may be changed by another account than root"},
        {"the script's folder is writable by its group", "c", "c/bin may be changed by another account than root"},
        {"the script is another account's", "d",
         "d/bin/quorvel-prepare-service may be changed by another account than root"},
    };
    for (const auto &c : refused) {
        QByteArray said;
        EXPECT_NE(install(root.filePath(QLatin1String(c.prefix)), &said), 0) << c.label << ": " << said.constData();
        const QString named = r + QLatin1Char('/') + QLatin1String(c.named);
        // CMake breaks long messages over several indented lines. simplified() turns each run of
        // white space into one blank, so the expected words can be found in one piece.
        EXPECT_TRUE(QString::fromUtf8(said).simplified().contains(named)) << c.label << ": " << said.constData();
        EXPECT_FALSE(QFileInfo::exists(record)) << c.label;
        // A record left by a failed row would make the following rows fail as well.
        QFile::remove(record);
    }
    // Root's folders only, through root's link, "." and "..": it runs.
    QByteArray said;
    // self leads back to e, and bin/.. ends there again, so the path is a long way of writing e.
    EXPECT_EQ(install(r + QStringLiteral("/e/self/./bin/.."), &said), 0) << said.constData();
    const QByteArray system = QFile::encodeName(root.filePath(QStringLiteral("sys")));
    // The exact text shows one run and no more, with the system root passed on and the making of
    // accounts left out.
    EXPECT_EQ(QvTest::ReadFileBytes(record), "--root " + system + " --no-account\n");
}

/* ---- supervisor back-end ------------------------------------------------- */

class Supervisor : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(QFileInfo(StubPath()).isExecutable()) << StubPath().toStdString();
        // The stub inherits the environment, which is how it learns where to write its record. It
        // has to be set before a test starts the service.
        qputenv("QVS_STUB_RECORD", QFile::encodeName(m_dir.filePath(QStringLiteral("record.txt"))));
        // A value left in the environment would change how the stub takes a stop, so each test
        // begins without these two and sets the one it needs.
        qunsetenv("QVS_STUB_IGNORE_TERM");
        qunsetenv("QVS_STUB_STOP_DELAY_MS");
        m_options.stateFolder = m_dir.filePath(QStringLiteral("state"));
        m_options.stopWaitMs = 5000;
    }
    void TearDown() override
    {
        // Never leave a stub behind, whatever the test did.
        TSupervisorServiceControl control(QStringLiteral("QuorvelServer"), m_options);
        // The controller is a new object, so it finds the process through the state folder alone.
        // SIGKILL is used because one test tells the stub to ignore the ordinary stop signal.
        if (const pid_t pid = control.RunningPid())
            ::kill(pid, SIGKILL);
        qunsetenv("QVS_STUB_RECORD");
        qunsetenv("QVS_STUB_IGNORE_TERM");
        qunsetenv("QVS_STUB_STOP_DELAY_MS");
    }
    /** The stub writes its line once its signal handler is in place: a
     *  signal sent before that would end it whatever the test asked for. */
    bool WaitForStarts(int starts) const
    {
        return QvTest::WaitForFileLines(m_dir.filePath(QStringLiteral("record.txt")), starts);
    }
    // One line for each start, made of the process id and the arguments. The line break at the end
    // gives no empty entry.
    QStringList Records() const
    {
        return QString::fromUtf8(QvTest::ReadFileBytes(m_dir.filePath(QStringLiteral("record.txt"))))
            .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }

    QTemporaryDir m_dir;
    TSupervisorOptions m_options;
};

TEST_F(Supervisor, InstallStartStopUninstallWithARealProcess)
{
    TSupervisorServiceControl control(QStringLiteral("QuorvelServer"), m_options);
    EXPECT_FALSE(control.IsInstalled());
    // Starting has to be refused while nothing is installed.
    EXPECT_FALSE(control.Start());

    ASSERT_TRUE(control.Install(StubPath())) << control.LastError().toStdString();
    EXPECT_TRUE(control.IsInstalled());
    EXPECT_FALSE(control.IsRunning());
    EXPECT_EQ(ModeOf(m_options.stateFolder), mode_t(0700));

    ASSERT_TRUE(control.Start()) << control.LastError().toStdString();
    EXPECT_TRUE(control.IsRunning());
    const pid_t pid = control.RunningPid();
    ASSERT_GT(pid, 0);
    // The record is written by the stub itself, so it can be compared only once the line is there.
    // The wait also makes sure that the stop below meets a working signal handler.
    ASSERT_TRUE(WaitForStarts(1));
    EXPECT_EQ(Records(), QStringList{QString::number(pid) + QStringLiteral(" -e")});
    EXPECT_FALSE(control.Start()); // already running: no second copy
    EXPECT_EQ(Records().size(), 1);

    ASSERT_TRUE(control.Stop()) << control.LastError().toStdString();
    EXPECT_FALSE(control.IsRunning());
    // Asked of the system rather than of the controller, so a controller that merely forgot the
    // process would be caught.
    EXPECT_FALSE(Lives(pid));
    // A second stop finds nothing running and says so instead of reporting success.
    EXPECT_FALSE(control.Stop());

    ASSERT_TRUE(control.Uninstall());
    EXPECT_FALSE(control.IsInstalled());
    EXPECT_FALSE(QFileInfo::exists(control.RecordPath()));
}

TEST_F(Supervisor, AFailedStopKeepsTheServiceInstalledAndRunning)
{
    // Set before the start, as the stub takes its environment over at that moment.
    qputenv("QVS_STUB_IGNORE_TERM", "1");
    // The stub will never end by itself, so the wait is cut from 5000 to 300 milliseconds; the
    // stop and the uninstall each have to run into it.
    m_options.stopWaitMs = 300;
    TSupervisorServiceControl control(QStringLiteral("QuorvelServer"), m_options);
    ASSERT_TRUE(control.Install(StubPath()));
    ASSERT_TRUE(control.Start());
    ASSERT_TRUE(WaitForStarts(1));

    EXPECT_FALSE(control.Stop());
    EXPECT_TRUE(control.IsRunning());
    // The uninstall needs the server stopped and cannot stop it, so it must give up with the
    // record kept. TearDown ends the process afterwards.
    EXPECT_FALSE(control.Uninstall());
    EXPECT_TRUE(control.LastError().contains(QLatin1String("Nothing was removed")));
    EXPECT_TRUE(control.IsInstalled());
    EXPECT_TRUE(control.IsRunning());
}

TEST_F(Supervisor, UninstallStopsARunningServiceFirst)
{
    // Well within the 5000 milliseconds of waiting, so the stop succeeds, yet long enough that an
    // uninstall which did not wait would leave a live process for the check below.
    qputenv("QVS_STUB_STOP_DELAY_MS", "150");
    TSupervisorServiceControl control(QStringLiteral("QuorvelServer"), m_options);
    ASSERT_TRUE(control.Install(StubPath()));
    ASSERT_TRUE(control.Start());
    const pid_t pid = control.RunningPid();
    ASSERT_TRUE(control.Uninstall()) << control.LastError().toStdString();
    EXPECT_FALSE(Lives(pid)); // gone before the record was removed
    EXPECT_FALSE(control.IsInstalled());
}

TEST_F(Supervisor, APidOfAnotherProgramIsNotTheServer)
{
    TSupervisorServiceControl control(QStringLiteral("QuorvelServer"), m_options);
    ASSERT_TRUE(control.Install(StubPath()));
    // The pid file names a live process that runs another executable.
    ASSERT_TRUE(QvTest::WriteFileBytes(control.PidPath(), QByteArray::number(::getpid()) + '\n'));
    // The process named is this test itself. It is alive, so a mere test for existence would
    // wrongly take it for the server; the executable has to be compared as well.
    EXPECT_FALSE(control.IsRunning());
    EXPECT_FALSE(control.Stop()); // and is never signalled
    // -1 and 0 are numbers that kill understands as every process and as the caller's own group,
    // so accepting them as a process id would hit far more than the server.
    for (const QByteArray &bad : {QByteArray("garbage"), QByteArray("-1"), QByteArray("0"), QByteArray()}) {
        ASSERT_TRUE(QvTest::WriteFileBytes(control.PidPath(), bad));
        EXPECT_FALSE(control.IsRunning()) << bad.constData();
    }
}

TEST_F(Supervisor, AKilledServerCountsAsStoppedAndStartsAgain)
{
    TSupervisorServiceControl control(QStringLiteral("QuorvelServer"), m_options);
    ASSERT_TRUE(control.Install(StubPath()));
    ASSERT_TRUE(control.Start());
    const pid_t first = control.RunningPid();
    ASSERT_EQ(::kill(first, SIGKILL), 0);
    // kill returns before the process has gone, so the state is polled instead of being asked
    // once.
    EXPECT_TRUE(QvTest::WaitUntil([&] { return !control.IsRunning(); }));
    ASSERT_TRUE(control.Start()) << control.LastError().toStdString();
    // The pid file of the killed process was still around; a new number shows that a new process
    // was started and recorded.
    EXPECT_NE(control.RunningPid(), first);
}

TEST_F(Supervisor, RefusesUnusablePaths)
{
    TSupervisorServiceControl control(QStringLiteral("QuorvelServer"), m_options);
    for (const RefusedPath &c : RefusedPaths(m_dir)) {
        EXPECT_FALSE(control.Install(c.path)) << c.label;
        EXPECT_TRUE(control.LastError().startsWith(QLatin1String(c.error)))
            << c.label << ": " << control.LastError().toStdString();
        // A refused path must leave no record, or the following row would start with a service
        // already installed.
        EXPECT_FALSE(control.IsInstalled()) << c.label;
    }
}

/* ---- fake back-end ------------------------------------------------------- */

TEST(FakeServiceControl, FollowsItsScriptAndLogsActions)
{
    TFakeServiceControl fake;
    // The fake does not look at the path, so a program that is not there can be installed.
    EXPECT_TRUE(fake.Install(QStringLiteral("/x")));
    EXPECT_TRUE(fake.Start());
    // The uninstall includes a stop, so refusing the stop makes it fail and leaves the service
    // installed.
    fake.refuseStop = true;
    EXPECT_FALSE(fake.Uninstall());
    EXPECT_TRUE(fake.installed);
    // The refused uninstall is logged as well: the list holds what was asked for, not only what
    // succeeded.
    EXPECT_EQ(fake.Actions(), (QStringList{QStringLiteral("Install:/x"), QStringLiteral("Start"),
                                           QStringLiteral("Uninstall")}));
}

} // namespace
