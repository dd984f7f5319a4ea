// cgi_deviceLog and cgi_systemLog: filtered, sorted, paged log rows as JSON
// or a CSV download, streamed row by row.
#include "web/cgilogquery.h"

#include <QDebug>
#include <QRegularExpression>
#include <QSqlRecord>

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <numeric>

#include "data/svsdatabase.h"
#include "foundation/jsontext.h"
#include "foundation/sql/sqlite.h"
#include "web/cgiendpoints.h"
#include "web/logsearch.h"
#include "web/webquery.h"
#include "web/webreply.h"

namespace Quorvel {
namespace Server {

namespace {

// Called for every column of every row read through SQLite's own interface,
// with the column's name and its text as Qt's driver gives it (UTF-8); may
// change both; false leaves the column out.
using TNativeRowRewriter = std::function<bool(int column, sqlite3_stmt *row, QByteArray &name, QByteArray &value)>;

// Rows of a JSON list when the client gives no limit.
constexpr int kDefaultJsonLimit = 1000;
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
        fields << TWebQueryField{QStringLiteral("locationName"), QStringLiteral("L.Name"), false};
        fields << TWebQueryField{QStringLiteral("deviceName"), QStringLiteral("C.DeviceName"), false};
    }
    // The names are matched once per device, not joined to every row.
    if (withLocation)
        text << QStringLiteral("DeviceLogs.DevicesID IN (SELECT SearchConfig.DevicesID FROM DeviceConfigs SearchConfig "
                               "JOIN Location SearchPlace ON SearchPlace.LocationID = SearchConfig.LocationID WHERE "
                               "SearchPlace.Name %1 ?)");
    if (withDevice)
        text << QStringLiteral("DeviceLogs.DevicesID IN (SELECT SearchConfig.DevicesID FROM DeviceConfigs SearchConfig "
                               "WHERE SearchConfig.DeviceName %1 ?)");
    text << QStringLiteral("DeviceLogs.type") << QStringLiteral("DeviceLogs.outcome") << QStringLiteral("DeviceLogs.result")
         << QStringLiteral("DeviceLogs.firstName") << QStringLiteral("DeviceLogs.lastName");
    TWebQueryField search{QStringLiteral("text"), QString(), false, text};
    // The log's own columns in one call per row instead of a LIKE each.
    if (likeAny)
        search.likeAnyFunction = QStringLiteral("LikeAny");
    fields << search;
    return fields;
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

// The common items of both endpoints: sections built, paging and the
// download's name read. Sets statements.error when a section is refused.
struct TLogRequest
{
    TWebQueryItems filterItems;
    TWebQueryResult filter;
    TWebQueryResult sort;
    int limit = -1;
    int offset = 0;
};

TLogRequest ReadLogRequest(const QUrlQuery &query, const TWebQueryFields &fields, const QString &defaultFileName,
                           TLogStatements &statements)
{
    TLogRequest request;
    const TWebQueryItems items = query.queryItems(QUrl::FullyDecoded);
    request.filterItems = GetQueryItemsBetween(items, QStringLiteral("qWhereStart"), QStringLiteral("qWhereEnd"));
    request.filter = BuildWebQuerySql(request.filterItems, kWebQueryFilterMask, fields);
    if (!request.filter.ok) {
        statements.error = request.filter.error;
        return request;
    }
    request.sort = BuildWebQuerySql(
        GetQueryItemsBetween(items, QStringLiteral("qOrderByStart"), QStringLiteral("qOrderByEnd")),
        kWebQuerySortMask, fields);
    if (!request.sort.ok) {
        statements.error = request.sort.error;
        return request;
    }
    statements.csv = query.hasQueryItem(QStringLiteral("downloadCSV"));
    statements.totalCount = query.hasQueryItem(QStringLiteral("totalCount"));
    statements.fileName =
        SafeCsvFileName(query.queryItemValue(QStringLiteral("filename"), QUrl::FullyDecoded), defaultFileName);
    if (query.hasQueryItem(QStringLiteral("limit"))) {
        request.limit = query.queryItemValue(QStringLiteral("limit")).toInt();
        request.offset = query.hasQueryItem(QStringLiteral("offset")) ? query.queryItemValue(QStringLiteral("offset")).toInt()
                                                                      : 0;
    } else {
        request.limit = statements.csv ? -1 : kDefaultJsonLimit;
    }
    return request;
}

QString WhereClause(const TWebQueryResult &filter)
{
    return filter.sql.isEmpty() ? QString() : QStringLiteral(" WHERE ") + filter.sql;
}

// True when a device-log filter reads a column that the type index
// (type, date, result) does not hold: any other column of the log, a device
// or location name.
bool ReadsBeyondTypeIndex(const QString &where)
{
    static const QRegularExpression kColumn(QStringLiteral("\\b(DeviceLogs|C|L)\\.(\\w+)"));
    QRegularExpressionMatchIterator it = kColumn.globalMatch(where);
    while (it.hasNext()) {
        const QRegularExpressionMatch match = it.next();
        const QString column = match.captured(2);
        if (match.captured(1) != QLatin1String("DeviceLogs") ||
            (column != QLatin1String("type") && column != QLatin1String("date") && column != QLatin1String("result")))
            return true;
    }
    return false;
}

bool IsSqlServer(Database::TQKSQLBase &backend)
{
    return backend.GetSettings().GetType() == Database::TQKSQLSettings::MSSqlServer;
}

// The connection's handle for SQLite's own interface, with this program's
// SQL functions on it; nullptr for SQL Server and for a driver on another
// SQLite library.
sqlite3 *NativeHandle(Database::TQKSQLBase &backend)
{
    auto *sqlite = dynamic_cast<Database::TQKSQLite *>(&backend);
    return sqlite ? sqlite->GetNativeHandle() : nullptr;
}

// The ids of the first `enough` rows of the log in the order of a device's
// location name (key "L.Name") or device name ("C.DeviceName"), then the
// row id, for a filter (its fragment, bound twice). The rows with a name
// come from the names' index, device by device, and only the rows of one
// name are sorted among themselves; the rows without one (no configuration,
// location or name) are few and come by their devices. Every log row has
// its device (the key cascades), so the two parts hold every row once. The
// caller orders the union and takes its page: that holds the first `enough`
// rows of each part, hence of the whole.
QString NameSortedPageRows(Database::TQKSQLBase &backend, const QString &key, bool descending, const QString &filter,
                           const QString &nameJoin, const QString &sort, int enough)
{
    const QString condition = filter.isEmpty() ? QString() : QStringLiteral(" AND (") + filter + QStringLiteral(")");
    const bool byLocation = key == QLatin1String("L.Name");
    const QString named =
        byLocation ? QStringLiteral("FROM Location L CROSS JOIN DeviceConfigs C ON C.LocationID = L.LocationID CROSS "
                                    "JOIN DeviceLogs ON DeviceLogs.DevicesID = C.DevicesID WHERE L.Name IS NOT NULL")
                   : QStringLiteral("FROM DeviceConfigs C CROSS JOIN DeviceLogs ON DeviceLogs.DevicesID = C.DevicesID "
                                    "LEFT JOIN Location L ON C.LocationID = L.LocationID WHERE C.DeviceName IS NOT NULL");
    const QString unnamed =
        QStringLiteral("FROM DeviceLogs ") + nameJoin +
        QStringLiteral("WHERE DeviceLogs.DevicesID IN (SELECT D.DevicesID FROM Devices D LEFT JOIN DeviceConfigs NC ON "
                       "NC.DevicesID = D.DevicesID ") +
        (byLocation ? QStringLiteral("LEFT JOIN Location NL ON NL.LocationID = NC.LocationID WHERE NL.Name IS NULL)")
                    : QStringLiteral("WHERE NC.DeviceName IS NULL)"));
    const QString limit = backend.MakeLimitClause(enough, 0);
    return QStringLiteral("SELECT id FROM (SELECT DeviceLogs.DeviceLogsID AS id ") + unnamed + condition +
           QStringLiteral(" ORDER BY DeviceLogs.DeviceLogsID") + (descending ? QStringLiteral(" DESC") : QString()) +
           limit + QStringLiteral(") UNION ALL SELECT id FROM (SELECT DeviceLogs.DeviceLogsID AS id ") + named +
           condition + sort + limit + QStringLiteral(")");
}

// "WITH ... TypeMatch AS (...) ": the log's distinct types with the value
// tests of a filter built with value lists (their values bound first).
QString TypeMatchPrefix(Database::TQKSQLBase &backend, const QStringList &valueTests)
{
    return QLatin1String(IsSqlServer(backend) ? kLogTypesMs : kLogTypesSqlite) +
           QStringLiteral("TypeMatch AS (SELECT value, ") + valueTests.join(QStringLiteral(", ")) +
           QStringLiteral(" FROM LogTypes WHERE value IS NOT NULL) ");
}

void RunNativeLogRequest(TQK_HTTPSession *session, Database::TQKSQLite &sqlite, const TLogStatements &statements,
                         const TNativeRowRewriter &rewriter);

// Runs the count (when asked) and the statement, and streams the rows. A
// JSON list from SQLite is read through SQLite's own interface when Qt's
// driver runs on the library this program links: the same statements and
// the same reply, without the driver's copies of every value.
void RunLogRequest(TQK_HTTPSession *session, const TLogStatements &statements, const TRowRewriter &jsonRewriter,
                   const TRowRewriter &csvRewriter, const TNativeRowRewriter &nativeJsonRewriter)
{
    Database::TQVSDatabase *database = SessionDatabase(session);
    if (!statements.csv && database && database->IsOpen()) {
        auto *sqlite = dynamic_cast<Database::TQKSQLite *>(database->GetBackend());
        if (sqlite && sqlite->GetNativeHandle()) {
            RunNativeLogRequest(session, *sqlite, statements, nativeJsonRewriter);
            return;
        }
    }
    int total = -1;
    if (statements.totalCount) {
        total = CountQueryRows(statements.count, database, statements.countValues);
        if (total < 0) {
            WriteJsonError(session, QStringLiteral("Unable to get total row count."));
            return;
        }
    }
    Database::TQKSQLBase *backend = database && database->IsOpen() ? database->GetBackend() : nullptr;
    if (!backend) {
        WriteJsonError(session, QStringLiteral("Database query failed."));
        return;
    }
    QSqlQuery query = backend->PrepareQuery(statements.select);
    query.setForwardOnly(true); // rows are streamed, never all held
    for (const QVariant &value : statements.selectValues)
        query.addBindValue(value);
    const Database::TQKSQLResult run = Database::TQKSQLBase::ExecQuery(query);
    if (!run.IsOk()) {
        qDebug().noquote() << run.GetErrorText();
        WriteJsonError(session, QStringLiteral("Database query failed."));
        return;
    }
    if (statements.csv)
        WriteQueryAsCsv(session, query, statements.fileName, csvRewriter);
    else
        WriteQueryAsJson(session, total, query, jsonRewriter);
}

// Reads the current row's values into row (sized to the statement).
void ReadRow(const QSqlQuery &query, TLogRowValues &row)
{
    for (int i = 0; i < row.size(); ++i)
        row[i] = query.value(i);
}

QStringList ColumnNames(const QSqlQuery &query)
{
    const QSqlRecord record = query.record();
    QStringList names;
    for (int i = 0; i < record.count(); ++i)
        names << record.fieldName(i);
    return names;
}

} // namespace

int CountQueryRows(const QString &countSql, Database::TQVSDatabase *database, const QList<QVariant> &bindValues)
{
    if (!database || !database->IsOpen())
        return -1;
    QSqlQuery query = database->GetBackend()->PrepareQuery(countSql);
    for (const QVariant &value : bindValues)
        query.addBindValue(value);
    if (!Database::TQKSQLBase::ExecQuery(query).IsOk() || !query.next())
        return -1;
    bool ok = false;
    const int count = query.value(0).toInt(&ok);
    return ok ? count : -1;
}

namespace {

// Each row is written as Qt's indented writer writes an object: members in
// the order of their names, a later member of the same name winning. The
// rows of a query normally all have the same members, so that order, and
// the text before each member's value, is worked out again only when a
// row's names differ from the last.
class TJsonRowLayout
{
public:
    /** Sets the order for a row whose members have these names (in column
     *  order). */
    void Arrange(const QVector<QString> &memberNames)
    {
        QVector<int> sorted(memberNames.size());
        std::iota(sorted.begin(), sorted.end(), 0);
        std::stable_sort(sorted.begin(), sorted.end(),
                         [&memberNames](int a, int b) { return memberNames[a] < memberNames[b]; });
        m_order.clear();
        m_heads.clear();
        for (int k = 0; k < sorted.size(); ++k) {
            if (k + 1 < sorted.size() && memberNames[sorted[k + 1]] == memberNames[sorted[k]])
                continue;
            QByteArray head = m_order.isEmpty() ? "    " : ",\n    ";
            AppendJsonString(head, memberNames[sorted[k]]);
            head += ": ";
            m_order << sorted[k];
            m_heads << head;
        }
    }
    /** The same for names in UTF-8. */
    void Arrange(const QVector<QByteArray> &memberNames)
    {
        QVector<QString> unicodeNames;
        unicodeNames.reserve(memberNames.size());
        for (const QByteArray &name : memberNames)
            unicodeNames << QString::fromUtf8(name);
        Arrange(unicodeNames);
    }
    /** The row's object: each member's head and then its value, written by
     *  writeValue(out, index of the member in column order). */
    template <typename TWriteValue>
    void Write(QByteArray &out, bool first, TWriteValue writeValue) const
    {
        if (!first)
            out += ",\n";
        out += "{\n";
        for (int k = 0; k < m_order.size(); ++k) {
            out += m_heads[k];
            writeValue(out, m_order[k]);
        }
        out += m_order.isEmpty() ? "}\n" : "\n}\n";
    }

private:
    QVector<int> m_order;
    QVector<QByteArray> m_heads; // ",\n    \"name\": " (no comma for the first)
};

bool WriteJsonHead(TQK_HTTPSession *session, int totalCount)
{
    StartReply(session, HTTPD_TYPE_JSON);
    QByteArray head = "{\n";
    if (totalCount >= 0)
        head += "\"totalCount\": " + QByteArray::number(totalCount) + ",\n";
    head += "\"items\": [\n";
    return HTTPd_WriteBytes(session, head.constData(), uint32_t(head.size()));
}

} // namespace

bool WriteQueryAsJson(TQK_HTTPSession *session, int totalCount, QSqlQuery &query, const TRowRewriter &rewriter)
{
    if (!WriteJsonHead(session, totalCount))
        return false;
    const QStringList names = ColumnNames(query);
    TLogRowValues row(names.size());
    // The buffers keep their room from row to row.
    QVector<QString> memberNames;
    QVector<QString> values;
    QVector<QString> orderedNames;
    memberNames.reserve(names.size());
    values.reserve(names.size());
    TJsonRowLayout layout;
    QByteArray text;
    text.reserve(4096);
    bool first = true;
    while (query.next()) {
        ReadRow(query, row);
        memberNames.clear();
        values.clear();
        for (int i = 0; i < row.size(); ++i) {
            QString name = names[i];
            QString value = row[i].toString();
            if (rewriter && !rewriter(i, row, name, value))
                continue;
            memberNames << name;
            values << value;
        }
        if (first || memberNames != orderedNames) {
            orderedNames = memberNames;
            layout.Arrange(memberNames);
        }
        text.resize(0);
        layout.Write(text, first, [&values](QByteArray &out, int member) { AppendJsonString(out, values[member]); });
        first = false;
        if (!HTTPd_WriteBytes(session, text.constData(), uint32_t(text.size())))
            return false;
    }
    return HTTPd_WriteString(session, "]\n}\n\n");
}

namespace {

// The value Qt's SQLite driver reads for a column of the current row.
QVariant DriverValue(sqlite3_stmt *row, int column)
{
    switch (sqlite3_column_type(row, column)) {
    case SQLITE_BLOB:
        return QByteArray(static_cast<const char *>(sqlite3_column_blob(row, column)), sqlite3_column_bytes(row, column));
    case SQLITE_INTEGER:
        return qlonglong(sqlite3_column_int64(row, column));
    case SQLITE_FLOAT:
        return sqlite3_column_double(row, column);
    case SQLITE_NULL:
        return QVariant(QVariant::String);
    default:
        return QString(reinterpret_cast<const QChar *>(sqlite3_column_text16(row, column)),
                       sqlite3_column_bytes16(row, column) / int(sizeof(QChar)));
    }
}

// The column's text as SQLite holds it when that is the text
// QVariant::toString gives for the driver's value: NULL (no bytes), an
// integer, or ASCII text. Null for anything else.
const char *PlainColumnText(sqlite3_stmt *row, int column, int &size)
{
    size = 0;
    const int type = sqlite3_column_type(row, column);
    if (type == SQLITE_NULL)
        return "";
    if (type != SQLITE_TEXT && type != SQLITE_INTEGER)
        return nullptr;
    const auto *bytes = sqlite3_column_text(row, column);
    const int length = sqlite3_column_bytes(row, column);
    for (int i = 0; i < length; ++i) {
        if (bytes[i] == 0 || bytes[i] >= 0x80)
            return nullptr;
    }
    size = length;
    return reinterpret_cast<const char *>(bytes);
}

// Sets text to the column's value as QVariant::toString gives it for the
// driver's value, in UTF-8 (empty for NULL).
void NativeColumnText(sqlite3_stmt *row, int column, QByteArray &text)
{
    int size = 0;
    if (const char *plain = PlainColumnText(row, column, size)) {
        text.resize(0);
        text.append(plain, size);
    } else {
        text = DriverValue(row, column).toString().toUtf8();
    }
}

// Appends the column's value as a JSON string, as NativeColumnText and
// AppendJsonEscaped would, without copying plain text first: the column is
// looked at once, and only text the driver must convert is copied.
void AppendNativeColumnJson(QByteArray &out, sqlite3_stmt *row, int column, QByteArray &scratch)
{
    int size = 0;
    const char *text = PlainColumnText(row, column, size);
    if (!text) {
        scratch = DriverValue(row, column).toString().toUtf8();
        text = scratch.constData();
        size = scratch.size();
    }
    out += '"';
    AppendJsonEscaped(out, text, size);
    out += '"';
}

// The statement's column names, as SQLite gives them (UTF-8).
QVector<QByteArray> StatementColumnNames(sqlite3_stmt *statement)
{
    QVector<QByteArray> names(sqlite3_column_count(statement));
    for (int i = 0; i < names.size(); ++i)
        names[i] = sqlite3_column_name(statement, i);
    return names;
}

// Every row has the statement's columns as its members: the layout is
// worked out once and the values go straight into the reply.
bool WritePlainNativeRows(TQK_HTTPSession *session, sqlite3_stmt *statement)
{
    TJsonRowLayout layout;
    layout.Arrange(StatementColumnNames(statement));
    QByteArray text;
    text.reserve(4096);
    QByteArray scratch;
    for (bool first = true; sqlite3_step(statement) == SQLITE_ROW; first = false) {
        text.resize(0);
        layout.Write(text, first, [statement, &scratch](QByteArray &out, int member) {
            AppendNativeColumnJson(out, statement, member, scratch);
        });
        if (!HTTPd_WriteBytes(session, text.constData(), uint32_t(text.size())))
            return false;
    }
    return true;
}

// Each row's members as the rewriter makes them from its columns.
bool WriteRewrittenNativeRows(TQK_HTTPSession *session, sqlite3_stmt *statement, const TNativeRowRewriter &rewriter)
{
    const QVector<QByteArray> names = StatementColumnNames(statement);
    const int columns = names.size();
    // The members of the current row, in column order; the buffers keep
    // their room from row to row.
    QVector<QByteArray> memberNames(columns);
    QVector<QByteArray> values(columns);
    for (QByteArray &value : values)
        value.reserve(64);
    QVector<QByteArray> arrangedNames;
    TJsonRowLayout layout;
    QByteArray text;
    text.reserve(4096);
    for (bool first = true; sqlite3_step(statement) == SQLITE_ROW; first = false) {
        int members = 0;
        for (int i = 0; i < columns; ++i) {
            QByteArray &name = memberNames[members];
            QByteArray &value = values[members];
            name = names[i];
            NativeColumnText(statement, i, value);
            if (rewriter(i, statement, name, value))
                ++members;
        }
        if (first || arrangedNames.size() != members || !std::equal(arrangedNames.begin(), arrangedNames.end(), memberNames.begin())) {
            arrangedNames = memberNames.mid(0, members);
            layout.Arrange(arrangedNames);
        }
        text.resize(0);
        layout.Write(text, first, [&values](QByteArray &out, int member) {
            out += '"';
            AppendJsonEscaped(out, values[member].constData(), values[member].size());
            out += '"';
        });
        if (!HTTPd_WriteBytes(session, text.constData(), uint32_t(text.size())))
            return false;
    }
    return true;
}

// Sends the rows of a prepared statement as WriteQueryAsJson sends a
// query's, byte for byte.
bool WriteNativeRowsAsJson(TQK_HTTPSession *session, int totalCount, sqlite3_stmt *statement,
                           const TNativeRowRewriter &rewriter)
{
    if (!WriteJsonHead(session, totalCount))
        return false;
    const bool sent = rewriter ? WriteRewrittenNativeRows(session, statement, rewriter)
                               : WritePlainNativeRows(session, statement);
    return sent && HTTPd_WriteString(session, "]\n}\n\n");
}

// What a JSON log row makes of each column of its statement: the id stays
// or goes as asked, the date takes the time and the zone offset after it
// as "dateTime", the time and the zone offset go.
enum class TLogColumnUse { Keep, Drop, DateTime };

TLogColumnUse LogColumnUse(int column, bool keepId)
{
    switch (column) {
    case 0:
        return keepId ? TLogColumnUse::Keep : TLogColumnUse::Drop;
    case 1:
        return TLogColumnUse::DateTime;
    case 2:
    case 9:
        return TLogColumnUse::Drop;
    default:
        return TLogColumnUse::Keep;
    }
}

// AddLogDateTime for rows read through SQLite's own interface.
TNativeRowRewriter AddNativeLogDateTime(bool keepId)
{
    return [keepId, time = QByteArray()](int column, sqlite3_stmt *row, QByteArray &name, QByteArray &value) mutable {
        const TLogColumnUse use = LogColumnUse(column, keepId);
        if (use == TLogColumnUse::DateTime) {
            name = QByteArrayLiteral("dateTime");
            NativeColumnText(row, 2, time);
            value += 'T';
            value += time;
            value += UtcOffsetText(DriverValue(row, 9).toInt()).toLatin1();
        }
        return use != TLogColumnUse::Drop;
    };
}

void RunNativeLogRequest(TQK_HTTPSession *session, Database::TQKSQLite &sqlite, const TLogStatements &statements,
                         const TNativeRowRewriter &rewriter)
{
    // The connection keeps the statements: a request made again (a page
    // refreshed, the next page) neither parses nor plans them again.
    int total = -1;
    if (statements.totalCount) {
        const Database::TSQLiteStatementLoan count = sqlite.LendStatement(statements.count, statements.countValues);
        if (!count.Get())
            qDebug().noquote() << count.Error();
        else if (sqlite3_step(count.Get()) == SQLITE_ROW && sqlite3_column_type(count.Get(), 0) == SQLITE_INTEGER)
            total = sqlite3_column_int(count.Get(), 0);
        if (total < 0) {
            WriteJsonError(session, QStringLiteral("Unable to get total row count."));
            return;
        }
    }
    const Database::TSQLiteStatementLoan select = sqlite.LendStatement(statements.select, statements.selectValues);
    if (!select.Get()) {
        qDebug().noquote() << select.Error();
        WriteJsonError(session, QStringLiteral("Database query failed."));
        return;
    }
    WriteNativeRowsAsJson(session, total, select.Get(), rewriter);
}

} // namespace

QByteArray CsvField(const QString &value)
{
    bool plainNumber = false;
    value.toDouble(&plainNumber);
    const bool formula = !plainNumber && !value.isEmpty() &&
                         (value[0] == QLatin1Char('=') || value[0] == QLatin1Char('+') ||
                          value[0] == QLatin1Char('-') || value[0] == QLatin1Char('@'));
    const QByteArray bytes = value.toLocal8Bit();
    const bool quoted = formula || bytes.contains(',') || bytes.contains('"') || bytes.contains('\r') ||
                        bytes.contains('\n');
    if (!quoted)
        return bytes;
    QByteArray field = "\"";
    if (formula)
        field += '\'';
    field += QByteArray(bytes).replace('"', "\"\"");
    field += '"';
    return field;
}

bool WriteQueryAsCsv(TQK_HTTPSession *session, QSqlQuery &query, const QString &fileName, const TRowRewriter &rewriter)
{
    SetAttachmentHeaders(session, fileName);
    const QStringList names = ColumnNames(query);
    TLogRowValues row(names.size());
    qint64 rows = 0;
    QByteArray line;
    while (query.next()) {
        ReadRow(query, row);
        line.clear();
        if (rows > 0)
            line += '\n';
        bool firstColumn = true;
        for (int i = 0; i < row.size(); ++i) {
            QString name = names[i];
            QString value = row[i].toString();
            if (rewriter && !rewriter(i, row, name, value))
                continue;
            if (!firstColumn)
                line += ',';
            firstColumn = false;
            line += CsvField(value);
        }
        if (!HTTPd_WriteBytes(session, line.constData(), uint32_t(line.size()))) {
            qDebug().noquote() << QStringLiteral("%1: the client left after %2 rows; no more rows are read")
                                      .arg(fileName)
                                      .arg(rows);
            return false;
        }
        ++rows;
    }
    return true;
}

QString UtcOffsetText(int seconds)
{
    const qint64 magnitude = seconds < 0 ? -qint64(seconds) : qint64(seconds);
    char text[32];
    std::snprintf(text, sizeof text, "%c%02lld:%02lld", seconds < 0 ? '-' : '+', magnitude / 3600,
                  (magnitude % 3600) / 60);
    return QString::fromLatin1(text);
}

TRowRewriter AddLogDateTime(bool keepId)
{
    return [keepId](int column, const TLogRowValues &row, QString &name, QString &value) {
        const TLogColumnUse use = LogColumnUse(column, keepId);
        if (use == TLogColumnUse::DateTime) {
            name = QStringLiteral("dateTime");
            value = value + QLatin1Char('T') + row.value(2).toString() + UtcOffsetText(row.value(9).toInt());
        }
        return use != TLogColumnUse::Drop;
    };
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

TLogStatements MakeDeviceLogStatements(const QUrlQuery &query, Database::TQKSQLBase &backend)
{
    const bool withLocation = query.hasQueryItem(QStringLiteral("locationName"));
    const bool withDevice = query.hasQueryItem(QStringLiteral("deviceName"));
    const bool joined = withLocation || withDevice;
    const TWebQueryFields fields = DeviceLogFields(withLocation, withDevice, NativeHandle(backend) != nullptr);
    TLogStatements statements;
    const TLogRequest request = ReadLogRequest(query, fields, QStringLiteral("deviceLog.csv"), statements);
    if (!statements.error.isEmpty())
        return statements;
    const QString join = joined ? QStringLiteral("LEFT JOIN DeviceConfigs C ON C.DevicesID = DeviceLogs.DevicesID "
                                                 "LEFT JOIN Location L ON C.LocationID = L.LocationID ")
                                : QString();
    const QString filter = WhereClause(request.filter);
    const auto needsJoin = [](const QString &sql) {
        return sql.contains(QLatin1String("L.Name")) || sql.contains(QLatin1String("C.DeviceName"));
    };
    QString select = QStringLiteral("SELECT DeviceLogsID, date, time, serial, type, outcome, result, firstName, "
                                    "lastName, offsetFromUTC ");
    if (withLocation)
        select += QStringLiteral(", L.Name as locationName ");
    if (withDevice)
        select += QStringLiteral(", deviceName");
    select += QStringLiteral(" FROM DeviceLogs ") + join;
    // Rows of equal sort keys keep one order from page to page: the row id
    // decides between them (in the index's own order for the time sort).
    QString sort = request.sort.sql;
    if (!sort.isEmpty()) {
        sort = sort.trimmed();
        sort = QLatin1Char(' ') + sort + QStringLiteral(", DeviceLogs.DeviceLogsID") +
               (sort.endsWith(QLatin1String(" DESC")) ? QStringLiteral(" DESC ") : QStringLiteral(" "));
    }
    statements.selectValues = request.filter.bindValues;
    // Search words that few rows hold: the rows come from the log's search
    // index, and the filter, as written, decides on those alone.
    const bool planned = !sort.isEmpty() || statements.totalCount;
    const QString search =
        planned ? PlanLogSearch(backend, request.filter.conjuncts, TLogSearchScope{withLocation, withDevice}) : QString();
    statements.readsRows = planned && ReadsRowsToPlanLogSearch(request.filter.conjuncts);
    if (!search.isEmpty() && request.limit >= 0 && !sort.isEmpty()) {
        const QString pageJoin = needsJoin(filter) || needsJoin(sort) ? join : QString();
        statements.select = select + QStringLiteral("WHERE DeviceLogs.DeviceLogsID IN (SELECT DeviceLogs.DeviceLogsID "
                                                    "FROM ") +
                            LogSearchRowsFrom() + pageJoin + filter + sort +
                            backend.MakeOrderedLimitClause(request.limit, request.offset, true) + QStringLiteral(") ") +
                            sort;
        statements.selectValues = QList<QVariant>{search} + request.filter.bindValues;
    } else if (request.limit >= 0 && !sort.isEmpty()) {
        // A sorted page: the row ids are chosen from the log's covering
        // index alone (the joins only where the filter or the sort reads
        // them), and only the page's rows are read in full.
        const QString pageJoin = needsJoin(filter) || needsJoin(sort) ? join : QString();
        static const QRegularExpression kSortedByType(QStringLiteral("^ ORDER BY DeviceLogs\\.type[ ,]"));
        QString pageFilter = filter;
        QString types;
        if (!IsSqlServer(backend) && kSortedByType.match(sort).hasMatch()) {
            // Sorted by type, the page walks the type index; the types no row
            // of which can match are left out as whole ranges of it instead
            // of being tested row by row.
            TWebQueryOptions options;
            options.valueLists = true;
            options.valueListOnly = true;
            const TWebQueryResult byType = BuildWebQuerySql(request.filterItems, kWebQueryFilterMask, fields, options);
            if (!byType.valueTests.isEmpty()) {
                types = TypeMatchPrefix(backend, byType.valueTests);
                pageFilter = QStringLiteral(" WHERE (") + request.filter.sql + QStringLiteral(") AND DeviceLogs.type IN "
                                                                                             "(SELECT value FROM TypeMatch "
                                                                                             "WHERE (") +
                             byType.sql + QStringLiteral(") IS NOT FALSE) ");
                statements.selectValues = byType.valueTestValues + request.filter.bindValues;
            }
        }
        static const QRegularExpression kSortedByName(
            QStringLiteral("^ ORDER BY (L\\.Name|C\\.DeviceName)( ASC| DESC)?, DeviceLogs\\.DeviceLogsID( DESC)? $"));
        const QRegularExpressionMatch byName = IsSqlServer(backend) ? QRegularExpressionMatch() : kSortedByName.match(sort);
        if (byName.hasMatch()) {
            statements.select = select + QStringLiteral("WHERE DeviceLogs.DeviceLogsID IN (") +
                                NameSortedPageRows(backend, byName.captured(1), byName.captured(2) == QLatin1String(" DESC"),
                                                   request.filter.sql, needsJoin(filter) ? join : QString(), sort,
                                                   qMax(0, request.offset) + qMax(0, request.limit)) +
                                QStringLiteral(") ") + sort +
                                backend.MakeOrderedLimitClause(request.limit, request.offset, true);
            statements.selectValues = request.filter.bindValues + request.filter.bindValues;
        } else {
            statements.select = types + select +
                                QStringLiteral("WHERE DeviceLogs.DeviceLogsID IN (SELECT DeviceLogs.DeviceLogsID "
                                               "FROM DeviceLogs ") +
                                pageJoin + pageFilter + sort +
                                backend.MakeOrderedLimitClause(request.limit, request.offset, true) +
                                QStringLiteral(") ") + sort;
        }
    } else {
        statements.select = select + filter + sort;
        if (request.limit >= 0)
            statements.select += backend.MakeOrderedLimitClause(request.limit, request.offset, false);
    }
    if (statements.totalCount && !search.isEmpty()) {
        statements.count = QStringLiteral("SELECT COUNT(*) FROM ") + LogSearchRowsFrom() +
                           (needsJoin(filter) ? join : QString()) + filter;
        statements.countValues = QList<QVariant>{search} + request.filter.bindValues;
    } else if (statements.totalCount) {
        // The joins are on unique keys and never change the count: left out
        // unless the filter reads them.
        TWebQueryOptions options;
        options.valueLists = true;
        const TWebQueryResult countFilter = BuildWebQuerySql(request.filterItems, kWebQueryFilterMask, fields, options);
        const QString where = WhereClause(countFilter);
        const QString rowJoin = needsJoin(where) ? join : QString();
        if (countFilter.valueTests.isEmpty()) {
            statements.count = QStringLiteral("SELECT COUNT(*) FROM DeviceLogs ") + rowJoin + where;
        } else {
            // The type index holds the date and the result too. A filter on
            // any other column would read the table row of every row in the
            // date range through it, so SQLite is told not to use the type for
            // the join ("+"): the rows then come from the date index, which
            // holds every column the filters read, and each row finds its
            // type's tests in the small list of types.
            const QString rowType = !IsSqlServer(backend) && ReadsBeyondTypeIndex(where)
                                        ? QStringLiteral("+DeviceLogs.type")
                                        : QStringLiteral("DeviceLogs.type");
            const QString counted = QStringLiteral("SELECT COUNT(*) FROM TypeMatch JOIN DeviceLogs ON ") + rowType +
                                    QStringLiteral(" = TypeMatch.value ") + rowJoin + where;
            if (countFilter.bindValues.isEmpty() && !IsSqlServer(backend)) {
                // Only the type is tested (every other condition binds a
                // value). When fewer types are left out than wanted, as with
                // every type but one, the rows left out are read and taken
                // from the table's size, which SQLite counts by pages, not
                // rows: up to kComplementRows of them; beyond that, and when
                // fewer types are wanted, the wanted rows are counted.
                const QString test = QStringLiteral("(") + countFilter.sql + QStringLiteral(")");
                statements.count =
                    TypeMatchPrefix(backend, countFilter.valueTests) +
                    QStringLiteral(", LeftOut AS (SELECT COUNT(*) AS n FROM (SELECT 1 FROM TypeMatch JOIN DeviceLogs ON "
                                   "DeviceLogs.type = TypeMatch.value WHERE NOT %3 LIMIT %1)) SELECT CASE WHEN (SELECT "
                                   "COUNT(*) FROM TypeMatch WHERE %3) <= (SELECT COUNT(*) FROM TypeMatch WHERE NOT %3) "
                                   "THEN (%2) WHEN (SELECT n FROM LeftOut) < %1 THEN (SELECT COUNT(*) FROM DeviceLogs) - "
                                   "(SELECT n FROM LeftOut) ELSE (%2) END")
                        .arg(kComplementRows)
                        .arg(counted, test);
            } else {
                statements.count = TypeMatchPrefix(backend, countFilter.valueTests) + counted;
            }
        }
        statements.countValues = countFilter.valueTestValues + countFilter.bindValues;
    }
    return statements;
}

TLogStatements MakeSystemLogStatements(const QUrlQuery &query, Database::TQKSQLBase &backend)
{
    TLogStatements statements;
    const TLogRequest request = ReadLogRequest(query, SystemLogFields(), QStringLiteral("systemLog.csv"), statements);
    if (!statements.error.isEmpty())
        return statements;
    const QString filter = WhereClause(request.filter);
    statements.select = QStringLiteral("SELECT timeStamp, type, event, serial FROM EventLog ") + filter + request.sort.sql;
    if (request.limit >= 0)
        statements.select += backend.MakeOrderedLimitClause(request.limit, request.offset, !request.sort.sql.isEmpty());
    statements.selectValues = request.filter.bindValues;
    statements.count = QStringLiteral("SELECT COUNT(*) FROM EventLog ") + filter;
    statements.countValues = request.filter.bindValues;
    return statements;
}

namespace {

// The statements for the connection's database; an error reply and false
// when the request is refused. A SQLite connection keeps the statements it
// was given for a request's text (endpoint names it): the same request
// again, as a refreshed page sends it, takes them without reading its
// query again; those made with a look at the rows only until the file
// changes.
template <typename TMake>
bool MakeStatements(TQK_HTTPSession *session, TMake make, const QString &endpoint, TLogStatements &statements)
{
    Database::TQVSDatabase *database = SessionDatabase(session);
    Database::TQKSQLBase *backend = database ? database->GetBackend() : nullptr;
    if (!backend) {
        WriteJsonError(session, QStringLiteral("Database query failed."));
        return false;
    }
    auto *sqlite = database->IsOpen() ? dynamic_cast<Database::TQKSQLite *>(backend) : nullptr;
    const QString key = sqlite ? endpoint + QString::fromUtf8(session->query) : QString();
    if (sqlite) {
        QVariant kept = sqlite->GetKept(key);
        if (!kept.isValid())
            kept = sqlite->GetRemembered(key);
        if (kept.isValid()) {
            statements = kept.value<TLogStatements>();
            return true;
        }
    }
    statements = make(SessionQuery(session), *backend);
    if (!statements.error.isEmpty()) {
        WriteJsonError(session, statements.error);
        return false;
    }
    if (sqlite) {
        if (statements.readsRows)
            sqlite->Remember(key, QVariant::fromValue(statements));
        else
            sqlite->Keep(key, QVariant::fromValue(statements));
    }
    return true;
}

} // namespace

void cgi_deviceLog(TQK_HTTPSession *session)
{
    TLogStatements statements;
    if (MakeStatements(session, MakeDeviceLogStatements, QStringLiteral("deviceLog?"), statements))
        RunLogRequest(session, statements, AddLogDateTime(true), AddLogDateTime(false), AddNativeLogDateTime(true));
}

void cgi_systemLog(TQK_HTTPSession *session)
{
    TLogStatements statements;
    if (!MakeStatements(session, MakeSystemLogStatements, QStringLiteral("systemLog?"), statements))
        return;
    const TRowRewriter escapeLineBreaks = [](int column, const TLogRowValues &, QString &, QString &value) {
        if (column == 2) {
            value.replace(QLatin1Char('\r'), QStringLiteral("\\r"));
            value.replace(QLatin1Char('\n'), QStringLiteral("\\n"));
        }
        return true;
    };
    RunLogRequest(session, statements, nullptr, escapeLineBreaks, nullptr);
}

} // namespace Server
} // namespace Quorvel
