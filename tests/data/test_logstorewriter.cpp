// The log-store writer: stores handed over from many threads' connections
// are each stored once with their markers; stores committed in one
// transaction, or each alone in its own, keep their own outcomes (a refused
// row keeps the rows before it, a refused marker undoes that store alone,
// the others are committed);
// a writer that has stopped hands every store back to its caller's own
// transaction; writes posted without waiting are committed in the order
// posted, each with its own outcome, and are made at once by the poster
// when no writer runs.
#include "data/logstorewriter.h"
#include "tests/data/logstoretestsupport.h"

#include <QDeadlineTimer>
#include <QThread>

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

bool WaitUntil(const std::function<bool()> &condition)
{
    const QDeadlineTimer deadline(20000);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QThread::msleep(1);
    }
    return true;
}

// The writer on the store's file, installed for the test's duration.
struct TInstalledWriter
{
    explicit TInstalledWriter(TLogStoreEnv &store)
        : writer(std::make_shared<TLogStoreWriter>(store.Env().Settings(), store.Env().Profile()))
    {
        TLogStoreWriter::Install(writer);
    }
    ~TInstalledWriter() { TLogStoreWriter::Install(nullptr); }
    bool Running() const { return WaitUntil([this] { return writer->IsRunning(); }); }
    std::shared_ptr<TLogStoreWriter> writer;
};

TEST(LogStoreWriter, StoresFromManyConnectionsAreEachStoredOnceWithTheirMarkers)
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
                if (!db->AddDeviceLog(log, false, true).IsOk())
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

TEST(LogStoreWriter, StoresCommittedTogetherKeepTheirOwnOutcome)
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
        std::atomic<bool> firstRunning{false}, releaseFirst{false};
        const TLogStoreWriter::TJob holding = [&](TQVDatabase &, bool *) {
            firstRunning = true;
            WaitUntil([&] { return releaseFirst.load(); });
            return TQKSQLResult::Success();
        };
        std::vector<TDeviceLog> logs;
        for (int d = 1; d < 3; ++d)
            logs.push_back(MakeLog(SerialOf(d), 100, 10, kStart));
        std::vector<TLogStoreWriter::TJob> stores;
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
            releaseFirst = true;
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

TEST(LogStoreWriter, AfterTheWriterStopsEachStoreTakesItsOwnTransaction)
{
    TLogStoreEnv store;
    store.AddDevice(SerialOf(0));
    auto writer = std::make_shared<TLogStoreWriter>(store.Env().Settings(), store.Env().Profile());
    TLogStoreWriter::Install(writer);
    ASSERT_TRUE(WaitUntil([&] { return writer->IsRunning(); }));
    ASSERT_TRUE(store.Db().AddDeviceLog(MakeLog(SerialOf(0), 0, 5, kStart), false, true).IsOk());
    EXPECT_EQ(writer->GetJobCount(), 1);
    writer.reset(); // leaves the registry as it stops
    EXPECT_EQ(TLogStoreWriter::For(store.Env().Profile()), nullptr);
    ASSERT_TRUE(store.Db().AddDeviceLog(MakeLog(SerialOf(0), 5, 5, kStart.addSecs(300)), false, true).IsOk());
    EXPECT_EQ(store.LogRows(SerialOf(0)), 10);
    EXPECT_EQ(store.Marker(SerialOf(0)), MarkerText(MakeLog(SerialOf(0), 0, 10, kStart).GetLastRow()));
}

TEST(LogStoreWriter, PostedWritesAreCommittedInOrderWithTheirOwnOutcomesOrMadeAtOnceWithoutAWriter)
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
        const TQKSQLSettings profile = store.Env().Profile();
        TLogStoreWriter::PostOrWrite(profile, poster, beat(1), record);
        // A refused statement fails alone; the writes around it are kept.
        TLogStoreWriter::PostOrWrite(
            profile, poster, [](TQVSDatabase &db) { return db.GetBackend()->Exec("UPDATE NoSuchTable SET x=1"); },
            record);
        TLogStoreWriter::PostOrWrite(profile, poster, beat(2), record);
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
    TLogStoreWriter::PostOrWrite(store.Env().Profile(), poster, beat(3), record);
    ASSERT_EQ(outcomes->seen.size(), 4u);
    EXPECT_EQ(outcomes->seen[3], "ok");
    EXPECT_EQ(Value(store.Sql(), heartbeat), kStart.addSecs(3).toString(Qt::ISODate).toStdString());
}

} // namespace
