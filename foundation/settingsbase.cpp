#include "foundation/settingsbase.h"

namespace Quorvel {

TQVSettingsBase::~TQVSettingsBase() = default;

QTimeZone TQVSettingsBase::GetSystemTimezone()
{
    // Thousands of device threads ask at every poll step. Asking for the
    // machine's zone id costs a few file checks; making a zone of it each
    // time costs far more (and a lock all threads share), so each thread
    // keeps the zone of the id it saw last. A change of the machine's zone
    // still shows at the next call.
    thread_local QByteArray keptId;
    thread_local QTimeZone keptZone;
    const QByteArray id = QTimeZone::systemTimeZoneId();
    if (id != keptId || !keptZone.isValid()) {
        keptZone = QTimeZone::systemTimeZone();
        keptId = keptZone.isValid() ? id : QByteArray();
    }
    return keptZone;
}

QDateTime TQVSettingsBase::GetCurrentDateTime()
{
    return QDateTime::currentDateTimeUtc().toTimeZone(GetSystemTimezone());
}

} // namespace Quorvel
