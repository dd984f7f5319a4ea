/* tick.c - process-wide tick counters and software timers. */
#include "foundation/ctoolkit/tick.h"

#include <stdatomic.h>
#include <stddef.h>

/* One writer, many readers: relaxed order is enough because every counter
 * stands alone and nothing else is published through them. */
static _Atomic uint32_t s_msOfSecond;
/* Total whole seconds carried out of s_msOfSecond, so it advances only in whole steps. */
static _Atomic uint32_t s_seconds;
static _Atomic uint32_t s_usOfMs;
static _Atomic uint32_t s_msTotal;
static _Atomic uint32_t s_usTotal;
/* Plain, non-atomic copy, so installing callbacks must not overlap a wait on another thread. */
static TQK_TickOps s_ops;

static uint32_t Load(_Atomic uint32_t *counter)
{
    return atomic_load_explicit(counter, memory_order_relaxed);
}

/* Updates elsewhere are a Load followed by a Store, not one atomic step; a second writer could
   overwrite an advance and lose it. */
static void Store(_Atomic uint32_t *counter, uint32_t value)
{
    atomic_store_explicit(counter, value, memory_order_relaxed);
}

void Tick_Init(const TQK_TickOps *ops)
{
    Store(&s_msOfSecond, 0);
    Store(&s_seconds, 0);
    Store(&s_usOfMs, 0);
    Store(&s_msTotal, 0);
    Store(&s_usTotal, 0);
    if (ops != NULL) {
        s_ops = *ops;
    } else {
        TQK_TickOps empty = { NULL, NULL, NULL };
        s_ops = empty;
    }
}

/* Adds whole milliseconds to the millisecond-of-second counter, carrying
 * every full 1000 into the seconds. Only the writer thread calls it. */
static void CarryMsIntoSeconds(uint32_t n)
{
    /* The sum is 64-bit because up to 999 ms left over plus a large n could pass 32 bits. With 950
       left and n = 2100 the sum is 3050: seconds gain 3 and 50 stays. */
    uint64_t ms = (uint64_t)Load(&s_msOfSecond) + n;
    Store(&s_seconds, Load(&s_seconds) + (uint32_t)(ms / 1000u));
    Store(&s_msOfSecond, (uint32_t)(ms % 1000u));
}

void Tick_AddMs(uint32_t n)
{
    Store(&s_msTotal, Load(&s_msTotal) + n);
    /* The product may wrap, but modulo 2^32 just as the counter does, so differences stay right. */
    Store(&s_usTotal, Load(&s_usTotal) + n * 1000u);
    CarryMsIntoSeconds(n);
}

void Tick_AddUs(uint32_t n)
{
    /* The microsecond total takes n directly. Whole milliseconds are carried by hand below, since
       Tick_AddMs would add them to this total a second time. */
    Store(&s_usTotal, Load(&s_usTotal) + n);
    uint64_t us = (uint64_t)Load(&s_usOfMs) + n;
    /* With 700 us left and n = 2500 the sum is 3200: 3 ms are carried and 200 us remain. */
    uint32_t wholeMs = (uint32_t)(us / 1000u);
    Store(&s_usOfMs, (uint32_t)(us % 1000u));
    if (wholeMs != 0) {
        Store(&s_msTotal, Load(&s_msTotal) + wholeMs);
        CarryMsIntoSeconds(wholeMs);
    }
}

uint32_t Tick_Seconds(void) { return Load(&s_seconds); }
uint32_t Tick_Ms(void) { return Load(&s_msTotal); }
uint32_t Tick_Us(void) { return Load(&s_usTotal); }
uint32_t Tick_MsOfSecond(void) { return Load(&s_msOfSecond); }
uint32_t Tick_UsOfMs(void) { return Load(&s_usOfMs); }

bool Tick_MsElapsed(uint32_t start, uint32_t period)
{
    /* Unsigned subtraction survives the wrap: start 0xFFFFFFF0 and a counter of 0x10 give 32 ms
       elapsed. */
    return Tick_Ms() - start >= period;
}

bool Tick_UsElapsed(uint32_t start, uint32_t period)
{
    return Tick_Us() - start >= period;
}

bool Tick_SecondsElapsed(uint32_t start, uint32_t period)
{
    return Tick_Seconds() - start >= period;
}

/* Waits */

bool Tick_DelayMs(uint32_t n)
{
    /* delayMs takes precedence and its return counts as success; the counter is not consulted. */
    if (s_ops.delayMs != NULL) {
        s_ops.delayMs(n);
        return true;
    }
    if (s_ops.idleElapsed == NULL)
        return false;
    uint32_t start = Tick_Ms();
    for (;;) {
        /* Progress depends on the counter being advanced, by the callback or by another thread.
           Time is tested first, so n = 0 succeeds without a call. */
        uint32_t elapsed = Tick_Ms() - start;
        if (elapsed >= n)
            return true;
        if (!s_ops.idleElapsed(elapsed))
            return false;
    }
}

bool Tick_DelaySeconds(uint32_t n)
{
    /* Checked up front so that n = 0 also reports false when nothing could wait. */
    if (s_ops.delayMs == NULL && s_ops.idleElapsed == NULL)
        return false;
    for (uint32_t i = 0; i < n; ++i) {
        /* One-second slices avoid overflowing n * 1000; idleElapsed therefore sees its elapsed
           time restart near 0 in each slice. */
        if (!Tick_DelayMs(1000u))
            return false;
    }
    return true;
}

bool Tick_IdleMs(uint32_t n)
{
    if (s_ops.idle == NULL)
        return false;
    uint32_t start = Tick_Ms();
    /* idle cannot stop the wait; only an advancing counter ends the loop. */
    while (Tick_Ms() - start < n)
        s_ops.idle();
    return true;
}

bool Tick_IdleSeconds(uint32_t n)
{
    if (s_ops.idle == NULL)
        return false;
    uint32_t start = Tick_Seconds();
    /* This counts second boundaries: begun 900 ms into a second, a wait of 1 ends about 100 ms
       later. */
    while (Tick_Seconds() - start < n)
        s_ops.idle();
    return true;
}

/* Timers */

static bool IsKnownUnit(unsigned int unit)
{
    return unit == TQK_TICK_UNIT_US || unit == TQK_TICK_UNIT_MS || unit == TQK_TICK_UNIT_SECONDS;
}

static uint32_t CounterOf(unsigned int unit)
{
    switch (unit) {
    case TQK_TICK_UNIT_US: return Tick_Us();
    case TQK_TICK_UNIT_MS: return Tick_Ms();
    case TQK_TICK_UNIT_SECONDS: return Tick_Seconds();
    default: return 0;
    }
}

static void StartTimer(TQK_TickTimer *timer, unsigned int unit, uint32_t period)
{
    if (timer == NULL)
        return;
    timer->period = period;
    timer->unit = unit;
    /* One reading serves both fields, so elapsed time begins at exactly 0. */
    timer->start = timer->now = CounterOf(unit);
    timer->flags = TQK_TICK_RUNNING | TQK_TICK_STARTED;
}

void Tick_StartUs(TQK_TickTimer *timer, uint32_t period) { StartTimer(timer, TQK_TICK_UNIT_US, period); }
void Tick_StartMs(TQK_TickTimer *timer, uint32_t period) { StartTimer(timer, TQK_TICK_UNIT_MS, period); }
void Tick_StartSeconds(TQK_TickTimer *timer, uint32_t period) { StartTimer(timer, TQK_TICK_UNIT_SECONDS, period); }

void Tick_StartStopwatchMs(TQK_TickTimer *timer)
{
    StartTimer(timer, TQK_TICK_UNIT_MS, TQK_TICK_PERIOD_NONE);
}

void Tick_StartStopwatchSeconds(TQK_TickTimer *timer)
{
    StartTimer(timer, TQK_TICK_UNIT_SECONDS, TQK_TICK_PERIOD_NONE);
}

void Tick_Restart(TQK_TickTimer *timer)
{
    /* Unit and period are kept from the last start, so a timer with an unknown unit is left
       untouched. */
    if (timer == NULL || !IsKnownUnit(timer->unit))
        return;
    timer->start = timer->now = CounterOf(timer->unit);
    timer->flags = TQK_TICK_RUNNING | TQK_TICK_STARTED;
}

bool Tick_Expired(TQK_TickTimer *timer)
{
    if (timer == NULL || !(timer->flags & TQK_TICK_STARTED))
        return false;
    if (timer->flags & TQK_TICK_RUNNING)
        timer->now = CounterOf(timer->unit);
    if (timer->period == TQK_TICK_PERIOD_NONE)
        return false;
    if (timer->now - timer->start < timer->period)
        return false;
    /* Clearing RUNNING freezes now, so later tests stay true even after the counter wraps. */
    timer->flags &= ~TQK_TICK_RUNNING;
    return true;
}

bool Tick_ExpiredIfRunning(TQK_TickTimer *timer)
{
    /* Tick_Expired clears RUNNING when it reports expiry, which is what makes this true only once. */
    if (timer == NULL || !(timer->flags & TQK_TICK_RUNNING))
        return false;
    return Tick_Expired(timer);
}

bool Tick_ExpiredRestart(TQK_TickTimer *timer)
{
    if (!Tick_Expired(timer))
        return false;
    /* A periodic timer never starts its next period before the end of the
     * last one, so periods do not overlap. */
    uint32_t earliest = timer->start + timer->period;
    uint32_t current = CounterOf(timer->unit);
    /* Lateness is not made up: start 100, period 50, tested at 163 restarts at 163, so the next
       expiry is 213, not 200. */
    timer->start = timer->now = ((int32_t)(current - earliest) < 0) ? earliest : current;
    timer->flags = TQK_TICK_RUNNING | TQK_TICK_STARTED;
    return true;
}

uint32_t Tick_Remaining(TQK_TickTimer *timer)
{
    if (timer == NULL || (timer->flags & (TQK_TICK_RUNNING | TQK_TICK_STARTED))
                             != (TQK_TICK_RUNNING | TQK_TICK_STARTED))
        return 0;
    if (timer->period == TQK_TICK_PERIOD_NONE)
        return TQK_TICK_PERIOD_NONE;
    /* RUNNING is left set even at 0, so the expiry is still there for Tick_ExpiredIfRunning to
       report. */
    timer->now = CounterOf(timer->unit);
    uint32_t elapsed = timer->now - timer->start;
    return elapsed < timer->period ? timer->period - elapsed : 0;
}

uint32_t Tick_Elapsed(TQK_TickTimer *timer)
{
    if (timer == NULL || !(timer->flags & TQK_TICK_STARTED))
        return 0;
    /* Until an expiry test clears RUNNING, the result can exceed the period. */
    if (!(timer->flags & TQK_TICK_RUNNING))
        return timer->period;
    /* A stopwatch has no period; its reading is the time since its start. */
    timer->now = CounterOf(timer->unit);
    return timer->now - timer->start;
}
