// Settings interface: what code shared by the server and the controller needs
// from the settings file, without knowing the concrete settings class.
//
// TQVSSettings (foundation/settings.h) implements it over QuorvelServer.ini.
// The database classes, the database manager and its editors hold the
// settings as std::shared_ptr<TQVSettingsBase>. Implementations are safe to
// call from any thread; nothing here reports errors (absent or unreadable
// values give the defaults of the implementation).
#pragma once

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <QTimeZone>

#include "foundation/concentration.h"
#include "foundation/sql/sqlsettings.h"

namespace Quorvel {

class TQVSettingsBase
{
public:
    virtual ~TQVSettingsBase();

    /** Writes the default of every key the file lacks. */
    virtual void SetDefaults() = 0;

    /** Folder of the settings file, with a trailing "/". */
    virtual QString GetSettingsPath() = 0;

    /** Unit in which alcohol results and limits are shown. */
    virtual TUnitOfMeasure GetUnitsOfMeasure() = 0;
    virtual void SetUnitsOfMeasure(TUnitOfMeasure unit) = 0;

    /** The time zones (IANA ids) kept for the controller's zone choice. */
    virtual QStringList GetTimezones() = 0;
    virtual void SetTimezones(const QStringList &zones) = 0;

    /** Zone in which the server reckons its dates; this body gives the
     *  machine's own zone. */
    virtual QTimeZone GetSystemTimezone();

    /** The saved database connection profiles. */
    virtual Database::TQKSQLSettingsList GetDbList() = 0;
    virtual void SetDbList(const Database::TQKSQLSettingsList &list) = 0;

    /** The connection profile the server uses. */
    virtual Database::TQKSQLSettings GetDb() = 0;
    virtual void SetDb(const Database::TQKSQLSettings &profile) = 0;

    /** Now, converted into GetSystemTimezone() (of the implementation). */
    QDateTime GetCurrentDateTime();
};

} // namespace Quorvel
