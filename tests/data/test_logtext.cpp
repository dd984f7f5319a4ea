// Tests of the device log text: field-count layouts, braces, line ends, the
// written CSV form and the removal of rows already held.
#include "data/devicelog.h"

#include "tests/data/datafixtures.h"

#include <gtest/gtest.h>

using namespace Quorvel;
using QvTest::DataFixture;

namespace {

// The number of fields on a line decides what they mean. Eight fields run from date, time and
// serial to first and last name; a record number may stand in front, and image names and the UTC
// offset follow the last name. A line without a number gets -1, so 0 must not be read as "no
// number": row 0 here really has record number 0.
TEST(LogText, ParsesADeviceLogByFieldCount)
{
    const TDeviceLog log(QString(), QString::fromLatin1(DataFixture("devicelog.txt")));
    EXPECT_EQ(log.GetSerial(), QStringLiteral("20231042"));
    ASSERT_EQ(log.GetRowCount(), 6);

    const TLogRow &nine = log.GetRow(0);
    EXPECT_EQ(nine.GetRecordNo(), 0);
    EXPECT_EQ(nine.GetDateText(), QStringLiteral("2021-03-05"));
    EXPECT_EQ(nine.GetLastName(), QStringLiteral("Lee"));  // CR of the CR LF removed

    // The comma inside the braces does not split the field, and the braces stay part of the stored
    // name.
    EXPECT_EQ(log.GetRow(1).GetFirstName(), QStringLiteral("{Lee, Ann}"));
    EXPECT_EQ(log.GetRow(1).GetLastName(), QStringLiteral("Smith"));

    const TLogRow &ten = log.GetRow(2);
    EXPECT_EQ(ten.GetRecordNo(), -1);
    EXPECT_EQ(ten.GetImageName1(), QStringLiteral("IMG00003.JPG"));
    EXPECT_EQ(ten.GetImageName2(), QStringLiteral("IMG00004.JPG"));
    EXPECT_EQ(ten.GetImageName3(), QString());

    const TLogRow &twelve = log.GetRow(3);
    EXPECT_EQ(twelve.GetRecordNo(), 2);
    EXPECT_EQ(twelve.GetImageName1(), QStringLiteral("IMG00005.JPG"));
    EXPECT_EQ(twelve.GetOffsetFromUTCText(), QString());

    const TLogRow &thirteen = log.GetRow(4);
    EXPECT_EQ(thirteen.GetType(), QStringLiteral("MULTI"));
    EXPECT_EQ(thirteen.GetOffsetFromUTCText(), QStringLiteral("3600"));

    // An unusable number costs the row its number but not its place in the log: the type is still
    // read.
    EXPECT_EQ(log.GetRow(5).GetRecordNo(), -1);  // 9000 is outside the ring
    EXPECT_EQ(log.GetRow(5).GetType(), QStringLiteral("Turned On"));
    // With six rows the last index is 5. Index 6 gives an invalid row instead of a failure, so a
    // caller that may run past the end has to check IsValid.
    EXPECT_EQ(log.GetRow(6).GetRecordNo(), -1);  // null row
    EXPECT_FALSE(log.GetRow(6).IsValid());
}

TEST(LogText, LinesThatGiveNoRow)
{
    struct Case { const char *line; };
    // The third line has nine fields and a good number, but dates are day first, so 5/13/21 asks
    // for month 13.
    const Case cases[] = {
        {"5/03/21,09:15:02,20231042,Normal Test,Test Successful,0.000,Ann"},          // 7 fields
        {"x,5/03/21,09:15:02,20231042,Normal Test,Test Successful,0.000,Ann,Lee"},    // 9, no number
        {"1,5/13/21,09:15:02,20231042,Normal Test,Test Successful,0.000,Ann,Lee"},    // bad date
        {""},
    };
    for (const Case &c : cases) {
        TLogRow row(4);
        EXPECT_FALSE(row.FromCsvLine(QString::fromLatin1(c.line))) << c.line;
        EXPECT_FALSE(row.IsValid()) << c.line;
    }
    // Two fields match no layout, and the refused call must leave the constructor's number 4 in
    // place.
    TLogRow untouched(4);
    untouched.FromFields({"a", "b"});
    EXPECT_EQ(untouched.GetRecordNo(), 4);
}

// The comma after an unclosed brace still splits, which gives the eight fields of a line without a
// number. If the brace swallowed the comma, seven would be left, and a line of seven gives no row.
TEST(LogText, BraceWithoutCloseIsAnOrdinaryCharacter)
{
    TLogRow row;
    ASSERT_TRUE(row.FromCsvLine(QStringLiteral("5/03/21,09:15:02,20231042,Normal Test,Test Successful,0.000,{Ann,Lee")));
    EXPECT_EQ(row.GetFirstName(), QStringLiteral("{Ann"));
    EXPECT_EQ(row.GetLastName(), QStringLiteral("Lee"));
}

TEST(LogText, WrittenCsvReadsBackToTheSameRows)
{
    TDeviceLog original(QString(), QString::fromLatin1(DataFixture("devicelog.txt")));
    // Chicago lies west of UTC, so its offsets are negative and the round trip covers the minus
    // sign too.
    for (TLogRow &row : original)
        row.SetUtcOffset(QTimeZone("America/Chicago"));
    const QString csv = original.ToCsv();
    TDeviceLog copy(QString(), csv);
    // Stops on a mismatch, because the loop below reads both logs by the original's row count.
    ASSERT_EQ(copy.GetRowCount(), original.GetRowCount());
    for (int i = 0; i < original.GetRowCount(); ++i) {
        for (int column = 0; column < TLogRow::ColumnCount(); ++column)
            EXPECT_EQ(copy.GetRow(i).GetColumn(column), original.GetRow(i).GetColumn(column)) << i << "/" << column;
        // A single row's line reads back the same way.
        TLogRow line(QString(original.GetRow(i).ToCsvLine()));
        EXPECT_TRUE(line.IsValid());
        EXPECT_EQ(line.ToCsvLine(), original.GetRow(i).ToCsvLine());
    }
    EXPECT_EQ(copy.ToCsv(), csv);
}

TEST(LogText, ToCsvWritesSelectedColumnsInIndexOrder)
{
    const TDeviceLog log(QString(), QString::fromLatin1(DataFixture("devicelog.txt")));
    // Columns count from 0 at the date, so 2 is the serial and 5 the reading. The order asked for
    // has no effect, and 40, past the last column, adds no empty field.
    const QStringList lines = log.ToCsv({5, 2, 40}).split(QLatin1Char('\n'));
    // Six rows each end in a line feed, so the split gives six lines and an empty seventh.
    ASSERT_EQ(lines.size(), 7);
    EXPECT_EQ(lines.at(0), QStringLiteral("20231042,0.000"));
    EXPECT_EQ(lines.at(6), QString());
    EXPECT_EQ(log.ToCsv().count(QLatin1Char('\n')), 6);
}

// A row goes when its number, date and time all equal those of a known row. Of a, aLater, b, a
// three go, both copies of a included; aLater reuses number 1 but is one second later, so it
// stays.
TEST(LogText, RemoveKnownRowsMatchesRecordNumberDateAndTime)
{
    const QString a = QStringLiteral("1,14/01/21,12:00:00,20231042,Normal Test,Test Successful,0.000,A,B");
    const QString aLater = QStringLiteral("1,14/01/21,12:00:01,20231042,Normal Test,Test Successful,0.000,A,B");
    const QString b = QStringLiteral("2,14/01/21,12:05:00,20231042,Normal Test,Test Successful,0.000,A,B");
    TDeviceLog known(QString(), a + QLatin1Char('\n') + b);
    TDeviceLog incoming(QString(), QStringList({a, aLater, b, a}).join(QLatin1Char('\n')));
    incoming.RemoveKnownRows(known);
    ASSERT_EQ(incoming.GetRowCount(), 1);
    EXPECT_EQ(incoming.GetRow(0).GetTimeText(), QStringLiteral("12:00:01"));
    incoming.RemoveKnownRows(TDeviceLog());
    EXPECT_EQ(incoming.GetRowCount(), 1);
}

// The first row's serial field is empty, so 555 comes from the second. A serial given to the
// constructor wins over the rows: 111 stays although the row says 555.
TEST(LogText, SerialComesFromTheFirstRowThatHasOne)
{
    TDeviceLog log(QString(), QStringLiteral("14/01/21,12:00:00,,Turned On,,,,\n14/01/21,12:00:01,555,Turned On,,,,"));
    EXPECT_EQ(log.GetSerial(), QStringLiteral("555"));
    TDeviceLog own(QStringLiteral("111"), QStringLiteral("14/01/21,12:00:01,555,Turned On,,,,"));
    EXPECT_EQ(own.GetSerial(), QStringLiteral("111"));
}

} // namespace
