// The session poller against the simulated device over real connections and
// a real SQLite file: the requests of a first and a later pass, clock keeping
// (whole seconds off, the hourly check, daylight-saving and zone changes),
// the test log with photos stored exactly once (also across dropped
// connections, a device clock days ahead, a server killed in the middle of
// a sync and a ring reset after records that do not read), and the
// over-limit alerts a log pass raises. Step periods are shortened and the sessions' clock is
// moved through the session's seams, so minutes and hours pass at once.
#include "data/readpool.h"
#include "data/svsdatabase.h"
#include "server/devicecomms.h"
#include "server/devicemanager.h"
#include "server/deviceserver.h"
#include "server/ethernetserver.h"
#include "server/serverlogger.h"
#include "foundation/qtnetops.h"
#include "server/servermail.h"
#include "tests/support/httprecorder.h"
#include "tests/support/ports.h"
#include "tests/support/smtptestserver.h"
#include "tests/support/tickpump.h"
#include "tests/server/serverprocess.h"
#include "tests/server/sessiontestbase.h"
#include "tests/server/servertestenv.h"
#include "tests/support/simdeviceprocess.h"
#include "tests/support/testsupport.h"
#include "tests/support/waituntil.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QTest>
#include <QTimeZone>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

using namespace Quorvel::Server;

namespace {

constexpr int kWaitMs = 60000;
const QString kSerial = QStringLiteral("10000001");

// The sessions' clock offset, shared with the device manager's clock so that
// both see the same "now".
std::atomic<qint64> g_offsetMs{0};

void MoveServerClock(qint64 ms)
{
    ms -= ms % 1000;  // whole seconds, as the device clock moves
    g_offsetMs = ms;
}

QDateTime ServerNow()
{
    return QDateTime::currentDateTime().addMSecs(g_offsetMs);
}

/** The device clock offset (seconds from this machine's local time, as the
 *  simulator counts it) that makes the device's wall clock show the wall
 *  time of `zone` at the server's now, plus `extraSecs`. */
qint64 DeviceOffsetFor(const QTimeZone &zone, qint64 extraSecs)
{
    const QDateTime wall = ServerNow().toTimeZone(zone);
    const QDateTime asLocal(wall.date(), wall.time(), Qt::LocalTime);
    return QDateTime::currentDateTime().secsTo(asLocal) + extraSecs;
}

/** Date and time sent with "config.cgi?dateTime&d=…&t=…": each field is a
 *  BCD number written in decimal. */
QDateTime SentDateTime(const QString &request)
{
    const QString d = request.section(QStringLiteral("&d="), 1).section(QLatin1Char('&'), 0, 0);
    const QString t = request.section(QStringLiteral("&t="), 1).section(QLatin1Char('&'), 0, 0);
    const QString dh = QString::number(d.toUInt(), 16).rightJustified(6, QLatin1Char('0'));
    const QString th = QString::number(t.toUInt(), 16).rightJustified(6, QLatin1Char('0'));
    return QDateTime(QDate(2000 + dh.left(2).toInt(), dh.mid(2, 2).toInt(), dh.right(2).toInt()),
                     QTime(th.left(2).toInt(), th.mid(2, 2).toInt(), th.right(2).toInt()));
}

struct TAlertCall
{
    std::string kind;  // "http", "email", "followup" or "sms"
    int recordNo;
    std::string person;
    bool operator==(const TAlertCall &o) const
    {
        return kind == o.kind && recordNo == o.recordNo && person == o.person;
    }
};

std::ostream &operator<<(std::ostream &out, const TAlertCall &call)
{
    return out << call.kind << ":" << call.recordNo << ":" << call.person;
}

class PollerTest : public QvTest::TSessionTestBase
{
protected:
    PollerTest()
    {
        sessions.timings.defaultStepPeriodMs = 300;
        sessions.clock = [] { return ServerNow(); };
    }
    ~PollerTest() override
    {
        sim.Stop();
        server.reset();
        MoveServerClock(0);
    }

    /** Starts the simulated device; it keeps trying to connect until the
     *  server listens, so its state can be set up before that. */
    void StartDevice(const QStringList &extra = {})
    {
        QStringList args{"--connect", QStringLiteral("localhost:%1").arg(port), "--reconnect-ms", "200",
                         "--count", "1", "--serial", kSerial};
        ASSERT_TRUE(sim.Start(args + extra)) << sim.Error().toStdString();
    }
    /** Sets the device clock to the device zone's wall time plus extraSecs. */
    void SetDeviceClock(qint64 extraSecs, const QTimeZone &zone = QTimeZone())
    {
        sim.Ok(QStringLiteral("set #0 offset=%1").arg(DeviceOffsetFor(zone.isValid() ? zone : env.Zone(), extraSecs)));
    }
    void StartServer(std::shared_ptr<TNotificationManager> notifications = nullptr)
    {
        Quorvel::Server::TDeviceManager::TClocks clocks;
        clocks.now = [] { return ServerNow(); };
        TSessionTestBase::StartServer(false, {}, clocks, std::move(notifications));
    }

    /** E-mail (report and SMS addresses) and HTTP configurations on the
     *  default location. */
    void Configure(const QString &emailLimit, const QString &httpLimit, bool alwaysSend,
                   const QString &to = "desk@example.com", const QString &sms = "5550100@sms.example.com",
                   const QString &url = "http://127.0.0.1:9/alert", const QString &message = "{}")
    {
        auto db = env.Connect();
        auto &b = *db->GetBackend();
        QvTest::RunSql(b, "INSERT INTO EmailConfig (fromAddress, toAddresses, SMSAddress, subject, message, "
                          "resultLimit, Name) VALUES ('qvs@example.com', ?, ?, 'Over limit', 'See report', ?, 'desk')",
                       {to, sms, emailLimit});
        QvTest::RunSql(b, "INSERT INTO NotificationConfig (name, url, method, headers, message, resultLimit, "
                          "alwaysSend) VALUES ('hook', ?, 'POST', 'Content-Type: application/json', ?, ?, ?)",
                       {url, message, httpLimit, alwaysSend ? 1 : 0});
        QvTest::RunSql(b, "UPDATE Location SET EmailConfigID = (SELECT max(EmailConfigID) FROM EmailConfig), "
                          "NotificationConfigID = (SELECT max(NotificationConfigID) FROM NotificationConfig) "
                          "WHERE DefaultConfig = 1");
    }

    /** The request targets the device received, without the leading "/". */
    QStringList Requests()
    {
        QStringList list = sim.Requests();
        for (QString &r : list)
            if (r.startsWith(QLatin1Char('/')))
                r.remove(0, 1);
        return list;
    }
    QStringList RequestsContaining(const QString &text) { return Requests().filter(text); }
    /** Connections the device has opened so far (attempts included). */
    int Connections()
    {
        return sim.Ok("state #0").section(QStringLiteral("connections="), 1).section(QLatin1Char(' '), 0, 0).toInt();
    }
    bool WaitRequests(const QString &text, int count)
    {
        return QvTest::WaitUntil([&] { return RequestsContaining(text).size() >= count; }, kWaitMs);
    }

    /** Rows stored for the device, rows stored twice, and photos. */
    std::string LogCounts()
    {
        return Db("SELECT count(*) FROM DeviceLogs") + " rows, "
               + Db("SELECT count(*) FROM (SELECT recordNo, date, time FROM DeviceLogs "
                    "GROUP BY recordNo, date, time HAVING count(*) > 1)")
               + " twice, " + Db("SELECT count(*) FROM DeviceImages") + " photos, "
               + Db("SELECT count(*) FROM (SELECT filename FROM DeviceImages GROUP BY filename "
                    "HAVING count(*) > 1)")
               + " photos twice";
    }
    bool WaitLogCounts(const std::string &expected)
    {
        return QvTest::WaitUntil([&] { return LogCounts() == expected; }, kWaitMs);
    }
    /** A device whose 25 records do not read and the server, until the
     *  server has skipped them (no marker: nothing stored). */
    void StartOnAnUnreadableRun()
    {
        StartDevice();
        SetDeviceClock(0);
        // A first name with a comma of its own gives each line a field too many.
        sim.Ok("log #0 add 25 name=O'Brien%2C%20Sr.,Smith");
        StartServer();
        ASSERT_TRUE(QvTest::WaitUntil(
            [&] { return env.log.Count("Test log records 20-24 could not be read") == 1; }, kWaitMs))
            << env.log.Lines().join("\n").toStdString();
    }
    void SetDefaultLocationZone(const QByteArray &zoneId)
    {
        auto db = env.Connect();
        QvTest::RunSql(*db->GetBackend(), "UPDATE Location SET Timezone = ? WHERE DefaultConfig = 1",
                       {QString::fromLatin1(zoneId)});
    }

};

TEST_F(PollerTest, FirstPassThenLaterPassesRequestWhatTheDeviceHas)
{
    StartDevice();
    SetDeviceClock(0);
    // 25 records; every fifth names a photo (records 4, 9, 14, 19 and 24).
    sim.Ok("log #0 add 25 photos=5");
    StartServer();
    ASSERT_TRUE(WaitLogCounts("25 rows, 0 twice, 5 photos, 0 photos twice")) << LogCounts();
    ASSERT_TRUE(WaitRequests("initial=24&size=1&", 2)) << Requests().join(" ").toStdString();

    const QString photo = QStringLiteral("FR.cgi?P=sd%3A%2FIMAGES%2FIF000000%2FIM00000%1.JPG");
    const QStringList first{
        "status.cgi?", "config.cgi?getAllItems", "status.cgi?", "diagnostics.cgi?",
        // no marker yet: the oldest records first
        "log.cgi?downloadInternal&initial=-1&size=20&showIndex&vp", "config.cgi?getItem=6",
        photo.arg(1), photo.arg(2), photo.arg(3), photo.arg(4),
        // more than nine new records: the next batch follows at once
        "log.cgi?downloadInternal&initial=19&size=1&showIndex",
        "log.cgi?downloadInternal&initial=20&size=20&showIndex&vp", "config.cgi?getItem=6", photo.arg(5),
        // the log step repeats until a pass finds nothing new
        "log.cgi?downloadInternal&initial=24&size=1&showIndex",
        // a later cycle: status, diagnostics, and the marker check
        "status.cgi?", "diagnostics.cgi?", "log.cgi?downloadInternal&initial=24&size=1&showIndex"};
    EXPECT_EQ(Requests().mid(0, first.size()).join("\n").toStdString(), first.join("\n").toStdString());

    EXPECT_EQ(Db("SELECT State FROM Devices"), "1");
    EXPECT_NE(Db("SELECT Network FROM Devices"), "<null>");
    EXPECT_NE(Db("SELECT Diagnostics FROM Devices"), "<null>");
    EXPECT_NE(Db("SELECT Status FROM Devices"), "<null>");
    EXPECT_EQ(Db("SELECT min(recordNo) || '-' || max(recordNo) FROM DeviceLogs"), "0-24");

    // New records are fetched from the stored marker on.
    sim.Ok("requests #0 clear");
    sim.Ok("log #0 add 3");
    ASSERT_TRUE(WaitLogCounts("28 rows, 0 twice, 5 photos, 0 photos twice")) << LogCounts();
    ASSERT_TRUE(WaitRequests("config.cgi?getItem=6", 1));
    // (The clear may fall anywhere in a cycle: the pass is found by its
    // marker check.)
    const QStringList later{"log.cgi?downloadInternal&initial=24&size=1&showIndex",
                            "log.cgi?downloadInternal&initial=25&size=20&showIndex&vp", "config.cgi?getItem=6"};
    const QStringList got = Requests();
    const int start = got.indexOf(later[1]) - 1;
    ASSERT_GE(start, 0) << got.join(" ").toStdString();
    EXPECT_EQ(got.mid(start, later.size()).join("\n").toStdString(), later.join("\n").toStdString());
    EXPECT_EQ(Db("SELECT State FROM Devices"), "1");
}

TEST_F(PollerTest, LargeLogIsSyncedInBatchesAtTheTickRateWithEveryPhotoOnce)
{
    StartDevice();
    SetDeviceClock(0);
    sim.Ok("log #0 add 300 photos=7");
    StartServer();
    ASSERT_TRUE(WaitLogCounts("300 rows, 0 twice, 42 photos, 0 photos twice")) << LogCounts();
    ASSERT_TRUE(WaitRequests("initial=299&size=1&", 1));
    // While the log syncs, one batch follows another without the status and
    // diagnostics steps in between.
    const QStringList got = Requests();
    const int firstBatch = got.indexOf("log.cgi?downloadInternal&initial=-1&size=20&showIndex&vp");
    const int lastBatch = got.indexOf("log.cgi?downloadInternal&initial=280&size=20&showIndex&vp");
    ASSERT_GE(firstBatch, 0);
    ASSERT_GT(lastBatch, firstBatch);
    EXPECT_TRUE(got.mid(firstBatch, lastBatch - firstBatch).filter("status.cgi").isEmpty())
        << got.join(" ").toStdString();
    EXPECT_EQ(Db("SELECT count(DISTINCT recordNo) FROM DeviceLogs"), "300");
    EXPECT_TRUE(WaitDb("SELECT State FROM Devices", "1"));
}

struct TClockCase
{
    const char *name;
    qint64 offBy;       // device clock minus the zone's wall time, seconds
    bool corrected;
};

void PrintTo(const TClockCase &c, std::ostream *out)
{
    *out << c.name;
}

class ClockKeepingTest : public PollerTest, public ::testing::WithParamInterface<TClockCase>
{
};

TEST_P(ClockKeepingTest, DeviceClockIsCorrectedOnlyWhenMoreThanTenSecondsOff)
{
    const TClockCase c = GetParam();
    StartDevice();
    SetDeviceClock(c.offBy);
    sim.Ok("set #0 item=39:" + QString::number(0x800001));  // clock-hold flag set
    StartServer();
    // Two whole cycles: the first one checks the clock.
    ASSERT_TRUE(WaitRequests("log.cgi?downloadInternal", 2)) << Requests().join(" ").toStdString();
    const QStringList got = Requests();
    if (!c.corrected) {
        EXPECT_TRUE(got.filter("getItem=39").isEmpty()) << got.join(" ").toStdString();
        EXPECT_TRUE(got.filter("dateTime").isEmpty()) << got.join(" ").toStdString();
        return;
    }
    const QStringList clock = got.filter(QRegularExpression("Item=39|dateTime"));
    ASSERT_EQ(clock.size(), 4) << got.join(" ").toStdString();
    // The flag is cleared and written back, then the clock is set.
    EXPECT_EQ(clock.at(0), "config.cgi?getItem=39");
    EXPECT_EQ(clock.at(1), "config.cgi?getItem=39");
    EXPECT_EQ(clock.at(2), "config.cgi?setItem=39&value=1&write");
    EXPECT_TRUE(clock.at(3).startsWith("config.cgi?dateTime&d=")) << clock.at(3).toStdString();
    const QDateTime sent = SentDateTime(clock.at(3));
    const QDateTime wall = ServerNow().toTimeZone(env.Zone());
    EXPECT_LE(qAbs(QDateTime(wall.date(), wall.time()).secsTo(sent)), 5) << clock.at(3).toStdString();
    // Off again at once: the clock is not looked at again within the hour.
    SetDeviceClock(-40);
    sim.Ok("requests #0 clear");
    ASSERT_TRUE(WaitRequests("log.cgi?downloadInternal", 2));
    EXPECT_TRUE(RequestsContaining("dateTime").isEmpty());
    // An hour and a second later it is.
    MoveServerClock(3601 * 1000);
    ASSERT_TRUE(WaitRequests("dateTime", 1)) << Requests().join(" ").toStdString();
}

INSTANTIATE_TEST_SUITE_P(Offsets, ClockKeepingTest,
                         // The device shows whole seconds, and the time between its
                         // page and the server's reading of it (long on a busy
                         // machine) makes the device seem further behind, never
                         // ahead. The cases at the limit lie on the side that
                         // delay cannot cross; the others keep a margin of
                         // seconds for it.
                         ::testing::Values(TClockCase{"ElevenSecondsBehind", -11, true},
                                           TClockCase{"SixteenSecondsAhead", 16, true},
                                           TClockCase{"TenSecondsAhead", 10, false},
                                           TClockCase{"FiveSecondsBehind", -5, false}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(PollerTest, DaylightSavingChangeHoldsThePollUntilItHappensThenSetsTheClock)
{
    const QTimeZone berlin("Europe/Berlin");
    SetDefaultLocationZone("Europe/Berlin");
    const QDateTime change = berlin.nextTransition(QDateTime::currentDateTime()).atUtc;
    ASSERT_TRUE(change.isValid());
    // Two minutes before the change: a first cycle with the clock in step.
    MoveServerClock(QDateTime::currentDateTime().msecsTo(change.addSecs(-120)));
    StartDevice();
    SetDeviceClock(0, berlin);
    StartServer();
    ASSERT_TRUE(WaitRequests("log.cgi?downloadInternal", 1)) << Requests().join(" ").toStdString();
    ASSERT_TRUE(RequestsContaining("dateTime").isEmpty());

    // Thirty seconds before it, the poll waits for the change: no further
    // requests while it is pending.
    MoveServerClock(QDateTime::currentDateTime().msecsTo(change.addSecs(-30)));
    SetDeviceClock(0, berlin);
    sim.Ok("requests #0 clear");
    ASSERT_TRUE(WaitRequests("diagnostics.cgi", 1));
    QvTest::HoldStill(1500);
    const int held = Requests().size();
    QvTest::HoldStill(1500);
    EXPECT_EQ(Requests().size(), held) << Requests().join(" ").toStdString();
    EXPECT_EQ(Requests().last(), "diagnostics.cgi?");

    // Once it has happened the device clock is set to the new wall time.
    MoveServerClock(QDateTime::currentDateTime().msecsTo(change.addSecs(1)));
    ASSERT_TRUE(WaitRequests("dateTime", 1)) << Requests().join(" ").toStdString();
    const QDateTime sent = SentDateTime(RequestsContaining("dateTime").first());
    const QDateTime wall = change.toTimeZone(berlin);
    EXPECT_LE(qAbs(QDateTime(wall.date(), wall.time()).secsTo(sent)), 10)
        << RequestsContaining("dateTime").first().toStdString() << " wall " << wall.toString().toStdString();
}

TEST_F(PollerTest, LocationMovedToAnotherZoneSetsTheClockAtTheNextZoneWatch)
{
    SetDefaultLocationZone(env.Zone().id());
    StartDevice();
    SetDeviceClock(0);
    StartServer();
    ASSERT_TRUE(WaitRequests("log.cgi?downloadInternal", 1));
    ASSERT_TRUE(RequestsContaining("dateTime").isEmpty());
    const QTimeZone tokyo("Asia/Tokyo");
    SetDefaultLocationZone("Asia/Tokyo");
    ASSERT_TRUE(WaitRequests("dateTime", 1)) << Requests().join(" ").toStdString();
    const QDateTime sent = SentDateTime(RequestsContaining("dateTime").first());
    const QDateTime wall = ServerNow().toTimeZone(tokyo);
    EXPECT_LE(qAbs(QDateTime(wall.date(), wall.time()).secsTo(sent)), 10)
        << RequestsContaining("dateTime").first().toStdString();
}

TEST_F(PollerTest, ConnectionDroppedInTheMiddleOfABatchResumesWithoutLossOrRepeats)
{
    // Half a reply, then the connection closes: twice in a batch, then in a
    // photo, then in a marker check. The device connects again each time.
    StartDevice();
    SetDeviceClock(0);
    sim.Ok("log #0 add 30 photos=3");  // photos 1 to 10
    sim.Ok("set #0 fault=dropmid:size%3D20:2");
    StartServer();
    ASSERT_TRUE(WaitLogCounts("30 rows, 0 twice, 10 photos, 0 photos twice")) << LogCounts();
    EXPECT_EQ(RequestsContaining("initial=-1&size=20").size(), 3);

    sim.Ok("set #0 fault=dropmid:IM000011:1");
    sim.Ok("log #0 add 20 photos=3");  // photos 11 to 16
    ASSERT_TRUE(WaitLogCounts("50 rows, 0 twice, 16 photos, 0 photos twice")) << LogCounts();
    EXPECT_EQ(RequestsContaining("IM000011").size(), 2);

    sim.Ok("set #0 fault=dropmid:size%3D1%26:1");
    sim.Ok("log #0 add 20 photos=3");  // photos 17 to 23
    ASSERT_TRUE(WaitLogCounts("70 rows, 0 twice, 23 photos, 0 photos twice")) << LogCounts();
    EXPECT_EQ(Db("SELECT count(DISTINCT recordNo) FROM DeviceLogs"), "70");
    EXPECT_TRUE(sim.Ok("state #0").contains("connected=1"));
    EXPECT_TRUE(WaitDb("SELECT State FROM Devices", "1"));
}

// A batch of which no line read gave no rows: the marker never moved, and
// the pass asked for the same records for ever, logging nothing.
TEST_F(PollerTest, RecordsThatDoNotReadAreSkippedWithOneWarningAndTheRecordsAfterThemAreStored)
{
    StartDevice();
    SetDeviceClock(0);
    // A first name with a comma of its own gives each line a field too many.
    sim.Ok("log #0 add 25 name=O'Brien%2C%20Sr.,Smith");
    sim.Ok("log #0 add 5 name=Ann,Lee");
    StartServer();
    ASSERT_TRUE(WaitLogCounts("5 rows, 0 twice, 0 photos, 0 photos twice")) << LogCounts();
    EXPECT_EQ(Db("SELECT min(recordNo) || '-' || max(recordNo) FROM DeviceLogs"), "25-29");
    const QStringList warnings = env.log.Lines().filter("could not be read and are skipped");
    EXPECT_EQ(warnings, QStringList({"2 " + kSerial + ": Test log records 0-19 could not be read and are skipped",
                                     "2 " + kSerial + ": Test log records 20-24 could not be read and are skipped"}))
        << env.log.Lines().join("\n").toStdString();
    // The unreadable records were asked for once.
    EXPECT_EQ(RequestsContaining("initial=-1&size=20").size(), 1) << Requests().join(" ").toStdString();
    EXPECT_EQ(RequestsContaining("initial=20&size=20").size(), 1) << Requests().join(" ").toStdString();
}

// A page in place of the one record that checks a skip made without a
// marker (a plain page, or the device's "Busy") was taken for a log with
// nothing at that record, so for a new log: every pass read the ring from
// its oldest record again and named its unreadable records again.
class SkipCheckPageTest : public PollerTest, public ::testing::WithParamInterface<const char *>
{
};

TEST_P(SkipCheckPageTest, APageAnswerToTheSkipsCheckEndsThatPassOnlyAndTheNextPassStoresTheRecordsOnce)
{
    ASSERT_NO_FATAL_FAILURE(StartOnAnUnreadableRun());
    // Each pass after the walk checks the skip, first at its last record;
    // the next three checks get a page, so three passes end there.
    const int checks = RequestsContaining("initial=24&size=1&").size();
    sim.Ok(QStringLiteral("set #0 logpage=%1:3").arg(GetParam()));
    ASSERT_TRUE(WaitRequests("initial=24&size=1&", checks + 4)) << Requests().join(" ").toStdString();
    EXPECT_EQ(RequestsContaining("initial=-1&size=20").size(), 1) << Requests().join(" ").toStdString();

    sim.Ok("log #0 add 5 name=Ann,Lee");
    ASSERT_TRUE(WaitLogCounts("5 rows, 0 twice, 0 photos, 0 photos twice")) << LogCounts();
    EXPECT_EQ(Db("SELECT min(recordNo) || '-' || max(recordNo) FROM DeviceLogs"), "25-29");
    // Each unreadable record named once.
    EXPECT_EQ(env.log.Lines().filter("could not be read and are skipped").join("\n").toStdString(),
              ("2 " + kSerial + ": Test log records 0-19 could not be read and are skipped\n2 " + kSerial
               + ": Test log records 20-24 could not be read and are skipped")
                  .toStdString());
}

INSTANTIATE_TEST_SUITE_P(Pages, SkipCheckPageTest, ::testing::Values("ok", "Busy"));

// A device with 25 unreadable records and no marker came back with its ring
// reset: the skip made for the old log sent the pass to record 25 of the
// new one, so 10 new records were never stored and of 40 the first 25 were
// lost.
class RingResetTest : public PollerTest, public ::testing::WithParamInterface<int>
{
};

TEST_P(RingResetTest, ARingResetAfterAnUnreadableRunWithoutAMarkerIsStoredFromItsOldestRecord)
{
    const int fresh = GetParam();
    ASSERT_NO_FATAL_FAILURE(StartOnAnUnreadableRun());
    sim.Ok("log #0 reset 0");
    sim.Ok(QStringLiteral("log #0 add %1 name=Ann,Lee").arg(fresh));
    sim.Ok("drop #0");
    EXPECT_TRUE(WaitLogCounts(QStringLiteral("%1 rows, 0 twice, 0 photos, 0 photos twice").arg(fresh).toStdString()))
        << LogCounts() << "\n" << Requests().join(" ").toStdString();
    EXPECT_EQ(Db("SELECT min(recordNo) || '-' || max(recordNo) FROM DeviceLogs"), "0-" + std::to_string(fresh - 1));
}

INSTANTIATE_TEST_SUITE_P(NewRecords, RingResetTest, ::testing::Values(10, 40));

TEST_F(PollerTest, ThreeFailedStepsInARowShowCommsErrorAndTheConnectionIsReset)
{
    sessions.timings.replyTimeoutMs = 400;
    StartDevice();
    SetDeviceClock(0);
    StartServer();
    ASSERT_TRUE(WaitRequests("log.cgi?downloadInternal", 1));
    ASSERT_TRUE(WaitDb("SELECT State FROM Devices", "1"));
    const int before = Connections();
    // The device stops answering: the steps that ask it fail, those that
    // do not (the daylight-saving and zone watch) succeed and start the
    // count again, until three in a row have failed (the log pass, the
    // status and the diagnostics, in every cycle).
    sim.Ok("set #0 fault=silent");
    // The Comms Error lasts only until the reset it asks for has closed the
    // connection (the row then shows the device Offline, and a silent
    // device that connects again is never identified): what stays is the
    // device manager's note of the error it reset the connection for.
    const auto noted = [] {
        Quorvel::Server::TDeviceManager::TDeviceEntry entry;
        return GetDeviceManager()->GetEntry(kSerial, &entry) ? entry.statusText : QString();
    };
    ASSERT_TRUE(QvTest::WaitUntil([&] { return noted() == QStringLiteral("Comms Error; resetting connection"); },
                                  kWaitMs))
        << noted().toStdString() << " " << Db("SELECT State FROM Devices");
    EXPECT_TRUE(QvTest::WaitUntil([&] { return Db("SELECT State FROM Devices") != "1"; }, kWaitMs));
    // The device manager resets the connection; the device connects again
    // and, answering again, is back online.
    sim.Ok("set #0 fault=none");
    EXPECT_TRUE(QvTest::WaitUntil([&] { return Connections() > before; }, kWaitMs)) << before;
    EXPECT_TRUE(WaitDb("SELECT State FROM Devices", "1"));
}

TEST_F(PollerTest, ThreeFailingConnectionsInARowGiveOneUnstableEventOnTheThird)
{
    sessions.timings.replyTimeoutMs = 400;
    StartDevice();
    SetDeviceClock(0);
    StartServer();
    for (int connection = 1; connection <= 3; ++connection) {
        SCOPED_TRACE(connection);
        ASSERT_TRUE(WaitRequests("log.cgi?downloadInternal", connection));
        ASSERT_TRUE(WaitDb("SELECT State FROM Devices", "1"));
        EXPECT_EQ(env.log.Count("Device connection unstable"), 0);
        // The device stops answering until the server resets its connection.
        const int before = Connections();
        sim.Ok("set #0 fault=silent");
        ASSERT_TRUE(QvTest::WaitUntil([&] { return Connections() > before; }, kWaitMs));
        sim.Ok("set #0 fault=none");
    }
    EXPECT_TRUE(QvTest::WaitUntil([&] { return env.log.Count("Device connection unstable") == 1; }, kWaitMs));
    ASSERT_TRUE(WaitRequests("log.cgi?downloadInternal", 4));
    EXPECT_EQ(env.log.Lines().filter("Device connection unstable"),
              QStringList{"1 10000001: Device connection unstable; resetting"});
}

TEST_F(PollerTest, PhotoThatNeverReadsIsLeftOutAfterThreePassesAndOneThatFailsOnceIsKept)
{
    sessions.timings.replyTimeoutMs = 300;
    StartDevice();
    SetDeviceClock(0);
    // Six records, each with a photo; the third photo is never answered.
    sim.Ok("log #0 add 6 photos=1");
    sim.Ok("set #0 fault=stallon:IM000003.JPG");
    StartServer();
    ASSERT_TRUE(WaitLogCounts("6 rows, 0 twice, 5 photos, 0 photos twice")) << LogCounts();
    EXPECT_FALSE(RequestsContaining("IM000003.JPG").isEmpty());
    const QStringList warnings = env.log.Lines().filter("IM000003.JPG");
    ASSERT_EQ(warnings.size(), 1) << env.log.Lines().join("\n").toStdString();
    EXPECT_TRUE(warnings[0].startsWith("2 10000001: Photo ")) << warnings[0].toStdString();
    EXPECT_TRUE(warnings[0].contains(QStringLiteral("of record %1 ").arg(Db(
                    "SELECT recordNo FROM DeviceLogs WHERE DeviceLogsID NOT IN "
                    "(SELECT DeviceLogsID FROM DeviceImages)").c_str())))
        << warnings[0].toStdString();
    EXPECT_EQ(Db("SELECT count(*) FROM DeviceLogs WHERE DeviceLogsID NOT IN (SELECT DeviceLogsID FROM DeviceImages)"),
              "1");

    // Later rows follow as usual; a photo that fails once is read on the
    // next pass and kept with its row.
    sim.Ok("set #0 photoerror=Timed%20Out:1");
    sim.Ok("log #0 add 2 photos=1");
    ASSERT_TRUE(WaitLogCounts("8 rows, 0 twice, 7 photos, 0 photos twice")) << LogCounts();
    EXPECT_EQ(env.log.Lines().filter("could not be read").size(), 1) << env.log.Lines().join("\n").toStdString();
}

namespace {

// Context switches of this process's device session threads so far: each
// time such a thread went to sleep or was put off the processor.
long long SessionThreadSwitches()
{
    long long total = 0;
    const QDir tasks(QStringLiteral("/proc/self/task"));
    for (const QString &tid : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(tasks.filePath(tid + QStringLiteral("/comm")));
        if (!comm.open(QIODevice::ReadOnly) || comm.readAll().trimmed() != "device session")
            continue;
        QFile status(tasks.filePath(tid + QStringLiteral("/status")));
        if (!status.open(QIODevice::ReadOnly))
            continue;
        for (const QByteArray &line : status.readAll().split('\n')) {
            if (line.startsWith("voluntary_ctxt_switches") || line.startsWith("nonvoluntary_ctxt_switches"))
                total += line.mid(line.indexOf(':') + 1).trimmed().toLongLong();
        }
    }
    return total;
}

} // namespace

// A tick with no step due asks neither the device nor the database: after
// the status step nothing is due for an hour, and eight ticks later the
// shared connections have lent nothing more. The session's thread sleeps
// through those ticks instead of waking for each; a command queued
// meanwhile still wakes it at the next tick.
TEST_F(PollerTest, TicksWithNoStepDueTouchNoDatabase)
{
    sessions.timings.defaultStepPeriodMs = 3600 * 1000;
    StartDevice();
    SetDeviceClock(0);
    StartServer();
    // Identification, the network settings, then the status step.
    ASSERT_TRUE(WaitRequests("status.cgi?", 2)) << Requests().join(" ").toStdString();
    const std::shared_ptr<Quorvel::Database::TReadConnectionPool> pool = sessions.reads;
    // The status step's own work ends: the count holds still for two ticks.
    long long leases = -1;
    ASSERT_TRUE(QvTest::WaitUntil(
        [&] {
            const long long before = pool->GetLeaseCount();
            QvTest::HoldStill(500);
            leases = pool->GetLeaseCount();
            return leases == before;
        },
        kWaitMs));
    const int requests = Requests().size();
    const long long switches = SessionThreadSwitches();
    QvTest::HoldStill(2000); // eight ticks with nothing due: nothing more happens
    const long long woken = SessionThreadSwitches() - switches;
    EXPECT_LE(woken, 2) << "the idle session's thread woke " << woken << " times in 2 s";
    EXPECT_EQ(pool->GetLeaseCount(), leases);
    EXPECT_EQ(Requests().size(), requests) << Requests().join(" ").toStdString();
    EXPECT_GT(leases, 0); // identification read through the pool

    // Disabling the device has the manager queue a reset: the sleeping
    // session takes it at its next tick and the connection closes.
    const int connections = Connections();
    auto db = env.Connect();
    QvTest::RunSql(*db->GetBackend(), "UPDATE DeviceConfigs SET Disabled = 1");
    const std::shared_ptr<TDeviceManager> manager = GetDeviceManager();
    manager->RunSupervisionStep(TDeviceManager::eSupervisionStep::SyncWithDatabase);
    manager->RunSupervisionStep(TDeviceManager::eSupervisionStep::DisconnectDisabledDevices);
    EXPECT_TRUE(QvTest::WaitUntil([&] { return Connections() > connections; }, 5000));
}

TEST_F(PollerTest, DeviceClockDaysAheadKeepsTheLogPosition)
{
    StartDevice();
    // Records dated three days ahead of the server.
    SetDeviceClock(3 * 86400);
    sim.Ok("log #0 add 65");
    StartServer();
    ASSERT_TRUE(WaitLogCounts("65 rows, 0 twice, 0 photos, 0 photos twice")) << LogCounts();
    ASSERT_TRUE(WaitRequests("initial=64&size=1&", 2)) << Requests().join(" ").toStdString();
    // The oldest records were asked for once only.
    EXPECT_EQ(RequestsContaining("initial=-1&").size(), 1) << Requests().join(" ").toStdString();
}

TEST(PollerProgram, ServerKilledDuringASyncEndsWithExactlyTheDeviceRecordsAfterItsRestart)
{
    QvTest::TServerTestEnv env;
    const QvTest::TReservedPort reserved; // the server program reads its port from the settings
    const quint16 port = reserved.Port();
    env.Settings()->SetDevicePort(port);
    env.Settings()->SetWebServerEnabled(false);
    env.PublishSettingsForProgram();
    QvTest::TSimDeviceProcess sim;
    ASSERT_TRUE(sim.Start({"--connect", QStringLiteral("localhost:%1").arg(port), "--reconnect-ms", "200", "--count",
                           "1", "--serial", kSerial}))
        << sim.Error().toStdString();
    sim.Ok(QStringLiteral("set #0 offset=%1").arg(DeviceOffsetFor(env.Zone(), 0)));
    sim.Ok("log #0 add 300 photos=10");
    auto count = [&](const char *sql) {
        auto db = env.Connect();
        return QString::fromStdString(QvTest::Value(*db->GetBackend(), sql)).toInt();
    };
    QDateTime killedAt;
    {
        QvTest::TServerProcess server;
        ASSERT_TRUE(server.Started());
        ASSERT_TRUE(server.WaitForLog("Server Started")) << server.Log().toStdString();
        ASSERT_TRUE(QvTest::WaitUntil([&] { return count("SELECT count(*) FROM DeviceLogs") >= 60; }, kWaitMs));
        server.Signal(SIGKILL);
        killedAt = QDateTime::currentDateTime();
        server.WaitForExit();
    }
    ASSERT_LT(count("SELECT count(*) FROM DeviceLogs"), 300);
    // The device's state is kept in memory and stored coalesced: a kill
    // loses no change of state (it was online, syncing or not) and at most
    // the last 30 s of its last-updated time.
    {
        auto db = env.Connect();
        const std::string state = QvTest::Value(*db->GetBackend(), "SELECT State FROM Devices");
        EXPECT_TRUE(state == "1" || state == "2") << state;
        const QDateTime updated = QDateTime::fromString(
            QString::fromStdString(QvTest::Value(*db->GetBackend(), "SELECT lastUpdated FROM Devices")), Qt::ISODate);
        EXPECT_LE(updated.secsTo(killedAt), 35) << updated.toString(Qt::ISODate).toStdString();
    }
    QvTest::TServerProcess server;
    ASSERT_TRUE(server.Started());
    ASSERT_TRUE(QvTest::WaitUntil([&] { return count("SELECT count(*) FROM DeviceLogs") == 300; }, 2 * kWaitMs))
        << count("SELECT count(*) FROM DeviceLogs");
    EXPECT_EQ(count("SELECT count(DISTINCT recordNo) FROM DeviceLogs"), 300);
    EXPECT_EQ(count("SELECT count(*) FROM DeviceImages"), 30);
    EXPECT_EQ(count("SELECT count(DISTINCT filename) FROM DeviceImages"), 30);
}

class OverLimitTest : public PollerTest
{
protected:
    OverLimitTest()
    {
        TDeviceComms::TAlertSenders senders;
        senders.http = [this](const Quorvel::TLogRow &row, const Quorvel::Database::TNotificationConfig &,
                              const QTimeZone &, QString *error) {
            Record("http", row);
            *error = QStringLiteral("receiver away");
            return !failHttp;
        };
        senders.email = [this](const Quorvel::TLogRow &row, const Quorvel::Database::TDeviceEmailConfigFull &,
                               bool followUp, QString *) {
            Record(followUp ? "followup" : "email", row);
            return true;
        };
        senders.sms = [this](const Quorvel::TLogRow &row, const Quorvel::Database::TDeviceEmailConfigFull &, QString *) {
            Record("sms", row);
            return true;
        };
        sessions.alertSenders = senders;
        env.Settings()->SetFollowUpEmailEnabled(true);
        env.Settings()->SetFollowUpEmailPeriod(1);
    }

    void Record(const char *kind, const Quorvel::TLogRow &row)
    {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back({kind, row.GetRecordNo(), (row.GetFirstName() + " " + row.GetLastName()).toStdString()});
    }
    std::vector<TAlertCall> Calls()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return calls;
    }

    std::mutex mutex;
    std::vector<TAlertCall> calls;
    std::atomic<bool> failHttp{false};
};

TEST_F(OverLimitTest, OneBatchRaisesAlertsFollowUpsAndReportsUnreadableResults)
{
    Configure("0.050 g/210L", "0.080 g/210L", false);
    StartDevice();
    SetDeviceClock(0);
    // In device order (records 0 to 6); all in one batch.
    sim.Ok("log #0 add 1 result=0.090 name=Old,Timer age=90000");   // 25 hours old
    sim.Ok("log #0 add 1 result=0.060 name=Ann,Smith age=600");    // e-mail limit only
    sim.Ok("log #0 add 1 result=0.095 name=Ben,Jones age=500");    // both limits
    sim.Ok("log #0 add 1 result=0.010 name=Cid,Brown age=400");    // below, nobody earlier
    sim.Ok("log #0 add 1 result=0.020 name=Ann,Smith age=300");    // follow-up of record 1
    sim.Ok("log #0 add 1 result=n/a name=Dan,Moss age=200");       // unreadable
    sim.Ok("log #0 add 1 result=0.050 name=Eve,Stone age=100");    // exactly the e-mail limit
    failHttp = true;
    StartServer();
    ASSERT_TRUE(WaitLogCounts("7 rows, 0 twice, 0 photos, 0 photos twice")) << LogCounts();
    const std::vector<TAlertCall> expected{
        {"email", 1, "Ann Smith"}, {"sms", 1, "Ann Smith"},
        {"http", 2, "Ben Jones"},  {"email", 2, "Ben Jones"}, {"sms", 2, "Ben Jones"},
        {"followup", 4, "Ann Smith"}, {"sms", 4, "Ann Smith"},
        {"email", 6, "Eve Stone"}, {"sms", 6, "Eve Stone"}};
    EXPECT_EQ(Calls(), expected);
    EXPECT_TRUE(QvTest::WaitUntil(
        [&] { return env.log.Count("Failed to send email due to invalid result in record 5") == 1; }, kWaitMs))
        << env.log.Lines().join("\n").toStdString();
    EXPECT_TRUE(QvTest::WaitUntil([&] { return env.log.Count("Failed to send HTTP alert - receiver away") == 1; },
                                kWaitMs))
        << env.log.Lines().join("\n").toStdString();

    // A later pass: a follow-up of an over-limit test stored before.
    sim.Ok("log #0 add 1 result=0.000 name=Ben,Jones");
    ASSERT_TRUE(WaitLogCounts("8 rows, 0 twice, 0 photos, 0 photos twice")) << LogCounts();
    ASSERT_TRUE(QvTest::WaitUntil([&] { return Calls().size() == expected.size() + 2; }, kWaitMs));
    EXPECT_EQ(Calls().at(expected.size()), (TAlertCall{"followup", 7, "Ben Jones"}));
    EXPECT_EQ(Calls().at(expected.size() + 1), (TAlertCall{"sms", 7, "Ben Jones"}));
}

TEST_F(OverLimitTest, AlwaysSendAndALimitOfZeroAlertEveryTestOfTheLastDay)
{
    // Only SMS addresses; limit 0 sends the SMS for every test and never a
    // follow-up.
    Configure("0.000 g/210L", "0.080 g/210L", true, "", "5550100@sms.example.com");
    StartDevice();
    SetDeviceClock(0);
    sim.Ok("log #0 add 1 result=0.090 name=Old,Timer age=90000");
    sim.Ok("log #0 add 1 result=0.000 name=Ann,Smith age=300");
    sim.Ok("log #0 add 1 result=0.030 name=Ben,Jones age=200");
    StartServer();
    ASSERT_TRUE(WaitLogCounts("3 rows, 0 twice, 0 photos, 0 photos twice")) << LogCounts();
    const std::vector<TAlertCall> expected{{"http", 1, "Ann Smith"}, {"sms", 1, "Ann Smith"},
                                           {"http", 2, "Ben Jones"}, {"sms", 2, "Ben Jones"}};
    EXPECT_EQ(Calls(), expected);
}

TEST_F(PollerTest, OverLimitTestReachesTheMailServerAndTheHttpReceiver)
{
    // The server's own senders through a running notification manager: the
    // report e-mail and the SMS e-mail to a real mail server, the alert to a
    // real HTTP receiver; a test below both limits raises nothing.
    QvTest::TTickPump clock;  // the mail client's time limits run on the toolkit clock
    Quorvel::InstallQtNetOps(); // the server object does this when it is built
    QvTest::TSmtpTestServer smtp;
    QString error;
    ASSERT_TRUE(smtp.Start(QStringLiteral(QV_SOURCE_ROOT), {}, &error)) << error.toStdString();
    QvTest::THttpRecorder receiver(200);
    Quorvel::TSMTPConfig account;
    account.address = "127.0.0.1";
    account.port = smtp.Port();
    account.authenticate = false;
    account.encryption = Quorvel::TSMTPConfig::EncryptionNone;
    account.fromAddress = "quorvel@example.org";
    env.Settings()->SetSMTPConfig(account);
    env.Settings()->SetEmailEnabled(true);
    Configure("0.050 g/210L", "0.080 g/210L", false, "supervisor@example.org", "0400111222@sms.example.org",
              QStringLiteral("http://127.0.0.1:%1/alert").arg(receiver.Port()),
              "serial={{DeviceSerial}} over={{ResultGreaterEqualBool}}");
    StartDevice();
    SetDeviceClock(0);
    sim.Ok("log #0 add 1 result=0.010 name=Ann,Smith age=120");
    sim.Ok("log #0 add 1 result=0.095 name=Ben,Jones age=60");
    StartServer(MakeNotificationManager(true));
    ASSERT_TRUE(WaitLogCounts("2 rows, 0 twice, 0 photos, 0 photos twice")) << LogCounts();
    ASSERT_TRUE(smtp.WaitForMessage(2)) << env.log.Lines().join("\n").toStdString();
    EXPECT_EQ(smtp.Message(1).value("subject").toString().toStdString(), "Over limit");  // the configured one
    EXPECT_EQ(smtp.Message(1).value("rcpt_tos").toArray(), QJsonArray{"supervisor@example.org"});
    EXPECT_TRUE(QString::fromUtf8(smtp.RawMessage(1)).contains("Jones"));
    EXPECT_EQ(smtp.Message(2).value("rcpt_tos").toArray(), QJsonArray{"0400111222@sms.example.org"});
    ASSERT_EQ(receiver.Requests().size(), 1);
    EXPECT_EQ(receiver.Requests()[0].body, "serial=10000001 over=true");
    QvTest::HoldStill(1000);
    EXPECT_EQ(smtp.StoredCount(), 2);
    EXPECT_EQ(env.log.Count("Failed to send"), 0) << env.log.Lines().join("\n").toStdString();
}

} // namespace
