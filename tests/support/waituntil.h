// Waiting in tests: on a condition, never for a fixed time. The one helper
// every test folder uses; a fixed wait is left only where the point is that
// nothing more happens in that time. (Qt Test's QTRY_* macros are no
// substitute: under GoogleTest their failure goes to Qt Test's log and the
// test passes.)
#pragma once

#include <QDeadlineTimer>
#include <QTest>

namespace QvTest {

/** How long a test waits for something that should happen by default. */
constexpr int kDefaultWaitMs = 30000;

/** Serves the calling thread's events and checks condition() until it
 *  holds; true then, false when timeoutMs passed first (the condition is
 *  checked once more at the end, so a last event is not missed). */
template <typename TCondition>
bool WaitUntil(TCondition condition, int timeoutMs = kDefaultWaitMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    while (!condition()) {
        if (deadline.hasExpired())
            return condition();
        QTest::qWait(5);
    }
    return true;
}

} // namespace QvTest
