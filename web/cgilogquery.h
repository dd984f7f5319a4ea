// The log query endpoints' building blocks: counting, streaming rows as
// JSON or CSV, the device log's date-time column and a download's file
// name. The endpoints themselves are cgi_deviceLog and cgi_systemLog
// (web/cgiendpoints.h).
#pragma once

#include <QList>
#include <QSqlQuery>
#include <QString>
#include <QVariant>

#include <functional>

#include "web/httpd/httpd.h"

class QSqlRecord;

namespace Quorvel {
namespace Database {
class TQVSDatabase;
}
namespace Server {

/** Called for every column of every row; may change the column's name and
 *  value text; false leaves the column out. */
using TRowRewriter = std::function<bool(int column, const QSqlRecord &record, QString &name, QString &value)>;

/** The first column of the first row of countSql run with bindValues; -1
 *  when it fails, gives no row or no number. */
int CountQueryRows(const QString &countSql, Database::TQVSDatabase *database, const QList<QVariant> &bindValues);

/** Sends the rows of an executed query as {"totalCount": n, "items": [...]}
 *  (no count when totalCount is -1), every value a string. Stops when the
 *  client has gone; false then. */
bool WriteQueryAsJson(TQK_HTTPSession *session, int totalCount, QSqlQuery &query, const TRowRewriter &rewriter);

/** Sends the rows as a download of comma-separated lines (no header, no
 *  quoting, no line break after the last row). Stops when the client has
 *  gone; false then. */
bool WriteQueryAsCsv(TQK_HTTPSession *session, QSqlQuery &query, const QString &fileName,
                     const TRowRewriter &rewriter);

/** The device log's rewriter: date, time and offsetFromUTC become one
 *  "dateTime" column (2020-01-02T03:04:05+05:30); the row id is kept only
 *  with keepId. */
TRowRewriter AddLogDateTime(bool keepId);

/** "+05:30" for 19800 seconds, "-09:30" for -34200. */
QString UtcOffsetText(int seconds);

/** A download name reduced to A-Z a-z 0-9 . _ - (no leading dots) and
 *  ending in ".csv"; fallback when nothing is left. */
QString SafeCsvFileName(const QString &requested, const QString &fallback);

} // namespace Server
} // namespace Quorvel
