// Concentrations: display text in every unit, parsing of entered text,
// conversions and comparisons, and out-of-range values and unit indexes.
#include "foundation/concentration.h"

#include <QString>
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>

using Quorvel::TConcentration;
using Quorvel::TUnitOfMeasure;

namespace {

// Indexed by unit, so entry i must stay the text for raw 17600 in unit i; reordering the units
// means reordering this list. Entries 0 and 10 show the same number, as do 2 to 5, so only the
// name tells them apart.
const char *const kTextAtMax[13] = {
    "0.400 g/100ml", "0.400 % BAC", "4.00 Promille w/w", "4.00 Promille w/v",
    "4.00 mg/mL",    "4.00 g/L",    "400 mg/100mL",      "1760 ug/L",
    "176 ug/100mL",  "1.76 mg/L",   "0.400 g/210L",      "0.400 g/230L",
    "17600 UUM",
};

// Gives gtest a std::string, which compares by characters against a const char * and prints
// readably when a check fails.
std::string Text(const QString &s) { return s.toStdString(); }

} // namespace

TEST(Concentration, FormatsTheLargestValueInEveryUnit)
{
    // One table serves both modes: mode 1 must give the whole entry, mode 0 only the number. The
    // cut is at the first space because some names hold spaces themselves, as in "0.400 % BAC".
    for (int unit = 0; unit < 13; unit++) {
        SCOPED_TRACE(unit);
        EXPECT_EQ(Text(TConcentration::Format(17600.0, unit, 1)), kTextAtMax[unit]);
        const std::string withName = kTextAtMax[unit];
        EXPECT_EQ(Text(TConcentration::FromRaw(17600.0, unit).ToString(0)),
                  withName.substr(0, withName.find(' ')));
    }
}

TEST(Concentration, FormatsSmallValuesWithTheUnitsDecimals)
{
    // Raw 17600 is 0.4 in unit 0, so one step of 0.001 is 44 raw and 22 is exactly half of it.
    // Likewise 5 raw in unit 7 is 0.5 and shows as 1, while 1 raw in unit 2 is far below half of
    // its 0.01 step. Unit 12 truncates instead: plain rounding would turn 17600.9 into 17601.
    struct Case {
        double raw;
        int unit;
        int mode;
        const char *text;
    } cases[] = {
        {0.0, 0, 1, "0.000 g/100ml"},
        {0.0, 6, 0, "0"},
        {0.0, 9, 0, "0.00"},
        {2200.0, 0, 0, "0.050"},
        {22.0, 0, 0, "0.001"},     // half a step rounds up
        {17600.9, 12, 0, "17600"}, // the fraction of a UUM is dropped first
        {44.0, 10, 1, "0.001 g/210L"},
        {5.0, 7, 0, "1"},
        {1.0, 2, 0, "0.00"},
        {17600.0, 0, 7, "0.400"}, // any mode but 1 gives the number alone
    };
    for (const auto &c : cases)
        EXPECT_EQ(Text(TConcentration::Format(c.raw, c.unit, c.mode)), c.text)
            << c.raw << " in unit " << c.unit;
}

// Regression: values beyond the unit's digits lost their leading digits
// (raw 44000 showed as 0.100 g/100ml), UUM above 65535 wrapped, and negative
// raw values printed as huge numbers.
TEST(Concentration, FormatsOutOfRangeValuesAsTheirTrueValue)
{
    // Unit 0 divides raw by 44000, so 440000 gives 10.000 and needs one more leading digit than
    // the largest device value. Six digits in unit 12 show that its Digits() of 5 does not cut the
    // text. The sign is decided after rounding or truncation, so -0.9 in unit 12 has none. NaN
    // prints as zero, and 1e12 stops at the largest unsigned 32-bit value.
    struct Case {
        double raw;
        int unit;
        const char *text;
    } cases[] = {
        {44000.0, 0, "1.000"},
        {440000.0, 0, "10.000"},
        {44000.0, 2, "10.00"},
        {44000.0, 7, "4400"},
        {100000.0, 12, "100000"},
        {65536.0, 12, "65536"},
        {-2200.0, 0, "-0.050"},
        {-17600.0, 6, "-400"},
        {-100.0, 12, "-100"},
        {-0.9, 12, "0"},
        {-1.0, 0, "0.000"}, // rounds to zero: no sign
        {std::numeric_limits<double>::quiet_NaN(), 0, "0.000"},
        {1e12, 12, "4294967295"}, // saturates, never wraps to a small number
    };
    for (const auto &c : cases)
        EXPECT_EQ(Text(TConcentration::Format(c.raw, c.unit, 0)), c.text)
            << c.raw << " in unit " << c.unit;
}

// A hand-edited "unitsOfMeasure" may hold any index; outside 0..12 it is
// the base unit everywhere and never reaches the table.
TEST(Concentration, UnitIndexesOutsideTheTableActAsUum)
{
    // The indexes sit just outside both ends of the table, at the negative of a valid index, and
    // at the int limits; INT_MIN has no positive counterpart in an int.
    for (int unit : {-1, -12, 13, 40, INT_MIN, INT_MAX}) {
        SCOPED_TRACE(unit);
        const TUnitOfMeasure u(unit);
        EXPECT_EQ(u.Name(), "UUM");
        EXPECT_EQ(u.Digits(), 5);
        EXPECT_EQ(u.Decimals(), 0);
        EXPECT_EQ(u.Factor(), 1.0f);
        EXPECT_EQ(u.MaxValue(), 17600.0);
        // The index is kept as given even though the unit acts as 12, so reading it back returns
        // the stored number.
        EXPECT_EQ(u.Index(), unit);
        EXPECT_EQ(Text(TConcentration::Format(17600.0, unit, 1)), "17600 UUM");
        // 1234.5678 has no exact float form, so exact equality holds only if the base unit skips
        // single precision.
        const TConcentration c(1234.5678, unit);
        EXPECT_EQ(c.Raw(), 1234.5678);
        EXPECT_EQ(c.Value(), 1234.5678);
        EXPECT_EQ(TConcentration::FromRaw(2200.0, 0).ValueIn(unit), 2200.0);
    }
}

TEST(Concentration, UnitAccessorsAndFreeFunctionsAgree)
{
    // Runs one step below the table and two above it, so the free functions must apply the same
    // fallback as the class.
    for (int unit = -1; unit <= 14; unit++) {
        SCOPED_TRACE(unit);
        const TUnitOfMeasure u(unit);
        EXPECT_EQ(u.Name(), Quorvel::UnitNameOf(unit));
        EXPECT_EQ(u.Factor(), Quorvel::UnitFactorOf(unit));
        EXPECT_EQ(u.Digits(), Quorvel::UnitDigitsOf(unit));
        EXPECT_EQ(u.Decimals(), Quorvel::UnitDecimalsOf(unit));
        EXPECT_EQ(u.Resolution(), Quorvel::UnitResolutionOf(unit));
        EXPECT_EQ(u.MaxValue(), Quorvel::UnitMaxValueOf(unit));
        EXPECT_EQ(u.MinValue(), Quorvel::UnitMinValueOf(unit));
        EXPECT_EQ(u.MinValue(), 0.0);
        EXPECT_EQ(int(u), unit);
    }
    // The resolution is one step of the last decimal: three decimals give 0.001, two give 0.01,
    // none gives 1.
    EXPECT_DOUBLE_EQ(TUnitOfMeasure(0).Resolution(), 0.001);
    EXPECT_DOUBLE_EQ(TUnitOfMeasure(9).Resolution(), 0.01);
    EXPECT_EQ(TUnitOfMeasure(7).Resolution(), 1.0);
    // Maxima come out in single precision; editors compare at the unit's decimals.
    EXPECT_EQ(TUnitOfMeasure(0).MaxValue(), double(0.39999998f));
    EXPECT_EQ(TUnitOfMeasure(9).MaxValue(), double(1.76f));
    EXPECT_EQ(TUnitOfMeasure(7).MaxValue(), 1760.0);
    EXPECT_TRUE(TUnitOfMeasure(3) == TUnitOfMeasure(3));
    EXPECT_TRUE(TUnitOfMeasure(3) != TUnitOfMeasure(12));
    EXPECT_EQ(TUnitOfMeasure().Index(), 12);
}

TEST(Concentration, ParsesNumbersWithAnOptionalUnitName)
{
    // The default value is read in the default unit, so 0.02 in unit 0 becomes 880 raw. Most rows
    // with a unit name pass a different default unit, which shows the index came from the text. A
    // name without a number is not used: "g/100ml" keeps default unit 10. Units 2 and 3 share a
    // scale, so for "0.01 Promille w/v" only the index proves the right name matched.
    struct Case {
        const char *text;
        double defaultValue;
        int defaultUnit;
        int unit;
        double raw;
    } cases[] = {
        {"0.05 g/100ml", 0, 10, 0, 2200},
        {"0.05G/100ML", 0, 10, 0, 2200},         // unit names compare without case
        {"  0.05   g/100ml  ", 0, 10, 0, 2200},
        {"0.5 mg/mL", 0, 10, 4, 2200},
        {"0.5 mg/L", 0, 10, 9, 5000},
        {"0.05 g/100ml BrAC", 0, 10, 0, 2200},   // the text only starts with the name
        {"0.050 % BAC", 0, 12, 1, 2200},
        {"400 mg/100mL", 0, 12, 6, 17600},
        {"1760 ug/L", 0, 12, 7, 17600},
        {"123 UUM", 0, 0, 12, 123},
        {"0.05", 0, 10, 10, 2200},               // no unit: the default unit
        {"0.05 xyz", 0, 10, 10, 2200},
        {".05", 0, 0, 0, 2200},
        {"-0.05", 0.02, 0, 0, 880},              // '-' is not a number character
        {"abc", 0.02, 0, 0, 880},
        {"", 0.02, 0, 0, 880},
        {"1.2.3", 0.02, 0, 0, 880},
        {"g/100ml", 0, 10, 10, 0},
        {"0.01 Promille w/v", 0, 10, 3, 44},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        const TConcentration v =
            TConcentration::FromString(c.text, c.defaultValue, TUnitOfMeasure(c.defaultUnit));
        // Text that falls back to the default also gives a valid value, so IsValid() cannot tell a
        // caller that parsing failed.
        EXPECT_TRUE(v.IsValid());
        EXPECT_EQ(v.Unit().Index(), c.unit);
        EXPECT_NEAR(v.Raw(), c.raw, 0.01);
    }
}

// Entered text beyond the devices' range (web settings, stored limits) is
// clamped to raw 0..17600 rather than stored as is.
TEST(Concentration, ParsedValuesAreClampedToTheDeviceRange)
{
    // Clamping has to follow the conversion to raw: 17600 in unit 7 looks like the limit but is
    // 176000 raw. The default takes the same path, so 5.0 in unit 0, 220000 raw, ends at 17600.
    struct Case {
        const char *text;
        double defaultValue;
        int defaultUnit;
        double raw;
    } cases[] = {
        {"17600 ug/L", 0, 12, 17600},
        {"999999", 0, 12, 17600},
        {"99999999999999999999999999", 0, 0, 17600},
        {"nothing", 5.0, 0, 17600}, // the default is clamped too
        {"nothing", -1.0, 12, 0},
        {"0.4 g/100ml", 0, 12, 17600},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        const TConcentration v =
            TConcentration::FromString(c.text, c.defaultValue, TUnitOfMeasure(c.defaultUnit));
        EXPECT_TRUE(v.IsValid());
        EXPECT_NEAR(v.Raw(), c.raw, 0.01);
    }
    // Every ordered comparison with NaN is false, so a bound check alone could let it through; it
    // must become 0.
    EXPECT_EQ(TConcentration::ClampRaw(std::numeric_limits<double>::quiet_NaN()), 0.0);
    EXPECT_EQ(TConcentration::ClampRaw(-0.5), 0.0);
    EXPECT_EQ(TConcentration::ClampRaw(17600.5), 17600.0);
    EXPECT_EQ(TConcentration::ClampRaw(123.25), 123.25);
    const TConcentration clamped = TConcentration::FromRaw(-5, 3).Clamped();
    EXPECT_EQ(clamped.Raw(), 0.0);
    EXPECT_EQ(clamped.Unit().Index(), 3);
}

TEST(Concentration, FormattedTextReadsBackToTheSameText)
{
    for (int unit = 0; unit < 13; unit++) {
        SCOPED_TRACE(unit);
        // A step of 11 also lands on the half steps of unit 0, such as 22 raw. That prints 0.001,
        // reads back as about 44 raw and prints 0.001 again, which is why the texts are compared
        // and not the raw values.
        for (int raw = 0; raw <= 17600; raw += 11) {
            const QString text = TConcentration::Format(raw, unit, 1);
            // Default -1 in unit 12 clamps to raw 0, so a failed parse shows up as a wrong unit or
            // as "0 UUM".
            const TConcentration back = TConcentration::FromString(text, -1, TUnitOfMeasure(12));
            ASSERT_EQ(back.Unit().Index(), unit) << Text(text);
            ASSERT_EQ(back.ToString(1), text) << "raw " << raw;
        }
    }
}

TEST(Concentration, ComparisonsLookAtRawValuesOnly)
{
    // Shown in their own units these are 0.05 and 220, so comparing displayed values would call
    // them different.
    const auto a = TConcentration::FromRaw(2200, 0);
    const auto b = TConcentration::FromRaw(2200, 7);
    EXPECT_TRUE(a == b);
    EXPECT_FALSE(a > b);
    EXPECT_FALSE(b > a);
    EXPECT_TRUE(a >= b && b >= a && a <= b);
    EXPECT_FALSE(a < b);
    const auto c = TConcentration(0.051, 0);
    EXPECT_TRUE(c > a);
    EXPECT_TRUE(a < c);
}

TEST(Concentration, ConversionsKeepTheRawValue)
{
    // The steps below build on one another: c keeps its unit and raw value from one block to the
    // next.
    TConcentration c(0.05, 0);
    EXPECT_TRUE(c.IsValid());
    EXPECT_NEAR(c.Raw(), 2200, 0.01);
    EXPECT_NEAR(c.Value(), 0.05, 1e-7);
    EXPECT_NEAR(c.ValueIn(7), 220, 1e-3);

    c.SetUnit(9); // shown differently, same concentration
    EXPECT_NEAR(c.Raw(), 2200, 0.01);
    EXPECT_NEAR(c.Value(), 0.22, 1e-6);
    // SetValue reads the number in the current unit, now 9: 1.76 times 10000 is 17600 raw. In the
    // earlier unit 0 it would have been 77440.
    c.SetValue(1.76);
    EXPECT_NEAR(c.Raw(), 17600, 0.01);
    // The unit passed here only scales the number, 400 times 44; c goes on being shown in unit 9.
    c.SetValueIn(400, 6);
    EXPECT_NEAR(c.Raw(), 17600, 0.01);
    EXPECT_EQ(c.Unit().Index(), 9);

    // InUnit returns a new value with exactly the same raw number and leaves c in unit 9, as the
    // MaxValue check below relies on.
    const TConcentration in = c.InUnit(TUnitOfMeasure(2));
    EXPECT_TRUE(in.IsValid());
    EXPECT_EQ(in.Raw(), c.Raw());
    EXPECT_EQ(in.Unit().Index(), 2);
    EXPECT_EQ(c.MaxValue().Raw(), 17600.0);
    EXPECT_EQ(c.MaxValue().Unit().Index(), 9);
    EXPECT_EQ(c.MinValue().Raw(), 0.0);

    EXPECT_NEAR(TConcentration::Convert(0.4, 0, 2), 4.0, 1e-5);
    EXPECT_NEAR(TConcentration::Convert(1760, 7, 9), 1.76, 1e-6);
    // Equal source and target units return the number untouched; a trip through single precision
    // would lose its last digits.
    EXPECT_EQ(TConcentration::Convert(0.123456789, 3, 3), 0.123456789);
    EXPECT_EQ(TConcentration::UnitToRaw(17600.123456789, 12), 17600.123456789);
    EXPECT_EQ(TConcentration::RawToUnit(17600.123456789, 12), 17600.123456789);
    // Other units go through single precision, as on the devices.
    EXPECT_EQ(TConcentration::RawToUnit(17600, 0), double(0.39999998f));
}

TEST(Concentration, OnlyTheDefaultConstructedValueIsInvalid)
{
    // Validity is held apart from the number: a default value and a real zero both have raw 0, but
    // only the latter is valid. InUnit and MaxValue give valid results even when called on an
    // invalid value, so they do not pass the invalid state on.
    EXPECT_FALSE(TConcentration().IsValid());
    EXPECT_EQ(TConcentration().Raw(), 0.0);
    EXPECT_TRUE(TConcentration(0.0, 10).IsValid());
    EXPECT_TRUE(TConcentration(0.0, TUnitOfMeasure(10)).IsValid());
    EXPECT_TRUE(TConcentration::FromRaw(0, 10).IsValid());
    EXPECT_TRUE(TConcentration().InUnit(3).IsValid());
    EXPECT_TRUE(TConcentration().MaxValue().IsValid());
}
