// steadyclock: milliseconds of a monotonic clock, for periods measured
// inside the server (supervision, flushes, stop limits). Never goes back
// when the wall clock is set; counts from the first call in the process.
#pragma once

#include <QElapsedTimer>
#include <QtGlobal>

namespace Quorvel {
namespace Server {

inline qint64 SteadyMs()
{
    static const QElapsedTimer clock = [] {
        QElapsedTimer t;
        t.start();
        return t;
    }();
    return clock.elapsed();
}

} // namespace Server
} // namespace Quorvel
