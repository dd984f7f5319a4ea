// Connection objects: names that never collide with a live connection (also
// across the counter's wrap and from many threads), set-up errors, objects
// that must fail every call cleanly, result records, table definitions and
// row containers.
#include "foundation/sql/sqldummy.h"
#include "foundation/sql/sqlite.h"
#include "foundation/sql/sqlms.h"
#include "tests/foundation/sql/sqltestenv.h"

#include <QSqlDatabase>
#include <QSqlField>
#include <QSqlRecord>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

using namespace Quorvel::Database;

/* Names */

TEST(SQLConnectionNames, NamesAreTheProfileNameOrTQKSQLAndACounter)
{
    // Declared before the connections, so it is destroyed after them: they close before the folder
    // with their files is removed and before the key file setting is restored.
    TSqlTestEnv env;
    TQKSQLBase::SetNextConnectionNumber(0);
    std::vector<std::unique_ptr<TQKSQLite>> named;
    for (int i = 0; i < 3; ++i)
        named.push_back(std::make_unique<TQKSQLite>(env.SQLiteProfile(QStringLiteral("qvs.db"),
                                                                      QStringLiteral("Server Default"))));
    EXPECT_EQ(named[0]->GetConnectionName(), QStringLiteral("Server Default0"));
    EXPECT_EQ(named[1]->GetConnectionName(), QStringLiteral("Server Default1"));
    EXPECT_EQ(named[2]->GetConnectionName(), QStringLiteral("Server Default2"));

    // The three "Server Default" objects are still alive, yet the numbers start at 0 again below.
    // A name is taken only when the whole text matches, so "TQKSQL0" is free beside "Server
    // Default0".
    TQKSQLBase::SetNextConnectionNumber(0);
    TQKSQLite a(env.SQLiteProfile()), b(env.SQLiteProfile()), c(env.SQLiteProfile());
    EXPECT_EQ(a.GetConnectionName(), QStringLiteral("TQKSQL0"));
    EXPECT_EQ(b.GetConnectionName(), QStringLiteral("TQKSQL1"));
    EXPECT_EQ(c.GetConnectionName(), QStringLiteral("TQKSQL2"));

    // The greatest number. After it the counter goes on at 0, finds TQKSQL0 to TQKSQL2 held by a,
    // b and c, and stops at 3.
    TQKSQLBase::SetNextConnectionNumber(999999);
    TQKSQLite last(env.SQLiteProfile()), wrapped(env.SQLiteProfile());
    EXPECT_EQ(last.GetConnectionName(), QStringLiteral("TQKSQL999999"));
    EXPECT_EQ(wrapped.GetConnectionName(), QStringLiteral("TQKSQL3")); // 0..2 are live
}

TEST(SQLConnectionNames, FailedSetUpStillTakesANumber)
{
    TSqlTestEnv env;
    TQKSQLBase::SetNextConnectionNumber(500);
    // An empty profile names no database type, so set-up fails, but the number 500 is used up and
    // the next object gets 501.
    TQKSQLite unknown(TQKSQLSettings{});
    EXPECT_EQ(unknown.GetConnectionName(), QStringLiteral("TQKSQL500"));
    EXPECT_EQ(unknown.GetSetupError(), QStringLiteral("No database selected"));
    TQKSQLite next(env.SQLiteProfile());
    EXPECT_EQ(next.GetConnectionName(), QStringLiteral("TQKSQL501"));

    TQKSQLSettings noName = env.SQLiteProfile();
    noName.SetDatabaseName(QString());
    TQKSQLite empty(noName);
    EXPECT_EQ(empty.GetSetupError(), QStringLiteral("Database name cannot be empty"));
    // SetSettings hands the set-up error back as a result. No statement was run, so its query
    // stays empty.
    const TQKSQLResult r = empty.SetSettings(noName);
    EXPECT_EQ(r.GetErrorText(), QStringLiteral("Database name cannot be empty"));
    EXPECT_TRUE(r.GetQuery().isEmpty());
}

// Regression: after the counter wrapped, a new connection took the name of a
// long-lived one, and Qt replaced (and so killed) the older connection.
TEST(SQLConnectionNames, ANameStillInUseIsSkippedAndTheOlderConnectionKeepsWorking)
{
    TSqlTestEnv env;
    // Made before the counter is set, so that the number it takes does not disturb the 5 expected
    // for keep.
    TQKSQLite failed(TQKSQLSettings{});
    TQKSQLBase::SetNextConnectionNumber(5);
    TQKSQLite keep(env.SQLiteProfile(QStringLiteral("qvs.db"), QStringLiteral("Keep")));
    ASSERT_EQ(keep.GetConnectionName(), QStringLiteral("Keep5"));
    ASSERT_TRUE(keep.Open().IsOk());

    TQKSQLSettings failedProfile;
    failedProfile.SetConnectionName(QStringLiteral("Keep"));
    failed.SetSettings(failedProfile); // takes Keep6 without registering it
    ASSERT_EQ(failed.GetConnectionName(), QStringLiteral("Keep6"));

    QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("Keep7")); // someone else's

    // From 5 again, the new object has to pass Keep5, which is open, Keep6, which an object holds
    // without a registration in Qt, and Keep7, which is registered outside these classes. Keep8 is
    // the first free one.
    TQKSQLBase::SetNextConnectionNumber(5);
    {
        TQKSQLite newer(env.SQLiteProfile(QStringLiteral("qvs.db"), QStringLiteral("Keep")));
        EXPECT_EQ(newer.GetConnectionName(), QStringLiteral("Keep8"));
        ASSERT_TRUE(newer.Open().IsOk());
        EXPECT_TRUE(keep.CheckConnection().IsOk());
    }
    // Destroying objects never removes a registration they did not make.
    EXPECT_TRUE(keep.CheckConnection().IsOk());
    TQKSQLBase::SetNextConnectionNumber(6);
    {
        TQKSQLite reuse(env.SQLiteProfile(QStringLiteral("qvs.db"), QStringLiteral("Keep")));
        // Keep8 was given back when newer was destroyed, so it may be used again; 6 and 7 are
        // still taken.
        EXPECT_EQ(reuse.GetConnectionName(), QStringLiteral("Keep8"));
    }
    // Gives up the name Keep6, which this object never registered. Names that belong to others
    // must stay registered.
    failed.SetSettings(TQKSQLSettings{});
    EXPECT_TRUE(QSqlDatabase::contains(QStringLiteral("Keep7")));
    EXPECT_TRUE(QSqlDatabase::contains(QStringLiteral("Keep5")));
    EXPECT_TRUE(keep.CheckConnection().IsOk());
    // Qt's list of connections belongs to the whole process, so the one added here by hand is
    // taken out again for the tests that follow.
    QSqlDatabase::removeDatabase(QStringLiteral("Keep7"));
}

TEST(SQLConnectionNames, EightThreadsNeverShareALiveNameAcrossTheWrap)
{
    TSqlTestEnv env;
    const TQKSQLSettings profile = env.SQLiteProfile(QStringLiteral("shared.db"), QStringLiteral("Worker"));
    TQKSQLBase::SetNextConnectionNumber(999960);
    TQKSQLite longLived(profile);
    ASSERT_EQ(longLived.GetConnectionName(), QStringLiteral("Worker999960"));
    ASSERT_TRUE(longLived.Open().IsOk());
    ASSERT_TRUE(longLived.Exec(QStringLiteral("CREATE TABLE T (a INTEGER)")).IsOk());
    // The threads make 8 times 120, that is 960 objects. Starting at 999900 they reach the
    // long-lived 999960 after 60 numbers and the wrap after 100, so both are met in each run.
    TQKSQLBase::SetNextConnectionNumber(999900);

    std::mutex liveLock;
    std::set<QString> live;
    std::atomic<int> collisions{0}, failures{0}, wrappedNames{0};
    auto worker = [&]() {
        for (int i = 0; i < 120; ++i) {
            // Made, used and destroyed in one thread, because Qt allows a connection to be used
            // only from the thread that created it.
            auto db = std::make_unique<TQKSQLite>(profile);
            const QString name = db->GetConnectionName();
            {
                std::lock_guard<std::mutex> guard(liveLock);
                if (!live.insert(name).second || name == longLived.GetConnectionName())
                    ++collisions;
            }
            // "Worker999" has nine characters, so a shorter name has a number of one or two
            // digits. Before the wrap the numbers have six digits, so such a name proves that the
            // counter went round.
            if (name.size() < QStringLiteral("Worker999").size())
                ++wrappedNames;
            if (!db->Open().IsOk() || !db->ExecFirst(QStringLiteral("SELECT 1")).IsOk())
                ++failures;
            {
                std::lock_guard<std::mutex> guard(liveLock);
                // Taken out while db is still alive. Were it done after the destruction, another
                // thread could get the freed name first and be counted as a collision that never
                // was.
                live.erase(name);
            }
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back(worker);
    // The threads use the locals of this test by reference, so all must end before the counts are
    // read and those locals go away.
    for (auto &thread : threads)
        thread.join();

    EXPECT_EQ(collisions.load(), 0);
    EXPECT_EQ(failures.load(), 0);
    EXPECT_GT(wrappedNames.load(), 0); // the run did cross the wrap
    EXPECT_TRUE(longLived.Exec(QStringLiteral("INSERT INTO T VALUES (1)")).IsOk());
    EXPECT_TRUE(QSqlDatabase::contains(longLived.GetConnectionName()));
}

/* Objects without a usable database */

TEST(SQLConnectionUnusable, DummyAndUnknownProfilesFailEveryCallWithAClearError)
{
    TSqlTestEnv env;
    TQKSQLSettings unknown;
    // Has a file name but no type. The name is there so that a file made by mistake could be found
    // by the check after the loop.
    unknown.SetDatabaseName(env.Path(QStringLiteral("never.db")));
    TQKSQLSettings sqliteProfile = env.SQLiteProfile(QStringLiteral("never.db"));

    std::vector<std::unique_ptr<TQKSQLBase>> objects;
    objects.push_back(std::make_unique<TQKSQLDummy>(unknown));
    // A profile that would work for SQLite: the dummy has to refuse it as well.
    objects.push_back(std::make_unique<TQKSQLDummy>(sqliteProfile));
    objects.push_back(std::make_unique<TQKSQLite>(unknown));
    objects.push_back(std::make_unique<TQKSQLMS>(unknown));

    for (auto &db : objects) {
        SCOPED_TRACE(db->GetConnectionName().toStdString());
        TQKSQLFieldList fields;
        fields.FindOrAdd(QStringLiteral("a")) = QStringLiteral("1");
        TQKSQLResult ok;
        // A successful work result sends EndTransaction to its commit branch; the rollback branch
        // is reached by a failed one.
        ok.SetResult(true);
        const std::function<TQKSQLResult()> calls[] = {
            [&] { return db->Open(); },
            [&] { return db->EnsureOpen(); },
            [&] { return db->CheckConnection(); },
            [&] { return db->Exec(QStringLiteral("SELECT 1")); },
            [&] { return db->ExecFirst(QStringLiteral("SELECT 1")); },
            [&] { return db->ExecModify(QStringLiteral("SELECT 1")); },
            [&] { return db->BeginTransaction(); },
            [&] { return db->CommitTransaction(); },
            [&] { return db->RollbackTransaction(); },
            [&] { return db->EndTransaction(ok); },
            [&] { return db->SetForeignKeysEnabled(true); },
            [&] { return db->ValueExists(QStringLiteral("T"), QStringLiteral("a"), QStringLiteral("1")); },
            [&] { return db->InsertOrUpdate(QStringLiteral("T"), fields, QStringLiteral("id"),
                                            QStringLiteral("1"), true); },
            [&] { return db->AddColumn(QStringLiteral("T"), TQKSQLColumn(QStringLiteral("b"), 0)); },
            [&] { return db->DropTable(QStringLiteral("T")); },
            [&] { return db->RenameTable(QStringLiteral("T"), QStringLiteral("U")); },
            [&] { return db->CopyTable(QStringLiteral("T"), QStringLiteral("U")); },
            [&] { return db->TableExists(QStringLiteral("T")); },
            [&] { return db->CreateTable(TQKSQLTable(QStringLiteral("T"))); },
        };
        for (size_t i = 0; i < sizeof(calls) / sizeof(calls[0]); ++i) {
            const TQKSQLResult r = calls[i]();
            EXPECT_FALSE(r.IsOk()) << "call " << i;
            EXPECT_FALSE(r.GetErrorText().isEmpty()) << "call " << i;
        }
        EXPECT_EQ(db->Open().GetErrorText(), QStringLiteral("No database selected"));
        EXPECT_FALSE(db->IsOpen());
        EXPECT_TRUE(db->GetTableColumnNames(QStringLiteral("T")).isEmpty());
    }
    EXPECT_FALSE(QFile::exists(env.Path(QStringLiteral("never.db"))));

    TQKSQLDummy dummy(unknown);
    EXPECT_EQ(dummy.ValueExists(QStringLiteral("T"), QStringLiteral("a"), QStringLiteral("1")).GetErrorText(),
              QStringLiteral("Base class function does nothing"));
    EXPECT_EQ(dummy.SetForeignKeysEnabled(false).GetErrorText(),
              QStringLiteral("Base class function does nothing"));
    EXPECT_TRUE(dummy.MakeCreateTableSQL(TQKSQLTable(QStringLiteral("T"))).isEmpty());
    for (int type : {-1, 0, 5, 9, 11})
        EXPECT_TRUE(dummy.GetColumnTypeName(type, 10).isEmpty());
    EXPECT_TRUE(dummy.GetConstraintKeyword(1).isEmpty());
    EXPECT_TRUE(dummy.MakeLimitClause(10, 20).isEmpty());
    // Action names do not come from the dialect alone: the dummy answers here although its type,
    // constraint and limit texts are empty.
    EXPECT_EQ(dummy.GetForeignKeyActionName(1), QStringLiteral("SET NULL"));
}

TEST(SQLConnectionUnusable, ReplacingTheProfileMakesAnObjectUsableAgain)
{
    TSqlTestEnv env;
    TQKSQLite db(TQKSQLSettings{});
    EXPECT_FALSE(db.Open().IsOk());
    const QString before = db.GetConnectionName();
    ASSERT_TRUE(db.SetSettings(env.SQLiteProfile()).IsOk());
    // A new profile means a new name with a new number, so nothing may hold on to the old name
    // across SetSettings.
    EXPECT_NE(db.GetConnectionName(), before);
    EXPECT_TRUE(db.GetSetupError().isEmpty());
    ASSERT_TRUE(db.Open().IsOk());
    EXPECT_TRUE(db.CheckConnection().IsOk());
    EXPECT_EQ(db.GetSettings(), env.SQLiteProfile());
}

/* Result records */

TEST(SQLResult, SetErrorDropsARepeatedSecondHalf)
{
    // When the second half of a text repeats the first, the repeat is cut. With an odd length the
    // middle character is kept: 35 characters make two halves of 17 around a blank, and 18
    // characters stay. Two equal halves without a middle, "abab", leave "ab".
    const struct {
        const char *in;
        const char *out;
    } cases[] = {
        {"Driver not loaded Driver not loaded", "Driver not loaded "},
        {"abXab", "abX"},
        {"abab", "ab"},
        {"abcd", "abcd"},
        {"a", "a"},
        {"", ""},
    };
    for (const auto &c : cases) {
        TQKSQLResult r;
        // Both flags are set first, so that SetError is seen to clear them.
        r.SetResult(true);
        r.SetError(QString::fromLatin1(c.in), QStringLiteral("SELECT 1"));
        EXPECT_EQ(r.GetErrorText(), QString::fromLatin1(c.out)) << c.in;
        EXPECT_FALSE(r.GetSuccess());
        EXPECT_FALSE(r.GetResult());
        EXPECT_EQ(r.GetQuery(), QStringLiteral("SELECT 1"));
    }

    TQKSQLResult fresh;
    // Success means that the call worked and the result what it found; IsOk needs both. A new
    // record has neither, and SetResult(false) gives success without a result.
    EXPECT_FALSE(fresh.IsOk());
    EXPECT_FALSE(fresh.GetSuccess());
    fresh.SetResult(false);
    EXPECT_TRUE(fresh.GetSuccess());
    EXPECT_FALSE(fresh.IsOk());
    fresh.SetErrorText(QStringLiteral("ignored while successful"));
    EXPECT_TRUE(fresh.GetErrorText().isEmpty());
    fresh.SetError(QStringLiteral("first"), QString());
    fresh.SetErrorText(QStringLiteral("second"));
    EXPECT_EQ(fresh.GetErrorText(), QStringLiteral("second"));
}

/* Table definitions */

TEST(SQLTableDefinitions, ValidityOfColumnsAndKeys)
{
    // A VARCHAR needs a size above 0, while a text column passes with 0. A type number such as 42
    // passes too, as TypeInvalid is the one refused here; the SQLite dialect answers unknown types
    // with a marker text of its own.
    const struct {
        const char *name;
        int type;
        int size;
        bool valid;
    } columns[] = {
        {"serial", TQKSQLColumn::TypeVarchar, 10, true},
        {"serial", TQKSQLColumn::TypeVarchar, 0, false},
        {"note", TQKSQLColumn::TypeText, 0, true},
        {"count", TQKSQLColumn::TypeInt, 25, true},
        {"", TQKSQLColumn::TypeInt, 0, false},
        {"x", TQKSQLColumn::TypeInvalid, 0, false},
        {"x", 42, 0, true},
    };
    for (const auto &c : columns) {
        TQKSQLColumn column(QString::fromLatin1(c.name), c.type,
                            TQKSQLColumn::NotNull | TQKSQLColumn::Unique, c.size);
        EXPECT_EQ(column.IsValid(), c.valid) << c.name << " " << c.type << " " << c.size;
        column.Validate();
        EXPECT_EQ(column.IsValid(), c.valid);
    }
    EXPECT_FALSE(TQKSQLForeignKey(QStringLiteral("a"), QStringLiteral("T"), QString()).IsValid());
    EXPECT_TRUE(TQKSQLForeignKey(QStringLiteral("a"), QStringLiteral("T"), QStringLiteral("b"), 9, -3).IsValid());

    TQKSQLTable table(QStringLiteral("T"));
    EXPECT_TRUE(table.GetColumns().isEmpty());
    EXPECT_TRUE(table.GetPrimaryKeys().isEmpty());
    // An invalid column is stored all the same; it is reported when the statement text is built.
    table.AddColumn(TQKSQLColumn(QString(), TQKSQLColumn::TypeInt));
    EXPECT_EQ(table.GetColumns().size(), 1);
    TQKSQLTable copy = table;
    copy.AddColumn(TQKSQLColumn(QStringLiteral("b"), TQKSQLColumn::TypeInt));
    copy.SetPrimaryKeys({QStringLiteral("b")});
    EXPECT_EQ(table.GetColumns().size(), 1);
    EXPECT_TRUE(table.GetPrimaryKeys().isEmpty());
}

/* Row containers */

TEST(SQLRowContainers, ValueMapKeysAreLowerCasedAndFieldListMatchingDiffers)
{
    TQKSQLValueMap map;
    map.Insert(QStringLiteral("serial"), QStringLiteral("12345678"));
    map.Insert(QStringLiteral("Name"), QStringLiteral("a"));
    map.Insert(QStringLiteral("NAME"), QStringLiteral("b"));
    EXPECT_EQ(map.Value(QStringLiteral("SERIAL")), QStringLiteral("12345678"));
    EXPECT_EQ(map.Value(QStringLiteral("missing"), QStringLiteral("dflt")), QStringLiteral("dflt"));
    // Keys come back sorted, not in the order of insertion. "Name" and "NAME" fell together into
    // "name", and the later value "b" replaced "a".
    EXPECT_EQ(map.Keys(), (QStringList{"name", "serial"}));
    EXPECT_EQ(map.Value(QStringLiteral("name")), QStringLiteral("b"));

    QSqlRecord record;
    record.append(QSqlField(QStringLiteral("Zeta"), QVariant::String));
    record.append(QSqlField(QStringLiteral("alpha"), QVariant::Int));
    record.append(QSqlField(QStringLiteral("ALPHA"), QVariant::Int));
    record.setValue(0, QStringLiteral("z"));
    record.setValue(1, 1);
    record.setValue(2, 2);
    const TQKSQLValueMap fromRecord = TQKSQLBase::RecordToValueMap(record);
    EXPECT_EQ(fromRecord.Keys(), (QStringList{"alpha", "zeta"}));
    EXPECT_EQ(fromRecord.Value(QStringLiteral("alpha")), QStringLiteral("2"));

    TQKSQLFieldList fields = TQKSQLFieldList::FromRecord(record);
    EXPECT_EQ(fields.Names(), (QStringList{"Zeta", "alpha", "ALPHA"}));
    // FindOrAdd compares names with their case, so "zeta" is added as a fourth field beside
    // "Zeta". Remove ignores case and takes both away.
    fields.FindOrAdd(QStringLiteral("zeta")) = QStringLiteral("second");
    EXPECT_EQ(fields.size(), 4);
    fields.Remove(QStringLiteral("ZETA"));
    EXPECT_EQ(fields.Names(), (QStringList{"alpha", "ALPHA"}));

    record.setNull(0);
    // An SQL NULL becomes a QString that equals an empty one; the comparison cannot tell null from
    // empty.
    EXPECT_EQ(TQKSQLFieldList::FromRecord(record).first().second, QString());
    EXPECT_EQ(TQKSQLFieldList::FromValueMap(map).Names(), (QStringList{"name", "serial"}));
}
