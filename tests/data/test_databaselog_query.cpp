// Test-log reads: every filter, order, limit and photo flag of a device-log
// query, reads by id, the newest row, single photos and the over-limit
// follow-up times, against a database filled through AddDeviceLog.
#include "tests/data/logstoretestsupport.h"

#include "data/status.h"
#include "foundation/settings.h"

#include <QJsonObject>

using namespace Quorvel;
using namespace Quorvel::Database;
using namespace QvTest;

namespace {

const QString kSerial = QStringLiteral("11111111");
const QString kOther = QStringLiteral("22222222");

// Records of the fixture device, in storing order (DeviceLogsID order):
// number, day of March 2024, time, type, photo slots.
struct TFixtureRow
{
    // Record numbers rise with the ids here; IdOf turns one into the id that the database gave the
    // row.
    int recordNo;
    int day;
    const char *time;
    const char *type;
    // One bit per slot: 1 is slot 0, 2 is slot 1 and 7 is all three.
    int photoSlots;
};

// Ids rise in this order, but 13 was taken an hour before 12. Ascending by id gives 12, 13, while
// ascending by date and time gives 13, 12, so the cases can tell the two orders apart.
const TFixtureRow kRows[] = {
    {10, 1, "09:00:00", "Normal Test", 1},
    {11, 1, "10:00:00", "MULTI", 0},
    {12, 2, "08:00:00", "Normal Test", 2},
    {13, 2, "07:00:00", "Normal Test", 0},  // stored after 12 though earlier that day
    {14, 3, "12:00:00", "MULTI", 0},
    {15, 3, "13:00:00", "Normal Test", 7},
    {16, 4, "09:30:00", "Normal Test", 0},
};

class DeviceLogQuery : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_store.AddDevice(kSerial);
        m_store.AddDevice(kOther);
        TDeviceLog log(kSerial);
        for (const TFixtureRow &r : kRows) {
            TRowValues values;
            values.recordNo = r.recordNo;
            values.when = QDateTime(QDate(2024, 3, r.day), QTime::fromString(QLatin1String(r.time), Qt::ISODate));
            values.type = QLatin1String(r.type);
            values.photoSlots = r.photoSlots;
            log.AppendRow(MakeRow(kSerial, values));
        }
        // A fatal failure in SetUp keeps the test body from running against a half-filled
        // database.
        ASSERT_TRUE(m_store.Db().AddDeviceLog(log, false, true).IsOk());
        // Rows of another device on the same days never show up.
        ASSERT_TRUE(m_store.Db().AddDeviceLog(MakeLog(kOther, 10, 5, QDateTime(QDate(2024, 3, 2), QTime(9, 0)), 1),
                                              false, true).IsOk());
    }

    qint64 IdOf(int recordNo)
    {
        // The serial has to be in the condition because records 12 and 14 exist for the other
        // device too. std::stoll throws on text that is no number, so a bad answer ends the test
        // instead of passing as an id.
        return std::stoll(Value(m_store.Sql(), QStringLiteral("SELECT DeviceLogsID FROM DeviceLogs WHERE serial = ? "
                                                              "AND recordNo = ?"),
                                {kSerial, recordNo}));
    }

    // "number:slots" per row, slots as the photo slots that came with it.
    static std::vector<std::string> Summary(const TDeviceLog &log)
    {
        // Only valid images add a digit: record 15 with three photos reads 15:012 and record 12
        // reads 12:1. A row without photos, or one read without asking for them, ends at the
        // colon.
        std::vector<std::string> rows;
        for (const TLogRow &row : log) {
            std::string text = std::to_string(row.GetRecordNo()) + ":";
            for (int slot = 0; slot < 3; ++slot)
                if (row.Images()[size_t(slot)].IsValid())
                    text += std::to_string(slot);
            rows.push_back(text);
        }
        return rows;
    }

    TLogStoreEnv m_store;
};

// One query and the rows it must return. A rowCount of -1 means no limit while 0 means no rows,
// and a null date leaves that end of the range open.
struct TQueryCase
{
    const char *name;
    quint8 flags;
    int rowCount;
    QDate from;
    QDate to;
    std::vector<std::string> expected;
};

} // namespace

TEST_F(DeviceLogQuery, GetDeviceLogRows_EveryFilterOrderLimitAndPhotoFlag)
{
    using Q = TDeviceLogQuery;
    const QDate d2(2024, 3, 2), d3(2024, 3, 3);
    // Without the range flag rows go by id, with it by date and time, and both end days count. The
    // limit counts log rows, not photos: in the last case the range leaves 12 to 16, the MULTI
    // filter takes out 14, and a limit of 2 returns 16 and then 15 with all three of its photos.
    const TQueryCase cases[] = {
        {"newest id first", 0, -1, {}, {}, {"16:", "15:", "14:", "13:", "12:", "11:", "10:"}},
        {"oldest id first", Q::FlagAscending, -1, {}, {}, {"10:", "11:", "12:", "13:", "14:", "15:", "16:"}},
        {"without MULTI", Q::FlagNoMulti, -1, {}, {}, {"16:", "15:", "13:", "12:", "10:"}},
        {"limit", 0, 3, {}, {}, {"16:", "15:", "14:"}},
        {"limit 0", 0, 0, {}, {}, {}},
        {"date range orders by date and time", Q::FlagDateRange | Q::FlagAscending, -1, d2, d3,
         {"13:", "12:", "14:", "15:"}},
        {"date range descending", Q::FlagDateRange, -1, d2, d3, {"15:", "14:", "12:", "13:"}},
        {"open start", Q::FlagDateRange, -1, {}, d2, {"12:", "13:", "11:", "10:"}},
        {"open end", Q::FlagDateRange | Q::FlagAscending, -1, d3, {}, {"14:", "15:", "16:"}},
        {"dates ignored without the range flag", Q::FlagAscending, 2, d3, d3, {"10:", "11:"}},
        {"photos", Q::FlagWithImages, -1, {}, {}, {"16:", "15:012", "14:", "13:", "12:1", "11:", "10:0"}},
        {"photos keep ascending order and limit", Q::FlagWithImages | Q::FlagAscending, 3, {}, {},
         {"10:0", "11:", "12:1"}},
        {"photos with range, no MULTI, limit", Q::FlagWithImages | Q::FlagDateRange | Q::FlagNoMulti, 2, d2, {},
         {"16:", "15:012"}},
    };
    for (const TQueryCase &c : cases) {
        // Built anew for each case because the read can change the query it is given, as the
        // camera test below shows.
        TDeviceLogQuery query;
        query.serial = kSerial;
        query.rowCount = c.rowCount;
        query.fromDate = c.from;
        query.toDate = c.to;
        query.flags = c.flags;
        // The log starts with a wrong serial and a row from 2020, and the read must replace both.
        // In the limit 0 case a row left behind would show up where an empty list is expected.
        TDeviceLog out(QStringLiteral("stale"));
        out.AppendRow(MakeRow(kSerial, TRowValues{1, QDateTime(QDate(2020, 1, 1), QTime(1, 0))}));
        const TQKSQLResult result = m_store.Db().GetDeviceLogRows(out, query);
        ASSERT_TRUE(result.IsOk()) << c.name << ": " << result.GetErrorText().toStdString();
        EXPECT_EQ(Summary(out), c.expected) << c.name;
        EXPECT_EQ(out.GetSerial(), kSerial) << c.name;
    }
}

TEST_F(DeviceLogQuery, GetDeviceLogRows_ByIdReturnsThatRowOnlyWithoutOrderOrLimit)
{
    // Record 14 is a MULTI row of kSerial from 2024, so the serial, the start date and the MULTI
    // filter would each exclude it if they were applied. FlagById has to override them all.
    TDeviceLogQuery query;
    query.serial = kOther;  // ignored by id
    query.rowCount = 5;
    query.fromDate = QDate(2030, 1, 1);
    query.flags = TDeviceLogQuery::FlagById | TDeviceLogQuery::FlagDateRange | TDeviceLogQuery::FlagNoMulti;
    query.deviceLogsId = IdOf(14);

    // The whole text is compared, spaces included, so a leftover condition, ORDER BY or LIMIT
    // would fail here. The id stands in the text itself, which leaves no values to bind.
    const TDeviceLogQueryClause clause = MakeDeviceLogQueryClause(m_store.Sql(), query);
    EXPECT_EQ(clause.Text().toStdString(), " WHERE DeviceLogsID = " + std::to_string(query.deviceLogsId) + " ");
    EXPECT_TRUE(clause.values.isEmpty());

    TDeviceLog out;
    ASSERT_TRUE(m_store.Db().GetDeviceLogRows(out, query).IsOk());
    EXPECT_EQ(Summary(out), std::vector<std::string>({"14:"}));
}

TEST_F(DeviceLogQuery, GetDeviceLogRows_DropsThePhotoRequestForADeviceWithoutCamera)
{
    struct Case { int featureFlags; bool photos; };
    // The two values differ only in bit 0x40, so that bit alone decides whether photos are read.
    // The flags reach the query through the stored status, which is rewritten for each case.
    for (const Case &c : {Case{0x01, false}, Case{0x41, true}}) {
        TStatus status(kSerial);
        QJsonObject json = status.ToJson();
        json.insert(QStringLiteral("featureFlags"), c.featureFlags);
        ASSERT_TRUE(m_store.Db().WriteJsonColumn(json, TStatus::DatabaseColumn(), TStatus::DatabaseTable(), kSerial).IsOk());
        // Reading the JSON back shows that the status really takes its flags from this key;
        // otherwise the query would run with other flags than the case names.
        TStatus check;
        ASSERT_TRUE(check.FromJson(json));
        ASSERT_EQ(check.GetFeatureFlags(), c.featureFlags);

        TDeviceLogQuery query;
        query.serial = kSerial;
        // One row in ascending order is record 10, which has a photo in slot 0. The newest record,
        // 16, has none and could not show whether photos were dropped.
        query.rowCount = 1;
        query.flags = TDeviceLogQuery::FlagWithImages | TDeviceLogQuery::FlagAscending;
        TDeviceLog out;
        ASSERT_TRUE(m_store.Db().GetDeviceLogRows(out, query).IsOk());
        // The flag is cleared in the caller's own query, while the read itself still succeeds and
        // returns the row.
        EXPECT_EQ(query.Has(TDeviceLogQuery::FlagWithImages), c.photos) << c.featureFlags;
        EXPECT_EQ(Summary(out), std::vector<std::string>({c.photos ? "10:0" : "10:"})) << c.featureFlags;
    }
}

TEST_F(DeviceLogQuery, SingleRowReads_ByIdNewestAndPhotos)
{
    TLogRow row;
    ASSERT_TRUE(m_store.Db().GetLogRowById(row, IdOf(15), true).IsOk());
    EXPECT_EQ(row.GetRecordNo(), 15);
    EXPECT_EQ(row.GetDateText(), QStringLiteral("2024-03-03"));
    EXPECT_EQ(row.GetOffsetFromUTCText(), QStringLiteral("3600"));
    // Name columns count from 1 and slots from 0, so the third name belongs to slot 2.
    EXPECT_EQ(row.GetImageName3(), QStringLiteral("IMG15_2.JPG"));
    for (int slot = 0; slot < 3; ++slot)
        EXPECT_EQ(row.ImageAt(slot).GetData(), MakeJpeg(15 * 3 + slot)) << slot;

    // No row of that id: the row stays as it was.
    TLogRow untouched = row;
    const TQKSQLResult missing = m_store.Db().GetLogRowById(untouched, 999999, true);
    EXPECT_FALSE(missing.IsOk());
    EXPECT_EQ(untouched, row);

    TLogRow newest;
    // The other device's rows were stored after these, so the last row stored is its record 14.
    // Getting 16 shows that the newest row is looked for within one serial.
    ASSERT_TRUE(m_store.Db().GetLatestLogRow(newest, kSerial, false).IsOk());
    EXPECT_EQ(newest.GetRecordNo(), 16);
    ASSERT_TRUE(m_store.Db().GetLatestLogRow(newest, kOther, true).IsOk());
    EXPECT_EQ(newest.GetRecordNo(), 14);
    EXPECT_TRUE(newest.ImageAt(0).IsValid());

    // A photo only in slot 1 comes back at slot 1; the name columns are the
    // stored ones.
    TLogRow bare(12);
    ASSERT_TRUE(m_store.Db().GetLogRowImages(bare, IdOf(12)).IsOk());
    EXPECT_FALSE(bare.ImageAt(0).IsValid() && bare.Images()[0].IsValid());
    EXPECT_EQ(bare.Images()[1].GetFilename(), QStringLiteral("IMG12_1.JPG"));
    EXPECT_TRUE(bare.GetImageName2().isEmpty());

    const qint64 imageId = std::stoll(Value(m_store.Sql(), QStringLiteral("SELECT DeviceImagesID FROM DeviceImages "
                                                                          "WHERE DeviceLogsID = ?"),
                                            {IdOf(12)}));
    EXPECT_EQ(m_store.Db().GetDeviceImage(imageId).GetData(), MakeJpeg(12 * 3 + 1));
    // An unknown photo id gives an empty image, which the caller recognises by IsValid.
    const TLogImage none = m_store.Db().GetDeviceImage(imageId + 1000);
    EXPECT_FALSE(none.IsValid());
    EXPECT_TRUE(none.GetFilename().isEmpty());
}

TEST(DatabaseLogFollowUp, GetOverLimitTestTimes_ComparesResultsAsNumbersInOneUnit)
{
    TLogStoreEnv store;
    store.AddDevice(kSerial);
    // Set before anything is stored, because results are converted to this unit on their way into
    // the database.
    store.Env().Settings()->SetUnitsOfMeasure(TUnitOfMeasure(6));  // mg/100mL: "80", "120", no padding

    struct Stored { int day; const char *first; const char *last; const char *result; };
    const Stored stored[] = {
        {27, "Ann", "O'Neil", "0.120"},  // before the window
        {28, "Ann", "O'Neil", "0.080"},  // under the limit, though "80" > "100" as text
        {29, "Ann", "O'Neil", "0.120"},
        {29, "Ann", "Smith", "0.300"},   // someone else
        {29, "Ann", "O'Neil", "---"},    // unreadable: never counts
        {1, "Ann", "O'Neil", "0.100"},   // exactly the limit
    };
    TDeviceLog log(kSerial);
    int number = 0;
    for (const Stored &s : stored) {
        TRowValues values;
        // The record number is taken before the increment and the minute after it: entry 2 becomes
        // record 2 at 10:03 and entry 5 becomes record 5 at 10:06. These minutes identify the rows
        // in the expected list.
        values.recordNo = number++;
        values.when = QDateTime(s.day == 1 ? QDate(2024, 3, 1) : QDate(2024, 2, s.day), QTime(10, number));
        values.firstName = QLatin1String(s.first);
        values.lastName = QLatin1String(s.last);
        values.result = QLatin1String(s.result);  // g/210L as the device writes it
        log.AppendRow(MakeRow(kSerial, values));
    }
    ASSERT_TRUE(store.Db().AddDeviceLog(log, false, true).IsOk());
    ASSERT_EQ(Value(store.Sql(), QStringLiteral("SELECT result FROM DeviceLogs WHERE recordNo = 1")), "80");

    TRowValues current;
    current.recordNo = 99;
    current.when = QDateTime(QDate(2024, 3, 1), QTime(18, 0));
    // The apostrophe would end a text literal in SQL, so the name must not go into the statement
    // unescaped.
    current.lastName = QStringLiteral("O'Neil");
    const TLogRow row = MakeRow(kSerial, current);

    // The same limit given in the settings' unit and in another one.
    for (const TConcentration &limit : {TConcentration(100, 6), TConcentration(0.1, 0)}) {
        QList<QDateTime> times;
        // The read replaces the list, so this entry must be gone afterwards.
        times << QDateTime::currentDateTime();
        const TQKSQLResult result = store.Db().GetOverLimitTestTimes(times, row, limit);
        ASSERT_TRUE(result.IsOk()) << result.GetErrorText().toStdString();
        // Lagos is one hour ahead of UTC.
        EXPECT_EQ(times, QList<QDateTime>({MakeDateTimeWithOffset(QDate(2024, 2, 29), QTime(10, 3), 3600),
                                           MakeDateTimeWithOffset(QDate(2024, 3, 1), QTime(10, 6), 3600)}))
            << limit.ToString(TConcentration::WithUnitName).toStdString();
    }
}
