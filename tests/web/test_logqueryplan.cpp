// The log query plan: what a deviceLog or systemLog request asks for, read
// from its query items before any SQL is written, and the statements' shape
// chosen from that plan for each dialect.
#include <gtest/gtest.h>

#include <QUrlQuery>

#include "foundation/sql/sqlite.h"
#include "foundation/sql/sqlms.h"
#include "foundation/sql/sqlsettings.h"
#include "web/logqueryplan.h"

namespace {

using namespace Quorvel::Server;
using Quorvel::Database::TQKSQLSettings;

// The client's own pieces of a request.
const char kLogHistory[] = "qWhereStart&where=type,NOT%20LIKE,%25multi%25&and=date,%3E%3D,2024-01-01&qWhereEnd";
// Both keys are descending, so time only settles the order among rows of one date. The plan reads
// the pair as a descending sort that touches no name.
const char kByTime[] = "qOrderByStart&orderby=date%20DESC&orderand=time%20DESC&qOrderByEnd";

// Glues query pieces with "&", with none before the first. An empty piece at the front adds
// nothing, but a later empty one would leave an "&" with nothing after it.
QByteArray Join(std::initializer_list<QByteArray> parts)
{
    QByteArray all;
    for (const QByteArray &part : parts)
        all += (all.isEmpty() ? "" : "&") + part;
    return all;
}

// One row of the table, filled by position. Several bools stand side by side, so a field moved or
// inserted here still compiles while every row below shifts its meaning. The defaults let a
// refused request end its row after the error.
struct TPlanCase
{
    // Also the source of the test's name, so two rows need labels that still differ once their
    // punctuation is replaced.
    const char *what;
    QByteArray query;
    QString error = {}; // empty: the request is taken
    // Joins and what reads them.
    bool showLocation = false;
    bool showDevice = false;
    bool filterReadsNames = false;
    bool sortReadsNames = false;
    // The sort.
    bool typeFirst = false;
    bool oneName = false;
    bool descending = false;
    // The filter against the type index, and its search words' groups.
    bool beyondTypeIndex = false;
    // How many entries Words() returns. Conditions joined by "and" count one each, so type, result
    // and date together give 3; a filter with an "or" in it gives 0.
    int wordGroups = 0;
    // Page and reply.
    int limit = 0;
    int offset = 0;
    bool csv = false;
    bool totalCount = false;
    // Compared even when nothing is downloaded: a request without a name still expects
    // deviceLog.csv, so an accepted row has to spell it out.
    QString fileName = {};
};

// Holds no state of its own; it only ties TPlanCase to the parameterised test.
class PlanTable : public ::testing::TestWithParam<TPlanCase>
{
};

TEST_P(PlanTable, ReadsWhatTheRequestAsksFor)
{
    const TPlanCase &c = GetParam();
    const TLogQueryPlan plan = PlanDeviceLogQuery(QUrlQuery(QString::fromUtf8(c.query)), true);
    // The error is compared first, and fatally: a request refused or taken by mistake would
    // otherwise bury its cause under mismatches in the fields after it.
    ASSERT_EQ(plan.error, c.error);
    // A refused row leaves its other columns at their defaults, which say nothing about the plan,
    // so they must not be compared.
    if (!c.error.isEmpty())
        return;
    EXPECT_EQ(plan.showLocation, c.showLocation);
    EXPECT_EQ(plan.showDevice, c.showDevice);
    // Worked out from the two columns before it, so the table needs no column for it.
    EXPECT_EQ(plan.ShowsNames(), c.showLocation || c.showDevice);
    EXPECT_EQ(plan.FilterReadsNames(), c.filterReadsNames);
    EXPECT_EQ(plan.SortReadsNames(), c.sortReadsNames);
    EXPECT_EQ(plan.SortedByTypeFirst(), c.typeFirst);
    EXPECT_EQ(plan.SortedByOneName(), c.oneName);
    // With mixed directions the rows expect that of the last key: deviceName,date DESC counts as
    // descending, while type DESC followed by a bare result does not.
    EXPECT_EQ(plan.SortDescending(), c.descending);
    // Conditions on type, result and date stay within the type index. One on time, text or
    // locationName goes beyond it, even beside a condition on type.
    EXPECT_EQ(plan.FilterReadsBeyondTypeIndex(), c.beyondTypeIndex);
    EXPECT_EQ(plan.Words().size(), c.wordGroups);
    // Three outcomes to keep apart: 1000 when no limit is asked, 0 when the limit is not a number,
    // and -1, meaning every row, for a download.
    EXPECT_EQ(plan.page.limit, c.limit);
    // An offset counts only beside a limit item: offset=40 alone gives 0, yet limit=many&offset=3
    // keeps the 3, because the limit is present though unreadable.
    EXPECT_EQ(plan.page.offset, c.offset);
    EXPECT_EQ(plan.csv, c.csv);
    EXPECT_EQ(plan.totalCount, c.totalCount);
    // A requested name is cleaned before use: "../evil name.sh" loses its leading dots, slash and
    // space, keeps the inner dot and gains the extension, giving evilname.sh.csv.
    EXPECT_EQ(plan.fileName, c.fileName);
}

// After the label and the query, values follow the order of TPlanCase. In the log history page,
// the first true is showLocation and the second is descending; then come 2 word groups, limit 250,
// offset 500, no csv, and a total count. A request that breaks two rules expects the message for
// its filter, as in the row with a sort command there.
const TPlanCase kPlanCases[] = {
    {"nothing asked", "", {}, false, false, false, false, false, false, false, false, 0, 1000, 0, false, false,
     "deviceLog.csv"},
    {"log history page", Join({kLogHistory, kByTime, "totalCount&locationName&limit=250&offset=500"}), {}, true,
     false, false, false, false, false, true, false, 2, 250, 500, false, true, "deviceLog.csv"},
    {"time ascending", Join({kLogHistory, "qOrderByStart&orderby=date%20ASC&orderand=time&qOrderByEnd"}), {}, false,
     false, false, false, false, false, false, false, 2, 1000, 0, false, false, "deviceLog.csv"},
    {"by location, descending", Join({"locationName", "qOrderByStart&orderby=locationName%20DESC&qOrderByEnd"}), {},
     true, false, false, true, false, true, true, false, 0, 1000, 0, false, false, "deviceLog.csv"},
    {"by device name and then date", Join({"deviceName", "qOrderByStart&orderby=deviceName,date%20DESC&qOrderByEnd"}),
     {}, false, true, false, true, false, false, true, false, 0, 1000, 0, false, false, "deviceLog.csv"},
    {"by type, then result", "qOrderByStart&orderby=type%20DESC&orderand=result&qOrderByEnd", {}, false, false, false,
     false, true, false, false, false, 0, 1000, 0, false, false, "deviceLog.csv"},
    {"a filter on the location", "locationName&qWhereStart&where=locationName,%3D,North&qWhereEnd", {}, true, false,
     true, false, false, false, false, true, 1, 1000, 0, false, false, "deviceLog.csv"},
    {"type and result stay in the type index",
     "qWhereStart&where=type,%3D,a&and=result,%3E%3D,0.08&and=date,%3C,2025-01-01&qWhereEnd", {}, false, false, false,
     false, false, false, false, false, 3, 1000, 0, false, false, "deviceLog.csv"},
    {"the time does not", "qWhereStart&where=type,%3D,a&and=time,%3E,10:00&qWhereEnd", {}, false, false, false, false,
     false, false, false, true, 2, 1000, 0, false, false, "deviceLog.csv"},
    {"three search words", "qWhereStart&where=text,LIKE,%25a%25&and=text,LIKE,%25b%25&and=text,LIKE,%25c%25&qWhereEnd",
     {}, false, false, false, false, false, false, false, true, 3, 1000, 0, false, false, "deviceLog.csv"},
    {"words under or make no group", "qWhereStart&where=text,LIKE,%25a%25&or=type,%3D,b&and=date,%3E,x&qWhereEnd", {},
     false, false, false, false, false, false, false, true, 0, 1000, 0, false, false, "deviceLog.csv"},
    {"a download takes every row", "downloadCSV&filename=..%2Fevil%20name.sh", {}, false, false, false, false, false,
     false, false, false, 0, -1, 0, true, false, "evilname.sh.csv"},
    {"an offset needs a limit", "offset=40", {}, false, false, false, false, false, false, false, false, 0, 1000, 0,
     false, false, "deviceLog.csv"},
    {"a limit that is no number", "limit=many&offset=3", {}, false, false, false, false, false, false, false, false, 0,
     0, 3, false, false, "deviceLog.csv"},
    // Refused, the filter's fault first.
    {"a sort command in the filter", "qWhereStart&orderby=date&qWhereEnd&qOrderByStart&orderby=x&qOrderByEnd",
     "SQL Command orderby not allowed in this query"},
    {"a name not shown", "qWhereStart&where=locationName,%3D,x&qWhereEnd", "Unknown field: locationName"},
    {"a sort on a name not shown", "qOrderByStart&orderby=deviceName&qOrderByEnd", "Unknown field: deviceName"},
    {"an unbalanced parenthesis", "qWhereStart&(=type,%3D,a&qWhereEnd",
     "Filter conditions must be joined by and/or with balanced parentheses"},
    {"a sort entry with SQL in it", "qOrderByStart&orderby=date;drop&qOrderByEnd",
     "date;drop contained an illegal character"},
};

INSTANTIATE_TEST_SUITE_P(LogQueryPlan, PlanTable, ::testing::ValuesIn(kPlanCases),
                         [](const ::testing::TestParamInfo<TPlanCase> &info) {
                             // GoogleTest takes only letters, digits and underscores in a
                             // parameter's name, so "by type, then result" becomes
                             // by_type__then_result.
                             QString name = QString::fromLatin1(info.param.what);
                             for (QChar &c : name) {
                                 if (!c.isLetterOrNumber())
                                     c = QLatin1Char('_');
                             }
                             return name.toStdString();
                         });

TEST(LogQueryPlan, TheSystemLogReadsItsOwnFieldsOnly)
{
    const TLogQueryPlan plan = PlanSystemLogQuery(
        QUrlQuery("qWhereStart&where=timeStamp,%3E%3D,2024-01-01&and=text,LIKE,%25disk%25&qWhereEnd&qOrderByStart&"
                  "orderby=timeStamp%20DESC&qOrderByEnd&downloadCSV"));
    ASSERT_TRUE(plan.error.isEmpty()) << plan.error.toStdString();
    EXPECT_EQ(plan.fileName, "systemLog.csv");
    // downloadCSV lifts the page limit here just as it does for the device log.
    EXPECT_EQ(plan.page.limit, -1);
    // date is a field of the device log, where the same kind of condition is accepted; here it has
    // to be unknown.
    EXPECT_EQ(PlanSystemLogQuery(QUrlQuery("qWhereStart&where=date,%3D,x&qWhereEnd")).error, "Unknown field: date");
}

// The dialects the statements are rendered for, without a connection: the
// search index is never asked.
struct TBackends
{
    TBackends()
    {
        TQKSQLSettings profile;
        profile.SetType(TQKSQLSettings::MSSqlServer);
        profile.SetConnectionName(QStringLiteral("PlanMs"));
        profile.SetDatabaseName(QStringLiteral("qvs"));
        ms = std::make_unique<Quorvel::Database::TQKSQLMS>(profile);
        // The same profile serves the second backend with a new type and connection name; the
        // database name set above stays in it.
        profile.SetType(TQKSQLSettings::SQLite);
        profile.SetConnectionName(QStringLiteral("PlanSqlite"));
        sqlite = std::make_unique<Quorvel::Database::TQKSQLite>(profile);
    }
    std::unique_ptr<Quorvel::Database::TQKSQLMS> ms;
    std::unique_ptr<Quorvel::Database::TQKSQLite> sqlite;
};

TEST(LogQueryPlan, EachSortedPageTakesTheWayItsPlanChose)
{
    TBackends backends;
    // Both names are shown because a sort on a name that is not shown is refused, and the cases
    // sort by each of them.
    const QByteArray page = "totalCount&limit=50&offset=100&locationName&deviceName";
    const struct
    {
        QByteArray sort;
        const char *sqliteStart; // how the SQLite statement begins
        // Expected only when a name is the sole key. Adding date after deviceName turns it off
        // again.
        bool sqliteUnion;        // the names' index, by two parts
    } cases[] = {
        {kByTime, "SELECT DeviceLogsID,", false},
        {"qOrderByStart&orderby=locationName%20DESC&qOrderByEnd", "SELECT DeviceLogsID,", true},
        {"qOrderByStart&orderby=deviceName&qOrderByEnd", "SELECT DeviceLogsID,", true},
        {"qOrderByStart&orderby=deviceName&orderand=date&qOrderByEnd", "SELECT DeviceLogsID,", false},
        {"qOrderByStart&orderby=type%20ASC&qOrderByEnd", "WITH RECURSIVE LogTypes", false},
    };
    for (const auto &c : cases) {
        const QUrlQuery query(QString::fromUtf8(Join({kLogHistory, c.sort, page})));
        const TLogStatements sqlite = MakeDeviceLogStatements(query, *backends.sqlite);
        const TLogStatements ms = MakeDeviceLogStatements(query, *backends.ms);
        // Checked before the shape, since a refused request has empty statements and would fail
        // every later check without telling why.
        ASSERT_TRUE(sqlite.error.isEmpty() && ms.error.isEmpty()) << c.sort.constData();
        EXPECT_TRUE(sqlite.select.startsWith(QLatin1String(c.sqliteStart))) << sqlite.select.toStdString();
        EXPECT_EQ(sqlite.select.contains("SELECT id FROM"), c.sqliteUnion) << c.sort.constData();
        // SQL Server pages every sort the plain way.
        EXPECT_TRUE(ms.select.startsWith("SELECT DeviceLogsID,")) << ms.select.toStdString();
        // The marker that tells the two-part form on SQLite must be missing here for the name
        // sorts too.
        EXPECT_FALSE(ms.select.contains("SELECT id FROM")) << c.sort.constData();
        // Every value the statements bind, in the order of their marks.
        EXPECT_EQ(sqlite.select.count('?'), sqlite.selectValues.size()) << c.sort.constData();
        EXPECT_EQ(sqlite.count.count('?'), sqlite.countValues.size()) << c.sort.constData();
        EXPECT_EQ(ms.select.count('?'), ms.selectValues.size()) << c.sort.constData();
    }
}

TEST(LogQueryPlan, TheJoinsComeOnlyWhereAPartReadsANameAndTheCountTellsTheTypeIndexApart)
{
    TBackends backends;
    // Matched as literal text, so a change to the alias or spacing in the rendered join has to be
    // made here as well.
    const char kJoin[] = "LEFT JOIN DeviceConfigs C ON C.DevicesID = DeviceLogs.DevicesID";
    const struct
    {
        QByteArray filter;
        bool countJoins;     // the count reads the names
        // In SQLite a unary plus keeps a column's value but stops the term from using an index. It
        // is expected for locationName and outcome, which lie beyond the type index, and not for
        // date or result. The outcome case shows it does not depend on the join.
        bool typeNotForJoin; // the count's rows come by the date index ("+DeviceLogs.type")
    } cases[] = {
        {"qWhereStart&where=type,NOT%20LIKE,%25multi%25&and=date,%3E%3D,2024-01-01&qWhereEnd", false, false},
        {"qWhereStart&where=type,NOT%20LIKE,%25multi%25&and=locationName,%3D,North&qWhereEnd", true, true},
        {"qWhereStart&where=type,NOT%20LIKE,%25multi%25&and=outcome,%3D,Pass&qWhereEnd", false, true},
        {"qWhereStart&where=type,NOT%20LIKE,%25multi%25&and=result,%3E%3D,0.05&qWhereEnd", false, false},
    };
    for (const auto &c : cases) {
        // locationName is asked for in every case, so the filter on it is accepted and the page
        // needs the join. The count may still go without it, as its total needs the name only when
        // the filter reads it.
        const QUrlQuery query(QString::fromUtf8(Join({c.filter, kByTime, "totalCount&limit=50&locationName"})));
        const TLogStatements s = MakeDeviceLogStatements(query, *backends.sqlite);
        ASSERT_TRUE(s.error.isEmpty()) << s.error.toStdString();
        EXPECT_EQ(s.count.contains(kJoin), c.countJoins) << c.filter.constData();
        EXPECT_EQ(s.count.contains("+DeviceLogs.type"), c.typeNotForJoin) << c.filter.constData();
        // The page's rows always show the location: the outer read joins.
        EXPECT_TRUE(s.select.contains(kJoin));
        // SQL Server's optimiser is never told.
        EXPECT_FALSE(MakeDeviceLogStatements(query, *backends.ms).count.contains("+DeviceLogs.type"));
    }
}

TEST(LogQueryPlan, ARefusedPlanRendersOnlyItsMessage)
{
    TBackends backends;
    // The request also asks for a total and a download, so the two flags checked at the end would
    // be true had the filter been accepted. Only the value abc is at fault: a number such as 0.05
    // passes in the same place.
    const TLogStatements s = MakeDeviceLogStatements(
        QUrlQuery("totalCount&downloadCSV&qWhereStart&where=result,%3E%3D,abc&qWhereEnd"), *backends.sqlite);
    EXPECT_EQ(s.error, "result must be compared with a number");
    EXPECT_TRUE(s.select.isEmpty());
    EXPECT_TRUE(s.count.isEmpty());
    EXPECT_FALSE(s.csv);
    EXPECT_FALSE(s.totalCount);
}

} // namespace
