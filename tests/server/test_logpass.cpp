// The log pass on its own, with a device made of log lines in memory and a
// real SQLite file: a batch already stored is neither stored nor alerted
// again, also when another connection commits the same rows while the pass
// reads their photos; a row whose store failed is alerted once on each
// channel however many sessions read it again; records whose lines do not
// read are skipped, however many batches a run of them spans, each named in
// exactly one Warning with the device, and the good records after them are
// stored; a ring reset after such a run is read as a new log; a row whose
// alert another session still sends is not stored until it has gone, and
// a sender stopped before sending leaves the row to a later pass.
#include "server/logpass.h"

#include "comms/commsapi.h"

#include "data/deviceconfig.h"
#include "data/devicelog.h"
#include "data/devicestate.h"
#include "data/diagnostics.h"
#include "data/lastlogrecord.h"
#include "data/svsdatabase.h"
#include "foundation/settings.h"
#include "notify/notificationmanager.h"
#include "tests/data/logstoretestsupport.h"
#include "tests/support/testdatabase.h"
#include "tests/support/testsupport.h"

#include <QJsonObject>
#include <QStringList>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

using namespace Quorvel;
using namespace Quorvel::Server;

namespace {

const QString kSerial = QStringLiteral("30000001");

// A device whose ring holds log lines as the device sends them (record
// number first); a batch is the lines from the asked number on.
class TLinesDevice : public TLogPassDevice
{
public:
    std::map<int, QString> lines;   // record number -> line
    std::vector<int> asked;         // initial of each batch read
    std::vector<int> probed;        // each record read on its own
    std::function<void(const TDeviceLog &)> onPhotos; // runs as the photos are read
    std::function<bool(int initial, int size)> answer; // false: the read gets no answer
    std::function<bool(int initial, int size)> page;   // true: a page (busy) in place of records
    bool vpColumn = false; // an unreadable line carries one more field when the "vp" fields are asked for

    void Add(int recordNo, const QDateTime &when, const QString &result, const QString &names = "Ann,Smith")
    {
        lines[recordNo] = QStringLiteral("%1,%2,%3,%4,Normal Test,Test Successful,%5,%6,,,")
                              .arg(recordNo)
                              .arg(when.date().toString(QStringLiteral("d/MM/yy")))
                              .arg(when.time().toString(QStringLiteral("HH:mm:ss")))
                              .arg(kSerial, result, names);
    }
    int Next() const { return lines.empty() ? 0 : lines.rbegin()->first + 1; }

    TCommsManagerResult ReadInternalLog(TDeviceLog &log, TLogRecordNo initial, int size, int options,
                                        bool *gaveLog) override
    {
        (size == 1 ? probed : asked).push_back(initial.Get());
        if (gaveLog)
            *gaveLog = false;
        if (answer && !answer(initial.Get(), size))
            return TCommsManagerResult(false, QStringLiteral("Timed Out"));
        if (page && page(initial.Get(), size))
            return TCommsManagerResult(true, QString()); // a page: no records, no word on the log
        if (gaveLog)
            *gaveLog = true;
        QStringList batch;
        for (const auto &line : lines) {
            if (line.first >= initial.Get() && batch.size() < size)
                batch << (vpColumn && (options & TCommsAPI::LogVp) && line.second.endsWith(QLatin1Char('?'))
                              ? line.second + QStringLiteral(",7")
                              : line.second);
        }
        log.ParseCsv(batch.join(QLatin1Char('\n')));
        return TCommsManagerResult(true, QString());
    }
    TCommsManagerResult DownloadLogImages(TDeviceLog &log) override
    {
        if (onPhotos)
            onPhotos(log);
        return TCommsManagerResult(true, QString());
    }
    QList<TGivenUpPhoto> TakeGivenUpPhotos(const QString &) override { return {}; }
};

class LogPassTest : public ::testing::Test
{
protected:
    LogPassTest()
    {
        env.Settings()->SetDb(env.Profile());
        env.Settings()->SetDevicesPhotoDownload(true);
        db = env.Open();
        EXPECT_TRUE(db->Initialise(true).IsOk());
        Database::TDeviceState device(kSerial, Now(), Database::TDeviceState::StateOnline);
        db->SaveItem(device);
        db->LoadItemByKey(device, kSerial);
        Database::TDeviceConfig config;
        config.SetId(device.GetId());
        config.SetLocationId(db->GetDefaultLocationConfig().GetId());
        db->SaveItem(config);
        auto &b = *db->GetBackend();
        QvTest::RunSql(b, "INSERT INTO NotificationConfig (name, url, method, headers, message, resultLimit, "
                          "alwaysSend) VALUES ('hook', 'http://127.0.0.1:9/', 'POST', '', '{}', '0.080 g/210L', 0)");
        QvTest::RunSql(b, "INSERT INTO EmailConfig (fromAddress, toAddresses, SMSAddress, subject, message, "
                          "resultLimit, Name) VALUES ('qvs@example.com', 'desk@example.com', "
                          "'5550100@sms.example.com', 'Over limit', 'See report', '0.080 g/210L', 'desk')");
        QvTest::RunSql(b, "UPDATE Location SET NotificationConfigID = (SELECT max(NotificationConfigID) "
                          "FROM NotificationConfig), EmailConfigID = (SELECT max(EmailConfigID) FROM EmailConfig) "
                          "WHERE DefaultConfig = 1");
        reads = std::make_shared<Database::TReadConnectionPool>(env.Settings(), env.Profile(), 1);
    }

    QDateTime Now() const { return QDateTime::currentDateTime().toTimeZone(env.Zone()); }

    // A pass of the device's session (one for each device object, until
    // Reconnect); every session of the test shares the ledger, as the
    // sessions of a server do.
    TLogPass::TOutcome RunPass(TLinesDevice &device)
    {
        std::unique_ptr<TLogPass> &pass = sessions[&device];
        if (!pass)
            pass = NewSession(device);
        TDiagnostics diagnostics;
        diagnostics.FromJson(QJsonObject{{"serial", kSerial}, {"logRecord", device.Next()}});
        EXPECT_EQ(diagnostics.GetLogRecord(), device.Next());
        return pass->Run(diagnostics, kSerial, env.Zone());
    }

    // The device's connection ends; its next pass is a new session's.
    void Reconnect(TLinesDevice &device) { sessions.erase(&device); }

    std::unique_ptr<TLogPass> NewSession(TLinesDevice &device)
    {
        TLogPass::TAlertSenders senders;
        senders.http = [this](const TLogRow &row, const Database::TNotificationConfig &, const QTimeZone &,
                              QString *error) {
            return Sent(row, error, alerted);
        };
        senders.email = [this](const TLogRow &row, const Database::TDeviceEmailConfigFull &, bool, QString *error) {
            return Sent(row, error, emailed);
        };
        senders.sms = [this](const TLogRow &row, const Database::TDeviceEmailConfigFull &, QString *error) {
            return Sent(row, error, texted);
        };
        return std::make_unique<TLogPass>(
            device, TLogPass::TStore{Database::TPooledDatabase(reads), nullptr, ledger}, env.Settings(),
            std::function<QDateTime()>(), senders,
            [this](const TServerEvent &event) { events << event.serial + ": " + event.event; });
    }

    // Every alert is sent (and recorded in sent), until the server stops.
    bool Sent(const TLogRow &row, QString *error, std::vector<int> &sent)
    {
        if (whileSending)
            whileSending(row);
        if (stopped) {
            *error = QString::fromLatin1(TNotificationManager::kStoppedText);
            return false;
        }
        sent.push_back(row.GetRecordNo());
        return true;
    }

    // A device whose log the server has never seen, on a fresh server run.
    void StartOver()
    {
        QvTest::RunSql(*db->GetBackend(), "DELETE FROM DeviceLogs");
        QvTest::RunSql(*db->GetBackend(), "UPDATE Devices SET lastLogRecord = NULL");
        ledger = std::make_shared<TLogPassLedger>();
        sessions.clear();
        events.clear();
    }

    std::string Count(const char *sql) { return QvTest::Value(*db->GetBackend(), QString::fromLatin1(sql)); }

    QvTest::TDatabaseTestEnv env;
    std::unique_ptr<QvTest::TTestDatabase> db;
    std::shared_ptr<Database::TReadConnectionPool> reads;
    std::shared_ptr<TLogPassLedger> ledger = std::make_shared<TLogPassLedger>();
    std::vector<int> alerted; // sent, by channel: HTTP, e-mail, SMS e-mail
    std::vector<int> emailed;
    std::vector<int> texted;
    std::function<void(const TLogRow &)> whileSending; // runs as an alert is sent
    bool stopped = false;                              // every send fails as the stop's
    QStringList events;
    std::map<const TLinesDevice *, std::unique_ptr<TLogPass>> sessions; // last: they use the above
};

// A reconnected device's pass read its rows before the old session's
// commit of the same rows, then stored and alerted them a second time.
TEST_F(LogPassTest, RowsCommittedElsewhereWhileThePassReadsTheirPhotosAreStoredAndAlertedOnce)
{
    TLinesDevice device;
    for (int i = 0; i < 4; ++i)
        device.Add(i, Now().addSecs(-600 + 60 * i), i % 2 ? "0.100" : "0.000");
    device.onPhotos = [&](const TDeviceLog &log) {
        // The old session of the device stores the same rows now: its
        // commit lands after this pass's read of the stored rows.
        std::unique_ptr<QvTest::TTestDatabase> other = env.Open();
        ASSERT_TRUE(other->AddDeviceLog(log, false, true).IsOk());
    };
    const TLogPass::TOutcome outcome = RunPass(device);
    EXPECT_TRUE(outcome.stored);
    EXPECT_EQ(Count("SELECT count(*) FROM DeviceLogs"), "4");
    EXPECT_TRUE(alerted.empty()) << alerted.size();
    EXPECT_TRUE(emailed.empty()) << emailed.size();
    EXPECT_TRUE(texted.empty()) << texted.size();
    EXPECT_EQ(ledger->GetAlertedCount(), 0);
}

TEST_F(LogPassTest, ARowWhoseStoreFailedIsAlertedOnceOnEachChannelHoweverManySessionsReadItAgain)
{
    TLinesDevice device;
    for (int i = 0; i < 3; ++i)
        device.Add(i, Now().addSecs(-300 + 60 * i), "0.100");
    QvTest::RunSql(*db->GetBackend(), "CREATE TRIGGER refuse BEFORE INSERT ON DeviceLogs "
                                      "BEGIN SELECT RAISE(ABORT, 'disk full'); END");
    EXPECT_FALSE(RunPass(device).stored);
    EXPECT_EQ(alerted, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(ledger->GetAlertedCount(), 3);
    // A reconnection: a new session's pass reads the same rows.
    TLinesDevice reconnected = device;
    EXPECT_FALSE(RunPass(reconnected).stored);
    QvTest::RunSql(*db->GetBackend(), "DROP TRIGGER refuse");
    EXPECT_TRUE(RunPass(reconnected).stored);
    EXPECT_EQ(alerted.size(), 3u);
    EXPECT_EQ(Count("SELECT count(*) FROM DeviceLogs"), "3");
    EXPECT_EQ(ledger->GetAlertedCount(), 0);
    // A later over-limit test is alerted as usual.
    reconnected.Add(3, Now().addSecs(-10), "0.100");
    EXPECT_TRUE(RunPass(reconnected).stored);
    EXPECT_EQ(alerted, (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(emailed, (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(texted, (std::vector<int>{0, 1, 2, 3}));
}

// A reconnected device's session stored the rows whose alerts the first
// session was still sending, and the stop then kept those alerts from going
// for good.
TEST_F(LogPassTest, ARowWhoseAlertAnotherSessionStillSendsWaitsAndAStoppedSendersClaimGoesWithIt)
{
    TLinesDevice device;
    for (int i = 0; i < 8; ++i)
        device.Add(i, Now().addSecs(-600 + 60 * i), i % 4 == 3 ? "0.100" : "0.000");
    const auto stored = [&] { return Count("SELECT group_concat(recordNo) FROM (SELECT recordNo FROM DeviceLogs "
                                           "ORDER BY recordNo)"); };
    // While the first session sends the alert of record 3, the device's new
    // session passes over the same records; then the server stops.
    TLinesDevice reconnected = device;
    std::string storedBySecond;
    bool stopCame = false;
    whileSending = [&](const TLogRow &row) {
        if (stopCame)
            return;
        stopCame = true;
        ASSERT_EQ(row.GetRecordNo(), 3);
        RunPass(reconnected);
        RunPass(reconnected);
        storedBySecond = stored();
        stopped = true;
    };
    const TLogPass::TOutcome first = RunPass(device);
    EXPECT_EQ(storedBySecond, "0,1,2");
    EXPECT_TRUE(alerted.empty()) << alerted.size();
    EXPECT_EQ(first.newRows, 3);
    EXPECT_EQ(stored(), "0,1,2");
    EXPECT_EQ(ledger->GetAlertedCount(), 0);

    // A later pass alerts and stores the rows the stop left.
    stopped = false;
    EXPECT_EQ(RunPass(reconnected).newRows, 5);
    EXPECT_EQ(stored(), "0,1,2,3,4,5,6,7");
    EXPECT_EQ(alerted, (std::vector<int>{3, 7}));
    EXPECT_EQ(emailed, (std::vector<int>{3, 7}));
    EXPECT_EQ(texted, (std::vector<int>{3, 7}));
    EXPECT_EQ(ledger->GetAlertedCount(), 0);
}

// A batch of which no line read gave no rows, so the marker never moved
// and the pass asked for the same records for ever.
TEST_F(LogPassTest, ABatchThatDoesNotReadIsSkippedWithOneWarningAndLaterRecordsAreStored)
{
    TLinesDevice device;
    for (int i = 0; i < 25; ++i) // a name with a comma of its own: one field too many
        device.Add(i, Now().addSecs(-3000 + 60 * i), "0.000", "O'Brien, Sr.,Smith");
    for (int i = 25; i < 30; ++i)
        device.Add(i, Now().addSecs(-3000 + 60 * i), "0.100");

    EXPECT_EQ(RunPass(device).newRows, 0);
    ASSERT_EQ(events.size(), 1) << events.join("\n").toStdString();
    EXPECT_EQ(events[0], kSerial + ": Test log records 0-19 could not be read and are skipped");
    EXPECT_EQ(RunPass(device).newRows, 5);
    ASSERT_EQ(events.size(), 2);
    EXPECT_EQ(events[1], kSerial + ": Test log records 20-24 could not be read and are skipped");
    EXPECT_EQ(device.asked, (std::vector<int>{-1, 20}));
    // The skip's last record, still the same unreadable line, and the
    // oldest record, still unreadable.
    EXPECT_EQ(device.probed, (std::vector<int>{19, -1}));
    EXPECT_EQ(Count("SELECT count(*) FROM DeviceLogs"), "5");
    EXPECT_EQ(Count("SELECT min(recordNo) FROM DeviceLogs"), "25");
    EXPECT_EQ(alerted.size(), 5u);
    // Nothing new: nothing asked of the device but its marker.
    EXPECT_EQ(RunPass(device).newRows, 0);
    EXPECT_EQ(device.asked.size(), 2u);
    EXPECT_EQ(events.size(), 2);
}

// The old session of a reconnected device stored its batch after the new
// session had skipped the unreadable records after it, and its late word that
// the log went on made the new session read and name them again.
TEST_F(LogPassTest, AnOldSessionsLatePassDoesNotUndoTheSkipOfTheNewSession)
{
    TLinesDevice device;
    for (int i = 0; i < 25; ++i)
        device.Add(i, Now().addSecs(-3000 + 60 * i), "0.000", i < 20 ? "Ann,Smith" : "O'Brien, Sr.,Smith");
    TLinesDevice reconnected = device;
    bool once = true;
    device.onPhotos = [&](const TDeviceLog &) {
        // The new session goes through the whole log while the old one
        // reads its batch's photos.
        for (int pass = 0; once && pass < 3; ++pass)
            RunPass(reconnected);
        once = false;
    };
    RunPass(device);
    RunPass(reconnected);
    EXPECT_EQ(Count("SELECT count(*) FROM DeviceLogs"), "20");
    EXPECT_EQ(events.join("\n").toStdString(),
              (kSerial + ": Test log records 20-24 could not be read and are skipped").toStdString());
    EXPECT_EQ(reconnected.asked, (std::vector<int>{-1, 20}));
}

// Runs of unreadable records longer than a batch: the pass went back to the
// marker after the second unreadable batch and asked for the same records
// for ever; a batch's unreadable tail after its last row was named again
// by the next pass.
struct TUnreadableRun
{
    const char *name;
    int records;              // 0 .. records-1 on the device
    std::vector<int> unread;  // records whose lines do not read
    bool failFirstStore;      // the second batch's store fails once, so it is read again
};

std::vector<int> Range(int first, int last)
{
    std::vector<int> numbers;
    for (int i = first; i <= last; ++i)
        numbers.push_back(i);
    return numbers;
}

// The record numbers a Warning text names ("0-19 25").
std::vector<int> NamedRecords(const QString &event)
{
    std::vector<int> numbers;
    const QString list = event.section(QStringLiteral("Test log records "), 1).section(QStringLiteral(" could"), 0, 0);
    for (const QString &item : list.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        const int first = item.section(QLatin1Char('-'), 0, 0).toInt();
        const int last = item.contains(QLatin1Char('-')) ? item.section(QLatin1Char('-'), 1).toInt() : first;
        for (int i = first; i <= last; ++i)
            numbers.push_back(i);
    }
    return numbers;
}

TEST_F(LogPassTest, UnreadableRunsOfAnyLengthAreSkippedEachRecordNamedOnceAndLaterRecordsStored)
{
    std::vector<int> headAndTail = {25, 38, 39};
    const TUnreadableRun runs[] = {
        {"45 from the oldest", 80, Range(0, 44), false},
        {"20-64 after 20 good ones", 80, Range(20, 64), false},
        {"one record and a batch's tail", 60, headAndTail, false},
        {"one record and a batch's tail, stored at the second try", 60, headAndTail, true},
    };
    for (const TUnreadableRun &run : runs) {
        SCOPED_TRACE(run.name);
        StartOver();
        TLinesDevice device;
        for (int i = 0; i < run.records; ++i) {
            const bool bad = std::find(run.unread.begin(), run.unread.end(), i) != run.unread.end();
            // A name with a comma of its own: one field too many.
            device.Add(i, Now().addSecs(-6000 + 60 * i), "0.000", bad ? "O'Brien, Sr.,Smith" : "Ann,Smith");
        }
        for (int pass = 0; pass < 12; ++pass) {
            // The second batch (with the unreadable records) fails to store
            // once and is read again.
            const bool refuse = pass == 1 && run.failFirstStore;
            if (refuse)
                QvTest::RunSql(*db->GetBackend(), "CREATE TRIGGER refuse BEFORE INSERT ON DeviceLogs "
                                                  "BEGIN SELECT RAISE(ABORT, 'disk full'); END");
            RunPass(device);
            if (refuse)
                QvTest::RunSql(*db->GetBackend(), "DROP TRIGGER refuse");
        }
        const int good = run.records - static_cast<int>(run.unread.size());
        EXPECT_EQ(Count("SELECT count(*) FROM DeviceLogs"), std::to_string(good)) << events.join("\n").toStdString();
        EXPECT_EQ(Count("SELECT max(recordNo) FROM DeviceLogs"), std::to_string(run.records - 1));
        std::map<int, int> named;
        for (const QString &event : qAsConst(events)) {
            ASSERT_TRUE(event.startsWith(kSerial + ": Test log records ")) << event.toStdString();
            for (int recordNo : NamedRecords(event))
                ++named[recordNo];
        }
        std::map<int, int> once;
        for (int recordNo : run.unread)
            once[recordNo] = 1;
        EXPECT_EQ(named, once) << events.join("\n").toStdString();
        // No record read twice but the batch whose store failed.
        std::vector<int> asked = device.asked;
        std::sort(asked.begin(), asked.end());
        EXPECT_EQ(std::adjacent_find(asked.begin(), asked.end()) != asked.end(), run.failFirstStore);
    }
}

// A ring reset after an unreadable run: a skip made without a marker kept
// sending the pass to the old run's end (the new log stalled, or lost its
// first records), and records named in the old log were not named again
// when the new log's records of those numbers did not read either. A new
// log whose record at the skip's last number did not read either was taken
// for the old one: its records before that number were never stored, and
// its own unreadable records never named. A new log with the same bare
// line at the skip's last record and at its oldest one passed both checks:
// its readable records between were never stored, even once later records
// were.
struct TRingReset
{
    const char *name;
    int goodBefore;          // readable records 0.. before the unreadable run
    int unreadableBefore;    // the run after them
    int fresh;               // records of the new log
    std::vector<int> unreadableAfter; // of those, the ones that do not read
    QStringList warnings;    // what the Warnings name, in order
    bool bareLines = false;  // an unreadable line is its number and "?", the same in both logs
    int later = 0;           // readable records the new log gets after its first passes
    bool reconnects = false; // the device's session ends after those passes
};

TEST_F(LogPassTest, ARingResetAfterAnUnreadableRunIsReadFromItsOldestRecordAsANewLog)
{
    const TRingReset resets[] = {
        {"25 unreadable, no marker, 10 new", 0, 25, 10, {}, {"0-19", "20-24"}},
        {"25 unreadable, no marker, 40 new", 0, 25, 40, {}, {"0-19", "20-24"}},
        {"a marker, 25 unreadable, 10 new with 5-9 unreadable", 5, 25, 10, Range(5, 9), {"5-19", "20-29", "5-9"}},
        {"25 unreadable, no marker, 40 new with 20-24 unreadable", 0, 25, 40, Range(20, 24),
         {"0-19", "20-24", "20-24"}},
        {"25 unreadable, no marker, 30 new with 24 unreadable", 0, 25, 30, {24}, {"0-19", "20-24", "24"}},
        {"25 unreadable lines, no marker, 40 new with the same lines at 20-24", 0, 25, 40, Range(20, 24),
         {"0-19", "20-24", "20-24"}, true},
        {"25 unreadable lines, no marker, 25 new with the same lines at 0 and 24, then 3 more", 0, 25, 25, {0, 24},
         {"0-19", "20-24"}, true, 3},
        {"25 unreadable lines, no marker, 25 new with the same lines at 0 and 24, then a new session", 0, 25, 25,
         {0, 24}, {"0-19", "20-24"}, true, 0, true},
    };
    for (const TRingReset &reset : resets) {
        SCOPED_TRACE(reset.name);
        StartOver();
        TLinesDevice device;
        const int before = reset.goodBefore + reset.unreadableBefore;
        const auto bare = [&](int i) {
            if (reset.bareLines)
                device.lines[i] = QStringLiteral("%1,?").arg(i);
        };
        for (int i = 0; i < before; ++i) {
            device.Add(i, Now().addSecs(-9000 + 60 * i), "0.000", i < reset.goodBefore ? "Ann,Smith" : "O'Brien, Sr.,Smith");
            if (i >= reset.goodBefore)
                bare(i);
        }
        for (int pass = 0; pass < 4; ++pass)
            RunPass(device);
        ASSERT_EQ(Count("SELECT count(*) FROM DeviceLogs"), std::to_string(reset.goodBefore));
        // The ring is cleared and numbered from 0 again.
        device.lines.clear();
        for (int i = 0; i < reset.fresh; ++i) {
            const bool bad = std::find(reset.unreadableAfter.begin(), reset.unreadableAfter.end(), i)
                             != reset.unreadableAfter.end();
            device.Add(i, Now().addSecs(-3000 + 60 * i), "0.000", bad ? "O'Brien, Sr.,Smith" : "Ann,Lee");
            if (bad)
                bare(i);
        }
        for (int pass = 0; pass < 4; ++pass)
            RunPass(device);
        for (int i = reset.fresh; i < reset.fresh + reset.later; ++i)
            device.Add(i, Now().addSecs(-300 + 60 * (i - reset.fresh)), "0.000", "Ann,Lee");
        if (reset.reconnects)
            Reconnect(device);
        for (int pass = 0; pass < 4; ++pass)
            RunPass(device);
        const int freshGood = reset.fresh + reset.later - static_cast<int>(reset.unreadableAfter.size());
        EXPECT_EQ(Count("SELECT count(*) FROM DeviceLogs WHERE firstName = 'Ann' AND lastName = 'Lee'"),
                  std::to_string(freshGood));
        EXPECT_EQ(Count("SELECT count(*) FROM DeviceLogs"), std::to_string(reset.goodBefore + freshGood));
        QStringList named;
        for (const QString &event : qAsConst(events))
            named << event.section(QStringLiteral("Test log records "), 1).section(QStringLiteral(" could"), 0, 0);
        EXPECT_EQ(named.join(' ').toStdString(), reset.warnings.join(' ').toStdString())
            << events.join("\n").toStdString();
    }
}

// A run of unreadable records without a marker: each session reads it once
// (not on every pass), so a record in it that reads now is stored by the
// next session; no record of it is named twice, also when the records after
// the stored one are read again.
TEST_F(LogPassTest, AnUnreadableRunWithoutAMarkerIsReadOnceInEachSessionAndARecordThatReadsNowIsStored)
{
    TLinesDevice device;
    for (int i = 0; i < 100; ++i)
        device.lines[i] = QStringLiteral("%1,?").arg(i);
    const std::vector<int> run = {-1, 20, 40, 60, 80};
    for (int pass = 0; pass < 8; ++pass)
        RunPass(device);
    EXPECT_EQ(device.asked, run);
    // Record 50 reads now; this session's passes check the run with two
    // records each and do not read it again.
    device.Add(50, Now().addSecs(-60), "0.000", "Ann,Lee");
    for (int pass = 0; pass < 8; ++pass)
        RunPass(device);
    EXPECT_EQ(device.asked, run);
    Reconnect(device);
    device.asked.clear();
    for (int pass = 0; pass < 8; ++pass)
        RunPass(device);
    EXPECT_EQ(Count("SELECT group_concat(recordNo) FROM DeviceLogs"), "50");
    // From the oldest record to 50, then on after the batch's records, once.
    EXPECT_EQ(device.asked, run);
    QStringList named;
    for (const QString &event : qAsConst(events))
        named << event.section(QStringLiteral("Test log records "), 1).section(QStringLiteral(" could"), 0, 0);
    EXPECT_EQ(named.join(' ').toStdString(), "0-19 20-39 40-59 60-79 80-99");
    // The next session has a marker: it reads nothing of the run.
    Reconnect(device);
    device.asked.clear();
    RunPass(device);
    EXPECT_TRUE(device.asked.empty());
}

// The two one-record checks of a skip made without a marker asked for fewer
// fields than the batch did: a line that carries the "vp" fields never
// matched the line kept, every pass took the log for a new one and read it
// from its oldest record again, and the record after the run was never
// reached.
TEST_F(LogPassTest, ASkipsChecksAskForTheFieldsTheBatchAsksForSoALineThatCarriesThemStillMatches)
{
    TLinesDevice device;
    device.vpColumn = true;
    for (int i = 0; i < 25; ++i)
        device.lines[i] = QStringLiteral("%1,?").arg(i);
    for (int pass = 0; pass < 6; ++pass)
        RunPass(device);
    device.Add(25, Now().addSecs(-60), "0.000", "Ann,Lee");
    for (int pass = 0; pass < 6; ++pass)
        RunPass(device);
    EXPECT_EQ(Count("SELECT group_concat(recordNo) FROM DeviceLogs"), "25");
    EXPECT_EQ(events.size(), 2) << events.join("\n").toStdString();
    // Read from the oldest record at the start, and once more before the
    // row after the run ends the skip.
    EXPECT_EQ(std::count(device.asked.begin(), device.asked.end(), -1), 2);
}

// One read of the marker's record answered "busy" (a page) or not at all
// was taken for a reset: the pass read the ring from its oldest record and
// stored again the rows the daily clean-up had deleted, and named the
// unreadable records after the marker in a second Warning.
TEST_F(LogPassTest, AMarkerReadAnsweredBusyOrNotAtAllEndsThePassAndNothingDeletedComesBack)
{
    struct TCase
    {
        const char *name;
        bool busy; // a page in place of the record; else no answer
    };
    for (const TCase &unanswered : {TCase{"busy page", true}, TCase{"no answer", false}}) {
        SCOPED_TRACE(unanswered.name);
        StartOver();
        TLinesDevice device;
        for (int i = 0; i < 60; ++i) // one test a day
            device.Add(i, Now().addDays(i - 59), "0.000");
        for (int i = 60; i < 65; ++i)
            device.Add(i, Now().addSecs(-600 + i), "0.000", "O'Brien, Sr.,Smith");
        for (int pass = 0; pass < 5; ++pass)
            RunPass(device);
        ASSERT_EQ(Count("SELECT count(*) FROM DeviceLogs"), "60");
        // The daily clean-up deletes the rows dated 30 days ago or before.
        QvTest::RunSql(*db->GetBackend(), "DELETE FROM DeviceLogs WHERE date <= ?",
                       {Now().addDays(-30).date().toString(Qt::ISODate)});
        ASSERT_EQ(Count("SELECT count(*) FROM DeviceLogs"), "30");
        const size_t askedBefore = device.asked.size();
        bool once = true;
        const auto markerRead = [&](int initial, int size) {
            return size == 1 && initial == 59 && std::exchange(once, false);
        };
        if (unanswered.busy)
            device.page = markerRead;
        else
            device.answer = [&](int initial, int size) { return !markerRead(initial, size); };
        for (int pass = 0; pass < 4; ++pass)
            RunPass(device);
        EXPECT_FALSE(once); // the marker's read went unanswered once
        EXPECT_EQ(Count("SELECT count(*) FROM DeviceLogs"), "30");
        EXPECT_EQ(Count("SELECT min(recordNo) FROM DeviceLogs"), "30");
        EXPECT_EQ(device.asked.size(), askedBefore) << "the ring was read again";
        EXPECT_EQ(events.join("\n").toStdString(),
                  (kSerial + ": Test log records 60-64 could not be read and are skipped").toStdString());
        // New records are read after the marker as before.
        device.lines.erase(60);
        device.Add(65, Now().addSecs(-5), "0.000");
        RunPass(device);
        EXPECT_EQ(Count("SELECT max(recordNo) FROM DeviceLogs"), "65");
        EXPECT_EQ(Count("SELECT count(*) FROM DeviceLogs"), "31");
    }
}

// A page in place of the one record that checks a skip made without a
// marker was read as "that record is gone": every pass took the log for a
// new one, read it from its oldest record, named its first records again
// and never reached the readable records after the run.
TEST_F(LogPassTest, APageAnswerToTheSkipsCheckEndsThatPassOnlyAndTheLogGoesOn)
{
    TLinesDevice device;
    for (int i = 0; i < 25; ++i)
        device.Add(i, Now().addSecs(-3000 + 60 * i), "0.000", "O'Brien, Sr.,Smith");
    for (int i = 25; i < 30; ++i)
        device.Add(i, Now().addSecs(-3000 + 60 * i), "0.100");
    int pages = 3; // the next three checks answer "busy"
    device.page = [&](int, int size) { return size == 1 && pages > 0 && pages-- > 0; };
    for (int pass = 0; pass < 8; ++pass)
        RunPass(device);
    EXPECT_EQ(pages, 0);
    EXPECT_EQ(Count("SELECT count(*) FROM DeviceLogs"), "5");
    EXPECT_EQ(Count("SELECT min(recordNo) FROM DeviceLogs"), "25");
    EXPECT_EQ(alerted, (std::vector<int>{25, 26, 27, 28, 29}));
    EXPECT_EQ(events.join("\n").toStdString(),
              (kSerial + ": Test log records 0-19 could not be read and are skipped\n" + kSerial
               + ": Test log records 20-24 could not be read and are skipped")
                  .toStdString());
    EXPECT_EQ(std::count(device.asked.begin(), device.asked.end(), -1), 1);
}

// A read of the stored rows that failed (the database busy or broken) was
// taken for "none stored": rows stored and alerted before were alerted
// again; a marker that could not be read was taken for none, and the log
// read again from its oldest record.
TEST_F(LogPassTest, RowsWhoseStoreCannotBeLookedUpAreNeitherAlertedNorStoredUntilItCan)
{
    TLinesDevice device;
    for (int i = 0; i < 4; ++i)
        device.Add(i, Now().addSecs(-600 + 60 * i), "0.100");
    EXPECT_TRUE(RunPass(device).stored);
    ASSERT_EQ(alerted, (std::vector<int>{0, 1, 2, 3}));
    // The device's stored rows cannot be read for a while; without them
    // there is no marker either, so the pass asks for the oldest records.
    QvTest::RunSql(*db->GetBackend(), "ALTER TABLE DeviceLogs RENAME TO DeviceLogsAway");
    QvTest::RunSql(*db->GetBackend(), "UPDATE Devices SET lastLogRecord = NULL");
    const std::vector<int> askedBefore = device.asked;
    EXPECT_FALSE(RunPass(device).stored);
    EXPECT_EQ(device.asked, askedBefore); // no word on the marker: nothing read from the oldest record
    EXPECT_EQ(alerted.size(), 4u);
    EXPECT_EQ(emailed.size(), 4u);
    QvTest::RunSql(*db->GetBackend(), "ALTER TABLE DeviceLogsAway RENAME TO DeviceLogs");
    device.Add(4, Now().addSecs(-5), "0.100");
    for (int pass = 0; pass < 2; ++pass)
        EXPECT_TRUE(RunPass(device).stored);
    EXPECT_EQ(alerted, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(Count("SELECT count(*) FROM DeviceLogs"), "5");
    EXPECT_EQ(ledger->GetAlertedCount(), 0);
}

} // namespace
