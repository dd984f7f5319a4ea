#include "foundation/settingsbase.h"

namespace Quorvel {

TQVSettingsBase::~TQVSettingsBase() = default;

QTimeZone TQVSettingsBase::GetSystemTimezone()
{
    return QTimeZone::systemTimeZone();
}

QDateTime TQVSettingsBase::GetCurrentDateTime()
{
    return QDateTime::currentDateTime().toTimeZone(GetSystemTimezone());
}

} // namespace Quorvel
