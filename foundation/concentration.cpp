// concentration - TUnitOfMeasure and TConcentration over the unit table.
#include "foundation/concentration.h"

#include "foundation/ctoolkit/strbuf.h"
#include "foundation/ctoolkit/units.h"

#include <algorithm>
#include <cmath>

namespace Quorvel {

namespace {

// The table's own lookups map large indexes; a negative int is mapped here
// too, so no caller's index ever reaches the table unchecked.
unsigned TableIndex(int unit)
{
    return unit >= 0 && unit < UNITS_UUM ? unsigned(unit) : unsigned(UNITS_UUM);
}

bool IsBaseUnit(int unit)
{
    return TableIndex(unit) == UNITS_UUM;
}

const TQK_UnitInfo &Info(int unit)
{
    return *Units_GetInfo(TableIndex(unit));
}

uint32_t DigitCount(uint32_t v)
{
    uint32_t n = 1;
    while (v >= 10) {
        v /= 10;
        n++;
    }
    return n;
}

} // namespace

QString UnitNameOf(int unit) { return QString::fromLatin1(Info(unit).name); }
float UnitFactorOf(int unit) { return Info(unit).factor; }
int UnitDigitsOf(int unit) { return Info(unit).digits; }
int UnitDecimalsOf(int unit) { return Info(unit).decimals; }
double UnitResolutionOf(int unit) { return 1.0 / std::pow(10.0, Info(unit).decimals); }
double UnitMaxValueOf(int unit) { return TConcentration::RawToUnit(UNITS_RAW_MAX, unit); }
double UnitMinValueOf(int unit) { return TConcentration::RawToUnit(0.0, unit); }

QString TUnitOfMeasure::Name() const { return UnitNameOf(m_index); }
float TUnitOfMeasure::Factor() const { return UnitFactorOf(m_index); }
int TUnitOfMeasure::Digits() const { return UnitDigitsOf(m_index); }
int TUnitOfMeasure::Decimals() const { return UnitDecimalsOf(m_index); }
double TUnitOfMeasure::Resolution() const { return UnitResolutionOf(m_index); }
double TUnitOfMeasure::MaxValue() const { return UnitMaxValueOf(m_index); }
double TUnitOfMeasure::MinValue() const { return UnitMinValueOf(m_index); }

TConcentration::TConcentration(double value, int unit)
    : m_raw(UnitToRaw(value, unit)), m_unit(unit), m_valid(true)
{
}

TConcentration::TConcentration(double value, TUnitOfMeasure unit)
    : TConcentration(value, unit.Index())
{
}

TConcentration TConcentration::FromRaw(double raw, int unit)
{
    TConcentration c;
    c.m_raw = raw;
    c.m_unit = unit;
    c.m_valid = true;
    return c;
}

TConcentration TConcentration::FromRaw(double raw, TUnitOfMeasure unit)
{
    return FromRaw(raw, unit.Index());
}

void TConcentration::SetValue(double value) { m_raw = UnitToRaw(value, m_unit); }
void TConcentration::SetValueIn(double value, int unit) { m_raw = UnitToRaw(value, unit); }
double TConcentration::Value() const { return RawToUnit(m_raw, m_unit); }
double TConcentration::ValueIn(int unit) const { return RawToUnit(m_raw, unit); }

TConcentration TConcentration::InUnit(int unit) const { return FromRaw(m_raw, unit); }
TConcentration TConcentration::InUnit(TUnitOfMeasure unit) const { return FromRaw(m_raw, unit.Index()); }

double TConcentration::Convert(double value, int from, int to)
{
    if (from == to)
        return value;
    return RawToUnit(UnitToRaw(value, from), to);
}

// The devices convert in single precision; so do we, except for the base
// unit, which is the identity and keeps a double exactly.
double TConcentration::RawToUnit(double raw, int unit)
{
    return IsBaseUnit(unit) ? raw : double(Units_RawToUnit(float(raw), TableIndex(unit)));
}

double TConcentration::UnitToRaw(double value, int unit)
{
    return IsBaseUnit(unit) ? value : double(Units_UnitToRaw(float(value), TableIndex(unit)));
}

TConcentration TConcentration::MaxValue() const { return FromRaw(UNITS_RAW_MAX, m_unit); }
TConcentration TConcentration::MinValue() const { return FromRaw(0.0, m_unit); }

double TConcentration::ClampRaw(double raw)
{
    if (!(raw > 0.0)) // NaN too
        return 0.0;
    return raw > UNITS_RAW_MAX ? UNITS_RAW_MAX : raw;
}

TConcentration TConcentration::Clamped() const
{
    TConcentration c = *this;
    c.m_raw = ClampRaw(m_raw);
    return c;
}

QString TConcentration::Format(double raw, int unit, int mode)
{
    const unsigned index = TableIndex(unit);
    const TQK_UnitInfo &info = *Units_GetInfo(index);

    // The fraction of a UUM is dropped before scaling; beyond 32 bits the
    // magnitude saturates (no finite value wraps), NaN shows as 0.
    const double whole = std::trunc(raw);
    const double magnitude = std::fabs(whole);
    uint32_t r = 0;
    if (magnitude >= 4294967295.0)
        r = UINT32_MAX;
    else if (magnitude > 0.0)
        r = uint32_t(magnitude);
    const uint32_t scaled = Units_RawToScaledWide(r, index);

    // Never cut leading digits: a value beyond the unit's digits (raw 44000
    // is 1.000 g/100ml) is shown whole rather than as a wrong number.
    const uint32_t digits = std::max<uint32_t>(info.digits, DigitCount(scaled));
    const uint32_t minWidth = info.decimals ? info.digits : 0;

    char storage[50];
    TQK_StrBuf buf;
    StrBuf_Init(&buf, storage, sizeof storage);
    const bool negative = whole < 0.0 && scaled != 0;
    if (negative)
        StrBuf_AppendChar(&buf, '-');
    StrBuf_AppendUIntFormatted(&buf, scaled, minWidth, '0', digits, info.decimals, '.');
    if (mode == WithUnitName) {
        StrBuf_AppendChar(&buf, ' ');
        StrBuf_Append(&buf, info.name);
    }

    QString text = QString::fromLatin1(storage);
    const int numberStart = negative ? 1 : 0;
    if (text.size() > numberStart && text.at(numberStart) == QLatin1Char('.'))
        text.insert(numberStart, QLatin1Char('0'));
    return text;
}

TConcentration TConcentration::FromString(const QString &text, double defaultValue,
                                          TUnitOfMeasure defaultUnit)
{
    const QString trimmed = text.trimmed();

    // The number is the run of digits and points up to the first other
    // character; the rest, trimmed, may name a unit.
    int split = 0;
    while (split < trimmed.size()) {
        const QChar c = trimmed.at(split);
        if (!(c == QLatin1Char('.') || (c >= QLatin1Char('0') && c <= QLatin1Char('9'))))
            break;
        split++;
    }
    const QString number = trimmed.left(split);
    const QString unitText = trimmed.mid(split).trimmed();

    bool ok = false;
    const double value = number.isEmpty() ? 0.0 : number.toDouble(&ok);

    TConcentration result;
    if (!ok) {
        result = TConcentration(defaultValue, defaultUnit);
    } else {
        int unit = defaultUnit.Index();
        if (!unitText.isEmpty()) {
            for (int i = 0; i < UNITS_COUNT; i++) {
                if (unitText.startsWith(UnitNameOf(i), Qt::CaseInsensitive)) {
                    unit = i;
                    break;
                }
            }
        }
        result = TConcentration(value, unit);
    }
    return result.Clamped();
}

} // namespace Quorvel
