// Log query plan: the request checked into a plan, and the statements
// rendered from it.
#include "web/logqueryplan.h"

#include <algorithm>

#include "foundation/sql/sqlbase.h"
#include "foundation/sql/sqlite.h"
#include "foundation/sql/sqlsettings.h"
#include "web/logsearch.h"

namespace Quorvel {
namespace Server {

namespace {

// A count by type alone reads at most this many left-out rows before it
// counts the wanted rows instead.
constexpr int kComplementRows = 250000;

// The distinct types of the device log, read from the type index one seek
// per type. A count tests its conditions on the type once per type in
// TypeMatch and reads each wanted type's rows as one range of the index,
// instead of testing every row.
const char kLogTypesSqlite[] =
    "WITH RECURSIVE LogTypes(value) AS (SELECT MIN(type) FROM DeviceLogs UNION ALL "
    "SELECT (SELECT MIN(type) FROM DeviceLogs WHERE type > LogTypes.value) FROM LogTypes "
    "WHERE LogTypes.value IS NOT NULL), ";
const char kLogTypesMs[] = "WITH LogTypes(value) AS (SELECT DISTINCT type FROM DeviceLogs), ";

const char kJoinNames[] = "LEFT JOIN DeviceConfigs C ON C.DevicesID = DeviceLogs.DevicesID "
                          "LEFT JOIN Location L ON C.LocationID = L.LocationID ";

// The device log's fields by what they read.
const char kLocationField[] = "locationName"; // L.Name, through the joins
const char kDeviceField[] = "deviceName";     // C.DeviceName, through the joins
const char kTypeField[] = "type";
// The columns the log's type index holds besides the type itself.
const char *const kTypeIndexFields[] = {"type", "date", "result"};

bool IsNameField(const TWebQueryField &field)
{
    return field.name == QLatin1String(kLocationField) || field.name == QLatin1String(kDeviceField);
}

template <typename TTest>
bool AnyCondition(const TWebQueryParse &filter, TTest test)
{
    return std::any_of(filter.filter.begin(), filter.filter.end(), [&test](const TWebQueryToken &token) {
        return token.kind == TWebQueryToken::Condition && test(token.field);
    });
}

const TWebQueryFields &SystemLogFields()
{
    static const TWebQueryFields fields{
        {QStringLiteral("EventLogID"), QStringLiteral("EventLogID"), false},
        {QStringLiteral("timeStamp"), QStringLiteral("timeStamp"), false},
        {QStringLiteral("type"), QStringLiteral("type"), false},
        {QStringLiteral("event"), QStringLiteral("event"), false},
        {QStringLiteral("serial"), QStringLiteral("serial"), false},
        {QStringLiteral("text"), QString(), false, {QStringLiteral("serial"), QStringLiteral("event")}},
    };
    return fields;
}

// The common part of both endpoints' plans: the two sections checked in
// order (the first fault is the client's message), the page and the reply.
TLogQueryPlan PlanLogQuery(const QUrlQuery &query, const TWebQueryFields &fields, const QString &defaultFileName)
{
    TLogQueryPlan plan;
    const TWebQueryItems items = query.queryItems(QUrl::FullyDecoded);
    plan.filter = ParseWebQuery(GetQueryItemsBetween(items, QStringLiteral("qWhereStart"), QStringLiteral("qWhereEnd")),
                                kWebQueryFilterMask, fields);
    if (!plan.filter.ok) {
        plan.error = plan.filter.error;
        return plan;
    }
    const TWebQueryParse sort = ParseWebQuery(
        GetQueryItemsBetween(items, QStringLiteral("qOrderByStart"), QStringLiteral("qOrderByEnd")), kWebQuerySortMask,
        fields);
    if (!sort.ok) {
        plan.error = sort.error;
        return plan;
    }
    plan.sort = sort.order;
    plan.csv = query.hasQueryItem(QStringLiteral("downloadCSV"));
    plan.totalCount = query.hasQueryItem(QStringLiteral("totalCount"));
    plan.fileName =
        SafeCsvFileName(query.queryItemValue(QStringLiteral("filename"), QUrl::FullyDecoded), defaultFileName);
    if (query.hasQueryItem(QStringLiteral("limit"))) {
        plan.page.limit = query.queryItemValue(QStringLiteral("limit")).toInt();
        plan.page.offset =
            query.hasQueryItem(QStringLiteral("offset")) ? query.queryItemValue(QStringLiteral("offset")).toInt() : 0;
    } else {
        plan.page.limit = plan.csv ? -1 : kLogDefaultJsonLimit;
    }
    return plan;
}

bool IsSqlServer(Database::TQKSQLBase &backend)
{
    return backend.GetSettings().GetType() == Database::TQKSQLSettings::MSSqlServer;
}

// True when the connection has this program's SQL functions (LikeAny).
bool HasNativeFunctions(Database::TQKSQLBase &backend)
{
    auto *sqlite = dynamic_cast<Database::TQKSQLite *>(&backend);
    return sqlite && sqlite->GetNativeHandle();
}

QString WhereClause(const TWebQueryResult &filter)
{
    return filter.sql.isEmpty() ? QString() : QStringLiteral(" WHERE ") + filter.sql;
}

// "WITH ... TypeMatch AS (...) ": the log's distinct types with the value
// tests of a filter built with value lists (their values bound first).
QString TypeMatchPrefix(Database::TQKSQLBase &backend, const QStringList &valueTests)
{
    return QLatin1String(IsSqlServer(backend) ? kLogTypesMs : kLogTypesSqlite) +
           QStringLiteral("TypeMatch AS (SELECT value, ") + valueTests.join(QStringLiteral(", ")) +
           QStringLiteral(" FROM LogTypes WHERE value IS NOT NULL) ");
}

// What every statement of a device-log plan is made of.
struct TDeviceLogSql
{
    const TLogQueryPlan &plan;
    Database::TQKSQLBase &backend;
    TWebQueryResult filter; // the filter as written, without value lists
    QString where;          // " WHERE " + the filter, or empty
    QString join;           // the names' joins when the reply shows a name
    QString select;         // "SELECT ... FROM DeviceLogs " + join
    QString sort;           // the client's sort, the row id deciding between equal keys
    QString search;         // the search index's query, or empty for a plain read

    // The joins where a part of the statement reads a name.
    QString JoinIf(bool reads) const { return reads ? join : QString(); }
};

// "SELECT <the reply's columns>", without FROM.
QString DeviceLogColumns(const TLogQueryPlan &plan)
{
    QString select = QStringLiteral("SELECT DeviceLogsID, date, time, serial, type, outcome, result, firstName, "
                                    "lastName, offsetFromUTC ");
    if (plan.showLocation)
        select += QStringLiteral(", L.Name as locationName ");
    if (plan.showDevice)
        select += QStringLiteral(", deviceName");
    return select;
}

QString DeviceLogSelect(const TLogQueryPlan &plan)
{
    return DeviceLogColumns(plan) + QStringLiteral(" FROM DeviceLogs ") +
           (plan.ShowsNames() ? QLatin1String(kJoinNames) : QString());
}

// Rows of equal sort keys keep one order from page to page: the row id
// decides between them (in the index's own order for the time sort).
QString TieBrokenSort(const TLogQueryPlan &plan)
{
    const QString sort = WebQuerySortSql(plan.sort).trimmed();
    if (sort.isEmpty())
        return QString();
    return QLatin1Char(' ') + sort + QStringLiteral(", DeviceLogs.DeviceLogsID") +
           (plan.SortDescending() ? QStringLiteral(" DESC ") : QStringLiteral(" "));
}

// The ids of the first `enough` rows of the log in the order of a device's
// location name or device name, then the row id, for a filter (its
// fragment, bound twice). The rows with a name come from the names' index,
// device by device, and only the rows of one name are sorted among
// themselves; the rows without one (no configuration, location or name) are
// few and come by their devices. Every log row has its device (the key
// cascades), so the two parts hold every row once. The caller orders the
// union and takes its page: that holds the first `enough` rows of each
// part, hence of the whole.
QString NameSortedPageRows(const TDeviceLogSql &sql, int enough)
{
    const TLogQueryPlan &plan = sql.plan;
    const QString condition =
        sql.filter.sql.isEmpty() ? QString() : QStringLiteral(" AND (") + sql.filter.sql + QStringLiteral(")");
    const bool byLocation = plan.sort.first().field.name == QLatin1String(kLocationField);
    const QString named =
        byLocation ? QStringLiteral("FROM Location L CROSS JOIN DeviceConfigs C ON C.LocationID = L.LocationID CROSS "
                                    "JOIN DeviceLogs ON DeviceLogs.DevicesID = C.DevicesID WHERE L.Name IS NOT NULL")
                   : QStringLiteral("FROM DeviceConfigs C CROSS JOIN DeviceLogs ON DeviceLogs.DevicesID = C.DevicesID "
                                    "LEFT JOIN Location L ON C.LocationID = L.LocationID WHERE C.DeviceName IS NOT NULL");
    const QString unnamed =
        QStringLiteral("FROM DeviceLogs ") + sql.JoinIf(plan.FilterReadsNames()) +
        QStringLiteral("WHERE DeviceLogs.DevicesID IN (SELECT D.DevicesID FROM Devices D LEFT JOIN DeviceConfigs NC ON "
                       "NC.DevicesID = D.DevicesID ") +
        (byLocation ? QStringLiteral("LEFT JOIN Location NL ON NL.LocationID = NC.LocationID WHERE NL.Name IS NULL)")
                    : QStringLiteral("WHERE NC.DeviceName IS NULL)"));
    const QString limit = sql.backend.MakeLimitClause(enough, 0);
    return QStringLiteral("SELECT id FROM (SELECT DeviceLogs.DeviceLogsID AS id ") + unnamed + condition +
           QStringLiteral(" ORDER BY DeviceLogs.DeviceLogsID") +
           (plan.SortDescending() ? QStringLiteral(" DESC") : QString()) +
           limit + QStringLiteral(") UNION ALL SELECT id FROM (SELECT DeviceLogs.DeviceLogsID AS id ") + named +
           condition + sql.sort + limit + QStringLiteral(")");
}

// "... WHERE DeviceLogs.DeviceLogsID IN (<the page's ids>) <sort>": the
// page's rows read in full, their ids chosen by pageRows.
QString PageOfIds(const TDeviceLogSql &sql, const QString &pageRows)
{
    return sql.select + QStringLiteral("WHERE DeviceLogs.DeviceLogsID IN (") + pageRows + QStringLiteral(") ") +
           sql.sort;
}

QString PageLimit(const TDeviceLogSql &sql)
{
    return sql.backend.MakeOrderedLimitClause(sql.plan.page.limit, sql.plan.page.offset, true);
}

// A sorted page of a search: the row ids come from the rows the index
// gives for the words, and the filter, as written, decides on those alone.
// With a count asked for, on a connection read through SQLite's own
// interface, the same pass over those rows counts them all (they are few:
// the plan chose the index for that) as the select's last column, instead
// of a count statement that looks up every one of them again.
void RenderSearchPage(const TDeviceLogSql &sql, TLogStatements &statements)
{
    const TLogQueryPlan &plan = sql.plan;
    const QString rows = LogSearchRowsFrom() + sql.JoinIf(plan.FilterReadsNames() || plan.SortReadsNames()) +
                         sql.where + sql.sort + PageLimit(sql);
    statements.selectValues = QList<QVariant>{sql.search} + sql.filter.bindValues;
    statements.countInPage = plan.totalCount && !plan.csv && plan.page.limit > 0 && HasNativeFunctions(sql.backend);
    if (!statements.countInPage) {
        statements.select = PageOfIds(sql, QStringLiteral("SELECT DeviceLogs.DeviceLogsID FROM ") + rows);
        return;
    }
    statements.select = DeviceLogColumns(plan) +
                        QStringLiteral(", Page.total FROM (SELECT DeviceLogs.DeviceLogsID AS id, COUNT(*) OVER () "
                                       "AS total FROM ") +
                        rows + QStringLiteral(") Page CROSS JOIN DeviceLogs ON DeviceLogs.DeviceLogsID = Page.id ") +
                        sql.join + sql.sort;
}

// A page sorted by name, from the names' index (NameSortedPageRows).
void RenderNameSortedPage(const TDeviceLogSql &sql, TLogStatements &statements)
{
    const TLogPage &page = sql.plan.page;
    statements.select = PageOfIds(sql, NameSortedPageRows(sql, qMax(0, page.offset) + qMax(0, page.limit))) +
                        sql.backend.MakeOrderedLimitClause(page.limit, page.offset, true);
    statements.selectValues = sql.filter.bindValues + sql.filter.bindValues;
}

// A sorted page: the row ids are chosen from the log's covering index alone
// (the joins only where the filter or the sort reads them), and only the
// page's rows are read in full.
void RenderSortedPage(const TDeviceLogSql &sql, TLogStatements &statements)
{
    const TLogQueryPlan &plan = sql.plan;
    const bool sqlite = !IsSqlServer(sql.backend);
    if (sqlite && plan.SortedByOneName()) {
        RenderNameSortedPage(sql, statements);
        return;
    }
    QString pageFilter = sql.where;
    QString types;
    if (sqlite && plan.SortedByTypeFirst()) {
        // Sorted by type, the page walks the type index; the types no row
        // of which can match are left out as whole ranges of it instead of
        // being tested row by row.
        TWebQueryOptions options;
        options.valueLists = true;
        options.valueListOnly = true;
        const TWebQueryResult byType = RenderWebQuery(plan.filter, options);
        if (!byType.valueTests.isEmpty()) {
            types = TypeMatchPrefix(sql.backend, byType.valueTests);
            pageFilter = QStringLiteral(" WHERE (") + sql.filter.sql +
                         QStringLiteral(") AND DeviceLogs.type IN (SELECT value FROM TypeMatch WHERE (") + byType.sql +
                         QStringLiteral(") IS NOT FALSE) ");
            statements.selectValues = byType.valueTestValues + sql.filter.bindValues;
        }
    }
    statements.select = types + PageOfIds(sql, QStringLiteral("SELECT DeviceLogs.DeviceLogsID FROM DeviceLogs ") +
                                                   sql.JoinIf(plan.FilterReadsNames() || plan.SortReadsNames()) +
                                                   pageFilter + sql.sort + PageLimit(sql));
}

// The count of a filter whose type conditions are tested once per type
// (TypeMatch) and whose other conditions bind nothing: only the type is
// tested. When fewer types are left out than wanted, as with every type but
// one, the rows left out are read and taken from the table's size, which
// SQLite counts by pages, not rows: up to kComplementRows of them; beyond
// that, and when fewer types are wanted, the wanted rows are counted.
QString TypeOnlyCount(const TDeviceLogSql &sql, const TWebQueryResult &countFilter, const QString &counted)
{
    const QString test = QStringLiteral("(") + countFilter.sql + QStringLiteral(")");
    return TypeMatchPrefix(sql.backend, countFilter.valueTests) +
           QStringLiteral(", LeftOut AS (SELECT COUNT(*) AS n FROM (SELECT 1 FROM TypeMatch JOIN DeviceLogs ON "
                          "DeviceLogs.type = TypeMatch.value WHERE NOT %3 LIMIT %1)) SELECT CASE WHEN (SELECT "
                          "COUNT(*) FROM TypeMatch WHERE %3) <= (SELECT COUNT(*) FROM TypeMatch WHERE NOT %3) "
                          "THEN (%2) WHEN (SELECT n FROM LeftOut) < %1 THEN (SELECT COUNT(*) FROM DeviceLogs) - "
                          "(SELECT n FROM LeftOut) ELSE (%2) END")
               .arg(kComplementRows)
               .arg(counted, test);
}

// True when a search word's values may read their rows through their
// column's index (NarrowSearchWords).
bool ReadsThroughValueIndex(const TWebQueryParse &filter)
{
    return std::any_of(filter.filter.begin(), filter.filter.end(), [](const TWebQueryToken &token) {
        return std::any_of(token.field.matched.begin(), token.field.matched.end(),
                           [](const TWebQueryMatchedValues &known) { return known.mayUseIndex; });
    });
}

// The count without the search index. The joins are on unique keys and
// never change the count: left out unless the filter reads them.
void RenderPlainCount(const TDeviceLogSql &sql, TLogStatements &statements)
{
    const TLogQueryPlan &plan = sql.plan;
    TWebQueryOptions options;
    options.valueLists = true;
    options.matchedIndexes = true;
    const TWebQueryResult countFilter = RenderWebQuery(plan.filter, options);
    const QString where = WhereClause(countFilter);
    const QString rowJoin = sql.JoinIf(plan.FilterReadsNames());
    statements.countValues = countFilter.valueTestValues + countFilter.bindValues;
    if (countFilter.valueTests.isEmpty()) {
        statements.count = QStringLiteral("SELECT COUNT(*) FROM DeviceLogs ") + rowJoin + where;
        return;
    }
    // The type index holds the date and the result too. A filter on any
    // other column would read the table row of every row in the date range
    // through it, so SQLite is told not to use the type for the join ("+"):
    // the rows then come from the date index, which holds every column the
    // filters read, and each row finds its type's tests in the small list
    // of types.
    // A search word's values that read their rows through their column's
    // index: those rows come first ("CROSS JOIN" keeps SQLite's order),
    // each finding its type's tests, instead of reading them once per type.
    const bool sqlite = !IsSqlServer(sql.backend);
    const QString rowType = sqlite && plan.FilterReadsBeyondTypeIndex() ? QStringLiteral("+DeviceLogs.type")
                                                                        : QStringLiteral("DeviceLogs.type");
    const QString rows = sqlite && ReadsThroughValueIndex(plan.filter)
                             ? QStringLiteral("DeviceLogs CROSS JOIN TypeMatch")
                             : QStringLiteral("TypeMatch JOIN DeviceLogs");
    const QString counted = QStringLiteral("SELECT COUNT(*) FROM ") + rows + QStringLiteral(" ON ") + rowType +
                            QStringLiteral(" = TypeMatch.value ") + rowJoin + where;
    statements.count = countFilter.bindValues.isEmpty() && sqlite
                           ? TypeOnlyCount(sql, countFilter, counted)
                           : TypeMatchPrefix(sql.backend, countFilter.valueTests) + counted;
}

void RenderDeviceLogCount(const TDeviceLogSql &sql, TLogStatements &statements)
{
    if (sql.search.isEmpty()) {
        RenderPlainCount(sql, statements);
        return;
    }
    statements.count = QStringLiteral("SELECT COUNT(*) FROM ") + LogSearchRowsFrom() +
                       sql.JoinIf(sql.plan.FilterReadsNames()) + sql.where;
    statements.countValues = QList<QVariant>{sql.search} + sql.filter.bindValues;
}

TLogStatements PlanRefused(const TLogQueryPlan &plan)
{
    TLogStatements statements;
    statements.error = plan.error;
    return statements;
}

TLogStatements StatementsOf(const TLogQueryPlan &plan)
{
    TLogStatements statements;
    statements.csv = plan.csv;
    statements.totalCount = plan.totalCount;
    statements.fileName = plan.fileName;
    return statements;
}

} // namespace

bool TLogQueryPlan::FilterReadsNames() const
{
    return AnyCondition(filter, IsNameField);
}

bool TLogQueryPlan::SortReadsNames() const
{
    return std::any_of(sort.begin(), sort.end(),
                       [](const TWebQuerySortEntry &entry) { return IsNameField(entry.field); });
}

bool TLogQueryPlan::SortedByTypeFirst() const
{
    return !sort.isEmpty() && sort.first().field.name == QLatin1String(kTypeField);
}

bool TLogQueryPlan::SortedByOneName() const
{
    return sort.size() == 1 && IsNameField(sort.first().field);
}

bool TLogQueryPlan::SortDescending() const
{
    return !sort.isEmpty() && sort.last().direction == QLatin1String("DESC");
}

bool TLogQueryPlan::FilterReadsBeyondTypeIndex() const
{
    return AnyCondition(filter, [](const TWebQueryField &field) {
        return std::none_of(std::begin(kTypeIndexFields), std::end(kTypeIndexFields),
                            [&field](const char *name) { return field.name == QLatin1String(name); });
    });
}

QList<TWebQueryDisjunction> TLogQueryPlan::Words() const
{
    return WebQueryConjuncts(filter.filter);
}

TWebQueryFields DeviceLogFields(bool withLocation, bool withDevice, bool likeAny)
{
    TWebQueryFields fields{
        {QStringLiteral("DeviceLogsID"), QStringLiteral("DeviceLogs.DeviceLogsID"), false},
        {QStringLiteral("date"), QStringLiteral("DeviceLogs.date"), false},
        {QStringLiteral("time"), QStringLiteral("DeviceLogs.time"), false},
        {QStringLiteral("serial"), QStringLiteral("DeviceLogs.serial"), false},
        {QStringLiteral("type"), QStringLiteral("DeviceLogs.type"), false, {}, QStringLiteral("TypeMatch")},
        {QStringLiteral("outcome"), QStringLiteral("DeviceLogs.outcome"), false},
        {QStringLiteral("result"), QStringLiteral("DeviceLogs.result"), true},
        {QStringLiteral("firstName"), QStringLiteral("DeviceLogs.firstName"), false},
        {QStringLiteral("lastName"), QStringLiteral("DeviceLogs.lastName"), false},
        {QStringLiteral("offsetFromUTC"), QStringLiteral("DeviceLogs.offsetFromUTC"), false},
    };
    // "text": a search word in any text column the reply shows besides the
    // serial (the client adds the serial when it shows it).
    QStringList text;
    if (withLocation || withDevice) {
        fields << TWebQueryField{QLatin1String(kLocationField), QStringLiteral("L.Name"), false};
        fields << TWebQueryField{QLatin1String(kDeviceField), QStringLiteral("C.DeviceName"), false};
    }
    // The names are matched once per device, not joined to every row; the
    // devices found never choose how the rows are read ("+"): a word that
    // most devices' names hold would read the date range device by device,
    // every row looked up in the table and the page sorted afterwards.
    // (SQLite's planner; likeAny: the connection is SQLite's.)
    const QString devices = likeAny ? QStringLiteral("+DeviceLogs.DevicesID") : QStringLiteral("DeviceLogs.DevicesID");
    if (withLocation)
        text << devices + QStringLiteral(" IN (SELECT SearchConfig.DevicesID FROM DeviceConfigs SearchConfig "
                                         "JOIN Location SearchPlace ON SearchPlace.LocationID = SearchConfig.LocationID "
                                         "WHERE SearchPlace.Name %1 ?)");
    if (withDevice)
        text << devices + QStringLiteral(" IN (SELECT SearchConfig.DevicesID FROM DeviceConfigs SearchConfig "
                                         "WHERE SearchConfig.DeviceName %1 ?)");
    text << QStringLiteral("DeviceLogs.type") << QStringLiteral("DeviceLogs.outcome")
         << QStringLiteral("DeviceLogs.result") << QStringLiteral("DeviceLogs.firstName")
         << QStringLiteral("DeviceLogs.lastName");
    TWebQueryField search{QStringLiteral("text"), QString(), false, text};
    // The log's own columns in one call per row instead of a LIKE each.
    if (likeAny)
        search.likeAnyFunction = QStringLiteral("LikeAny");
    fields << search;
    return fields;
}

TLogQueryPlan PlanDeviceLogQuery(const QUrlQuery &query, bool likeAny)
{
    const bool withLocation = query.hasQueryItem(QLatin1String(kLocationField));
    const bool withDevice = query.hasQueryItem(QLatin1String(kDeviceField));
    TLogQueryPlan plan = PlanLogQuery(query, DeviceLogFields(withLocation, withDevice, likeAny),
                                      QStringLiteral("deviceLog.csv"));
    plan.showLocation = withLocation;
    plan.showDevice = withDevice;
    return plan;
}

TLogQueryPlan PlanSystemLogQuery(const QUrlQuery &query)
{
    return PlanLogQuery(query, SystemLogFields(), QStringLiteral("systemLog.csv"));
}

TLogStatements RenderDeviceLogStatements(const TLogQueryPlan &requested, Database::TQKSQLBase &backend)
{
    if (!requested.error.isEmpty())
        return PlanRefused(requested);
    TLogStatements statements = StatementsOf(requested);
    // Search words are tested by the values of each column that match them
    // (and may read their rows through that column's index), read first.
    const bool planned = !requested.sort.isEmpty() || requested.totalCount;
    const TLogSearchScope scope{requested.showLocation, requested.showDevice};
    TLogQueryPlan plan = requested;
    const bool narrowed = planned && NarrowSearchWords(backend, plan.filter, scope);
    TDeviceLogSql sql{plan, backend, RenderWebQuery(plan.filter), {}, {}, DeviceLogSelect(plan),
                      TieBrokenSort(plan), {}};
    sql.where = WhereClause(sql.filter);
    sql.join = plan.ShowsNames() ? QLatin1String(kJoinNames) : QString();
    statements.selectValues = sql.filter.bindValues;
    // Search words that few rows hold: the rows come from the log's search
    // index, and the filter, as written, decides on those alone.
    const QList<TWebQueryDisjunction> words = plan.Words();
    if (planned)
        sql.search = PlanLogSearch(backend, words, scope);
    statements.readsRows = narrowed || (planned && ReadsRowsToPlanLogSearch(words));
    const bool sortedPage = plan.page.limit >= 0 && !plan.sort.isEmpty();
    if (sortedPage && !sql.search.isEmpty()) {
        RenderSearchPage(sql, statements);
    } else if (sortedPage) {
        RenderSortedPage(sql, statements);
    } else {
        statements.select = sql.select + sql.where + sql.sort;
        if (plan.page.limit >= 0)
            statements.select += backend.MakeOrderedLimitClause(plan.page.limit, plan.page.offset, false);
    }
    if (plan.totalCount)
        RenderDeviceLogCount(sql, statements);
    return statements;
}

TLogStatements RenderSystemLogStatements(const TLogQueryPlan &plan, Database::TQKSQLBase &backend)
{
    if (!plan.error.isEmpty())
        return PlanRefused(plan);
    TLogStatements statements = StatementsOf(plan);
    const TWebQueryResult filter = RenderWebQuery(plan.filter);
    const QString where = WhereClause(filter);
    const QString sort = WebQuerySortSql(plan.sort);
    statements.select = QStringLiteral("SELECT timeStamp, type, event, serial FROM EventLog ") + where + sort;
    if (plan.page.limit >= 0)
        statements.select += backend.MakeOrderedLimitClause(plan.page.limit, plan.page.offset, !plan.sort.isEmpty());
    statements.selectValues = filter.bindValues;
    statements.count = QStringLiteral("SELECT COUNT(*) FROM EventLog ") + where;
    statements.countValues = filter.bindValues;
    return statements;
}

TLogStatements MakeDeviceLogStatements(const QUrlQuery &query, Database::TQKSQLBase &backend)
{
    return RenderDeviceLogStatements(PlanDeviceLogQuery(query, HasNativeFunctions(backend)), backend);
}

TLogStatements MakeSystemLogStatements(const QUrlQuery &query, Database::TQKSQLBase &backend)
{
    return RenderSystemLogStatements(PlanSystemLogQuery(query), backend);
}

QString SafeCsvFileName(const QString &requested, const QString &fallback)
{
    QString name;
    for (const QChar c : requested) {
        const ushort u = c.unicode();
        if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '.' || u == '_' ||
            u == '-')
            name += c;
    }
    while (name.startsWith(QLatin1Char('.')))
        name.remove(0, 1);
    if (name.endsWith(QLatin1String(".csv"), Qt::CaseInsensitive))
        name.chop(4);
    if (name.isEmpty())
        return fallback;
    return name + QStringLiteral(".csv");
}

} // namespace Server
} // namespace Quorvel
