// Over-limit alerts of the server program across a device's reconnection
// and the program's end: while a slow receiver holds the alert of a
// device's first session, the device's new session stores none of the rows
// from that one on; a stop (SIGTERM) names the alerts it kept from going,
// whose records are then not stored, and neither a stop nor a kill
// (SIGKILL) loses an alert: after the next start every over-limit test has
// been alerted and every record is stored once. A receiver that trickles
// its reply holds no device's records past the bound of each alert.
#include "tests/server/programrun.h"
#include "tests/support/httprecorder.h"
#include "tests/support/simdeviceprocess.h"
#include "tests/support/testsupport.h"
#include "tests/support/waituntil.h"

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QSet>
#include <QStringList>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <ostream>
#include <string>

namespace {

constexpr int kGroups = 10; // each three tests below the limit, then one over it

struct TEnding
{
    const char *name;
    int signal;
};

void PrintTo(const TEnding &ending, std::ostream *out)
{
    *out << ending.name;
}

class ServerAlertsTest : public ::testing::TestWithParam<TEnding>
{
};

// A reconnected device's new session stored the rows whose alerts its first
// session was still sending, so the stop's "read and alerted again after
// the next start" was untrue and those alerts were lost; a kill lost them
// the same way.
//
// The receiver holds the first session's alert only up to the alert's own
// bound (30 s from connecting). On a machine so busy that the new session's
// two passes take longer, the alert has ended before the end comes and the
// case is not shown: *shown is then false and the caller tries again on a
// fresh server.
void ReconnectDuringASlowAlertThenEnd(int signal, bool *shown)
{
    *shown = false;
    QvTest::TProgramRun run;
    QvTest::THttpRecorder slow(QvTest::THttpRecorder::kHeldOpen);
    run.env.Settings()->SetWebAuthAuthenticate(false);
    run.env.Settings()->SetEmailEnabled(true); // the notification manager sends HTTP alerts too
    auto db = run.env.Connect();
    const auto value = [&](const QString &sql) { return QvTest::Value(*db->GetBackend(), sql); };
    const QString storedRecords =
        QStringLiteral("SELECT group_concat(recordNo) FROM (SELECT recordNo FROM DeviceLogs ORDER BY recordNo)");
    QvTest::AddHttpAlert(*db->GetBackend(), slow.Port());
    QvTest::TSimDeviceProcess sim; // connects again 200 ms after a cut
    ASSERT_TRUE(sim.Start({"--connect", QStringLiteral("localhost:%1").arg(run.devicePort), "--count", "1",
                           "--reconnect-ms", "200"}))
        << sim.Error().toStdString();
    // Ten seconds between the groups: each alert's body names its own test.
    for (int group = 0; group < kGroups; ++group) {
        const int age = (kGroups - group) * 10;
        sim.Ok(QStringLiteral("log #0 add 3 result=0.000 name=Ann,Smith age=%1").arg(age + 5));
        sim.Ok(QStringLiteral("log #0 add 1 result=0.100 name=Ben,Jones age=%1").arg(age));
    }
    ASSERT_TRUE(run.Start()) << run.Log();
    // The first session's first alert (record 3) waits for the receiver,
    // and the device's connection is cut.
    ASSERT_TRUE(QvTest::WaitUntil([&] { return !slow.Requests().isEmpty(); }, 60000)) << run.Log();
    sim.Ok("requests #0 clear");
    sim.Ok("drop #0");
    // Two passes of the new session: the first stores what it may, the
    // second asks for what follows it.
    const auto batches = [&] { return sim.Requests().filter(QStringLiteral("size=20")); };
    ASSERT_TRUE(QvTest::WaitUntil([&] { return batches().size() >= 2; }, 60000))
        << sim.Requests().join(' ').toStdString() << "\n" << run.Log();
    const QString boundReached = QStringLiteral("no whole reply within");
    if (run.program->Log().contains(boundReached))
        return;
    EXPECT_EQ(value(storedRecords), "0,1,2");
    EXPECT_EQ(slow.Requests().size(), 1);

    run.program->Signal(signal);
    const int exitCode = run.program->WaitForExit();
    const QString log = run.program->Log();
    if (log.contains(boundReached))
        return; // the bound passed between the look above and the signal
    *shown = true;
    EXPECT_EQ(log.count(QStringLiteral("Failed to send HTTP alert")), 0) << log.toStdString();
    if (signal == SIGTERM) {
        EXPECT_EQ(exitCode, 0) << log.toStdString();
        // The alerts named are those of the first session's batch, and none
        // of their records is stored.
        const QRegularExpression stopped(QStringLiteral(
            "Stopped before these alerts of device 10000001 could be sent; their records are read and alerted "
            "again after the next start: ([^\n]*)"));
        EXPECT_EQ(log.count(stopped), 1) << log.toStdString();
        EXPECT_EQ(stopped.match(log).captured(1).toStdString(),
                  "HTTP alert of record 3; HTTP alert of record 7; HTTP alert of record 11; HTTP alert of record 15; "
                  "HTTP alert of record 19");
    }
    EXPECT_EQ(value(storedRecords), "0,1,2");

    // The next start reads the records again and alerts every over-limit one.
    QvTest::THttpRecorder receiver(200);
    QvTest::RunSql(*db->GetBackend(), "UPDATE NotificationConfig SET url = ?",
                   {QStringLiteral("http://127.0.0.1:%1/alert").arg(receiver.Port())});
    ASSERT_TRUE(run.Start()) << run.Log();
    const auto alerted = [&] {
        QSet<QByteArray> bodies;
        for (const QvTest::TRecordedRequest &request : receiver.Requests())
            bodies.insert(request.body);
        return bodies.size();
    };
    EXPECT_TRUE(QvTest::WaitUntil([&] { return alerted() == kGroups; }, 60000)) << alerted() << "\n" << run.Log();
    EXPECT_TRUE(QvTest::WaitUntil([&] { return value("SELECT count(*) FROM DeviceLogs") == "40"; }, 60000))
        << value(storedRecords);
    EXPECT_EQ(value("SELECT count(DISTINCT recordNo) FROM DeviceLogs"), "40");
    run.program->Signal(SIGTERM);
    EXPECT_EQ(run.program->WaitForExit(), 0) << run.Log();
}

TEST_P(ServerAlertsTest, ReconnectionDuringASlowAlertThenTheEndLosesNoAlertAndStoresEveryRecordOnce)
{
    bool shown = false;
    for (int attempt = 1; attempt <= 3 && !shown && !HasFatalFailure(); ++attempt) {
        ReconnectDuringASlowAlertThenEnd(GetParam().signal, &shown);
        if (!shown)
            std::printf("attempt %d: the held alert reached its bound before the end came\n", attempt);
    }
    EXPECT_TRUE(shown) << "the held alert reached its bound before the end in every attempt";
}

INSTANTIATE_TEST_SUITE_P(Endings, ServerAlertsTest,
                         ::testing::Values(TEnding{"Sigterm", SIGTERM}, TEnding{"Sigkill", SIGKILL}),
                         [](const ::testing::TestParamInfo<TEnding> &info) { return std::string(info.param.name); });

struct TTrickle
{
    const char *name;
    int mode; // of the receiver
};

void PrintTo(const TTrickle &trickle, std::ostream *out)
{
    *out << trickle.name;
}

class TricklingReceiverTest : public ::testing::TestWithParam<TTrickle>
{
};

// A receiver that sent its head at once and then a byte of its body a
// second (or a chunk stream that never ended) held the alert for hours, and
// with it the one notification worker: no row of its device from that
// alert on was stored, and another location's device, whose receiver
// answers at once, had none of its alerts sent and none of its rows stored.
TEST_P(TricklingReceiverTest, EachAlertEndsWithinItsBoundAndBothDevicesRecordsAreStoredOnce)
{
    QvTest::TProgramRun run;
    QvTest::THttpRecorder trickling(GetParam().mode);
    QvTest::THttpRecorder healthy(200);
    run.env.Settings()->SetWebAuthAuthenticate(false);
    run.env.Settings()->SetEmailEnabled(true);
    auto db = run.env.Connect();
    auto &b = *db->GetBackend();
    const auto value = [&](const QString &sql) { return QvTest::Value(b, sql); };
    // The default location alerts the trickling receiver; device 10000002
    // is in a second location, which alerts the healthy one.
    QvTest::AddHttpAlert(b, trickling.Port());
    QvTest::RunSql(b, "INSERT INTO NotificationConfig (name, url, method, headers, message, resultLimit, alwaysSend) "
                      "VALUES ('north', ?, 'POST', 'Content-Type: text/plain', "
                      "'serial={{DeviceSerial}} t={{DTSecondsSinceEpochUTC}}', '0.080 g/210L', 0)",
                   {QStringLiteral("http://127.0.0.1:%1/alert").arg(healthy.Port())});
    QvTest::RunSql(b, "INSERT INTO Location (name, NotificationConfigID, DefaultConfig) "
                      "VALUES ('North', (SELECT max(NotificationConfigID) FROM NotificationConfig), 0)");
    QvTest::RunSql(b, "INSERT INTO Devices (serial, connected, State) VALUES ('10000002', 0, 0)");
    QvTest::RunSql(b, "INSERT INTO DeviceConfigs (DevicesID, LocationID) VALUES ((SELECT DevicesID FROM Devices "
                      "WHERE serial = '10000002'), (SELECT max(LocationID) FROM Location))");
    QvTest::TSimDeviceProcess sim;
    ASSERT_TRUE(sim.Start({"--connect", QStringLiteral("localhost:%1").arg(run.devicePort), "--count", "2"}))
        << sim.Error().toStdString();
    // Each device: eight tests, two of them over the limit.
    for (const char *device : {"#0", "#1"}) {
        for (int group = 0; group < 2; ++group) {
            const int age = (2 - group) * 10;
            sim.Ok(QStringLiteral("log %1 add 3 result=0.000 name=Ann,Smith age=%2").arg(device).arg(age + 5));
            sim.Ok(QStringLiteral("log %1 add 1 result=0.100 name=Ben,Jones age=%2").arg(device).arg(age));
        }
    }
    ASSERT_TRUE(run.Start()) << run.Log();
    ASSERT_TRUE(QvTest::WaitUntil([&] { return !trickling.Requests().isEmpty(); }, 60000)) << run.Log();
    QElapsedTimer sinceFirstAlert;
    sinceFirstAlert.start();
    // From the first alert on: the trickled ones each fail at their bound
    // (30 s), the other location's go between them. The state shows only
    // once both have ended, so the wait is bounded as a child program's.
    const auto stored = [&] { return value("SELECT count(*) FROM DeviceLogs"); };
    const QString failed = QStringLiteral("Failed to send HTTP alert - HTTP Error: Operation canceled (no whole reply "
                                          "within 30 s)");
    EXPECT_TRUE(QvTest::WaitUntil(
        [&] { return stored() == "16" && run.program->Log().count(failed) == 2; }, QvTest::kHangMs))
        << stored() << "\n" << run.Log();
    const qint64 storedMs = sinceFirstAlert.elapsed();
    std::printf("all 16 records stored %lld ms after the first alert\n", static_cast<long long>(storedMs));
    RecordProperty("stored_after_first_alert_ms", std::to_string(storedMs));
    EXPECT_EQ(value("SELECT count(*) FROM (SELECT DISTINCT DevicesID, recordNo FROM DeviceLogs)"), "16");
    EXPECT_EQ(value("SELECT count(DISTINCT DevicesID) FROM DeviceLogs"), "2");
    EXPECT_EQ(trickling.Requests().size(), 2);
    ASSERT_EQ(healthy.Requests().size(), 2);
    for (const QvTest::TRecordedRequest &request : healthy.Requests())
        EXPECT_TRUE(request.body.startsWith("serial=10000002 ")) << request.body.toStdString();
    const QString log = run.program->Log();
    EXPECT_EQ(log.count(failed), 2) << log.toStdString();
    run.program->Signal(SIGTERM);
    EXPECT_EQ(run.program->WaitForExit(), 0) << run.Log();
}

INSTANTIATE_TEST_SUITE_P(Receivers, TricklingReceiverTest,
                         ::testing::Values(TTrickle{"TrickledBody", QvTest::THttpRecorder::kTrickledBody},
                                           TTrickle{"EndlessChunks", QvTest::THttpRecorder::kHeldOpen}),
                         [](const ::testing::TestParamInfo<TTrickle> &info) { return std::string(info.param.name); });

} // namespace
