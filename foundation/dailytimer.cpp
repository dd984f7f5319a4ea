// dailytimer - runs one action once a day at a fixed local time of day.
#include "foundation/dailytimer.h"

#include <QObject>
#include <QPointer>
#include <QTimer>

#include <algorithm>

namespace Quorvel {

struct TDailyTimer::TRecord
{
    // Guarded: a parent destroyed before Stop takes the timer with it.
    QPointer<QTimer> timer;
    QTime timeOfDay;
    QDateTime target;
    // The local date the target belongs to (a moved-forward time may fall
    // on the next date).
    QDate targetDate;
    TAction action;
};

TDailyTimer::TDailyTimer(TClock clock) : m_clock(std::move(clock)) {}

TDailyTimer::~TDailyTimer()
{
    Stop();
}

QDateTime TDailyTimer::Now() const
{
    return m_clock ? m_clock().toLocalTime() : QDateTime::currentDateTime();
}

QDateTime TDailyTimer::OccurrenceOn(const QDate &date, const QTime &timeOfDay)
{
    QDateTime local(date, timeOfDay, Qt::LocalTime);
    if (local.isValid())
        return local;
    // The time lies in a spring-forward gap. Read it with the offset in
    // force before the gap, which moves it forward by the gap's length.
    const QDateTime before(date.addDays(-1), QTime(12, 0), Qt::LocalTime);
    const qint64 asUtc = QDateTime(date, timeOfDay, Qt::UTC).toMSecsSinceEpoch();
    return QDateTime::fromMSecsSinceEpoch(asUtc - qint64(before.offsetFromUtc()) * 1000,
                                          Qt::LocalTime);
}

bool TDailyTimer::Start(const QTime &timeOfDay, TAction action, QObject *parent)
{
    Stop();
    if (!timeOfDay.isValid())
        return false;

    auto record = std::make_unique<TRecord>();
    record->timeOfDay = timeOfDay;
    record->action = std::move(action);

    const QDateTime now = Now();
    record->targetDate = now.date();
    record->target = OccurrenceOn(record->targetDate, timeOfDay);
    if (record->target <= now) {
        record->targetDate = record->targetDate.addDays(1);
        record->target = OccurrenceOn(record->targetDate, timeOfDay);
    }

    record->timer = new QTimer(parent);
    QObject::connect(record->timer.data(), &QTimer::timeout, record->timer.data(),
                     [this] { OnTimeout(); });
    record->timer->start(PollIntervalMs);
    m_record = std::move(record);
    return true;
}

void TDailyTimer::Stop()
{
    if (!m_record)
        return;
    std::unique_ptr<TRecord> record = std::move(m_record);
    if (record->timer) {
        record->timer->stop();
        delete record->timer.data();
    }
}

void TDailyTimer::OnTimeout()
{
    if (!m_record)
        return;
    const QDateTime now = Now();
    if (now < m_record->target)
        return;

    // After a forward jump of several days the target is that many days
    // behind: run once and aim at the next occurrence after now, so a
    // machine waking from a long sleep does not repeat the daily job for
    // every day it missed.
    QDate date = std::max(m_record->targetDate.addDays(1), now.date());
    QDateTime next = OccurrenceOn(date, m_record->timeOfDay);
    while (next <= now) {
        date = date.addDays(1);
        next = OccurrenceOn(date, m_record->timeOfDay);
    }
    m_record->targetDate = date;
    m_record->target = next;

    // The action may stop or restart this timer; run a copy so the record
    // can go away underneath it.
    TAction action = m_record->action;
    if (action)
        action();
}

bool TDailyTimer::IsRunning() const
{
    return m_record != nullptr;
}

QDateTime TDailyTimer::NextTarget() const
{
    return m_record ? m_record->target : QDateTime();
}

} // namespace Quorvel
