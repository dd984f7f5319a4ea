// Waiting in tests: on a condition, never for a fixed time. The one helper
// every test folder uses, and the only place that waits (the wait-forms
// check in tests/layering/ fails on a sleep, a qWait, a processEvents or a
// QTRY_ anywhere else). Its two other forms have a reason each:
// HoldStill() serves events for a fixed time only where the outcome may not
// depend on it: before a check that nothing more happens in that time, or
// to make a race that a test sets up likelier (a busy machine can only make
// such a check miss a fault, never fail a sound program); kHangMs bounds a
// child program that shows no progress until it ends (a headless browser),
// so that a hung one fails its test instead of holding the suite. (Qt
// Test's QTRY_* macros and qWaitFor are no substitute: under GoogleTest the
// macros' failure goes to Qt Test's log and the test passes.)
// ServePostedEvents() delivers what is already posted and waits for nothing.
#pragma once

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QTest>

namespace QvTest {

/** How long a test waits for something that should happen by default. */
constexpr int kDefaultWaitMs = 30000;

/** How long a child program may run before it counts as hung: far beyond
 *  what it takes on a loaded machine (a headless browser that starts in 5 s
 *  on a quiet one took 70 s under load), well inside CTest's 600 s. */
constexpr int kHangMs = 300000;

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

/** Serves the calling thread's events for ms milliseconds: only before a
 *  check that something did NOT happen (a second alert, a retry that is not
 *  due) or to make a set-up race likelier, never for something a check
 *  needs to have happened. */
inline void HoldStill(int ms)
{
    QTest::qWait(ms);
}

/** Delivers the events already posted to the calling thread (a queued call,
 *  a layout or a show request) and returns: it waits for nothing that has
 *  not happened yet, so it is never a wait for a state. */
inline void ServePostedEvents()
{
    QCoreApplication::processEvents();
}

} // namespace QvTest
