// TLiveState: each known device's live state, as its session last reported
// it, and what of it the database has still to get.
//
// The sessions report a device's record (state, last-updated time) at every
// poll step, its status and diagnostics at every reading and its network
// settings once per connection. The web shows these from memory; the
// database gets them coalesced: a change of state at once, otherwise at
// most once per device every kWritePeriodMs (WriteDue, run by the device
// manager's thread every second), and everything still pending when the
// server stops (WriteAll). Network settings are written at once.
//
// The web's device list is rendered here from the same entries, in serial
// order, in one pass; each device's part is kept until that device changes
// and the whole text until anything in it changes (GetChangeCount). The
// parts of changed devices are rendered from copies, outside the lock the
// sessions report under. The database's form of the list (while no live
// state runs) is rendered by the same functions (RenderListEntry,
// ListText).
//
// The device manager keeps the list of devices in step with its own: it
// adds and removes devices, gives their configurations and the location
// names as the database has them, and names the session that speaks for
// each device; a report of any other session is dropped.
//
// Threads: sessions store from their connection threads, the device
// manager's thread writes what is due, web threads read. One mutex guards
// everything (a TSpinMutex: every session takes it for microseconds at each
// poll step, and a short wait for it is spent spinning, not sleeping); under it this class only hands writes to its writer
// functions and never calls back into the device manager, so the manager
// may call it while holding its own mutex (lock order: manager, then live
// state).
#pragma once

#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QMap>
#include <QString>

#include <functional>
#include <mutex>

#include "data/deviceconfig.h"
#include "data/devicestate.h"
#include "foundation/spinmutex.h"
#include "server/devicesessionlink.h"

namespace Quorvel {
namespace Server {

class TLiveState
{
public:
    /** Longest a device's stored last-updated time, status and diagnostics
     *  lag behind its live ones. */
    static constexpr qint64 kWritePeriodMs = 30000;

    /** The Devices columns a session reports as JSON. */
    enum eColumn { Status, Diagnostics, Network };
    /** Where a column is stored, and the name its failed writes are
     *  reported under (empty: not reported). */
    struct TColumn
    {
        QString column;
        QString table;
        QString storeKind;
    };
    static TColumn Column(eColumn column);

    /** Where the writes go. */
    struct TWriters
    {
        std::function<void(const Database::TDeviceState &)> record;
        std::function<void(eColumn, const QString &, const QJsonObject &)> json;
    };

    /** nowMs: the monotonic clock the write periods are measured on. */
    TLiveState(TWriters writers, std::function<qint64()> nowMs);
    ~TLiveState();
    TLiveState(const TLiveState &) = delete;
    TLiveState &operator=(const TLiveState &) = delete;

    /* The devices, kept in step by the device manager */

    /** Adds a device the database lists (or replaces its entry). */
    void AddDevice(const Database::TDeviceState &state, const Database::TDeviceConfig &config);
    void RemoveDevice(const QString &serial);
    /** The device's configuration as the database has it; listed: whether
     *  the database still lists the device (a device deleted while
     *  connected stays known but leaves the device list). */
    void SetConfig(const QString &serial, const Database::TDeviceConfig &config, bool listed = true);
    /** Location names by location id. */
    void SetLocationNames(const QMap<qint64, QString> &names);
    /** The stored network settings of every device, by serial. */
    void SetNetworks(const QMap<QString, QJsonObject> &networks);
    /** The session that speaks for the device from now on. */
    void SetSpeaker(const QString &serial, const TDeviceSessionLink *session);

    /* Reports of the sessions */

    /** Keeps a session's device record as the device's live record and
     *  hands it to the database: at once when its state value differs from
     *  the one written last, else once kWritePeriodMs has passed since the
     *  last write. A report of a session that no longer speaks for the
     *  device is dropped; a serial without entry is written at once. */
    void StoreRecord(const Database::TDeviceState &record, const TDeviceSessionLink *from = nullptr);
    /** A device's status, diagnostics or network settings as JSON for its
     *  Devices column: the first of a run at once, later status and
     *  diagnostics coalesced like the record, network settings at once. */
    void StoreJson(eColumn column, const QString &serial, const QJsonObject &json, const TDeviceSessionLink *from = nullptr);

    /* Writing */

    /** Hands what has waited kWritePeriodMs to the database. */
    void WriteDue();
    /** Hands every pending write to the database now (the server stops). */
    void WriteAll();

    /* Reading */

    /** The device's live status; empty when none was reported in this run. */
    QJsonObject GetStatus(const QString &serial) const;
    /** Every known device's live record, by serial. */
    QHash<QString, Database::TDeviceState> GetRecords() const;
    /** The device list as indented JSON text: an array of one object per
     *  listed device in serial order with Address, DeviceName, DeviceState,
     *  HostName, LastUpdated, LocationName and Serial. Rebuilt only after a
     *  change; shared, so a copy costs nothing. */
    QByteArray GetDeviceListJson();
    /** Counts the changes that alter the device list. */
    quint64 GetChangeCount() const;

    /* The device list's form, for the list kept here and for one built
     * from the database alone */

    /** One device's object of the list: its record, its configuration (a
     *  configuration without id: none), the name of its location and its
     *  address. */
    static QByteArray RenderListEntry(const Database::TDeviceState &record, const Database::TDeviceConfig &config,
                                      const QString &locationName, const QString &address);
    /** The list's text from its objects, in order, as QJsonDocument writes
     *  an indented array. */
    static QByteArray ListText(const QList<QByteArray> &entries);
    /** The address of stored network settings; empty when none. */
    static QString NetworkAddress(const QJsonObject &network);

private:
    struct TDevice
    {
        Database::TDeviceState record;
        Database::TDeviceConfig config;
        QString address;                 // from the network settings; empty when none
        bool listed = true;
        const TDeviceSessionLink *speaker = nullptr;   // the session that speaks for it; never dereferenced
        int storedState = -1;            // state value last handed to the database; -1 none this run
        qint64 recordStoredMs = -1;      // when the record was last handed over
        bool recordPending = false;
        QJsonObject status;              // last status reported in this run; empty when none
        QJsonObject diagnostics;         // held only until written
        qint64 statusStoredMs = -1;
        qint64 diagnosticsStoredMs = -1;
        bool statusPending = false;
        bool diagnosticsPending = false;
        QByteArray rendered;             // its object in the device list; empty after a change
        quint64 changedAt = 0;           // the change count at its last change
    };

    TDevice *Find(const QString &serial);
    /** Marks the device's part of the list for rendering again. */
    void Changed(TDevice &device);
    void WritePending(TDevice &device, bool all);

    const TWriters m_writers;
    const std::function<qint64()> m_nowMs;
    mutable TSpinMutex m_mutex;
    QHash<QString, TDevice *> m_bySerial; // owns the devices
    QMap<QString, TDevice *> m_devices;   // the same by serial, in the device list's order
    QMap<qint64, QString> m_locationNames;
    quint64 m_changes = 0;
    quint64 m_listChanges = 0; // the change count m_listText was built at
    QByteArray m_listText;   // the whole list at m_listChanges
};

} // namespace Server
} // namespace Quorvel
