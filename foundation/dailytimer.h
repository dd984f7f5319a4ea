// dailytimer - runs one action once a day at a fixed local time of day.
//
// The server object owns one for its daily job (clean-ups and the status
// e-mail). A QTimer polls the clock every 333 ms on the owning thread; the
// action runs synchronously inside that poll, so it never overlaps itself.
// The clock is a replaceable function (the system's local time by default)
// so that tests can drive days, clock jumps and daylight-saving changes
// without waiting for them. Only the owning thread may touch the timer.
#pragma once

#include <QDateTime>
#include <QTime>

#include <functional>
#include <memory>

class QObject;

namespace Quorvel {

class TDailyTimer
{
public:
    using TAction = std::function<void()>;
    /** Returns the current date-time, in local time or any other zone. */
    using TClock = std::function<QDateTime()>;

    static constexpr int PollIntervalMs = 333;

    /** An empty clock means the system clock. */
    explicit TDailyTimer(TClock clock = TClock());
    ~TDailyTimer();
    TDailyTimer(const TDailyTimer &) = delete;
    TDailyTimer &operator=(const TDailyTimer &) = delete;

    /** Starts polling for timeOfDay (local time); a running timer is stopped
     *  first. The first target is today at timeOfDay, or tomorrow when that
     *  is not later than now. The QTimer is made a child of parent (which may
     *  be null). Returns false, starting nothing, for an invalid time. */
    bool Start(const QTime &timeOfDay, TAction action, QObject *parent = nullptr);

    /** Stops polling and drops the action; does nothing when stopped. */
    void Stop();

    /** One poll. When the target has been reached the target moves to the
     *  next occurrence of the time of day that lies after now, and then the
     *  action runs, once, however many days the clock has jumped. A clock
     *  set back leaves the target where it was. */
    void OnTimeout();

    bool IsRunning() const;

    /** The next moment the action is due, in local time; invalid when
     *  stopped. */
    QDateTime NextTarget() const;

    /** The moment timeOfDay falls on the local date. A time skipped by a
     *  daylight-saving change is moved forward by the length of the gap
     *  (02:30 on a spring-forward day at 02:00 becomes 03:30); a repeated
     *  time gives its first occurrence. */
    static QDateTime OccurrenceOn(const QDate &date, const QTime &timeOfDay);

private:
    QDateTime Now() const;

    struct TRecord;
    std::unique_ptr<TRecord> m_record;
    TClock m_clock;
};

} // namespace Quorvel
