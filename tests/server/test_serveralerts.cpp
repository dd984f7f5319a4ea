// Over-limit alerts of the server program across a device's reconnection
// and the program's end: while a slow receiver holds the alert of a
// device's first session, the device's new session stores none of the rows
// from that one on; a stop (SIGTERM) names the alerts it kept from going,
// whose records are then not stored, and neither a stop nor a kill
// (SIGKILL) loses an alert: after the next start every over-limit test has
// been alerted and every record is stored once.
#include "tests/server/programrun.h"
#include "tests/support/httprecorder.h"
#include "tests/support/simdeviceprocess.h"
#include "tests/support/testsupport.h"
#include "tests/support/waituntil.h"

#include <QRegularExpression>
#include <QSet>
#include <QStringList>

#include <gtest/gtest.h>

#include <csignal>
#include <ostream>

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
TEST_P(ServerAlertsTest, ReconnectionDuringASlowAlertThenTheEndLosesNoAlertAndStoresEveryRecordOnce)
{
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
    EXPECT_EQ(value(storedRecords), "0,1,2");
    EXPECT_EQ(slow.Requests().size(), 1);

    run.program->Signal(GetParam().signal);
    const int exitCode = run.program->WaitForExit();
    const QString log = run.program->Log();
    EXPECT_EQ(log.count(QStringLiteral("Failed to send HTTP alert")), 0) << log.toStdString();
    if (GetParam().signal == SIGTERM) {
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

INSTANTIATE_TEST_SUITE_P(Endings, ServerAlertsTest,
                         ::testing::Values(TEnding{"Sigterm", SIGTERM}, TEnding{"Sigkill", SIGKILL}),
                         [](const ::testing::TestParamInfo<TEnding> &info) { return std::string(info.param.name); });

} // namespace
