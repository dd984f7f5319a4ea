// Device state item: a device's row in "Devices" as far as its connection
// state goes (serial, time of the last update, state value), with the state
// texts.
//
// Device sessions and the device manager build, compare and store these;
// the web API, the reports and the editors show them. The row's JSON columns
// (status, diagnostics, network, log marker) are not carried: every SELECT
// of this item names its own four columns.
#pragma once

#include "data/itembase.h"

#include <QDateTime>
#include <QString>

namespace Quorvel {
namespace Database {

class TDeviceState : public TKeyedItem
{
public:
    /** State values, as stored in the "State" column. 3 is not used. */
    enum eStateValue {
        StateOffline = 0,
        StateOnline = 1,
        StateOnlineSyncingLog = 2,
        StateCommsError = 4,
        StateCommsErrorUnrecoverable = 5,
        StateUnknown = 6,   // a new item, or a device whose state was never read
        StateUnknownOther = 7
    };

    /** Table "Devices", id column "DevicesID", key column "serial". */
    explicit TDeviceState(const QString &serial = QString(),
                          const QDateTime &lastUpdated = QDateTime(),
                          int state = StateUnknown);

    /** serial, connected ("1"/"0" by IsConnected), lastUpdated (ISO 8601,
     *  empty when invalid), state; no id entry. */
    TQKSQLValueMap ToMap() const override;
    /** Reads DevicesID, serial, lastUpdated, state (a missing state gives
     *  0); "connected" is not read. */
    bool FromMap(const TQKSQLValueMap &map) override;
    /** The serial is 8 decimal digits. */
    bool IsValid() const override;

    /** The four columns only, in serial order. */
    TItemQuery MakeSelectAllQuery() const override;
    TItemQuery MakeSelectByIdQuery(qint64 id) const override;
    TItemQuery MakeSelectByKeyQuery(const QString &serial) const override;
    /** The same as MakeSelectByKeyQuery (through the virtual table). */
    TItemQuery MakeSelectByDeviceSerialQuery(const QString &serial) const override;
    /** The empty statement: a device state is never loaded by device id. */
    TItemQuery MakeSelectByDeviceIdQuery(qint64 devicesId) const override;

    QString GetSerial() const { return GetKey(); }
    void SetSerial(const QString &serial) { SetKey(serial); }
    QDateTime GetLastUpdated() const { return m_lastUpdated; }
    void SetLastUpdated(const QDateTime &lastUpdated) { m_lastUpdated = lastUpdated; }
    int GetState() const { return m_state; }
    void SetState(int state) { m_state = state; }

    /** The text of the current state value (StateText). */
    QString GetStateText() const { return StateText(m_state); }
    /** "Offline", "Online", "Online, Syncing Log", "Comms Error", "Comms
     *  Error, Unrecoverable"; "Unknown State" for 6, 7 and any value outside
     *  the list. */
    static QString StateText(int state);
    /** True unless the state is 0, 6 or 7. */
    bool IsConnected() const { return StateIsConnected(m_state); }
    static bool StateIsConnected(int state);

    /** Takes the other item's serial, lastUpdated and state; keeps the id. */
    void CopyStateFrom(const TDeviceState &other);

    /** Id, lastUpdated, serial and state all equal. */
    bool operator==(const TDeviceState &other) const;
    bool operator!=(const TDeviceState &other) const { return !(*this == other); }

private:
    QDateTime m_lastUpdated;
    int m_state = StateUnknown;
};

} // namespace Database
} // namespace Quorvel
