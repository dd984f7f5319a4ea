// Tests of the test-log dates, times and UTC offsets: validation, the
// future-date mark and offsets east and west of UTC.
#include "data/devicelog.h"

#include <gtest/gtest.h>

using namespace Quorvel;

namespace {

// Builds a row from the nine-field layout, with the number given both to the constructor and as
// the first field. The result of FromFields is not passed on, so a bad date or time shows only in
// the returned row, through IsValid and the empty text.
TLogRow RowAt(const QString &date, const QString &time, int recordNo = 1)
{
    TLogRow row(recordNo);
    row.FromFields({QString::number(recordNo), date, time, "20231042", "Normal Test", "Test Successful",
                    "0.000", "Ann", "Lee"});
    return row;
}

// A missing zone is reported by name, but the test goes on with the invalid zone, so later offset
// failures may have this one as their cause.
QTimeZone Zone(const char *id)
{
    const QTimeZone zone(id);
    EXPECT_TRUE(zone.isValid()) << id << " (tzdata missing?)";
    return zone;
}

// Date and time are judged separately: the bad one becomes empty, the good one is still
// normalised, and the row is valid only if both are good. 31/02/21 leaves no date but keeps
// 12:00:00. A time without seconds gets :00, and year 00 means 2000, which has a 29 February where
// 1900 has none.
TEST(LogTime, ValidationNormalisesDatesAndTimes)
{
    struct Case { const char *date; const char *time; bool valid; const char *isoDate; const char *isoTime; };
    const Case cases[] = {
        {"5/03/21", "09:05:01", true, "2021-03-05", "09:05:01"},
        {"15/03/21", "23:59", true, "2021-03-15", "23:59:00"},
        {"2021-03-05", "00:00:00", true, "2021-03-05", "00:00:00"},
        {"29/02/00", "12:00:00", true, "2000-02-29", "12:00:00"},
        {"31/02/21", "12:00:00", false, "", "12:00:00"},
        {"5/03/21", "noon", false, "2021-03-05", ""},
    };
    for (const Case &c : cases) {
        const TLogRow row = RowAt(QString::fromLatin1(c.date), QString::fromLatin1(c.time));
        EXPECT_EQ(row.IsValid(), c.valid) << c.date << " " << c.time;
        EXPECT_EQ(row.GetDateText(), QString::fromLatin1(c.isoDate)) << c.date;
        EXPECT_EQ(row.GetTimeText(), QString::fromLatin1(c.isoTime)) << c.time;
    }
}

TEST(LogTime, RowAheadOfTheClockKeepsTheDevicesDateAndIsMarked)
{
    // The clock is read once, so both rows are measured from the same day even if midnight passes
    // during the test.
    const QDateTime now = QDateTime::currentDateTime();
    const QString time = QStringLiteral("12:00:00");
    // Noon tomorrow is roughly 12 to 36 hours ahead, depending on when the test runs, and must
    // stay unmarked. Noon in three days is at least about 60 hours ahead and must be marked. The
    // exact limit between them is not pinned here.
    const TLogRow tomorrow = RowAt(now.date().addDays(1).toString(Qt::ISODate), time);
    EXPECT_TRUE(tomorrow.IsValid());
    EXPECT_FALSE(tomorrow.IsFutureDated());

    const QString ahead = now.date().addDays(3).toString(Qt::ISODate);
    const TLogRow future = RowAt(ahead, time);
    // The mark does not make the row invalid, so code that wants to leave such rows out has to ask
    // IsFutureDated.
    EXPECT_TRUE(future.IsValid());
    EXPECT_TRUE(future.IsFutureDated());
    EXPECT_EQ(future.GetDateText(), ahead);
    EXPECT_EQ(future.GetTimeText(), time);
}

// Regression: rows ahead of the clock were restamped with the time of each
// read, so the same record read twice was stored twice.
TEST(LogTime, FutureRecordReadTwiceMatchesItself)
{
    // Five days ahead is well past the margin, so both logs hold this record as future-dated.
    const QString line = QStringLiteral("17,%1,08:30:00,20231042,Normal Test,Test Successful,0.090,Ann,Lee")
                             .arg(QDate::currentDate().addDays(5).toString(QStringLiteral("d/MM/yy")));
    TDeviceLog stored(QStringLiteral("20231042"), line);
    TDeviceLog polled(QStringLiteral("20231042"), line + QStringLiteral("\n18,1/01/21,08:31:00,20231042,Turned On,,,,"));
    ASSERT_EQ(stored.GetRowCount(), 1);
    EXPECT_TRUE(polled.GetRow(0).IsSameRecord(stored.GetRow(0)));
    // Record 17 is matched and removed although it is future-dated; only the new record 18 is left
    // to store.
    polled.RemoveKnownRows(stored);
    ASSERT_EQ(polled.GetRowCount(), 1);
    EXPECT_EQ(polled.GetRow(0).GetRecordNo(), 18);
}

// Offsets are seconds to add to UTC to get local time, so New York's five hours behind become
// -18000. The offset follows the row's own date: Berlin gives 3600 in January and 7200 in July.
TEST(LogTime, OffsetsEastAndWestOfUtcAreStored)
{
    struct Case { const char *zone; const char *date; const char *time; const char *offset; };
    const Case cases[] = {
        {"Europe/Berlin", "2021-01-14", "12:00:00", "3600"},
        {"Europe/Berlin", "2021-07-14", "12:00:00", "7200"},
        // Regression: offsets west of UTC were never written.
        {"America/New_York", "2021-01-14", "12:00:00", "-18000"},
        {"Pacific/Honolulu", "2021-07-14", "12:00:00", "-36000"},
        {"UTC", "2021-01-14", "12:00:00", "0"},
        // Inside the hour skipped when daylight saving starts: the summer offset.
        {"Europe/Berlin", "2021-03-28", "02:30:00", "7200"},
    };
    for (const Case &c : cases) {
        TLogRow row = RowAt(QString::fromLatin1(c.date), QString::fromLatin1(c.time));
        EXPECT_TRUE(row.SetUtcOffset(Zone(c.zone))) << c.zone;
        EXPECT_EQ(row.GetOffsetFromUTCText(), QString::fromLatin1(c.offset)) << c.zone << " " << c.date;
    }
    EXPECT_EQ(UtcOffsetInZone(QDate(2021, 3, 28), QTime(2, 30), Zone("Europe/Berlin")), 7200);
    // Without a valid date the answer is 0, the same as for UTC itself, so a caller must check the
    // date before relying on it.
    EXPECT_EQ(UtcOffsetInZone(QDate(), QTime(2, 30), Zone("Europe/Berlin")), 0);
}

TEST(LogTime, RowThatCannotBePlacedKeepsItsOffsetText)
{
    TLogRow row(1);
    // These twelve fields have no record number: eight basic fields, three empty image names, then
    // the offset. The date does not exist, so SetUtcOffset has nothing to compute from and must
    // not overwrite -7200.
    row.FromFields({"31/02/21", "12:00:00", "20231042", "Turned On", "", "", "", "", "", "", "", "-7200"});
    EXPECT_FALSE(row.SetUtcOffset(Zone("Europe/Berlin")));
    EXPECT_EQ(row.GetOffsetFromUTCText(), QStringLiteral("-7200"));
}

TEST(LogTime, DateTimeWithTheStoredOffset)
{
    TLogRow row = RowAt(QStringLiteral("14/01/21"), QStringLiteral("12:00:00"));
    // A row without an offset counts as 0, so its local time is read as UTC.
    EXPECT_EQ(row.GetOffsetFromUTC(), 0);
    EXPECT_EQ(row.GetDateTimeWithOffset().toUTC(), QDateTime(QDate(2021, 1, 14), QTime(12, 0), Qt::UTC));
    row.SetUtcOffset(Zone("America/New_York"));
    EXPECT_EQ(row.GetOffsetFromUTC(), -18000);
    // UTC is local time minus the offset: 12:00 less -18000 seconds is 17:00.
    EXPECT_EQ(row.GetDateTimeWithOffset().toUTC(), QDateTime(QDate(2021, 1, 14), QTime(17, 0), Qt::UTC));
    EXPECT_EQ(row.GetDateTime(Zone("America/New_York")).toUTC(), row.GetDateTimeWithOffset().toUTC());
    // Text that is not a number also reads as 0, so 0 alone does not show that an offset was
    // stored.
    row.SetColumn(TLogRow::ColOffsetFromUTC, QStringLiteral("east"));
    EXPECT_EQ(row.GetOffsetFromUTC(), 0);
    EXPECT_EQ(MakeDateTimeWithOffset(QDate(2021, 1, 14), QTime(12, 0), 3600).toUTC().time(), QTime(11, 0));

    TDeviceLog log;
    log.AppendRow(RowAt(QStringLiteral("14/01/21"), QStringLiteral("12:00:00")));
    log.AppendRow(RowAt(QStringLiteral("14/07/21"), QStringLiteral("12:00:00")));
    // The zone is applied row by row with each row's date: London is at 0 in January and at 3600
    // in July.
    log.SetUtcOffsets(Zone("Europe/London"));
    EXPECT_EQ(log.GetRow(0).GetOffsetFromUTCText(), QStringLiteral("0"));
    EXPECT_EQ(log.GetRow(1).GetOffsetFromUTCText(), QStringLiteral("3600"));
}

} // namespace
