// The log query endpoints' building blocks: counting, streaming rows as
// JSON or CSV, the device log's date-time column and a download's file
// name. The endpoints themselves are cgi_deviceLog and cgi_systemLog
// (web/cgiendpoints.h).
#pragma once

#include <QList>
#include <QSqlQuery>
#include <QString>
#include <QUrlQuery>
#include <QVariant>
#include <QVector>

#include <functional>

#include "web/httpd/httpd.h"
#include "web/logqueryplan.h"

namespace Quorvel {
namespace Database {
class TQKSQLBase;
class TQVSDatabase;
}
namespace Server {

/** One row's values, in the statement's column order. */
using TLogRowValues = QVector<QVariant>;

/** Called for every column of every row; may change the column's name and
 *  value text; false leaves the column out. */
using TRowRewriter = std::function<bool(int column, const TLogRowValues &row, QString &name, QString &value)>;

/** The first column of the first row of countSql run with bindValues; -1
 *  when it fails, gives no row or no number. */
int CountQueryRows(const QString &countSql, Database::TQVSDatabase *database, const QList<QVariant> &bindValues);

/** Sends the rows of an executed query as {"totalCount": n, "items": [...]}
 *  (no count when totalCount is -1), every value a string. Stops when the
 *  client has gone; false then. */
bool WriteQueryAsJson(TQK_HTTPSession *session, int totalCount, QSqlQuery &query, const TRowRewriter &rewriter);

/** Sends the rows as a download of comma-separated lines (no header, no
 *  line break after the last row; fields quoted by CsvField). Stops when
 *  the client has gone; false then. */
bool WriteQueryAsCsv(TQK_HTTPSession *session, QSqlQuery &query, const QString &fileName,
                     const TRowRewriter &rewriter);

/** One CSV field: in double quotes, inner quotes doubled, when it holds a
 *  comma, a quote, CR or LF; a text that a spreadsheet would read as a
 *  formula (beginning with = + - or @, and not a plain number) gets a
 *  leading apostrophe inside the quotes. */
QByteArray CsvField(const QString &value);

/** The device log's rewriter: date, time and offsetFromUTC become one
 *  "dateTime" column (2020-01-02T03:04:05+05:30); the row id is kept only
 *  with keepId. */
TRowRewriter AddLogDateTime(bool keepId);

/** "+05:30" for 19800 seconds, "-09:30" for -34200. */
QString UtcOffsetText(int seconds);

} // namespace Server
} // namespace Quorvel
