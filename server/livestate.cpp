/*
 * Keeps the devices' latest reports in memory, decides when each goes to the writer functions, and
 * builds the web's device list. A report lands in its TDevice and is flagged pending; WritePending
 * then hands it over, either from the storing call itself or later from WriteDue or WriteAll.
 * Changes that can show in the list raise m_changes, which GetDeviceListJson compares to tell
 * whether its kept text still stands. Find, Changed and WritePending take no lock themselves:
 * their callers hold m_mutex. Reports are coalesced only for a serial that AddDevice has entered;
 * others go straight to the writers.
 */
#include "server/livestate.h"

#include <QStringList>

#include "data/diagnostics.h"
#include "data/networksettings.h"
#include "data/status.h"
#include "foundation/jsontext.h"

#include <vector>

namespace Quorvel {
namespace Server {

using Database::TDeviceConfig;
using Database::TDeviceState;

namespace {

// One "key": value line of a device's object in the list.
void AppendField(QByteArray &out, const char *key, const QString &value, bool last = false)
{
    // The key is copied without escaping, so callers pass plain literals; only the value goes
    // through AppendJsonString.
    out += "        \"";
    out += key;
    out += "\": ";
    AppendJsonString(out, value);
    out += last ? "\n" : ",\n";
}

} // namespace

TLiveState::TColumn TLiveState::Column(eColumn column)
{
    switch (column) {
    case Status:
        return {TStatus::DatabaseColumn(), TStatus::DatabaseTable(), QStringLiteral("device status")};
    case Diagnostics:
        return {TDiagnostics::DatabaseColumn(), TDiagnostics::DatabaseTable(), QStringLiteral("device diagnostics")};
    case Network:
        // Network leaves the switch and is answered by the return below it, whose empty storeKind
        // keeps its failed writes from being reported.
        break;
    }
    return {TNetworkSettings::DatabaseColumn(), TNetworkSettings::DatabaseTable(), QString()};
}

TLiveState::TLiveState(TWriters writers, std::function<qint64()> nowMs)
    : m_writers(std::move(writers)), m_nowMs(std::move(nowMs))
{
}

TLiveState::~TLiveState()
{
    // Only m_bySerial is deleted through: m_devices holds the same pointers, and deleting those
    // too would free each device twice.
    qDeleteAll(m_bySerial);
}

TLiveState::TDevice *TLiveState::Find(const QString &serial)
{
    return m_bySerial.value(serial, nullptr);
}

// The count is raised before it is copied, so each call gives the device a number no earlier
// change had: at 41, the device gets 42. GetDeviceListJson relies on this to see that a device
// changed while it was rendering.
void TLiveState::Changed(TDevice &device)
{
    device.rendered.clear();
    device.changedAt = ++m_changes;
}

void TLiveState::AddDevice(const TDeviceState &state, const TDeviceConfig &config)
{
    std::lock_guard<TSpinMutex> lock(m_mutex);
    TDevice *device = Find(state.GetSerial());
    // Only an unknown serial gets a new object, entered in both maps. A known one keeps its
    // speaker, address, status and pending writes; just the record, configuration and listing are
    // replaced.
    if (!device) {
        device = new TDevice;
        m_bySerial.insert(state.GetSerial(), device);
        m_devices.insert(state.GetSerial(), device);
    }
    device->record = state;
    device->config = config;
    device->listed = true;
    Changed(*device);
}

void TLiveState::RemoveDevice(const QString &serial)
{
    std::lock_guard<TSpinMutex> lock(m_mutex);
    TDevice *device = m_bySerial.take(serial);
    if (!device)
        return;
    m_devices.remove(serial);
    delete device;
    // The whole text still contains the removed device, so the count must rise; the other devices'
    // rendered parts stay good.
    ++m_changes;
}

void TLiveState::SetConfig(const QString &serial, const TDeviceConfig &config, bool listed)
{
    std::lock_guard<TSpinMutex> lock(m_mutex);
    TDevice *device = Find(serial);
    if (!device)
        return;
    // Compares only what RenderListEntry and the list use: the id decides whether there is a
    // configuration, the location id picks the name. The new configuration is kept even when these
    // match, as it may differ elsewhere.
    const bool same = device->listed == listed && device->config.GetId() == config.GetId()
                      && device->config.GetKey() == config.GetKey()
                      && device->config.GetHostName() == config.GetHostName()
                      && device->config.GetLocationId() == config.GetLocationId()
                      && device->config.IsDisabled() == config.IsDisabled();
    device->config = config;
    device->listed = listed;
    if (!same)
        Changed(*device);
}

void TLiveState::SetLocationNames(const QMap<qint64, QString> &names)
{
    std::lock_guard<TSpinMutex> lock(m_mutex);
    if (names == m_locationNames)
        return;
    m_locationNames = names;
    // One step of the count covers all devices, as they change together; each still gets a new
    // changedAt, so a rendering under way with the old names is not kept.
    ++m_changes;
    for (TDevice *device : qAsConst(m_devices)) {
        device->rendered.clear();
        device->changedAt = m_changes;
    }
}

void TLiveState::SetNetworks(const QMap<QString, QJsonObject> &networks)
{
    std::lock_guard<TSpinMutex> lock(m_mutex);
    // Devices missing from the map keep the address they have, and serials without an entry are
    // passed over.
    for (auto it = networks.constBegin(); it != networks.constEnd(); ++it) {
        TDevice *device = Find(it.key());
        if (!device)
            continue;
        const QString address = NetworkAddress(it.value());
        if (address != device->address) {
            device->address = address;
            Changed(*device);
        }
    }
}

// With a null session the device has no speaker, and StoreRecord and StoreJson then accept reports
// from any session.
void TLiveState::SetSpeaker(const QString &serial, const TDeviceSessionLink *session)
{
    std::lock_guard<TSpinMutex> lock(m_mutex);
    if (TDevice *device = Find(serial))
        device->speaker = session;
}

void TLiveState::WritePending(TDevice &device, bool all)
{
    const qint64 nowMs = m_nowMs();
    // A negative time means never handed over in this run, so the first report goes at once. After
    // a write at 10000 ms, a report waits at 39999 and goes at 40000.
    const auto due = [&](qint64 storedMs) { return all || storedMs < 0 || nowMs - storedMs >= kWritePeriodMs; };
    if (device.recordPending && due(device.recordStoredMs)) {
        m_writers.record(device.record);
        // StoreRecord compares the next record's state with this one to decide whether it may
        // wait.
        device.storedState = device.record.GetState();
        device.recordStoredMs = nowMs;
        device.recordPending = false;
    }
    if (device.statusPending && due(device.statusStoredMs)) {
        m_writers.json(Status, device.record.GetSerial(), device.status);
        device.statusStoredMs = nowMs;
        device.statusPending = false;
    }
    if (device.diagnosticsPending && due(device.diagnosticsStoredMs)) {
        m_writers.json(Diagnostics, device.record.GetSerial(), device.diagnostics);
        device.diagnostics = QJsonObject(); // nothing shows it from memory
        device.diagnosticsStoredMs = nowMs;
        device.diagnosticsPending = false;
    }
}

void TLiveState::StoreRecord(const TDeviceState &record, const TDeviceSessionLink *from)
{
    // What a report replaces is freed after the lock is released.
    TDeviceState replaced;
    QByteArray dropped;
    // Locals are destroyed in reverse order, so the lock must be declared after the two holders
    // above for them to outlive it.
    std::lock_guard<TSpinMutex> lock(m_mutex);
    TDevice *device = Find(record.GetSerial());
    if (!device) {
        m_writers.record(record);
        return;
    }
    // A session superseded, or refused while another connection of the
    // device is served, never overwrites the device's live record.
    if (from && device->speaker && device->speaker != from)
        return;
    if (device->record != record) {
        std::swap(replaced, device->record);
        device->record = record;
        dropped.swap(device->rendered);
        Changed(*device);
    }
    // Set for an unchanged record too, so it is written again once the period has passed. When the
    // state differs, the call below passes all as true, which also flushes any status and
    // diagnostics still waiting.
    device->recordPending = true;
    // A change of state is written at once; so is a record whose state was
    // never written in this run.
    WritePending(*device, record.GetState() != device->storedState);
}

void TLiveState::StoreJson(eColumn column, const QString &serial, const QJsonObject &json, const TDeviceSessionLink *from)
{
    QJsonObject replaced; // freed after the lock is released
    std::lock_guard<TSpinMutex> lock(m_mutex);
    TDevice *device = Find(serial);
    if (device && from && device->speaker && device->speaker != from)
        return;
    // Neither case is coalesced: an unknown serial has no entry to wait in, and network settings
    // are written even when the address, the only part kept here, is the same.
    if (!device || column == Network) {
        if (device) {
            const QString address = NetworkAddress(json);
            if (address != device->address) {
                device->address = address;
                Changed(*device);
            }
        }
        m_writers.json(column, serial, json);
        return;
    }
    if (column == Status) {
        // A device at rest reports the same status at every poll: the
        // same object as last time, compared by its shared data.
        if (json == device->status)
            return;
        std::swap(replaced, device->status);
        device->status = json;
        device->statusPending = true;
    } else {
        std::swap(replaced, device->diagnostics);
        device->diagnostics = json;
        device->diagnosticsPending = true;
    }
    WritePending(*device, false);
}

void TLiveState::WriteDue()
{
    // In runs of a few devices: a session reporting meanwhile waits for
    // one run at most, not for the whole fleet's writes. Each run goes on
    // from the first serial after the last one done, which a device
    // removed meanwhile does not disturb.
    constexpr int kRun = 64;
    QString next;
    for (bool first = true;; first = false) {
        std::lock_guard<TSpinMutex> lock(m_mutex);
        // The lock was released between runs, so an iterator could not be kept; the serial is
        // looked up again, and lowerBound lands on the following device if that one is gone. With
        // 150 devices the runs cover 64, 64 and 22.
        auto it = first ? m_devices.begin() : m_devices.lowerBound(next);
        for (int done = 0; it != m_devices.end() && done < kRun; ++it, ++done)
            WritePending(**it, false);
        if (it == m_devices.end())
            return;
        next = it.key();
    }
}

void TLiveState::WriteAll()
{
    std::lock_guard<TSpinMutex> lock(m_mutex);
    for (TDevice *device : qAsConst(m_devices))
        WritePending(*device, true);
}

QJsonObject TLiveState::GetStatus(const QString &serial) const
{
    std::lock_guard<TSpinMutex> lock(m_mutex);
    const TDevice *device = m_bySerial.value(serial, nullptr);
    return device ? device->status : QJsonObject();
}

QHash<QString, TDeviceState> TLiveState::GetRecords() const
{
    QHash<QString, TDeviceState> records;
    std::lock_guard<TSpinMutex> lock(m_mutex);
    // Devices that left the list are included here, unlike in GetDeviceListJson.
    records.reserve(m_devices.size());
    for (const TDevice *device : qAsConst(m_devices))
        records.insert(device->record.GetSerial(), device->record);
    return records;
}

quint64 TLiveState::GetChangeCount() const
{
    std::lock_guard<TSpinMutex> lock(m_mutex);
    return m_changes;
}

QString TLiveState::NetworkAddress(const QJsonObject &network)
{
    TNetworkSettings settings;
    // Settings that do not parse and settings without an address both give the empty string, which
    // equals a new device's address and so counts as no change.
    if (settings.FromJson(network) && !settings.GetIp().isNull())
        return settings.GetIp().toString();
    return QString();
}

QByteArray TLiveState::RenderListEntry(const TDeviceState &record, const TDeviceConfig &config,
                                       const QString &locationName, const QString &address)
{
    // The keys in the order QJsonDocument writes them.
    const bool hasConfig = config.IsValid();
    const QDateTime updated = record.GetLastUpdated();
    QByteArray out;
    out.reserve(320);
    out += "    {\n";
    AppendField(out, "Address", address);
    AppendField(out, "DeviceName", hasConfig ? config.GetKey() : QString());
    // A disabled configuration hides the state the session reports.
    AppendField(out, "DeviceState",
                hasConfig && config.IsDisabled() ? QStringLiteral("Disabled") : record.GetStateText());
    AppendField(out, "HostName", hasConfig ? config.GetHostName() : QString());
    AppendField(out, "LastUpdated", updated.isValid() ? updated.toString(Qt::ISODate) : QString());
    AppendField(out, "LocationName", hasConfig ? locationName : QString());
    AppendField(out, "Serial", record.GetSerial(), true);
    // No newline or comma follows the brace, as ListText puts the separators between entries.
    out += "    }";
    return out;
}

QByteArray TLiveState::ListText(const QList<QByteArray> &entries)
{
    if (entries.isEmpty())
        return QByteArrayLiteral("[\n]\n");
    // Room for the brackets and newlines, plus a ",\n" per entry: two entries of 200 bytes reserve
    // 412 and fill 407.
    qsizetype size = 8;
    for (const QByteArray &entry : entries)
        size += entry.size() + 2;
    QByteArray text;
    text.reserve(int(size));
    text += "[\n";
    for (int i = 0; i < entries.size(); ++i) {
        if (i > 0)
            text += ",\n";
        text += entries.at(i);
    }
    text += "\n]\n";
    return text;
}

QByteArray TLiveState::GetDeviceListJson()
{
    // Sessions report to this object at every poll step: the devices that
    // changed are copied under the lock and rendered without it.
    struct TPart
    {
        QString serial;
        quint64 changedAt;
        QByteArray text; // empty: to be rendered from the copies below
        TDeviceState record;
        TDeviceConfig config;
        QString locationName;
        QString address;
    };
    std::unique_lock<TSpinMutex> lock(m_mutex);
    // The null test matters before the first build, when both counts may be 0 although no text
    // exists.
    if (!m_listText.isNull() && m_listChanges == m_changes)
        return m_listText;
    const quint64 changes = m_changes;
    std::vector<TPart> parts;
    parts.reserve(size_t(m_devices.size()));
    for (const TDevice *device : qAsConst(m_devices)) {
        if (!device->listed)
            continue;
        // A part already rendered carries an empty serial, which tells the last loop that it has
        // nothing to store back.
        if (!device->rendered.isEmpty())
            parts.push_back(TPart{QString(), 0, device->rendered, TDeviceState(), TDeviceConfig(), QString(), QString()});
        else
            parts.push_back(TPart{device->record.GetSerial(), device->changedAt, QByteArray(), device->record,
                                  device->config, m_locationNames.value(device->config.GetLocationId()),
                                  device->address});
    }
    lock.unlock();

    QList<QByteArray> entries;
    entries.reserve(int(parts.size()));
    for (TPart &part : parts) {
        if (part.text.isEmpty())
            part.text = RenderListEntry(part.record, part.config, part.locationName, part.address);
        entries.append(part.text);
    }
    const QByteArray text = ListText(entries);

    // Kept for the devices that have not changed meanwhile.
    lock.lock();
    for (const TPart &part : parts) {
        if (part.serial.isEmpty())
            continue;
        // The device is looked up again because it may have been removed while the lock was free.
        // An equal changedAt proves the text was made from its present data; one removed and added
        // again has a higher count.
        TDevice *device = Find(part.serial);
        if (device && device->changedAt == part.changedAt && device->rendered.isEmpty())
            device->rendered = part.text;
    }
    // If a report raised the count from 7 to 8 during rendering, this caller still gets the text
    // for 7, but it is not kept; the next call builds anew from the parts that still hold.
    if (m_changes == changes) {
        m_listText = text;
        m_listChanges = changes;
    }
    return text;
}

} // namespace Server
} // namespace Quorvel
