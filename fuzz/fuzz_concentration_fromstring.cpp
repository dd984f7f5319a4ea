// Fuzz target: TConcentration::FromString on arbitrary text (read as UTF-8
// and as Latin-1), then Format of the result. A parsed value is always
// valid and within raw 0..17600, and its text reads back to itself.
#include "foundation/concentration.h"

#include <QString>

#include <cstdint>
#include <cstdlib>

using Quorvel::TConcentration;
using Quorvel::TUnitOfMeasure;

static void Check(const QString &text, int defaultUnit)
{
    const TConcentration c = TConcentration::FromString(text, 0.0, TUnitOfMeasure(defaultUnit));
    if (!c.IsValid() || !(c.Raw() >= 0.0 && c.Raw() <= 17600.0))
        abort();
    const QString shown = c.ToString(TConcentration::WithUnitName);
    const TConcentration back = TConcentration::FromString(shown, -1.0, TUnitOfMeasure(12));
    if (back.ToString(TConcentration::WithUnitName) != shown)
        abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0) {
        Check(QString(), 0);
        return 0;
    }
    // The first byte picks the default unit, in range or not.
    const int defaultUnit = int(int8_t(data[0]));
    const char *text = reinterpret_cast<const char *>(data + 1);
    const int length = int(size - 1);
    Check(QString::fromUtf8(text, length), defaultUnit);
    Check(QString::fromLatin1(text, length), defaultUnit);
    return 0;
}
