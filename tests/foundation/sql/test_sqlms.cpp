// SQL Server dialect: every T-SQL text it produces (golden), the ODBC path
// through unixODBC's "SQL Server" entry to FreeTDS up to a real TDS login on
// a loopback listener, and, when QV_TEST_MSSQL names a server
// ("host,port,database,user,password"), the dialect against that server.
#include "foundation/sql/sqlms.h"
#include "tests/foundation/sql/sqltestenv.h"
#include "tests/support/odbcdriverenv.h"
#include "tests/support/testsupport.h"

#include <QDir>
#include <QSqlRecord>
#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <thread>

using namespace Quorvel::Database;

namespace {

// Compares the statement texts the dialect builds with exact literals, then opens connections
// through the ODBC driver and inspects the bytes that arrive, and finally runs schema and data
// operations on a live server. Text tests share the object from Dialect; tests that need settings
// or a table list build their own from ServerProfile. Operations on an unopened object still
// report their statement through GetQuery, which makes them checkable without a server. In the
// login tests a TFakeTdsServer thread listens first, Open runs against its port, and Capture must
// follow Open, since it stops and joins the thread before handing out the packets that Login7Text
// decodes.
TQKSQLSettings ServerProfile(const QString &address, int port, const QString &database)
{
    TQKSQLSettings p;
    p.SetType(TQKSQLSettings::MSSqlServer);
    p.SetConnectionName(QStringLiteral("Main"));
    p.SetAddress(address);
    p.SetPort(port);
    p.SetDatabaseName(database);
    p.SetUserName(QStringLiteral("qvs"));
    p.SetPassword(QStringLiteral("secret"));
    return p;
}

// An object that never connects: texts only.
TQKSQLMS &Dialect()
{
    // Built on first use and kept for the whole run, so no test may change its settings or its
    // table list. Tests that need either construct their own object.
    static TQKSQLMS dialect(TQKSQLSettings{});
    return dialect;
}

} // namespace

/* Golden texts */

TEST(SQLServerTexts, TypeNamesActionsKeywords)
{
    TQKSQLMS &db = Dialect();
    // In these rows the size changes the text for type 5 alone: 0 gives VARCHAR(MAX), 100 gives
    // VARCHAR(100). Codes outside 0 to 9 yield a visible marker instead of an empty name.
    const struct {
        int type;
        unsigned size;
        const char *name;
    } types[] = {
        {0, 0, "INT"},          {1, 0, "BIGINT"},        {2, 0, "BIT"},
        {3, 0, "REAL"},         {4, 0, "VARCHAR(MAX)"},  {5, 0, "VARCHAR(MAX)"},
        {5, 100, "VARCHAR(100)"}, {6, 0, "VARBINARY(MAX)"}, {7, 0, "DATE"},
        {8, 0, "TIME"},         {9, 0, "DATETIMEOFFSET"},
        {10, 0, "****UNKNOWN DATA TYPE****"}, {-1, 0, "****UNKNOWN DATA TYPE****"},
    };
    for (const auto &t : types)
        EXPECT_EQ(db.GetColumnTypeName(t.type, t.size), QString::fromLatin1(t.name)) << t.type;

    // The position in this array is the action code. That is why the foreign key built with codes
    // 0 and 3 further down reads ON DELETE No Action ON UPDATE CASCADE.
    const char *actions[] = {"No Action", "SET NULL", "SET DEFAULT", "CASCADE"};
    for (int a = 0; a < 4; ++a)
        EXPECT_EQ(db.GetForeignKeyActionName(a), QString::fromLatin1(actions[a]));
    // 4 is the first code past the table and gives an empty text, unlike an unknown column type,
    // which gives a marker.
    EXPECT_EQ(db.GetForeignKeyActionName(4), QString());
    EXPECT_EQ(db.GetConstraintKeyword(1), QStringLiteral(" NOT NULL "));
    EXPECT_EQ(db.GetConstraintKeyword(2), QStringLiteral(" UNIQUE "));
    EXPECT_EQ(db.GetConstraintKeyword(4), QStringLiteral(" IDENTITY "));
    // 6 combines the flags 2 and 4, yet one keyword comes back: UNIQUE takes precedence over
    // IDENTITY. A caller that wants both has to ask for each flag separately.
    EXPECT_EQ(db.GetConstraintKeyword(6), QStringLiteral(" UNIQUE "));
    EXPECT_EQ(db.GetConstraintKeyword(0), QString());
    // All sixteen low bits are set, so masking with this value drops none of the flags 1, 2 and 4
    // when a column is added.
    EXPECT_EQ(db.GetAddColumnConstraintMask(), 0xffff);
}

// T-SQL accepts OFFSET and FETCH only as part of an ORDER BY. A statement without one gets ORDER
// BY (SELECT NULL), which satisfies the grammar without requesting any particular order.
TEST(SQLServerTexts, PagingAddsAnOrderWhereTheStatementHasNone)
{
    TQKSQLMS &db = Dialect();
    // A negative number means "not given". FETCH cannot stand without OFFSET, so limit 10 with
    // offset -1 still writes OFFSET 0 ROWS, while an offset alone needs no FETCH part.
    const struct {
        int limit, offset;
        const char *clause;
    } paging[] = {
        {10, 20, " OFFSET 20 ROWS  FETCH NEXT 10 ROWS ONLY "},
        {10, -1, " OFFSET 0 ROWS  FETCH NEXT 10 ROWS ONLY "},
        {0, -1, " OFFSET 0 ROWS  FETCH NEXT 0 ROWS ONLY "},
        {-1, 20, " OFFSET 20 ROWS "},
        {-1, -1, ""},
    };
    for (const auto &p : paging) {
        const QString clause = QString::fromLatin1(p.clause);
        EXPECT_EQ(db.MakeLimitClause(p.limit, p.offset), clause);
        // The third argument says whether the statement already has an outer order. With true the
        // result equals the bare clause.
        EXPECT_EQ(db.MakeOrderedLimitClause(p.limit, p.offset, true), clause);
        // When neither limit nor offset is given, the substitute order is left out as well, so an
        // unpaged statement gains nothing. Otherwise both parts bring their own blanks, hence the
        // double space before OFFSET in the texts below.
        EXPECT_EQ(db.MakeOrderedLimitClause(p.limit, p.offset, false),
                  clause.isEmpty() ? QString() : QStringLiteral(" ORDER BY (SELECT NULL) ") + clause);
    }

    // AppendLimitClause has to find out from the text itself whether an outer ORDER BY exists. The
    // match ignores case and takes any white space between the two words, as the last row shows
    // with a line break. A closing semicolon stays last: in the third row the clause goes in front
    // of it.
    const struct {
        const char *statement;
        const char *paged;
    } statements[] = {
        {"SELECT timeStamp, type FROM EventLog  ORDER BY timeStamp DESC",
         "SELECT timeStamp, type FROM EventLog  ORDER BY timeStamp DESC OFFSET 0 ROWS  FETCH NEXT 10 ROWS ONLY "},
        {"SELECT timeStamp, type FROM EventLog  WHERE type = ?",
         "SELECT timeStamp, type FROM EventLog  WHERE type = ? ORDER BY (SELECT NULL)  OFFSET 0 ROWS  FETCH NEXT 10 ROWS ONLY "},
        // An ORDER BY inside a sub-select or a quoted text is not the outer one.
        {"SELECT * FROM (SELECT TOP 5 a FROM T ORDER BY a) l WHERE b = 'order by';",
         "SELECT * FROM (SELECT TOP 5 a FROM T ORDER BY a) l WHERE b = 'order by' ORDER BY (SELECT NULL)  OFFSET 0 ROWS  FETCH NEXT 10 ROWS ONLY ;"},
        {"SELECT a AS reorder, by FROM T", // words that merely contain the keywords
         "SELECT a AS reorder, by FROM T ORDER BY (SELECT NULL)  OFFSET 0 ROWS  FETCH NEXT 10 ROWS ONLY "},
        {"SELECT a FROM T order\n  by a",
         "SELECT a FROM T order\n  by a OFFSET 0 ROWS  FETCH NEXT 10 ROWS ONLY "},
    };
    for (const auto &s : statements)
        EXPECT_EQ(db.AppendLimitClause(QString::fromLatin1(s.statement), 10, -1), QString::fromLatin1(s.paged));
    EXPECT_EQ(db.AppendLimitClause(QStringLiteral("SELECT a FROM T"), -1, -1), QStringLiteral("SELECT a FROM T"));
}

// A UNIQUE constraint in SQL Server treats two NULLs as equal and so admits a single row without a
// value. A unique index filtered on IS NOT NULL keeps real values unique and lets any number of
// rows stay empty.
TEST(SQLServerTexts, CreateTableWritesNullableUniqueAsAFilteredIndex)
{
    TQKSQLMS &db = Dialect();
    TQKSQLTable t(QStringLiteral("T"));
    // AutoIncrement turns into IDENTITY(1,1). As the sole key column, id also gets PRIMARY KEY
    // written inline.
    t.AddColumn(TQKSQLColumn(QStringLiteral("id"), TQKSQLColumn::TypeBigInt,
                             TQKSQLColumn::NotNull | TQKSQLColumn::AutoIncrement));
    // Unique but nullable: the column definition carries no UNIQUE, and the index UX_T_name
    // follows after the CREATE TABLE statement, because it needs the table to exist.
    t.AddColumn(TQKSQLColumn(QStringLiteral("name"), TQKSQLColumn::TypeVarchar, TQKSQLColumn::Unique, 10));
    // NotNull rules out the NULL problem, so UNIQUE stays in the column definition and no index is
    // added for serial.
    t.AddColumn(TQKSQLColumn(QStringLiteral("serial"), TQKSQLColumn::TypeVarchar,
                             TQKSQLColumn::NotNull | TQKSQLColumn::Unique, 10));
    // Default and check are inserted as given. The quotes around 0.05 are therefore part of the
    // argument; without them the statement would hold a bare number.
    t.AddColumn(TQKSQLColumn(QStringLiteral("limitValue"), TQKSQLColumn::TypeVarchar, 0, 32,
                             QStringLiteral("'0.05'"), QStringLiteral("CHECK (limitValue <> '')")));
    t.SetPrimaryKeys({QStringLiteral("id")});
    t.AddForeignKey(TQKSQLForeignKey(QStringLiteral("serial"), QStringLiteral("Devices"),
                                     QStringLiteral("serial"), 0, 3));
    EXPECT_EQ(db.MakeCreateTableSQL(t),
              QStringLiteral("CREATE TABLE T (id BIGINT NOT NULL IDENTITY(1,1) PRIMARY KEY   ,"
                             "name VARCHAR(10)   ,"
                             "serial VARCHAR(10) NOT NULL UNIQUE   ,"
                             "limitValue VARCHAR(32)  DEFAULT '0.05'  CHECK (limitValue <> '') "
                             ",FOREIGN KEY (serial) REFERENCES Devices (serial) ON DELETE No Action ON UPDATE CASCADE );"
                             " CREATE UNIQUE INDEX UX_T_name ON T (name) WHERE name IS NOT NULL;"));

    TQKSQLTable composite(QStringLiteral("DeviceLocations"));
    // Unique without NotNull, yet UNIQUE stays inline here: the column belongs to the primary key,
    // and SQL Server makes key columns non-null. Two key columns also move PRIMARY KEY from the
    // column to a clause at the end of the table.
    composite.AddColumn(TQKSQLColumn(QStringLiteral("DevicesID"), TQKSQLColumn::TypeInt, TQKSQLColumn::Unique));
    composite.AddColumn(TQKSQLColumn(QStringLiteral("LocationID"), TQKSQLColumn::TypeInt));
    composite.SetPrimaryKeys({QStringLiteral("DevicesID"), QStringLiteral("LocationID")});
    EXPECT_EQ(db.MakeCreateTableSQL(composite),
              QStringLiteral("CREATE TABLE DeviceLocations (DevicesID INT UNIQUE   ,LocationID INT   "
                             ", PRIMARY KEY (DevicesID, LocationID) );"));

    // A foreign key without a target table makes the whole text an error message. It comes back
    // through the same return value as the SQL, so a caller has to tell the two apart.
    TQKSQLTable bad(QStringLiteral("B"));
    bad.AddColumn(TQKSQLColumn(QStringLiteral("a"), TQKSQLColumn::TypeInt));
    bad.AddForeignKey(TQKSQLForeignKey(QStringLiteral("a"), QString(), QStringLiteral("b")));
    EXPECT_EQ(db.MakeCreateTableSQL(bad), QStringLiteral("Invalid foreign key: a"));
}

// Adding one column can take several statements. They come back as a list in the order in which
// they have to run.
TEST(SQLServerTexts, AddColumnKeepsUniqueAndIndexesNullableUniqueColumns)
{
    TQKSQLMS &db = Dialect();
    // The foreign key names its own column "x", which appears nowhere in the result. The reference
    // is attached to the column being added, and just the target table and target column are taken
    // from the key.
    EXPECT_EQ(db.MakeAddColumnSQL(QStringLiteral("Location"),
                                  TQKSQLColumn(QStringLiteral("EmailConfigID"), TQKSQLColumn::TypeBigInt),
                                  TQKSQLForeignKey(QStringLiteral("x"), QStringLiteral("EmailConfig"),
                                                   QStringLiteral("EmailConfigID"))),
              QStringList{"ALTER TABLE Location ADD EmailConfigID BIGINT  REFERENCES EmailConfig "
                          "(EmailConfigID) ON DELETE No Action ON UPDATE No Action ;"});
    // The column has to exist before the filtered index can name it, so ALTER TABLE comes first.
    EXPECT_EQ(db.MakeAddColumnSQL(QStringLiteral("DeviceConfigs"),
                                  TQKSQLColumn(QStringLiteral("DeviceName"), TQKSQLColumn::TypeVarchar,
                                               TQKSQLColumn::Unique, 100)),
              (QStringList{"ALTER TABLE DeviceConfigs ADD DeviceName VARCHAR(100)   ;",
                           "CREATE UNIQUE INDEX UX_DeviceConfigs_DeviceName ON DeviceConfigs "
                           "(DeviceName) WHERE DeviceName IS NOT NULL;"}));
    // NOT NULL keeps UNIQUE inline, so there is no index statement. The second entry here comes
    // from the default value.
    EXPECT_EQ(db.MakeAddColumnSQL(QStringLiteral("T"),
                                  TQKSQLColumn(QStringLiteral("code"), TQKSQLColumn::TypeInt,
                                               TQKSQLColumn::NotNull | TQKSQLColumn::Unique, 0,
                                               QStringLiteral("0"))),
              (QStringList{"ALTER TABLE T ADD code INT   NOT NULL   UNIQUE  DEFAULT 0 ;",
                           "UPDATE T SET code = 0;"}));
}

TEST(SQLServerTexts, RenamesExistenceTestAndConstraintSwitches)
{
    EXPECT_EQ(TQKSQLMS::MakeRenameTableSQL(QStringLiteral("DeviceLocations"), QStringLiteral("DeviceConfigs")),
              QStringLiteral("sp_rename 'DeviceLocations', 'DeviceConfigs';"));
    // sp_rename wants the old name qualified by its table but the new name bare. A qualified new
    // name would become part of the column's name, dot included.
    EXPECT_EQ(TQKSQLMS::MakeRenameColumnSQL(QStringLiteral("Devices"), QStringLiteral("State"),
                                            QStringLiteral("state")),
              QStringLiteral("sp_rename 'Devices.State','state','COLUMN';"));
    // Table and column are part of the text, because identifiers cannot be bound. The value stays
    // a placeholder and travels as a parameter.
    EXPECT_EQ(TQKSQLMS::MakeValueExistsSQL(QStringLiteral("Devices"), QStringLiteral("serial")),
              QStringLiteral("SELECT TOP 1 serial FROM Devices WHERE serial = ?;"));
    EXPECT_EQ(TQKSQLMS::MakeConstraintSwitchSQL(false, {"Devices", "DeviceLogs"}),
              (QStringList{"ALTER TABLE Devices NOCHECK CONSTRAINT ALL;",
                           "ALTER TABLE DeviceLogs NOCHECK CONSTRAINT ALL;"}));
    // The first CHECK belongs to WITH CHECK and makes the server verify the rows already present;
    // the second one turns the constraints on. Without WITH CHECK, rows inserted while they were
    // off would go unverified.
    EXPECT_EQ(TQKSQLMS::MakeConstraintSwitchSQL(true, {"Devices"}),
              QStringList{"ALTER TABLE Devices WITH CHECK CHECK CONSTRAINT ALL;"});
    // One unusable name empties the whole list, including the statement for Devices, so the
    // constraints are never switched for just part of the tables.
    EXPECT_TRUE(TQKSQLMS::MakeConstraintSwitchSQL(true, {"Devices", "x; DROP TABLE y"}).isEmpty());

    // Names that are not plain identifiers never reach sp_rename's quotes.
    const TQKSQLResult r = Dialect().RenameTable(QStringLiteral("a'; DROP TABLE b; --"), QStringLiteral("c"));
    EXPECT_FALSE(r.IsOk());
    // An empty query text shows that the name was refused before a statement was built. A call
    // that fails merely for lack of a connection does report its text, as the next test relies on.
    EXPECT_TRUE(r.GetQuery().isEmpty());
    // The column name is checked as strictly as a table name, since it is written into the SELECT
    // unquoted.
    EXPECT_FALSE(Dialect().ValueExists(QStringLiteral("Devices"), QStringLiteral("serial OR 1=1"),
                                       QStringLiteral("x")).IsOk());
}

TEST(SQLServerTexts, StatementsOfTheSchemaOperations)
{
    // Configured with the ODBC driver but never opened: each statement fails
    // before reaching a server and reports its own text.
    TQKSQLMS db(ServerProfile(QStringLiteral("db.example.test"), 1433, QStringLiteral("QV")));
    // The calls are wrapped in functions so that the loop runs them one by one against the same
    // unopened object and checks both the failure and the reported text.
    const struct {
        std::function<TQKSQLResult()> call;
        const char *statement;
    } cases[] = {
        {[&] { return db.DropTable(QStringLiteral("Status")); }, "DROP TABLE Status;"},
        {[&] { return db.DropColumn(QStringLiteral("Devices"), QStringLiteral("Old")); },
         "ALTER TABLE Devices DROP COLUMN Old;"},
        {[&] { return db.CopyTable(QStringLiteral("Devices"), QStringLiteral("DevicesCopy")); },
         "SELECT * INTO DevicesCopy FROM Devices;"},
        {[&] { return db.RenameTable(QStringLiteral("DeviceLocations"), QStringLiteral("DeviceConfigs")); },
         "sp_rename 'DeviceLocations', 'DeviceConfigs';"},
        {[&] { return db.RenameColumn(QStringLiteral("Devices"), QStringLiteral("State"), QStringLiteral("state")); },
         "sp_rename 'Devices.State','state','COLUMN';"},
        {[&] { return db.ValueExists(QStringLiteral("Devices"), QStringLiteral("serial"), QStringLiteral("1")); },
         "SELECT TOP 1 serial FROM Devices WHERE serial = ?;"},
        {[&] {
             // InsertOrUpdate first asks whether the key exists. That question already fails here,
             // so the result carries the SELECT and neither an INSERT nor an UPDATE is attempted.
             TQKSQLFieldList fields;
             fields.FindOrAdd(QStringLiteral("Name")) = QStringLiteral("x");
             return db.InsertOrUpdate(QStringLiteral("Location"), fields, QStringLiteral("LocationID"),
                                      QStringLiteral("3"), false);
         },
         "SELECT TOP 1 LocationID FROM Location WHERE LocationID = ?;"},
    };
    for (const auto &c : cases) {
        const TQKSQLResult r = c.call();
        EXPECT_FALSE(r.IsOk());
        EXPECT_EQ(r.GetQuery(), QString::fromLatin1(c.statement));
    }
    // The switch works through the registered tables. With one registered there is a statement to
    // run, and its failure has to reach the caller.
    db.SetSchemaTables({QStringLiteral("Devices")});
    EXPECT_FALSE(db.SetForeignKeysEnabled(true).IsOk()); // never a success without a connection
}

namespace {

// The SQL Server object over an SQLite file: its own code runs, only the
// driver and the existence statement's dialect are SQLite's.
class TSqliteCarriedMS : public TQKSQLMS
{
public:
    using TQKSQLMS::TQKSQLMS;

protected:
    // The handle is a reference owned by the base class and is replaced here. Registering it under
    // the name passed in keeps the base class and Qt's connection list in agreement.
    void ConfigureDatabase(QSqlDatabase &database, const TQKSQLSettings &settings,
                           const QString &connectionName) override
    {
        database = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connectionName);
        database.setDatabaseName(settings.GetDatabaseName());
    }
    // SQLite knows no TOP, so the row limit moves to the end as LIMIT 1. The single placeholder
    // remains, which lets the inherited ValueExists bind its value unchanged.
    QString MakeValueExistsStatement(const QString &table, const QString &column) override
    {
        return QStringLiteral("SELECT ") + column + QStringLiteral(" FROM ") + table
               + QStringLiteral(" WHERE ") + column + QStringLiteral(" = ? LIMIT 1;");
    }
};

} // namespace

// Regression: a found row whose key read as "", "0" or "false" counted as
// absent, so an update of that row became a second insert.
TEST(SQLServerObject, AFoundRowExistsWhateverItsValueReads)
{
    TSqlTestEnv env;
    TSqliteCarriedMS db(env.SQLiteProfile());
    db.SetSettings(env.SQLiteProfile()); // the constructor could not reach the override yet
    const TQKSQLResult open = db.Open();
    ASSERT_TRUE(open.IsOk()) << open.GetErrorText().toStdString();
    ASSERT_TRUE(db.Exec(QStringLiteral("CREATE TABLE Keys (Name TEXT)")).IsOk());
    // QVariant::toBool reads the first four of these texts as false, and 7 is the ordinary case.
    // The answer must therefore depend on whether a row was fetched and not on what its value
    // converts to.
    const char *stored[] = {"", "0", "false", "FALSE", "7"};
    for (const char *key : stored)
        ASSERT_TRUE(db.Exec(QStringLiteral("INSERT INTO Keys (Name) VALUES (?)"), {QString::fromLatin1(key)}).IsOk());
    for (const char *key : stored) {
        const TQKSQLResult found = db.ValueExists(QStringLiteral("Keys"), QStringLiteral("Name"),
                                                  QString::fromLatin1(key));
        EXPECT_TRUE(found.IsOk()) << '"' << key << '"';
        EXPECT_TRUE(found.GetResult()) << '"' << key << '"';
    }
    const TQKSQLResult absent = db.ValueExists(QStringLiteral("Keys"), QStringLiteral("Name"), QStringLiteral("8"));
    // A missing row is an answer and not an error: GetSuccess tells that the statement ran,
    // GetResult tells what it found.
    EXPECT_TRUE(absent.GetSuccess());
    EXPECT_FALSE(absent.GetResult());
}

TEST(SQLServerTexts, ConnectionTextBraceQuotesEveryValueAndLeavesThePasswordOut)
{
    // Port 0 leaves out the comma and the number. Inside braces a semicolon is harmless, but a
    // closing brace would end the value, so it is doubled: x};PWD={y becomes {x}};PWD={y} and
    // remains one database name.
    const struct {
        const char *address;
        int port;
        const char *database;
        const char *text;
    } cases[] = {
        {"db.example.test", 1433, "QV", "DRIVER={SQL SERVER};SERVER={db.example.test,1433};DATABASE={QV};"},
        {"db.example.test", 0, "QV", "DRIVER={SQL SERVER};SERVER={db.example.test};DATABASE={QV};"},
        {"host;UID=sa", 0, "x};PWD={y", "DRIVER={SQL SERVER};SERVER={host;UID=sa};DATABASE={x}};PWD={y};"},
        {"", 0, "", "DRIVER={SQL SERVER};SERVER={};DATABASE={};"},
    };
    for (const auto &c : cases) {
        TQKSQLSettings p = ServerProfile(QString::fromLatin1(c.address), c.port, QString::fromLatin1(c.database));
        EXPECT_EQ(TQKSQLMS::MakeConnectionText(p), QString::fromLatin1(c.text));
    }
    // All three closing braces are doubled and one more ends the value, which makes two after a
    // and five after b. Opening braces would stay single.
    EXPECT_EQ(TQKSQLMS::BraceQuote(QStringLiteral("a}b}}")), QStringLiteral("{a}}b}}}}}"));

    // The constructor already configures the Qt connection, so its text and driver name can be
    // checked without opening it.
    TQKSQLMS db(ServerProfile(QStringLiteral("db.example.test"), 1433, QStringLiteral("QV")));
    EXPECT_FALSE(db.GetDatabase()->databaseName().contains(QStringLiteral("secret")));
    EXPECT_EQ(db.GetDatabase()->driverName(), QStringLiteral("QODBC"));
}

/* The ODBC path on this machine */

namespace {

// Filled by the listener thread without a lock. The test may read it only after that thread has
// been joined.
struct TTdsCapture
{
    QByteArray preLogin;    // first packet of the first connection
    QByteArray login;       // the Login7 packet, when one came
    int connections = 0;
};

// A loopback listener that speaks just enough TDS to receive a login: it
// records the client's pre-login packet, answers that it does not offer
// encryption (when asked to), records the Login7 packet and hangs up.
class TFakeTdsServer
{
public:
    // Returns once the listener has a port. A client created afterwards can connect at once and
    // needs no waiting or retrying.
    explicit TFakeTdsServer(bool answerPreLogin) : m_answer(answerPreLogin)
    {
        std::promise<quint16> port;
        m_port = port.get_future();
        // A promise cannot be copied, so it moves into the lambda. The lambda must be mutable
        // because Run takes the promise by non-const reference.
        m_thread = std::thread([this, p = std::move(port)]() mutable { Run(p); });
        // Blocks until Run has called listen and published the port number.
        m_portValue = m_port.get();
    }
    ~TFakeTdsServer()
    {
        // A std::thread destroyed while still joinable ends the program, so the join is repeated
        // here for a test that leaves before calling Capture. The joinable check makes it harmless
        // after Capture.
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }
    quint16 Port() const { return m_portValue; }
    // Call this after Open has returned. It stops the listener, so a client that connects later is
    // not recorded, and the join makes the thread's writes visible to the caller. Should a read be
    // in progress, the call waits until that read finishes or times out.
    TTdsCapture Capture()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        return m_capture;
    }

private:
    // TCP delivers a stream, so one packet may arrive in pieces. The 8-byte header is collected
    // first, because it holds the total length, then the remainder. Ten seconds of silence or a
    // closed connection give false and leave the output untouched.
    static bool ReadPacket(QTcpSocket &socket, QByteArray *packet)
    {
        QByteArray bytes;
        while (bytes.size() < 8) {
            if (socket.bytesAvailable() == 0 && !socket.waitForReadyRead(10000))
                return false;
            // Asking for no more than the missing bytes leaves the start of a following packet in
            // the socket for the next call.
            bytes += socket.read(8 - bytes.size());
        }
        // The length has its high byte first and includes the header: 0x00 0x1a means 26 bytes in
        // all. The casts keep bytes of 0x80 and above from being sign-extended.
        const int length = (static_cast<quint8>(bytes[2]) << 8) | static_cast<quint8>(bytes[3]);
        while (bytes.size() < length) {
            if (socket.bytesAvailable() == 0 && !socket.waitForReadyRead(10000))
                return false;
            bytes += socket.read(length - bytes.size());
        }
        *packet = bytes;
        return true;
    }

    void Run(std::promise<quint16> &port)
    {
        // Server and sockets are created in this thread, since Qt ties them to the thread that
        // makes them. The blocking wait functions replace an event loop.
        QTcpServer server;
        // Port 0 lets the system choose a free port, so parallel runs do not collide. The number
        // is known only after listen, which is why it is published afterwards.
        server.listen(QHostAddress::LocalHost, 0);
        port.set_value(server.serverPort());
        while (!m_stop && m_capture.login.isEmpty()) {
            // The short timeout bounds how long a stop request goes unnoticed while nobody
            // connects.
            if (!server.waitForNewConnection(100))
                continue;
            QTcpSocket *socket = server.nextPendingConnection();
            ++m_capture.connections;
            QByteArray packet;
            if (ReadPacket(*socket, &packet)) {
                // A driver may connect again after a failure. The packet of the first attempt is
                // kept and later ones do not overwrite it.
                if (m_capture.preLogin.isEmpty())
                    m_capture.preLogin = packet;
                // 0x12 is the packet type of a pre-login and 0x10 that of a Login7. When no answer
                // is wanted, the connection closes at this point and the client never gets as far
                // as sending its login.
                if (m_answer && static_cast<quint8>(packet[0]) == 0x12) {
                    // Offsets in the option table count from the end of the header. The table
                    // takes 5 + 5 + 1 = 11 bytes, so the version data starts at 11 and the
                    // encryption byte at 17. With the 8-byte header that makes 8 + 11 + 6 + 1 =
                    // 26, the length in the header. Any added option shifts all three numbers.
                    static const char reply[] = {
                        0x04, 0x01, 0x00, 0x1a, 0x00, 0x00, 0x01, 0x00, // header, 26 bytes
                        0x00, 0x00, 0x0b, 0x00, 0x06,                   // VERSION at 11, 6 bytes
                        0x01, 0x00, 0x11, 0x00, 0x01,                   // ENCRYPTION at 17, 1 byte
                        static_cast<char>(0xff),                        // terminator
                        0x0f, 0x00, 0x07, static_cast<char>(0xd0), 0x00, 0x00,
                        0x02,                                           // encryption not supported
                    };
                    socket->write(reply, sizeof(reply));
                    socket->waitForBytesWritten(5000);
                    QByteArray login;
                    // Because the reply declines encryption, the client skips the TLS handshake
                    // and sends its login readable. Otherwise the next packet would hold handshake
                    // data.
                    if (ReadPacket(*socket, &login) && static_cast<quint8>(login[0]) == 0x10)
                        m_capture.login = login;
                }
            }
            // Dropping the connection without a login answer makes the client's Open fail promptly
            // instead of waiting for its own timeout.
            socket->abort();
            delete socket;
        }
    }

    bool m_answer;
    std::future<quint16> m_port;
    // A future hands out its value once, so the port is kept here for repeated calls of Port.
    quint16 m_portValue = 0;
    // Set by the test's thread and polled by the listener, hence atomic.
    std::atomic<bool> m_stop{false};
    TTdsCapture m_capture;
    // Started in the constructor's body, when all members the listener uses have been initialised.
    std::thread m_thread;
};

// One text of a Login7 packet (index into its offset table: 1 user, 2
// password, 8 database), UTF-16LE; the password is un-scrambled.
QString Login7Text(const QByteArray &packet, int index)
{
    // Offsets inside a Login7 count from its first byte after the packet header, so the header is
    // cut off first.
    const QByteArray data = packet.mid(8);
    // The offset table follows 36 bytes of fixed fields, with four bytes per entry: the password's
    // entry is at 44, the database's at 68. A packet too short for the entry gives an empty text.
    const int at = 36 + 4 * index;
    if (data.size() < at + 4)
        return QString();
    // Unlike the packet header, these numbers have their low byte first. The second one counts
    // UTF-16 units, so the byte length is twice as large.
    const int offset = static_cast<quint8>(data[at]) | (static_cast<quint8>(data[at + 1]) << 8);
    const int chars = static_cast<quint8>(data[at + 2]) | (static_cast<quint8>(data[at + 3]) << 8);
    QByteArray bytes = data.mid(offset, chars * 2);
    if (index == 2) {
        // The client swaps the two halves of each byte and then applies XOR 0xa5, so the XOR has
        // to be undone first. For example p is 0x70, swapped 0x07 and sent as 0xa2; here 0xa2 ^
        // 0xa5 gives 0x07, and swapping returns 0x70.
        for (char &b : bytes) {
            const quint8 x = static_cast<quint8>(b) ^ 0xa5;
            b = static_cast<char>(((x << 4) & 0xf0) | (x >> 4));
        }
    }
    return QString::fromUtf16(reinterpret_cast<const char16_t *>(bytes.constData()), bytes.size() / 2);
}

} // namespace

class SQLServerOdbc : public ::testing::Test
{
protected:
    // GoogleTest calls this pair once around all tests of the fixture, so they share one driver
    // environment.
    static void SetUpTestSuite() { s_odbc = new QvTest::TOdbcDriverEnv; }
    static void TearDownTestSuite()
    {
        delete s_odbc;
        s_odbc = nullptr;
    }

    static QvTest::TOdbcDriverEnv *s_odbc;
};
QvTest::TOdbcDriverEnv *SQLServerOdbc::s_odbc = nullptr;

TEST_F(SQLServerOdbc, ConnectionTextReachesFreeTdsWhichSendsAPreLoginToTheProfilesPort)
{
    ASSERT_FALSE(s_odbc->DriverPath().isEmpty()) << "tdsodbc (libtdsodbc.so) is not installed";
    // False means the listener records the pre-login and hangs up, which is all this test needs.
    TFakeTdsServer server(false);
    TQKSQLMS db(ServerProfile(QStringLiteral("127.0.0.1"), server.Port(), QStringLiteral("QV")));
    const TQKSQLResult open = db.Open();
    // Taken after Open has returned, because capturing stops the listener.
    const TTdsCapture capture = server.Capture();

    EXPECT_FALSE(open.IsOk());
    // This is unixODBC's message when it cannot load a driver library. Its absence shows that the
    // failure happened later, inside the driver or on the connection.
    EXPECT_FALSE(open.GetErrorText().contains(QStringLiteral("Can't open lib"), Qt::CaseInsensitive))
        << open.GetErrorText().toStdString();
    EXPECT_FALSE(open.GetErrorText().contains(QStringLiteral("secret")));
    // At least one and not exactly one, since the driver may try again after the hang-up.
    ASSERT_GE(capture.connections, 1) << open.GetErrorText().toStdString();
    ASSERT_FALSE(capture.preLogin.isEmpty());
    EXPECT_EQ(static_cast<quint8>(capture.preLogin[0]), 0x12);
}

// Regression: Qt appends ";UID=" and ";PWD=" to the connection text as given,
// so a ";" in a password cut it short and the rest became attributes.
// (FreeTDS 1.3 keeps a doubled "}" doubled, so "}" is left out here; the
// Windows "SQL Server" driver reads the doubled form as one "}".)
TEST_F(SQLServerOdbc, UserPasswordAndDatabaseArriveIntactInTheLogin)
{
    ASSERT_FALSE(s_odbc->DriverPath().isEmpty()) << "tdsodbc (libtdsodbc.so) is not installed";
    // User and password contain the characters that structure a connection text, and the password
    // even holds a complete APP attribute. The accented letter checks the conversion to UTF-16.
    const struct {
        QString user;
        QString password;
    } cases[] = {
        {QStringLiteral("qv;user={a"), QString::fromUtf8("p;w=d{x;APP=y \xc3\xa9")},
        {QStringLiteral("only;user"), QString()}, // the user name ends the text
    };
    for (const auto &c : cases) {
        // The listener ends after its first login, so each case needs its own.
        TFakeTdsServer server(true);
        // Read without quoting, this database name would add a second UID attribute and change the
        // user.
        TQKSQLSettings profile = ServerProfile(QStringLiteral("127.0.0.1"), server.Port(),
                                               QStringLiteral("QV;UID=sa"));
        profile.SetUserName(c.user);
        profile.SetPassword(c.password);
        TQKSQLMS db(profile);
        const TQKSQLResult open = db.Open();
        const TTdsCapture capture = server.Capture();

        // The listener hangs up after taking the login, so failure is expected even when the texts
        // arrived correctly.
        EXPECT_FALSE(open.IsOk());
        ASSERT_FALSE(capture.login.isEmpty()) << open.GetErrorText().toStdString();
        EXPECT_EQ(Login7Text(capture.login, 1), c.user);
        EXPECT_EQ(Login7Text(capture.login, 2), c.password);
        EXPECT_EQ(Login7Text(capture.login, 8), QStringLiteral("QV;UID=sa"));
        // An empty text is contained in any string, so the check makes sense only for a real
        // password. Five characters are enough to notice a password that leaks in part.
        if (!c.password.isEmpty()) {
            EXPECT_FALSE(open.GetErrorText().contains(c.password.left(5)));
        }
    }
}

/* A real server, when one is named */

TEST_F(SQLServerOdbc, DialectAgainstARealServerWhenQV_TEST_MSSQLIsSet)
{
    // An unset variable splits into one empty part and the test is skipped. A comma inside the
    // password would give more than five parts and skip it too.
    const QStringList parts = QString::fromLocal8Bit(qgetenv("QV_TEST_MSSQL")).split(QLatin1Char(','));
    if (parts.size() != 5)
        GTEST_SKIP() << "QV_TEST_MSSQL=\"host,port,database,user,password\" is not set";
    TQKSQLSettings profile = ServerProfile(parts[0], parts[1].toInt(), parts[2]);
    profile.SetUserName(parts[3]);
    profile.SetPassword(parts[4]);
    TQKSQLMS db(profile);
    const TQKSQLResult open = db.Open();
    ASSERT_TRUE(open.IsOk()) << open.GetErrorText().toStdString();

    const QString parent = QStringLiteral("QvTestParent");
    const QString child = QStringLiteral("QvTestChild");
    // Removes what an interrupted run may have left. The child goes first because its foreign key
    // refers to the parent, and the results are ignored since the tables may not exist.
    db.DropTable(child);
    db.DropTable(parent);

    TQKSQLTable p(parent);
    p.AddColumn(TQKSQLColumn(QStringLiteral("ParentID"), TQKSQLColumn::TypeInt,
                             TQKSQLColumn::NotNull | TQKSQLColumn::AutoIncrement));
    p.AddColumn(TQKSQLColumn(QStringLiteral("Name"), TQKSQLColumn::TypeVarchar, TQKSQLColumn::Unique, 50));
    p.SetPrimaryKeys({QStringLiteral("ParentID")});
    ASSERT_TRUE(db.CreateTable(p).IsOk());
    TQKSQLTable c(child);
    c.AddColumn(TQKSQLColumn(QStringLiteral("ChildID"), TQKSQLColumn::TypeInt,
                             TQKSQLColumn::NotNull | TQKSQLColumn::AutoIncrement));
    c.AddColumn(TQKSQLColumn(QStringLiteral("ParentID"), TQKSQLColumn::TypeInt, TQKSQLColumn::NotNull));
    c.SetPrimaryKeys({QStringLiteral("ChildID")});
    c.AddForeignKey(TQKSQLForeignKey(QStringLiteral("ParentID"), parent, QStringLiteral("ParentID")));
    ASSERT_TRUE(db.CreateTable(c).IsOk());

    // Two rows without a name pass the filtered unique index; a repeated name does not.
    for (int i = 0; i < 2; ++i) {
        TQKSQLValueMap row;
        row.Insert(QStringLiteral("Name"), QString());
        // The identity starts at 1, so key -1 matches no row and the call takes the insert path.
        EXPECT_TRUE(db.InsertOrUpdateMap(parent, row, QStringLiteral("ParentID"), QStringLiteral("-1"), false).IsOk());
    }
    TQKSQLValueMap named;
    // The value is bound and not written into the statement, so it is stored as plain text. The
    // table's survival is checked by the calls that follow.
    named.Insert(QStringLiteral("Name"), QStringLiteral("'; DROP TABLE QvTestParent; --"));
    EXPECT_TRUE(db.InsertOrUpdateMap(parent, named, QStringLiteral("ParentID"), QStringLiteral("-1"), false).IsOk());
    // The same name again collides in the filtered index. As the key is -1, this is a second
    // insert and not an update of the earlier row.
    EXPECT_FALSE(db.InsertOrUpdateMap(parent, named, QStringLiteral("ParentID"), QStringLiteral("-1"), false).IsOk());
    // The new table numbered the two nameless rows 1 and 2, which makes the named one 3.
    EXPECT_TRUE(db.ValueExists(parent, QStringLiteral("ParentID"), QStringLiteral("3")).IsOk());

    // The statement has no order, so this checks that a real server accepts the substitute ORDER
    // BY (SELECT NULL) with OFFSET 1 and FETCH 2.
    const QString paged = db.AppendLimitClause(QStringLiteral("SELECT ParentID FROM ") + parent, 2, 1);
    QSqlQuery page = db.PrepareQuery(paged);
    EXPECT_TRUE(TQKSQLBase::ExecQuery(page).IsOk()) << paged.toStdString();

    // The switch below covers exactly these tables, so the list has to be set first.
    db.SetSchemaTables({parent, child});
    EXPECT_TRUE(db.SetForeignKeysEnabled(false).IsOk());
    // No parent has the key 99. The row goes in only because the foreign keys are off.
    EXPECT_TRUE(db.Exec(QStringLiteral("INSERT INTO ") + child + QStringLiteral(" (ParentID) VALUES (?)"), {99}).IsOk());
    // The orphan has to go before the constraints return, because WITH CHECK verifies existing
    // rows and would fail on it.
    EXPECT_TRUE(db.Exec(QStringLiteral("DELETE FROM ") + child).IsOk());
    EXPECT_TRUE(db.SetForeignKeysEnabled(true).IsOk());
    EXPECT_FALSE(db.Exec(QStringLiteral("INSERT INTO ") + child + QStringLiteral(" (ParentID) VALUES (?)"), {99}).IsOk());

    ASSERT_TRUE(db.BeginTransaction().IsOk());
    EXPECT_TRUE(db.Exec(QStringLiteral("INSERT INTO ") + parent + QStringLiteral(" (Name) VALUES (?)"), {"rolled back"}).IsOk());
    // Ending a transaction with a failed result rolls it back and returns that same failure, so
    // the cause of the rollback is not lost. The lookup afterwards confirms that the row is gone.
    TQKSQLResult failed;
    failed.SetError(QStringLiteral("work failed"), QString());
    EXPECT_EQ(db.EndTransaction(failed).GetErrorText(), QStringLiteral("work failed"));
    EXPECT_FALSE(db.ValueExists(parent, QStringLiteral("Name"), QStringLiteral("rolled back")).GetResult());

    EXPECT_TRUE(db.RenameColumn(parent, QStringLiteral("Name"), QStringLiteral("Title")).IsOk());
    EXPECT_TRUE(db.DropTable(child).IsOk());
    EXPECT_TRUE(db.DropTable(parent).IsOk());
}
