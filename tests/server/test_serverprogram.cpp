// The server program run as a child process: it reaches Running on the
// test's settings, says where its ports are, serves the web client, and ends
// cleanly with exit code 0 on SIGTERM, SIGINT and SIGHUP, also with a
// hundred devices connected, which are then all stored offline; a database
// folder that does not exist and a web port held by another program are
// reported, and the program still stops with exit code 0; it raises
// its open-file limit to the hard limit, and with more devices connecting
// than its limit allows it serves those it took, turns the rest away and
// says so; unknown switches print the usage. The web shows every device's
// live state while the database gets it at most about 30 s late, and a
// stop stores the latest; badge replies keep coming while another program
// holds the database's write lock.
// The installed systemd unit is checked as text.
#include "data/readpool.h"
#include "tests/server/programrun.h"
#include "tests/server/serverprocess.h"
#include "tests/server/servertestenv.h"
#include "tests/support/databaselockholder.h"
#include "tests/support/httprecorder.h"
#include "tests/support/ports.h"
#include "tests/support/rawhttp.h"
#include "tests/support/runprogram.h"
#include "tests/support/settingsintake.h"
#include "tests/support/simdeviceprocess.h"
#include "tests/support/testsupport.h"
#include "server/qvsserver.h"
#include "tests/support/waituntil.h"

#include <QDir>
#include <QElapsedTimer>
#include <QDir>
#include <QFile>
#include <QSet>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMap>
#include <QJsonObject>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTest>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

using QvTest::AddHttpAlert;
using QvTest::TProgramRun;

// The program has started and reached Running ("Server Started").
::testing::AssertionResult Running(QvTest::TServerProcess &server)
{
    if (!server.Started())
        return ::testing::AssertionFailure() << "the program did not start";
    if (!server.WaitForLog("Server Started"))
        return ::testing::AssertionFailure() << server.Log().toStdString();
    return ::testing::AssertionSuccess();
}

QvTest::THttpReply Get(quint16 port, const QByteArray &target)
{
    QvTest::TRawHttp client;
    if (!client.Connect(port))
        return {};
    client.Send("GET " + target + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
    return client.ReadReply();
}

QJsonObject ServerStatus(quint16 port)
{
    return QJsonDocument::fromJson(Get(port, "/serverStatus.cgi").body).object();
}

// What the program's descriptors are, kind by kind ("socket:[..]" counted
// as "socket"), for a failure message.
std::string DescriptorKinds(pid_t pid)
{
    const QDir fds(QStringLiteral("/proc/%1/fd").arg(pid));
    QMap<QString, int> kinds;
    for (const QFileInfo &fd : fds.entryInfoList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)) {
        char link[512];
        const ssize_t length = ::readlink(QFile::encodeName(fd.filePath()).constData(), link, sizeof link - 1);
        const QString target = QString::fromLocal8Bit(link, int(std::max<ssize_t>(0, length)));
        const int bracket = target.indexOf(QLatin1String(":["));
        kinds[bracket > 0 && !target.startsWith(QLatin1String("anon_inode")) ? target.left(bracket) : target] += 1;
    }
    QString text;
    for (auto it = kinds.cbegin(); it != kinds.cend(); ++it)
        text += QStringLiteral("%1 x%2\n").arg(it.key()).arg(it.value());
    return text.toStdString();
}

bool InError(const QJsonObject &status)
{
    return status.value("State").toString() == "Error";
}

// Reads the web status until `until` holds; *status keeps the last one read.
bool WaitForStatus(quint16 port, const std::function<bool(const QJsonObject &)> &until, QJsonObject *status,
                   int timeoutMs = 30000)
{
    return QvTest::WaitUntil([&] {
        *status = ServerStatus(port);
        return until(*status);
    }, timeoutMs);
}

bool PortOpen(quint16 port)
{
    QTcpSocket probe;
    probe.connectToHost(QHostAddress::LocalHost, port);
    return probe.waitForConnected(2000);
}

TEST(ServerProgram, StopSignalsEndTheServerCleanlyWithExitCodeZero)
{
    for (int signo : {SIGTERM, SIGINT, SIGHUP}) {
        TProgramRun run;
        auto &env = run.env;
        const quint16 devicePort = run.devicePort;
        const quint16 webPort = run.webPort;
        ASSERT_TRUE(run.Start()) << (run.program ? run.program->Log().toStdString() : "");
        QvTest::TServerProcess &server = *run.program;
        EXPECT_TRUE(server.Out().contains(QStringLiteral("Device port: %1 (plain)").arg(devicePort)))
            << server.Out().toStdString();
        EXPECT_TRUE(server.Out().contains(QStringLiteral("Web client: http://localhost:%1/").arg(webPort)));
        QTcpSocket probe;
        probe.connectToHost(QHostAddress::LocalHost, devicePort);
        EXPECT_TRUE(probe.waitForConnected(5000));

        server.Signal(signo);
        EXPECT_EQ(server.WaitForExit(), 0) << "signal " << signo << "\n" << server.Log().toStdString();
        EXPECT_TRUE(server.Log().contains("Server Shutdown")) << server.Log().toStdString();
        auto db = env.Connect();
        EXPECT_EQ(QvTest::Value(*db->GetBackend(), "SELECT ServerState FROM Info"), "Stopping");
    }
}

TEST(ServerProgram, ServesTheWebClientAndItsStatus)
{
    TProgramRun run;
    run.env.Settings()->SetWebAuthAuthenticate(false);
    ASSERT_TRUE(run.Start()) << (run.program ? run.program->Log().toStdString() : "");
    QvTest::TServerProcess &server = *run.program;
    const quint16 webPort = run.webPort;
    const QvTest::THttpReply page = Get(webPort, "/");
    ASSERT_TRUE(page.ok) << server.Log().toStdString();
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.Header("Server"), "Quorvel Server");
    EXPECT_TRUE(page.Header("Content-Type").startsWith("text/html")) << page.Header("Content-Type").constData();
    EXPECT_TRUE(page.body.contains("<title>Quorvel Server</title>"));
    const QJsonObject status = ServerStatus(webPort);
    EXPECT_EQ(status.value("State").toString(), "Running");
    EXPECT_EQ(status.value("DeviceServerPort").toInt(), run.devicePort);

    server.Signal(SIGTERM);
    EXPECT_EQ(server.WaitForExit(), 0) << server.Log().toStdString();
}

TEST(ServerProgram, StartFaultsAreReportedAndTheProgramStillStopsCleanly)
{
    {
        SCOPED_TRACE("database in a folder that does not exist");
        TProgramRun run;
        run.env.Settings()->SetWebAuthAuthenticate(false);
        run.env.Settings()->SetDb(run.env.Profile(QStringLiteral("no/such/folder/qvs.db")));
        ASSERT_TRUE(run.Launch());
        QJsonObject status;
        EXPECT_TRUE(WaitForStatus(run.webPort, InError, &status)) << run.Log();
        EXPECT_EQ(status.value("Error").toString(), "No Database Connection");
        EXPECT_FALSE(status.value("ErrorString").toString().contains("no/such/folder"));
        EXPECT_FALSE(PortOpen(run.devicePort));
        run.program->Signal(SIGTERM);
        EXPECT_EQ(run.program->WaitForExit(), 0) << run.Log();
    }
    {
        SCOPED_TRACE("web port held by another program");
        TProgramRun run;
        QTcpServer holder;
        ASSERT_TRUE(holder.listen(QHostAddress::Any, run.webPort));
        ASSERT_TRUE(run.Launch());
        EXPECT_TRUE(run.program->WaitForLog(QStringLiteral("Unable to start HTTP server on port %1").arg(run.webPort)))
            << run.Log();
        run.program->Signal(SIGTERM);
        EXPECT_EQ(run.program->WaitForExit(), 0) << run.Log();
        EXPECT_FALSE(run.program->Log().contains("Server Started"));
    }
}

TEST(ServerProgram, DatabaseLockedByAnotherProgramAtStartIsWaitedForOrRetriedOnTheLadder)
{
    {
        SCOPED_TRACE("current database: nothing to write at open, the start waits out the lock");
        TProgramRun run;
        run.env.Settings()->SetWebServerEnabled(false); // one port fewer to keep free while the start waits
        ASSERT_TRUE(run.env.Connect()->SetRestrictUtility(true).IsOk()); // as a clean stop leaves it
        QvTest::TDatabaseLockHolder holder(run.env.Path(QStringLiteral("qvs.db")), 40);
        ASSERT_TRUE(holder.Locked()) << holder.Error().toStdString();
        ASSERT_TRUE(run.Launch());
        ASSERT_TRUE(holder.WaitReleased(60000));
        EXPECT_TRUE(run.program->WaitForLog(QStringLiteral("Server Started"), 60000)) << run.Log();
        EXPECT_FALSE(run.program->Log().contains(QStringLiteral("Database Connection"))) << run.Log();
        EXPECT_FALSE(run.program->Log().contains(QStringLiteral("Failed to Upgrade"))) << run.Log();
        EXPECT_TRUE(PortOpen(run.devicePort));
        run.program->Signal(SIGTERM);
        EXPECT_EQ(run.program->WaitForExit(), 0) << run.Log();
    }
    {
        SCOPED_TRACE("a device left online: the start must write, the lock is a connection failure");
        TProgramRun run;
        run.env.Settings()->SetWebAuthAuthenticate(false);
        QvTest::RunSql(*run.env.Connect()->GetBackend(),
                       "INSERT INTO Devices (serial, connected, State) VALUES ('10000001', 1, 1)");
        QvTest::TDatabaseLockHolder holder(run.env.Path(QStringLiteral("qvs.db")));
        ASSERT_TRUE(holder.Locked()) << holder.Error().toStdString();
        ASSERT_TRUE(run.Launch());
        // The database's own text reaches the event log; once the lock is
        // gone the web shows the error without the database's path until
        // the ladder's retry.
        EXPECT_TRUE(run.program->WaitForLog(QStringLiteral("database is locked"), 60000)) << run.Log();
        ASSERT_TRUE(holder.Release());
        QJsonObject status;
        EXPECT_TRUE(WaitForStatus(run.webPort, InError, &status, 60000)) << run.Log();
        EXPECT_EQ(status.value("Error").toString(), "No Database Connection");
        EXPECT_FALSE(QJsonDocument(status).toJson().contains("qvs.db")) << QJsonDocument(status).toJson().constData();
        EXPECT_FALSE(PortOpen(run.devicePort));
        // The ladder's first retry brings the server up.
        EXPECT_TRUE(run.program->WaitForLog(QStringLiteral("Server Started"),
                                            int(Quorvel::Server::TQVSServer::kFirstRetryMs) + 60000))
            << run.Log();
        EXPECT_TRUE(PortOpen(run.devicePort));
        EXPECT_EQ(QvTest::Value(*run.env.Connect()->GetBackend(), "SELECT connected, State FROM Devices"), "0|0");
        run.program->Signal(SIGTERM);
        EXPECT_EQ(run.program->WaitForExit(), 0) << run.Log();
    }
}

TEST(ServerProgram, DamagedOrNewerDatabaseIsReportedWithItsReason)
{
    const struct
    {
        const char *name;
        const char *prepare; // SQL run on the current database, or null for a damaged file
        const char *reason;
        const char *error;
    } cases[] = {
        {"newer than the program", "UPDATE Info SET dbVersion = '15', dbSoftwareMinimum = '15'",
         "Failed to Upgrade Database: QV Database version mismatch", "Failed to Upgrade Database"},
        {"damaged file", nullptr, "file is not a database", "No Database Connection"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TProgramRun run;
        run.env.Settings()->SetWebAuthAuthenticate(false);
        if (c.prepare) {
            auto db = run.env.Connect();
            QvTest::RunSql(*db->GetBackend(), QString::fromLatin1(c.prepare));
        } else {
            QFile file(run.env.Path(QStringLiteral("qvs.db")));
            ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            file.write(QByteArray(8192, 'x'));
        }
        ASSERT_TRUE(run.Launch());
        EXPECT_TRUE(run.program->WaitForLog(QString::fromLatin1(c.reason))) << run.Log();
        QJsonObject status;
        EXPECT_TRUE(WaitForStatus(run.webPort, [](const QJsonObject &s) { return !s.isEmpty(); }, &status));
        EXPECT_EQ(status.value("Error").toString(), QString::fromLatin1(c.error));
        EXPECT_FALSE(PortOpen(run.devicePort));
        run.program->Signal(SIGTERM);
        EXPECT_EQ(run.program->WaitForExit(), 0) << run.Log();
    }
}

// The server's start over a data folder whose settings file, database or
// journal is a link another account planted: the link is named and nothing
// is read, written or narrowed through it (the database's mode was once set
// on the file the link named).
TEST(ServerProgram, ALinkInTheDataFolderIsNamedAndNothingGoesThroughIt)
{
    const struct
    {
        const char *name;
        bool settingsFile; // else the database, with this suffix
        const char *suffix;
    } cases[] = {{"settings file", true, ""}, {"database", false, ""}, {"write-ahead log", false, "-wal"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TProgramRun run;
        run.env.Settings()->SetWebAuthAuthenticate(false);
        const QvTest::TOutsideFile outside(run.env.Path(QStringLiteral("passwd")));
        run.env.Settings()->SetDevicePort(run.devicePort);
        run.env.Settings()->SetWebServerPort(run.webPort);
        run.env.PublishSettingsForProgram();
        const QString link = c.settingsFile ? Quorvel::GetSettingsFilePath()
                                            : run.env.Path(QStringLiteral("qvs.db")) + QLatin1String(c.suffix);
        outside.PlantAt(link);
        run.program = std::make_unique<QvTest::TServerProcess>();
        ASSERT_TRUE(run.program->Started());
        const QString named = c.settingsFile
                                  ? QStringLiteral("cannot read the settings file %1: A symbolic link").arg(link)
                                  : link + QStringLiteral(" is a symbolic link that is never followed");
        EXPECT_TRUE(run.program->WaitForLog(named)) << run.Log();
        if (c.settingsFile) {
            EXPECT_EQ(run.program->WaitForExit(), 1) << run.Log();
        } else {
            EXPECT_FALSE(PortOpen(run.devicePort));
            run.program->Signal(SIGTERM);
            EXPECT_EQ(run.program->WaitForExit(), 0) << run.Log();
        }
        outside.ExpectUnchanged(c.name);
    }
}

// A settings file the server could not take in (temporary folder full or
// unwritable, a file larger than any settings file) started it on its
// defaults: web authentication off, the default ports, a new empty
// database in place of the configured one.
TEST(ServerProgram, ASettingsFileThatCannotBeTakenInEndsTheStartNamingItAndOpensNothing)
{
    int made = 0;
    for (const QvTest::eIntakeFailure kind :
         {QvTest::eIntakeFailure::FullTemporaryFolder, QvTest::eIntakeFailure::UnwritableTemporaryFolder,
          QvTest::eIntakeFailure::OversizedFile}) {
        SCOPED_TRACE(QvTest::IntakeFailureName(kind));
        TProgramRun run;
        run.env.Settings()->SetWebAuthAuthenticate(true);
        run.env.Settings()->SetDevicePort(run.devicePort);
        run.env.Settings()->SetWebServerPort(run.webPort);
        run.env.PublishSettingsForProgram();
        const QString ini = Quorvel::GetSettingsFilePath();
        const QDir dataFolder(QFileInfo(ini).absolutePath());
        const QStringList before = dataFolder.entryList(QDir::AllEntries | QDir::Hidden | QDir::System);
        const QvTest::TIntakeFailure failure(kind, run.env.Path(QStringLiteral("intake")), ini);
        if (!failure.SkipReason().isEmpty()) {
            std::printf("not made here: %s (%s)\n", QvTest::IntakeFailureName(kind),
                        failure.SkipReason().toUtf8().constData());
            continue;
        }
        ++made;
        run.program = std::make_unique<QvTest::TServerProcess>();
        ASSERT_TRUE(run.program->Started());
        EXPECT_EQ(run.program->WaitForExit(), 1) << run.Log();
        EXPECT_TRUE(run.program->Log().contains(QStringLiteral("cannot read the settings file ") + ini)) << run.Log();
        EXPECT_FALSE(run.program->Log().contains(QLatin1String("Server Started"))) << run.Log();
        EXPECT_FALSE(PortOpen(run.webPort));
        EXPECT_FALSE(PortOpen(run.devicePort));
        EXPECT_EQ(dataFolder.entryList(QDir::AllEntries | QDir::Hidden | QDir::System), before);
    }
    if (made == 0)
        GTEST_SKIP() << "none of the cases can be made here";
}

TEST(ServerProgram, FirstStartWithoutPayloadKeyWarnsAndAKeySetLaterDeciphersDeviceReplies)
{
    TProgramRun run;
    // A fresh data folder: the server creates the database beside its
    // settings file (one the settings name elsewhere is never made).
    Quorvel::Database::TQKSQLSettings inFolder = run.env.Profile();
    inFolder.SetDatabaseName(Quorvel::GetDataFolderPath() + QStringLiteral("qvs.db"));
    run.env.Settings()->SetDb(inFolder);
    ASSERT_FALSE(QFileInfo::exists(inFolder.GetDatabaseName()));
    ASSERT_TRUE(run.Start()) << run.Log();
    run.program->Signal(SIGTERM);
    ASSERT_EQ(run.program->WaitForExit(), 0) << run.Log();
    {
        auto db = std::make_unique<Quorvel::Database::TQVSDatabase>(run.env.Settings(), inFolder);
        EXPECT_EQ(QvTest::Value(*db->GetBackend(), "SELECT count(*) FROM EventLog WHERE type = 'Error'"), "0")
            << QvTest::Value(*db->GetBackend(), "SELECT group_concat(event, ' / ') FROM EventLog WHERE type = 'Error'");
        EXPECT_EQ(QvTest::Value(*db->GetBackend(), "SELECT type FROM EventLog WHERE event LIKE "
                                                   "'Device payload key is not set%'"),
                  "Warning");
    }

    // The key stored protected, as the server configuration stores it; the
    // next start reads the device's enciphered log with it.
    const QString payloadKey = QStringLiteral("payload key of this end-to-end run");
    run.env.Settings()->SetDevicePayloadKey(payloadKey);
    run.env.PublishSettingsForProgram();
    EXPECT_FALSE(QvTest::ReadFileBytes(Quorvel::GetSettingsFilePath()).contains(payloadKey.toUtf8()));
    QvTest::TSimDeviceProcess sim;
    ASSERT_TRUE(sim.Start({"--connect", QStringLiteral("localhost:%1").arg(run.devicePort), "--reconnect-ms", "200",
                           "--count", "1", "--serial", "10000001"}))
        << sim.Error().toStdString();
    sim.Ok(QStringLiteral("set #0 payloadkey=%1 encrypt=on").arg(QString(payloadKey).replace(' ', "%20")));
    sim.Ok("log #0 add 3");
    run.program = std::make_unique<QvTest::TServerProcess>();
    ASSERT_TRUE(run.program->WaitForLog("Server Started")) << run.Log();
    EXPECT_TRUE(QvTest::WaitUntil([&] {
        auto db = std::make_unique<Quorvel::Database::TQVSDatabase>(run.env.Settings(), inFolder);
        return QvTest::Value(*db->GetBackend(), "SELECT count(*) FROM DeviceLogs") == "3";
    }, 60000)) << run.Log();
    EXPECT_FALSE(run.program->Log().contains("Device payload key")) << run.Log();
    run.program->Signal(SIGTERM);
    EXPECT_EQ(run.program->WaitForExit(), 0) << run.Log();
}

// A small file system of its own for the database (tmpfs; needs the right
// to mount, which CI has as root), filled up and emptied again on demand.
class TSmallFileSystem
{
public:
    TSmallFileSystem(const QString &folder, int megabytes) : m_folder(folder)
    {
        QDir().mkpath(folder);
        const QByteArray options = "size=" + QByteArray::number(megabytes) + "m,mode=0700";
        m_mounted = ::mount("tmpfs", QFile::encodeName(folder).constData(), "tmpfs", 0, options.constData()) == 0;
    }
    ~TSmallFileSystem()
    {
        if (m_mounted)
            ::umount2(QFile::encodeName(m_folder).constData(), MNT_DETACH);
    }
    bool Mounted() const { return m_mounted; }
    /** Fills every free byte with a filler file. */
    void Fill()
    {
        QFile filler(m_folder + QStringLiteral("/filler"));
        ASSERT_TRUE(filler.open(QIODevice::WriteOnly | QIODevice::Append));
        const QByteArray block(4096, 'f');
        while (filler.write(block) == block.size() && filler.flush()) {
        }
    }
    void Empty() { QFile::remove(m_folder + QStringLiteral("/filler")); }

private:
    QString m_folder;
    bool m_mounted = false;
};

// An environment variable set for the programs a test starts.
class TScopedEnv
{
public:
    TScopedEnv(const char *name, const QByteArray &value) : m_name(name) { qputenv(name, value); }
    ~TScopedEnv() { qunsetenv(m_name); }

private:
    const char *m_name;
};

TEST(ServerProgram, FullDiskIsTheDatabasesErrorAndEveryOverLimitTestIsAlertedOnce)
{
    TProgramRun run;
    TSmallFileSystem disk(run.env.Path(QStringLiteral("small")), 8);
    if (!disk.Mounted())
        GTEST_SKIP() << "no right to mount a tmpfs here";
    QvTest::THttpRecorder receiver(200);
    Quorvel::Database::TQKSQLSettings profile = run.env.Profile(QStringLiteral("small/qvs.db"));
    run.env.Settings()->SetDb(profile);
    run.env.Settings()->SetWebAuthAuthenticate(false);
    run.env.Settings()->SetEmailEnabled(true); // the notification manager sends HTTP alerts too
    {
        Quorvel::Database::TQVSDatabase db(run.env.Settings(), profile);
        ASSERT_TRUE(db.Initialise(true).IsOk());
        auto &b = *db.GetBackend();
        AddHttpAlert(b, receiver.Port());
    }
    const auto dbValue = [&](const char *sql) {
        Quorvel::Database::TQVSDatabase db(run.env.Settings(), profile);
        return QvTest::Value(*db.GetBackend(), QString::fromLatin1(sql));
    };
    const auto bodies = [&] {
        QStringList list;
        for (const QvTest::TRecordedRequest &r : receiver.Requests())
            list << QString::fromUtf8(r.body);
        return list;
    };
    const auto logPasses = [](QvTest::TSimDeviceProcess &sim) {
        return sim.Requests(QStringLiteral("all")).filter(QStringLiteral("downloadInternal")).size();
    };

    QvTest::TSimDeviceProcess sim;
    ASSERT_TRUE(sim.Start({"--connect", QStringLiteral("localhost:%1").arg(run.devicePort), "--reconnect-ms", "200",
                           "--count", "3", "--serial", "10000001"}))
        << sim.Error().toStdString();
    sim.Ok("log all add 1 result=0.100 name=Ann,Smith age=60");
    ASSERT_TRUE(run.Start()) << run.Log();
    ASSERT_TRUE(QvTest::WaitUntil([&] { return dbValue("SELECT count(*) FROM DeviceLogs") == "3"; }, 60000))
        << run.Log();
    ASSERT_TRUE(QvTest::WaitUntil([&] { return bodies().size() == 3; }, 60000)) << run.Log();

    // The log's room is given back to the file system, then the disk fills.
    {
        Quorvel::Database::TQVSDatabase db(run.env.Settings(), profile);
        QvTest::RunSql(*db.GetBackend(), "PRAGMA wal_checkpoint(TRUNCATE)");
    }
    disk.Fill();
    sim.Ok("log all add 2 result=0.120 name=Ben,Jones age=30");
    EXPECT_TRUE(run.program->WaitForLog(QStringLiteral("database or disk is full"), 60000)) << run.Log();
    QJsonObject status;
    const auto diskFull = [](const QJsonObject &s) {
        return s.value("ErrorString").toString().contains("database or disk is full");
    };
    EXPECT_TRUE(WaitForStatus(run.webPort, diskFull, &status)) << QJsonDocument(status).toJson().constData();
    EXPECT_EQ(status.value("State").toString(), "Running");
    EXPECT_FALSE(QJsonDocument(status).toJson().contains("small/qvs.db"));
    ASSERT_TRUE(QvTest::WaitUntil([&] { return bodies().size() == 9; }, 60000)) << bodies().join("\n").toStdString();
    // Several more passes read the same rows while the disk stays full.
    const int passes = logPasses(sim);
    ASSERT_TRUE(QvTest::WaitUntil([&] { return logPasses(sim) >= passes + 9; }, 90000));
    EXPECT_EQ(bodies().size(), 9);
    EXPECT_EQ(dbValue("SELECT count(*) FROM DeviceLogs"), "3");

    disk.Empty();
    EXPECT_TRUE(QvTest::WaitUntil([&] { return dbValue("SELECT count(*) FROM DeviceLogs") == "9"; }, 60000))
        << run.Log();
    EXPECT_TRUE(QvTest::WaitUntil([&] { return ServerStatus(run.webPort).value("ErrorString").toString().isEmpty(); },
                                30000));
    EXPECT_EQ(dbValue("SELECT count(*) FROM (SELECT DevicesID, recordNo FROM DeviceLogs "
                      "GROUP BY DevicesID, recordNo HAVING count(*) > 1)"),
              "0");
    const QStringList sent = bodies();
    EXPECT_EQ(sent.size(), 9) << sent.join("\n").toStdString();
    EXPECT_EQ(QSet<QString>(sent.begin(), sent.end()).size(), sent.size()) << sent.join("\n").toStdString();

    const QString log = run.program->Log();
    EXPECT_EQ(log.count(QStringLiteral("Failed to store")), 1) << log.toStdString();
    EXPECT_EQ(log.count(QStringLiteral("connection unstable")), 0) << log.toStdString();
    run.program->Signal(SIGTERM);
    EXPECT_EQ(run.program->WaitForExit(), 0) << run.Log();
}

// The process exists and has not ended (a zombie has).
bool Alive(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray text = stat.readAll();
    const int end = text.lastIndexOf(')');
    return end > 0 && text.size() > end + 2 && text[end + 2] != 'Z';
}

// The size of the largest file the program holds open but has unlinked
// (a reply's spool file); 0 when it has none.
qint64 LargestUnlinkedFile(qint64 pid)
{
    qint64 largest = 0;
    const QDir fds(QStringLiteral("/proc/%1/fd").arg(pid));
    for (const QFileInfo &fd : fds.entryInfoList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)) {
        if (!fd.symLinkTarget().endsWith(QLatin1String(" (deleted)")))
            continue;
        struct stat info {};
        if (::stat(QFile::encodeName(fd.filePath()).constData(), &info) == 0)
            largest = std::max<qint64>(largest, info.st_size);
    }
    return largest;
}

// Started under a file-size limit, the program spools a download its
// client does not read until its spool file reaches the limit: the write
// past it fails (the bytes wait with their writer) and the client still
// gets every row. SIGXFSZ, left at its default, used to end the program.
TEST(ServerProgram, AFileSizeLimitFailsTheWritePastItAndEndsNothing)
{
    constexpr int kRows = 300000;       // some 12 MB of CSV
    constexpr rlim_t kLimit = 1 << 20; // far below it
    TProgramRun run;
    run.env.Settings()->SetWebAuthAuthenticate(false);
    {
        auto db = run.env.Connect();
        auto &b = *db->GetBackend();
        QvTest::RunSql(b, "INSERT INTO Devices (DevicesID, serial, connected, State) VALUES (1, '1', 0, 0)");
        QvTest::RunSql(b, QStringLiteral("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < %1) "
                                         "INSERT INTO DeviceLogs (DevicesID, recordNo, date, time, serial, type, "
                                         "outcome, result, offsetFromUTC) SELECT 1, i, '2024-03-05', '03:04:05', '1', "
                                         "'N', 'O', i, 0 FROM n")
                              .arg(kRows));
        QvTest::RunSql(b, "PRAGMA wal_checkpoint(TRUNCATE)");
    }
    run.env.Settings()->SetDevicePort(run.devicePort);
    run.env.Settings()->SetWebServerPort(run.webPort);
    run.env.PublishSettingsForProgram();
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit low = saved;
    low.rlim_cur = kLimit; // inherited by the program
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &low), 0);
    run.program = std::make_unique<QvTest::TServerProcess>();
    const bool started = run.program->Started();
    setrlimit(RLIMIT_FSIZE, &saved);
    ASSERT_TRUE(started);
    ASSERT_TRUE(run.program->WaitForLog("Server Started")) << run.Log();

    QvTest::TRawHttp client;
    ASSERT_TRUE(client.Connect(run.webPort));
    ASSERT_TRUE(client.Send("GET /deviceLog.cgi?downloadCSV HTTP/1.1\r\nConnection: close\r\n\r\n"));
    const qint64 pid = run.program->Pid();
    ASSERT_TRUE(QvTest::WaitUntil([&] { return !Alive(pid) || LargestUnlinkedFile(pid) >= qint64(kLimit); },
                                  QvTest::kHangMs));
    ASSERT_TRUE(Alive(pid)) << run.Log();
    const QvTest::THttpReply reply = client.ReadReply(QvTest::kHangMs);
    ASSERT_TRUE(reply.ok) << run.Log();
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body.count('\n') + 1, kRows);
    EXPECT_TRUE(reply.body.endsWith(",1,N,O," + QByteArray::number(kRows) + ",,")) << reply.body.right(100).constData();
    run.program->Signal(SIGTERM);
    EXPECT_EQ(run.program->WaitForExit(), 0) << run.Log();
}

// Rows whose sort goes through a temporary file, beyond what the web
// connection's page cache lets a sort hold in memory: twelve small January
// dates first, then 32,000 rows of some 700 bytes on one February date.
void AddRowsSortedThroughATemporaryFile(QvTest::TServerTestEnv &env)
{
    auto db = env.Connect();
    auto &b = *db->GetBackend();
    QvTest::RunSql(b, "INSERT INTO Devices (DevicesID, serial, connected, State) VALUES (1, '1', 0, 0)");
    QvTest::RunSql(b, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 7200) "
                      "INSERT INTO DeviceLogs (DevicesID, recordNo, date, time, serial, type, outcome, result, "
                      "offsetFromUTC) SELECT 1, i, '2024-01-' || substr('0' || (1 + i % 12), -2), '03:04:05', '1', 'N', "
                      "'O' || (i % 7), i, 0 FROM n");
    QvTest::RunSql(b, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 32000) "
                      "INSERT INTO DeviceLogs (DevicesID, recordNo, date, time, serial, type, outcome, result, "
                      "offsetFromUTC) SELECT 1, 10000 + i, '2024-02-01', 't' || hex(zeroblob(350)) || i, '1', 'N', "
                      "'O' || (i * 7919 % 32000), i, 0 FROM n");
    QvTest::RunSql(b, "PRAGMA wal_checkpoint(TRUNCATE)");
}

// A query whose temporary file could not be written (a file size limit, a
// full temporary folder) once its first rows had gone ended as a whole
// download (200, a proper last chunk) of a few thousand of its rows, and a
// page that failed at its first row was 200 with no items and the whole
// count; nothing was logged. Now a failure before the first byte is the
// database's error, one after rows have gone resets the connection, and
// both are logged.
TEST(ServerProgram, AQueryWhoseTemporaryFileFailsIsTheDatabasesErrorOrACutReplyNeverAWholeOne)
{
    for (const bool sizeLimit : {true, false}) {
        SCOPED_TRACE(sizeLimit ? "under a file size limit" : "with a full temporary folder");
        TProgramRun run;
        TSmallFileSystem temporary(run.env.Path(QStringLiteral("tmp")), 6);
        if (!sizeLimit && !temporary.Mounted())
            GTEST_SKIP() << "no right to mount a tmpfs here";
        run.env.Settings()->SetWebAuthAuthenticate(false);
        AddRowsSortedThroughATemporaryFile(run.env);
        std::unique_ptr<TScopedEnv> tmpdir;
        rlimit saved{};
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
        if (sizeLimit) {
            rlimit low = saved;
            low.rlim_cur = 8 << 20; // inherited by the program
            ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &low), 0);
        } else {
            tmpdir = std::make_unique<TScopedEnv>("TMPDIR", QFile::encodeName(run.env.Path(QStringLiteral("tmp"))));
        }
        const bool launched = run.Launch();
        setrlimit(RLIMIT_FSIZE, &saved);
        tmpdir.reset();
        ASSERT_TRUE(launched);
        ASSERT_TRUE(run.program->WaitForLog("Server Started")) << run.Log();

        // The download's January rows go before its February date is sorted.
        for (const QByteArray version : {"1.1", "1.0"}) {
            QvTest::TRawHttp client;
            ASSERT_TRUE(client.Connect(run.webPort));
            ASSERT_TRUE(client.Send("GET /deviceLog.cgi?qOrderByStart&orderby=date&orderand=outcome&qOrderByEnd"
                                    "&downloadCSV HTTP/" + version + "\r\n\r\n"));
            const QvTest::THttpReply reply = client.ReadReply(QvTest::kHangMs);
            EXPECT_FALSE(reply.ok) << version.constData() << ": status " << reply.status << ", "
                                   << reply.body.count('\n') + 1 << " rows: " << reply.body.left(200).constData();
            EXPECT_EQ(reply.status, 200) << version.constData();
            EXPECT_LT(reply.body.count('\n') + 1, 39200) << version.constData();
        }
        EXPECT_TRUE(run.program->WaitForLog("failed after")) << run.Log();
        // The page's sort needs the temporary file before its first row.
        QvTest::TRawHttp pageClient;
        ASSERT_TRUE(pageClient.Connect(run.webPort));
        ASSERT_TRUE(pageClient.Send("GET /deviceLog.cgi?totalCount&limit=60000&qOrderByStart&orderby=time&qOrderByEnd "
                                    "HTTP/1.1\r\nConnection: close\r\n\r\n"));
        const QvTest::THttpReply page = pageClient.ReadReply(QvTest::kHangMs);
        EXPECT_TRUE(page.ok);
        EXPECT_EQ(page.status, 500) << page.body.left(300).constData();
        EXPECT_FALSE(QJsonDocument::fromJson(page.body).object().value("error").toString().isEmpty())
            << page.body.left(300).constData();
        EXPECT_TRUE(run.program->WaitForLog("failed before its reply began")) << run.Log();
        ASSERT_TRUE(Alive(run.program->Pid())) << run.Log();
        run.program->Signal(SIGTERM);
        EXPECT_EQ(run.program->WaitForExit(), 0) << run.Log();
    }
}

TEST(ServerProgram, SigtermWithAHundredDevicesConnectedStoresEveryDeviceOffline)
{
    constexpr int kDevices = 100;
    TProgramRun run;
    run.env.Settings()->SetWebAuthAuthenticate(false);
    ASSERT_TRUE(run.Start()) << (run.program ? run.program->Log().toStdString() : "");
    QvTest::TServerProcess &server = *run.program;
    const quint16 webPort = run.webPort;
    QvTest::TSimDeviceProcess fleet;
    ASSERT_TRUE(fleet.Start({"--connect", QStringLiteral("localhost:%1").arg(run.devicePort), "--count",
                             QString::number(kDevices), "--reconnect-ms", "600000"}))
        << fleet.Error().toStdString();
    ASSERT_TRUE(QvTest::WaitUntil([&] { return ServerStatus(webPort).value("ConnectedDeviceCount").toInt() == kDevices; },
                                240000))
        << QJsonDocument(ServerStatus(webPort)).toJson().constData() << server.Log().toStdString();
    auto db = run.env.Connect();
    // Written at once by the store's writer, just after the web shows it.
    ASSERT_TRUE(QvTest::WaitUntil(
        [&] {
            return QvTest::Value(*db->GetBackend(), "SELECT count(*) FROM Devices WHERE state IN (1, 2)")
                   == std::to_string(kDevices);
        },
        30000));

    QElapsedTimer stopping;
    stopping.start();
    server.Signal(SIGTERM);
    // Every session is aborted, not waited for: well inside the service
    // manager's usual stop time-out.
    EXPECT_EQ(server.WaitForExit(30000), 0) << server.Log().toStdString();
    RecordProperty("stop_ms", std::to_string(stopping.elapsed()));
    EXPECT_TRUE(server.Log().contains("Server Shutdown"));
    EXPECT_EQ(QvTest::Value(*db->GetBackend(), "SELECT count(*) FROM Devices"), std::to_string(kDevices));
    EXPECT_EQ(QvTest::Value(*db->GetBackend(), "SELECT count(*) FROM Devices WHERE state <> 0"), "0");
}

namespace {

// Serial -> time of every row, from "serial=time;..." text.
QMap<QString, QDateTime> TimesBySerial(const QString &pairs)
{
    QMap<QString, QDateTime> times;
    for (const QString &pair : pairs.split(QLatin1Char(';'), Qt::SkipEmptyParts))
        times.insert(pair.section(QLatin1Char('='), 0, 0),
                     QDateTime::fromString(pair.section(QLatin1Char('='), 1), Qt::ISODate));
    return times;
}

QMap<QString, QDateTime> WebLastUpdated(quint16 webPort)
{
    QStringList pairs;
    for (const QJsonValue &device : QJsonDocument::fromJson(Get(webPort, "/deviceList.cgi").body).array())
        pairs << device["Serial"].toString() + "=" + device["LastUpdated"].toString();
    return TimesBySerial(pairs.join(QLatin1Char(';')));
}

// Starts the program without web authentication and `count` simulated
// devices, then waits until the web shows them all connected.
::testing::AssertionResult StartWithFleet(TProgramRun &run, QvTest::TSimDeviceProcess &fleet, int count)
{
    run.env.Settings()->SetWebAuthAuthenticate(false);
    if (!run.Start())
        return ::testing::AssertionFailure() << "the program did not start\n" << run.Log();
    if (!fleet.Start({"--connect", QStringLiteral("localhost:%1").arg(run.devicePort), "--count",
                      QString::number(count), "--reconnect-ms", "600000"}))
        return ::testing::AssertionFailure() << fleet.Error().toStdString();
    if (!QvTest::WaitUntil([&] { return ServerStatus(run.webPort).value("ConnectedDeviceCount").toInt() == count; },
                         60000))
        return ::testing::AssertionFailure() << "not every device connected\n" << run.Log();
    return ::testing::AssertionSuccess();
}

} // namespace

TEST(ServerProgram, WebShowsLiveDeviceStateWhileTheStoredLastUpdateLagsAtMostThirtySecondsAndAStopStoresTheLatest)
{
    constexpr int kDevices = 3;
    TProgramRun run;
    QvTest::TSimDeviceProcess fleet;
    ASSERT_TRUE(StartWithFleet(run, fleet, kDevices));
    auto db = run.env.Connect();
    const auto stored = [&] {
        return TimesBySerial(QString::fromStdString(QvTest::Value(
            *db->GetBackend(), "SELECT group_concat(serial || '=' || lastUpdated, ';') FROM Devices")));
    };
    // Going online is a change of state: stored at once.
    ASSERT_TRUE(QvTest::WaitUntil(
        [&] {
            return QvTest::Value(*db->GetBackend(), "SELECT count(*) FROM Devices WHERE state IN (1, 2)")
                   == std::to_string(kDevices);
        },
        10000));

    // Watched until every device's stored time has moved on once: the
    // coalesced write of a device that stays online.
    const QMap<QString, QDateTime> first = stored();
    ASSERT_EQ(first.size(), kDevices);
    qint64 largestLag = 0;
    qint64 oldestLive = 0;
    QMap<QString, QDateTime> live;
    const bool movedOn = QvTest::WaitUntil(
        [&] {
            live = WebLastUpdated(run.webPort);
            const QMap<QString, QDateTime> now = stored();
            const QDateTime clock = QDateTime::currentDateTime();
            bool allMoved = live.size() == kDevices;
            for (auto it = live.cbegin(); it != live.cend(); ++it) {
                largestLag = qMax(largestLag, now.value(it.key()).secsTo(it.value()));
                oldestLive = qMax(oldestLive, it.value().secsTo(clock));
                allMoved = allMoved && now.value(it.key()) > first.value(it.key());
            }
            return allMoved;
        },
        120000);
    ASSERT_TRUE(movedOn) << run.Log();
    EXPECT_GE(largestLag, 5);  // the database is not written at every poll step
    EXPECT_LE(largestLag, 35); // the write period, the flush's second and the writer's commit
    EXPECT_LE(oldestLive, 20); // the web shows the time of the last poll step

    run.program->Signal(SIGTERM);
    EXPECT_EQ(run.program->WaitForExit(), 0) << run.Log();
    const QMap<QString, QDateTime> atStop = stored();
    for (auto it = live.cbegin(); it != live.cend(); ++it)
        EXPECT_GE(atStop.value(it.key()), it.value()) << it.key().toStdString();
    EXPECT_EQ(QvTest::Value(*db->GetBackend(), "SELECT count(*) FROM Devices WHERE state <> 0"), "0");
}

TEST(ServerProgram, BadgeRepliesKeepComingWhileAnotherProgramHoldsTheDatabaseWriteLock)
{
    constexpr int kDevices = 3;
    TProgramRun run;
    QvTest::TSimDeviceProcess fleet;
    ASSERT_TRUE(StartWithFleet(run, fleet, kDevices));

    QvTest::TDatabaseLockHolder holder(run.env.Path(QStringLiteral("qvs.db")));
    ASSERT_TRUE(holder.Locked()) << holder.Error().toStdString();
    // Held for longer than the heartbeat period, so the service thread,
    // which runs the listeners, writes a heartbeat meanwhile; a thread that
    // waited for the lock would answer nothing until it is released.
    QElapsedTimer held;
    held.start();
    int replies = 0;
    while (held.elapsed() < Quorvel::Server::TQVSServer::kHeartbeatMs + 3000) {
        const QvTest::THttpReply reply = Get(run.webPort, "/serverStatus.cgi?summary");
        ASSERT_EQ(reply.status, 200) << "reply " << replies << " while the lock is held\n" << run.Log();
        ASSERT_EQ(QJsonDocument::fromJson(reply.body).object().value("ConnectedDeviceCount").toInt(), kDevices);
        ++replies;
    }
    RecordProperty("badge_replies_while_locked", replies);
    EXPECT_TRUE(holder.Release());
    // The heartbeat waited in the writer's queue, not on the service thread,
    // and is stored once the lock is gone.
    auto db = run.env.Connect();
    const std::string heartbeat = QvTest::Value(*db->GetBackend(), "SELECT heartbeat FROM Info");
    EXPECT_TRUE(QvTest::WaitUntil(
        [&] { return QvTest::Value(*db->GetBackend(), "SELECT heartbeat FROM Info") != heartbeat; }, 30000));
    run.program->Signal(SIGTERM);
    EXPECT_EQ(run.program->WaitForExit(), 0) << run.Log();
}

// Devices whose connections were cut while their stores waited behind
// another program's write lock reconnected and had their rows and photos
// stored twice: the new sessions' read missed the queued rows and handed
// the batch over as already merged.
TEST(ServerProgram, DevicesReconnectingWhileTheirStoresWaitBehindALockGetEveryRowPhotoAndAlertOnce)
{
    constexpr int kDevices = 12;
    constexpr int kOver = 20;   // over-limit tests per device
    constexpr int kBelow = 20;  // tests below the limit per device
    // The writer waits for the lock for longer than the test holds it on
    // the slowest machine (the database layer's own wait is 30 s).
    const TScopedEnv lockWait("QUORVEL_DB_LOCK_WAIT_MS", "300000");
    TProgramRun run;
    QvTest::THttpRecorder receiver(200);
    run.env.Settings()->SetWebAuthAuthenticate(false);
    run.env.Settings()->SetEmailEnabled(true); // the notification manager sends HTTP alerts too
    {
        auto db = run.env.Connect();
        auto &b = *db->GetBackend();
        AddHttpAlert(b, receiver.Port());
    }
    ASSERT_TRUE(run.Start()) << run.Log();
    QvTest::TSimDeviceProcess fleet; // devices that connect again 200 ms after a cut
    ASSERT_TRUE(fleet.Start({"--connect", QStringLiteral("localhost:%1").arg(run.devicePort), "--count",
                             QString::number(kDevices), "--reconnect-ms", "200"}))
        << fleet.Error().toStdString();
    ASSERT_TRUE(QvTest::WaitUntil(
        [&] { return ServerStatus(run.webPort).value("ConnectedDeviceCount").toInt() == kDevices; }, 60000))
        << run.Log();
    const auto clearRequests = [&] {
        for (int d = 0; d < kDevices; ++d)
            fleet.Ok(QStringLiteral("requests #%1 clear").arg(d));
    };
    const auto logRequests = [&](int device) {
        return fleet.Requests(QStringLiteral("#%1").arg(device)).filter(QStringLiteral("downloadInternal")).size();
    };

    QvTest::TDatabaseLockHolder holder(run.env.Path(QStringLiteral("qvs.db")));
    ASSERT_TRUE(holder.Locked()) << holder.Error().toStdString();
    QElapsedTimer locked;
    locked.start();
    clearRequests();
    fleet.Ok(QStringLiteral("log all add %1 photos=4 result=0.100 name=Ann,Over").arg(kOver));
    fleet.Ok(QStringLiteral("log all add %1 photos=4 result=0.000 name=Ben,Below").arg(kBelow));
    // Every session reads its first batch, alerts it and hands it to the
    // writer, which waits for the lock; then every connection is cut.
    const auto missing = [&] {
        QStringList devices;
        for (int d = 0; d < kDevices; ++d)
            if (logRequests(d) == 0)
                devices << QString::number(d) + ": " + fleet.Requests(QStringLiteral("#%1").arg(d)).join(' ');
        return devices;
    };
    ASSERT_TRUE(QvTest::WaitUntil([&] { return missing().isEmpty(); }, 30000))
        << missing().join("\n").toStdString() << "\n" << run.Log();
    // A session alerts its batch just before it hands it to the writer.
    const auto alerted = [&] {
        QSet<QString> serials;
        for (const QvTest::TRecordedRequest &r : receiver.Requests())
            serials.insert(QString::fromUtf8(r.body).section(QLatin1Char(' '), 0, 0));
        for (int d = 0; d < kDevices; ++d)
            if (!serials.contains(QStringLiteral("serial=%1").arg(10000001 + d)))
                return false;
        return true;
    };
    ASSERT_TRUE(QvTest::WaitUntil(alerted)) << receiver.Requests().size() << "\n" << run.Log();
    clearRequests();
    fleet.Ok("drop all");
    // The reconnected sessions read the same batch while the first is still
    // queued; the writer's wait for the lock outlasts this (see lockWait).
    const bool reread = QvTest::WaitUntil([&] {
        for (int d = 0; d < kDevices; ++d)
            if (logRequests(d) == 0)
                return false;
        return true;
    });
    // Their batches reach the writer's queue (nothing outside the program
    // shows it): the time makes the case likelier, the checks hold either way.
    QvTest::HoldStill(2000);
    RecordProperty("lock_held_ms", std::to_string(locked.elapsed()));
    RecordProperty("every_device_read_again_under_the_lock", reread ? "yes" : "no");
    ASSERT_TRUE(holder.Release());

    auto db = run.env.Connect();
    const auto value = [&](const char *sql) { return QvTest::Value(*db->GetBackend(), QString::fromLatin1(sql)); };
    const std::string rows = std::to_string(kDevices * (kOver + kBelow));
    EXPECT_TRUE(QvTest::WaitUntil([&] { return value("SELECT count(*) FROM DeviceLogs") == rows; }, 60000))
        << value("SELECT count(*) FROM DeviceLogs") << "\n" << run.Log() << "\n"
        << fleet.Requests("#0").mid(fleet.Requests("#0").size() - 30).join(' ').toStdString() << "\n"
        << fleet.Ok("state #0").toStdString() << "\n" << value("SELECT group_concat(state) FROM Devices")
        << value("SELECT lastLogRecord FROM Devices LIMIT 1");
    EXPECT_EQ(value("SELECT count(*) FROM (SELECT serial, recordNo, date, time FROM DeviceLogs "
                    "GROUP BY serial, recordNo, date, time HAVING count(*) > 1)"),
              "0");
    EXPECT_EQ(value("SELECT count(*) FROM DeviceImages"), std::to_string(kDevices * (kOver + kBelow) / 4));
    EXPECT_EQ(value("SELECT count(*) FROM (SELECT DeviceLogsID, imageNo FROM DeviceImages "
                    "GROUP BY DeviceLogsID, imageNo HAVING count(*) > 1)"),
              "0");
    EXPECT_TRUE(QvTest::WaitUntil([&] { return int(receiver.Requests().size()) >= kDevices * kOver; }, 60000));
    QvTest::HoldStill(3000); // a second alert would have come by now
    QStringList bodies;
    for (const QvTest::TRecordedRequest &r : receiver.Requests())
        bodies << QString::fromUtf8(r.body);
    EXPECT_EQ(bodies.size(), kDevices * kOver);
    EXPECT_EQ(QSet<QString>(bodies.begin(), bodies.end()).size(), kDevices * kOver);
    run.program->Signal(SIGTERM);
    EXPECT_EQ(run.program->WaitForExit(), 0) << run.Log();
}

namespace {


// StartWithFleet, then until the database holds every device Online.
::testing::AssertionResult StartWithFleetStoredOnline(TProgramRun &run, QvTest::TSimDeviceProcess &fleet, int count)
{
    const ::testing::AssertionResult started = StartWithFleet(run, fleet, count);
    if (!started)
        return started;
    auto db = run.env.Connect();
    const auto online = [&] {
        return QvTest::Value(*db->GetBackend(), QStringLiteral("SELECT count(*) FROM Devices WHERE state = 1"))
               == std::to_string(count);
    };
    if (!QvTest::WaitUntil(online, 30000))
        return ::testing::AssertionFailure() << "not every device stored Online\n" << run.Log();
    return ::testing::AssertionSuccess();
}

} // namespace

// A device-state write that failed behind another program's lock was never
// written again, and its Error event, written on the writer's own thread,
// waited out the same lock and was lost.
TEST(ServerProgram, DevicesLeavingWhileAnotherProgramHoldsTheDatabaseAreStoredOfflineOnceItIsFree)
{
    constexpr int kDevices = 3;
    const TScopedEnv lockWait("QUORVEL_DB_LOCK_WAIT_MS", "2000"); // the database layer's own wait is 30 s
    TProgramRun run;
    QvTest::TSimDeviceProcess fleet;
    ASSERT_TRUE(StartWithFleetStoredOnline(run, fleet, kDevices));
    auto db = run.env.Connect();
    const auto value = [&](const char *sql) { return QvTest::Value(*db->GetBackend(), QString::fromLatin1(sql)); };
    // A device's first status and diagnostics are written after its state:
    // once they are in, the devices' leaving is the first write that meets
    // the lock (the next status write is half a minute away).
    ASSERT_TRUE(QvTest::WaitUntil([&] {
        return value("SELECT count(*) FROM Devices WHERE Status IS NOT NULL AND Diagnostics IS NOT NULL") == "3";
    })) << value("SELECT group_concat(serial || ': ' || ifnull(Status, '-') || ' ' || ifnull(Diagnostics, '-'), ' | ') "
                 "FROM Devices")
        << run.Log();
    {
        QvTest::TDatabaseLockHolder holder(run.env.Path(QStringLiteral("qvs.db")));
        ASSERT_TRUE(holder.Locked()) << holder.Error().toStdString();
        fleet.Ok("drop all");
        // Every write of the devices' leaving has failed at least once.
        ASSERT_TRUE(run.program->WaitForLog(QStringLiteral("Failed to store device"), 30000)) << run.Log();
        QvTest::HoldStill(2500);
        EXPECT_EQ(value("SELECT count(*) FROM Devices WHERE state = 1"), "3");
        EXPECT_TRUE(holder.Release());
    }
    EXPECT_TRUE(QvTest::WaitUntil([&] { return value("SELECT count(*) FROM Devices WHERE state <> 0") == "0"; }, 30000))
        << run.Log();
    EXPECT_TRUE(QvTest::WaitUntil(
        [&] { return value("SELECT count(*) FROM EventLog WHERE event LIKE 'Storing device data works again%'") == "1"; },
        30000))
        << run.Log();
    // One run of failures, one Error event; it names the first write that
    // failed (the leaving, unless a status write came first after all).
    EXPECT_EQ(value("SELECT count(*) FROM EventLog WHERE type = 'Error' AND event LIKE 'Failed to store device%'"), "1")
        << value("SELECT group_concat(event, ' | ') FROM EventLog");
    run.program->Signal(SIGTERM);
    EXPECT_EQ(run.program->WaitForExit(), 0) << run.Log();
    EXPECT_EQ(value("SELECT count(*) FROM Devices WHERE state <> 0"), "0");
}

// A stop waited out another program's hold on the database, write after
// write, for about 107 s, longer than the service manager waits. The
// program must end while the other program still holds the file, and within
// its limit with a margin that a loaded machine keeps (a stop took 11 s at
// the 6 s limit on a machine at load 10 to several hundred); the stop's own
// time against its limit is measured by bench/bench_stop_limit.py.
TEST(ServerProgram, StopEndsWithinItsLimitWhileAnotherProgramHoldsTheDatabaseAndNamesWhatWasNotWritten)
{
    constexpr int kDevices = 3;
    constexpr int kLimitMs = 6000; // the default is 60 s
    constexpr int kHoldSeconds = 110;
    constexpr int kMarginMs = 24000;
    const TScopedEnv limit("QUORVEL_STOP_LIMIT_MS", QByteArray::number(kLimitMs));
    TProgramRun run;
    QvTest::TSimDeviceProcess fleet;
    ASSERT_TRUE(StartWithFleetStoredOnline(run, fleet, kDevices));

    QvTest::TDatabaseLockHolder holder(run.env.Path(QStringLiteral("qvs.db")), kHoldSeconds);
    ASSERT_TRUE(holder.Locked()) << holder.Error().toStdString();
    fleet.Ok("drop all"); // the devices' leaving waits for the database
    ASSERT_TRUE(QvTest::WaitUntil(
        [&] { return ServerStatus(run.webPort).value("ConnectedDeviceCount").toInt() == 0; }))
        << run.Log();
    QElapsedTimer stopping;
    stopping.start();
    run.program->Signal(SIGTERM);
    EXPECT_EQ(run.program->WaitForExit(kHoldSeconds * 1000), 0) << run.Log();
    RecordProperty("stop_ms", std::to_string(stopping.elapsed()));
    EXPECT_TRUE(holder.Holding()) << "the stop waited for the other program to let go";
    EXPECT_LT(stopping.elapsed(), kLimitMs + kMarginMs);
    const QString log = run.program->Log();
    EXPECT_TRUE(log.contains("could be written to the database")) << log.toStdString();
    for (int d = 1; d <= kDevices; ++d)
        EXPECT_TRUE(log.contains(QStringLiteral("device state of 1000000%1 (Offline)").arg(d))) << log.toStdString();
}

// A stop waited for the sessions, and each session for its alerts one by
// one, each until the receiver's time-out of 30 s, while the receiver
// accepted every connection and never answered.
TEST(ServerProgram, StopWhileAlertsWaitForAReceiverThatNeverAnswersEndsAndTheNextStartAlertsThem)
{
    constexpr int kDevices = 2;
    constexpr int kTests = 10; // over-limit tests per device, in its first batch
    TProgramRun run;
    QvTest::THttpRecorder silent(0);
    run.env.Settings()->SetWebAuthAuthenticate(false);
    run.env.Settings()->SetEmailEnabled(true); // the notification manager sends HTTP alerts too
    auto db = run.env.Connect();
    const auto value = [&](const char *sql) { return QvTest::Value(*db->GetBackend(), QString::fromLatin1(sql)); };
    AddHttpAlert(*db->GetBackend(), silent.Port());
    QvTest::TSimDeviceProcess fleet; // devices that connect again 200 ms after a cut
    ASSERT_TRUE(fleet.Start({"--connect", QStringLiteral("localhost:%1").arg(run.devicePort), "--count",
                             QString::number(kDevices), "--reconnect-ms", "200"}))
        << fleet.Error().toStdString();
    fleet.Ok(QStringLiteral("log all add %1 result=0.100 name=Ann,Smith age=60").arg(kTests));
    ASSERT_TRUE(run.Start()) << run.Log();
    // Both devices' first batches are read, and one alert waits for the
    // receiver; the other device's wait in the notification queue.
    for (int d = 0; d < kDevices; ++d) {
        ASSERT_TRUE(QvTest::WaitUntil([&] {
            return !fleet.Requests(QStringLiteral("#%1").arg(d)).filter(QStringLiteral("downloadInternal")).isEmpty();
        })) << run.Log();
    }
    ASSERT_TRUE(QvTest::WaitUntil([&] { return !silent.Requests().isEmpty(); }, 60000)) << run.Log();
    // "serial=10000001 t=..."
    const QString waiting =
        QString::fromUtf8(silent.Requests().first().body).section(QLatin1Char(' '), 0, 0).section(QLatin1Char('='), 1);

    QElapsedTimer stopping;
    stopping.start();
    run.program->Signal(SIGTERM);
    // Well inside the service manager's wait (the stop's own limit is 60 s).
    EXPECT_EQ(run.program->WaitForExit(60000), 0) << run.Log();
    RecordProperty("stop_ms", std::to_string(stopping.elapsed()));
    const QString log = run.program->Log();
    const QRegularExpression named(
        QStringLiteral("Stopped before these alerts of device %1 could be sent[^\n]*HTTP alert of record 0").arg(waiting));
    EXPECT_TRUE(log.contains(named)) << waiting.toStdString() << "\n" << log.toStdString();
    EXPECT_EQ(log.count(QStringLiteral("Failed to send HTTP alert")), 0) << log.toStdString();
    EXPECT_EQ(value("SELECT count(*) FROM Devices WHERE state <> 0"), "0");
    EXPECT_EQ(value("SELECT count(*) FROM DeviceLogs"), "0");

    // The next start reads the records again and alerts every one of them.
    QvTest::THttpRecorder receiver(200);
    QvTest::RunSql(*db->GetBackend(), "UPDATE NotificationConfig SET url = ?",
                   {QStringLiteral("http://127.0.0.1:%1/alert").arg(receiver.Port())});
    ASSERT_TRUE(run.Start()) << run.Log();
    EXPECT_TRUE(QvTest::WaitUntil([&] { return value("SELECT count(*) FROM DeviceLogs") == "20"; }, 60000))
        << run.Log();
    EXPECT_TRUE(QvTest::WaitUntil([&] { return receiver.Requests().size() >= kDevices * kTests; }, 60000))
        << run.Log();
    QSet<QByteArray> bodies;
    for (const QvTest::TRecordedRequest &request : receiver.Requests())
        bodies.insert(request.body);
    EXPECT_EQ(bodies.size(), kDevices * kTests);
    run.program->Signal(SIGTERM);
    EXPECT_EQ(run.program->WaitForExit(), 0) << run.Log();
}

// A device that left while its session waited for a commit behind another
// program's lock stayed Online on the web until the lock was gone.
TEST(ServerProgram, ADeviceLeavingWhileItsStoreWaitsBehindALockIsShownOfflineAtOnce)
{
    // The store waits for as long as the lock is held.
    const TScopedEnv lockWait("QUORVEL_DB_LOCK_WAIT_MS", "600000");
    TProgramRun run;
    QvTest::TSimDeviceProcess fleet;
    ASSERT_TRUE(StartWithFleetStoredOnline(run, fleet, 1));
    const auto listedState = [&] {
        const QJsonArray list = QJsonDocument::fromJson(Get(run.webPort, "/deviceList.cgi").body).array();
        return list.size() == 1 ? list.at(0).toObject().value("DeviceState").toString() : QString();
    };
    ASSERT_TRUE(QvTest::WaitUntil([&] { return listedState() == "Online"; })) << listedState().toStdString();
    {
        QvTest::TDatabaseLockHolder holder(run.env.Path(QStringLiteral("qvs.db")));
        ASSERT_TRUE(holder.Locked()) << holder.Error().toStdString();
        fleet.Ok(QStringLiteral("log all add 5"));
        fleet.Ok(QStringLiteral("requests #0 clear"));
        // A batch read from here on holds the new records: its store waits
        // for the lock.
        ASSERT_TRUE(QvTest::WaitUntil(
            [&] { return !fleet.Requests(QStringLiteral("#0")).filter(QStringLiteral("downloadInternal")).isEmpty(); }))
            << run.Log();
        fleet.Ok(QStringLiteral("drop all"));
        EXPECT_TRUE(QvTest::WaitUntil([&] { return listedState() == "Offline"; })) << listedState().toStdString();
        EXPECT_TRUE(holder.Release());
    }
    auto db = run.env.Connect();
    const auto value = [&](const char *sql) { return QvTest::Value(*db->GetBackend(), QString::fromLatin1(sql)); };
    EXPECT_TRUE(QvTest::WaitUntil([&] { return value("SELECT count(*) FROM DeviceLogs") == "5"; })) << run.Log();
    run.program->Signal(SIGTERM);
    EXPECT_EQ(run.program->WaitForExit(), 0) << run.Log();
    EXPECT_EQ(value("SELECT State FROM Devices"), "0");
}

TEST(ServerProgram, RaisesItsOpenFileLimitToTheHardLimit)
{
    QvTest::TServerTestEnv env;
    const QvTest::TReservedPort devicePort;
    env.Settings()->SetDevicePort(devicePort.Port());
    env.Settings()->SetWebServerEnabled(false);
    env.PublishSettingsForProgram();
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    if (saved.rlim_max <= 256)
        GTEST_SKIP() << "hard open-file limit too low to tell";
    rlimit low = saved;
    low.rlim_cur = 256;  // inherited by the program
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    QvTest::TServerProcess server;
    const bool started = server.Started();
    setrlimit(RLIMIT_NOFILE, &saved);
    ASSERT_TRUE(started);
    ASSERT_TRUE(Running(server));
    QFile limits(QStringLiteral("/proc/%1/limits").arg(server.Pid()));
    ASSERT_TRUE(limits.open(QIODevice::ReadOnly));
    const QString line = QString::fromLatin1(limits.readAll()).split('\n').filter("Max open files").value(0);
    const QStringList f = line.mid(QStringLiteral("Max open files").size()).simplified().split(' ');
    ASSERT_GE(f.size(), 2) << line.toStdString();
    EXPECT_EQ(f[0], f[1]) << line.toStdString();
    EXPECT_EQ(f[1].toULongLong(), quint64(saved.rlim_max)) << line.toStdString();
    server.Signal(SIGTERM);
    EXPECT_EQ(server.WaitForExit(), 0);
}

TEST(ServerProgram, MoreDevicesThanTheOpenFileLimitAllowsAreTurnedAwayWhileTheOthersAreServed)
{
    constexpr int kDevices = 40;
    constexpr int kRecords = 5;
    TProgramRun run;
    run.env.Settings()->SetWebAuthAuthenticate(false);
    ASSERT_TRUE(run.Start()) << run.Log();
    QvTest::TServerProcess &server = *run.program;
    const pid_t pid = static_cast<pid_t>(server.Pid());
    // Room for the program's own descriptors, its reserve, the shared read
    // connections it opens as the sessions need them (a file and its
    // journal each) and about a dozen device connections.
    auto openDescriptors = [pid] { return QvTest::OpenDescriptors(pid); };
    const int open = openDescriptors();
    const int limit = open + 32 + 2 * Quorvel::Database::TReadConnectionPool::DefaultCapacity() + 48;
    const rlimit low{rlim_t(limit), rlim_t(limit)};
    ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &low, nullptr), 0) << strerror(errno);

    QElapsedTimer running;
    running.start();
    QvTest::TSimDeviceProcess fleet;
    ASSERT_TRUE(fleet.Start({"--connect", QStringLiteral("localhost:%1").arg(run.devicePort), "--count",
                             QString::number(kDevices), "--reconnect-ms", "600000"}))
        << fleet.Error().toStdString();
    fleet.Ok(QStringLiteral("log all add %1").arg(kRecords));
    auto db = run.env.Connect();
    auto count = [&](const char *sql) { return QString::fromStdString(QvTest::Value(*db->GetBackend(), sql)).toInt(); };
    auto simConnected = [&] {
        const QString stats = fleet.Ok(QStringLiteral("stats"));
        return stats.section(QStringLiteral("connected="), 1).section(QLatin1Char(' '), 0, 0).toInt();
    };
    // Settled: every connection the simulator still holds is a device the
    // server identified, and each of those has its whole log stored.
    int served = 0;
    ASSERT_TRUE(QvTest::WaitUntil(
        [&] {
            served = ServerStatus(run.webPort).value("ConnectedDeviceCount").toInt();
            return served > 0 && served == simConnected() && count("SELECT count(*) FROM DeviceLogs") == served * kRecords;
        },
        180000))
        << served << " served, " << simConnected() << " connected, " << openDescriptors() << " descriptors open, "
        << open << " at the start:\n"
        << DescriptorKinds(pid)
        << server.Log().toStdString();
    EXPECT_LT(served, kDevices);
    // The devices left the web the descriptors it needs to answer.
    EXPECT_GE(limit - openDescriptors(), 16) << DescriptorKinds(pid);
    // One Warning with the count, then at most one a minute.
    const int warnings = server.Log().count(QStringLiteral("Open-file limit reached: "));
    EXPECT_GE(warnings, 1) << server.Log().toStdString();
    EXPECT_LE(warnings, 1 + running.elapsed() / 60000) << server.Log().toStdString();
    // A refused device never got a row, let alone one marked Online.
    EXPECT_EQ(count("SELECT count(*) FROM Devices"), served);
    EXPECT_EQ(count("SELECT count(*) FROM Devices WHERE state IN (1, 2)"), served);
    EXPECT_EQ(count("SELECT count(*) FROM (SELECT DevicesID, recordNo FROM DeviceLogs GROUP BY DevicesID, recordNo "
                    "HAVING count(*) > 1)"),
              0);
    EXPECT_TRUE(Get(run.webPort, "/serverStatus.cgi").body.contains("ConnectedDeviceCount"));

    server.Signal(SIGTERM);
    EXPECT_EQ(server.WaitForExit(30000), 0) << server.Log().toStdString();
    EXPECT_EQ(count("SELECT count(*) FROM Devices WHERE state <> 0"), 0);
}

// The web keeps its own reserve of descriptors: with the open-file limit
// low, web connections beyond what it can hold are closed at once, the
// program goes on (no thread or pipe it cannot make ends it), a device it
// serves stays served, and once the flood has gone both ports take new
// clients again.
TEST(ServerProgram, AWebFloodAtTheOpenFileLimitIsRefusedAndDevicesStayServed)
{
    TProgramRun run;
    run.env.Settings()->SetWebAuthAuthenticate(false);
    ASSERT_TRUE(run.Start()) << run.Log();
    const pid_t pid = static_cast<pid_t>(run.program->Pid());
    QvTest::TSimDeviceProcess first;
    ASSERT_TRUE(first.Start({"--connect", QStringLiteral("localhost:%1").arg(run.devicePort), "--count", "1",
                             "--reconnect-ms", "600000"}))
        << first.Error().toStdString();
    ASSERT_TRUE(QvTest::WaitUntil([&] { return ServerStatus(run.webPort).value("ConnectedDeviceCount").toInt() == 1; }))
        << run.Log();
    // Room for what is open now and 80 more: the device port keeps 32 of
    // them free, and the web, past its first few, 32 more for devices.
    const int limit = QvTest::OpenDescriptors(pid) + 80;
    const rlimit low{rlim_t(limit), rlim_t(limit)};
    ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &low, nullptr), 0) << strerror(errno);
    const int reserve = std::max(32, limit / 20);

    // Far more than fits, each with the start of a request head, from four
    // addresses (one address alone is held to its share of the waiting list).
    std::vector<int> flood;
    for (int i = 0; i < 160; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        from.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1 + i % 4);
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from), 0) << strerror(errno);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(run.webPort);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to), 0) << strerror(errno);
        ::send(fd, "GET / HTTP/1.1\r\n", 16, MSG_NOSIGNAL);
        flood.push_back(fd);
    }
    // Closed by the server with nothing written.
    const auto refused = [&] {
        int count = 0;
        for (int fd : flood) {
            pollfd p{fd, POLLIN, 0};
            char byte;
            count += ::poll(&p, 1, 0) == 1 && ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0 ? 1 : 0;
        }
        return count;
    };
    // Refusals begin once the web has taken what it may; the connections it
    // holds stay until their heads' deadline (10 s).
    EXPECT_TRUE(QvTest::WaitUntil([&] { return refused() >= 160 - 80; })) << refused() << " refused";
    // The web stops with room for devices left (a few may be open for a
    // moment).
    EXPECT_LE(QvTest::OpenDescriptors(pid), limit - reserve - reserve / 2) << "limit " << limit;
    EXPECT_EQ(::kill(pid, 0), 0);
    const QString stats = first.Ok(QStringLiteral("stats"));
    EXPECT_EQ(stats.section(QStringLiteral("connected="), 1).section(QLatin1Char(' '), 0, 0), "1") << stats.toStdString();

    // A new device is taken while the web is full (or, on a slow machine,
    // once the heads' deadline has emptied it).
    QvTest::TSimDeviceProcess second;
    ASSERT_TRUE(second.Start({"--connect", QStringLiteral("localhost:%1").arg(run.devicePort), "--count", "1",
                              "--reconnect-ms", "600000", "--serial", "500000"}))
        << second.Error().toStdString();
    const auto polled = [&] {
        const QString seen = second.Ok(QStringLiteral("stats"));
        return seen.section(QStringLiteral("connected="), 1).section(QLatin1Char(' '), 0, 0) == "1" &&
               !second.Requests(QStringLiteral("#0")).isEmpty();
    };
    EXPECT_TRUE(QvTest::WaitUntil(polled)) << second.Ok(QStringLiteral("stats")).toStdString() << run.Log();
    for (int fd : flood)
        ::close(fd);

    // The web answers again, and counts both devices.
    EXPECT_TRUE(QvTest::WaitUntil([&] { return ServerStatus(run.webPort).value("ConnectedDeviceCount").toInt() == 2; }))
        << run.Log();
    EXPECT_FALSE(run.program->Log().contains(QStringLiteral("Too many open files"))) << run.Log();
    run.program->Signal(SIGTERM);
    EXPECT_EQ(run.program->WaitForExit(30000), 0) << run.Log();
}

TEST(ServerProgram, UnknownSwitchPrintsUsageAndFails)
{
    QvTest::TServerTestEnv env;
    const QvTest::TReservedPort webPort;
    env.Settings()->SetWebServerPort(webPort.Port());
    env.PublishSettingsForProgram();
    QvTest::TServerProcess server({QStringLiteral("-install")});
    ASSERT_TRUE(server.Started());
    EXPECT_EQ(server.WaitForExit(), 2);
    EXPECT_TRUE(server.Log().contains("Usage:")) << server.Log().toStdString();
}

// The unit is written by the install with the prefix given there: it once
// kept the configured prefix, so an install into P ran /usr/local/bin's
// program (or none) and named a documentation folder nothing installed.
TEST(ServerInstall, UnitGoesUnderThePrefixAndRunsTheInstalledProgramInConsoleMode)
{
    QTemporaryDir scratch;
    ASSERT_TRUE(scratch.isValid());
    const QString prefix = scratch.filePath(QStringLiteral("prefix"));
    const QString stage = scratch.filePath(QStringLiteral("stage"));
    const struct {
        const char *label;
        QStringList command;
        QString root;    // where the files land
        QString named;   // the prefix the unit names
    } installs[] = {
        // The service's folders and key go under a scratch root, never this
        // machine's.
        {"--prefix", {QStringLiteral("cmake"), QStringLiteral("-E"), QStringLiteral("env"),
                      QStringLiteral("QV_SYSTEM_ROOT=") + scratch.filePath(QStringLiteral("root")),
                      QStringLiteral("cmake"), QStringLiteral("--install"), QStringLiteral(QV_BINARY_ROOT),
                      QStringLiteral("--prefix"), prefix},
         prefix, prefix},
        {"DESTDIR staging", {QStringLiteral("cmake"), QStringLiteral("-E"), QStringLiteral("env"),
                             QStringLiteral("DESTDIR=") + stage, QStringLiteral("cmake"), QStringLiteral("--install"),
                             QStringLiteral(QV_BINARY_ROOT), QStringLiteral("--prefix"), QStringLiteral("/opt/quorvel")},
         stage + QStringLiteral("/opt/quorvel"), QStringLiteral("/opt/quorvel")},
    };
    for (const auto &install : installs) {
        QByteArray output;
        ASSERT_EQ(QvTest::RunProgram(install.command.first(), install.command.mid(1), &output, 120000), 0)
            << install.label << ": " << output.constData();
        EXPECT_TRUE(QFileInfo(install.root + QStringLiteral("/bin/QuorvelServer")).isExecutable()) << install.label;
        QFile unit(install.root + QStringLiteral("/lib/systemd/system/QuorvelServer.service"));
        ASSERT_TRUE(unit.open(QIODevice::ReadOnly)) << install.label << ": " << output.constData();
        const QStringList lines = QString::fromUtf8(unit.readAll()).split('\n');
        for (const char *expected : {"Type=simple", "User=quorvel", "Restart=on-failure",
                                     "AmbientCapabilities=CAP_NET_BIND_SERVICE", "WantedBy=multi-user.target"})
            EXPECT_TRUE(lines.contains(QLatin1String(expected))) << install.label << ": " << expected;
        const QStringList exec = lines.filter(QRegularExpression("^ExecStart="));
        ASSERT_EQ(exec.size(), 1) << install.label;
        EXPECT_EQ(exec[0], QStringLiteral("ExecStart=\"") + install.named + QStringLiteral("/bin/QuorvelServer\" -e"))
            << install.label;
        // Every document the unit names is installed with it.
        for (const QString &line : lines.filter(QRegularExpression("^Documentation="))) {
            for (const QString &uri : line.mid(int(strlen("Documentation="))).split(' ', Qt::SkipEmptyParts)) {
                EXPECT_TRUE(!uri.startsWith(QLatin1String("file://"))
                            || QFileInfo::exists(install.root + uri.mid(7).mid(install.named.size())))
                    << install.label << ": " << uri.toStdString();
            }
        }
        // Nothing lands outside the prefix.
        EXPECT_FALSE(output.contains("/usr/local")) << install.label << ": " << output.constData();
    }
}

/** Installs this build into prefix with the service's folders and key under
 *  root (never this machine's); the install's exit code, its output in
 *  *output. */
int InstallInto(const QString &root, const QString &prefix, QByteArray *output)
{
    return QvTest::RunProgram(QStringLiteral("cmake"),
                              {QStringLiteral("-E"), QStringLiteral("env"), QStringLiteral("QV_SYSTEM_ROOT=") + root,
                               QStringLiteral("cmake"), QStringLiteral("--install"), QStringLiteral(QV_BINARY_ROOT),
                               QStringLiteral("--prefix"), prefix},
                              output, 120000);
}

/** The installed unit's ExecStart names the program under prefix as systemd
 *  reads it ("%" written "%%"), and systemd, where it is installed, takes
 *  the unit and finds the program. */
void ExpectUnitNamesTheProgram(const QString &prefix)
{
    const QString unitPath = prefix + QStringLiteral("/lib/systemd/system/QuorvelServer.service");
    const QStringList lines = QString::fromUtf8(QvTest::ReadFileBytes(unitPath)).split('\n');
    QString written = prefix;
    written.replace(QLatin1Char('%'), QStringLiteral("%%"));
    EXPECT_TRUE(lines.contains(QStringLiteral("ExecStart=\"") + written + QStringLiteral("/bin/QuorvelServer\" -e")))
        << lines.join('\n').toStdString();
    if (QFileInfo::exists(QStringLiteral("/usr/bin/systemd-analyze"))) {
        QByteArray verdict;
        EXPECT_EQ(QvTest::RunProgram(QStringLiteral("/usr/bin/systemd-analyze"), {QStringLiteral("verify"), unitPath},
                                     &verdict, 60000),
                  0)
            << verdict.constData();
        EXPECT_FALSE(verdict.contains("not executable")) << verdict.constData();
    }
}

// A prefix with a space once gave an ExecStart systemd refused, and the
// install left the service without the account, folder and key it runs
// with: the server then could not read the key the controller had made.
TEST(ServerInstall, APrefixWithASpaceGivesAUnitSystemdTakesAndTheServiceItsFolderAndKey)
{
    QTemporaryDir scratch;
    ASSERT_TRUE(scratch.isValid());
    const QString prefix = scratch.filePath(QStringLiteral("Quorvel Server 100%"));
    const QString root = scratch.filePath(QStringLiteral("root"));
    QByteArray output;
    ASSERT_EQ(InstallInto(root, prefix, &output), 0) << output.constData();
    ExpectUnitNamesTheProgram(prefix);

    if (::geteuid() != 0)
        GTEST_SKIP() << "the folder and key are prepared only by an install as root";
    const QString key = root + QStringLiteral("/etc/QuorvelServer/machine.key");
    EXPECT_EQ(QvTest::FileMode(root + QStringLiteral("/var/lib/QuorvelServer")), 02770u);
    EXPECT_EQ(QvTest::FileMode(root + QStringLiteral("/etc/QuorvelServer")), 0750u);
    EXPECT_EQ(QvTest::FileMode(key), 0640u);
    const QByteArray made = QvTest::ReadFileBytes(key);
    EXPECT_EQ(made.size(), 32);
    // Installing again keeps the key (secrets are sealed under it) and puts
    // back the mode a key made by the controller as root has.
    ASSERT_EQ(::chmod(QFile::encodeName(key).constData(), 0600), 0);
    ASSERT_EQ(InstallInto(root, prefix, &output), 0) << output.constData();
    EXPECT_EQ(QvTest::ReadFileBytes(key), made);
    EXPECT_EQ(QvTest::FileMode(key), 0640u);
    // The group is the service's wherever this machine has it.
    struct group *quorvel = ::getgrnam("quorvel");
    if (quorvel) {
        unsigned gid = 0;
        QvTest::FileMode(key, &gid);
        EXPECT_EQ(gid, unsigned(quorvel->gr_gid));
    }
}

// A "$" in the prefix was once doubled in ExecStart, where systemd expands
// nothing: the unit named a program that does not exist. systemd judges the
// unit for a prefix with "$" and "%"; a quote, which systemd refuses in a
// program's path however escaped, ends the install in words.
TEST(ServerInstall, APrefixWithDollarAndPercentGivesAUnitNamingTheInstalledProgram)
{
    QTemporaryDir scratch;
    ASSERT_TRUE(scratch.isValid());
    const QString root = scratch.filePath(QStringLiteral("root"));
    QByteArray output;
    for (const char *folder : {"q$HOME 100%i", "$$", "%%n$"}) {
        SCOPED_TRACE(folder);
        const QString prefix = scratch.filePath(QLatin1String(folder));
        ASSERT_EQ(InstallInto(root, prefix, &output), 0) << output.constData();
        ExpectUnitNamesTheProgram(prefix);
    }

    const QString quoted = scratch.filePath(QStringLiteral("it's"));
    EXPECT_NE(InstallInto(root, quoted, &output), 0);
    EXPECT_TRUE(output.simplified().contains("holds a quote or a backslash")) << output.constData();
    EXPECT_FALSE(QFileInfo::exists(quoted + QStringLiteral("/lib/systemd/system/QuorvelServer.service")));
}

// An existing empty key was once made the group's and reported "ready for
// the service" (every secret then unreadable), and a link at the key's path
// or at the data folder had the file it named made root:quorvel: the
// install ends naming the path, and leaves both as they were.
TEST(ServerInstall, AKeyThatIsNotThirtyTwoBytesOrALinkEndsTheInstallNamingIt)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the folder and key are prepared only by an install as root";
    const struct
    {
        const char *label;
        const char *path; // under the root
        QByteArray bytes; // of the key, or of the file a link names
        bool link;
        const char *words;
    } cases[] = {
        {"empty key", "etc/QuorvelServer/machine.key", QByteArray(), false, "holds 0 bytes, not 32"},
        {"short key", "etc/QuorvelServer/machine.key", QByteArray(16, 'k'), false, "holds 16 bytes, not 32"},
        {"key link", "etc/QuorvelServer/machine.key", QByteArray(32, 'k'), true, "is a symbolic link"},
        {"data folder link", "var/lib/QuorvelServer", QByteArray(), true, "is a symbolic link"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        QTemporaryDir scratch;
        ASSERT_TRUE(scratch.isValid());
        const QString root = scratch.filePath(QStringLiteral("root"));
        const QString path = root + QLatin1Char('/') + QLatin1String(c.path);
        const QString outside = scratch.filePath(QStringLiteral("outside"));
        ASSERT_TRUE(QDir().mkpath(QFileInfo(path).absolutePath()));
        if (c.link && QByteArray(c.label).contains("folder")) {
            ASSERT_TRUE(QDir().mkpath(outside));
        } else {
            ASSERT_TRUE(QvTest::WriteFileBytes(c.link ? outside : path, c.bytes));
        }
        ASSERT_EQ(::chmod(QFile::encodeName(c.link ? outside : path).constData(), c.link ? 0755 : 0600), 0);
        if (c.link) {
            ASSERT_EQ(::symlink(QFile::encodeName(outside).constData(), QFile::encodeName(path).constData()), 0);
        }
        QByteArray output;
        EXPECT_NE(InstallInto(root, scratch.filePath(QStringLiteral("prefix")), &output), 0) << output.constData();
        const QByteArray said = output.simplified(); // cmake wraps its messages
        EXPECT_TRUE(said.contains(QFile::encodeName(path)) && said.contains(c.words)) << output.constData();
        EXPECT_FALSE(said.contains("ready for the service")) << output.constData();
        const QString kept = c.link ? outside : path;
        unsigned gid = 1;
        EXPECT_EQ(QvTest::FileMode(kept, &gid), c.link ? 0755u : 0600u);
        EXPECT_EQ(gid, 0u);
        if (!QFileInfo(kept).isDir()) {
            EXPECT_EQ(QvTest::ReadFileBytes(kept), c.bytes);
        }
    }
}

// Installs of one build to several prefixes at once (the tests above run side
// by side) once wrote their units through one file of the build folder, so
// an install could put another's unit, naming another prefix, under its own;
// and installs making the machine key at once wrote it through one file too.
TEST(ServerInstall, InstallsOfOneBuildAtOnceEachGetTheirOwnUnitAndOneWholeKey)
{
    QTemporaryDir scratch;
    ASSERT_TRUE(scratch.isValid());
    const QString root = scratch.filePath(QStringLiteral("root"));
    const QString key = root + QStringLiteral("/etc/QuorvelServer/machine.key");
    constexpr int kAtOnce = 8;
    QStringList prefixes;
    for (int i = 0; i < kAtOnce; ++i)
        prefixes << scratch.filePath(QStringLiteral("prefix%1").arg(i));
    for (int round = 0; round < 5; ++round) {
        QFile::remove(key);
        std::vector<int> codes(kAtOnce, -1);
        std::vector<QByteArray> outputs(kAtOnce);
        std::vector<std::thread> installs;
        for (int i = 0; i < kAtOnce; ++i) {
            installs.emplace_back([&, i] {
                codes[i] = InstallInto(root, prefixes[i], &outputs[i]);
            });
        }
        for (auto &install : installs)
            install.join();
        for (int i = 0; i < kAtOnce; ++i) {
            ASSERT_EQ(codes[i], 0) << outputs[i].constData();
            const QString &prefix = prefixes[i];
            const QStringList lines =
                QString::fromUtf8(QvTest::ReadFileBytes(prefix + QStringLiteral("/lib/systemd/system/QuorvelServer.service")))
                    .split('\n');
            EXPECT_TRUE(lines.contains(QStringLiteral("ExecStart=\"") + prefix + QStringLiteral("/bin/QuorvelServer\" -e")))
                << "round " << round << ", install " << i << ":\n" << lines.join('\n').toStdString();
        }
        if (::geteuid() == 0) {
            EXPECT_EQ(QvTest::ReadFileBytes(key).size(), 32) << "round " << round;
            // Nothing is left of the keys that lost the race.
            EXPECT_EQ(QDir(root + QStringLiteral("/etc/QuorvelServer")).entryList(QDir::Files | QDir::Hidden),
                      QStringList{QStringLiteral("machine.key")});
        }
    }
}

} // namespace
