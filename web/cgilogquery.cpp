// cgi_deviceLog and cgi_systemLog: filtered, sorted, paged log rows as JSON
// or a CSV download, streamed row by row.
#include "web/cgilogquery.h"

#include <QDebug>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSqlRecord>

#include "data/svsdatabase.h"
#include "web/cgiendpoints.h"
#include "web/webquery.h"
#include "web/webreply.h"

namespace Quorvel {
namespace Server {

namespace {

// Rows of a JSON list when the client gives no limit.
constexpr int kDefaultJsonLimit = 1000;

TWebQueryFields DeviceLogFields(bool joined)
{
    TWebQueryFields fields{
        {QStringLiteral("DeviceLogsID"), QStringLiteral("DeviceLogs.DeviceLogsID"), false},
        {QStringLiteral("date"), QStringLiteral("DeviceLogs.date"), false},
        {QStringLiteral("time"), QStringLiteral("DeviceLogs.time"), false},
        {QStringLiteral("serial"), QStringLiteral("DeviceLogs.serial"), false},
        {QStringLiteral("type"), QStringLiteral("DeviceLogs.type"), false},
        {QStringLiteral("outcome"), QStringLiteral("DeviceLogs.outcome"), false},
        {QStringLiteral("result"), QStringLiteral("DeviceLogs.result"), true},
        {QStringLiteral("firstName"), QStringLiteral("DeviceLogs.firstName"), false},
        {QStringLiteral("lastName"), QStringLiteral("DeviceLogs.lastName"), false},
        {QStringLiteral("offsetFromUTC"), QStringLiteral("DeviceLogs.offsetFromUTC"), false},
    };
    if (joined) {
        fields << TWebQueryField{QStringLiteral("locationName"), QStringLiteral("L.Name"), false};
        fields << TWebQueryField{QStringLiteral("deviceName"), QStringLiteral("C.DeviceName"), false};
    }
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
    };
    return fields;
}

struct TLogRequest
{
    TWebQueryResult filter;
    TWebQueryResult sort;
    bool csv = false;
    bool totalCount = false;
    int limit = -1;
    int offset = -1;
    QString fileName;
};

// Reads the common items and builds both sections; false after an error
// reply.
bool ReadLogRequest(TQK_HTTPSession *session, const TWebQueryFields &fields, TLogRequest &request)
{
    const QUrlQuery query = SessionQuery(session);
    const TWebQueryItems items = query.queryItems(QUrl::FullyDecoded);
    request.filter = BuildWebQuerySql(GetQueryItemsBetween(items, QStringLiteral("qWhereStart"), QStringLiteral("qWhereEnd")),
                                      kWebQueryFilterMask, fields);
    if (!request.filter.ok) {
        WriteJsonError(session, request.filter.error);
        return false;
    }
    request.sort = BuildWebQuerySql(
        GetQueryItemsBetween(items, QStringLiteral("qOrderByStart"), QStringLiteral("qOrderByEnd")),
        kWebQuerySortMask, fields);
    if (!request.sort.ok) {
        WriteJsonError(session, request.sort.error);
        return false;
    }
    request.csv = query.hasQueryItem(QStringLiteral("downloadCSV"));
    request.totalCount = query.hasQueryItem(QStringLiteral("totalCount"));
    request.fileName = query.queryItemValue(QStringLiteral("filename"), QUrl::FullyDecoded);
    if (query.hasQueryItem(QStringLiteral("limit"))) {
        request.limit = query.queryItemValue(QStringLiteral("limit")).toInt();
        request.offset = query.hasQueryItem(QStringLiteral("offset")) ? query.queryItemValue(QStringLiteral("offset")).toInt()
                                                                      : 0;
    } else {
        request.limit = request.csv ? -1 : kDefaultJsonLimit;
        request.offset = 0;
    }
    return true;
}

// Counts (when asked), runs the statement and streams the rows.
void RunLogRequest(TQK_HTTPSession *session, const TLogRequest &request, const QString &select,
                   const QString &countSql, const QString &defaultFileName, const TRowRewriter &jsonRewriter,
                   const TRowRewriter &csvRewriter)
{
    Database::TQVSDatabase *database = SessionDatabase(session);
    int total = -1;
    if (request.totalCount) {
        total = CountQueryRows(countSql, database, request.filter.bindValues);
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
    QString statement = select;
    if (request.limit >= 0)
        statement += backend->MakeOrderedLimitClause(request.limit, request.offset, !request.sort.sql.isEmpty());
    QSqlQuery query = backend->PrepareQuery(statement);
    query.setForwardOnly(true); // rows are streamed, never all held
    for (const QVariant &value : request.filter.bindValues)
        query.addBindValue(value);
    const Database::TQKSQLResult run = Database::TQKSQLBase::ExecQuery(query);
    if (!run.IsOk()) {
        qDebug().noquote() << run.GetErrorText();
        WriteJsonError(session, QStringLiteral("Database query failed."));
        return;
    }
    if (request.csv)
        WriteQueryAsCsv(session, query, SafeCsvFileName(request.fileName, defaultFileName), csvRewriter);
    else
        WriteQueryAsJson(session, total, query, jsonRewriter);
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

bool WriteQueryAsJson(TQK_HTTPSession *session, int totalCount, QSqlQuery &query, const TRowRewriter &rewriter)
{
    StartReply(session, HTTPD_TYPE_JSON);
    QByteArray head = "{\n";
    if (totalCount >= 0)
        head += "\"totalCount\": " + QByteArray::number(totalCount) + ",\n";
    head += "\"items\": [\n";
    if (!HTTPd_WriteBytes(session, head.constData(), uint32_t(head.size())))
        return false;
    bool first = true;
    while (query.next()) {
        const QSqlRecord record = query.record();
        QJsonObject row;
        for (int i = 0; i < record.count(); ++i) {
            QString name = record.fieldName(i);
            QString value = record.value(i).toString();
            if (rewriter && !rewriter(i, record, name, value))
                continue;
            row.insert(name, value);
        }
        QByteArray text = QJsonDocument(row).toJson(QJsonDocument::Indented);
        if (!first)
            text.prepend(",\n");
        first = false;
        if (!HTTPd_WriteBytes(session, text.constData(), uint32_t(text.size())))
            return false;
    }
    return HTTPd_WriteString(session, "]\n}\n\n");
}

bool WriteQueryAsCsv(TQK_HTTPSession *session, QSqlQuery &query, const QString &fileName, const TRowRewriter &rewriter)
{
    SetAttachmentHeaders(session, fileName);
    qint64 rows = 0;
    QByteArray line;
    while (query.next()) {
        const QSqlRecord record = query.record();
        line.clear();
        if (rows > 0)
            line += '\n';
        bool firstColumn = true;
        for (int i = 0; i < record.count(); ++i) {
            QString name = record.fieldName(i);
            QString value = record.value(i).toString();
            if (rewriter && !rewriter(i, record, name, value))
                continue;
            if (!firstColumn)
                line += ',';
            firstColumn = false;
            line += value.toLocal8Bit();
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
    const int magnitude = seconds < 0 ? -seconds : seconds;
    return QStringLiteral("%1%2:%3")
        .arg(seconds < 0 ? QLatin1Char('-') : QLatin1Char('+'))
        .arg(magnitude / 3600, 2, 10, QLatin1Char('0'))
        .arg((magnitude % 3600) / 60, 2, 10, QLatin1Char('0'));
}

TRowRewriter AddLogDateTime(bool keepId)
{
    return [keepId](int column, const QSqlRecord &record, QString &name, QString &value) {
        switch (column) {
        case 0:
            return keepId;
        case 1:
            name = QStringLiteral("dateTime");
            value = value + QLatin1Char('T') + record.value(2).toString() + UtcOffsetText(record.value(9).toInt());
            return true;
        case 2:
        case 9:
            return false;
        default:
            return true;
        }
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

void cgi_deviceLog(TQK_HTTPSession *session)
{
    const QUrlQuery query = SessionQuery(session);
    const bool withLocation = query.hasQueryItem(QStringLiteral("locationName"));
    const bool withDevice = query.hasQueryItem(QStringLiteral("deviceName"));
    const bool joined = withLocation || withDevice;
    TLogRequest request;
    if (!ReadLogRequest(session, DeviceLogFields(joined), request))
        return;
    const QString join = joined ? QStringLiteral("LEFT JOIN DeviceConfigs C ON C.DevicesID = DeviceLogs.DevicesID "
                                                 "LEFT JOIN Location L ON C.LocationID = L.LocationID ")
                                : QString();
    const QString filter = request.filter.sql.isEmpty() ? QString() : QStringLiteral(" WHERE ") + request.filter.sql;
    QString select = QStringLiteral("SELECT DeviceLogsID, date, time, serial, type, outcome, result, firstName, "
                                    "lastName, offsetFromUTC ");
    if (withLocation)
        select += QStringLiteral(", L.Name as locationName ");
    if (withDevice)
        select += QStringLiteral(", deviceName");
    select += QStringLiteral(" FROM DeviceLogs ") + join + filter + request.sort.sql;
    // The joins are on unique keys and never change the count: left out
    // unless the filter needs them, the count reads only an index.
    const bool filterJoins = request.filter.sql.contains(QLatin1String("L.Name")) ||
                             request.filter.sql.contains(QLatin1String("C.DeviceName"));
    const QString count = QStringLiteral("SELECT COUNT(*) FROM DeviceLogs ") + (filterJoins ? join : QString()) + filter;
    RunLogRequest(session, request, select, count, QStringLiteral("deviceLog.csv"), AddLogDateTime(true),
                  AddLogDateTime(false));
}

void cgi_systemLog(TQK_HTTPSession *session)
{
    TLogRequest request;
    if (!ReadLogRequest(session, SystemLogFields(), request))
        return;
    const QString filter = request.filter.sql.isEmpty() ? QString() : QStringLiteral(" WHERE ") + request.filter.sql;
    const QString select = QStringLiteral("SELECT timeStamp, type, event, serial FROM EventLog ") + filter + request.sort.sql;
    const QString count = QStringLiteral("SELECT COUNT(*) FROM EventLog ") + filter;
    const TRowRewriter escapeLineBreaks = [](int column, const QSqlRecord &, QString &, QString &value) {
        if (column == 2) {
            value.replace(QLatin1Char('\r'), QStringLiteral("\\r"));
            value.replace(QLatin1Char('\n'), QStringLiteral("\\n"));
        }
        return true;
    };
    RunLogRequest(session, request, select, count, QStringLiteral("systemLog.csv"), nullptr, escapeLineBreaks);
}

} // namespace Server
} // namespace Quorvel
