/* units - the table of alcohol-concentration units and the conversions
 * between raw base-unit values and display units.
 *
 * Every concentration is kept as a raw value in the base unit "UUM"; this
 * table says how to show it in each of the 13 units (factor, digits shown,
 * decimals). TConcentration (foundation/concentration.h) and the device
 * code call these functions. The indexes and factors are shared with the
 * device firmware and stored in settings and databases: they never change.
 * Any index outside 0..12 - including a negative int passed here - is
 * taken as the base unit and never indexes the table. Nothing here
 * allocates or keeps state.
 */
#ifndef QV_CTOOLKIT_UNITS_H
#define QV_CTOOLKIT_UNITS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Number of entries; the last one is the base unit. */
#define UNITS_COUNT 13
/* Index of the base unit "UUM", the identity of every conversion. */
#define UNITS_UUM 12
/* Largest raw value a device reports (0.4 g/100ml); the smallest is 0. */
#define UNITS_RAW_MAX 17600.0

typedef struct TQK_UnitInfo {
    const char *name;  /* Latin-1 text, also the unit's name in stored texts */
    float factor;      /* raw UUM times factor = value in this unit */
    uint8_t digits;    /* digits shown for values up to the maximum */
    uint8_t decimals;  /* how many of those digits follow the point */
} TQK_UnitInfo;

/* The entry of a unit; indexes of 13 or more give the "UUM" entry. */
const TQK_UnitInfo *Units_GetInfo(unsigned unit);

/* Raw to value in the unit and back, in single precision; an index outside
 * 0..12 returns the input unchanged. */
float Units_RawToUnit(float raw, unsigned unit);
float Units_UnitToRaw(float value, unsigned unit);

/* The value of a whole raw number in the unit times 10^decimals, rounded to
 * the nearest integer (product rounded to single precision first, as the
 * devices do). The 16-bit form saturates at 65535 instead of wrapping; the
 * wide form is what display text is made from and saturates at UINT32_MAX. */
uint16_t Units_RawToScaledInt(uint32_t raw, unsigned unit);
uint32_t Units_RawToScaledWide(uint32_t raw, unsigned unit);

/* The inverse: scaled / 10^decimals / factor, truncated toward zero;
 * saturates at 65535. */
uint16_t Units_ScaledIntToRaw(uint16_t scaled, unsigned unit);

#ifdef __cplusplus
}
#endif

#endif
