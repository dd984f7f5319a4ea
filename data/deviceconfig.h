// Device configuration item: a device's row in "DeviceConfigs" (its name,
// host name, location and disabled flag), and the device-list pair of a
// device state with its configuration.
//
// The configuration takes the id of its device's "Devices" row, so the saver
// writes DevicesID on insert (IsIdAutoIncrement is false). Device sessions
// create it for a new device, the device manager and the web API read it,
// the editors change it.
#pragma once

#include "data/devicestate.h"
#include "data/itembase.h"

#include <QString>

namespace Quorvel {
namespace Database {

class TDeviceConfig : public TKeyedItem
{
public:
    /** Table "DeviceConfigs", id column "DevicesID", key column "DeviceName". */
    TDeviceConfig();

    /** DevicesID, LocationID (each empty below 0), DeviceName, HostName,
     *  Disabled ("1"/"0"). */
    TQKSQLValueMap ToMap() const override;
    /** Reads DevicesID, DeviceName, HostName, LocationID (missing or empty
     *  gives -1), Disabled. */
    bool FromMap(const TQKSQLValueMap &map) override;
    /** The id is 0 or more. */
    bool IsValid() const override;

    /** Every column of DeviceConfigs with the device's serial (as "Serial")
     *  joined from Devices, for the device with this serial (bound). */
    TItemQuery MakeSelectByDeviceSerialQuery(const QString &serial) const override;
    bool IsIdAutoIncrement() const override { return false; }

    QString GetDeviceName() const { return m_key; }
    void SetDeviceName(const QString &name) { m_key = name; }
    QString GetHostName() const { return m_hostName; }
    void SetHostName(const QString &hostName) { m_hostName = hostName; }
    qint64 GetLocationId() const { return m_locationId; }
    void SetLocationId(qint64 locationId) { m_locationId = locationId; }
    bool IsDisabled() const { return m_disabled; }
    void SetDisabled(bool disabled) { m_disabled = disabled; }

private:
    QString m_hostName;
    qint64 m_locationId = -1;
    bool m_disabled = false;
};

/** One entry of the device list: a Devices row with the DeviceConfigs row of
 *  the same DevicesID (a default configuration, id -1, when it has none). */
struct TDeviceAndConfig
{
    TDeviceState state;
    TDeviceConfig config;

    TDeviceAndConfig() = default;
    TDeviceAndConfig(const TDeviceState &deviceState, const TDeviceConfig &deviceConfig)
        : state(deviceState), config(deviceConfig) {}

    /** The configuration's id is 0 or more and the serial is valid. */
    bool IsValid() const;
};

} // namespace Database
} // namespace Quorvel
