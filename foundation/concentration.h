// concentration - alcohol concentrations: a raw base-unit value with the
// unit it is shown in, conversions, limits, text formatting and parsing.
//
// Test results, result limits (settings, e-mail and notification
// configurations), report columns and web values all pass through
// TConcentration. The raw value is in "UUM" (unit 12); the display unit only
// changes how it is shown. Comparisons look at raw values only. Values that
// enter from outside (FromString, settings, dialogs) are clamped to raw
// 0..17600 with Clamped()/ClampRaw(); formatting prints any value as its
// true value, never dropping digits. A unit index outside 0..12 acts as
// "UUM" everywhere. Conversions run in single precision like the devices.
#pragma once

#include <QString>

namespace Quorvel {

/** A unit of the unit table, by index. Any index is accepted; lookups take
 *  an index outside 0..12 as "UUM". */
class TUnitOfMeasure
{
public:
    /** The base unit "UUM". */
    TUnitOfMeasure() = default;
    explicit TUnitOfMeasure(int index) : m_index(index) {}

    QString Name() const;
    float Factor() const;
    int Digits() const;
    int Decimals() const;
    /** Smallest step shown: 1 / 10^decimals (0.001 for g/100ml). */
    double Resolution() const;
    /** Raw 17600 in this unit (single precision: 0.39999998 for g/100ml). */
    double MaxValue() const;
    double MinValue() const;
    /** The index as constructed (not mapped). */
    int Index() const { return m_index; }
    operator int() const { return m_index; }

    bool operator==(const TUnitOfMeasure &other) const { return m_index == other.m_index; }
    bool operator!=(const TUnitOfMeasure &other) const { return m_index != other.m_index; }

private:
    int m_index = 12;
};

// The same accessors by unit index.
QString UnitNameOf(int unit);
float UnitFactorOf(int unit);
int UnitDigitsOf(int unit);
int UnitDecimalsOf(int unit);
double UnitResolutionOf(int unit);
double UnitMaxValueOf(int unit);
double UnitMinValueOf(int unit);

class TConcentration
{
public:
    /** No value: raw 0 in "UUM", not valid. */
    TConcentration() = default;
    /** A value given in a unit; raw = value converted to "UUM". Valid. */
    TConcentration(double value, int unit);
    TConcentration(double value, TUnitOfMeasure unit);

    /** A raw value taken unchanged, shown in unit. Valid. */
    static TConcentration FromRaw(double raw, int unit);
    static TConcentration FromRaw(double raw, TUnitOfMeasure unit);

    /** Sets raw from a value in the own unit / in another unit (the display
     *  unit stays). */
    void SetValue(double value);
    void SetValueIn(double value, int unit);
    double Value() const;
    double ValueIn(int unit) const;

    void SetRaw(double raw) { m_raw = raw; }
    double Raw() const { return m_raw; }

    /** Changes how the same raw value is shown. */
    void SetUnit(int unit) { m_unit = unit; }
    void SetUnit(TUnitOfMeasure unit) { m_unit = unit.Index(); }
    TUnitOfMeasure Unit() const { return TUnitOfMeasure(m_unit); }
    /** A valid copy with the same raw value shown in another unit. */
    TConcentration InUnit(int unit) const;
    TConcentration InUnit(TUnitOfMeasure unit) const;

    static double Convert(double value, int from, int to);
    static double RawToUnit(double raw, int unit);
    static double UnitToRaw(double value, int unit);

    /** Raw 17600 / raw 0 in this value's unit, valid. */
    TConcentration MaxValue() const;
    TConcentration MinValue() const;

    /** Raw limited to 0..17600 (NaN gives 0); for values entering from
     *  files, requests and dialogs. */
    static double ClampRaw(double raw);
    TConcentration Clamped() const;

    bool operator>(const TConcentration &o) const { return m_raw > o.m_raw; }
    bool operator>=(const TConcentration &o) const { return m_raw >= o.m_raw; }
    bool operator<(const TConcentration &o) const { return m_raw < o.m_raw; }
    bool operator<=(const TConcentration &o) const { return m_raw <= o.m_raw; }
    bool operator==(const TConcentration &o) const { return m_raw == o.m_raw; }

    bool IsValid() const { return m_valid; }

    /** Mode for Format/ToString: append a blank and the unit name. */
    static constexpr int WithUnitName = 1;

    /** Text of a raw value (fraction of a UUM dropped) with the unit's
     *  digits and decimals: 17600 in g/100ml is "0.400"; mode 1 appends
     *  " g/100ml". Values beyond the unit's digits or below 0 print in
     *  full ("1.000", "-0.050"). */
    static QString Format(double raw, int unit, int mode);
    QString ToString(int mode) const { return Format(m_raw, m_unit, mode); }

    /** Reads "number [unit name]": digits and '.' then an optional unit
     *  name the rest starts with (case ignored, first match in table
     *  order). A number without a known unit is in defaultUnit; text that
     *  is not a number gives defaultValue in defaultUnit. The result is
     *  clamped to raw 0..17600 and valid. */
    static TConcentration FromString(const QString &text, double defaultValue,
                                     TUnitOfMeasure defaultUnit);

private:
    double m_raw = 0.0;  // value in UUM
    int m_unit = 12;     // display unit
    bool m_valid = false;
};

} // namespace Quorvel
