// Settings of a fixed result unit and zone (UTC) that read and write no file:
// for test peers and benchmarks that need a database object but no settings.
#pragma once

#include "data/logrow.h"
#include "foundation/settingsbase.h"

namespace QvTest {

class TFixedSettings : public Quorvel::TQVSettingsBase
{
public:
    void SetDefaults() override {}
    QString GetSettingsPath() override { return QString(); }
    Quorvel::TUnitOfMeasure GetUnitsOfMeasure() override
    {
        return Quorvel::TUnitOfMeasure(Quorvel::TLogRow::DefaultResultUnit);
    }
    void SetUnitsOfMeasure(Quorvel::TUnitOfMeasure) override {}
    QStringList GetTimezones() override { return QStringList(); }
    void SetTimezones(const QStringList &) override {}
    QTimeZone GetSystemTimezone() override { return QTimeZone(QByteArrayLiteral("UTC")); }
    Quorvel::Database::TQKSQLSettingsList GetDbList() override { return {}; }
    void SetDbList(const Quorvel::Database::TQKSQLSettingsList &) override {}
    Quorvel::Database::TQKSQLSettings GetDb() override { return {}; }
    void SetDb(const Quorvel::Database::TQKSQLSettings &) override {}
};

} // namespace QvTest
