#include "server/livestate.h"

#include "data/diagnostics.h"
#include "data/networksettings.h"
#include "data/status.h"
#include "foundation/jsontext.h"

namespace Quorvel {
namespace Server {

using Database::TDeviceConfig;
using Database::TDeviceState;

namespace {

QString AddressOf(const QJsonObject &network)
{
    TNetworkSettings settings;
    if (settings.FromJson(network) && !settings.GetIp().isNull())
        return settings.GetIp().toString();
    return QString();
}

// One "key": value line of a device's object in the list.
void AppendField(QByteArray &out, const char *key, const QString &value, bool last = false)
{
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
    qDeleteAll(m_bySerial);
}

TLiveState::TDevice *TLiveState::Find(const QString &serial)
{
    return m_bySerial.value(serial, nullptr);
}

void TLiveState::Changed(TDevice &device)
{
    device.rendered.clear();
    ++m_changes;
}

void TLiveState::AddDevice(const TDeviceState &state, const TDeviceConfig &config)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    TDevice *device = Find(state.GetSerial());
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
    std::lock_guard<std::mutex> lock(m_mutex);
    TDevice *device = m_bySerial.take(serial);
    if (!device)
        return;
    m_devices.remove(serial);
    delete device;
    ++m_changes;
}

void TLiveState::SetConfig(const QString &serial, const TDeviceConfig &config, bool listed)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    TDevice *device = Find(serial);
    if (!device)
        return;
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
    std::lock_guard<std::mutex> lock(m_mutex);
    if (names == m_locationNames)
        return;
    m_locationNames = names;
    for (TDevice *device : qAsConst(m_devices))
        device->rendered.clear();
    ++m_changes;
}

void TLiveState::SetNetworks(const QMap<QString, QJsonObject> &networks)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto it = networks.constBegin(); it != networks.constEnd(); ++it) {
        TDevice *device = Find(it.key());
        if (!device)
            continue;
        const QString address = AddressOf(it.value());
        if (address != device->address) {
            device->address = address;
            Changed(*device);
        }
    }
}

void TLiveState::SetSpeaker(const QString &serial, const TDeviceSessionLink *session)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (TDevice *device = Find(serial))
        device->speaker = session;
}

void TLiveState::WritePending(TDevice &device, bool all)
{
    const qint64 nowMs = m_nowMs();
    const auto due = [&](qint64 storedMs) { return all || storedMs < 0 || nowMs - storedMs >= kWritePeriodMs; };
    if (device.recordPending && due(device.recordStoredMs)) {
        m_writers.record(device.record);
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
    std::lock_guard<std::mutex> lock(m_mutex);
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
        device->record = record;
        Changed(*device);
    }
    device->recordPending = true;
    // A change of state is written at once; so is a record whose state was
    // never written in this run.
    WritePending(*device, record.GetState() != device->storedState);
}

void TLiveState::StoreJson(eColumn column, const QString &serial, const QJsonObject &json, const TDeviceSessionLink *from)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    TDevice *device = Find(serial);
    if (device && from && device->speaker && device->speaker != from)
        return;
    if (!device || column == Network) {
        if (device) {
            const QString address = AddressOf(json);
            if (address != device->address) {
                device->address = address;
                Changed(*device);
            }
        }
        m_writers.json(column, serial, json);
        return;
    }
    if (column == Status) {
        device->status = json;
        device->statusPending = true;
    } else {
        device->diagnostics = json;
        device->diagnosticsPending = true;
    }
    WritePending(*device, false);
}

void TLiveState::WriteDue()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (TDevice *device : qAsConst(m_devices))
        WritePending(*device, false);
}

void TLiveState::WriteAll()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (TDevice *device : qAsConst(m_devices))
        WritePending(*device, true);
}

QJsonObject TLiveState::GetStatus(const QString &serial) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const TDevice *device = m_bySerial.value(serial, nullptr);
    return device ? device->status : QJsonObject();
}

QHash<QString, TDeviceState> TLiveState::GetRecords() const
{
    QHash<QString, TDeviceState> records;
    std::lock_guard<std::mutex> lock(m_mutex);
    records.reserve(m_devices.size());
    for (const TDevice *device : qAsConst(m_devices))
        records.insert(device->record.GetSerial(), device->record);
    return records;
}

quint64 TLiveState::GetChangeCount() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_changes;
}

QByteArray TLiveState::Render(const TDevice &device) const
{
    const bool hasConfig = device.config.IsValid();
    const QDateTime updated = device.record.GetLastUpdated();
    QByteArray out;
    out.reserve(320);
    out += "    {\n";
    AppendField(out, "Address", device.address);
    AppendField(out, "DeviceName", hasConfig ? device.config.GetKey() : QString());
    AppendField(out, "DeviceState", hasConfig && device.config.IsDisabled() ? QStringLiteral("Disabled")
                                                                            : device.record.GetStateText());
    AppendField(out, "HostName", hasConfig ? device.config.GetHostName() : QString());
    AppendField(out, "LastUpdated", updated.isValid() ? updated.toString(Qt::ISODate) : QString());
    AppendField(out, "LocationName", hasConfig ? m_locationNames.value(device.config.GetLocationId()) : QString());
    AppendField(out, "Serial", device.record.GetSerial(), true);
    out += "    }";
    return out;
}

QByteArray TLiveState::GetDeviceListJson()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_listText.isNull() && m_listChanges == m_changes)
        return m_listText;
    // Sized from the text before, so the list is written without moving.
    QByteArray text;
    text.reserve(m_listText.size() + 4096);
    text += "[\n";
    bool first = true;
    for (TDevice *device : qAsConst(m_devices)) {
        if (!device->listed)
            continue;
        if (device->rendered.isEmpty())
            device->rendered = Render(*device);
        if (!first)
            text += ",\n";
        first = false;
        text += device->rendered;
    }
    text += first ? "]\n" : "\n]\n";
    m_listText = text;
    m_listChanges = m_changes;
    return m_listText;
}

} // namespace Server
} // namespace Quorvel
