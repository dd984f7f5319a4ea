// TDeviceManager: the watchdog of stuck sessions, the unstable-connection
// rule, disconnected-too-long reports, superseded sessions, disabled and
// deleted devices, and the counts; the live device state, stored at once on
// a change of state and otherwise at most every 30 s, and all of it at a
// stop. The clocks are held still, so the supervision thread stays idle and
// the tests run its slots themselves (or move the clock for it).
#include "server/devicemanager.h"
#include "server/serverlogger.h"
#include "tests/server/servertestenv.h"
#include "tests/support/testsupport.h"
#include "tests/support/waituntil.h"

#include <QJsonObject>
#include <QTest>

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <random>
#include <mutex>
#include <vector>

using namespace Quorvel::Server;
using Quorvel::Database::TDeviceConfig;
using Quorvel::Database::TDeviceState;

namespace {

// A session as the manager sees it: a queue of commands.
class TRecordingLink : public TDeviceSessionLink
{
public:
    // The manager may queue from its own thread while a test reads the list, so both sides take
    // the mutex.
    void QueueEvent(int command) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_commands.push_back(command);
    }
    // Returns a copy taken under the lock, so a comparison works on a settled list. Commands pile
    // up over a test and are not cleared by reading, which is why later checks expect growing
    // totals.
    std::vector<int> Commands()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_commands;
    }

private:
    std::mutex m_mutex;
    std::vector<int> m_commands;
};

// Starts each test with three known devices, 10000001 and 10000002 enabled and 10000003 disabled,
// but without a manager: a test calls Make() itself, so that it can add rows before the manager
// first reads the database.
class DeviceManagerTest : public ::testing::Test
{
protected:
    DeviceManagerTest()
    {
        now = QDateTime(QDate(2024, 3, 15), QTime(12, 0), env.Zone());
        Quorvel::TServerEventEmailConfig noMail;
        noMail.eventLevel = 0;
        CreateServerContext(nullptr, std::make_shared<TServerLogger>(env.Profile(), noMail), nullptr);
        db = env.Connect();
        AddDevice("10000001", false);
        AddDevice("10000002", false);
        AddDevice("10000003", true);
    }
    // The manager has to go before the server context is deleted. Left to the member destructors
    // it would outlive the context, since members are destroyed after this body has run.
    ~DeviceManagerTest() override
    {
        manager.reset();
        DeleteServerContext();
    }

    // Writes the two rows a device needs, its state and its configuration. A failed ASSERT here
    // leaves this helper but not the calling test, which then goes on without the device.
    void AddDevice(const QString &serial, bool disabled)
    {
        TDeviceState state(serial, now, TDeviceState::StateOffline);
        ASSERT_TRUE(db->SaveItem(state).IsOk());
        // The configuration row is tied to the device by id, and that id is taken from the record
        // read back by its serial.
        ASSERT_TRUE(db->LoadItemByKey(state, serial));
        TDeviceConfig config;
        config.SetId(state.GetId());
        config.SetLocationId(db->GetDefaultLocationConfig().GetId());
        config.SetDisabled(disabled);
        ASSERT_TRUE(db->SaveItem(config).IsOk());
    }

    // Both clocks are lambdas that read the fixture's members at each call, so a test moves the
    // manager's time by adding to clockMs. The wall clock `now` is set in the constructor and not
    // changed afterwards, so ages such as "300 s ago" are exact.
    void Make()
    {
        TDeviceManager::TClocks clocks;
        clocks.monotonicMs = [this] { return clockMs.load(); };
        clocks.now = [this] { return now; };
        manager = std::make_unique<TDeviceManager>(env.Profile(), clocks);
    }

    // Builds the record a session would report, as it was secondsAgo before `now`; a negative
    // value puts it in the future. The stored row is loaded first to pick up its other fields, and
    // the time and state are set again afterwards because loading may replace them. The result of
    // the load is left unchecked, so a serial without a row can be used too.
    TDeviceState Online(const QString &serial, qint64 secondsAgo = 0, int state = TDeviceState::StateOnline)
    {
        TDeviceState record(serial, now.addSecs(-secondsAgo), state);
        db->LoadItemByKey(record, serial);
        record.SetLastUpdated(now.addSecs(-secondsAgo));
        record.SetState(state);
        return record;
    }

    // Declared first and so destroyed last, after the database connection that was opened from it.
    QvTest::TServerTestEnv env;
    std::unique_ptr<Quorvel::Database::TQVSDatabase> db;
    QDateTime now;
    // Atomic because the manager's threads may read it while a test moves it on.
    std::atomic<qint64> clockMs{1000};
    std::unique_ptr<TDeviceManager> manager;
};

TEST_F(DeviceManagerTest, StuckSessionIsResetWithOneWarningEachCheck)
{
    Make();
    auto link = std::make_shared<TRecordingLink>();
    ASSERT_TRUE(manager->DeviceConnected(Online("10000001"), 1, link));
    manager->DeviceStateChanged(Online("10000001", 300), 1);
    manager->RunSupervisionStep(TDeviceManager::eSupervisionStep::CheckStoppedCommunicating);
    EXPECT_TRUE(link->Commands().empty()); // 300 s is not more than 300 s
    // One second past the limit is enough: the comparison is strict, so 300 passes and 301 does
    // not.
    manager->DeviceStateChanged(Online("10000001", 301), 1);
    manager->RunSupervisionStep(TDeviceManager::eSupervisionStep::CheckStoppedCommunicating);
    EXPECT_EQ(link->Commands(), std::vector<int>{TDeviceSessionLink::CommandReset});
    EXPECT_EQ(env.log.Lines(),
              QStringList{"2 10000001: Device has stopped communicating; forcing disconnect"});
    TDeviceManager::TDeviceEntry entry;
    ASSERT_TRUE(manager->GetEntry("10000001", &entry));
    EXPECT_EQ(entry.statusText, "Device has stopped communicating, forcing disconnect.");
    // Nothing remembers that a reset was already queued, so a record that stays too old gets one
    // more reset at each check; the total goes from 1 to 2.
    manager->RunSupervisionStep(TDeviceManager::eSupervisionStep::CheckStoppedCommunicating); // still stuck at the next check
    EXPECT_EQ(link->Commands().size(), 2u);
    // A clock far ahead of the record counts the same way (absolute difference).
    manager->DeviceStateChanged(Online("10000001", -400), 1);
    // The record lies 400 s in the future, a difference of -400 whose size is over 300, so a third
    // reset follows.
    manager->RunSupervisionStep(TDeviceManager::eSupervisionStep::CheckStoppedCommunicating);
    EXPECT_EQ(link->Commands().size(), 3u);
}

// Follows the error count over four connections: 1, 2, then 3, which is reported and starts the
// count again, then 1. The count has to survive each close for this to work, which it does because
// a reset is pending every time.
TEST_F(DeviceManagerTest, ThirdFailingConnectionInARowIsReportedAndTheFourthStartsAgain)
{
    Make();
    // Each failing connection as a session reports it: its record turns to
    // Comms Error while online, and again when the reset moves the session
    // to Disconnecting; then the connection closes.
    for (int connection = 1; connection <= 4; ++connection) {
        SCOPED_TRACE(connection);
        auto link = std::make_shared<TRecordingLink>();
        ASSERT_TRUE(manager->DeviceConnected(Online("10000001"), 1, link));
        manager->DeviceStateChanged(Online("10000001", 0, TDeviceState::StateCommsError), 1);
        // The repeated report must neither count nor queue a reset again. If it counted, the
        // second connection would already reach three and the event would come too early.
        manager->DeviceStateChanged(Online("10000001", 0, TDeviceState::StateCommsError), 2);
        EXPECT_EQ(link->Commands(), std::vector<int>{TDeviceSessionLink::CommandReset});
        // The log is cumulative: 0, 0, 1, and still 1 on the fourth connection, which shows that
        // it added no second event.
        EXPECT_EQ(env.log.Count("Device connection unstable; resetting"), connection < 3 ? 0 : 1);
        manager->DeviceStateUpdated(Online("10000001", 0, TDeviceState::StateOffline));
    }
    EXPECT_EQ(env.log.Lines(), QStringList{"1 10000001: Device connection unstable; resetting"});
    TDeviceManager::TDeviceEntry entry;
    ASSERT_TRUE(manager->GetEntry("10000001", &entry));
    // The fourth connection's own error, counted from zero after the report on the third.
    EXPECT_EQ(entry.commsErrorCount, 1);
    EXPECT_EQ(entry.statusText, "Comms Error; resetting connection");
}

TEST_F(DeviceManagerTest, CloseClearsTheErrorCountUnlessAResetWasPending)
{
    Make();
    auto link = std::make_shared<TRecordingLink>();
    ASSERT_TRUE(manager->DeviceConnected(Online("10000001"), 1, link));
    manager->DeviceStateChanged(Online("10000001", 0, TDeviceState::StateCommsError), 1);
    manager->DeviceStateUpdated(Online("10000001", 0, TDeviceState::StateOffline)); // closed by the reset
    TDeviceManager::TDeviceEntry entry;
    ASSERT_TRUE(manager->GetEntry("10000001", &entry));
    EXPECT_EQ(entry.commsErrorCount, 1);
    // One owner is left, the test's own pointer. A larger number would mean that the manager keeps
    // closed sessions alive.
    EXPECT_EQ(link.use_count(), 1); // the manager let go of the session

    ASSERT_TRUE(manager->DeviceConnected(Online("10000001"), 1, link));
    // No error was reported on this connection, so no reset was pending and the close counts as an
    // ordinary one: the count of 1 left by the first connection drops to 0.
    manager->DeviceStateUpdated(Online("10000001", 0, TDeviceState::StateOffline)); // closed by the device
    ASSERT_TRUE(manager->GetEntry("10000001", &entry));
    EXPECT_EQ(entry.commsErrorCount, 0);
}

TEST_F(DeviceManagerTest, DisconnectedTooLongIsReportedOnceAndReconnectionIsLogged)
{
    Make();
    // The devices have been offline since the manager was made, so moving the clock by the limit
    // puts them exactly on it, and the one millisecond added below takes them past it.
    clockMs += TDeviceManager::kDisconnectedTooLongMs;
    manager->RunSupervisionStep(TDeviceManager::eSupervisionStep::CheckDisconnectedTooLong);
    EXPECT_TRUE(env.log.Lines().isEmpty()); // exactly 600 s: not yet
    clockMs += 1;
    manager->RunSupervisionStep(TDeviceManager::eSupervisionStep::CheckDisconnectedTooLong);
    // The second run checks that a device already reported is not reported again while it stays
    // away.
    manager->RunSupervisionStep(TDeviceManager::eSupervisionStep::CheckDisconnectedTooLong);
    // The disabled device is not reported.
    EXPECT_EQ(env.log.Lines(), (QStringList{"1 10000001: Device has been disconnected too long",
                                            "1 10000002: Device has been disconnected too long"}));
    ASSERT_TRUE(manager->DeviceConnected(Online("10000002"), 1, std::make_shared<TRecordingLink>()));
    EXPECT_EQ(env.log.Lines().last(), "1 10000002: Device Reconnected");
    // The first report after the reconnection clears the note that the device was away too long.
    // Without that, the next connection would log "Device Reconnected" a second time.
    manager->DeviceStateChanged(Online("10000002"), 1);
    ASSERT_TRUE(manager->DeviceConnected(Online("10000002"), 1, std::make_shared<TRecordingLink>()));
    EXPECT_EQ(env.log.Count("Device Reconnected"), 1); // the report was cleared by the update
}

TEST_F(DeviceManagerTest, SecondConnectionSupersedesTheFirstSession)
{
    Make();
    auto first = std::make_shared<TRecordingLink>();
    auto second = std::make_shared<TRecordingLink>();
    ASSERT_TRUE(manager->DeviceConnected(Online("10000001"), 1, first));
    ASSERT_TRUE(manager->DeviceConnected(Online("10000001"), 1, second));
    // The replaced session is told that it was superseded, a different command from the reset used
    // for stuck or disabled devices.
    EXPECT_EQ(first->Commands(), std::vector<int>{TDeviceSessionLink::CommandSuperseded});
    EXPECT_EQ(first.use_count(), 1);
    // Two owners, the test and the manager: the new session is now the one held for the device.
    EXPECT_EQ(second.use_count(), 2);
    EXPECT_TRUE(second->Commands().empty());
}

TEST_F(DeviceManagerTest, DisabledConnectedDeviceIsResetAndUnknownDeviceIsRefused)
{
    Make();
    auto link = std::make_shared<TRecordingLink>();
    // A disabled device is still let in; it is the supervision step that queues the reset, so the
    // order of these two calls matters.
    ASSERT_TRUE(manager->DeviceConnected(Online("10000003"), 1, link));
    manager->RunSupervisionStep(TDeviceManager::eSupervisionStep::DisconnectDisabledDevices);
    EXPECT_EQ(link->Commands(), std::vector<int>{TDeviceSessionLink::CommandReset});
    // A serial with no configuration row is refused.
    TDeviceState stranger("10000099", now, TDeviceState::StateOnline);
    // The stranger gets a device row but no configuration row, so the refusal below comes from the
    // missing configuration and not from an unknown serial.
    ASSERT_TRUE(db->SaveItem(stranger).IsOk());
    EXPECT_FALSE(manager->DeviceConnected(Online("10000099"), 1, std::make_shared<TRecordingLink>()));
}

TEST_F(DeviceManagerTest, SyncAddsNewDevicesAndDropsDeletedOnesUnlessConnected)
{
    Make();
    // Two of the three devices, as 10000003 is disabled.
    EXPECT_EQ(manager->GetEnabledDeviceCount(), 2);
    EXPECT_EQ(manager->GetConnectedDeviceCount(), 0);
    ASSERT_TRUE(manager->DeviceConnected(Online("10000001"), 1, std::make_shared<TRecordingLink>()));
    EXPECT_EQ(manager->GetConnectedDeviceCount(), 1);

    AddDevice("10000004", false);
    // This removes every configuration, including that of 10000004, which is still expected to be
    // added below: the sync goes by the Devices rows.
    QvTest::RunSql(*db->GetBackend(), "DELETE FROM DeviceConfigs");
    QvTest::RunSql(*db->GetBackend(), "DELETE FROM Devices WHERE serial IN ('10000001', '10000002')");
    manager->RunSupervisionStep(TDeviceManager::eSupervisionStep::SyncWithDatabase);
    TDeviceManager::TDeviceEntry entry;
    EXPECT_TRUE(manager->GetEntry("10000001", &entry)); // connected: stays
    EXPECT_FALSE(manager->GetEntry("10000002", &entry));
    EXPECT_TRUE(manager->GetEntry("10000004", &entry));
    EXPECT_EQ(manager->GetConnectedDeviceCount(), 1);
}

// The counts are kept as the list changes, not counted when asked: after
// every step of a random mix of connections, state changes, closes,
// supersessions, records stored, devices disabled, enabled and deleted,
// they match a count of the entries themselves.
TEST_F(DeviceManagerTest, CountsStayInStepWithTheListThroughEveryKindOfChange)
{
    QStringList serials{"10000001", "10000002", "10000003"};
    // Adds 10000004 to 10000012, with 6, 9 and 12 disabled. Together with 10000003 that makes four
    // disabled devices out of twelve.
    for (int i = 4; i <= 12; ++i) {
        serials << QString::number(10000000 + i);
        AddDevice(serials.last(), i % 3 == 0);
    }
    Make();
    // A fixed seed gives the same sequence of draws on every run, so a failing step number can be
    // reproduced.
    std::mt19937 random(7);
    const auto pick = [&] { return serials[int(random() % unsigned(serials.size()))]; };
    // The session last offered for each serial. Looking up a serial that has not connected yet
    // creates a null pointer, so some of the reports below carry no session.
    std::map<QString, std::shared_ptr<TRecordingLink>> links;
    for (int step = 0; step < 400; ++step) {
        const QString serial = pick();
        switch (random() % 8) {
        case 0:
        case 1:
            links[serial] = std::make_shared<TRecordingLink>();
            // The result is ignored on purpose: a refused connection is a valid step too, and the
            // counts must hold after it.
            manager->DeviceConnected(Online(serial), 1, links[serial]);
            break;
        case 2:
            manager->DeviceStateChanged(Online(serial, 0, TDeviceState::StateCommsError), 1, links[serial].get());
            break;
        case 3:
            manager->DeviceStateUpdated(Online(serial, 0, TDeviceState::StateOffline), links[serial].get());
            break;
        case 4:
            manager->LiveState().StoreRecord(Online(serial, 0, random() % 2 ? TDeviceState::StateOnline
                                                                     : TDeviceState::StateOffline),
                                       links[serial].get());
            break;
        case 5:
            QvTest::RunSql(*db->GetBackend(),
                           QStringLiteral("UPDATE DeviceConfigs SET Disabled = %1 WHERE DevicesID = "
                                          "(SELECT DevicesID FROM Devices WHERE serial = '%2')")
                               .arg(random() % 2)
                               .arg(serial));
            // The row was changed behind the manager's back, so it learns of the new flag through
            // this sync.
            manager->RunSupervisionStep(TDeviceManager::eSupervisionStep::SyncWithDatabase);
            break;
        case 6:
            // The configuration goes first because its id is looked up through the device row,
            // which the next statement deletes.
            QvTest::RunSql(*db->GetBackend(), QStringLiteral("DELETE FROM DeviceConfigs WHERE DevicesID = "
                                                             "(SELECT DevicesID FROM Devices WHERE serial = '%1')")
                                                  .arg(serial));
            QvTest::RunSql(*db->GetBackend(), QStringLiteral("DELETE FROM Devices WHERE serial = '%1'").arg(serial));
            serials.removeAll(serial);
            // pick() takes a remainder by the list's size, so the list must not become empty.
            if (serials.isEmpty())
                serials << "10000001";
            manager->RunSupervisionStep(TDeviceManager::eSupervisionStep::SyncWithDatabase);
            break;
        default:
            manager->RunSupervisionStep(TDeviceManager::eSupervisionStep::SyncWithDatabase);
            break;
        }
        // Recounts from the entries themselves, walking the live records; each record must have an
        // entry, or the test stops here.
        int connected = 0, enabled = 0;
        for (const TDeviceState &record : manager->LiveState().GetRecords()) {
            TDeviceManager::TDeviceEntry entry;
            ASSERT_TRUE(manager->GetEntry(record.GetSerial(), &entry));
            connected += int(entry.state.IsConnected());
            enabled += int(!entry.config.IsDisabled());
        }
        // An ASSERT, so the run ends at the first step where the counts part, before later steps
        // hide the cause.
        ASSERT_EQ(manager->GetConnectedDeviceCount(), connected) << "step " << step;
        ASSERT_EQ(manager->GetEnabledDeviceCount(), enabled) << "step " << step;
    }
}

TEST_F(DeviceManagerTest, DevicesConnectingOutOfOrderAreEachFoundOnce)
{
    Make();
    // Neither ascending nor descending, and placed on both sides of the three devices already
    // known: 10000000 sorts before them, the others after. The rows are added after Make(), so
    // each entry is first created by the connection itself.
    const QStringList serials{"10000009", "10000005", "10000000", "10000007", "10000004"};
    for (const QString &serial : serials)
        AddDevice(serial, false);
    for (const QString &serial : serials)
        ASSERT_TRUE(manager->DeviceConnected(Online(serial), 1, std::make_shared<TRecordingLink>())) << serial.toStdString();
    // The sync keeps them (and finds each one instead of adding it again).
    manager->RunSupervisionStep(TDeviceManager::eSupervisionStep::SyncWithDatabase);
    TDeviceManager::TDeviceEntry entry;
    for (const QString &serial : serials + QStringList{"10000001", "10000002", "10000003"}) {
        ASSERT_TRUE(manager->GetEntry(serial, &entry)) << serial.toStdString();
        // Also compares the serial found, so that a lookup ending on a neighbouring entry fails.
        EXPECT_EQ(entry.state.GetSerial(), serial);
    }
    EXPECT_EQ(manager->GetConnectedDeviceCount(), serials.size());
    // The two enabled devices of the fixture and the five new ones make seven.
    EXPECT_EQ(manager->GetEnabledDeviceCount(), 2 + serials.size());
    // Connecting again supersedes the session held for that device.
    auto again = std::make_shared<TRecordingLink>();
    ASSERT_TRUE(manager->DeviceConnected(Online("10000005"), 1, again));
    EXPECT_EQ(manager->GetConnectedDeviceCount(), serials.size());
    EXPECT_EQ(again.use_count(), 2);
}

TEST_F(DeviceManagerTest, LiveStateIsStoredAtOnceOnAChangeOfStateAndOtherwiseEvery30sAndAllOfItAtAStop)
{
    Make();
    auto link = std::make_shared<TRecordingLink>();
    // This session is not handed to DeviceConnected, so the manager does not hold it for the
    // device.
    auto older = std::make_shared<TRecordingLink>();
    // Reads the row straight from the database, to compare what is stored with what the manager
    // holds in memory.
    const auto stored = [&] {
        return QvTest::Value(*db->GetBackend(), "SELECT State || ' ' || lastUpdated FROM Devices WHERE serial='10000001'");
    };
    // The text `stored` gives for a state and an age: row(1, 10) is state 1 with a time of
    // 11:59:50, ten seconds before the fixed noon.
    const auto row = [&](int state, qint64 secondsAgo) {
        return std::to_string(state) + " " + now.addSecs(-secondsAgo).toString(Qt::ISODate).toStdString();
    };
    const auto live = [&] { return manager->LiveState().GetRecords().value("10000001"); };
    ASSERT_TRUE(manager->DeviceConnected(Online("10000001", 10), 1, link));

    manager->LiveState().StoreRecord(Online("10000001", 10), link.get());
    EXPECT_EQ(stored(), row(1, 10)); // the first report of a run
    manager->LiveState().StoreRecord(Online("10000001", 5), link.get());
    EXPECT_EQ(stored(), row(1, 10)); // a newer last-updated time waits
    EXPECT_EQ(live().GetLastUpdated(), now.addSecs(-5));
    // Once the write period has passed on the manager's clock, the waiting record is written in
    // the background, so the test waits in real time for the row to change.
    clockMs += TLiveState::kWritePeriodMs;
    EXPECT_TRUE(QvTest::WaitUntil([&] { return stored() == row(1, 5); }, 10000)) << stored();

    manager->LiveState().StoreRecord(Online("10000001", 4, TDeviceState::StateOnlineSyncingLog), link.get());
    EXPECT_EQ(stored(), row(2, 4)); // a change of state at once
    // A session that no longer speaks for the device changes nothing.
    manager->LiveState().StoreRecord(Online("10000001", 0, TDeviceState::StateOffline), older.get());
    EXPECT_EQ(stored(), row(2, 4));
    EXPECT_EQ(live().GetState(), TDeviceState::StateOnlineSyncingLog);

    // Same state with a newer time, so the row keeps its age of 4 s until WriteAll.
    manager->LiveState().StoreRecord(Online("10000001", 2, TDeviceState::StateOnlineSyncingLog), link.get());
    manager->LiveState().StoreJson(TLiveState::Status, "10000001", QJsonObject{{"battery", 80}}, link.get());
    // The first status was written at once and this one waits: the database still says 80 while
    // memory already says 79.
    manager->LiveState().StoreJson(TLiveState::Status, "10000001", QJsonObject{{"battery", 79}}, link.get());
    const auto battery = [&] {
        return db->ReadJsonColumn("Status", "Devices", "10000001").value("battery").toInt();
    };
    EXPECT_EQ(stored(), row(2, 4));
    EXPECT_EQ(battery(), 80);
    EXPECT_EQ(manager->LiveState().GetStatus("10000001").value("battery").toInt(), 79);
    // Writes what is waiting without regard to the period, both the record (2 s old) and the
    // status (79).
    manager->LiveState().WriteAll();
    EXPECT_EQ(stored(), row(2, 2));
    EXPECT_EQ(battery(), 79);
}

} // namespace

