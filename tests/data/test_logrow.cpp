// Tests of the test-log record: ring numbers, columns, photos, types, result
// values and unit conversion.
#include "data/logrow.h"
#include "foundation/ctoolkit/devnames.h"

#include "tests/support/testimages.h"

#include <gtest/gtest.h>

using namespace Quorvel;

namespace {

// Gives a valid row with record number 5. The fields start with the number, followed by date,
// time, serial, type, outcome, result and the two names; the photo columns and the offset stay
// empty.
TLogRow MakeRow(const QString &type, const QString &result, const QString &outcome = QStringLiteral("Test Successful"))
{
    TLogRow row(5);
    row.FromFields({"5", "14/01/21", "12:00:00", "20231042", type, outcome, result, "Ann", "Lee"});
    return row;
}

// Valid numbers run from 0 to 7695. Anything outside becomes -1, which marks an invalid number,
// instead of being wrapped into the range.
TEST(LogRecordNo, RingOf7696Numbers)
{
    EXPECT_EQ(TLogRecordNo(7695).Get(), 7695);
    EXPECT_EQ(TLogRecordNo(7696).Get(), -1);
    EXPECT_EQ(TLogRecordNo(-5).Get(), -1);
    EXPECT_FALSE(TLogRecordNo().IsValid());

    TLogRecordNo n(7695);
    // The last number is followed by the first: 7695 goes to 0, not to 7696.
    EXPECT_EQ((++n).Get(), 0);
    TLogRecordNo invalid;
    // Post-increment returns the old value, here -1, and then moves on. Counting from an invalid
    // number therefore starts at 0.
    EXPECT_EQ((invalid++).Get(), -1);
    EXPECT_EQ(invalid.Get(), 0);
    EXPECT_EQ(TLogRecordNo::Next(-1), 0);
    EXPECT_EQ(TLogRecordNo::Next(41), 42);
    // The largest int must give 0 too; adding 1 before testing the range would overflow.
    EXPECT_EQ(TLogRecordNo::Next(2147483647), 0);
    EXPECT_TRUE(TLogRecordNo(3) < TLogRecordNo(4));
    // An invalid number sorts before all valid ones, as -1 is less than 0.
    EXPECT_TRUE(TLogRecordNo() < TLogRecordNo(0));
    EXPECT_EQ(TLogRow(7696).GetRecordNo(), -1);
    EXPECT_EQ(TLogRow(-5).GetRecordNo(), -1);
}

TEST(LogRow, ColumnsOutOfRangeNeverFail)
{
    TLogRow row = MakeRow(QStringLiteral("Normal Test"), QStringLiteral("0.000"));
    ASSERT_TRUE(row.IsValid());
    EXPECT_EQ(TLogRow::ColumnCount(), 12);
    EXPECT_EQ(TLogRow::ColumnName(11), QStringLiteral("offsetFromUTC"));
    EXPECT_EQ(TLogRow::ColumnName(12), QString());
    EXPECT_EQ(row.GetColumn(12), QString());
    EXPECT_EQ(row.GetColumn(-1), QString());
    // ColumnAt returns a reference that can be written to even for a bad index. The text written
    // there must not become readable through GetColumn or damage the row.
    row.ColumnAt(99) = QStringLiteral("junk");
    EXPECT_EQ(row.GetColumn(99), QString());
    row.SetColumn(12, QStringLiteral("ignored"));
    EXPECT_TRUE(row.IsValid());
    row.SetColumn(TLogRow::ColFirstName, QStringLiteral("Bo"));
    // Changing a real column stores the text but makes the row invalid, while the ignored write to
    // column 12 above left it valid. Code that edits columns has to expect this.
    EXPECT_FALSE(row.IsValid());
    EXPECT_EQ(row.GetFirstName(), QStringLiteral("Bo"));
}

class LogRowPhotos : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { QvTest::InstallCorruptJpegHandler(); }
};

// Covers how a photo is replaced and the three photo places of a row, numbered 0 to 2.
TEST_F(LogRowPhotos, ImagesAreSetWholeAndCheckedAsJpeg)
{
    const QByteArray jpeg = QvTest::MakeJpeg();
    TLogImage good(QStringLiteral("IMG1.JPG"), jpeg);
    EXPECT_TRUE(good.IsValid());
    TLogImage truncated(QStringLiteral("IMG2.JPG"), QvTest::MakeTruncatedJpeg());
    EXPECT_FALSE(truncated.IsValid());
    EXPECT_EQ(truncated.GetFilename(), QStringLiteral("IMG2.JPG"));
    TLogImage noName(QString(), jpeg);
    EXPECT_FALSE(noName.IsValid());
    // Without a name the bytes are dropped as well, so an image is never left half filled.
    EXPECT_TRUE(noName.GetData().isEmpty());
    // A failed Set does not keep the earlier photo: the old name is gone too.
    EXPECT_FALSE(good.Set(QStringLiteral("X.JPG"), QByteArray()));
    EXPECT_EQ(good.GetFilename(), QString());

    TLogRow row(1);
    row.SetImageForColumn(TLogRow::ColImageName2, TLogImage(QStringLiteral("B.JPG"), jpeg));
    row.SetImage(2, TLogImage(QStringLiteral("C.JPG"), QvTest::MakeCorruptJpeg()));
    row.SetImage(3, TLogImage(QStringLiteral("D.JPG"), jpeg));  // ignored
    row.SetImageForColumn(TLogRow::ColType, TLogImage(QStringLiteral("E.JPG"), jpeg));  // ignored
    // Place 0 was never set and place 2 holds a damaged photo, so just "B.JPG" in place 1 is
    // listed. Positions in this list are therefore not photo places.
    const QList<const TLogImage *> valid = row.GetImages();
    ASSERT_EQ(valid.size(), 1);
    EXPECT_EQ(valid.first()->GetFilename(), QStringLiteral("B.JPG"));
    // A bad index gives an image with the same name as the unused place 0, here an empty one.
    EXPECT_EQ(row.ImageAt(7).GetFilename(), row.ImageAt(0).GetFilename());
    TLogImage out;
    // The return value says that the column is a photo column, not that the photo is good; callers
    // must check IsValid themselves.
    EXPECT_TRUE(row.GetImageForColumn(TLogRow::ColImageName3, out));
    EXPECT_EQ(out.GetFilename(), QStringLiteral("C.JPG"));
    EXPECT_FALSE(out.IsValid());
    EXPECT_FALSE(row.GetImageForColumn(TLogRow::ColResult, out));
}

// The type text must match a whole name apart from letter case. The doubled blank in "Normal
// Test" is enough to give 44, one past the last index, 43.
TEST(LogRow, TypeIndexIgnoresCaseAndNeedsAValidRow)
{
    struct Case { const char *type; int index; };
    const Case cases[] = {
        {"multi", 2}, {"MULTI", 2}, {"normal test", 25}, {"Calibration Check", 43},
        {"Manual Test", 0}, {"Normal  Test", 44}, {"", 44},
    };
    for (const Case &c : cases)
        EXPECT_EQ(MakeRow(QString::fromLatin1(c.type), QString()).GetTypeIndex(), c.index) << c.type;
    // Setting just the type leaves the row invalid, and an invalid row has no known type even
    // though its text is a correct name.
    TLogRow invalid(3);
    invalid.SetColumn(TLogRow::ColType, QStringLiteral("Normal Test"));
    EXPECT_EQ(invalid.GetTypeIndex(), TLogRow::UnknownType);
}

TEST(LogRow, EveryDeviceTypeNameGivesItsIndex)
{
    for (int type = 0; type < 44; ++type) {
        const QString name = QString::fromLatin1(DevNames_LogTypeName(type));
        // The name "MULTI" gives 2 at whatever index the name table returns it, because a lookup
        // by text cannot tell equal names apart.
        const int expected = name == QLatin1String("MULTI") ? 2 : type;
        EXPECT_EQ(MakeRow(name, QString()).GetTypeIndex(), expected) << type;
        EXPECT_EQ(MakeRow(name.toUpper(), QString()).GetTypeIndex(), expected) << type;
    }
}

// The classes overlap: a QA test carries a result but does not count as a successful test, even
// with the outcome "Test Successful". The outcome is compared without regard to case.
TEST(LogRow, ClassesOfTypes)
{
    EXPECT_TRUE(MakeRow(QStringLiteral("Normal Test"), QString(), QStringLiteral("test successful")).IsSuccessfulTest());
    EXPECT_FALSE(MakeRow(QStringLiteral("QA Test"), QString()).IsSuccessfulTest());
    EXPECT_TRUE(MakeRow(QStringLiteral("QA Test"), QString()).IsResultType());
    EXPECT_TRUE(MakeRow(QStringLiteral("Calibration"), QString()).IsCalibration());
    EXPECT_FALSE(MakeRow(QStringLiteral("Turned On"), QString()).IsResultType());

    // exactMatch needs the whole text to fit, while indexIn below finds the pattern anywhere, as
    // in "formal test started", and gives -1 when it is absent.
    EXPECT_TRUE(TLogRow::TestTypeRegExp().exactMatch(QStringLiteral("Formal Test")));
    EXPECT_FALSE(TLogRow::TestTypeRegExp().exactMatch(QStringLiteral("QA Test")));
    EXPECT_FALSE(TLogRow::TestTypeRegExp().exactMatch(QStringLiteral("Raw Test Values")));
    EXPECT_FALSE(TLogRow::TestTypeRegExp().exactMatch(QStringLiteral("Calibration Check")));
    EXPECT_NE(TLogRow::FormalOrCalibrationTypeRegExp().indexIn(QStringLiteral("formal test started")), -1);
    EXPECT_NE(TLogRow::CalibrationTypeRegExp().indexIn(QStringLiteral("Fake Calibration")), -1);
    EXPECT_NE(TLogRow::QATypeRegExp().indexIn(QStringLiteral("qa test")), -1);
}

// A text may have blanks around it and a unit behind it. By these cases 0.05 g/100ml is 2200 raw,
// so 1 g/100ml is 44000. Negative numbers are refused and not cut off at 0.
TEST(LogRow, ResultValueIsInvalidWhenTheTextDoesNotRead)
{
    struct Case { const char *text; bool valid; double raw; };
    const Case cases[] = {
        {"0.050", true, 2200.0},
        {"0.05 g/100ml", true, 2200.0},
        {" 0.000 ", true, 0.0},
        // Regression: an unreadable result read as 0 and counted as a pass.
        {"n/a", false, 0.0},
        {"", false, 0.0},
        {"-0.05", false, 0.0},
    };
    for (const Case &c : cases) {
        const TConcentration value = MakeRow(QStringLiteral("Normal Test"), QString::fromLatin1(c.text)).GetResultValue();
        EXPECT_EQ(value.IsValid(), c.valid) << c.text;
        // The raw value has a meaning only when the result is valid, so it is not compared
        // otherwise.
        if (c.valid) {
            EXPECT_NEAR(value.Raw(), c.raw, 0.5) << c.text;
        }
    }
}

// The value is rewritten in the new unit: 0.050 g/100ml times 1000 is 50 mg/100mL. Conversion
// keeps the row valid, which setting the column directly would not.
TEST(LogRow, ConvertResultUnitConvertsResultTypesOnly)
{
    TLogRow normal = MakeRow(QStringLiteral("Normal Test"), QStringLiteral("0.050"));
    normal.ConvertResultUnit(6);  // mg/100mL
    EXPECT_EQ(normal.GetResult(), QStringLiteral("50"));
    EXPECT_EQ(normal.GetResultUnit(), 6);
    EXPECT_TRUE(normal.IsValid());

    // These types keep their text, among them "QA Test", although IsResultType is true for it. The
    // unit number still changes to 6, so it does not tell whether the text was converted.
    for (const char *type : {"QA Test", "Raw Test Values", "Turned On"}) {
        TLogRow row = MakeRow(QString::fromLatin1(type), QStringLiteral("0.050"));
        row.ConvertResultUnit(6);
        EXPECT_EQ(row.GetResult(), QStringLiteral("0.050")) << type;
        EXPECT_EQ(row.GetResultUnit(), 6) << type;
    }
    // A result that cannot be read keeps its text, so a device message such as "ERR" is not
    // replaced by a number.
    TLogRow unreadable = MakeRow(QStringLiteral("Normal Test"), QStringLiteral("ERR"));
    unreadable.ConvertResultUnit(6);
    EXPECT_EQ(unreadable.GetResult(), QStringLiteral("ERR"));
    EXPECT_FALSE(unreadable.GetResultValue().IsValid());
}

TEST(LogRow, SameRecord)
{
    const TLogRow a = MakeRow(QStringLiteral("Normal Test"), QStringLiteral("0.050"));
    TLogRow b = a;
    // The result does not decide whether two rows are the same record, so a row with a corrected
    // result still matches its earlier copy.
    b.SetColumn(TLogRow::ColResult, QStringLiteral("0.099"));
    EXPECT_TRUE(a.IsSameRecord(b));
    // These fields begin with the date, and the 6 given to the constructor does not set the rows
    // apart.
    TLogRow other(6);
    other.FromFields({"14/01/21", "12:00:00", "20231042", "Normal Test", "Test Successful", "0.050", "Ann", "Lee"});
    EXPECT_TRUE(a.IsSameRecord(other));  // no number on one side
    TLogRow numbered(6);
    numbered.FromFields({"6", "14/01/21", "12:00:00", "20231042", "Normal Test", "Test Successful", "0.050", "Ann", "Lee"});
    // Once both rows carry a number the numbers must agree: 5 and 6 differ, although all other
    // fields are equal.
    EXPECT_FALSE(a.IsSameRecord(numbered));
}

} // namespace
