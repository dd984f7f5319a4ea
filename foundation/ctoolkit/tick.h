/* tick.h - process-wide tick counters and the software timers read against them.
 *
 * Nothing here reads a hardware clock: one thread (the server's main thread)
 * advances the counters with Tick_AddMs or Tick_AddUs, and any thread reads
 * them. Each counter is one atomic 32-bit value, written and read without a
 * lock; a reader may see one counter advanced before another. The totals
 * wrap (microseconds after about 71.6 minutes, milliseconds after about 49.7
 * days) and every comparison uses unsigned differences, so periods shorter
 * than the wrap interval stay correct across it. A TQK_TickTimer belongs to
 * one thread. Nothing here allocates or takes a lock.
 */
#ifndef QV_CTOOLKIT_TICK_H
#define QV_CTOOLKIT_TICK_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Callbacks used only by the waits; any entry may be empty. */
typedef struct TQK_TickOps {
    void (*idle)(void);
    /* Called with the milliseconds waited so far; returns nonzero to go on. */
    int (*idleElapsed)(uint32_t elapsedMs);
    void (*delayMs)(uint32_t ms);
} TQK_TickOps;

#define TQK_TICK_PERIOD_NONE 0xFFFFFFFFu

enum {
    TQK_TICK_UNIT_US = 0,
    TQK_TICK_UNIT_MS = 1,
    TQK_TICK_UNIT_SECONDS = 2
};

enum {
    TQK_TICK_RUNNING = 0x1,
    TQK_TICK_STARTED = 0x2
};

typedef struct TQK_TickTimer {
    uint32_t start;
    /* Counter value at the last test; no longer refreshed once expired. */
    uint32_t now;
    /* TQK_TICK_PERIOD_NONE for a stopwatch. */
    uint32_t period;
    unsigned int unit : 4;
    unsigned int flags : 4;
} TQK_TickTimer;

/* Counters */
/* Zeroes the counters and installs a copy of ops (NULL: all entries empty).
 * Call before other threads read the counters. */
void Tick_Init(const TQK_TickOps *ops);
void Tick_AddMs(uint32_t n);
void Tick_AddUs(uint32_t n);
uint32_t Tick_Seconds(void);
uint32_t Tick_Ms(void);
uint32_t Tick_Us(void);
/* Milliseconds within the current second (0-999). */
uint32_t Tick_MsOfSecond(void);
/* Microseconds within the current millisecond (0-999). */
uint32_t Tick_UsOfMs(void);
bool Tick_MsElapsed(uint32_t start, uint32_t period);
bool Tick_UsElapsed(uint32_t start, uint32_t period);
bool Tick_SecondsElapsed(uint32_t start, uint32_t period);

/* Waits. Each returns true when the time has passed, false when nothing could
 * wait (empty callbacks) or idleElapsed asked to stop. */
bool Tick_DelayMs(uint32_t n);
bool Tick_DelaySeconds(uint32_t n);
bool Tick_IdleMs(uint32_t n);
bool Tick_IdleSeconds(uint32_t n);

/* Timers */
void Tick_StartUs(TQK_TickTimer *timer, uint32_t period);
void Tick_StartMs(TQK_TickTimer *timer, uint32_t period);
void Tick_StartSeconds(TQK_TickTimer *timer, uint32_t period);
void Tick_StartStopwatchMs(TQK_TickTimer *timer);
void Tick_StartStopwatchSeconds(TQK_TickTimer *timer);
void Tick_Restart(TQK_TickTimer *timer);
/* True from the first test at which the period has passed until the timer
 * is started or restarted again. */
bool Tick_Expired(TQK_TickTimer *timer);
/* True once per start: at the first test after expiry. */
bool Tick_ExpiredIfRunning(TQK_TickTimer *timer);
bool Tick_ExpiredRestart(TQK_TickTimer *timer);
/* Time left; 0 when expired or not running, TQK_TICK_PERIOD_NONE for a
 * stopwatch (callers using it as a signed time-out must treat it as "none"). */
uint32_t Tick_Remaining(TQK_TickTimer *timer);
/* Time since the start; the period once expired. A stopwatch gives the time
 * since its start. */
uint32_t Tick_Elapsed(TQK_TickTimer *timer);

#ifdef __cplusplus
}
#endif

#endif
