// The database writer: stores handed over from many threads' connections
// are each stored once with their markers, also when two threads hand over
// the same rows; stores committed in one transaction, or each alone in its
// own, keep their own outcomes (a refused row keeps the rows before it, a
// refused marker undoes that store alone, the others are committed);
// writes posted without waiting are committed in the order posted, each
// with its own outcome, and are made at once by the poster when there is
// no writer; a posted write the file cannot take (another program holds
// it) stays queued and is written once the file is free, and a stop with a
// deadline names what it could not write, as does a post after the stop.
#include "data/databasewriter.h"
#include "tests/data/logstoretestsupport.h"
#include "tests/support/databaselockholder.h"
#include "tests/support/waituntil.h"


#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace Quorvel;
using namespace Quorvel::Database;
using namespace QvTest;

namespace {

const QDateTime kStart(QDate(2024, 3, 1), QTime(9, 0));

QString SerialOf(int device)
{
    return QString::number(20000001 + device);
}

// A gate a job on the writer's thread waits at (without serving events,
// as a real job does not) until the test opens it.
class TGate
{
public:
    void Open() { m_open.set_value(); }
    void Wait() const { m_opened.wait_for(std::chrono::milliseconds(QvTest::kDefaultWaitMs)); }

private:
    std::promise<void> m_open;
    std::shared_future<void> m_opened = m_open.get_future().share();
};

// The writer on the store's file for the test's duration.
struct TInstalledWriter
{
    explicit TInstalledWriter(TLogStoreEnv &store)
        : writer(std::make_shared<TDatabaseWriter>(store.Env().Settings(), store.Env().Profile()))
    {
    }
    bool Running() const { return WaitUntil([this] { return writer->IsRunning(); }); }
    std::shared_ptr<TDatabaseWriter> writer;
};

// A log stored as a device session stores it: prepared on the caller's
// connection, stored inside the writer's transaction, which checks the rows
// against the committed ones.
TQKSQLResult StoreThrough(TDatabaseWriter &writer, TQVDatabase &db, const TDeviceLog &log)
{
    TQVDatabase::TPreparedDeviceLog prepared = db.PrepareDeviceLog(log, false, true);
    if (prepared.finished)
        return prepared.result;
    const TDatabaseWriter::TJob job = [&prepared](TQVSDatabase &writers, bool *keepWork) {
        return writers.WriteDeviceLogRows(prepared.rows, prepared.devicesId, prepared.alreadyMerged,
                                          prepared.keepOrder, keepWork);
    };
    std::future<TQKSQLResult> done;
    if (!writer.Submit(&job, &done))
        return TQKSQLResult::Failure(QStringLiteral("not taken"));
    return done.get();
}

TEST(DatabaseWriter, StoresFromManyConnectionsAreEachStoredOnceWithTheirMarkers)
{
    constexpr int kDevices = 12;
    constexpr int kBatches = 6;
    constexpr int kBatchRows = 20;
    TLogStoreEnv store;
    for (int d = 0; d < kDevices; ++d)
        store.AddDevice(SerialOf(d));
    TInstalledWriter installed(store);
    ASSERT_TRUE(installed.Running());

    // Each device's session stores its log in batches on its own
    // connection, every batch overlapping the one before by five rows.
    std::atomic<int> failures{0};
    std::vector<std::thread> sessions;
    for (int d = 0; d < kDevices; ++d) {
        sessions.emplace_back([&, d] {
            std::unique_ptr<TTestDatabase> db = store.Env().Open();
            for (int b = 0; b < kBatches; ++b) {
                const int first = std::max(0, b * kBatchRows - 5);
                const TDeviceLog log = MakeLog(SerialOf(d), first, (b + 1) * kBatchRows - first,
                                               kStart.addSecs(60 * first), d % 3 == 0 ? 7 : 0);
                if (!StoreThrough(*installed.writer, *db, log).IsOk())
                    ++failures;
            }
        });
    }
    for (std::thread &session : sessions)
        session.join();

    EXPECT_EQ(failures, 0);
    EXPECT_EQ(installed.writer->GetJobCount(), kDevices * kBatches);
    EXPECT_EQ(store.RepeatedRows(), 0);
    for (int d = 0; d < kDevices; ++d) {
        EXPECT_EQ(store.LogRows(SerialOf(d)), kBatches * kBatchRows) << d;
        const TDeviceLog whole = MakeLog(SerialOf(d), 0, kBatches * kBatchRows, kStart);
        EXPECT_EQ(store.Marker(SerialOf(d)), MarkerText(whole.GetLastRow())) << d;
    }
}

TEST(DatabaseWriter, StoresCommittedTogetherKeepTheirOwnOutcome)
{
    struct Case
    {
        const char *name;
        const char *trigger;   // refuses part of the second device's store
        int secondRowsStored;  // of its ten rows
    };
    const Case cases[] = {
        {"refused row: the rows before it stay",
         "CREATE TRIGGER refuse BEFORE INSERT ON DeviceLogs WHEN NEW.recordNo = 104 AND NEW.serial = '20000002' "
         "BEGIN SELECT RAISE(ABORT, 'row refused'); END",
         4},
        {"refused marker: nothing of that store stays",
         "CREATE TRIGGER refuse BEFORE UPDATE OF lastLogRecord ON Devices WHEN NEW.serial = '20000002' "
         "BEGIN SELECT RAISE(ABORT, 'marker refused'); END",
         0},
    };
    // Each case in a group of three, and alone in its group.
    for (const bool alone : {false, true})
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.name) + (alone ? ", alone" : ", in a group"));
        TLogStoreEnv store;
        std::vector<qint64> ids;
        for (int d = 0; d < 3; ++d)
            ids.push_back(store.AddDevice(SerialOf(d)));
        RunSql(store.Sql(), QString::fromLatin1(c.trigger));
        TInstalledWriter installed(store);
        ASSERT_TRUE(installed.Running());

        // The first store holds the writer inside its transaction until the
        // other two are queued; those two are then committed together.
        std::atomic<bool> firstRunning{false};
        TGate releaseFirst;
        const TDatabaseWriter::TJob holding = [&](TQVDatabase &, bool *) {
            firstRunning = true;
            releaseFirst.Wait();
            return TQKSQLResult::Success();
        };
        std::vector<TDeviceLog> logs;
        for (int d = 1; d < 3; ++d)
            logs.push_back(MakeLog(SerialOf(d), 100, 10, kStart));
        std::vector<TDatabaseWriter::TJob> stores;
        for (int i = 0; i < 2; ++i)
            stores.push_back([&, i](TQVDatabase &db, bool *keepWork) {
                return db.WriteDeviceLogRows(logs[i], ids[i + 1], false, true, keepWork);
            });
        std::future<TQKSQLResult> first, second, third;
        if (alone) {
            ASSERT_TRUE(installed.writer->Submit(&stores[0], &second));
            ASSERT_TRUE(second.wait_for(std::chrono::seconds(20)) == std::future_status::ready);
            ASSERT_TRUE(installed.writer->Submit(&stores[1], &third));
        } else {
            ASSERT_TRUE(installed.writer->Submit(&holding, &first));
            ASSERT_TRUE(WaitUntil([&] { return firstRunning.load(); }));
            ASSERT_TRUE(installed.writer->Submit(&stores[0], &second));
            ASSERT_TRUE(installed.writer->Submit(&stores[1], &third));
            EXPECT_EQ(installed.writer->GetQueuedCount(), 2);
            releaseFirst.Open();
            EXPECT_TRUE(first.get().IsOk());
        }
        const TQKSQLResult refused = second.get();
        const TQKSQLResult stored = third.get();

        EXPECT_EQ(installed.writer->GetGroupCount(), 2);
        EXPECT_FALSE(refused.IsOk());
        EXPECT_TRUE(refused.GetErrorText().contains(QStringLiteral("refused"))) << refused.GetErrorText().toStdString();
        EXPECT_EQ(store.LogRows(SerialOf(1)), c.secondRowsStored);
        EXPECT_EQ(store.Marker(SerialOf(1)), "<none>");
        EXPECT_TRUE(stored.IsOk()) << stored.GetErrorText().toStdString();
        EXPECT_EQ(store.LogRows(SerialOf(2)), 10);
        EXPECT_EQ(store.Marker(SerialOf(2)), MarkerText(logs[1].GetLastRow()));

        // The refusal gone, the next store of the same log adds the rest once.
        RunSql(store.Sql(), QStringLiteral("DROP TRIGGER refuse"));
        ASSERT_TRUE(store.Db().AddDeviceLog(logs[0], false, true).IsOk());
        EXPECT_EQ(store.LogRows(SerialOf(1)), 10);
        EXPECT_EQ(store.Marker(SerialOf(1)), MarkerText(logs[0].GetLastRow()));
        EXPECT_EQ(store.RepeatedRows(), 0);
    }
}

// A device that reconnects while its earlier rows still wait in the
// writer's queue hands the same rows over again: each is stored once, with
// its photos once.
TEST(DatabaseWriter, TheSameRowsHandedOverTwiceBeforeEitherIsCommittedAreStoredOnce)
{
    TLogStoreEnv store;
    store.AddDevice(SerialOf(0));
    TInstalledWriter installed(store);
    ASSERT_TRUE(installed.Running());
    std::atomic<bool> holding{false};
    TGate release;
    const TDatabaseWriter::TJob hold = [&](TQVSDatabase &, bool *) {
        holding = true;
        release.Wait();
        return TQKSQLResult::Success();
    };
    std::future<TQKSQLResult> held;
    ASSERT_TRUE(installed.writer->Submit(&hold, &held));
    ASSERT_TRUE(WaitUntil([&] { return holding.load(); }));
    const TDeviceLog log = MakeLog(SerialOf(0), 0, 10, kStart, 3);
    std::vector<std::future<TQKSQLResult>> stores;
    std::vector<std::unique_ptr<TTestDatabase>> sessions;
    for (int s = 0; s < 2; ++s) {
        sessions.push_back(store.Env().Open());
        TTestDatabase *db = sessions.back().get();
        stores.push_back(std::async(std::launch::async, [&, db] { return StoreThrough(*installed.writer, *db, log); }));
    }
    ASSERT_TRUE(WaitUntil([&] { return installed.writer->GetQueuedCount() == 2; }));
    release.Open();
    for (std::future<TQKSQLResult> &stored : stores)
        EXPECT_TRUE(stored.get().IsOk());
    EXPECT_EQ(store.LogRows(SerialOf(0)), 10);
    EXPECT_EQ(store.RepeatedRows(), 0);
    EXPECT_EQ(store.Photos(), 4); // rows 0, 3, 6 and 9
}

TEST(DatabaseWriter, PostedWritesAreCommittedInOrderWithTheirOwnOutcomesOrMadeAtOnceWithoutAWriter)
{
    TLogStoreEnv store;
    TQVSDatabase poster(store.Env().Settings(), store.Env().Profile());
    const QString heartbeat = QStringLiteral("SELECT heartbeat FROM Info");
    struct TOutcomes
    {
        std::mutex mutex;
        std::vector<std::string> seen; // "ok" or the error, in the order reported
    };
    auto outcomes = std::make_shared<TOutcomes>();
    const auto record = [outcomes](const TQKSQLResult &r) {
        std::lock_guard<std::mutex> lock(outcomes->mutex);
        outcomes->seen.push_back(r.IsOk() ? "ok" : r.GetErrorText().toStdString());
    };
    const auto beat = [](int second) {
        return [second](TQVSDatabase &db) { return db.UpdateHeartbeat(kStart.addSecs(second)); };
    };
    {
        TInstalledWriter installed(store);
        ASSERT_TRUE(installed.Running());
        TDatabaseWriter *writer = installed.writer.get();
        TDatabaseWriter::PostOrWrite(writer, poster, beat(1), record);
        // A refused statement fails alone; the writes around it are kept.
        TDatabaseWriter::PostOrWrite(
            writer, poster, [](TQVSDatabase &db) { return db.GetBackend()->Exec("UPDATE NoSuchTable SET x=1"); },
            record);
        TDatabaseWriter::PostOrWrite(writer, poster, beat(2), record);
        ASSERT_TRUE(WaitUntil([&] {
            std::lock_guard<std::mutex> lock(outcomes->mutex);
            return outcomes->seen.size() == 3;
        }));
        EXPECT_EQ(installed.writer->GetJobCount(), 3);
    }
    EXPECT_EQ(outcomes->seen[0], "ok");
    EXPECT_NE(outcomes->seen[1], "ok");
    EXPECT_EQ(outcomes->seen[2], "ok");
    EXPECT_EQ(Value(store.Sql(), heartbeat), kStart.addSecs(2).toString(Qt::ISODate).toStdString());

    // Without a writer the poster's own connection writes it before returning.
    TDatabaseWriter::PostOrWrite(nullptr, poster, beat(3), record);
    ASSERT_EQ(outcomes->seen.size(), 4u);
    EXPECT_EQ(outcomes->seen[3], "ok");
    EXPECT_EQ(Value(store.Sql(), heartbeat), kStart.addSecs(3).toString(Qt::ISODate).toStdString());
}

// A write the writer could not make because another program held the file
// was dropped with its group, so a device's state stayed stored Online.
TEST(DatabaseWriter, PostedWritesTheFileCannotTakeStayQueuedUntilWrittenAndAStopNamesWhatIsLeft)
{
    TLogStoreEnv store;
    store.AddDevice(SerialOf(0));
    TQVSDatabase poster(store.Env().Settings(), store.Env().Profile());
    const QString stateOf = QStringLiteral("SELECT state FROM Devices WHERE serial = '20000001'");
    std::atomic<int> failed{0}, written{0};
    const auto outcome = [&](const TQKSQLResult &r) { ++(r.IsOk() ? written : failed); };
    const auto setState = [](int state) {
        return [state](TQVSDatabase &db) {
            return db.GetBackend()->Exec(QStringLiteral("UPDATE Devices SET state = %1 WHERE serial = '20000001'")
                                             .arg(state));
        };
    };
    TInstalledWriter installed(store);
    ASSERT_TRUE(installed.Running());
    {
        TDatabaseLockHolder holder(store.Env().Profile().GetDatabaseName());
        ASSERT_TRUE(holder.Locked()) << holder.Error().toStdString();
        // No transaction waits for the file beyond the deadline.
        installed.writer->SetDeadline(TDatabaseWriter::TClock::now() + std::chrono::milliseconds(300));
        TDatabaseWriter::PostOrWrite(installed.writer.get(), poster, setState(1), outcome, {"state 1", true});
        TDatabaseWriter::PostOrWrite(installed.writer.get(), poster, setState(0), outcome, {"state 0", true});
        ASSERT_TRUE(WaitUntil([&] { return failed >= 4; })); // both, twice
        EXPECT_EQ(written, 0);
        EXPECT_TRUE(WaitUntil([&] { return installed.writer->GetQueuedCount() == 2; }));
    }
    ASSERT_TRUE(WaitUntil([&] { return written == 2; }));
    EXPECT_EQ(Value(store.Sql(), stateOf), "0"); // in the order posted

    TDatabaseLockHolder holder(store.Env().Profile().GetDatabaseName());
    ASSERT_TRUE(holder.Locked()) << holder.Error().toStdString();
    TDatabaseWriter::PostOrWrite(installed.writer.get(), poster, setState(2), outcome, {"state 2", true});
    const QStringList left = installed.writer->Stop(TDatabaseWriter::TClock::now() + std::chrono::milliseconds(500));
    EXPECT_EQ(left, QStringList{"state 2"});
    // After the stop nothing is written on the poster's connection either
    // (it would wait out the lock): it is named instead.
    const int failedBefore = failed;
    TDatabaseWriter::PostOrWrite(installed.writer.get(), poster, setState(3), outcome, {"state 3", true});
    EXPECT_EQ(failed, failedBefore + 1);
    EXPECT_EQ(installed.writer->TakeUnwritten(), QStringList{"state 3"});
    EXPECT_TRUE(holder.Release());
    EXPECT_EQ(Value(store.Sql(), stateOf), "0");
}

} // namespace
