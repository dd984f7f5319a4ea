// SQLite dialect and the dialect-neutral layer on real database files: opening
// with foreign keys, tables from definitions, column changes, rows by key,
// row maps, paging, exclusive transactions and the ends of a transaction,
// and the statements a connection keeps prepared.
#include "foundation/sql/sqlite.h"
#include "foundation/sql/sqliterows.h"
#include "tests/foundation/sql/sqltestenv.h"
#include "tests/support/testsupport.h"

#include <QDir>
#include <QSqlField>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace Quorvel::Database;

namespace {

// The parent table of these tests. Its single auto-incremented key becomes an inline key in
// SQLite, the unique Serial identifies rows by text, and Photo takes raw bytes.
TQKSQLTable DevicesTable()
{
    TQKSQLTable t(QStringLiteral("Devices"));
    t.AddColumn(TQKSQLColumn(QStringLiteral("DevicesID"), TQKSQLColumn::TypeInt,
                             TQKSQLColumn::NotNull | TQKSQLColumn::AutoIncrement));
    t.AddColumn(TQKSQLColumn(QStringLiteral("Serial"), TQKSQLColumn::TypeVarchar,
                             TQKSQLColumn::NotNull | TQKSQLColumn::Unique, 10));
    t.AddColumn(TQKSQLColumn(QStringLiteral("Name"), TQKSQLColumn::TypeText));
    t.AddColumn(TQKSQLColumn(QStringLiteral("Photo"), TQKSQLColumn::TypeBlob));
    t.SetPrimaryKeys({QStringLiteral("DevicesID")});
    return t;
}

// Child of DevicesTable: each log names a device by DevicesID. The two actions are given in the
// order delete, update, so deleting a device deletes its logs, while changing the key of a device
// that has logs is refused.
TQKSQLTable LogsTable()
{
    TQKSQLTable t(QStringLiteral("DeviceLogs"));
    t.AddColumn(TQKSQLColumn(QStringLiteral("DeviceLogsID"), TQKSQLColumn::TypeInt,
                             TQKSQLColumn::NotNull | TQKSQLColumn::AutoIncrement));
    t.AddColumn(TQKSQLColumn(QStringLiteral("DevicesID"), TQKSQLColumn::TypeInt,
                             TQKSQLColumn::NotNull));
    t.AddColumn(TQKSQLColumn(QStringLiteral("recordNo"), TQKSQLColumn::TypeInt));
    t.AddForeignKey(TQKSQLForeignKey(QStringLiteral("DevicesID"), QStringLiteral("Devices"),
                                     QStringLiteral("DevicesID"), TQKSQLForeignKey::Cascade,
                                     TQKSQLForeignKey::Restrict));
    t.SetPrimaryKeys({QStringLiteral("DeviceLogsID")});
    return t;
}

// Gives each test a database file of its own in a new folder, with m_db open on it. gtest builds a
// new fixture object per test, so no rows or settings pass from one test to the next.
class SQLiteFile : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_db = std::make_unique<TQKSQLite>(m_env.SQLiteProfile());
        // A fatal failure in SetUp keeps gtest from running the test body, so the tests can use
        // m_db without asking whether it is open.
        ASSERT_TRUE(m_db->Open().IsOk());
    }

    std::unique_ptr<TQKSQLite> SecondConnection()
    {
        auto other = std::make_unique<TQKSQLite>(m_env.SQLiteProfile());
        // EXPECT and not ASSERT, because ASSERT returns without a value and so cannot be used in a
        // function that returns one.
        EXPECT_TRUE(other->Open().IsOk());
        return other;
    }

    void CreateDevicesAndLogs()
    {
        // A failed ASSERT leaves this helper only; the test that called it goes on and then meets
        // its missing tables.
        ASSERT_TRUE(m_db->CreateTable(DevicesTable()).IsOk());
        ASSERT_TRUE(m_db->CreateTable(LogsTable()).IsOk());
    }

    qint64 CountRows(const QString &table)
    {
        // The table name is pasted in, as SQL cannot bind names, so callers pass fixed names.
        // COUNT gives one row even for an empty table, so a result that is not ok means an error.
        const TQKSQLResult r = m_db->ExecFirst(QStringLiteral("SELECT COUNT(*) FROM ") + table);
        EXPECT_TRUE(r.IsOk()) << r.GetErrorText().toStdString();
        return r.GetRecord().value(0).toLongLong();
    }

    TSqlTestEnv m_env;
    // Declared after m_env and so destroyed before it: the connection closes while its folder
    // still exists.
    std::unique_ptr<TQKSQLite> m_db;
};

} // namespace

/* Statement texts (each of them also runs in the tests below) */

TEST(SQLiteTexts, TypeNamesKeywordsAndPaging)
{
    TQKSQLite db(TQKSQLSettings{});
    // A VARCHAR without a size becomes VARCHAR(MAX). Numbers outside 0 to 9, on either side, give
    // a marker text rather than an empty name.
    const struct {
        int type;
        unsigned size;
        const char *name;
    } types[] = {
        {0, 0, "INTEGER"},  {1, 0, "INTEGER"}, {2, 0, "BOOLEAN"},     {3, 0, "REAL"},
        {4, 0, "TEXT"},     {5, 0, "VARCHAR(MAX)"}, {5, 600, "VARCHAR(600)"}, {6, 0, "BLOB"},
        {7, 0, "DATE"},     {8, 0, "TIME"},    {9, 0, "DATETIME"},
        {10, 0, "****UNKNOWN DATA TYPE****"}, {11, 0, "****UNKNOWN DATA TYPE****"},
        {-1, 0, "****UNKNOWN DATA TYPE****"},
    };
    for (const auto &t : types)
        EXPECT_EQ(db.GetColumnTypeName(t.type, t.size), QString::fromLatin1(t.name)) << t.type;

    // The blanks on both sides let the keywords be joined without separators, which is why the
    // expected statements below hold double blanks.
    EXPECT_EQ(db.GetConstraintKeyword(3), QStringLiteral(" NOT NULL "));
    EXPECT_EQ(db.GetConstraintKeyword(2), QStringLiteral(" UNIQUE "));
    EXPECT_EQ(db.GetConstraintKeyword(4), QStringLiteral(" AUTOINCREMENT "));
    EXPECT_EQ(db.GetConstraintKeyword(0), QString());
    EXPECT_EQ(db.GetForeignKeyActionName(0), QStringLiteral("RESTRICT"));
    EXPECT_EQ(db.GetForeignKeyActionName(3), QStringLiteral("CASCADE"));
    EXPECT_EQ(db.GetForeignKeyActionName(4), QString());
    EXPECT_EQ(db.GetForeignKeyActionName(-1), QString());
    // All low 16 bits but the one of value 2. SQLite cannot add a UNIQUE column with ALTER TABLE,
    // and the test of added columns shows that UNIQUE is dropped and NOT NULL is kept.
    EXPECT_EQ(db.GetAddColumnConstraintMask(), 0xfffd);

    // A negative number means not given, and 0 counts as given: limit 0 asks for no rows. SQLite
    // has no OFFSET without a LIMIT, so an offset alone, as in -5 and 0, gets the large limit
    // 999999.
    const struct {
        int limit, offset;
        const char *clause;
    } paging[] = {
        {0, -1, " LIMIT 0 "},
        {-5, 0, " LIMIT 999999  OFFSET 0 "},
        {10, -1, " LIMIT 10 "},
        {10, 20, " LIMIT 10  OFFSET 20 "},
        {-1, -1, ""},
    };
    for (const auto &p : paging) {
        EXPECT_EQ(db.MakeLimitClause(p.limit, p.offset), QString::fromLatin1(p.clause));
        EXPECT_EQ(db.MakeOrderedLimitClause(p.limit, p.offset, false), QString::fromLatin1(p.clause));
    }
    EXPECT_EQ(db.AppendLimitClause(QStringLiteral("SELECT a FROM T;"), 10, -1),
              QStringLiteral("SELECT a FROM T LIMIT 10 ;"));
}

TEST(SQLiteTexts, CreateTableText)
{
    TQKSQLite db(TQKSQLSettings{});
    TQKSQLTable t(QStringLiteral("T"));
    t.AddColumn(TQKSQLColumn(QStringLiteral("id"), TQKSQLColumn::TypeBigInt,
                             TQKSQLColumn::NotNull | TQKSQLColumn::AutoIncrement));
    t.AddColumn(TQKSQLColumn(QStringLiteral("name"), TQKSQLColumn::TypeVarchar,
                             TQKSQLColumn::Unique, 10));
    t.SetPrimaryKeys({QStringLiteral("ID")}); // differs in case only: still the inline key
    // SQLite allows AUTOINCREMENT only on a column declared INTEGER PRIMARY KEY. That is why the
    // big integer is written INTEGER and the key stands at the column, with no PRIMARY KEY clause
    // after the columns.
    EXPECT_EQ(db.MakeCreateTableSQL(t),
              QStringLiteral("CREATE TABLE T (id INTEGER NOT NULL   PRIMARY KEY AUTOINCREMENT ,"
                             "name VARCHAR(10) UNIQUE   );"));

    TQKSQLTable composite(QStringLiteral("DeviceLocations"));
    composite.AddColumn(TQKSQLColumn(QStringLiteral("DevicesID"), TQKSQLColumn::TypeInt));
    // The default and the extra text are SQL already and go in as they are, so a text default has
    // to bring its own quotes.
    composite.AddColumn(TQKSQLColumn(QStringLiteral("LocationID"), TQKSQLColumn::TypeInt, 0, 0,
                                     QStringLiteral("'0.05'"), QStringLiteral("CHECK (LocationID > 0)")));
    composite.SetPrimaryKeys({QStringLiteral("DevicesID"), QStringLiteral("LocationID")});
    composite.AddForeignKey(TQKSQLForeignKey(QStringLiteral("DevicesID"), QStringLiteral("Devices"),
                                             QStringLiteral("DevicesID"), 3, 1));
    // Two key columns cannot be declared at one column, so the key becomes a clause of its own.
    // The actions 3 and 1 read as CASCADE on delete and SET NULL on update.
    EXPECT_EQ(db.MakeCreateTableSQL(composite),
              QStringLiteral("CREATE TABLE DeviceLocations (DevicesID INTEGER   ,"
                             "LocationID INTEGER  DEFAULT '0.05'  CHECK (LocationID > 0) "
                             ", PRIMARY KEY (DevicesID, LocationID) "
                             ",FOREIGN KEY (DevicesID) REFERENCES Devices (DevicesID) "
                             "ON DELETE CASCADE ON UPDATE SET NULL );"));

    TQKSQLTable noMatch(QStringLiteral("N"));
    noMatch.AddColumn(TQKSQLColumn(QStringLiteral("a"), TQKSQLColumn::TypeInt));
    noMatch.SetPrimaryKeys({QStringLiteral("b")});
    EXPECT_EQ(db.MakeCreateTableSQL(noMatch), QStringLiteral("CREATE TABLE N (a INTEGER   );"));

    TQKSQLTable badColumn(QStringLiteral("B"));
    badColumn.AddColumn(TQKSQLColumn(QStringLiteral("good"), TQKSQLColumn::TypeInt));
    badColumn.AddColumn(TQKSQLColumn(QStringLiteral("bad"), TQKSQLColumn::TypeVarchar, 0, 0));
    // The message takes the place of the whole statement, good columns included. It comes back as
    // plain text just as a statement would, so the caller has to tell the two apart.
    EXPECT_EQ(db.MakeCreateTableSQL(badColumn), QStringLiteral("Invalid column: bad"));

    TQKSQLTable badKey(QStringLiteral("K"));
    badKey.AddColumn(TQKSQLColumn(QStringLiteral("a"), TQKSQLColumn::TypeInt));
    badKey.AddForeignKey(TQKSQLForeignKey(QStringLiteral("a"), QStringLiteral("X"), QString()));
    EXPECT_EQ(db.MakeCreateTableSQL(badKey), QStringLiteral("Invalid foreign key: a"));

    EXPECT_EQ(db.MakeCreateTableSQL(TQKSQLTable(QStringLiteral("E"))), QStringLiteral("CREATE TABLE E ("));
}

TEST(SQLiteTexts, NamesThatAreNotPlainIdentifiersNeverReachTheText)
{
    TQKSQLite db(TQKSQLSettings{});
    TQKSQLTable t(QStringLiteral("T; DROP TABLE Devices"));
    t.AddColumn(TQKSQLColumn(QStringLiteral("a"), TQKSQLColumn::TypeInt));
    EXPECT_TRUE(db.MakeCreateTableSQL(t).startsWith(QStringLiteral("Invalid table name: ")));
    // The message may quote the name but no semicolon, so even if it were run it could not begin a
    // second statement.
    EXPECT_FALSE(db.MakeCreateTableSQL(t).contains(QLatin1Char(';')));
    TQKSQLTable c(QStringLiteral("T"));
    c.AddColumn(TQKSQLColumn(QStringLiteral("a INTEGER); DROP TABLE Devices; --"),
                             TQKSQLColumn::TypeInt));
    EXPECT_TRUE(db.MakeCreateTableSQL(c).startsWith(QStringLiteral("Invalid column: ")));
    EXPECT_FALSE(db.MakeCreateTableSQL(c).contains(QLatin1Char(';')));
    // Here a refusal is an empty list and not a message, so there is nothing to run.
    EXPECT_TRUE(db.MakeAddColumnSQL(QStringLiteral("T"),
                                    TQKSQLColumn(QStringLiteral("x'"), TQKSQLColumn::TypeInt))
                    .isEmpty());
}

/* Real files */

TEST_F(SQLiteFile, OpenSwitchesForeignKeysOnForEveryConnection)
{
    CreateDevicesAndLogs();
    // SQLite keeps this setting per connection and not in the file, so it must be switched on at
    // each open.
    EXPECT_EQ(m_db->ExecFirst(QStringLiteral("PRAGMA foreign_keys")).GetRecord().value(0).toInt(), 1);
    const TQKSQLResult orphan = m_db->Exec(
        QStringLiteral("INSERT INTO DeviceLogs (DevicesID, recordNo) VALUES (?, ?)"), {42, 1});
    EXPECT_FALSE(orphan.IsOk());
    EXPECT_TRUE(orphan.GetErrorText().contains(QStringLiteral("FOREIGN KEY")))
        << orphan.GetErrorText().toStdString();
    EXPECT_FALSE(orphan.GetQuery().isEmpty());

    m_db->Close();
    EXPECT_FALSE(m_db->IsOpen());
    EXPECT_FALSE(m_db->CheckConnection().IsOk());
    EXPECT_EQ(m_db->CheckConnection().GetErrorText(), QStringLiteral("Database Connection is inactive"));
    // Opens the closed connection again. The new handle starts from SQLite's own defaults, so the
    // setting is read once more.
    ASSERT_TRUE(m_db->EnsureOpen().IsOk());
    EXPECT_EQ(m_db->ExecFirst(QStringLiteral("PRAGMA foreign_keys")).GetRecord().value(0).toInt(), 1);
    EXPECT_TRUE(m_db->CheckConnection().IsOk());

    ASSERT_TRUE(m_db->SetForeignKeysEnabled(false).IsOk());
    EXPECT_TRUE(m_db->Exec(QStringLiteral("INSERT INTO DeviceLogs (DevicesID) VALUES (?)"), {42}).IsOk());
}

// The library's count of the memory it holds takes one lock of the whole
// process at every allocation of every connection; the program turns it off
// before its first connection opens, and it stays off for every connection
// after, whatever they allocate.
TEST_F(SQLiteFile, ConnectionsAllocateWithoutTheLibrarysProcessWideMemoryCount)
{
    CreateDevicesAndLogs();
    // A second connection and 50 names of 500 characters make sure that there is memory to be
    // counted if the count were on.
    std::unique_ptr<TQKSQLite> other = SecondConnection();
    for (int i = 0; i < 50; ++i)
        ASSERT_TRUE(m_db->Exec(QStringLiteral("INSERT INTO Devices (Serial, Name) VALUES (?, ?)"),
                               {QString::number(1000 + i), QString(500, QLatin1Char('n'))})
                        .IsOk());
    EXPECT_EQ(other->ExecFirst(QStringLiteral("SELECT COUNT(*) FROM Devices")).GetRecord().value(0).toInt(), 50);
    EXPECT_EQ(sqlite3_memory_used(), 0) << "the library counts its memory under its process-wide lock";
    // This option can be set only before the library starts. SQLITE_MISUSE says that it has
    // started, so the call changes nothing and the count stays off for the tests that follow.
    EXPECT_EQ(sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 1), SQLITE_MISUSE) << "the library was not started yet";
}

TEST_F(SQLiteFile, RememberedValuesLastOnlyWhileTheFileStaysAsItWas)
{
    ASSERT_TRUE(m_db->Exec(QStringLiteral("CREATE TABLE T (x)")).IsOk());
    auto other = SecondConnection();
    // Each change that may give a kept value another answer.
    const struct
    {
        const char *change;
        std::function<void()> make;
    } changes[] = {
        {"another connection commits a row", [&] { ASSERT_TRUE(other->Exec(QStringLiteral("INSERT INTO T VALUES (1)")).IsOk()); }},
        {"another connection makes a table", [&] { ASSERT_TRUE(other->Exec(QStringLiteral("CREATE TABLE U (y)")).IsOk()); }},
        {"this connection writes", [&] { ASSERT_TRUE(m_db->Exec(QStringLiteral("UPDATE T SET x = 2")).IsOk()); }},
        {"this connection makes an index", [&] { ASSERT_TRUE(m_db->Exec(QStringLiteral("CREATE INDEX T_x ON T (x)")).IsOk()); }},
        {"the connection opens again", [&] { m_db->Close(); ASSERT_TRUE(m_db->Open().IsOk()); }},
    };
    // The changes build on each other: each round starts from the file as the rounds before left
    // it. FileState is taken anew, so that the value of this round is kept under the present
    // state.
    for (const auto &c : changes) {
        const QByteArray before = m_db->FileState();
        ASSERT_FALSE(before.isEmpty());
        // The state goes in with the value: a caller takes it before reading, and Remember keeps
        // the value if the file is still in that state.
        m_db->Remember(QStringLiteral("plan"), QStringLiteral("kept"), before);
        // Reads, of this connection or another, change nothing.
        ASSERT_TRUE(m_db->ExecFirst(QStringLiteral("SELECT COUNT(*) FROM T")).IsOk());
        ASSERT_TRUE(other->ExecFirst(QStringLiteral("SELECT COUNT(*) FROM T")).IsOk());
        EXPECT_EQ(m_db->GetRemembered(QStringLiteral("plan")).toString(), QStringLiteral("kept")) << c.change;
        // An unknown key answers with an invalid QVariant, the same as a value that has lapsed; in
        // both cases the value has to be built again.
        EXPECT_FALSE(m_db->GetRemembered(QStringLiteral("other")).isValid());
        c.make();
        EXPECT_FALSE(m_db->GetRemembered(QStringLiteral("plan")).isValid()) << c.change;
        // A value whose build began before the change and ended after it
        // (its reads may or may not have seen it) is never kept: it was
        // kept under the state after the change, as one that saw it.
        m_db->Remember(QStringLiteral("built meanwhile"), QStringLiteral("stale"), before);
        EXPECT_FALSE(m_db->GetRemembered(QStringLiteral("built meanwhile")).isValid()) << c.change;
    }
}

TEST_F(SQLiteFile, RememberedValuesBeyondTheBoundPushOutOnlyTheOneUsedLongestAgo)
{
    // A value asked for on every request (a search's column values) while
    // one new value comes per request (each page's statements).
    m_db->Remember(QStringLiteral("values"), 1, m_db->FileState());
    m_db->Remember(QStringLiteral("plan"), 2, m_db->FileState());
    for (int page = 0; page < 200; ++page) {
        // Asking counts as use. It makes "values" newer than the page stored the round before, so
        // that 200 new keys never push it out.
        ASSERT_EQ(m_db->GetRemembered(QStringLiteral("values")).toInt(), 1) << "page " << page;
        m_db->Remember(QStringLiteral("page %1").arg(page), page, m_db->FileState());
    }
    // The newest 63 others stay; "plan", never asked for, went first.
    EXPECT_FALSE(m_db->GetRemembered(QStringLiteral("plan")).isValid());
    // The bound is 64 values: "values" and the pages 137 to 199. Page 136 was the last to be
    // pushed out.
    EXPECT_FALSE(m_db->GetRemembered(QStringLiteral("page 136")).isValid());
    for (int page = 137; page < 200; ++page)
        EXPECT_EQ(m_db->GetRemembered(QStringLiteral("page %1").arg(page)).toInt(), page);
    // Keeping a known key again takes no place of another.
    m_db->Remember(QStringLiteral("page 199"), -1, m_db->FileState());
    EXPECT_EQ(m_db->GetRemembered(QStringLiteral("page 199")).toInt(), -1);
    // The loop above used each page after "values", so "values" is now the oldest. Had the
    // repeated key taken a new place, this is the one that would be gone.
    EXPECT_EQ(m_db->GetRemembered(QStringLiteral("values")).toInt(), 1);
    EXPECT_EQ(m_db->GetRemembered(QStringLiteral("page 137")).toInt(), 137);
}

// Steps a lent statement to its end: its rows, columns joined with '|' and
// rows with ';' (NULL as "null"), or "error: <message>".
QString LentRows(TQKSQLite &db, const QString &sql, const QList<QVariant> &values = {})
{
    // The loan lasts to the end of this function, and its destructor gives the statement back on
    // each way out. Column texts belong to SQLite and are copied into QStrings before the next
    // step.
    const TSQLiteStatementLoan loan = db.LendStatement(sql, values);
    if (!loan.Get())
        return QStringLiteral("error: ") + loan.Error();
    QStringList rows;
    int rc;
    while ((rc = sqlite3_step(loan.Get())) == SQLITE_ROW) {
        QStringList columns;
        for (int c = 0; c < sqlite3_column_count(loan.Get()); ++c) {
            const auto *text = sqlite3_column_text(loan.Get(), c);
            columns << (text ? QString::fromUtf8(reinterpret_cast<const char *>(text)) : QStringLiteral("null"));
        }
        rows << columns.join(QLatin1Char('|'));
    }
    // Anything but SQLITE_DONE is an error in the middle of the rows. The text is read at once, as
    // the next call on this handle may replace it.
    if (rc != SQLITE_DONE)
        return QStringLiteral("error: ") + QString::fromUtf8(sqlite3_errmsg(db.GetNativeHandle()));
    return rows.join(QLatin1Char(';'));
}

// The same statement through Qt's driver, prepared afresh.
QString QtRows(TQKSQLite &db, const QString &sql, const QList<QVariant> &values = {})
{
    QSqlQuery query = db.PrepareQuery(sql);
    for (const QVariant &value : values)
        query.addBindValue(value);
    if (!query.exec())
        return QStringLiteral("error: ") + query.lastError().databaseText();
    QStringList rows;
    while (query.next()) {
        QStringList columns;
        for (int c = 0; c < query.record().count(); ++c)
            columns << (query.value(c).isNull() ? QStringLiteral("null") : query.value(c).toString());
        rows << columns.join(QLatin1Char('|'));
    }
    return rows.join(QLatin1Char(';'));
}

TEST_F(SQLiteFile, AKeptStatementGivesTheRowsOfTheFileAsItIsNow)
{
    ASSERT_TRUE(m_db->Exec(QStringLiteral("CREATE TABLE T (x TEXT, y INTEGER)")).IsOk());
    ASSERT_TRUE(m_db->Exec(QStringLiteral("INSERT INTO T VALUES ('apple', 1), ('banana', 2), ('cherry', 3)")).IsOk());
    auto other = SecondConnection();
    // Kept between the changes, planned with their values (a LIKE pattern
    // and a range bound are values SQLite plans with).
    const struct
    {
        QString sql;
        QList<QVariant> values;
    } statements[] = {
        {QStringLiteral("SELECT * FROM T ORDER BY 1"), {}},
        {QStringLiteral("SELECT x, y FROM T WHERE x LIKE ? ORDER BY x"), {QStringLiteral("b%")}},
        {QStringLiteral("SELECT x FROM T WHERE y >= ? ORDER BY y DESC"), {2}},
        {QStringLiteral("SELECT COUNT(*) FROM T WHERE x LIKE ? OR y = ?"), {QStringLiteral("%e%"), 2}},
    };
    const struct
    {
        const char *change;
        std::function<void()> make;
    } changes[] = {
        {"nothing", [] {}},
        {"another connection adds rows",
         [&] { ASSERT_TRUE(other->Exec(QStringLiteral("INSERT INTO T VALUES ('blueberry', 5), ('date', 2)")).IsOk()); }},
        {"this connection deletes rows", [&] { ASSERT_TRUE(m_db->Exec(QStringLiteral("DELETE FROM T WHERE y = 1")).IsOk()); }},
        {"another connection makes indexes",
         [&] {
             // LIKE ignores ASCII case, so SQLite can use an index for it when the index compares
             // without case too. This one may change the plan of the LIKE statements, and the next
             // that of the range on y.
             ASSERT_TRUE(other->Exec(QStringLiteral("CREATE INDEX T_x ON T (x COLLATE NOCASE)")).IsOk());
             ASSERT_TRUE(other->Exec(QStringLiteral("CREATE INDEX T_y ON T (y)")).IsOk());
         }},
        {"another connection drops an index", [&] { ASSERT_TRUE(other->Exec(QStringLiteral("DROP INDEX T_x")).IsOk()); }},
        {"this connection adds a column", [&] { ASSERT_TRUE(m_db->Exec(QStringLiteral("ALTER TABLE T ADD COLUMN z")).IsOk()); }},
        {"another connection makes the table anew with its columns swapped",
         [&] {
             ASSERT_TRUE(other->Exec(QStringLiteral("DROP TABLE T")).IsOk());
             // The same names in the other order: "SELECT *" has to give y before x from now on,
             // so a kept statement with the old columns would show. "b%" matches both beech and
             // Birch, as LIKE ignores case, and Birch sorts first by its capital.
             ASSERT_TRUE(other->Exec(QStringLiteral("CREATE TABLE T (y INTEGER, x TEXT)")).IsOk());
             ASSERT_TRUE(other->Exec(QStringLiteral("INSERT INTO T VALUES (7, 'beech'), (2, 'elm'), (9, 'Birch')")).IsOk());
         }},
        {"the connection opens again", [&] { m_db->Close(); ASSERT_TRUE(m_db->Open().IsOk()); }},
        {"the table is dropped", [&] { ASSERT_TRUE(other->Exec(QStringLiteral("DROP TABLE T")).IsOk()); }},
    };
    // The changes add up, so their order matters: the dropped table comes last, since no statement
    // works after it.
    for (const auto &c : changes) {
        c.make();
        for (const auto &s : statements) {
            // Twice: the second from what the connection kept.
            for (int use = 0; use < 2; ++use) {
                const QString expected = QtRows(*m_db, s.sql, s.values);
                const QString lent = LentRows(*m_db, s.sql, s.values);
                // After the drop both ways must fail. The driver's message tells no more than
                // that; the lent statement's message is checked for its cause.
                if (expected.startsWith(QLatin1String("error: ")))
                    EXPECT_TRUE(lent.startsWith(QLatin1String("error: no such table: T")))
                        << c.change << ": " << lent.toStdString();
                else
                    EXPECT_EQ(lent, expected) << c.change << ": " << s.sql.toStdString();
            }
        }
    }
}

TEST_F(SQLiteFile, AKeptStatementBindsEachValueAsTheDriverWould)
{
    // One statement lent again and again: each value must be bound as
    // itself, whatever was bound the time before.
    const QString sql = QStringLiteral("SELECT typeof(v), quote(v) FROM (SELECT ? AS v)");
    // The order of the cases matters: numbers, the same digits as text, NULL and an empty text
    // alternate on one kept statement, so a value bound by the kind of the one before would show
    // in typeof.
    const struct
    {
        QVariant value;
        const char *expected;
    } cases[] = {
        {1, "integer|1"},
        {QStringLiteral("1"), "text|'1'"},
        {1.0, "real|1.0"},
        {QStringLiteral("1"), "text|'1'"},
        {QVariant(QVariant::String), "null|NULL"},
        {QString(QLatin1String("")), "text|''"},
        {QVariant(QVariant::String), "null|NULL"},
        {QByteArray("1"), "blob|X'31'"},
        {true, "integer|1"},
        {QStringLiteral("\u00e9\"'"), "text|'\u00e9\"'''"},
        {qlonglong(1) << 40, "integer|1099511627776"},
        {1, "integer|1"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(LentRows(*m_db, sql, {c.value}).toStdString(), c.expected) << c.value.toString().toStdString();
        EXPECT_EQ(QtRows(*m_db, sql, {c.value}).toStdString(), c.expected) << c.value.toString().toStdString();
    }

    // Refused text and values: a clear error, and the statements kept
    // before still serve.
    EXPECT_EQ(LentRows(*m_db, QStringLiteral("SELEC 1")), QStringLiteral("error: near \"SELEC\": syntax error"));
    // The statement has one placeholder, so a second value is refused rather than dropped. The
    // next line lends the same statement again to show that it still works after the refusal.
    EXPECT_EQ(LentRows(*m_db, sql, {1, 2}), QStringLiteral("error: column index out of range"));
    EXPECT_EQ(LentRows(*m_db, sql, {2}), QStringLiteral("integer|2"));
    // Fewer values than before leave the rest unbound (NULL), as a fresh
    // statement has them.
    const QString two = QStringLiteral("SELECT quote(?), quote(?)");
    EXPECT_EQ(LentRows(*m_db, two, {1, 2}), QStringLiteral("1|2"));
    // Without clearing, the 2 of the loan before would still be bound and the row would read 3|2.
    EXPECT_EQ(LentRows(*m_db, two, {3}), QStringLiteral("3|NULL"));
}

TEST_F(SQLiteFile, RowsReadNativelyGiveEveryValueAsQtsDriverGivesIt)
{
    // Each column's text as TSQLiteRows gives it, plain or converted, is
    // what QVariant::toString gives for the driver's value, in UTF-8.
    const QString sql = QStringLiteral("SELECT ? AS value, 7 AS n");
    // Each storage class of SQLite, with the edges: NULL beside an empty text, a zero byte inside
    // a blob and at the start of a text, and a number that needs more than 32 bits.
    const QVariant values[] = {
        QVariant(QVariant::String), QStringLiteral(""), QStringLiteral("plain ASCII"), 42, -(qlonglong(1) << 40),
        2.5, 1e-7, QStringLiteral("caf\u00e9 \u65e5\u672c"), QByteArray("bl\0b", 4), true,
        QStringLiteral("\u0000 hidden"),
    };
    for (const QVariant &value : values) {
        QSqlQuery query = m_db->PrepareQuery(sql);
        query.addBindValue(value);
        ASSERT_TRUE(query.exec() && query.next()) << value.toString().toStdString();
        const QVariant driver = query.value(0);

        const TSQLiteStatementLoan loan = m_db->LendStatement(sql, {value});
        ASSERT_NE(loan.Get(), nullptr) << loan.Error().toStdString();
        TSQLiteRows rows(loan);
        ASSERT_EQ(rows.ColumnCount(), 2);
        EXPECT_EQ(rows.ColumnName(0), "value");
        ASSERT_TRUE(rows.Next());
        EXPECT_EQ(rows.DriverValue(0), driver) << driver.toString().toStdString();
        // Filled beforehand, so that a NULL has to clear it and a text has to replace it rather
        // than be added.
        QByteArray text = "left from before";
        rows.Text(0, text);
        EXPECT_EQ(text, driver.toString().toUtf8()) << driver.toString().toStdString();
        int size = -1;
        // PlainText may decline with a null pointer when a value needs converting, which is no
        // failure. When it answers, the length counts, because the bytes can hold a zero.
        if (const char *plain = rows.PlainText(0, size)) {
            EXPECT_EQ(QByteArray(plain, size), driver.toString().toUtf8());
        }
        int number = -1;
        EXPECT_TRUE(rows.Integer(1, number));
        EXPECT_EQ(number, 7);
        // Integer accepts what SQLite stores as an integer, which the driver gives as LongLong; a
        // bound true is among them. NULL, text, real and blob answer false.
        EXPECT_EQ(rows.Integer(0, number), driver.type() == QVariant::LongLong) << driver.toString().toStdString();
        EXPECT_FALSE(rows.Next());
    }
}

TEST_F(SQLiteFile, ARowReadAheadIsTheNextRowAndHiddenColumnsStayReadable)
{
    // A reply reads its first row before it writes any (to take a value
    // every row carries), then writes every row from the first.
    const struct
    {
        const char *sql;
        QList<int> ids;
    } cases[] = {
        {"SELECT x, x * 10 AS hidden FROM (SELECT 1 AS x UNION ALL SELECT 2) ORDER BY x", {1, 2}},
        {"SELECT 1 AS x, 10 AS hidden WHERE 0", {}},
    };
    for (const auto &c : cases) {
        const TSQLiteStatementLoan loan = m_db->LendStatement(QString::fromLatin1(c.sql), {});
        ASSERT_NE(loan.Get(), nullptr) << loan.Error().toStdString();
        TSQLiteRows rows(loan);
        // Hiding lowers ColumnCount from 2 to 1 but keeps the value in the row, so the index
        // ColumnCount() reaches the first hidden column.
        rows.HideLastColumns(1);
        EXPECT_EQ(rows.ColumnCount(), 1) << c.sql;
        int hidden = -1;
        // Moves to the first row without giving it out, and tells whether there is one. The query
        // with WHERE 0 covers the answer false.
        EXPECT_EQ(rows.StepAhead(), !c.ids.isEmpty()) << c.sql;
        if (!c.ids.isEmpty()) {
            EXPECT_TRUE(rows.Integer(rows.ColumnCount(), hidden));
            EXPECT_EQ(hidden, c.ids.first() * 10);
        }
        QList<int> read;
        // The first Next has to give the row read ahead. If that row were lost, 1 would be missing
        // from the list.
        for (int id = 0; rows.Next() && rows.Integer(0, id);)
            read << id;
        EXPECT_EQ(read, c.ids) << c.sql;
    }
}

TEST_F(SQLiteFile, AConnectionKeepsABoundedNumberOfStatementsAndLetsThemGoWhenItCloses)
{
    ASSERT_TRUE(m_db->Exec(QStringLiteral("CREATE TABLE T (x TEXT)")).IsOk());
    ASSERT_TRUE(m_db->Exec(QStringLiteral("INSERT INTO T VALUES ('abc'), ('abd'), ('xyz')")).IsOk());
    // The statements of the native handle whose text has the given start.
    const auto statementsOf = [this](const char *start) {
        int n = 0;
        sqlite3 *handle = m_db->GetNativeHandle();
        // Walks all statements SQLite holds for this handle, whoever prepared them, and so counts
        // from outside what the connection keeps. The start of the text sorts out the others.
        for (sqlite3_stmt *s = sqlite3_next_stmt(handle, nullptr); s; s = sqlite3_next_stmt(handle, s))
            n += qstrncmp(sqlite3_sql(s), start, qstrlen(start)) == 0 ? 1 : 0;
        return n;
    };
    // The number is part of the text and not a bound value, so each is a statement of its own and
    // takes its own place.
    const auto numbered = [](int i) { return QStringLiteral("SELECT 'kept', %1").arg(i); };
    for (int i = 0; i < kSQLiteMostKeptStatements + 10; ++i)
        ASSERT_EQ(LentRows(*m_db, numbered(i)), QStringLiteral("kept|%1").arg(i));
    EXPECT_EQ(statementsOf("SELECT 'kept'"), kSQLiteMostKeptStatements);

    // Lent again with the same value, a statement is neither prepared nor
    // planned again; another pattern plans it again.
    const QString like = QStringLiteral("SELECT x FROM T WHERE x LIKE ? ORDER BY x");
    const auto replans = [&](const QString &pattern, const char *rows) {
        const TSQLiteStatementLoan loan = m_db->LendStatement(like, {pattern});
        EXPECT_NE(loan.Get(), nullptr);
        QStringList read;
        while (loan.Get() && sqlite3_step(loan.Get()) == SQLITE_ROW)
            read << QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(loan.Get(), 0)));
        EXPECT_EQ(read.join(QLatin1Char(',')), QString::fromLatin1(rows)) << pattern.toStdString();
        // The last argument 0 leaves SQLite's counter running, so later numbers can be compared
        // with first, whatever first is. A null loan gives -1.
        return loan.Get() ? sqlite3_stmt_status(loan.Get(), SQLITE_STMTSTATUS_REPREPARE, 0) : -1;
    };
    const int first = replans(QStringLiteral("ab%"), "abc,abd");
    EXPECT_EQ(replans(QStringLiteral("ab%"), "abc,abd"), first);
    EXPECT_EQ(replans(QStringLiteral("ab%"), "abc,abd"), first);
    // SQLite uses the bound pattern when it plans a LIKE, so another pattern makes it prepare the
    // statement again. It does so inside the same statement, which keeps its place.
    EXPECT_GT(replans(QStringLiteral("x%"), "xyz"), first);
    EXPECT_EQ(statementsOf("SELECT x FROM T"), 1);
    // The newest numbered statements stayed; the oldest made room.
    EXPECT_EQ(statementsOf("SELECT 'kept'"), kSQLiteMostKeptStatements - 1);
    EXPECT_EQ(LentRows(*m_db, numbered(kSQLiteMostKeptStatements + 9)),
              QStringLiteral("kept|%1").arg(kSQLiteMostKeptStatements + 9));
    EXPECT_EQ(statementsOf("SELECT 'kept'"), kSQLiteMostKeptStatements - 1);

    // A loan still out when the connection closes: its statement goes with
    // the others, the connection closes cleanly and the loan ends quietly.
    TSQLiteStatementLoan open = m_db->LendStatement(like, {QStringLiteral("a%")});
    // Stopped on a row, so the statement is still running when the connection closes.
    // sqlite3_close refuses a handle that has statements left, so they have to be finalized first.
    ASSERT_EQ(sqlite3_step(open.Get()), SQLITE_ROW);
    m_db->Close();
    EXPECT_FALSE(m_db->GetDatabase()->lastError().isValid()) << m_db->GetDatabase()->lastError().text().toStdString();
    // The statement behind this loan is already gone, so ending must not touch it again.
    open.End();
    ASSERT_TRUE(m_db->Open().IsOk());
    // The new handle has no statements yet, and those kept for the old one must not be handed out
    // for it; the next line prepares its text anew.
    EXPECT_EQ(statementsOf("SELECT 'kept'"), 0);
    EXPECT_EQ(LentRows(*m_db, numbered(1)), QStringLiteral("kept|1"));
    // A connection made anew under another name lets its statements go too.
    ASSERT_TRUE(m_db->SetSettings(m_env.SQLiteProfile()).IsOk());
    ASSERT_TRUE(m_db->Open().IsOk());
    EXPECT_EQ(statementsOf("SELECT 'kept'"), 0);
    EXPECT_EQ(LentRows(*m_db, numbered(2)), QStringLiteral("kept|2"));
}

TEST_F(SQLiteFile, TablesFromDefinitionsExistWithTheirColumns)
{
    CreateDevicesAndLogs();
    EXPECT_TRUE(m_db->TableExists(QStringLiteral("devices")).IsOk());
    const TQKSQLResult missing = m_db->TableExists(QStringLiteral("Nope"));
    EXPECT_FALSE(missing.IsOk());
    EXPECT_EQ(missing.GetErrorText(), QStringLiteral("Table Nope not found"));
    EXPECT_EQ(m_db->GetTableColumnNames(QStringLiteral("Devices")),
              (QStringList{"DevicesID", "Serial", "Name", "Photo"}));
    EXPECT_TRUE(m_db->GetTableColumnNames(QStringLiteral("Devices)")).isEmpty());

    // The unique serial is enforced.
    EXPECT_TRUE(m_db->Exec(QStringLiteral("INSERT INTO Devices (Serial) VALUES (?)"), {"12345678"}).IsOk());
    EXPECT_FALSE(m_db->Exec(QStringLiteral("INSERT INTO Devices (Serial) VALUES (?)"), {"12345678"}).IsOk());

    // CreateTable is not conditional: a table that exists is an error, and the statement that
    // failed comes back with it.
    const TQKSQLResult again = m_db->CreateTable(DevicesTable());
    EXPECT_FALSE(again.IsOk());
    EXPECT_TRUE(again.GetQuery().startsWith(QStringLiteral("CREATE TABLE Devices (")));

    TQKSQLTable bad(QStringLiteral("Bad"));
    bad.AddColumn(TQKSQLColumn(QStringLiteral("x"), TQKSQLColumn::TypeInvalid));
    TQKSQLTable hostile(QStringLiteral("X (a INTEGER); DROP TABLE Devices; CREATE TABLE Y"));
    hostile.AddColumn(TQKSQLColumn(QStringLiteral("a"), TQKSQLColumn::TypeInt));
    // Neither the first nor the second statement inside the name may run: Devices is still there
    // and no table X was made.
    EXPECT_FALSE(m_db->CreateTable(hostile).IsOk());
    EXPECT_TRUE(m_db->TableExists(QStringLiteral("Devices")).IsOk());
    EXPECT_FALSE(m_db->TableExists(QStringLiteral("X")).IsOk());

    const TQKSQLResult invalid = m_db->CreateTable(bad);
    EXPECT_FALSE(invalid.IsOk());
    EXPECT_EQ(invalid.GetQuery(), QStringLiteral("Invalid column: x"));
}

TEST_F(SQLiteFile, AddedColumnsFillExistingRowsWithTheirDefault)
{
    CreateDevicesAndLogs();
    for (const char *serial : {"10000001", "10000002", "10000003"})
        ASSERT_TRUE(m_db->Exec(QStringLiteral("INSERT INTO Devices (Serial) VALUES (?)"), {serial}).IsOk());

    const TQKSQLColumn syncing(QStringLiteral("syncing"), TQKSQLColumn::TypeBool, 0, 0, QStringLiteral("0"));
    // Two statements. The first adds the column with its default, the second writes the default
    // into the rows that are already there. The default is SQL text, so 0 goes in without quotes.
    EXPECT_EQ(m_db->MakeAddColumnSQL(QStringLiteral("Devices"), syncing),
              (QStringList{"ALTER TABLE Devices ADD syncing BOOLEAN DEFAULT 0 ;",
                           "UPDATE Devices SET syncing = 0;"}));
    ASSERT_TRUE(m_db->AddColumn(QStringLiteral("Devices"), syncing).IsOk());
    EXPECT_EQ(m_db->ExecFirst(QStringLiteral("SELECT COUNT(*) FROM Devices WHERE syncing = 0"))
                  .GetRecord().value(0).toInt(), 3);

    // UNIQUE is masked out on SQLite; NOT NULL stays.
    const TQKSQLColumn deviceName(QStringLiteral("DeviceName"), TQKSQLColumn::TypeVarchar,
                                  TQKSQLColumn::NotNull | TQKSQLColumn::Unique, 100,
                                  QStringLiteral("'x'"));
    // SQLite takes a NOT NULL column for a table with rows if the default is not NULL, hence the
    // 'x'. The quotes are part of the default's text.
    EXPECT_EQ(m_db->MakeAddColumnSQL(QStringLiteral("Devices"), deviceName).first(),
              QStringLiteral("ALTER TABLE Devices ADD DeviceName VARCHAR(100)   NOT NULL  DEFAULT 'x' ;"));
    ASSERT_TRUE(m_db->AddColumn(QStringLiteral("Devices"), deviceName).IsOk());

    const TQKSQLColumn plain(QStringLiteral("note"), TQKSQLColumn::TypeText);
    EXPECT_EQ(m_db->MakeAddColumnSQL(QStringLiteral("Devices"), plain),
              QStringList{"ALTER TABLE Devices ADD note TEXT ;"});

    const TQKSQLColumn ref(QStringLiteral("LogRef"), TQKSQLColumn::TypeInt);
    // The key's own column name is not used, since REFERENCES stands directly at the new column.
    // Actions that are not given count as RESTRICT.
    const TQKSQLForeignKey key(QStringLiteral("ignored"), QStringLiteral("DeviceLogs"),
                               QStringLiteral("DeviceLogsID"));
    EXPECT_EQ(m_db->MakeAddColumnSQL(QStringLiteral("Devices"), ref, key).first(),
              QStringLiteral("ALTER TABLE Devices ADD LogRef INTEGER  REFERENCES DeviceLogs "
                             "(DeviceLogsID) ON DELETE RESTRICT ON UPDATE RESTRICT ;"));
    ASSERT_TRUE(m_db->AddColumn(QStringLiteral("Devices"), ref, key).IsOk());
    // No log 99 exists, so the update shows that the key added later is enforced on the old rows.
    EXPECT_FALSE(m_db->Exec(QStringLiteral("UPDATE Devices SET LogRef = 99")).IsOk());

    const TQKSQLResult missing = m_db->AddColumn(QStringLiteral("Missing"), syncing);
    EXPECT_FALSE(missing.IsOk());
    EXPECT_EQ(missing.GetQuery(), QStringLiteral("ALTER TABLE Missing ADD syncing BOOLEAN DEFAULT 0 ;"));

    const TQKSQLResult hostile = m_db->AddColumn(QStringLiteral("Devices; DROP TABLE Devices"), plain);
    EXPECT_FALSE(hostile.IsOk());
    EXPECT_TRUE(m_db->TableExists(QStringLiteral("Devices")).IsOk());
}

TEST_F(SQLiteFile, ColumnsAndTablesAreDroppedRenamedAndCopied)
{
    CreateDevicesAndLogs();
    ASSERT_TRUE(m_db->Exec(QStringLiteral("INSERT INTO Devices (Serial, Name) VALUES (?, ?)"),
                           {"10000001", "Front door"}).IsOk());
    ASSERT_TRUE(m_db->RenameColumn(QStringLiteral("Devices"), QStringLiteral("Name"),
                                   QStringLiteral("DeviceName")).IsOk());
    ASSERT_TRUE(m_db->DropColumn(QStringLiteral("Devices"), QStringLiteral("Photo")).IsOk());
    EXPECT_EQ(m_db->GetTableColumnNames(QStringLiteral("Devices")),
              (QStringList{"DevicesID", "Serial", "DeviceName"}));

    ASSERT_TRUE(m_db->CopyTable(QStringLiteral("Devices"), QStringLiteral("DevicesCopy")).IsOk());
    EXPECT_EQ(CountRows(QStringLiteral("DevicesCopy")), 1);
    ASSERT_TRUE(m_db->RenameTable(QStringLiteral("DevicesCopy"), QStringLiteral("OldDevices")).IsOk());
    EXPECT_TRUE(m_db->TableExists(QStringLiteral("OldDevices")).IsOk());
    ASSERT_TRUE(m_db->DropTable(QStringLiteral("OldDevices")).IsOk());
    EXPECT_FALSE(m_db->TableExists(QStringLiteral("OldDevices")).IsOk());

    const TQKSQLResult dropMissing = m_db->DropTable(QStringLiteral("OldDevices"));
    EXPECT_FALSE(dropMissing.IsOk());
    // DROP TABLE is sent without IF EXISTS, so dropping a missing table is an error that callers
    // have to expect.
    EXPECT_EQ(dropMissing.GetQuery(), QStringLiteral("DROP TABLE OldDevices;"));
    EXPECT_FALSE(m_db->RenameTable(QStringLiteral("Devices"), QStringLiteral("x y")).IsOk());
    EXPECT_TRUE(m_db->TableExists(QStringLiteral("Devices")).IsOk());
}

TEST_F(SQLiteFile, RowsAreWrittenByKeyWithBoundValuesAndReadBackAsLowerCasedMaps)
{
    CreateDevicesAndLogs();
    // Values that would change the statement if they were pasted into it,
    // and texts that a careless conversion would damage.
    QString controlBytes;
    // U+0001 to U+00FF: control characters, ASCII and the Latin range. U+0000 is left out.
    for (int c = 1; c < 256; ++c)
        controlBytes.append(QChar(c));
    const QString values[] = {
        QStringLiteral("'; DROP TABLE Devices; --"),
        QStringLiteral("O'Brien \"quoted\" \\ back`tick` :Name ?"),
        controlBytes,
        QString::fromUtf8("Z\xc3\xbcrich \xe2\x80\x93 \xe6\x9d\xb1\xe4\xba\xac \xf0\x9f\x8d\xba"),
    };
    int serial = 20000000;
    for (const QString &value : values) {
        const QString key = QString::number(++serial);
        TQKSQLFieldList fields;
        fields.FindOrAdd(QStringLiteral("Name")) = value;
        // Names the key column in other letters. The key argument wins and this field is dropped,
        // otherwise the INSERT would name the column twice.
        fields.FindOrAdd(QStringLiteral("SERIAL")) = QStringLiteral("ignored: the key wins");
        const TQKSQLResult insert =
            m_db->InsertOrUpdate(QStringLiteral("Devices"), fields, QStringLiteral("Serial"), key, true);
        ASSERT_TRUE(insert.IsOk()) << insert.GetErrorText().toStdString();

        const TQKSQLResult row = m_db->ExecFirst(
            QStringLiteral("SELECT DevicesID, Serial, Name FROM Devices WHERE Serial = ?"), {key});
        ASSERT_TRUE(row.IsOk());
        const TQKSQLValueMap map = TQKSQLBase::RecordToValueMap(row.GetRecord());
        // Lower-cased and sorted, though the SELECT gives DevicesID, Serial, Name. Lookups may use
        // other letters, as NAME shows.
        EXPECT_EQ(map.Keys(), (QStringList{"devicesid", "name", "serial"}));
        EXPECT_EQ(map.Value(QStringLiteral("NAME")), value);
        EXPECT_EQ(map.Value(QStringLiteral("serial")), key);
    }
    EXPECT_EQ(CountRows(QStringLiteral("Devices")), 4);

    // A key holding a quote selects its own row in the UPDATE.
    const QString quotedKey = QStringLiteral("1'OR'1'='1");
    TQKSQLValueMap first;
    first.Insert(QStringLiteral("Name"), QStringLiteral("first"));
    // InsertOrUpdateMap depends on whether the key is found. No row has it yet, so this call
    // inserts and the next one, with the same key, updates.
    ASSERT_TRUE(m_db->InsertOrUpdateMap(QStringLiteral("Devices"), first, QStringLiteral("Serial"),
                                        quotedKey, true).IsOk());
    TQKSQLValueMap update;
    update.Insert(QStringLiteral("Name"), QStringLiteral("updated"));
    update.Insert(QStringLiteral("serial"), QStringLiteral("changed?"));
    ASSERT_TRUE(m_db->InsertOrUpdateMap(QStringLiteral("Devices"), update, QStringLiteral("Serial"),
                                        quotedKey, true).IsOk());
    // Five and not six: four rows of the loop and one for this key. Pasted into the text, the key
    // would make the condition true for each row, and the count of 'updated' below would be 5.
    EXPECT_EQ(CountRows(QStringLiteral("Devices")), 5);
    EXPECT_EQ(m_db->ExecFirst(QStringLiteral("SELECT COUNT(*) FROM Devices WHERE Name = 'updated'"))
                  .GetRecord().value(0).toInt(), 1);
    EXPECT_TRUE(m_db->ValueExists(QStringLiteral("Devices"), QStringLiteral("Serial"), quotedKey).IsOk());
    EXPECT_FALSE(m_db->ValueExists(QStringLiteral("Devices"), QStringLiteral("Serial"),
                                   QStringLiteral("changed?")).GetResult());

    // An empty value is stored as NULL, on update too.
    TQKSQLValueMap empty;
    empty.Insert(QStringLiteral("Name"), QString());
    ASSERT_TRUE(m_db->InsertOrUpdateMap(QStringLiteral("Devices"), empty, QStringLiteral("Serial"),
                                        quotedKey, true).IsOk());
    EXPECT_EQ(m_db->ExecFirst(QStringLiteral("SELECT COUNT(*) FROM Devices WHERE Name IS NULL"))
                  .GetRecord().value(0).toInt(), 1);

    // The key as the only field leaves nothing to set, which SQLite refuses.
    TQKSQLFieldList onlyKey;
    onlyKey.FindOrAdd(QStringLiteral("serial")) = quotedKey;
    const TQKSQLResult nothingToSet =
        m_db->InsertOrUpdate(QStringLiteral("Devices"), onlyKey, QStringLiteral("Serial"), quotedKey, true);
    EXPECT_FALSE(nothingToSet.IsOk());
    EXPECT_FALSE(nothingToSet.GetErrorText().isEmpty());

    TQKSQLFieldList none;
    const TQKSQLResult emptyList =
        m_db->InsertOrUpdate(QStringLiteral("Devices"), none, QStringLiteral("Serial"), quotedKey, true);
    // An empty field list fails without any error text, so callers have to ask IsOk and not look
    // at the text.
    EXPECT_FALSE(emptyList.IsOk());
    EXPECT_TRUE(emptyList.GetErrorText().isEmpty());

    // The two statement forms, seen through a column that does not exist.
    TQKSQLFieldList unknownColumn;
    unknownColumn.FindOrAdd(QStringLiteral("Name")) = QStringLiteral("x");
    unknownColumn.FindOrAdd(QStringLiteral("Extra")) = QStringLiteral("y");
    TQKSQLFieldList unknownColumnCopy = unknownColumn;
    // No row has the key "new", so the INSERT form is built with the key column first. The
    // statement fails for want of a column Extra, and a failed statement is what comes back in the
    // result.
    EXPECT_EQ(m_db->InsertOrUpdate(QStringLiteral("Devices"), unknownColumn, QStringLiteral("Serial"),
                                   QStringLiteral("new"), true).GetQuery(),
              QStringLiteral("INSERT INTO Devices (Serial,Name,Extra) VALUES (:Serial,:Name,:Extra);"));
    // A row with this key exists, so the UPDATE form is built. The key has its own placeholder
    // name, apart from those made from column names.
    EXPECT_EQ(m_db->InsertOrUpdate(QStringLiteral("Devices"), unknownColumnCopy, QStringLiteral("Serial"),
                                   quotedKey, true).GetQuery(),
              QStringLiteral("UPDATE Devices SET Name=:Name,Extra=:Extra WHERE Serial = :qkKeyValue;"));

    TQKSQLFieldList hostileName;
    // A field name that carries more SQL. Names cannot be bound as values can, so it has to be
    // refused.
    hostileName.FindOrAdd(QStringLiteral("Name=NULL,Serial")) = QStringLiteral("x");
    EXPECT_FALSE(m_db->InsertOrUpdate(QStringLiteral("Devices"), hostileName, QStringLiteral("Serial"),
                                      quotedKey, true).IsOk());
    EXPECT_EQ(CountRows(QStringLiteral("Devices")), 5);
}

TEST_F(SQLiteFile, BlobBytesRoundTripUnchanged)
{
    CreateDevicesAndLogs();
    QByteArray bytes;
    // Each byte value 16 times, zero bytes and bytes that are not valid UTF-8 among them, so a
    // detour through text would show.
    for (int i = 0; i < 4096; ++i)
        bytes.append(static_cast<char>(i % 256));
    ASSERT_TRUE(m_db->Exec(QStringLiteral("INSERT INTO Devices (Serial, Photo) VALUES (?, ?)"),
                           {"30000001", bytes}).IsOk());
    const TQKSQLResult row = m_db->ExecFirst(QStringLiteral("SELECT Photo FROM Devices"));
    ASSERT_TRUE(row.IsOk());
    EXPECT_EQ(row.GetRecord().value(0).toByteArray(), bytes);
}

TEST_F(SQLiteFile, AutoIncrementedKeyRowsInsertWithoutTheKey)
{
    CreateDevicesAndLogs();
    ASSERT_TRUE(m_db->Exec(QStringLiteral("INSERT INTO Devices (Serial) VALUES (?)"), {"10000001"}).IsOk());
    TQKSQLFieldList fields;
    fields.FindOrAdd(QStringLiteral("DevicesID")) = QStringLiteral("1");
    fields.FindOrAdd(QStringLiteral("recordNo")) = QStringLiteral("7");
    // False as the last argument is for keys that the database makes. No row has -1, so the row is
    // inserted without that key and gets DeviceLogsID 1.
    ASSERT_TRUE(m_db->InsertOrUpdate(QStringLiteral("DeviceLogs"), fields, QStringLiteral("DeviceLogsID"),
                                     QStringLiteral("-1"), false).IsOk());
    fields.FindOrAdd(QStringLiteral("recordNo")) = QStringLiteral("8");
    // Key 1 now exists, so the same call updates that row instead of adding a second.
    ASSERT_TRUE(m_db->InsertOrUpdate(QStringLiteral("DeviceLogs"), fields, QStringLiteral("DeviceLogsID"),
                                     QStringLiteral("1"), false).IsOk());
    EXPECT_EQ(CountRows(QStringLiteral("DeviceLogs")), 1);
    EXPECT_EQ(m_db->ExecFirst(QStringLiteral("SELECT recordNo FROM DeviceLogs WHERE DeviceLogsID = 1"))
                  .GetRecord().value(0).toInt(), 8);
}

TEST_F(SQLiteFile, StatementRunnersReportRowsFoundAndRowsAffected)
{
    CreateDevicesAndLogs();
    const TQKSQLResult none = m_db->ExecFirst(
        QStringLiteral("SELECT Serial, Name FROM Devices WHERE Serial = ?"), {"nope"});
    // Finding nothing is not an error: success is true, the result false, and so IsOk is false.
    // Callers that must tell "none" from "failed" have to ask GetSuccess. The record still names
    // its columns.
    EXPECT_TRUE(none.GetSuccess());
    EXPECT_FALSE(none.GetResult());
    EXPECT_FALSE(none.IsOk());
    EXPECT_EQ(none.GetRecord().count(), 2);
    EXPECT_EQ(none.GetRecord().fieldName(1), QStringLiteral("Name"));

    // ExecModify takes its result from the number of rows changed: one here, none for the UPDATE
    // below, which is still a success. The value is bound by position even though the placeholder
    // has a name.
    const TQKSQLResult insert =
        m_db->ExecModify(QStringLiteral("INSERT INTO Devices (Serial) VALUES (:Serial)"), {"10000001"});
    EXPECT_TRUE(insert.IsOk());
    const TQKSQLResult noMatch =
        m_db->ExecModify(QStringLiteral("UPDATE Devices SET Name = ? WHERE Serial = ?"), {"x", "nope"});
    EXPECT_TRUE(noMatch.GetSuccess());
    EXPECT_FALSE(noMatch.GetResult());

    const TQKSQLResult bad = m_db->Exec(QStringLiteral("SELEKT 1"));
    EXPECT_FALSE(bad.GetSuccess());
    EXPECT_EQ(bad.GetQuery(), QStringLiteral("SELEKT 1"));
    EXPECT_FALSE(bad.GetErrorText().isEmpty());
}

// A statement on a closed connection used to fail with an empty error text.
TEST_F(SQLiteFile, StatementsOnAClosedConnectionFailWithAClearError)
{
    CreateDevicesAndLogs();
    m_db->Close();
    // The three results are made before the loop starts, all on the closed connection. The text is
    // not the one of CheckConnection, which speaks of an inactive connection.
    for (const TQKSQLResult &r : {m_db->Exec(QStringLiteral("SELECT 1")),
                                  m_db->ExecFirst(QStringLiteral("SELECT 1")),
                                  m_db->ExecModify(QStringLiteral("DELETE FROM Devices"))}) {
        EXPECT_FALSE(r.GetSuccess());
        EXPECT_EQ(r.GetErrorText(), QStringLiteral("Database connection is not open"));
    }
}

TEST_F(SQLiteFile, PagedQueriesReturnTheRequestedWindow)
{
    CreateDevicesAndLogs();
    ASSERT_TRUE(m_db->Exec(QStringLiteral("INSERT INTO Devices (Serial) VALUES (?)"), {"10000001"}).IsOk());
    ASSERT_TRUE(m_db->BeginTransaction().IsOk());
    for (int i = 1; i <= 25; ++i)
        ASSERT_TRUE(m_db->Exec(QStringLiteral("INSERT INTO DeviceLogs (DevicesID, recordNo) VALUES (1, ?)"),
                               {i}).IsOk());
    // EndTransaction commits when the result it is given is ok. CheckConnection supplies such a
    // result, as no single result stands for the whole loop.
    ASSERT_TRUE(m_db->EndTransaction(m_db->CheckConnection()).IsOk());

    // With 25 rows, limit 10 from offset 20 leaves 5, and offset 23 without a limit gives the last
    // 2. Limit 0 gives none.
    const struct {
        int limit, offset;
        QList<int> records;
    } pages[] = {
        {10, 20, {21, 22, 23, 24, 25}},
        {3, -1, {1, 2, 3}},
        {-1, 23, {24, 25}},
        {0, -1, {}},
    };
    for (const auto &p : pages) {
        const QString sql = m_db->AppendLimitClause(
            QStringLiteral("SELECT recordNo FROM DeviceLogs ORDER BY recordNo"), p.limit, p.offset);
        QSqlQuery query = m_db->PrepareQuery(sql);
        ASSERT_TRUE(TQKSQLBase::ExecQuery(query).IsOk()) << sql.toStdString();
        // Qt's SQLite driver cannot tell the number of rows of a query, so they have to be counted
        // by moving through it. The loop below still reads from the first row, so the position
        // before it is put back.
        EXPECT_EQ(m_db->GetRowCount(query), p.records.size());
        QList<int> got;
        while (query.next())
            got << query.value(0).toInt();
        EXPECT_EQ(got, p.records) << sql.toStdString();
    }

    QSqlQuery query = m_db->PrepareQuery(QStringLiteral("SELECT recordNo FROM DeviceLogs ORDER BY recordNo"));
    ASSERT_TRUE(TQKSQLBase::ExecQuery(query).IsOk());
    // Positions count from 0, so 4 is the fifth row, with recordNo 5.
    ASSERT_TRUE(query.seek(4));
    EXPECT_EQ(m_db->GetRowCount(query), 25);
    EXPECT_EQ(query.value(0).toInt(), 5); // the position is kept
}

TEST_F(SQLiteFile, ATransactionKeepsOtherConnectionsFromWritingUntilItEnds)
{
    CreateDevicesAndLogs();
    auto other = SecondConnection();
    // Short busy wait for the other connection, so its refusal comes at once.
    ASSERT_TRUE(other->Exec(QStringLiteral("PRAGMA busy_timeout = 50")).IsOk());

    ASSERT_TRUE(m_db->BeginTransaction().IsOk());
    ASSERT_TRUE(m_db->Exec(QStringLiteral("INSERT INTO Devices (Serial) VALUES (?)"), {"10000001"}).IsOk());
    const TQKSQLResult blocked =
        other->Exec(QStringLiteral("INSERT INTO Devices (Serial) VALUES (?)"), {"10000002"});
    EXPECT_FALSE(blocked.IsOk());
    EXPECT_TRUE(blocked.GetErrorText().contains(QStringLiteral("locked"))) << blocked.GetErrorText().toStdString();
    // Beginning is refused as well, so the lock is taken when a transaction begins and not at its
    // first write.
    EXPECT_FALSE(other->BeginTransaction().IsOk());

    TQKSQLResult work;
    work.SetResult(true);
    ASSERT_TRUE(m_db->EndTransaction(work).IsOk());
    EXPECT_TRUE(other->Exec(QStringLiteral("INSERT INTO Devices (Serial) VALUES (?)"), {"10000002"}).IsOk());
    EXPECT_EQ(CountRows(QStringLiteral("Devices")), 2);
}

TEST_F(SQLiteFile, ConnectionsWaitForTheFileAndSyncAWriteAheadLogOnlyAtCheckpoints)
{
    const auto pragma = [](TQKSQLite &db, const char *name) {
        return db.ExecFirst(QStringLiteral("PRAGMA ") + QLatin1String(name)).GetRecord().value(0).toInt();
    };
    // Each connection waits for the others in a busy handler of this
    // program's own (which a stop can cut short) rather than SQLite's
    // busy_timeout, which then reads 0; how long it waits is tested with the
    // write gate.
    EXPECT_EQ(pragma(*m_db, "busy_timeout"), 0);
    EXPECT_EQ(pragma(*m_db, "synchronous"), 2); // rollback journal: every commit synced
    // The journal mode is stored in the file, so a connection opened after this finds the log in
    // use.
    ASSERT_TRUE(m_db->ExecFirst(QStringLiteral("PRAGMA journal_mode = WAL")).IsOk());
    auto other = SecondConnection();
    // 1 is NORMAL, which with a write-ahead log leaves out the sync at each commit. A power cut
    // may then lose the last commits, but does not damage the file.
    EXPECT_EQ(pragma(*other, "synchronous"), 1);
    EXPECT_EQ(pragma(*other, "busy_timeout"), 0);
    // A small page cache per connection (negative: KiB).
    EXPECT_EQ(pragma(*m_db, "cache_size"), -kSQLitePageCacheKiB);
    EXPECT_EQ(pragma(*other, "cache_size"), -kSQLitePageCacheKiB);
    // A larger one for the time of a large write only.
    m_db->SetLargeWriteCache(true);
    EXPECT_EQ(pragma(*m_db, "cache_size"), -kSQLiteLargeWriteCacheKiB);
    EXPECT_EQ(pragma(*other, "cache_size"), -kSQLitePageCacheKiB);
    m_db->SetLargeWriteCache(false);
    EXPECT_EQ(pragma(*m_db, "cache_size"), -kSQLitePageCacheKiB);
    // A connection given a lasting cache keeps it through large writes.
    other->SetLastingCache(kSQLiteLogWriterCacheKiB);
    EXPECT_EQ(pragma(*other, "cache_size"), -kSQLiteLogWriterCacheKiB);
    other->SetLargeWriteCache(true);
    other->SetLargeWriteCache(false);
    // Ending the large write goes back to the lasting size and not to the small one the connection
    // started with.
    EXPECT_EQ(pragma(*other, "cache_size"), -kSQLiteLogWriterCacheKiB);
    EXPECT_EQ(pragma(*m_db, "cache_size"), -kSQLitePageCacheKiB);
}

TEST_F(SQLiteFile, FailedWorkIsRolledBackAndKeepsItsOwnError)
{
    CreateDevicesAndLogs();
    ASSERT_TRUE(m_db->BeginTransaction().IsOk());
    ASSERT_TRUE(m_db->Exec(QStringLiteral("INSERT INTO Devices (Serial) VALUES (?)"), {"10000001"}).IsOk());
    const TQKSQLResult work = m_db->Exec(QStringLiteral("INSERT INTO Nowhere VALUES (1)"));
    ASSERT_FALSE(work.IsOk());
    // Work that failed makes EndTransaction roll back. The result handed back is the error of the
    // work, as the rollback itself succeeds here.
    const TQKSQLResult end = m_db->EndTransaction(work);
    EXPECT_EQ(end.GetErrorText(), work.GetErrorText());
    EXPECT_EQ(end.GetQuery(), work.GetQuery());
    EXPECT_EQ(CountRows(QStringLiteral("Devices")), 0);

    // No transaction left to roll back: both texts are reported.
    const TQKSQLResult noTransaction = m_db->EndTransaction(work);
    EXPECT_FALSE(noTransaction.GetSuccess());
    // The rollback's own error comes first, then " - ", then the text of the work.
    EXPECT_TRUE(noTransaction.GetErrorText().endsWith(QStringLiteral(" - ") + work.GetErrorText()))
        << noTransaction.GetErrorText().toStdString();
    EXPECT_GT(noTransaction.GetErrorText().size(), work.GetErrorText().size() + 3);
}

// Regression: a failed commit left the exclusive transaction open, so no
// connection of either program could write again.
TEST_F(SQLiteFile, FailedCommitIsRolledBackAndReportsTheCommitError)
{
    CreateDevicesAndLogs();
    auto other = SecondConnection();
    ASSERT_TRUE(other->Exec(QStringLiteral("PRAGMA busy_timeout = 50")).IsOk());

    ASSERT_TRUE(m_db->BeginTransaction().IsOk());
    // Foreign keys checked at commit time: the orphan row makes COMMIT fail.
    ASSERT_TRUE(m_db->Exec(QStringLiteral("PRAGMA defer_foreign_keys = ON")).IsOk());
    // Goes in although no device 77 exists, because the check waits for the commit.
    const TQKSQLResult work =
        m_db->Exec(QStringLiteral("INSERT INTO DeviceLogs (DevicesID, recordNo) VALUES (?, ?)"), {77, 1});
    ASSERT_TRUE(work.IsOk());
    // The work is ok, so the commit is tried. SQLite keeps a transaction open when its commit
    // fails on a foreign key, so EndTransaction has to roll it back itself.
    const TQKSQLResult end = m_db->EndTransaction(work);
    EXPECT_FALSE(end.IsOk());
    EXPECT_TRUE(end.GetErrorText().contains(QStringLiteral("FOREIGN KEY"))) << end.GetErrorText().toStdString();
    EXPECT_EQ(end.GetQuery(), QStringLiteral("COMMIT TRANSACTION;"));

    EXPECT_EQ(CountRows(QStringLiteral("DeviceLogs")), 0);
    // This write and the begin after it would fail if the transaction were still open: other would
    // find the file locked, and a second begin inside a transaction is an error.
    EXPECT_TRUE(other->Exec(QStringLiteral("INSERT INTO Devices (Serial) VALUES (?)"), {"10000009"}).IsOk());
    EXPECT_TRUE(m_db->BeginTransaction().IsOk());
    EXPECT_TRUE(m_db->RollbackTransaction().IsOk());
}

namespace {

// The permission bits with setuid, setgid and sticky. A file that is missing gives 01000, which
// matches no mode expected here, so the comparison fails and shows it.
unsigned ModeOf(const QString &path)
{
    struct stat st;
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? (st.st_mode & 07777) : 01000;
}

} // namespace

// The database holds names, results and photos: it and its journal files are
// private whatever the umask (0660 in the service group's setgid folder so
// the group's administrators can edit it), and wider modes are narrowed when
// a connection opens.
TEST(SQLiteFileModes, DatabaseAndJournalFilesArePrivateWhateverTheUmask)
{
    struct Case
    {
        const char *what;
        mode_t umask;
        mode_t folderMode;
        unsigned fileMode;
    };
    const Case cases[] = {
        {"umask 022", 022, 0700, 0600},
        {"umask 000", 0, 0700, 0600},
        {"umask 077 in the group's folder", 077, 02770, 0660},
        {"umask 022 in the group's folder", 022, 02770, 0660},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TSqlTestEnv env;
        const QString folder = env.Path(QStringLiteral("data"));
        ASSERT_TRUE(QDir().mkpath(folder));
        // chmod takes no notice of the umask, while the mode given by mkpath does. The setgid bit
        // in 02770 is what selects 0660 for the files.
        ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), c.folderMode), 0);
        const QString file = folder + QStringLiteral("/qvs.db");
        TQKSQLSettings profile = env.SQLiteProfile();
        profile.SetDatabaseName(file);
        // The umask belongs to the whole process. It is changed after the folder exists and put
        // back at the end of the round.
        const mode_t oldMask = ::umask(c.umask);
        {
            TQKSQLite db(profile);
            ASSERT_TRUE(db.Open().IsOk());
            // SQLite answers with the mode now in force. Without "wal" there would be no -wal and
            // -shm files to look at below.
            ASSERT_EQ(db.ExecFirst(QStringLiteral("PRAGMA journal_mode = WAL")).GetRecord().value(0).toString(),
                      QStringLiteral("wal"));
            ASSERT_TRUE(db.Exec(QStringLiteral("CREATE TABLE T (x INTEGER)")).IsOk());
            ASSERT_TRUE(db.Exec(QStringLiteral("INSERT INTO T VALUES (1)")).IsOk());
            for (const char *suffix : {"", "-wal", "-shm"})
                EXPECT_EQ(ModeOf(file + QLatin1String(suffix)), c.fileMode) << suffix;
            // A rollback journal takes the same mode.
            ASSERT_TRUE(db.Exec(QStringLiteral("PRAGMA journal_mode = DELETE")).IsOk());
            // PERSIST leaves the rollback journal in the folder after the commit, so its mode can
            // be read; DELETE would have removed it.
            ASSERT_TRUE(db.Exec(QStringLiteral("PRAGMA journal_mode = PERSIST")).IsOk());
            ASSERT_TRUE(db.Exec(QStringLiteral("INSERT INTO T VALUES (2)")).IsOk());
            EXPECT_EQ(ModeOf(file + QStringLiteral("-journal")), c.fileMode);
        }
        // Wider modes given by hand are narrowed by the next open.
        for (const char *suffix : {"", "-journal"})
            ASSERT_EQ(::chmod(QFile::encodeName(file + QLatin1String(suffix)).constData(), 0666), 0);
        {
            // A new connection, as the modes are set when one opens. The two rows show that
            // narrowing left the content alone.
            TQKSQLite db(profile);
            ASSERT_TRUE(db.Open().IsOk());
            EXPECT_EQ(db.ExecFirst(QStringLiteral("SELECT COUNT(*) FROM T")).GetRecord().value(0).toInt(), 2);
        }
        for (const char *suffix : {"", "-journal"})
            EXPECT_EQ(ModeOf(file + QLatin1String(suffix)), c.fileMode) << suffix;
        ::umask(oldMask);
    }
    // A folder that does not exist is left for the open to report.
    TSqlTestEnv env;
    TQKSQLSettings missing = env.SQLiteProfile(QStringLiteral("no/such/folder/qvs.db"));
    TQKSQLite db(missing);
    EXPECT_FALSE(db.Open().IsOk());
    // The first missing part of the path is still missing: opening makes no folders.
    EXPECT_FALSE(QFile::exists(env.Path(QStringLiteral("no"))));
}

// A link planted at the database's name once had SQLite open the file it
// named (and the mode set on that file): the open is refused with the link
// named, and SQLite itself, asked directly, opens no file through a link
// there either, so a link planted between the check and the open fails it.
TEST(SQLiteLinks, ALinkAtTheDatabaseIsRefusedAndTheFileItNamesStaysAsItWas)
{
    TSqlTestEnv env;
    const QString outside = env.Path(QStringLiteral("outside.db"));
    {
        // In a scope of its own, so the connection is closed and the file complete before its
        // bytes are read for the comparison.
        TQKSQLite made(env.SQLiteProfile(QStringLiteral("outside.db")));
        ASSERT_TRUE(made.Open().IsOk());
        ASSERT_TRUE(made.Exec(QStringLiteral("CREATE TABLE kept (x INTEGER)")).IsOk());
    }
    // Neither 0600 nor 0660, so a mode set through the link would be seen at the end.
    ASSERT_EQ(::chmod(QFile::encodeName(outside).constData(), 0644), 0);
    const QByteArray before = QvTest::ReadFileBytes(outside);
    const QString link = env.Path(QStringLiteral("qvs.db"));
    ASSERT_EQ(::symlink(QFile::encodeName(outside).constData(), QFile::encodeName(link).constData()), 0);

    TQKSQLite db(env.SQLiteProfile());
    const TQKSQLResult opened = db.Open();
    EXPECT_FALSE(opened.IsOk());
    EXPECT_TRUE(opened.GetErrorText().contains(link) && opened.GetErrorText().contains(QLatin1String("symbolic link")))
        << opened.GetErrorText().toStdString();

    {
        // Goes through Qt alone, past the check in TQKSQLite::Open, to see what SQLite does with
        // the link.
        QSqlDatabase direct = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("linkprobe"));
        direct.setDatabaseName(link);
        const bool open = direct.open();
        const bool wrote = open && QSqlQuery(direct).exec(QStringLiteral("CREATE TABLE planted (y INTEGER)"));
        EXPECT_FALSE(wrote);
        direct.close();
    }
    // After the block, because Qt wants no QSqlDatabase object left for a name that is being
    // removed.
    QSqlDatabase::removeDatabase(QStringLiteral("linkprobe"));
    EXPECT_EQ(QvTest::ReadFileBytes(outside), before);
    EXPECT_EQ(QvTest::FileMode(outside), 0644u);
}
