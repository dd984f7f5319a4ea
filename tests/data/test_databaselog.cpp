// Test-log storage: device logs with photos stored once, failed rows, unit
// and offset of stored rows, 64-bit ids and the last-log-record marker, on
// version-14 SQLite files.
#include "tests/data/logstoretestsupport.h"

#include "data/lastlogrecord.h"
#include "foundation/settings.h"
#include "foundation/sql/sqlite.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QTimer>

#include <tuple>

using namespace Quorvel;
using namespace Quorvel::Database;
using namespace QvTest;

namespace {

const QString kSerial = QStringLiteral("12345678");

// Stores as the log download does: either the store merges itself, or the
// caller merges first and says so.
TQKSQLResult Store(TQVDatabase &db, const TDeviceLog &log, bool callerMerges)
{
    if (!callerMerges)
        return db.AddDeviceLog(log, false, true);
    TDeviceLog fresh = log;
    const TQKSQLResult merged = db.MergeStoredLogRows(fresh);
    if (!merged.IsOk())
        return merged;
    return db.AddDeviceLog(fresh, true, true);
}

// The device, at a location in New York's zone.
void AddDeviceInNewYork(TLogStoreEnv &store)
{
    const qint64 device = store.AddDevice(kSerial);
    RunSql(store.Sql(), QStringLiteral("INSERT INTO Location (name, Timezone) VALUES ('East', 'America/New_York')"));
    RunSql(store.Sql(), QStringLiteral("INSERT INTO DeviceConfigs (DevicesID, LocationID) VALUES (?, "
                                       "(SELECT LocationID FROM Location WHERE name = 'East'))"),
           {device});
}

// (days the device clock runs ahead of this machine's, the caller merges)
class StoreOnce : public ::testing::TestWithParam<std::tuple<int, bool>>
{
};

} // namespace

TEST_P(StoreOnce, AddDeviceLog_StoresRepeatedAndOverlappingLogsOnce)
{
    const int clockDays = std::get<0>(GetParam());
    const bool callerMerges = std::get<1>(GetParam());
    TLogStoreEnv store;
    store.AddDevice(kSerial);
    const QDateTime start = QDateTime::currentDateTime().addDays(clockDays).addSecs(-3600);
    const QDateTime startOfDay(start.date(), QTime(0, 10, 0));

    const TDeviceLog first = MakeLog(kSerial, 10, 20, startOfDay, 5);
    ASSERT_TRUE(Store(store.Db(), first, callerMerges).IsOk());
    EXPECT_EQ(store.LogRows(kSerial), 20);
    EXPECT_EQ(store.Photos(), 4);
    EXPECT_EQ(store.Marker(kSerial), MarkerText(first.GetLastRow()));

    // The same log read again, then a log overlapping its second half.
    ASSERT_TRUE(Store(store.Db(), first, callerMerges).IsOk());
    const TDeviceLog overlap = MakeLog(kSerial, 20, 20, startOfDay.addSecs(600), 5);
    ASSERT_TRUE(Store(store.Db(), overlap, callerMerges).IsOk());

    EXPECT_EQ(store.LogRows(kSerial), 30);
    EXPECT_EQ(store.RepeatedRows(), 0);
    EXPECT_EQ(store.Photos(), 6);  // records 10, 15, 20, 25 then 30, 35
    EXPECT_EQ(store.Count(QStringLiteral(
                  "SELECT COUNT(*) FROM DeviceImages i JOIN DeviceLogs l ON l.DeviceLogsID = "
                  "i.DeviceLogsID WHERE l.recordNo IN (20, 25)")),
              2);
    EXPECT_EQ(store.Marker(kSerial), MarkerText(overlap.GetLastRow()));
    // The device's own date and time are stored, whatever this machine's
    // clock says.
    EXPECT_EQ(Value(store.Sql(), QStringLiteral("SELECT date || ' ' || time FROM DeviceLogs WHERE "
                                                "recordNo = 39")),
              (overlap.GetLastRow().GetDateText() + QLatin1Char(' ') + overlap.GetLastRow().GetTimeText())
                  .toStdString());
}

INSTANTIATE_TEST_SUITE_P(DeviceClock, StoreOnce,
                         ::testing::Combine(::testing::Values(-30, 5), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<int, bool>> &info) {
                             return std::string(std::get<0>(info.param) < 0 ? "ClockBehind" : "ClockDaysAhead")
                                    + (std::get<1>(info.param) ? "_CallerMerges" : "_StoreMerges");
                         });

TEST(DatabaseLog, AddDeviceLog_RecordReadTwiceInOneLogIsStoredOnce)
{
    TLogStoreEnv store;
    store.AddDevice(kSerial);
    TDeviceLog log = MakeLog(kSerial, 100, 3, QDateTime(QDate(2024, 3, 1), QTime(9, 0)), 1);
    log.AppendRow(log.GetRow(1));
    ASSERT_TRUE(store.Db().AddDeviceLog(log, true, true).IsOk());
    EXPECT_EQ(store.LogRows(kSerial), 3);
    EXPECT_EQ(store.Photos(), 3);
}

// The merge reads only the stored rows between the log's earliest and latest
// device date-time: rows on both sides of midnight and at both ends of that
// span are still found, numbered or in the SD-card form.
TEST(DatabaseLog, MergeStoredLogRows_FindsStoredRowsAcrossMidnightAndAtTheEndsOfTheLog)
{
    TLogStoreEnv store;
    store.AddDevice(kSerial);
    const QDateTime evening(QDate(2024, 3, 1), QTime(23, 50));
    // Records 100 to 119, 23:50 to 00:09 the next day.
    ASSERT_TRUE(store.Db().AddDeviceLog(MakeLog(kSerial, 100, 20, evening), false, true).IsOk());
    // Record 124 (00:14) stored before from the SD card, without its number.
    TRowValues sdCopy;
    sdCopy.when = evening.addSecs(24 * 60);
    TDeviceLog sd(kSerial);
    sd.AppendRow(MakeRow(kSerial, sdCopy));
    ASSERT_TRUE(store.Db().AddDeviceLog(sd, false, false).IsOk());
    // Records 105 (23:55) to 124 (00:14) read again.
    TDeviceLog incoming = MakeLog(kSerial, 105, 20, evening.addSecs(5 * 60));
    ASSERT_TRUE(store.Db().MergeStoredLogRows(incoming).IsOk());
    std::vector<int> left;
    for (const TLogRow &row : incoming)
        left.push_back(row.GetRecordNo());
    EXPECT_EQ(left, (std::vector<int>{120, 121, 122, 123}));
}

TEST(DatabaseLog, AddDeviceLog_EmptyLogSucceedsWithoutMarkerAndUnknownSerialStoresNothing)
{
    TLogStoreEnv store;
    store.AddDevice(kSerial);

    const TQKSQLResult empty = store.Db().AddDeviceLog(TDeviceLog(kSerial), false, true);
    EXPECT_TRUE(empty.IsOk());
    EXPECT_EQ(store.Marker(kSerial), "<none>");

    const TDeviceLog stranger = MakeLog(QStringLiteral("87654321"), 0, 3, QDateTime(QDate(2024, 3, 1), QTime(9, 0)));
    const TQKSQLResult unknown = store.Db().AddDeviceLog(stranger, false, true);
    EXPECT_FALSE(unknown.GetSuccess());
    EXPECT_FALSE(unknown.GetResult());
    EXPECT_TRUE(unknown.GetErrorText().isEmpty());
    EXPECT_EQ(store.Count(QStringLiteral("SELECT COUNT(*) FROM DeviceLogs")), 0);
}

TEST(DatabaseLog, AddDeviceLog_StoresPhotosAtTheirSlotsAndSkipsPhotosThatAreNotImages)
{
    TLogStoreEnv store;
    store.AddDevice(kSerial);
    TRowValues values;
    values.when = QDateTime(QDate(2024, 3, 1), QTime(9, 0));
    values.recordNo = 7;
    values.photoSlots = 2;  // slot 1 only
    TDeviceLog log(kSerial);
    log.AppendRow(MakeRow(kSerial, values));
    values.recordNo = 8;
    values.photoSlots = 0;
    TLogRow broken = MakeRow(kSerial, values);
    broken.SetImage(0, TLogImage(QStringLiteral("IMG8_0.JPG"), QByteArray("not a jpeg at all")));
    broken.Validate();
    log.AppendRow(broken);

    ASSERT_TRUE(store.Db().AddDeviceLog(log, false, true).IsOk());
    EXPECT_EQ(Rows(store.Sql(), QStringLiteral("SELECT l.recordNo, i.imageNo, i.filename FROM DeviceImages i "
                                               "JOIN DeviceLogs l ON l.DeviceLogsID = i.DeviceLogsID")),
              std::vector<std::string>({"7|1|IMG7_1.JPG"}));
    EXPECT_EQ(store.LogRows(kSerial), 2);
    // The store's larger page cache is given back.
    EXPECT_EQ(store.Sql().ExecFirst(QStringLiteral("PRAGMA cache_size")).GetRecord().value(0).toInt(),
              -Quorvel::Database::kSQLitePageCacheKiB);
}

TEST(DatabaseLog, AddDeviceLog_StoresResultsInTheSettingsUnitWithTheLocationOffset)
{
    TLogStoreEnv store;
    AddDeviceInNewYork(store);
    store.Env().Settings()->SetUnitsOfMeasure(TUnitOfMeasure(6));  // mg/100mL

    TRowValues values;
    values.recordNo = 1;
    values.when = QDateTime(QDate(2024, 1, 15), QTime(12, 0));
    values.result = QStringLiteral("0.080");  // g/210L, the log's unit
    TDeviceLog log(kSerial);
    log.AppendRow(MakeRow(kSerial, values));
    values.recordNo = 2;
    values.when = QDateTime(QDate(2024, 7, 15), QTime(12, 0));
    values.type = QStringLiteral("QA Test");
    log.AppendRow(MakeRow(kSerial, values));

    ASSERT_TRUE(store.Db().AddDeviceLog(log, false, true).IsOk());
    // West of UTC the offset is negative and stored as such; QA results stay
    // in the device's terms.
    EXPECT_EQ(Rows(store.Sql(), QStringLiteral("SELECT recordNo, result, offsetFromUTC FROM DeviceLogs ORDER BY recordNo")),
              std::vector<std::string>({"1|80|-18000", "2|0.080|-14400"}));
}

TEST(DatabaseLog, AddDeviceLog_WithoutKeepOrderSortsByRecordAndWritesNoMarker)
{
    TLogStoreEnv store;
    store.AddDevice(kSerial);
    const QDateTime start(QDate(2024, 3, 1), QTime(9, 0));
    TDeviceLog log(kSerial);
    for (int n : {5, 3, 4}) {
        TRowValues values;
        values.recordNo = n;
        values.when = start.addSecs(60 * n);
        log.AppendRow(MakeRow(kSerial, values));
    }
    ASSERT_TRUE(store.Db().AddDeviceLog(log, false, false).IsOk());
    EXPECT_EQ(Rows(store.Sql(), QStringLiteral("SELECT recordNo FROM DeviceLogs ORDER BY DeviceLogsID")),
              std::vector<std::string>({"3", "4", "5"}));
    EXPECT_EQ(store.Marker(kSerial), "<none>");
}

TEST(DatabaseLog, AddDeviceLog_FailedFourthRowKeepsTheRowsBeforeAndTheMarkerThenTheNextStoreAddsTheRest)
{
    TLogStoreEnv store;
    store.AddDevice(kSerial);
    const QDateTime start(QDate(2024, 3, 1), QTime(9, 0));
    const TDeviceLog earlier = MakeLog(kSerial, 90, 2, start.addSecs(-3600));
    ASSERT_TRUE(store.Db().AddDeviceLog(earlier, false, true).IsOk());
    const std::string oldMarker = store.Marker(kSerial);

    RunSql(store.Sql(), QStringLiteral("CREATE TRIGGER refuse_fourth BEFORE INSERT ON DeviceLogs "
                                       "WHEN NEW.recordNo = 103 BEGIN SELECT RAISE(ABORT, 'row refused'); END"));
    const TDeviceLog log = MakeLog(kSerial, 100, 10, start, 2);
    const TQKSQLResult failed = store.Db().AddDeviceLog(log, false, true);
    EXPECT_FALSE(failed.IsOk());
    EXPECT_TRUE(failed.GetErrorText().contains(QStringLiteral("row refused")))
        << failed.GetErrorText().toStdString();
    EXPECT_EQ(Rows(store.Sql(), QStringLiteral("SELECT recordNo FROM DeviceLogs WHERE recordNo >= 100 ORDER BY recordNo")),
              std::vector<std::string>({"100", "101", "102"}));
    EXPECT_EQ(store.Photos(), 2);  // records 100 and 102
    EXPECT_EQ(store.Marker(kSerial), oldMarker);

    RunSql(store.Sql(), QStringLiteral("DROP TRIGGER refuse_fourth"));
    ASSERT_TRUE(store.Db().AddDeviceLog(log, false, true).IsOk());
    EXPECT_EQ(store.LogRows(kSerial), 12);
    EXPECT_EQ(store.RepeatedRows(), 0);
    EXPECT_EQ(store.Photos(), 5);
    EXPECT_EQ(store.Marker(kSerial), MarkerText(log.GetLastRow()));
}

// Regression: a row whose photo failed stayed stored without it, so every
// later store skipped it as known and the photo was lost for good.
TEST(DatabaseLog, AddDeviceLog_RowWhosePhotoFailsIsNotStoredInPartAndComesWholeNextTime)
{
    TLogStoreEnv store;
    store.AddDevice(kSerial);
    RunSql(store.Sql(), QStringLiteral("CREATE TRIGGER refuse_photo BEFORE INSERT ON DeviceImages "
                                       "WHEN NEW.filename = 'IMG4_0.JPG' BEGIN SELECT RAISE(ABORT, 'photo refused'); END"));
    const TDeviceLog log = MakeLog(kSerial, 0, 6, QDateTime(QDate(2024, 3, 1), QTime(9, 0)), 2);

    EXPECT_FALSE(store.Db().AddDeviceLog(log, false, true).IsOk());
    EXPECT_EQ(Rows(store.Sql(), QStringLiteral("SELECT recordNo FROM DeviceLogs ORDER BY recordNo")),
              std::vector<std::string>({"0", "1", "2", "3"}));
    EXPECT_EQ(store.Photos(), 2);

    RunSql(store.Sql(), QStringLiteral("DROP TRIGGER refuse_photo"));
    ASSERT_TRUE(store.Db().AddDeviceLog(log, false, true).IsOk());
    EXPECT_EQ(store.LogRows(kSerial), 6);
    EXPECT_EQ(store.Photos(), 3);
    EXPECT_EQ(Value(store.Sql(), QStringLiteral("SELECT i.filename FROM DeviceImages i JOIN DeviceLogs l ON "
                                                "l.DeviceLogsID = i.DeviceLogsID WHERE l.recordNo = 4")),
              "IMG4_0.JPG");
}

TEST(DatabaseLog, AddDeviceLog_IdsBeyond32BitsKeepEveryPhotoAndReadBack)
{
    TLogStoreEnv store;
    store.AddDevice(kSerial);
    const qint64 base = (qint64(1) << 32) + 10;
    RunSql(store.Sql(), QStringLiteral("DELETE FROM sqlite_sequence WHERE name IN ('DeviceLogs', 'DeviceImages')"));
    RunSql(store.Sql(), QStringLiteral("INSERT INTO sqlite_sequence (name, seq) VALUES ('DeviceLogs', ?), ('DeviceImages', ?)"),
           {base, base + 1000});
    const TDeviceLog log = MakeLog(kSerial, 0, 4, QDateTime(QDate(2024, 3, 1), QTime(9, 0)), 2);

    ASSERT_TRUE(store.Db().AddDeviceLog(log, false, true).IsOk());
    EXPECT_EQ(store.Photos(), 2);
    EXPECT_EQ(Rows(store.Sql(), QStringLiteral("SELECT DeviceLogsID FROM DeviceImages ORDER BY DeviceLogsID")),
              std::vector<std::string>({std::to_string(base + 1), std::to_string(base + 3)}));

    TLogRow row;
    ASSERT_TRUE(store.Db().GetLogRowById(row, base + 3, true).IsOk());
    EXPECT_EQ(row.GetRecordNo(), 2);
    EXPECT_TRUE(row.ImageAt(0).IsValid());
    EXPECT_EQ(row.ImageAt(0).GetData(), log.GetRow(2).ImageAt(0).GetData());

    const TLogImage image = store.Db().GetDeviceImage(base + 1001);
    EXPECT_EQ(image.GetFilename(), QStringLiteral("IMG0_0.JPG"));
    EXPECT_TRUE(image.IsValid());

    TDeviceLogQuery byId;
    byId.deviceLogsId = base + 1;
    byId.flags = TDeviceLogQuery::FlagById | TDeviceLogQuery::FlagWithImages;
    TDeviceLog out;
    ASSERT_TRUE(store.Db().GetDeviceLogRows(out, byId).IsOk());
    ASSERT_EQ(out.GetRowCount(), 1);
    EXPECT_EQ(out.GetRow(0).GetRecordNo(), 0);
    EXPECT_TRUE(out.GetRow(0).ImageAt(0).IsValid());
}

/* The last-log-record marker */

TEST(DatabaseLog, GetLastLogRecordMarker_StoredMarkerElseNewestRowElseNone)
{
    TLogStoreEnv store;
    store.AddDevice(kSerial);
    EXPECT_FALSE(store.Db().GetLastLogRecordMarker(kSerial).IsValid());

    const QDateTime start(QDate(2024, 3, 1), QTime(9, 0));
    const TDeviceLog log = MakeLog(kSerial, 7690, 10, start);  // wraps past 7695
    ASSERT_TRUE(store.Db().AddDeviceLog(log, false, true).IsOk());
    TLastLogRecord marker = store.Db().GetLastLogRecordMarker(kSerial);
    EXPECT_EQ(marker.GetRecordNo().Get(), 3);
    EXPECT_EQ(marker.GetDateTime(), QDateTime(QDate(2024, 3, 1), QTime(9, 9), Qt::LocalTime));

    // A column that is not JSON: the newest stored row (highest id) stands in.
    RunSql(store.Sql(), QStringLiteral("UPDATE Devices SET lastLogRecord = '{not json' WHERE serial = ?"), {kSerial});
    TDeviceLog older(kSerial);
    TRowValues values;
    values.recordNo = 50;
    values.when = start.addDays(-1);
    older.AppendRow(MakeRow(kSerial, values));
    ASSERT_TRUE(store.Db().AddDeviceLog(older, false, false).IsOk());
    marker = store.Db().GetLastLogRecordMarker(kSerial);
    EXPECT_EQ(marker.GetRecordNo().Get(), 50);
    EXPECT_EQ(marker.GetDateTime().date(), QDate(2024, 2, 29));
}

TEST(DatabaseLog, GetLastLogRecordMarker_DiscardsAMarkerMoreThanADayAhead)
{
    TLogStoreEnv store;
    store.AddDevice(kSerial);
    const QDateTime now = store.Env().Settings()->GetCurrentDateTime();
    struct Case { int hoursAhead; int expected; };
    for (const Case &c : {Case{2 * 24, -1}, Case{-2, 42}}) {
        const TLastLogRecord stored(TLogRecordNo(42), QDateTime(now.date(), now.time(), Qt::LocalTime).addSecs(3600 * c.hoursAhead));
        ASSERT_TRUE(store.Db().WriteJsonColumn(stored.ToJson(), TLastLogRecord::DatabaseColumn(),
                                               TLastLogRecord::DatabaseTable(), kSerial).IsOk());
        EXPECT_EQ(store.Db().GetLastLogRecordMarker(kSerial).GetRecordNo().Get(), c.expected)
            << c.hoursAhead << " hours ahead";
    }
}

// A long store lets the thread's events run, from the first row on, but at
// most once per 10 ms: a timer that re-arms itself at once runs about as
// often as the store's duration allows, never once per row and photo.
TEST(DatabaseLog, AddDeviceLog_LetsEventsRunDuringALongStoreAtMostEvery10Ms)
{
    TLogStoreEnv store;
    store.AddDevice(kSerial);
    const TDeviceLog log = MakeLog(kSerial, 0, 2000, QDateTime(QDate(2024, 3, 1), QTime(8, 0)), 10);
    int runs = 0;
    QTimer ticker;
    ticker.setInterval(0);
    QObject::connect(&ticker, &QTimer::timeout, [&runs] { ++runs; });
    ticker.start();
    QElapsedTimer clock;
    clock.start();
    ASSERT_TRUE(store.Db().AddDeviceLog(log, false, true).IsOk());
    const qint64 elapsedMs = clock.elapsed();
    ticker.stop();
    EXPECT_EQ(store.LogRows(kSerial), 2000);
    EXPECT_GE(runs, 1);
    // Once at the start, then at most once per whole 10 ms that passed
    // (events also run inside the merge's read before the rows are stored).
    EXPECT_LE(runs, 2 + elapsedMs / 10) << elapsedMs << " ms";
}

// Rows of one day share its offset, except on a day the zone changes it:
// there each row takes the offset of its own time (New York, 10 March 2024,
// 02:00 EST became 03:00 EDT; a time in the skipped hour moves one later).
TEST(DatabaseLog, AddDeviceLog_OffsetsFollowADaylightSavingChangeWithinADay)
{
    TLogStoreEnv store;
    AddDeviceInNewYork(store);
    const QDateTime times[] = {
        {QDate(2024, 3, 9), QTime(23, 0)}, {QDate(2024, 3, 10), QTime(1, 30)},
        {QDate(2024, 3, 10), QTime(2, 30)}, {QDate(2024, 3, 10), QTime(3, 30)},
        {QDate(2024, 3, 10), QTime(23, 0)}, {QDate(2024, 3, 11), QTime(0, 30)},
    };
    TDeviceLog log(kSerial);
    int recordNo = 1;
    for (const QDateTime &when : times) {
        TRowValues values;
        values.recordNo = recordNo++;
        values.when = when;
        log.AppendRow(MakeRow(kSerial, values));
    }
    ASSERT_TRUE(store.Db().AddDeviceLog(log, false, true).IsOk());
    EXPECT_EQ(Rows(store.Sql(), QStringLiteral("SELECT recordNo, offsetFromUTC FROM DeviceLogs ORDER BY recordNo")),
              std::vector<std::string>({"1|-18000", "2|-18000", "3|-14400", "4|-14400", "5|-14400", "6|-14400"}));
}

// Rows without photos are stored many to a statement; a refused row still
// keeps every row before it stored, whether it stands first, inside or last
// in its statement, and the next store adds the rest once.
TEST(DatabaseLog, AddDeviceLog_ARefusedRowInALongLogKeepsTheRowsBeforeIt)
{
    const QDateTime start(QDate(2024, 3, 1), QTime(9, 0));
    for (int refused : {100, 131, 132, 150, 199}) {
        SCOPED_TRACE(refused);
        TLogStoreEnv store;
        store.AddDevice(kSerial);
        RunSql(store.Sql(), QStringLiteral("CREATE TRIGGER refuse_one BEFORE INSERT ON DeviceLogs WHEN "
                                           "NEW.recordNo = %1 BEGIN SELECT RAISE(ABORT, 'row refused'); END")
                                .arg(refused));
        const TDeviceLog log = MakeLog(kSerial, 100, 100, start);
        EXPECT_FALSE(store.Db().AddDeviceLog(log, false, true).IsOk());
        EXPECT_EQ(store.LogRows(kSerial), refused - 100);
        EXPECT_EQ(store.Count(QStringLiteral("SELECT COUNT(*) FROM DeviceLogs WHERE recordNo >= %1").arg(refused)), 0);

        RunSql(store.Sql(), QStringLiteral("DROP TRIGGER refuse_one"));
        ASSERT_TRUE(store.Db().AddDeviceLog(log, false, true).IsOk());
        EXPECT_EQ(store.LogRows(kSerial), 100);
        EXPECT_EQ(store.RepeatedRows(), 0);
        EXPECT_EQ(store.Marker(kSerial), MarkerText(log.GetLastRow()));
    }
}
