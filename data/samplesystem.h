// Sample-system status and platform information: two small records read from device replies.
//
// TSampleSystemStatus comes from sampleSystem.cgi?status, TPlatformInfo from
// diagnostics.cgi?platform. Neither parser resets its record first: fields
// whose elements a reply omits keep their values. Plain values.
#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>

namespace Quorvel {

class TSampleSystemStatus
{
public:
    /** Reads a status reply; valid when a "serial" element was seen and the
     *  XML had no error. Returns valid. */
    bool FromXml(const QByteArray &body);

    bool IsValid() const { return m_valid; }
    QString GetSerial() const { return m_serial; }
    QString GetFirmware() const { return m_firmware; }
    quint16 GetStatusFlags() const { return m_statusFlags; }
    quint16 GetErrors() const { return m_errors; }
    /** Degrees; the device reports tenths. */
    double GetCurrentTemp() const { return m_currentTemp; }
    quint32 GetLiquid() const { return m_liquid; }

private:
    bool m_valid = false;
    QString m_serial;
    QString m_firmware;
    quint16 m_statusFlags = 0;
    quint16 m_errors = 0;
    double m_currentTemp = 0.0;
    quint32 m_liquid = 0;
};

class TPlatformInfo
{
public:
    /** Reads a platform reply; valid when the last "success" was 1 and the
     *  XML had no error. Returns valid. */
    bool FromXml(const QByteArray &body);

    bool IsValid() const { return m_valid; }
    int GetType() const { return m_type; }
    int GetRevision() const { return m_revision; }

private:
    bool m_valid = false;
    int m_type = 0;
    int m_revision = 0;
};

} // namespace Quorvel
