// Unit table: entries, index mapping of out-of-range units, conversions and
// the scaled integers that display text is made from.
#include "foundation/ctoolkit/units.h"

#include <gtest/gtest.h>

#include <climits>

namespace {

struct UnitRow {
    const char *name;
    float factor;
    int digits;
    int decimals;
    uint32_t scaledAtMax;   // raw 17600
    uint32_t scaledAt44000; // beyond the digits of most units
};

const UnitRow kTable[UNITS_COUNT] = {
    {"g/100ml", 2.2727272e-05f, 3, 3, 400, 1000},
    {"% BAC", 2.2727272e-05f, 3, 3, 400, 1000},
    {"Promille w/w", 2.2727273e-04f, 3, 2, 400, 1000},
    {"Promille w/v", 2.2727273e-04f, 3, 2, 400, 1000},
    {"mg/mL", 2.2727273e-04f, 3, 2, 400, 1000},
    {"g/L", 2.2727273e-04f, 3, 2, 400, 1000},
    {"mg/100mL", 0.022727273f, 3, 0, 400, 1000},
    {"ug/L", 0.1f, 4, 0, 1760, 4400},
    {"ug/100mL", 0.01f, 3, 0, 176, 440},
    {"mg/L", 0.0001f, 3, 2, 176, 440},
    {"g/210L", 2.2727272e-05f, 3, 3, 400, 1000},
    {"g/230L", 2.2727272e-05f, 3, 3, 400, 1000},
    {"UUM", 1.0f, 5, 0, 17600, 44000},
};

} // namespace

TEST(Units, TableHoldsTheThirteenUnits)
{
    for (unsigned i = 0; i < UNITS_COUNT; i++) {
        SCOPED_TRACE(i);
        const TQK_UnitInfo *u = Units_GetInfo(i);
        EXPECT_STREQ(u->name, kTable[i].name);
        EXPECT_EQ(u->factor, kTable[i].factor);
        EXPECT_EQ(u->digits, kTable[i].digits);
        EXPECT_EQ(u->decimals, kTable[i].decimals);
    }
}

TEST(Units, ScaledIntegersAtTheLimitAndBeyond)
{
    for (unsigned i = 0; i < UNITS_COUNT; i++) {
        SCOPED_TRACE(kTable[i].name);
        EXPECT_EQ(Units_RawToScaledInt(17600, i), kTable[i].scaledAtMax);
        EXPECT_EQ(Units_RawToScaledWide(17600, i), kTable[i].scaledAtMax);
        EXPECT_EQ(Units_RawToScaledWide(44000, i), kTable[i].scaledAt44000);
        EXPECT_EQ(Units_RawToScaledInt(0, i), 0);
    }
    // 0.05 g/100ml is 2200 raw; halves round up (22 raw is 0.0005 g/100ml).
    EXPECT_EQ(Units_RawToScaledInt(2200, 0), 50);
    EXPECT_EQ(Units_RawToScaledInt(22, 0), 1);
    EXPECT_EQ(Units_RawToScaledInt(21, 0), 0);
}

// Regression: the 16-bit scaled value kept only its low bits, so 65536 raw
// came back as 0.
TEST(Units, SixteenBitScaledValueSaturatesInsteadOfWrapping)
{
    EXPECT_EQ(Units_RawToScaledInt(65536, UNITS_UUM), 65535);
    EXPECT_EQ(Units_RawToScaledWide(65536, UNITS_UUM), 65536u);
    EXPECT_EQ(Units_RawToScaledInt(UINT32_MAX, 7), 65535);
    EXPECT_EQ(Units_RawToScaledWide(UINT32_MAX, 7), 429496736u); // single precision
    EXPECT_EQ(Units_ScaledIntToRaw(65535, 7), 65535);
}

TEST(Units, ScaledIntegerConvertsBackToTheRawValue)
{
    for (unsigned i = 0; i < UNITS_COUNT; i++) {
        SCOPED_TRACE(kTable[i].name);
        uint16_t back = Units_ScaledIntToRaw(Units_RawToScaledInt(17600, i), i);
        EXPECT_NEAR(back, 17600, 1);
    }
    EXPECT_EQ(Units_ScaledIntToRaw(50, 0), 2200);
}

// A hand-edited settings file may hold any unit index; nothing outside
// 0..12 may index the table, a negative int passed in included.
TEST(Units, IndexesOutsideTheTableActAsTheBaseUnit)
{
    const int outside[] = {13, 40, 1000, -1, INT_MIN};
    for (int index : outside) {
        SCOPED_TRACE(index);
        unsigned u = unsigned(index);
        EXPECT_EQ(Units_GetInfo(u), Units_GetInfo(UNITS_UUM));
        EXPECT_EQ(Units_RawToUnit(1234.5f, u), 1234.5f);
        EXPECT_EQ(Units_UnitToRaw(1234.5f, u), 1234.5f);
        EXPECT_EQ(Units_RawToScaledInt(17600, u), 17600);
        EXPECT_EQ(Units_ScaledIntToRaw(17600, u), 17600);
    }
}

TEST(Units, FloatConversionsUseTheFactor)
{
    EXPECT_FLOAT_EQ(Units_RawToUnit(17600.0f, 0), 0.4f);
    EXPECT_FLOAT_EQ(Units_RawToUnit(17600.0f, 2), 4.0f);
    EXPECT_FLOAT_EQ(Units_RawToUnit(17600.0f, 6), 400.0f);
    EXPECT_FLOAT_EQ(Units_RawToUnit(17600.0f, 9), 1.76f);
    EXPECT_FLOAT_EQ(Units_UnitToRaw(0.05f, 0), 2200.0f);
    EXPECT_FLOAT_EQ(Units_UnitToRaw(1760.0f, 7), 17600.0f);
    EXPECT_EQ(Units_RawToUnit(17600.0f, 0), 0.39999998f);
}
