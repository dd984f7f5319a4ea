// Device diagnostics record: the reply of a device's diagnostics.cgi page as a value, with its JSON and display forms.
//
// The device session refills one TDiagnostics at every diagnostics poll,
// reads the device clock and log record numbers from it and stores its JSON
// form in the "Diagnostics" column of the device's row. FromXml does not
// reset the record: a field that a later reply omits keeps the earlier
// reply's value. A record is valid when its serial is not empty and, after
// FromXml, the reply said success and was well-formed XML. Plain value.
#pragma once

#include "data/recordfields.h"
#include "data/replyfields.h"

#include <QByteArray>
#include <QDate>
#include <QDateTime>
#include <QJsonObject>
#include <QMetaType>
#include <QString>
#include <QTime>
#include <QTimeZone>

namespace Quorvel {

class TDiagnostics
{
public:
    explicit TDiagnostics(const QString &serial = QString());
    /** Parses a reply body into a default record; the result is dropped. */
    explicit TDiagnostics(const QByteArray &xml);

    QString GetSerial() const { return m_serial; }
    QString GetFirmware() const { return m_firmware; }
    QString GetBootloader() const { return m_bootloader; }
    int GetLogRecord() const { return m_logRecord; }
    int GetOldestLogRecord() const { return m_oldestLogRecord; }
    int GetFeatureFlags() const { return m_featureFlags; }
    int GetKeypadButton() const { return m_keypadButton; }
    int GetFuelCell() const { return m_fuelCell; }
    int GetPressure() const { return m_pressure; }
    int GetUSBVRG() const { return m_usbVrg; }
    int GetBarometer() const { return m_barometer; }
    int GetAltitude() const { return m_altitude; }
    int GetTemperature() const { return m_temperature; }
    int GetFlow() const { return m_flow; }
    int GetCoinSum() const { return m_coinSum; }
    int GetRtcCompensation() const { return m_rtcCompensation; }
    bool GetFuelCellShort() const { return m_fuelCellShort; }
    bool GetBeeper() const { return m_beeper; }
    bool GetPump() const { return m_pump; }
    bool GetAutoCal() const { return m_autoCal; }
    bool GetSpareOut() const { return m_spareOut; }
    bool GetSpareIn1() const { return m_spareIn1; }
    bool GetSpareIn2() const { return m_spareIn2; }
    bool GetCoinEnabled() const { return m_coinEnabled; }
    bool GetCoinInhibit() const { return m_coinInhibit; }
    QDate GetRtcDate() const { return m_rtcDate; }
    QTime GetRtcTime() const { return m_rtcTime; }
    QDate GetRtcDateLastSet() const { return m_rtcDateLastSet; }
    QTime GetRtcTimeLastSet() const { return m_rtcTimeLastSet; }
    quint64 GetErrorFlags() const { return m_errorFlags; }
    quint64 GetStatusFlags() const { return m_statusFlags; }

    /** True when statusFlags AND the mask widened with its sign is non-zero. */
    bool IsStatusFlagSet(int mask) const;

    /** The device clock as local time. */
    QDateTime GetRtcDateTime() const;
    /** The device clock in the given zone. */
    QDateTime GetRtcDateTime(const QTimeZone &zone) const;

    bool IsValid() const { return m_valid; }
    /** valid = serial not empty; returns it. */
    bool Validate();

    /** 31 members. The flag words are numbers up to 2^53 and decimal texts
     *  above it, so no bit is lost; FromJson reads both forms. */
    QJsonObject ToJson() const;
    /** Replaces every field from the object; returns valid. */
    bool FromJson(const QJsonObject &object);

    static QString DatabaseTable() { return QStringLiteral("Devices"); }
    static QString DatabaseColumn() { return QStringLiteral("Diagnostics"); }

    /** Reads a diagnostics reply over the current fields. Returns the
     *  reply's success flag, false for malformed, truncated or empty XML. */
    bool FromXml(const QByteArray &body);

    /** 25 pairs; firmware, bootloader, featureFlags and autoCal have none. */
    TKeyValueList ToKeyValueList() const;
    /** Resets the record, then takes the pairs whose keys match (case
     *  ignored). */
    void FromKeyValueList(const TKeyValueList &list);

    bool operator==(const TDiagnostics &other) const;
    bool operator!=(const TDiagnostics &other) const { return !(*this == other); }

private:
    static const RecordFields::TTable<TDiagnostics> &Fields();

    bool m_valid = false;
    QString m_serial;
    int m_logRecord = -1;
    int m_oldestLogRecord = -1;
    QString m_firmware;
    QString m_bootloader;
    int m_featureFlags = 0;
    QDate m_rtcDate;
    QTime m_rtcTime;
    QDate m_rtcDateLastSet;
    QTime m_rtcTimeLastSet;
    quint64 m_errorFlags = 0;
    quint64 m_statusFlags = 0;
    int m_keypadButton = 48;
    int m_fuelCell = 0;
    bool m_fuelCellShort = false;
    int m_pressure = 0;
    int m_usbVrg = 0;
    int m_barometer = 0;
    int m_altitude = 0;
    int m_temperature = 0;
    int m_flow = 0;
    bool m_beeper = false;
    bool m_pump = false;
    bool m_autoCal = false;
    bool m_spareOut = false;
    bool m_spareIn1 = false;
    bool m_spareIn2 = false;
    int m_coinSum = 0;
    bool m_coinEnabled = false;
    bool m_coinInhibit = false;
    int m_rtcCompensation = 0;
};

} // namespace Quorvel

Q_DECLARE_METATYPE(Quorvel::TDiagnostics)
