#include "foundation/settingsbase.h"

#include <QElapsedTimer>

#include <atomic>
#include <mutex>

namespace Quorvel {

TQVSettingsBase::~TQVSettingsBase() = default;

namespace {

// The machine's zone id as its files give it (TZ unset), looked at again
// at most once a second by whichever thread finds it old: thousands of
// device threads ask at every poll step, and each look is three file
// checks. A change of the id bumps the generation, which every thread's
// kept zone is compared with.
class TMachineZoneId
{
public:
    quint64 Generation()
    {
        const qint64 nowMs = m_clock.elapsed();
        if (nowMs - m_checkedMs.load(std::memory_order_acquire) >= kCheckPeriodMs) {
            std::unique_lock<std::mutex> lock(m_mutex, std::try_to_lock);
            if (lock.owns_lock() && nowMs - m_checkedMs.load(std::memory_order_relaxed) >= kCheckPeriodMs) {
                const QByteArray id = QTimeZone::systemTimeZoneId();
                if (id != m_id) {
                    m_id = id;
                    m_generation.fetch_add(1, std::memory_order_release);
                }
                m_checkedMs.store(nowMs, std::memory_order_release);
            }
        }
        return m_generation.load(std::memory_order_acquire);
    }

private:
    static constexpr qint64 kCheckPeriodMs = 1000;
    const QElapsedTimer m_clock = [] {
        QElapsedTimer clock;
        clock.start();
        return clock;
    }();
    std::mutex m_mutex;
    QByteArray m_id; // guarded by m_mutex
    std::atomic<quint64> m_generation{1};
    std::atomic<qint64> m_checkedMs{-kCheckPeriodMs};
};

} // namespace

QTimeZone TQVSettingsBase::GetSystemTimezone()
{
    // Making a zone of an id costs far more than reading the id (and takes
    // a lock all threads share), so each thread keeps the zone it made
    // last. A zone named by TZ is read from the environment at every call;
    // the machine's files are looked at once a second.
    static TMachineZoneId machine;
    thread_local QByteArray keptTz;
    thread_local quint64 keptGeneration = 0;
    thread_local QTimeZone keptZone;
    const QByteArray tz = qgetenv("TZ");
    const quint64 generation = tz.isEmpty() ? machine.Generation() : 0;
    if (tz != keptTz || generation != keptGeneration || !keptZone.isValid()) {
        keptZone = QTimeZone::systemTimeZone();
        keptTz = tz;
        keptGeneration = keptZone.isValid() ? generation : 0;
    }
    return keptZone;
}

QDateTime TQVSettingsBase::GetCurrentDateTime()
{
    return QDateTime::currentDateTimeUtc().toTimeZone(GetSystemTimezone());
}

} // namespace Quorvel
