// Database object against another program that holds the file's write lock
// (a child process): opening a current database writes nothing, so it
// succeeds while the lock is held, and what is missing is still made.
#include "data/database.h"
#include "tests/support/databaselockholder.h"
#include "tests/support/testdatabase.h"

#include <gtest/gtest.h>

using QvTest::RunSql;
using QvTest::Value;

TEST(DatabaseHeldLock, OpeningACurrentDatabaseTakesNoWriteLockAndWritesOnlyWhatIsMissing)
{
    QvTest::TDatabaseTestEnv env;
    const auto db = env.Open();
    ASSERT_TRUE(db->CreateOrUpgradeSchema().IsOk());
    Quorvel::Database::TQKSQLBase &backend = *db->GetBackend();
    ASSERT_TRUE(db->Initialise(true).IsOk());
    ASSERT_TRUE(db->SetRestrictUtility(true).IsOk());
    const QString path = env.Path(QStringLiteral("qvs.db"));
    {
        // Another program holds the write lock: every step of the server's
        // open still succeeds, because none of them has anything to write.
        QvTest::TDatabaseLockHolder holder(path);
        ASSERT_TRUE(holder.Locked()) << holder.Error().toStdString();
        const auto opened = env.Open();
        EXPECT_TRUE(opened->Initialise(true).IsOk());
        EXPECT_TRUE(opened->ResetDeviceStates().IsOk());
        EXPECT_TRUE(opened->SetRestrictUtility(true).IsOk());
        ASSERT_TRUE(holder.Release());
    }
    // What is missing is still made: an index, a device left online, the
    // flag and the journal mode.
    RunSql(backend, QStringLiteral("DROP INDEX DeviceLogs_DevicesID_Index"));
    RunSql(backend, QStringLiteral("INSERT INTO Devices (serial, connected, State) VALUES ('10000001', 1, 1)"));
    ASSERT_TRUE(db->SetRestrictUtility(false).IsOk());
    EXPECT_TRUE(db->Initialise(true).IsOk());
    EXPECT_EQ(Value(backend, QStringLiteral("SELECT count(*) FROM sqlite_master WHERE type='index' "
                                            "AND name='DeviceLogs_DevicesID_Index'")), "1");
    EXPECT_EQ(Value(backend, QStringLiteral("SELECT connected, State FROM Devices")), "0|0");
    EXPECT_TRUE(db->SetRestrictUtility(true).IsOk());
    EXPECT_EQ(Value(backend, QStringLiteral("SELECT restrictUtility FROM Info")), "1");
    EXPECT_EQ(Value(backend, QStringLiteral("PRAGMA journal_mode;")), "wal");
}
