// Web query builder: turns the filter and sort items of a log request into
// an SQL fragment and the values bound to it, without ever writing client
// text into the statement.
//
// The log endpoints cut two sections from their URL query items (between
// "qWhereStart" and "qWhereEnd", and between "qOrderByStart" and
// "qOrderByEnd") and build each with the commands it permits. Field names
// are looked up in the endpoint's own list and replaced by the fixed SQL
// expression it maps them to; operators come from a fixed list; every value
// is bound; parentheses must balance and conditions must be joined by "and"
// or "or". Anything else is refused with a message for the client. Pure
// functions over constant tables: safe on any number of threads.
#pragma once

#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QVariant>

namespace Quorvel {
namespace Server {

using TWebQueryItems = QList<QPair<QString, QString>>;

/** One command keyword and the bit an allowed-command mask selects it by. */
struct TWebQueryKeyword
{
    const char *keyword; // lower case
    int flag;
};

/** Command bits. */
enum : int {
    kWebQuerySelect = 1,
    kWebQueryFields = 2,
    kWebQueryFrom = 4,
    kWebQueryCondition = 8,
    kWebQueryClose = 16,
    kWebQueryOrderBy = 32,
    kWebQueryOrderAnd = 64,
    /** The filter section: conditions and closing parentheses. */
    kWebQueryFilterMask = kWebQueryCondition | kWebQueryClose,
    /** The sort section. */
    kWebQuerySortMask = kWebQueryOrderBy | kWebQueryOrderAnd,
};

/** Items a section may hold. */
constexpr int kWebQueryMaxItems = 64;

/** The values of one expression of a search field (TWebQueryField::anyOf)
 *  that match a LIKE pattern, read from the stored rows beforehand. */
struct TWebQueryMatchedValues
{
    QString expression;       // as anyOf holds it
    QList<QVariant> values;   // its distinct values that match, none when no row's does
    bool mayUseIndex = false; // the statement may read its rows through the expression's index
};

/** One name a client may filter or sort on. */
struct TWebQueryField
{
    QString name;       // as the client writes it (letter case ignored)
    QString expression; // the SQL written for it
    bool numeric;       // compared and sorted as a number
    /** A search over several columns: "LIKE" matches when any of these
     *  expressions matches, "NOT LIKE" when none does; no other operator
     *  and no sorting. An expression holding "%1" is written with the
     *  operator in its place (and its own "?"). Empty for a plain column. */
    QStringList anyOf = {};
    /** With TWebQueryOptions::valueLists, a condition on this field is
     *  tested once per distinct value of the column instead of once per
     *  row: the k-th such condition becomes "<valueList>.mk = 1", and
     *  "CASE WHEN value op ? THEN 1 ELSE 0 END AS mk" goes to the result's
     *  valueTests. The statement defines valueList as a table of the
     *  column's distinct values (column "value") with these tests, joined
     *  to the rows on the column. One field per statement has a list. */
    QString valueList = {};
    /** With anyOf: the SQL function that tests one LIKE pattern on several
     *  values at once, answering as their LIKE tests joined by OR
     *  (foundation/sql/sqlitelike.h). The expressions of anyOf without
     *  "%1" are then written as one call, "<function>(?, e1, e2, ...)"
     *  (with "NOT " before it for NOT LIKE), after the others. Empty: a
     *  LIKE for each. */
    QString likeAnyFunction = {};
    /** With anyOf, for a LIKE condition: expressions whose matching values
     *  are known. Each is written "<expression> IN (?, ...)" with those
     *  values bound (after a "+", which keeps SQLite from reading the rows
     *  through its index, unless TWebQueryOptions::matchedIndexes and
     *  mayUseIndex), or left out when no value matches. The filter passes
     *  the same rows: a value matches or not, NULL stays NULL, and a filter
     *  joins its conditions by "and" and "or" only, where a test that is
     *  false instead of NULL passes no other row. */
    QList<TWebQueryMatchedValues> matched = {};
};

using TWebQueryFields = QList<TWebQueryField>;

/** One condition of a filter as the client wrote it. */
struct TWebQueryCondition
{
    QString field;    // the field's name as the endpoint lists it
    QString op;       // upper case: "=", "<>", "<", ">", "<=", ">=", "LIKE", "NOT LIKE"
    QString operand;
};

/** Conditions joined by "or" (one condition alone is one such group). */
using TWebQueryDisjunction = QList<TWebQueryCondition>;

/** One piece of a checked filter: a condition or a connective. */
struct TWebQueryToken
{
    enum Kind { Condition, And, Or, Open, Close } kind;
    TWebQueryCondition condition = {}; // of a Condition, as the client wrote it
    TWebQueryField field = {};         // of a Condition: the endpoint's field it names
};

/** One entry of a checked sort. */
struct TWebQuerySortEntry
{
    TWebQueryField field;
    QString direction; // "", "ASC" or "DESC"
};

/** A section of a request as checked, before any SQL is written: the
 *  filter's tokens in the client's order (parentheses balanced, conditions
 *  joined by "and" or "or") and the sort's entries. */
struct TWebQueryParse
{
    QString error; // the message for the client when ok is false
    QList<TWebQueryToken> filter;
    QList<TWebQuerySortEntry> order;
    bool ok = false;
};

struct TWebQueryResult
{
    QString sql;
    QString error;
    QList<QVariant> bindValues; // in the order of the fragment's "?"
    QStringList valueTests;     // the value list's columns (see TWebQueryField)
    QList<QVariant> valueTestValues;
    /** Groups every row that passes the filter passes: the filter's terms
     *  where it joins them by "and" only (through parentheses that do the
     *  same), each a condition or a parenthesis of conditions joined by
     *  "or" only. Terms of any other form are left out; none at all when
     *  the filter joins its top level by "or". */
    QList<TWebQueryDisjunction> conjuncts;
    bool ok = false;
};

struct TWebQueryOptions
{
    /** Write conditions on fields with a value list in their IN form. */
    bool valueLists = false;
    /** With valueLists: write every other condition as NULL (unknown) and
     *  bind nothing for it. The fragment then tells, for one distinct value
     *  of the list's column, whether some row holding it may match: it is
     *  false only when no row with that value can. */
    bool valueListOnly = false;
    /** Let a search's known values read the rows through their index where
     *  TWebQueryMatchedValues::mayUseIndex says so. */
    bool matchedIndexes = false;
};

/** The keyword table, ended by a row whose keyword is null. */
const TWebQueryKeyword *WebQueryKeywords();

/** True when text holds none of = > < ! @ \ / [ ] { } , ? */
bool IsValidSqlIdentifier(const QString &text);

/** Checks items with the commands of allowedMask against the fields. Only
 *  the condition, closing-parenthesis and sort commands are taken; the
 *  field list, table and SELECT commands are refused whatever the mask
 *  says. The first fault ends the check with its message. */
TWebQueryParse ParseWebQuery(const TWebQueryItems &items, int allowedMask, const TWebQueryFields &fields);

/** The SQL fragment of a checked section: the filter (" cond AND ( ... ) "),
 *  then " ORDER BY ... " when it has a sort; values bound in order. */
TWebQueryResult RenderWebQuery(const TWebQueryParse &parsed, const TWebQueryOptions &options = {});

/** " ORDER BY e1, e2 DESC " for sort entries (a numeric field compared as
 *  a number); empty without entries. */
QString WebQuerySortSql(const QList<TWebQuerySortEntry> &order);

/** The groups every row passing the filter passes (TWebQueryResult::conjuncts). */
QList<TWebQueryDisjunction> WebQueryConjuncts(const QList<TWebQueryToken> &filter);

/** ParseWebQuery, then RenderWebQuery: a failed check gives its message
 *  with an empty fragment. */
TWebQueryResult BuildWebQuerySql(const TWebQueryItems &items, int allowedMask, const TWebQueryFields &fields,
                                 const TWebQueryOptions &options = {});

/** The items after the first whose key is startKey up to the next whose key
 *  is endKey (keys compared without regard to case); empty without a start
 *  item, to the end without an end item. */
TWebQueryItems GetQueryItemsBetween(const TWebQueryItems &items, const QString &startKey, const QString &endKey);

} // namespace Server
} // namespace Quorvel
