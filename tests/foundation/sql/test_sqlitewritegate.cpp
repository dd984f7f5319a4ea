// The write gate of an SQLite file: writers of this program take turns in
// arrival order, a waiter that runs out of time leaves the line without
// breaking it, and many connections writing one file at once never see
// "database is locked", however short SQLite's own busy wait.
#include "foundation/sql/sqlite.h"
#include "foundation/sql/sqlitewritegate.h"
#include "tests/foundation/sql/sqltestenv.h"
#include "tests/support/databaselockholder.h"
#include "tests/support/waituntil.h"

#include <QSqlRecord>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

using namespace Quorvel::Database;

namespace {

// Waits (bounded) until the gate has n threads in line.
bool WaitForLine(const TSQLiteWriteGate &gate, int n)
{
    return QvTest::WaitUntil([&] { return gate.Waiting() >= n; }) && gate.Waiting() == n;
}

} // namespace

TEST(SQLiteWriteGate, PassesInArrivalOrderAndIsRecursiveForItsHolder)
{
    TSQLiteWriteGate gate;
    ASSERT_TRUE(gate.Acquire(1000));
    ASSERT_TRUE(gate.Acquire(0)); // the holder again: no wait
    EXPECT_TRUE(gate.HeldByCurrentThread());

    std::mutex orderMutex;
    std::vector<int> order;
    std::vector<std::thread> waiters;
    for (int i = 0; i < 5; ++i) {
        waiters.emplace_back([&, i] {
            ASSERT_TRUE(gate.Acquire(20000));
            EXPECT_TRUE(gate.HeldByCurrentThread());
            {
                std::lock_guard<std::mutex> lock(orderMutex);
                order.push_back(i);
            }
            gate.Release();
        });
        ASSERT_TRUE(WaitForLine(gate, i + 1)); // each joins the line before the next starts
    }
    gate.Release();
    EXPECT_EQ(gate.Waiting(), 5); // one level still held
    gate.Release();
    for (std::thread &t : waiters)
        t.join();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_FALSE(gate.HeldByCurrentThread());
    EXPECT_TRUE(gate.Acquire(0));
    gate.Release();
}

TEST(SQLiteWriteGate, AWaiterOutOfTimeLeavesTheLineAndTheNextStillGetsTheGate)
{
    TSQLiteWriteGate gate;
    ASSERT_TRUE(gate.Acquire(1000));
    std::atomic<bool> impatientGotIt{true};
    std::thread impatient([&] { impatientGotIt = gate.Acquire(50); });
    ASSERT_TRUE(WaitForLine(gate, 1));
    std::atomic<bool> patientGotIt{false};
    std::thread patient([&] {
        patientGotIt = gate.Acquire(20000);
        if (patientGotIt)
            gate.Release();
    });
    impatient.join();
    EXPECT_FALSE(impatientGotIt);
    ASSERT_TRUE(WaitForLine(gate, 1)); // only the patient one waits now
    gate.Release();
    patient.join();
    EXPECT_TRUE(patientGotIt);
    EXPECT_EQ(gate.Waiting(), 0);
}

TEST(SQLiteWriteGate, WritingStatementsAreToldFromReadingOnes)
{
    const struct {
        const char *statement;
        bool writes;
    } cases[] = {
        {"INSERT INTO Devices (serial) VALUES (?)", true},
        {"  update Devices SET name = ?", true},
        {"DELETE FROM DeviceLogs WHERE DeviceLogsID = ?", true},
        {"REPLACE INTO Info VALUES (1)", true},
        {"CREATE TABLE T (a INTEGER)", true},
        {"DROP INDEX i", true},
        {"ALTER TABLE T ADD COLUMN b", true},
        {"SELECT * FROM Devices", false},
        {"PRAGMA journal_mode", false},
        {"BEGIN EXCLUSIVE TRANSACTION;", false}, // the transaction calls take the gate themselves
        {"", false},
        {"INSERTED", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(TSQLiteWriteGate::IsWriteStatement(QString::fromLatin1(c.statement)), c.writes) << c.statement;
}

TEST(SQLiteWriteGate, OneFileHasOneGateWhateverThePathsSpelling)
{
    TSqlTestEnv env;
    TSQLiteWriteGate &gate = TSQLiteWriteGate::ForFile(env.Path(QStringLiteral("a.db")));
    EXPECT_EQ(&TSQLiteWriteGate::ForFile(env.Path(QStringLiteral("sub/../a.db"))), &gate);
    EXPECT_NE(&TSQLiteWriteGate::ForFile(env.Path(QStringLiteral("b.db"))), &gate);
}

// Sixteen connections write one file at once, in transactions and single
// statements, each with SQLite's busy wait cut to a few milliseconds, far
// shorter than writers queueing on the file's lock would need: every write
// must still succeed, since the connections take turns at the gate before
// they reach the lock. A reader runs beside them without taking a turn.
// (The wait cannot be nil: a connection starting to read may take the WAL's
// write lock for a moment to re-read an index header it caught half
// written, and a writer coming to the lock in that moment is told busy.)
TEST(SQLiteWriteGate, ManyConnectionsWritingOneFileAtOnceNeverFindItLocked)
{
    TSqlTestEnv env;
    {
        TQKSQLite setup(env.SQLiteProfile());
        ASSERT_TRUE(setup.Open().IsOk());
        ASSERT_TRUE(setup.ExecFirst(QStringLiteral("PRAGMA journal_mode = WAL")).IsOk());
        ASSERT_TRUE(setup.Exec(QStringLiteral("CREATE TABLE T (thread INTEGER, n INTEGER)")).IsOk());
    }
    constexpr int kThreads = 16;
    constexpr int kRounds = 40;
    std::atomic<int> failures{0};
    std::atomic<bool> writing{true};
    QString firstError;
    std::mutex errorMutex;
    const auto fail = [&](const TQKSQLResult &r) {
        if (r.IsOk())
            return;
        ++failures;
        std::lock_guard<std::mutex> lock(errorMutex);
        if (firstError.isEmpty())
            firstError = r.GetErrorText();
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            TQKSQLite db(env.SQLiteProfile());
            fail(db.Open());
            fail(db.Exec(QStringLiteral("PRAGMA busy_timeout = 5")));
            for (int n = 0; n < kRounds; ++n) {
                if (n % 2 == 0) {
                    fail(db.Exec(QStringLiteral("INSERT INTO T VALUES (?, ?)"), {t, n}));
                    continue;
                }
                const TQKSQLResult begun = db.BeginTransaction();
                fail(begun);
                if (!begun.IsOk())
                    continue;
                QSqlQuery prepared = db.PrepareQuery(QStringLiteral("INSERT INTO T VALUES (?, ?)"));
                prepared.addBindValue(t);
                prepared.addBindValue(n);
                fail(db.EndTransaction(TQKSQLBase::ExecQuery(prepared)));
            }
        });
    }
    std::thread reader([&] {
        TQKSQLite db(env.SQLiteProfile());
        fail(db.Open());
        do { // at least once, however late the reader starts
            fail(db.ExecFirst(QStringLiteral("SELECT COUNT(*) FROM T")));
        } while (writing);
    });
    for (std::thread &t : threads)
        t.join();
    writing = false;
    reader.join();
    EXPECT_EQ(failures, 0) << firstError.toStdString();

    TQKSQLite check(env.SQLiteProfile());
    ASSERT_TRUE(check.Open().IsOk());
    const QSqlRecord rows =
        check.ExecFirst(QStringLiteral("SELECT COUNT(*), COUNT(DISTINCT thread * 1000 + n) FROM T")).GetRecord();
    EXPECT_EQ(rows.value(0).toInt(), kThreads * kRounds);
    EXPECT_EQ(rows.value(1).toInt(), kThreads * kRounds);
}

namespace {

// Every lock wait of the process ends at a time a stop sets; each case puts
// the usual waits back.
class SQLiteWaitsEnd : public ::testing::Test
{
protected:
    void TearDown() override { TSQLiteWriteGate::WaitAsUsual(); }

    // Runs work on a thread of its own; done once it returned.
    template <typename TWork>
    void Start(TWork work)
    {
        m_thread = std::thread([this, work] {
            m_started = true;
            m_outcome = work();
            m_done = true;
        });
    }
    // Waits (bounded far below the waits' own 30 s) for the work's end.
    bool Ended()
    {
        const bool ended = QvTest::WaitUntil([&] { return m_done.load(); }, kSQLiteBusyTimeoutMs / 2);
        if (ended)
            m_thread.join();
        return ended;
    }
    ~SQLiteWaitsEnd() override
    {
        if (m_thread.joinable())
            m_thread.join();
    }

    std::thread m_thread;
    std::atomic<bool> m_started{false};
    std::atomic<bool> m_done{false};
    TQKSQLResult m_outcome;
};

} // namespace

TEST_F(SQLiteWaitsEnd, AWaiterAtTheGateLeavesTheLineWhenAllWaitsEnd)
{
    TSQLiteWriteGate gate;
    ASSERT_TRUE(gate.Acquire(0));
    Start([&] {
        const bool got = gate.Acquire(kSQLiteBusyTimeoutMs);
        if (got)
            gate.Release();
        return got ? TQKSQLResult::Success() : TQKSQLResult::Failure(QStringLiteral("timed out"));
    });
    ASSERT_TRUE(WaitForLine(gate, 1));
    TSQLiteWriteGate::EndAllWaitsAt(TSQLiteWriteGate::TClock::now());
    ASSERT_TRUE(Ended()) << "the waiter was not let go";
    EXPECT_FALSE(m_outcome.IsOk());
    EXPECT_EQ(gate.Waiting(), 0);
    // The holder keeps the gate; a free gate is still taken at once.
    EXPECT_TRUE(gate.HeldByCurrentThread());
    gate.Release();
    EXPECT_TRUE(gate.Acquire(0));
    gate.Release();
}

// A write of this program queued behind another connection of its own at the
// gate, and one that waits for another program's lock in SQLite's busy wait:
// both fail as "database is locked" once all waits end, set before they
// begin or while they wait; after WaitAsUsual a write waits for the lock
// again and succeeds once the other program lets go.
TEST_F(SQLiteWaitsEnd, WritesWaitingForTheFileFailAsLockedWhenAllWaitsEnd)
{
    TSqlTestEnv env;
    {
        TQKSQLite setup(env.SQLiteProfile());
        ASSERT_TRUE(setup.Open().IsOk());
        ASSERT_TRUE(setup.Exec(QStringLiteral("CREATE TABLE Info (heartbeat INTEGER)")).IsOk());
        ASSERT_TRUE(setup.Exec(QStringLiteral("INSERT INTO Info VALUES (1)")).IsOk());
    }
    const auto insert = [&] {
        TQKSQLite db(env.SQLiteProfile());
        const TQKSQLResult opened = db.Open();
        return opened.IsOk() ? db.Exec(QStringLiteral("INSERT INTO Info VALUES (2)")) : opened;
    };
    const auto beginTransaction = [&] {
        TQKSQLite db(env.SQLiteProfile());
        const TQKSQLResult opened = db.Open();
        return opened.IsOk() ? db.BeginTransaction() : opened;
    };

    // At the gate, held by another writer of this program.
    {
        TSQLiteWriteGate &gate = TSQLiteWriteGate::ForFile(env.SQLiteProfile().GetDatabaseName());
        ASSERT_TRUE(gate.Acquire(0));
        Start(insert);
        ASSERT_TRUE(WaitForLine(gate, 1));
        TSQLiteWriteGate::EndAllWaitsAt(TSQLiteWriteGate::TClock::now());
        ASSERT_TRUE(Ended()) << "the write queued at the gate was not let go";
        EXPECT_TRUE(m_outcome.GetErrorText().contains(QStringLiteral("locked"))) << m_outcome.GetErrorText().toStdString();
        gate.Release();
        TSQLiteWriteGate::WaitAsUsual();
    }

    // At SQLite's lock, held by another program.
    QvTest::TDatabaseLockHolder other(env.SQLiteProfile().GetDatabaseName());
    ASSERT_TRUE(other.Locked()) << other.Error().toStdString();
    for (const bool whileWaiting : {false, true}) {
        for (const bool inTransaction : {false, true}) {
            SCOPED_TRACE(std::string(whileWaiting ? "set while waiting" : "set before") +
                         (inTransaction ? ", transaction" : ", statement"));
            m_started = m_done = false;
            if (!whileWaiting)
                TSQLiteWriteGate::EndAllWaitsAt(TSQLiteWriteGate::TClock::now());
            if (inTransaction)
                Start(beginTransaction);
            else
                Start(insert);
            ASSERT_TRUE(QvTest::WaitUntil([&] { return m_started.load(); }));
            if (whileWaiting)
                TSQLiteWriteGate::EndAllWaitsAt(TSQLiteWriteGate::TClock::now());
            ASSERT_TRUE(Ended()) << "the write waiting for the other program's lock was not let go";
            EXPECT_FALSE(m_outcome.IsOk());
            EXPECT_TRUE(m_outcome.GetErrorText().contains(QStringLiteral("locked")))
                << m_outcome.GetErrorText().toStdString();
            EXPECT_TRUE(other.Holding());
            TSQLiteWriteGate::WaitAsUsual();
        }
    }

    m_started = m_done = false;
    Start(insert);
    ASSERT_TRUE(QvTest::WaitUntil([&] { return m_started.load(); }));
    ASSERT_TRUE(other.Release());
    ASSERT_TRUE(Ended());
    EXPECT_TRUE(m_outcome.IsOk()) << m_outcome.GetErrorText().toStdString();
}
