// The server's e-mail and alerts through its real notification manager and a
// real mail server: server events e-mailed by level as the event e-mail is
// built, the daily status report with the device counts of the running
// server, the over-limit alert senders, nothing sent while e-mail is
// disabled, and an HTTP alert to a dead endpoint turned into its Error event
// (itself e-mailed). Also the device secrets the server installs at start.
#include "comms/commsapi.h"
#include "comms/commsbase.h"
#include "data/deviceemailconfig.h"
#include "data/locationconfig.h"
#include "data/notificationconfig.h"
#include "foundation/qtnetops.h"
#include "notify/notificationmanager.h"
#include "notify/statusreportsource.h"
#include "server/devicecomms.h"
#include "server/devicemanager.h"
#include "server/qvsserver.h"
#include "server/serverlogger.h"
#include "server/servermail.h"
#include "tests/server/servertestenv.h"
#include "tests/support/httprecorder.h"
#include "tests/support/ports.h"
#include "tests/support/simdeviceprocess.h"
#include "tests/support/smtptestserver.h"
#include "tests/support/testsupport.h"
#include "tests/support/waituntil.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QTest>

#include <gtest/gtest.h>

using namespace Quorvel::Server;
using Quorvel::TLogRow;
using Quorvel::TSMTPConfig;
using Quorvel::Database::TDeviceConfig;
using Quorvel::Database::TDeviceEmailConfig;
using Quorvel::Database::TDeviceEmailConfigFull;
using Quorvel::Database::TLocationConfig;
using Quorvel::Database::TNotificationConfig;

namespace {

// Limit in milliseconds for the polled waits on server state, device counts and database rows. A
// wait that runs out fails the assertion around it.
constexpr int kWaitMs = 60000;
// The spaces matter: the simulator's command takes the key as one word, so the last test writes
// each space as %20 before sending it.
const char *const kPayloadKey = "payload key of the server test fleet";

// Turns the CRLF line ends of the mail into LF and trims both ends, so expected bodies can be
// written as plain "\n" text and a trailing line break does not count. A message without a body
// gives an empty string.
QString Body(const QJsonObject &message)
{
    return message.value("body").toString().replace("\r\n", "\n").trimmed();
}

// Builds a log row from its fields by position, so their order must stay as it is. The last one,
// "0", is the UTC offset: the row fixes its own instant and the zone given to a sender is not
// needed to read it.
TLogRow NormalTest(const QString &serial, const QString &result)
{
    TLogRow row;
    // The clock is read once for both date and time; two readings around midnight could pair the
    // old date with the new time.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    row.FromFields({now.date().toString(Qt::ISODate), now.time().toString("HH:mm:ss"), serial, "Normal Test",
                    "Test Successful", result, "Ada", "Lovelace", "", "", "", "0"});
    return row;
}

// The device name and location key come back in the alert's subject ("Door 1, Site A"). The e-mail
// and SMS addresses differ, so a test can tell by the recipient which sender a message came from.
TDeviceEmailConfigFull OverLimitConfig()
{
    TDeviceEmailConfig email;
    email.SetName("over limit");
    email.SetToAddresses({"supervisor@example.org"});
    email.SetSMSAddresses({"0400111222@sms.example.org"});
    TDeviceConfig device;
    device.SetId(7);
    device.SetDeviceName("Door 1");
    TLocationConfig location;
    location.SetKey("Site A");
    return TDeviceEmailConfigFull(email, device, location, QTimeZone::utc());
}

// Each test gets its own settings, mail server and simulator. A test changes the settings first
// and then calls StartServer, since several of them are expected to take effect at start.
class ServerMailTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        QString error;
        // The mail server starts first because its port goes into the SMTP account below. A
        // failure here makes the test framework skip the test body.
        ASSERT_TRUE(smtp.Start(QStringLiteral(QV_SOURCE_ROOT), {}, &error)) << error.toStdString();
        auto &s = *env.Settings();
        s.SetDevicePort(0); // the system chooses; the server reports it
        s.SetWebServerEnabled(false);
        s.SetWebAuthAuthenticate(true);
        s.SetDevicePayloadKey(kPayloadKey);
        s.SetEmailEnabled(true);
        // Off unless a test asks for it, so the message counts of the event tests cannot include a
        // status report. The tests that need it switch it on before StartServer.
        s.SetEmailServerStatus(false);
        TSMTPConfig account;
        account.address = "127.0.0.1";
        account.port = smtp.Port();
        account.authenticate = false;
        account.encryption = TSMTPConfig::EncryptionNone;
        account.fromAddress = "quorvel@example.org";
        s.SetSMTPConfig(account);
        Quorvel::TServerEventEmailConfig events;
        events.toAddresses = QStringList{"ops@example.org"};
        events.subject = "Site A server";
        // At 2, Error and Warning events are e-mailed and Information events are held back.
        events.eventLevel = 2;
        s.SetServerEventEmailConfig(events);
    }
    // Runs after failed assertions too. The devices go before the server they are connected to.
    // The server pointer is null where a test never started one or has reset it; a test that
    // already stopped its server comes through here again, and the wait then ends at once.
    void TearDown() override
    {
        sim.Stop();
        if (server) {
            server->RequestStop();
            EXPECT_TRUE(Reaches(TServerStatus::Stopped));
        }
    }

    void StartServer()
    {
        TServerSeams seams;
        seams.sessions.timings.defaultStepPeriodMs = 300; // sessions reach the log step soon
        server = std::make_unique<TQVSServer>(env.Settings(), nullptr, seams);
        server->RequestStart();
        ASSERT_TRUE(Reaches(TServerStatus::Running)) << env.log.Lines().join("\n").toStdString();
    }
    // Needs a server object. The state is sampled, so wait only for states the server stays in,
    // such as Running or Stopped; a brief one could pass between two polls.
    bool Reaches(int state) const
    {
        return QvTest::WaitUntil([&] { return server->GetStatus().state == state; }, kWaitMs);
    }
    void StartDevices(int count, const QStringList &commands = {})
    {
        // The settings hold port 0, so the real port is known only from the running server: call
        // StartServer before this.
        const quint16 port = server->GetDevicePort();
        ASSERT_NE(port, 0);
        // The reconnect delay is ten minutes, longer than the waits here, so a device dropped by a
        // test stays away. Otherwise a count that fell from 3 to 2 could climb back before it was
        // checked.
        ASSERT_TRUE(sim.Start({"--connect", QStringLiteral("localhost:%1").arg(port), "--count",
                               QString::number(count), "--reconnect-ms", "600000"}))
            << sim.Error().toStdString();
        for (const QString &command : commands)
            sim.Ok(command);
    }
    // Waits for exactly n, so it serves for falling counts as well as rising ones. The manager is
    // fetched at each poll and may be null, which counts as not there yet.
    static bool ConnectedDevices(int n)
    {
        return QvTest::WaitUntil(
            [n] {
                const auto manager = GetDeviceManager();
                return manager && manager->GetConnectedDeviceCount() == n;
            },
            kWaitMs);
    }
    // Returns the value as text, so callers compare with "1" or "3" and not with numbers.
    std::string Db(const QString &sql) const
    {
        auto db = env.Connect();
        return QvTest::Value(*db->GetBackend(), sql);
    }

    // The order of these members matters: they are destroyed from last to first, so the simulator
    // and the server go before the mail server and the settings that the server was given.
    QvTest::TServerTestEnv env;
    QvTest::TSmtpTestServer smtp;
    std::unique_ptr<TQVSServer> server;
    QvTest::TSimDeviceProcess sim;
};

TEST_F(ServerMailTest, EventsAtOrAboveTheLevelReachTheMailboxAsTheEventEmail)
{
    StartServer();
    // Logged before the other two on purpose: if it were e-mailed, it would take the place of the
    // Error as message 1.
    LogServerEvent(TServerEvent("Routine information", EventLevelInformation));
    LogServerEvent(TServerEvent("Device connection unstable, resetting", EventLevelError, QDateTime(), "12345678"));
    LogServerEvent(TServerEvent("Device has stopped communicating, forcing disconnect", EventLevelWarning));

    ASSERT_TRUE(smtp.WaitForMessage(2)) << env.log.Lines().join("\n").toStdString();
    const QJsonObject error = smtp.Message(1);
    EXPECT_EQ(error.value("mail_from").toString(), "quorvel@example.org");
    EXPECT_EQ(error.value("rcpt_tos").toArray(), QJsonArray{"ops@example.org"});
    EXPECT_EQ(error.value("subject").toString(), "Site A server");
    // The device serial gets a line of its own, and the comma of the logged text arrives as a
    // semicolon. The Warning below has no serial and so no such line.
    EXPECT_EQ(Body(error), "Error:\n12345678-\nDevice connection unstable; resetting");
    EXPECT_EQ(Body(smtp.Message(2)), "Warning:\nDevice has stopped communicating; forcing disconnect");

    // Information events ("Server Started", "Server Shutdown" and the one
    // above) are below the level: nothing else arrives.
    server->RequestStop();
    // The server has to be fully stopped before the count below means anything, as its shutdown
    // logs an event too.
    ASSERT_TRUE(Reaches(TServerStatus::Stopped));
    server.reset();
    LogServerEvent(TServerEvent("After the run", EventLevelError)); // no context: nowhere to go
    EXPECT_EQ(smtp.StoredCount(), 2);
}

TEST_F(ServerMailTest, LoggerWhoseDatabaseCannotOpenStillLogsAndEmails)
{
    // Removes the hand-made context on every way out, including an early return from a failed
    // assertion, so that it cannot reach the next test.
    struct TContextGuard
    {
        ~TContextGuard() { DeleteServerContext(); }
    } guard;
    Quorvel::InstallQtNetOps(); // the server object does this when it is built
    // No server runs in this test, so the context is put together by hand. The logger's database
    // path lies in a folder that does not exist, while its event e-mail settings are the usual
    // ones.
    CreateServerContext(MakeNotificationManager(true),
                        std::make_shared<TServerLogger>(env.Profile("no/such/folder/qvs.db"),
                                                        env.Settings()->GetServerEventEmailConfig()),
                        nullptr);
    LogServerEvent(TServerEvent("Lost connection to database, unable to reopen", EventLevelError));
    ASSERT_TRUE(smtp.WaitForMessage(1));
    EXPECT_EQ(Body(smtp.Message(1)), "Error:\nLost connection to database; unable to reopen");
    // The whole list is compared: the event is logged exactly once, with its level in front (1 is
    // Error), and no other line is added.
    EXPECT_EQ(env.log.Lines(), QStringList{"1 Lost connection to database; unable to reopen"});
}

TEST_F(ServerMailTest, DailyStatusEmailShowsTheDeviceCountsOfTheRunningServer)
{
    env.Settings()->SetEmailServerStatus(true);
    StartServer();
    StartDevices(3);
    ASSERT_TRUE(ConnectedDevices(3));
    // The dropped device still counts as enabled but no longer as connected, which is what gives
    // "2 / 3" in the report.
    sim.Ok("drop #0");
    ASSERT_TRUE(ConnectedDevices(2));

    server->RunDailyJob(); // waits for the send
    ASSERT_TRUE(smtp.WaitForMessage(1));
    const QJsonObject status = smtp.Message(1);
    EXPECT_EQ(status.value("subject").toString(), "Quorvel Server Status Report");
    EXPECT_EQ(status.value("rcpt_tos").toArray(), QJsonArray{"ops@example.org"});
    const QString body = status.value("body").toString();
    EXPECT_TRUE(body.contains("<td>Connected Devices:</td><td>2 / 3</td>")) << body.toStdString();
    EXPECT_TRUE(body.contains("Some Quorvels are offline"));

    // Once the server has stopped, the report no longer reaches its devices.
    server->RequestStop();
    ASSERT_TRUE(Reaches(TServerStatus::Stopped));
    // The report source outlives the stop and can still be asked; it answers with zeros. The
    // server object itself still exists at this point.
    EXPECT_EQ(GetStatusReportSource()->GetConnectedDeviceCount(), 0);
    EXPECT_EQ(GetStatusReportSource()->GetEnabledDeviceCount(), 0);
}

TEST_F(ServerMailTest, OverLimitSendersDeliverThroughTheServersManager)
{
    QvTest::THttpRecorder receiver(200);
    StartServer();
    const TLogRow row = NormalTest("12345678", "0.080");
    QString error;
    EXPECT_TRUE(SendOverLimitEmail(row, OverLimitConfig(), true, &error)) << error.toStdString();
    // On success the e-mail sender leaves a text here, while the HTTP sender below leaves it
    // empty. Success must therefore be read from the return value, not from an empty error.
    EXPECT_EQ(error, "Sent Successfully");
    EXPECT_TRUE(SendOverLimitSMSEmail(row, OverLimitConfig(), &error)) << error.toStdString();
    TNotificationConfig http;
    http.SetUrl(QStringLiteral("http://127.0.0.1:%1/alert").arg(receiver.Port()));
    http.SetMessage("serial={{DeviceSerial}}");
    // An invalid zone is enough here because the row carries its own offset.
    EXPECT_TRUE(SendHTTPAlert(row, http, QTimeZone(), &error)) << error.toStdString();
    EXPECT_EQ(error, "");

    ASSERT_TRUE(smtp.WaitForMessage(2));
    // The "(Follow Up)" ending comes from the true passed to SendOverLimitEmail.
    EXPECT_EQ(smtp.Message(1).value("subject").toString().toStdString(), "Quorvel Over Limit, Door 1, Site A (Follow Up)");
    EXPECT_EQ(smtp.Message(1).value("rcpt_tos").toArray(), QJsonArray{"supervisor@example.org"});
    // The subject must be present and null: a missing key would read as undefined, for which
    // isNull() is false.
    EXPECT_TRUE(smtp.Message(2).value("subject").isNull());
    EXPECT_EQ(smtp.Message(2).value("body_type").toString(), "text/plain");
    EXPECT_EQ(smtp.Message(2).value("rcpt_tos").toArray(), QJsonArray{"0400111222@sms.example.org"});
    // A record without a UTC offset is read in its device's zone.
    TLogRow unzoned;
    unzoned.FromFields({"2024-07-01", "12:00:00", "12345678", "Normal Test", "Test Successful", "0.080", "Ada",
                        "Lovelace", "", "", "", ""});
    http.SetMessage("at={{DTSecondsSinceEpochUTC}}");
    // New York is four hours behind UTC in July, so 12:00 there is 16:00 UTC, or 1719849600.
    // Winter time would give 17:00, 3600 seconds more.
    EXPECT_TRUE(SendHTTPAlert(unzoned, http, QTimeZone("America/New_York"), &error)) << error.toStdString();

    // Checked fatally because the lines below index into the list.
    ASSERT_EQ(receiver.Requests().size(), 2);
    EXPECT_EQ(receiver.Requests()[0].body, "serial=12345678");
    EXPECT_EQ(receiver.Requests()[1].body, "at=1719849600"); // 16:00 UTC
}

TEST_F(ServerMailTest, EmailDisabledSendsNothing)
{
    env.Settings()->SetEmailEnabled(false);
    // The report is switched on so that only the disabled e-mail can be what holds it back.
    env.Settings()->SetEmailServerStatus(true);
    QvTest::THttpRecorder receiver(200);
    StartServer();
    ASSERT_TRUE(GetNotificationManager());
    // The manager exists although it is disabled, so the senders below get a refusal with its
    // text. The one switch covers HTTP alerts as well as e-mail.
    EXPECT_FALSE(GetNotificationManager()->IsEnabled());

    LogServerEvent(TServerEvent("Device has been disconnected too long", EventLevelError, QDateTime(), "12345678"));
    server->RunDailyJob();
    const TLogRow row = NormalTest("12345678", "0.080");
    QString error;
    EXPECT_FALSE(SendOverLimitEmail(row, OverLimitConfig(), false, &error));
    EXPECT_EQ(error, TNotificationManager::kDisabledText);
    EXPECT_FALSE(SendOverLimitSMSEmail(row, OverLimitConfig(), &error));
    EXPECT_EQ(error, TNotificationManager::kDisabledText);
    TNotificationConfig http;
    http.SetUrl(QStringLiteral("http://127.0.0.1:%1/alert").arg(receiver.Port()));
    EXPECT_FALSE(SendHTTPAlert(row, http, QTimeZone(), &error));
    EXPECT_EQ(error, TNotificationManager::kDisabledText);

    // Refusals are answered at once: nothing is queued that could arrive later.
    EXPECT_EQ(smtp.StoredCount(), 0);
    EXPECT_TRUE(receiver.Requests().isEmpty());
}

TEST_F(ServerMailTest, HttpAlertToADeadEndpointBecomesItsErrorEvent)
{
    const QvTest::TClosedPort dead;
    const quint16 deadPort = dead.Port();
    {
        auto db = env.Connect();
        TNotificationConfig http;
        http.SetName("dead hook");
        http.SetUrl(QStringLiteral("http://127.0.0.1:%1/alert").arg(deadPort));
        http.SetMessage("{{DeviceSerial}}");
        http.SetAlwaysSend(true);
        ASSERT_TRUE(db->SaveItem(http).IsOk());
        // The default of -1 marks a name that was not found, which the next check turns into a
        // failure before the id is used.
        const qint64 id = db->GetKeyIdMap(TNotificationConfig()).key("dead hook", -1);
        ASSERT_GE(id, 0);
        // The alert is tied to the default location, as the simulated device is given no location
        // of its own.
        QvTest::RunSql(*db->GetBackend(), "UPDATE Location SET NotificationConfigID = ? WHERE DefaultConfig = 1",
                       {QString::number(id)});
    }
    StartServer();
    StartDevices(1, {"log all add 1"});

    const QString event = "Failed to send HTTP alert - HTTP Error: Connection refused";
    ASSERT_TRUE(QvTest::WaitUntil([&] { return env.log.Count(event) >= 1; }, kWaitMs))
        << env.log.Lines().join("\n").toStdString();
    EXPECT_TRUE(env.log.Lines().filter(event).first().startsWith("1 ")); // level Error
    // Polled, because the event's database row may come later than its log line. The count must be
    // exactly 1.
    EXPECT_TRUE(QvTest::WaitUntil([&] { return Db("SELECT count(*) FROM EventLog WHERE type = 'Error' AND event = '"
                                                + event + "'") == "1"; },
                                kWaitMs));
    ASSERT_TRUE(smtp.WaitForMessage(1));
    EXPECT_EQ(Body(smtp.Message(1)), "Error:\n" + event);
    // The record itself is stored all the same (after its alerts, so it may
    // come a moment after the error).
    EXPECT_TRUE(QvTest::WaitUntil([&] { return Db("SELECT count(*) FROM DeviceLogs") == "1"; }, kWaitMs))
        << Db("SELECT count(*) FROM DeviceLogs");
}

TEST_F(ServerMailTest, DeviceSecretsComeFromTheSettingsAtStart)
{
    Quorvel::TLoginAnswerConstants constants;
    constants.configured = true;
    constants.multiply = 31;
    constants.add = 7;
    constants.xorMask = 0x5A5A;
    env.Settings()->SetFactoryLoginConstants(constants);
    env.Settings()->SetPasswordLoginConstants(constants);
    // The payload key and login constants are process-wide. They are cleared before the start, so
    // that what works below can only come from the settings the server installs.
    Quorvel::SetDevicePayloadKey(QByteArray());
    Quorvel::TCommsAPI::SetLoginConstants({}, {});
    StartServer();

    // Enciphered log replies are read with the settings' payload key.
    StartDevices(1, {QStringLiteral("set all payloadkey=%1 encrypt=on").arg(QString(kPayloadKey).replace(" ", "%20")),
                     "log all add 3"});
    EXPECT_TRUE(QvTest::WaitUntil([&] { return Db("SELECT count(*) FROM DeviceLogs") == "3"; }, kWaitMs))
        << Db("SELECT count(*) FROM DeviceLogs");
    EXPECT_TRUE(sim.Requests().filter("downloadInternal").size() >= 1);

    // Logins answer with the settings' constants.
    QvTest::TSimDeviceProcess listening;
    // This simulator listens and the test connects to it as the client; 0 lets the system choose
    // the port, read back below.
    ASSERT_TRUE(listening.Start({"--listen", "0", "--count", "1"})) << listening.Error().toStdString();
    // The login values repeat the constants set above in decimal: 0x5A5A is 23130. The password
    // must match the one given to the client settings.
    listening.Ok("set all login=31,7,23130 password=1234 loginkey=4321");
    Quorvel::TCommsAPI api;
    Quorvel::TCommsManagerSettings settings = api.GetConfig();
    settings.SetHostAndPort(QStringLiteral("127.0.0.1:%1").arg(listening.Port()));
    settings.SetPassword("1234");
    ASSERT_TRUE(api.SetConfig(settings));
    ASSERT_TRUE(api.OpenConnectionBlocking());
    EXPECT_TRUE(api.Login());
    // Cleared again so that later tests in this process do not inherit these constants.
    Quorvel::TCommsAPI::SetLoginConstants({}, {});
}

} // namespace
