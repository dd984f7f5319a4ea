// Tests of the device log container: sorting (also over adversarial rows),
// filters, unit conversion, appending and the null row.
#include "data/devicelog.h"

#include <QRandomGenerator>

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

using namespace Quorvel;

namespace {

TLogRow Row(int recordNo, const QDateTime &when, const QString &type = QStringLiteral("Normal Test"),
            const QString &result = QStringLiteral("0.050"))
{
    TLogRow row(recordNo);
    row.FromFields({QString::number(recordNo), when.date().toString(Qt::ISODate), when.time().toString(Qt::ISODate),
                    "20231042", type, "Test Successful", result, "A", "B"});
    return row;
}

// Noon leaves room on both sides: offsets of up to 10000 seconds stay on this date, so only
// addDays moves a row to another day.
const QDateTime kNoon(QDate(2021, 1, 14), QTime(12, 0), Qt::LocalTime);

QList<int> RecordOrder(const TDeviceLog &log)
{
    QList<int> order;
    for (const TLogRow &row : log)
        order << row.GetRecordNo();
    return order;
}

TEST(DeviceLog, SortByRecordUsesNumbersOnlyWithinTheWindow)
{
    // Two rows go by record number only when both gaps are small. With 10 numbers and 1800 seconds
    // between them, 10 comes first although it is later; a gap of 720 numbers, or of 7200 seconds,
    // is already too large.
    TDeviceLog log;
    // Ten records apart, the higher number 30 minutes earlier: by record.
    log.AppendRow(Row(20, kNoon));
    log.AppendRow(Row(10, kNoon.addSecs(1800)));
    log.SortByRecord();
    EXPECT_EQ(RecordOrder(log), QList<int>({10, 20}));

    // 720 records apart: by time.
    TDeviceLog far;
    far.AppendRow(Row(800, kNoon));
    far.AppendRow(Row(80, kNoon.addSecs(60)));
    far.SortByRecord();
    EXPECT_EQ(RecordOrder(far), QList<int>({800, 80}));

    // Close numbers but 7200 seconds apart: by time.
    TDeviceLog late;
    late.AppendRow(Row(5, kNoon.addSecs(7200)));
    late.AppendRow(Row(6, kNoon));
    late.SortByRecord();
    EXPECT_EQ(RecordOrder(late), QList<int>({6, 5}));
}

TEST(DeviceLog, SortByDateTimeBothWays)
{
    TDeviceLog log;
    log.AppendRow(Row(5, kNoon));
    log.AppendRow(Row(1, kNoon.addDays(-1)));
    log.AppendRow(Row(9, kNoon));
    log.AppendRow(Row(3, kNoon.addDays(1)));
    // Rows 5 and 9 share a time, so the record number decides between them in the direction of the
    // sort: 9 before 5 here, 5 before 9 below.
    log.SortByDateTime(false);
    EXPECT_EQ(RecordOrder(log), QList<int>({3, 9, 5, 1}));
    log.SortByDateTime(true);
    EXPECT_EQ(RecordOrder(log), QList<int>({1, 5, 9, 3}));
}

// The record order is not transitive: a device whose record numbers run up
// while its clock runs back. Every sort must end with every row exactly once.
TEST(DeviceLog, SortsSurviveAdversarialRows)
{
    // The fixed seed draws the same rows in each run, so a failing round can be repeated.
    QRandomGenerator random(20240229);
    for (int round = 0; round < 40; ++round) {
        TDeviceLog log;
        const int count = 1 + int(random.bounded(300));
        for (int i = 0; i < count; ++i) {
            const int recordNo = int(random.bounded(9000)) - 500;  // some outside the ring
            TLogRow row = Row(recordNo, kNoon.addSecs(qint64(random.bounded(20000)) - 10000));
            // Record numbers may repeat, so they cannot show whether a row was lost or doubled;
            // this number is unique within the log.
            row.SetColumn(TLogRow::ColFirstName, QString::number(i));  // identity of the row
            if (random.bounded(10) == 0)
                row.SetColumn(TLogRow::ColDate, QStringLiteral("bad"));  // a date that does not read
            log.AppendRow(row);
        }
        // Each pass sorts what the one before left: by record, then oldest first, then newest
        // first.
        for (int pass = 0; pass < 3; ++pass) {
            if (pass == 0)
                log.SortByRecord();
            else
                log.SortByDateTime(pass == 1);
            ASSERT_EQ(log.GetRowCount(), count);
            std::vector<int> seen(size_t(count), 0);
            for (const TLogRow &row : log) {
                bool ok = false;
                const int id = row.GetFirstName().toInt(&ok);
                ASSERT_TRUE(ok && id >= 0 && id < count);
                ++seen[size_t(id)];
            }
            // The row count alone would miss one row lost and another doubled, so each counter has
            // to be exactly 1.
            EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), count) << "round " << round << " pass " << pass;
        }
    }
    // Three rows that each go before the next.
    TDeviceLog cycle;
    // By number 0 goes before 700 and 700 before 1400, as those gaps are 700 numbers and at most
    // 7000 seconds. 1400 and 0 are too far apart in number and go by time, where 1400 is 100
    // seconds earlier. No order satisfies all three pairs, so only the set of rows is checked.
    cycle.AppendRow(Row(0, kNoon));
    cycle.AppendRow(Row(700, kNoon.addSecs(-7000)));
    cycle.AppendRow(Row(1400, kNoon.addSecs(-100)));
    cycle.SortByRecord();
    QList<int> order = RecordOrder(cycle);
    std::sort(order.begin(), order.end());
    EXPECT_EQ(order, QList<int>({0, 700, 1400}));
}

TEST(DeviceLog, SortKeepsEveryRowOfAMixedLog)
{
    TDeviceLog log;
    QList<int> numbers;
    for (int i = 0; i < 500; ++i) {
        // 37 and 1500 share no factor, so the 500 numbers all differ and comparing the sorted
        // lists finds a lost or doubled row.
        const int recordNo = (i * 37) % 1500;
        log.AppendRow(Row(recordNo, kNoon.addSecs((i * 7919) % 20000 - 10000)));
        numbers << recordNo;
    }
    log.SortByRecord();
    QList<int> after = RecordOrder(log);
    std::sort(after.begin(), after.end());
    std::sort(numbers.begin(), numbers.end());
    EXPECT_EQ(after, numbers);
}

TEST(DeviceLog, FiltersAndNullRow)
{
    TDeviceLog log(QStringLiteral("20231042"));
    log.AppendRow(Row(1, kNoon.addDays(-1), QStringLiteral("multi")));
    log.AppendRow(Row(2, kNoon));
    log.AppendRow(Row(3, kNoon.addDays(1)));
    log.AppendRow(Row(4, kNoon.addDays(2)));
    TLogRow bad = Row(5, kNoon);
    bad.SetColumn(TLogRow::ColDate, QStringLiteral("someday"));
    log.AppendRow(bad);
    // The type is matched whatever its case: row 1 says multi in small letters.
    log.RemoveMultiRows();
    EXPECT_EQ(RecordOrder(log), QList<int>({2, 3, 4, 5}));
    // Both end dates are kept. Row 4 is a day too late, and row 5 goes because its date does not
    // read.
    log.RemoveRowsOutsideDates(kNoon.date(), kNoon.date().addDays(1));
    EXPECT_EQ(RecordOrder(log), QList<int>({2, 3}));

    // Two rows are left, so index 2 is past the end: GetRow answers with a null row numbered -1
    // and RowAt with a null pointer.
    EXPECT_EQ(log.GetRow(2).GetRecordNo(), -1);
    EXPECT_FALSE(log.GetRow(2).IsValid());
    EXPECT_EQ(log.RowAt(2), nullptr);
    EXPECT_EQ(log.GetLastRow().GetRecordNo(), 3);
    EXPECT_EQ(TDeviceLog().GetLastRow().GetRecordNo(), -1);
    EXPECT_EQ(TDeviceLog::ColumnCount(), 12);
}

TEST(DeviceLog, UnitConversionAndAppending)
{
    TDeviceLog log;
    log.AppendRow(Row(1, kNoon, QStringLiteral("Normal Test"), QStringLiteral("0.050")));
    log.AppendRow(Row(2, kNoon, QStringLiteral("QA Test"), QStringLiteral("0.050")));
    // The QA Test row keeps its number and takes only the new unit.
    log.ConvertResultUnit(7);  // ug/L
    EXPECT_EQ(log.GetRow(0).GetResult(), QStringLiteral("220"));
    EXPECT_EQ(log.GetRow(1).GetResult(), QStringLiteral("0.050"));
    EXPECT_EQ(log.GetRow(1).GetResultUnit(), 7);
    EXPECT_EQ(log.GetResultUnit(), 7);
    // This changes the unit alone: the number stays 220.
    log.SetResultUnit(0);
    EXPECT_EQ(log.GetRow(0).GetResult(), QStringLiteral("220"));
    EXPECT_EQ(log.GetRow(0).GetResultUnit(), 0);

    TDeviceLog other(QStringLiteral("777"));
    other.AppendRow(Row(9, kNoon));
    // The log has no serial yet, so it takes that of the appended log. A log that has one keeps
    // it, as the Prepend and the last Append show.
    log.Append(other);
    EXPECT_EQ(log.GetSerial(), QStringLiteral("777"));
    EXPECT_EQ(RecordOrder(log), QList<int>({1, 2, 9}));
    TDeviceLog front(QStringLiteral("1"));
    front.AppendRow(Row(7, kNoon));
    log.Prepend(front);
    log.InsertRowAtFront(Row(6, kNoon));
    EXPECT_EQ(RecordOrder(log), QList<int>({6, 7, 1, 2, 9}));
    EXPECT_EQ(log.GetSerial(), QStringLiteral("777"));
    TDeviceLog own(QStringLiteral("555"));
    own.Append(other);
    EXPECT_EQ(own.GetSerial(), QStringLiteral("555"));
}

} // namespace
