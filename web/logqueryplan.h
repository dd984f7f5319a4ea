// Log query plan: a deviceLog or systemLog request as what it asks for
// (filter, search words, sort, joins, page, reply form), and the SQL
// statements rendered from that.
//
// The request is checked and planned first (PlanDeviceLogQuery,
// PlanSystemLogQuery: no database, no SQL); every choice of the statements
// (which joins, which index a sorted page walks, how a count is taken) is
// made from the plan, never by reading back SQL already written. The
// statements then come from the plan and the connection's dialect
// (RenderDeviceLogStatements, RenderSystemLogStatements); the device log's
// render also asks the search index whether the request's words are rare
// and reads the values of each column that hold them (web/logsearch.h), a
// look at the stored rows. Pure functions otherwise:
// any thread, any number at once.
#pragma once

#include <QList>
#include <QMetaType>
#include <QString>
#include <QUrlQuery>
#include <QVariant>

#include "web/webquery.h"

namespace Quorvel {
namespace Database {
class TQKSQLBase;
}
namespace Server {

/** The statements of one log request, as the endpoint runs them. */
struct TLogStatements
{
    QString error; // the query builder's message; the rest is empty then
    QString select;
    QString count; // run only with totalCount
    QList<QVariant> selectValues;
    QList<QVariant> countValues;
    bool csv = false;
    bool totalCount = false;
    // The select's last column, not shown, is on every row the number of
    // all matching rows; the count statement then runs only when the page
    // holds no row. Only for SQLite's own interface (TSQLiteRows).
    bool countInPage = false;
    QString fileName; // a download's file name, already made safe
    // Made with a look at the stored rows (a search plan): they hold only
    // while the file stays as it was.
    bool readsRows = false;
};

/** The rows a request asks for: a negative limit means every row. */
struct TLogPage
{
    int limit = -1;
    int offset = 0;
};

/** A checked log request. */
struct TLogQueryPlan
{
    QString error;             // the message for the client; nothing else is set then
    bool showLocation = false; // the reply shows the device's location name ("locationName")
    bool showDevice = false;   // and its device name ("deviceName")
    TWebQueryParse filter;     // the filter's conditions and connectives, checked
    QList<TWebQuerySortEntry> sort;
    TLogPage page;
    bool csv = false;        // a download instead of a JSON list
    bool totalCount = false; // the JSON list carries the number of matching rows
    QString fileName;        // a download's name, made safe

    /** True when the reply shows a name of the device's configuration: the
     *  statement joins DeviceConfigs and Location. */
    bool ShowsNames() const { return showLocation || showDevice; }
    /** True when a condition of the filter reads the location or device name. */
    bool FilterReadsNames() const;
    /** True when a sort entry reads the location or device name. */
    bool SortReadsNames() const;
    /** True when the first sort entry is the type. */
    bool SortedByTypeFirst() const;
    /** True when the sort is one entry on the location or device name. */
    bool SortedByOneName() const;
    /** True when the last sort entry is descending (rows of equal keys then
     *  come newest first). */
    bool SortDescending() const;
    /** True when a condition reads a column that the log's type index
     *  (type, date, result) does not hold. */
    bool FilterReadsBeyondTypeIndex() const;
    /** The groups of conditions every matching row passes: where search
     *  words can narrow the rows (TWebQueryResult::conjuncts). */
    QList<TWebQueryDisjunction> Words() const;
};

/** Rows of a JSON list when the client gives no limit. */
constexpr int kLogDefaultJsonLimit = 1000;

/** The device log's fields, as a client filters and sorts on them: the
 *  log's columns, the location and device names when the reply shows them,
 *  and "text", a search word in every shown text column. likeAny: the
 *  connection has the LikeAny function (foundation/sql/sqlitelike.h). */
TWebQueryFields DeviceLogFields(bool withLocation, bool withDevice, bool likeAny);

/** The plans of a deviceLog and a systemLog request. */
TLogQueryPlan PlanDeviceLogQuery(const QUrlQuery &query, bool likeAny);
TLogQueryPlan PlanSystemLogQuery(const QUrlQuery &query);

/** The statements of a plan, for the dialect of backend (its paging
 *  clause, its list of the log's types, its search index). */
TLogStatements RenderDeviceLogStatements(const TLogQueryPlan &plan, Database::TQKSQLBase &backend);
TLogStatements RenderSystemLogStatements(const TLogQueryPlan &plan, Database::TQKSQLBase &backend);

/** Plan and render of a deviceLog or systemLog request. */
TLogStatements MakeDeviceLogStatements(const QUrlQuery &query, Database::TQKSQLBase &backend);
TLogStatements MakeSystemLogStatements(const QUrlQuery &query, Database::TQKSQLBase &backend);

/** A download name reduced to A-Z a-z 0-9 . _ - (no leading dots) and
 *  ending in ".csv"; fallback when nothing is left. */
QString SafeCsvFileName(const QString &requested, const QString &fallback);

} // namespace Server
} // namespace Quorvel

Q_DECLARE_METATYPE(Quorvel::Server::TLogStatements)
