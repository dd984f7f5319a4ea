// Log search plan: whether the search words of a device-log request are
// looked up in the log's search index or tested on every row of the range
// the rest of the filter reads.
//
// The index (data/schema.h, SQLite only) holds, for every log row, each
// three-character piece of its text columns. Every row that matches a LIKE
// pattern holds each piece of the pattern's runs of three or more plain
// characters, so the rows the index gives for them include every matching
// row; the request's filter, written as always, then decides on those rows
// alone, and the reply holds the same rows in the same order as a plain
// read. That is fast when few rows hold the pieces and slower than a plain
// read of the filter's range when many do (a word in nearly every row's
// type or outcome): the plan samples the newest rows, counts the index's
// rows up to a bound and compares them with the size of the range before it
// chooses. A plan is kept on an SQLite connection until the file changes
// (TQKSQLite::GetRemembered), so the pages of one search are planned once.
// The counts a plan is chosen by (a term's share of the newest rows, which
// reads the index's whole lists for a term most rows hold; the rows a term,
// a word's values or the date range hold) are kept longer, for up to a
// minute while the log grows by at most a tenth of the sample: they only
// choose how the rows are read, never which rows match, so a search after
// the devices stored a few tests is planned without counting them again.
//
// Each word is also narrowed to the distinct values of each column that
// hold it (a handful of types, outcomes, results and names against every
// row's text): the rows are then tested by comparing values, and a word
// that one column's values alone hold may count its rows through that
// column's index. A column's distinct values, and the devices' shown
// names that every word is matched against, are read once for all the
// words and kept on the connection like a plan, so the next page of a
// search reads none of them.
// Reads only; one call per request on the web connection's thread.
#pragma once

#include <QString>

#include "web/webquery.h"

namespace Quorvel {
namespace Database {
class TQKSQLBase;
}
namespace Server {

/** What the filter may search besides the log's own columns: the device's
 *  location name and device name, as the request shows them. */
struct TLogSearchScope
{
    bool locationName = false;
    bool deviceName = false;
};

/** The search index's query (bound as the value of MATCH) whose rows hold
 *  every row that passes a filter with these conjuncts, when reading those
 *  rows is the cheaper plan; empty when the filter's own range is read
 *  (no search term the index can serve, a term that a device's names
 *  match, too many rows, no index, any failed look-up). */
QString PlanLogSearch(Database::TQKSQLBase &backend, const QList<TWebQueryDisjunction> &conjuncts,
                      const TLogSearchScope &scope);

/** Reads, for each search word of the filter (a LIKE condition on "text"),
 *  the distinct values of its columns that match the word's pattern (each
 *  column's values read from the index that leads with it, once for every
 *  word, and kept until the file changes), and whether the device names
 *  of the scope match it (TWebQueryField::matched): a row is then tested
 *  by comparing values instead of matching the pattern on each column, and
 *  a word whose rows come from one column alone, in fewer rows than the
 *  filter's date range, may read them through that column's index. A
 *  column with too many distinct values, a failed look-up or a back-end
 *  other than SQLite leaves the word's test as it was. True when a word was
 *  narrowed: the filter then holds only while the file stays as it was. */
bool NarrowSearchWords(Database::TQKSQLBase &backend, TWebQueryParse &filter, const TLogSearchScope &scope);

/** True when PlanLogSearch reads the stored rows for these conjuncts (they
 *  hold a term the index could serve): its plan then holds only while the
 *  file stays as it was. */
bool ReadsRowsToPlanLogSearch(const QList<TWebQueryDisjunction> &conjuncts);

/** The search index's query for the rows that may match a LIKE pattern:
 *  three-character pieces of its runs of plain characters (between "%" and
 *  "_") that cover each run end to end, quoted, joined by AND; empty when
 *  no run is three characters long. */
QString LikePatternPieces(const QString &pattern);

/** "(SELECT rowid AS id FROM <index> WHERE <index> MATCH ?) Found CROSS JOIN
 *  DeviceLogs ON DeviceLogs.DeviceLogsID = Found.id ": the log's rows that
 *  the index gives for a query, in place of "DeviceLogs " after FROM. */
QString LogSearchRowsFrom();

} // namespace Server
} // namespace Quorvel
