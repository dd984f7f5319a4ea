/* units - the unit table and its conversions. */
#include "foundation/ctoolkit/units.h"

/* Factors are the single-precision values nearest to the fractions; the
 * devices compute with exactly these. */
static const TQK_UnitInfo kUnits[UNITS_COUNT] = {
    {"g/100ml", 1.0f / 44000.0f, 3, 3},
    {"% BAC", 1.0f / 44000.0f, 3, 3},
    {"Promille w/w", 1.0f / 4400.0f, 3, 2},
    {"Promille w/v", 1.0f / 4400.0f, 3, 2},
    {"mg/mL", 1.0f / 4400.0f, 3, 2},
    {"g/L", 1.0f / 4400.0f, 3, 2},
    {"mg/100mL", 1.0f / 44.0f, 3, 0},
    {"ug/L", 0.1f, 4, 0},
    {"ug/100mL", 0.01f, 3, 0},
    {"mg/L", 0.0001f, 3, 2},
    {"g/210L", 1.0f / 44000.0f, 3, 3},
    {"g/230L", 1.0f / 44000.0f, 3, 3},
    {"UUM", 1.0f, 5, 0},
};

static const float kPow10[4] = {1.0f, 10.0f, 100.0f, 1000.0f};

const TQK_UnitInfo *Units_GetInfo(unsigned unit)
{
    return &kUnits[unit < UNITS_UUM ? unit : UNITS_UUM];
}

float Units_RawToUnit(float raw, unsigned unit)
{
    return unit < UNITS_UUM ? raw * kUnits[unit].factor : raw;
}

float Units_UnitToRaw(float value, unsigned unit)
{
    return unit < UNITS_UUM ? value / kUnits[unit].factor : value;
}

/* Scaled value plus one half in single precision, as the devices compute
 * it; unit is 0..11. */
static float ScaledFloat(uint32_t raw, unsigned unit)
{
    const TQK_UnitInfo *u = &kUnits[unit];
    float value = (float)raw * u->factor;
    return value * kPow10[u->decimals] + 0.5f;
}

uint32_t Units_RawToScaledWide(uint32_t raw, unsigned unit)
{
    if (unit >= UNITS_UUM)
        return raw;
    float v = ScaledFloat(raw, unit);
    /* 4294967296.0f is the first float above UINT32_MAX. */
    return v >= 4294967296.0f ? UINT32_MAX : (uint32_t)v;
}

uint16_t Units_RawToScaledInt(uint32_t raw, unsigned unit)
{
    uint32_t v = Units_RawToScaledWide(raw, unit);
    return v > UINT16_MAX ? UINT16_MAX : (uint16_t)v;
}

uint16_t Units_ScaledIntToRaw(uint16_t scaled, unsigned unit)
{
    if (unit >= UNITS_UUM)
        return scaled;
    const TQK_UnitInfo *u = &kUnits[unit];
    float raw = (float)scaled / kPow10[u->decimals] / u->factor;
    return raw >= 65535.0f ? UINT16_MAX : (uint16_t)raw;
}
