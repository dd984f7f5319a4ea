// TQVSServer: start-up and shutdown, the faults of start-up (no database,
// web port held, bad device TLS files), a database lost while running, the
// retry ladder on a test clock, stop requests against pending restarts, the
// start-up warnings and the daily job.
#include "server/qvsserver.h"
#include "foundation/sql/sqlite.h"
#include "server/deviceserver.h"
#include "tests/server/servertestenv.h"
#include "tests/support/ports.h"
#include "tests/support/testsupport.h"
#include "tests/support/waituntil.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <gtest/gtest.h>

#include <atomic>

using namespace Quorvel::Server;
using Quorvel::Database::TQKSQLite;
using Quorvel::Database::TQKSQLResult;
using Quorvel::Database::TQKSQLSettings;
using Quorvel::Database::TQVSDatabase;

namespace {

// Real time in milliseconds, as the limit for waits on the server. It is unrelated to clockMs, the
// test clock, which moves only when a test adds to it.
constexpr int kWaitMs = 20000;

// SQLite that can be taken down, like a database server that went away:
// while down, no connection opens and the live one fails its checks.
class TFlakySqlite : public TQKSQLite
{
public:
    using TQKSQLite::TQKSQLite;
    // Static, because the backends are made inside the server's own database object and every one
    // of them has to see the same switch. Atomic, so that a thread opening a connection can read
    // it while the test thread changes it.
    static std::atomic<bool> down;
    // The down flag is read only when a connection is being opened, so a connection that is
    // already live needs this error set on it as well. Set down first when a reopen has to fail
    // too.
    void Break() { SetSetupError(QStringLiteral("server gone")); }

protected:
    // Fails the connection right after it has been opened, before the base class prepares it.
    // Reopening then fails as long as down is set and works again as soon as it is cleared.
    TQKSQLResult PrepareOpenedConnection() override
    {
        if (down) {
            TQKSQLResult r;
            r.SetError(QStringLiteral("server gone"), QString());
            return r;
        }
        return TQKSQLite::PrepareOpenedConnection();
    }
};
std::atomic<bool> TFlakySqlite::down{false};

// Puts the breakable backend in place of the SQLite one and leaves other database types to the
// base class. The lost-database test casts the backend to TFlakySqlite by reference, which throws
// if this override did not create it.
class TFlakyDatabase : public TQVSDatabase
{
public:
    using TQVSDatabase::TQVSDatabase;

protected:
    std::unique_ptr<Quorvel::Database::TQKSQLBase> CreateBackend(const TQKSQLSettings &profile) override
    {
        if (profile.GetType() == TQKSQLSettings::SQLite)
            return std::make_unique<TFlakySqlite>(profile);
        return TQVSDatabase::CreateBackend(profile);
    }
};

// Makes a real TCP connection to the loopback address. A refused connection and one not made
// within 2 seconds both count as closed; the socket goes when the function returns.
bool PortOpen(quint16 port)
{
    QTcpSocket s;
    s.connectToHost(QHostAddress::LocalHost, port);
    return s.waitForConnected(2000);
}

// Googletest builds a new fixture for each test, so settings, log, ports and clock do not carry
// over. The lambdas in seams capture this fixture, so a server given them must be destroyed before
// it; the tests ensure that by holding the server in a local variable.
class ServerTest : public ::testing::Test
{
protected:
    ServerTest()
    {
        env.Settings()->SetDevicePort(devicePort.Port());
        env.Settings()->SetWebServerPort(webPort.Port());
        // At 34 characters this clears the length check; the warnings test below shows that 16
        // characters still count as too short.
        env.Settings()->SetDevicePayloadKey(QStringLiteral("a payload key of more than sixteen"));
        env.Settings()->SetWebAuthAuthenticate(false);
        // With the clock frozen at its last value, a retry falls due only when a test moves
        // clockMs forward, so waits of an hour take no real time.
        seams.monotonicMs = [this] { return clockMs.load(); };
        seams.makeDatabase = [this](std::shared_ptr<Quorvel::TQVSettingsBase> s, const TQKSQLSettings &p) {
            auto db = std::make_unique<TFlakyDatabase>(s, p);
            // The pointer is taken before ownership moves to the caller. It names the newest
            // database only, and may be used only while the server still holds that object.
            lastDatabase = db.get();
            return std::unique_ptr<TQVSDatabase>(std::move(db));
        };
        // The flag is static and outlives the fixture. It is cleared at both ends so that a test
        // which returns early from a failed ASSERT cannot leave the next one without a database.
        TFlakySqlite::down = false;
    }
    ~ServerTest() override { TFlakySqlite::down = false; }

    // Only asks for the start and returns at once, so callers wait with Reaches before they look
    // at ports or rows. Changes to env and seams have to be made before this call.
    std::unique_ptr<TQVSServer> Start()
    {
        auto server = std::make_unique<TQVSServer>(env.Settings(), nullptr, seams);
        server->RequestStart();
        return server;
    }
    // Waits for exactly this state; passing through another one, such as Error before Running,
    // does not end the wait. It returns false once kWaitMs has run out.
    static bool Reaches(TQVSServer &server, int state)
    {
        return QvTest::WaitUntil([&] { return server.GetStatus().state == state; }, kWaitMs);
    }
    // Reads the row through a connection of its own, so it sees what the server has really stored,
    // also after the server has stopped. Without coalesce a NULL message would make the whole
    // joined text NULL; with it, a running server without an error gives "Running|".
    std::string InfoRow()
    {
        auto db = env.Connect();
        return QvTest::Value(*db->GetBackend(), "SELECT ServerState || '|' || coalesce(errorMessage, '') FROM Info");
    }

    QvTest::TServerTestEnv env;
    // Configured ports, held for the test: the tests look at one port while
    // the server is stopped, in error and running again.
    QvTest::TReservedPort devicePort;
    QvTest::TReservedPort webPort;
    std::atomic<qint64> clockMs{1000};
    TServerSeams seams;
    TQVSDatabase *lastDatabase = nullptr;
};

TEST_F(ServerTest, StartsWritesHeartbeatAndStateThenShutsDownInOrder)
{
    auto server = Start();
    ASSERT_TRUE(Reaches(*server, TServerStatus::Running));
    // The start time is waited for separately, as reaching Running does not by itself show that it
    // has been published.
    EXPECT_TRUE(QvTest::WaitUntil([] { return GetServerStatus().startTime.isValid(); }, kWaitMs));
    EXPECT_EQ(GetServerStatus().state, TServerStatus::Running);
    EXPECT_EQ(server->GetDevicePort(), devicePort.Port());
    EXPECT_EQ(server->GetWebPort(), webPort.Port());
    EXPECT_TRUE(PortOpen(devicePort.Port()));
    EXPECT_TRUE(PortOpen(webPort.Port()));
    EXPECT_TRUE(QvTest::WaitUntil([&] { return InfoRow() == "Running|"; }, kWaitMs)) << InfoRow();
    auto db = env.Connect();
    EXPECT_NE(QvTest::Value(*db->GetBackend(), "SELECT coalesce(heartbeat, '') FROM Info"), "");
    EXPECT_EQ(env.log.Count("Server Started"), 1);

    server->RequestStop();
    ASSERT_TRUE(Reaches(*server, TServerStatus::Stopped));
    // Read once without waiting, so the server has to write this row before it reports Stopped.
    // Stopping is the last state that reaches the database.
    EXPECT_EQ(InfoRow(), "Stopping|");
    EXPECT_EQ(env.log.Count("Server Shutdown"), 1);
    EXPECT_FALSE(PortOpen(devicePort.Port()));
    EXPECT_FALSE(GetServerContext());
    // A stopped server stays stopped.
    QvTest::HoldStill(300);
    EXPECT_EQ(server->GetStatus().state, TServerStatus::Stopped);
}

TEST_F(ServerTest, DatabaseFolderMissing_ErrorOneLadderAndDevicePortClosed)
{
    // SQLite creates a missing file but not missing folders, so opening this path fails.
    TQKSQLSettings profile = env.Profile("no/such/folder/qvs.db");
    env.Settings()->SetDb(profile);
    auto server = Start();
    ASSERT_TRUE(Reaches(*server, TServerStatus::Error));
    const TServerStatus status = server->GetStatus();
    EXPECT_EQ(status.errorCode, TServerStatus::NoDatabaseConnection);
    // The published text leaves out where the database is; the event log has it.
    EXPECT_FALSE(status.errorText.contains("Address")) << status.errorText.toStdString();
    EXPECT_FALSE(status.errorText.contains("no/such/folder"));
    // The logged text carries its line breaks as "&#10;", so one event stays one line and the
    // filter counts events.
    const QStringList events = env.log.Lines().filter("&#10;Address\t\t- ");
    ASSERT_EQ(events.size(), 1) << env.log.Lines().join("\n").toStdString();
    EXPECT_TRUE(events[0].startsWith("1 ")); // level Error
    EXPECT_TRUE(events[0].contains("&#10;Database Name\t- " + profile.GetDatabaseName()));
    EXPECT_FALSE(PortOpen(devicePort.Port()));
    EXPECT_TRUE(PortOpen(webPort.Port()));

    // The ladder: more than 60 s, then more than 5 min, on the test clock.
    const struct
    {
        qint64 wait;
        int retriesAfter;
    } steps[] = {{60000, 1}, {300000, 2}, {300000, 3}, {300000, 4}, {3600000, 5}};
    // Each wait must be exceeded, not just reached. The first failure happens at clock 1000: at
    // 61000 nothing may happen, at 61001 the first retry runs. The loop waits for the failure to
    // be logged before moving the clock again, since the next wait could otherwise start from a
    // later time than the test assumes.
    for (const auto &step : steps) {
        clockMs += step.wait; // exactly the wait: not yet
        // Real time for the server to make a retry too early, if it were going to.
        QvTest::HoldStill(350);
        EXPECT_EQ(server->GetRetryCount(), step.retriesAfter - 1);
        clockMs += 1;
        ASSERT_TRUE(QvTest::WaitUntil([&] { return server->GetRetryCount() == step.retriesAfter; }, kWaitMs));
        // the attempt has failed again once its event is logged
        ASSERT_TRUE(QvTest::WaitUntil([&] { return env.log.Count("&#10;Address") == step.retriesAfter + 1; }, kWaitMs));
    }
    // One event from the first start and five from the retries.
    EXPECT_EQ(env.log.Lines().filter("&#10;Address").size(), 6); // once per attempt

    // The folder appears with a database in it (one the settings name
    // outside their own folder is never made by the server): the next
    // attempt starts and clears the ladder.
    QDir().mkpath(env.Path("no/such/folder"));
    // The folder has to exist first. The temporary database object is gone at the end of this
    // statement, before the clock makes the next attempt due.
    ASSERT_TRUE(Quorvel::Database::TQVSDatabase(env.Settings(), profile).Initialise(true).IsOk());
    // The last rung was an hour, and the wait after it is no longer than that.
    clockMs += 3600001;
    ASSERT_TRUE(Reaches(*server, TServerStatus::Running));
    EXPECT_EQ(server->GetRetryCount(), 0);
    EXPECT_TRUE(PortOpen(devicePort.Port()));
}

TEST_F(ServerTest, DatabaseLostWhileRunning_ErrorTwoThenRestartsWhenItReturns)
{
    auto server = Start();
    ASSERT_TRUE(Reaches(*server, TServerStatus::Running));
    // The order matters: if the live connection broke first, the server could reopen it before the
    // flag was set and never reach Error.
    TFlakySqlite::down = true;
    dynamic_cast<TFlakySqlite &>(*lastDatabase->GetBackend()).Break();
    ASSERT_TRUE(Reaches(*server, TServerStatus::Error));
    EXPECT_EQ(server->GetStatus().errorCode, TServerStatus::LostDatabaseConnection);
    EXPECT_EQ(server->GetStatus().errorText, "Lost connection to database, unable to reopen");
    // The event may arrive after the state has changed, so the test waits for the first one and
    // then checks that there is just one.
    ASSERT_TRUE(QvTest::WaitUntil([&] { return env.log.Count("Lost connection to database") > 0; }, kWaitMs));
    EXPECT_EQ(env.log.Count("Lost connection to database"), 1);

    // First retry fails (still down): error 1 and the 5-minute wait.
    clockMs += 60001;
    ASSERT_TRUE(QvTest::WaitUntil([&] { return server->GetRetryCount() == 1; }, kWaitMs));
    // The retry count alone does not show that the attempt is over, and the state was Error before
    // it too. The change of code from LostDatabaseConnection to NoDatabaseConnection does.
    // Clearing down any earlier could let this first retry succeed.
    ASSERT_TRUE(QvTest::WaitUntil([&] {
        return server->GetStatus().state == TServerStatus::Error
               && server->GetStatus().errorCode == TServerStatus::NoDatabaseConnection;
    }, kWaitMs));
    TFlakySqlite::down = false;
    clockMs += 300001;
    ASSERT_TRUE(Reaches(*server, TServerStatus::Running));
    EXPECT_EQ(server->GetRetryCount(), 0);
}

TEST_F(ServerTest, StopWhileARestartIsPending_Stops)
{
    env.Settings()->SetDb(env.Profile("missing/qvs.db"));
    auto server = Start();
    ASSERT_TRUE(Reaches(*server, TServerStatus::Error));
    clockMs += 60001; // the ladder sets the restart bit on the next tick
    // The restart is already due when the stop is asked for, so the two requests compete and the
    // stop has to win. The pause further down gives a leftover restart time to show itself.
    server->RequestStop();
    ASSERT_TRUE(Reaches(*server, TServerStatus::Stopped));
    QvTest::HoldStill(500);
    EXPECT_EQ(server->GetStatus().state, TServerStatus::Stopped);
    EXPECT_EQ(server->GetRetryCount(), 0);
}

TEST_F(ServerTest, WebPortHeld_ErrorFourNamesThePortAndStaysStopped)
{
    QTcpServer holder;
    ASSERT_TRUE(holder.listen(QHostAddress::Any, webPort.Port()));
    auto server = Start();
    // Waits for the error code and not for the Error state, because the server goes on to Stopped
    // and the state in between could be missed.
    ASSERT_TRUE(QvTest::WaitUntil([&] { return GetServerStatus().errorCode == TServerStatus::WebServerError; },
                                kWaitMs));
    EXPECT_EQ(GetServerStatus().errorText, QStringLiteral("Unable to start HTTP server on port %1").arg(webPort.Port()));
    ASSERT_TRUE(Reaches(*server, TServerStatus::Stopped));
    // Longer than the longest rung of 3600000 ms, so a retry would be due if this error had a
    // ladder.
    clockMs += 4000000;
    QvTest::HoldStill(500);
    EXPECT_EQ(server->GetStatus().state, TServerStatus::Stopped);
    EXPECT_EQ(env.log.Count(QStringLiteral("Unable to start HTTP server on port %1").arg(webPort.Port())), 1);
    EXPECT_EQ(env.log.Count("Server Started"), 0);
}

TEST_F(ServerTest, DeviceTlsFilesMissing_ErrorFiveWithTheListenerTexts)
{
    env.Settings()->SetDeviceServerEncrypted(true);
    env.Settings()->SetDeviceServerPrivateKeyPath(env.Path("missing-key.pem"));
    env.Settings()->SetDeviceServerCertificatePath(env.Path("missing-cert.pem"));
    auto server = Start();
    ASSERT_TRUE(Reaches(*server, TServerStatus::Error));
    EXPECT_EQ(server->GetStatus().errorCode, TServerStatus::DeviceServerError);
    // Both faults are reported together, the key before the certificate, so one start shows
    // everything that has to be corrected.
    EXPECT_EQ(server->GetStatus().errorText, "Invalid Private Key path, Invalid Certificate path");
    EXPECT_TRUE(PortOpen(webPort.Port())); // web servers still start
    clockMs += 4000000;
    QvTest::HoldStill(300);
    EXPECT_EQ(server->GetStatus().state, TServerStatus::Error); // no ladder for this error
    server->RequestStop();
    ASSERT_TRUE(Reaches(*server, TServerStatus::Stopped));
}

TEST_F(ServerTest, StartWarnings_EachRiskySettingLogsItsEvent)
{
    // Each case changes one thing on top of a base that logs no warning, which ties the event
    // found to that setting.
    struct Case
    {
        const char *name;
        std::function<void(Quorvel::Server::TQVSSettings &)> set;
        const char *event; // start of the expected event, "" for none
        int level;
    } const cases[] = {
        {"nothing risky", [](auto &s) { s.SetWebAuthAuthenticate(true); s.SetWebServerEnabled(false); }, "", 0},
        {"payload key too short", [](auto &s) { s.SetDevicePayloadKey("sixteen-chars-ab"); },
         "Device payload key is unreadable or too short", 1},
        {"payload key unreadable",
         [](auto &s) {
             s.SetDevicePayloadKey("a payload key of more than sixteen");
             QString stored = s.value("devicePayloadKey").toString();
             const int at = stored.size() - 3; // inside the tag: the key no longer reads
             // Picks a letter that differs from the stored one: 'A' becomes 'B', anything else
             // becomes 'A'. A fixed letter would leave the value intact whenever it was already
             // there.
             stored[at] = stored[at] == QLatin1Char('A') ? QLatin1Char('B') : QLatin1Char('A');
             s.setValue("devicePayloadKey", stored);
         },
         "Device payload key is unreadable or too short", 1},
        {"payload key not set", [](auto &s) { s.SetDevicePayloadKey(""); },
         "Device payload key is not set: enciphered device replies cannot be read. Set it as \"Device payload key\"", 2},
        {"shared key on a plain port", [](auto &s) { s.SetDeviceServerSharedKey("k3y"); },
         "Device shared key is set but the device port is not encrypted", 2},
        {"e-mail login without encryption",
         [](auto &s) {
             auto smtp = s.GetSMTPConfig();
             smtp.authenticate = true;
             smtp.encryption = 0;
             s.SetSMTPConfig(smtp);
             s.SetEmailEnabled(true);
         },
         "E-mail authentication is on without encryption", 2},
        {"web without authentication", [](auto &s) { s.SetWebAuthAuthenticate(false); s.SetWebServerEnabled(true); },
         "Web server is running without authentication", 2},
        {"Basic authentication on plain HTTP", [](auto &s) { s.SetWebServerEnabled(true); },
         "Web authentication is on over plain HTTP", 2},
    };
    for (const Case &c : cases) {
        // A new environment for each case keeps settings and log lines of earlier cases out. The
        // server is declared after it and so is destroyed first.
        QvTest::TServerTestEnv local;
        auto &s = *local.Settings();
        // Port 0 lets the system pick a free port, so the cases do not depend on the fixture's
        // reserved ones.
        s.SetDevicePort(0);
        s.SetWebServerPort(0);
        s.SetDevicePayloadKey("a payload key of more than sixteen");
        s.SetWebAuthAuthenticate(true);
        s.SetWebServerEnabled(false);
        // Applied after the base settings, so that the case can override them, and before the
        // server is built.
        c.set(s);
        TQVSServer server(local.Settings(), nullptr);
        server.RequestStart();
        ASSERT_TRUE(Reaches(server, TServerStatus::Running)) << c.name;
        // The log is read once, right after Running is reached, so the warnings have to be logged
        // before that state is reported.
        QStringList warnings = local.log.Lines();
        warnings.removeAll("3 Server Started");
        if (*c.event) {
            // Exactly one line is allowed, so a setting that sets off a second warning fails as
            // well.
            ASSERT_EQ(warnings.size(), 1) << c.name << ": " << warnings.join("\n").toStdString();
            // A log line starts with its level, for example "2 Web authentication is on over plain
            // HTTP".
            EXPECT_TRUE(warnings[0].startsWith(QStringLiteral("%1 %2").arg(c.level).arg(c.event)))
                << c.name << ": " << warnings[0].toStdString();
        } else {
            EXPECT_TRUE(warnings.isEmpty()) << c.name << ": " << warnings.join("\n").toStdString();
        }
    }
}

TEST_F(ServerTest, DailyJob_DeletesOldEventsOnlyWhileTheServerHoldsADatabase)
{
    env.Settings()->SetClearOldSystemEventLogs(true);
    env.Settings()->SetDaysToKeepSystemEventLogs(30);
    env.Settings()->SetEmailServerStatus(false);
    {
        auto db = env.Connect();
        // One row far too old and one on each side of the cut-off day, 14 and 16 February, so a
        // limit that is off by a day or more in either direction is noticed.
        for (const char *stamp : {"2024-01-01T10:00:00+01:00", "2024-02-14T10:00:00+01:00", "2024-02-16T10:00:00+01:00"})
            QvTest::RunSql(*db->GetBackend(), "INSERT INTO EventLog (timeStamp, event, type) VALUES (?, 'old', 'Error')",
                           {QString::fromLatin1(stamp)});
    }
    // Fixes the date the job counts back from. 2024 is a leap year, so 30 days before 16 March is
    // 15 February.
    seams.localClock = [] { return QDateTime(QDate(2024, 3, 16), QTime(12, 0)); };
    // Built by hand because Start() would request the start at once, and the job has to be run on
    // a stopped server first.
    auto server = std::make_unique<TQVSServer>(env.Settings(), nullptr, seams);
    server->RunDailyJob(); // stopped: nothing happens
    auto db = env.Connect();
    EXPECT_EQ(QvTest::Value(*db->GetBackend(), "SELECT count(*) FROM EventLog WHERE event = 'old'"), "3");

    server->RequestStart();
    ASSERT_TRUE(Reaches(*server, TServerStatus::Running));
    server->RunDailyJob();
    // Rows dated on or before 16 March minus 30 days (15 February) go, once
    // the store's writer has taken the deletion.
    const std::vector<std::string> kept{"2024-02-16T10:00:00+01:00"};
    EXPECT_TRUE(QvTest::WaitUntil(
        [&] { return QvTest::Rows(*db->GetBackend(), "SELECT timeStamp FROM EventLog WHERE event = 'old'") == kept; },
        10000));
}

// The stop's limit: 60 s unless the environment sets a shorter one; the
// database writer gives up a sixth of it before the end, so the threads
// end inside it.
TEST(ServerStopLimit, SixtySecondsUnlessSetShorterAndTheWriterGivesUpBeforeIt)
{
    struct Case
    {
        const char *setting;
        qint64 limitMs;
    };
    // The setting can only shorten the limit: 59999 is taken, 120000 is cut to 60000. Text that is
    // no number, zero and negative values fall back to 60000, and blanks around a number are
    // ignored.
    const Case cases[] = {{"", 60000},  {"abc", 60000},   {"0", 60000},   {"-5", 60000},
                          {"8000", 8000}, {" 8000 ", 8000}, {"59999", 59999}, {"120000", 60000}};
    for (const Case &c : cases)
        EXPECT_EQ(TQVSServer::StopLimitMs(c.setting), c.limitMs) << c.setting;
    EXPECT_EQ(TQVSServer::kStopLimitMs, 60000);
    // A sixth of 60000 is 10000, which leaves 50000; for 6000 it is 1000, which leaves 5000.
    EXPECT_EQ(TQVSServer::WriterGiveUpMs(60000), 50000);
    EXPECT_EQ(TQVSServer::WriterGiveUpMs(6000), 5000);
    EXPECT_EQ(TQVSServer::LockWaitMs(""), -1);
    // Text that is no number gives -1, which keeps it apart from a real wait such as 2000.
    EXPECT_EQ(TQVSServer::LockWaitMs("x"), -1);
    EXPECT_EQ(TQVSServer::LockWaitMs("2000"), 2000);
}

} // namespace
