// Device status record: the reply of a device's status.cgi page as a value, with its JSON and display forms.
//
// The device session refills one TStatus from every status reply and stores
// its JSON form in the "Status" column of the device's row; the test-log
// reader reads it back for the feature flags. A record is valid when its
// serial is 8 decimal digits and, after FromXml, the reply said success and
// was well-formed XML. Plain value, no locking.
#pragma once

#include "data/recordfields.h"
#include "data/replyfields.h"

#include <QByteArray>
#include <QJsonObject>
#include <QMetaType>
#include <QString>

namespace Quorvel {

class TStatus
{
public:
    /** Feature bit: the device takes photos with its tests. */
    static constexpr int FeaturePhotos = 0x40;

    explicit TStatus(const QString &serial = QString());
    /** Parses a reply body; the parse result is dropped (see IsValid). */
    explicit TStatus(const QByteArray &xml);

    QString GetSerial() const { return m_serial; }
    QString GetState() const { return m_state; }
    QString GetTestState() const { return m_testState; }
    QString GetLastOutcome() const { return m_lastOutcome; }
    QString GetErrorState() const { return m_errorState; }
    QString GetFirmware() const { return m_firmware; }
    QString GetBootloader() const { return m_bootloader; }
    QString GetSSSerial() const { return m_ssSerial; }
    QString GetSSFirmware() const { return m_ssFirmware; }
    int GetFeatureFlags() const { return m_featureFlags; }
    int GetTestCount() const { return m_testCount; }
    int GetDaysTillService() const { return m_daysTillService; }
    int GetCoinCount() const { return m_coinCount; }
    int GetLastResult() const { return m_lastResult; }

    bool IsValid() const { return m_valid; }
    /** valid = the serial is 8 decimal digits; returns it. */
    bool Validate();

    /** Fourteen members: the nine texts, then the five numbers. */
    QJsonObject ToJson() const;
    /** Replaces every field from the object; returns valid. */
    bool FromJson(const QJsonObject &object);

    static QString DatabaseTable() { return QStringLiteral("Devices"); }
    static QString DatabaseColumn() { return QStringLiteral("Status"); }

    /** Resets the record and reads a status reply. Returns the reply's
     *  success flag, false for malformed, truncated or empty XML. A reply
     *  that succeeds with a bad serial returns true with IsValid false. */
    bool FromXml(const QByteArray &body);

    /** Fourteen pairs in JSON order; featureFlags and lastResult unsigned. */
    TKeyValueList ToKeyValueList() const;
    /** Updates the fields whose keys appear (case ignored); returns valid. */
    bool FromKeyValueList(const TKeyValueList &list);

    bool operator==(const TStatus &other) const;
    bool operator!=(const TStatus &other) const { return !(*this == other); }

private:
    static const RecordFields::TTable<TStatus> &Fields();

    QString m_serial;
    QString m_state;
    QString m_testState;
    QString m_lastOutcome;
    QString m_errorState;
    QString m_firmware;
    QString m_bootloader;
    QString m_ssSerial;
    QString m_ssFirmware;
    int m_featureFlags = 0;
    int m_testCount = 0;
    int m_daysTillService = 0;
    int m_coinCount = 0;
    int m_lastResult = 0;
    bool m_valid = false;
};

} // namespace Quorvel

Q_DECLARE_METATYPE(Quorvel::TStatus)
