// The devices' live state: the device list rendered from memory, byte for
// byte the JSON Qt writes for the same devices, and kept until a change.
// (Its coalesced writes are tested with the device manager.)
#include "server/livestate.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimeZone>

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

using namespace Quorvel::Server;
using Quorvel::Database::TDeviceConfig;
using Quorvel::Database::TDeviceState;

namespace {

class TLink : public TDeviceSessionLink
{
public:
    void QueueEvent(int) override {}
};

struct TWrites
{
    std::vector<TDeviceState> records;
    std::vector<QString> json;
};

std::unique_ptr<TLiveState> MakeLiveState(TWrites &writes, qint64 &nowMs)
{
    TLiveState::TWriters writers;
    writers.record = [&writes](const TDeviceState &record) { writes.records.push_back(record); };
    writers.json = [&writes](TLiveState::eColumn, const QString &serial, const QJsonObject &) {
        writes.json.push_back(serial);
    };
    return std::make_unique<TLiveState>(writers, [&nowMs] { return nowMs; });
}

TDeviceConfig Config(qint64 id, const QString &name, const QString &host, qint64 location, bool disabled)
{
    TDeviceConfig config;
    config.SetId(id);
    config.SetKey(name);
    config.SetHostName(host);
    config.SetLocationId(location);
    config.SetDisabled(disabled);
    return config;
}

// The device list as Qt's writer writes it, with the fields the web shows.
QByteArray QtDeviceList(const std::vector<std::pair<TDeviceState, TDeviceConfig>> &devices,
                        const QMap<qint64, QString> &locations, const QMap<QString, QString> &addresses)
{
    QJsonArray list;
    for (const auto &[state, config] : devices) {
        const bool hasConfig = config.IsValid();
        const QDateTime updated = state.GetLastUpdated();
        list.append(QJsonObject{
            {"Serial", state.GetSerial()},
            {"DeviceName", hasConfig ? config.GetKey() : QString()},
            {"LocationName", hasConfig ? locations.value(config.GetLocationId()) : QString()},
            {"LastUpdated", updated.isValid() ? updated.toString(Qt::ISODate) : QString()},
            {"HostName", hasConfig ? config.GetHostName() : QString()},
            {"Address", addresses.value(state.GetSerial())},
            {"DeviceState", hasConfig && config.IsDisabled() ? QStringLiteral("Disabled") : state.GetStateText()},
        });
    }
    return QJsonDocument(list).toJson(QJsonDocument::Indented);
}

QJsonObject Network(const QString &ip)
{
    return QJsonObject{{"ip", ip}, {"subnet", "255.0.0.0"}, {"gateway", "10.0.0.1"}, {"dns", ""},
                       {"port", 80}, {"dhcp", false}};
}

TEST(LiveState, DeviceListIsTheTextQtWritesForTheSameDevices)
{
    TWrites writes;
    qint64 nowMs = 0;
    auto live = MakeLiveState(writes, nowMs);
    EXPECT_EQ(live->GetDeviceListJson(), QJsonDocument(QJsonArray()).toJson(QJsonDocument::Indented));

    const QDateTime when(QDate(2024, 3, 1), QTime(10, 0, 5), QTimeZone("Europe/Berlin"));
    const QMap<qint64, QString> locations{{1, "North \"Site\""}, {2, QString::fromUtf8("S\xc3\xbc" "d \\ \xe2\x82\xac")}};
    // Names with every kind of character the writer escapes or keeps.
    const std::vector<std::pair<TDeviceState, TDeviceConfig>> devices{
        {TDeviceState("00000003", when, 4), TDeviceConfig()},
        {TDeviceState("00000001", when, 1), Config(1, "Front\tDoor\n\"1\"", "fd.local", 1, false)},
        {TDeviceState("00000002", QDateTime(), 0), Config(2, QString::fromUtf8("T\xc3\xbcr \x01\x1f\x7f"), "", 2, true)},
        {TDeviceState("00000010", when.toUTC(), 2), Config(3, "", "h\\ost\r\b\f", 9, false)},
    };
    for (const auto &[state, config] : devices)
        live->AddDevice(state, config);
    live->SetLocationNames(locations);
    live->SetNetworks({{"00000001", Network("10.0.0.5")}, {"00000010", Network("not an address")}});

    std::vector<std::pair<TDeviceState, TDeviceConfig>> inOrder = devices;
    std::sort(inOrder.begin(), inOrder.end(),
              [](const auto &a, const auto &b) { return a.first.GetSerial() < b.first.GetSerial(); });
    EXPECT_EQ(live->GetDeviceListJson(), QtDeviceList(inOrder, locations, {{"00000001", "10.0.0.5"}}));

    // A device deleted from the database while connected leaves the list.
    live->SetConfig("00000002", devices[2].second, false);
    inOrder.erase(inOrder.begin() + 1);
    EXPECT_EQ(live->GetDeviceListJson(), QtDeviceList(inOrder, locations, {{"00000001", "10.0.0.5"}}));
}

TEST(LiveState, DeviceListIsKeptUntilSomethingItShowsChanges)
{
    TWrites writes;
    qint64 nowMs = 0;
    auto live = MakeLiveState(writes, nowMs);
    const QDateTime when(QDate(2024, 3, 1), QTime(10, 0), QTimeZone::utc());
    const TDeviceConfig config = Config(1, "Front Door", "fd.local", 1, false);
    live->AddDevice(TDeviceState("00000001", when, 0), config);
    live->AddDevice(TDeviceState("00000002", when, 0), Config(2, "Back Door", "", 1, false));
    TLink speaker, older;
    live->SetSpeaker("00000001", &speaker);

    const QByteArray first = live->GetDeviceListJson();
    const auto kept = [&] { return live->GetDeviceListJson().constData() == first.constData(); };
    EXPECT_TRUE(kept());
    // Reports that change nothing shown: the same record, a status, the same
    // configuration and location names, another session's report.
    live->StoreRecord(TDeviceState("00000001", when, 0), &speaker);
    live->StoreJson(TLiveState::Status, "00000001", QJsonObject{{"battery", 80}}, &speaker);
    live->SetConfig("00000001", config);
    live->SetLocationNames({});
    live->StoreRecord(TDeviceState("00000001", when.addSecs(5), 1), &older);
    EXPECT_TRUE(kept());

    const quint64 changes = live->GetChangeCount();
    live->StoreRecord(TDeviceState("00000001", when.addSecs(5), 1), &speaker);
    EXPECT_GT(live->GetChangeCount(), changes);
    const QByteArray second = live->GetDeviceListJson();
    EXPECT_NE(second, first);
    EXPECT_TRUE(second.contains("\"LastUpdated\": \"2024-03-01T10:00:05"));
    EXPECT_TRUE(second.contains("\"DeviceState\": \"Online\""));
    // The device that did not change keeps its part of the text.
    const int part = first.indexOf("    {\n        \"Address\": \"\",\n        \"DeviceName\": \"Back Door\"");
    ASSERT_GE(part, 0);
    EXPECT_EQ(second.mid(second.indexOf("\"DeviceName\": \"Back Door\"")),
              first.mid(first.indexOf("\"DeviceName\": \"Back Door\"")));

    live->SetLocationNames({{1, "North Site"}});
    EXPECT_TRUE(live->GetDeviceListJson().contains("\"LocationName\": \"North Site\""));
    live->StoreJson(TLiveState::Network, "00000002", Network("10.0.0.9"));
    EXPECT_TRUE(live->GetDeviceListJson().contains("\"Address\": \"10.0.0.9\""));
    live->RemoveDevice("00000002");
    EXPECT_FALSE(live->GetDeviceListJson().contains("00000002"));
}

// The parts of changed devices are rendered outside the lock the sessions
// report under: a report that comes while a list is being built must show
// in the next list, never be covered by a part rendered before it.
TEST(LiveState, DeviceListShowsEveryReportMadeWhileItWasBuilt)
{
    qint64 nowMs = 0;
    TLiveState::TWriters writers; // the writes are not looked at here
    writers.record = [](const TDeviceState &) {};
    writers.json = [](TLiveState::eColumn, const QString &, const QJsonObject &) {};
    TLiveState live(writers, [&nowMs] { return nowMs; });
    const QDateTime start(QDate(2024, 3, 1), QTime(10, 0), QTimeZone::utc());
    constexpr int kDevices = 200;
    constexpr int kRounds = 40;
    std::vector<std::pair<TDeviceState, TDeviceConfig>> devices;
    for (int i = 0; i < kDevices; ++i) {
        const QString serial = QStringLiteral("%1").arg(i + 1, 8, 10, QLatin1Char('0'));
        devices.push_back({TDeviceState(serial, start, 1), Config(i + 1, serial, "", 1, false)});
        live.AddDevice(devices.back().first, devices.back().second);
    }
    std::atomic<bool> reporting{true};
    std::thread reader([&] {
        while (reporting)
            live.GetDeviceListJson();
    });
    for (int round = 1; round <= kRounds; ++round) {
        for (auto &device : devices) {
            device.first = TDeviceState(device.first.GetSerial(), start.addSecs(round), 1 + round % 2);
            live.StoreRecord(device.first);
        }
    }
    reporting = false;
    reader.join();
    EXPECT_EQ(live.GetDeviceListJson(), QtDeviceList(devices, {}, {}));
}

} // namespace

// Writes are coalesced per device: each changed value is written at most
// once a period, every device is reached though the pass goes in runs and
// devices leave meanwhile, and a status reported again unchanged is not
// written again.
TEST(LiveState, DueWritesReachEveryDeviceOnceAPeriodAndSkipAnUnchangedStatus)
{
    TWrites writes;
    qint64 nowMs = 0;
    auto live = MakeLiveState(writes, nowMs);
    const QDateTime when(QDate(2024, 3, 1), QTime(10, 0), QTimeZone::utc());
    const auto serial = [](int i) { return QString::number(10000000 + i); };
    constexpr int kDevices = 200; // several of the pass's runs
    TLink speaker;
    for (int i = 0; i < kDevices; ++i) {
        live->AddDevice(TDeviceState(serial(i), when, 0), Config(i + 1, serial(i), "", 1, false));
        live->SetSpeaker(serial(i), &speaker);
    }
    const QJsonObject status{{"battery", 80}};
    const auto report = [&](int seconds) {
        for (int i = 0; i < kDevices; ++i) {
            live->StoreRecord(TDeviceState(serial(i), when.addSecs(seconds), 1), &speaker);
            live->StoreJson(TLiveState::Status, serial(i), status, &speaker);
        }
    };
    report(1); // a change of state and a first status: written at once
    EXPECT_EQ(writes.records.size(), size_t(kDevices));
    EXPECT_EQ(writes.json.size(), size_t(kDevices));

    writes = TWrites();
    nowMs = 1000;
    report(2);
    live->WriteDue();
    EXPECT_TRUE(writes.records.empty()) << "not due before the period";

    for (int i = 0; i < kDevices; i += 3)
        live->RemoveDevice(serial(i));
    nowMs = TLiveState::kWritePeriodMs + 1;
    live->WriteDue();
    std::set<QString> written;
    for (const TDeviceState &record : writes.records) {
        EXPECT_EQ(record.GetLastUpdated(), when.addSecs(2));
        written.insert(record.GetSerial());
    }
    EXPECT_EQ(written.size(), writes.records.size()) << "each device once";
    EXPECT_EQ(written.size(), size_t(kDevices - (kDevices + 2) / 3));
    EXPECT_TRUE(writes.json.empty()) << "the status did not change";

    writes = TWrites();
    live->StoreJson(TLiveState::Status, serial(1), QJsonObject{{"battery", 79}}, &speaker);
    live->WriteDue();
    EXPECT_EQ(writes.json, std::vector<QString>{serial(1)}) << "a changed status is written";
}
