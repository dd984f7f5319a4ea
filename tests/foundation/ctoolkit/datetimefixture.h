// Date-time records for the C toolkit tests, built from plain numbers.
#pragma once

#include "foundation/ctoolkit/cutil.h"

#include <cstdint>

namespace QvTest {

/** The record with these fields as given (no validity check). */
inline TQK_DateTime DateTime(int y, int mo, int d, int h = 0, int mi = 0, int s = 0)
{
    TQK_DateTime dt;
    dt.year = static_cast<uint16_t>(y);
    dt.month = static_cast<uint8_t>(mo);
    dt.day = static_cast<uint8_t>(d);
    dt.hour = static_cast<uint8_t>(h);
    dt.minute = static_cast<uint8_t>(mi);
    dt.second = static_cast<uint8_t>(s);
    return dt;
}

} // namespace QvTest
