// Log search plan: the index's query for a filter's search terms and the
// look-ups that choose between it and a plain read.
#include "web/logsearch.h"

#include <QHash>
#include <QSet>
#include <QSqlQuery>
#include <QVector>

#include <algorithm>
#include <chrono>
#include <iterator>

#include "data/schema.h"
#include "foundation/sql/sqlbase.h"
#include "foundation/sql/sqlite.h"
#include "foundation/sql/sqlitelike.h"
#include "foundation/sql/sqlsettings.h"

namespace Quorvel {
namespace Server {
namespace {

// The distinct values of a log column, each with its text as LIKE reads it
// (a number as SQLite writes it). known: false when the column holds more
// than kMostValues or the look-up failed.
struct TColumnValues
{
    bool known = false;
    QList<QVariant> values;
    QList<QByteArray> texts;
};

} // namespace
} // namespace Server
} // namespace Quorvel

Q_DECLARE_METATYPE(Quorvel::Server::TColumnValues)

namespace Quorvel {
namespace Server {

namespace {

// The newest rows (by id) whose share of a term tells whether it is common.
constexpr qint64 kSampleRows = 10000;
// A term held by more than this share of the sample is left out of the
// index's query: reading its long lists costs more than it narrows.
constexpr double kCommonShare = 0.25;
// The counts that only choose how a search reads its rows, never which
// rows match (a term's share of the sample, the rows a term, a word's
// values or a date range hold, each up to a bound), are kept on the
// connection and taken again while the log has grown by at most this many
// rows since they were counted (the newest rows then still make up most of
// the sample, and a bound is off by a few rows at most), whatever else the
// file went through. Counting them again after every store of the devices
// read the index's whole lists for each word most rows hold, the rows of
// a frequent name and the date range: most of a search's time.
constexpr qint64 kCountKeptRows = kSampleRows / 10;
// ... and for at most this long, so that a change that leaves the newest
// row where it was (rows changed in place) steers the plans only briefly.
constexpr qint64 kCountKeptMs = 60000;
// The index plan reads at most this many rows (each one looked up by id).
constexpr int kMostRows = 5000;
// Looking a row up by id (a page of its own from the file, mostly) costs
// about as much as testing this many rows of a range read in index order;
// the index plan is chosen only when the range holds at least this many
// times the index's rows.
constexpr int kRangeRowsPerFoundRow = 12;

// The field that searches every shown text column (see cgilogquery.cpp).
const char kTextField[] = "text";
// The plain fields whose LIKE conditions the index serves. The type and the
// outcome have a handful of values each, which every filter on them tests
// once per value, never per row: the index's lists for them are the
// longest it has and would only slow such a filter down.
const char *const kIndexedFields[] = {"serial", "result", "firstName", "lastName"};

// A term of the filter as the index can serve it.
struct TSearchTerm
{
    QString query;          // for MATCH
    QStringList namePatterns; // patterns of "text" conditions, also tested on the devices' names
    double share = 0;       // of the sample
};

QString Quoted(const QString &piece)
{
    return QLatin1Char('"') + QString(piece).replace(QLatin1Char('"'), QStringLiteral("\"\"")) + QLatin1Char('"');
}

// The index's query for a group of conditions joined by "or", or empty when
// one of them is not a LIKE on an indexed column.
bool MakeTerm(const TWebQueryDisjunction &conditions, TSearchTerm &term)
{
    QStringList any;
    for (const TWebQueryCondition &condition : conditions) {
        const bool text = condition.field == QLatin1String(kTextField);
        const bool indexed = std::any_of(std::begin(kIndexedFields), std::end(kIndexedFields),
                                         [&condition](const char *field) { return condition.field == QLatin1String(field); });
        if (condition.op != QLatin1String("LIKE") || (!text && !indexed))
            return false;
        const QString pieces = LikePatternPieces(condition.operand);
        if (pieces.isEmpty())
            return false;
        if (!any.contains(pieces))
            any << pieces;
        if (text && !term.namePatterns.contains(condition.operand))
            term.namePatterns << condition.operand;
    }
    if (any.isEmpty())
        return false;
    if (any.size() == 1) {
        term.query = any.first();
    } else {
        for (QString &one : any)
            one = QLatin1Char('(') + one + QLatin1Char(')');
        term.query = any.join(QStringLiteral(" OR "));
    }
    return true;
}

// The connection's SQLite handle when it can remember values until the file
// changes (TQKSQLite::GetRemembered); nullptr otherwise.
Database::TQKSQLite *Remembering(Database::TQKSQLBase &backend)
{
    auto *sqlite = dynamic_cast<Database::TQKSQLite *>(&backend);
    return sqlite && sqlite->GetNativeHandle() ? sqlite : nullptr;
}

// The value remembered under key on the connection (sqlite: null when it
// cannot remember), or the one build makes (invalid: none), remembered with
// the file's state read before it was built: a commit made meanwhile is
// never taken for one it has seen.
template <typename TBuild>
QVariant Remembered(Database::TQKSQLite *sqlite, const QString &key, TBuild build)
{
    if (!sqlite)
        return build();
    const QVariant kept = sqlite->GetRemembered(key);
    if (kept.isValid())
        return kept;
    const QByteArray state = sqlite->FileState();
    const QVariant built = build();
    if (built.isValid())
        sqlite->Remember(key, built, state);
    return built;
}

// The texts of the devices' shown names (each as LIKE reads it): the
// location names of configured devices and the device names, as far as
// the scope shows them; false when a read failed.
bool ReadNameTexts(Database::TQKSQLBase &backend, const TLogSearchScope &scope, QList<QByteArray> &texts)
{
    QStringList reads;
    if (scope.locationName)
        reads << QStringLiteral("SELECT DISTINCT CAST(SearchPlace.Name AS BLOB) FROM DeviceConfigs SearchConfig JOIN "
                                "Location SearchPlace ON SearchPlace.LocationID = SearchConfig.LocationID WHERE "
                                "SearchPlace.Name IS NOT NULL");
    if (scope.deviceName)
        reads << QStringLiteral("SELECT DISTINCT CAST(SearchConfig.DeviceName AS BLOB) FROM DeviceConfigs SearchConfig "
                                "WHERE SearchConfig.DeviceName IS NOT NULL");
    for (const QString &read : qAsConst(reads)) {
        QSqlQuery query = backend.PrepareQuery(read);
        query.setForwardOnly(true);
        if (!Database::TQKSQLBase::ExecQuery(query).IsOk())
            return false;
        while (query.next())
            texts << query.value(0).toByteArray();
        if (!Database::TQKSQLBase::RowsRead(query).IsOk())
            return false;
    }
    return true;
}

// The devices' shown names, read once for every word of a request and
// remembered on the connection until the file changes; invalid when the
// read failed.
QVariant NameTexts(Database::TQKSQLBase &backend, const TLogSearchScope &scope)
{
    const QString key = QStringLiteral("LogSearchNameTexts %1%2").arg(int(scope.locationName)).arg(int(scope.deviceName));
    return Remembered(Remembering(backend), key, [&backend, &scope] {
        QList<QByteArray> texts;
        return ReadNameTexts(backend, scope, texts) ? QVariant::fromValue(texts) : QVariant();
    });
}

// True when a device's shown names match the pattern as SQLite's LIKE
// matches them: its rows then match whatever their own columns hold. A
// failed read sets failed (and says true).
bool NamesMatch(Database::TQKSQLBase &backend, const QString &pattern, const TLogSearchScope &scope, bool &failed)
{
    if (!scope.locationName && !scope.deviceName)
        return false;
    const QVariant texts = NameTexts(backend, scope);
    if (!texts.isValid()) {
        failed = true;
        return true;
    }
    const QByteArray like = pattern.toUtf8();
    const auto bytes = [](const QByteArray &text) { return reinterpret_cast<const unsigned char *>(text.constData()); };
    const QList<QByteArray> names = texts.value<QList<QByteArray>>();
    return std::any_of(names.begin(), names.end(), [&](const QByteArray &name) {
        return Database::SQLiteLike_Match(bytes(like), bytes(name));
    });
}

// The first column of the first row as a number; -1 when the statement
// fails.
qint64 Number(Database::TQKSQLBase &backend, const QString &statement, const QVariantList &values)
{
    const Database::TQKSQLResult result = backend.ExecFirst(statement, values);
    if (!result.IsOk())
        return -1;
    bool ok = false;
    const qint64 n = result.GetRecord().value(0).toLongLong(&ok);
    return ok ? n : -1;
}

// The log's newest row id, 0 when it is empty; -1 when the read fails.
qint64 NewestRow(Database::TQKSQLBase &backend)
{
    return Number(backend, QStringLiteral("SELECT COALESCE(MAX(DeviceLogsID), 0) FROM DeviceLogs"), {});
}

// A key made of the texts, each preceded by its length.
QString CountKey(const QString &what, const QVariantList &texts)
{
    QString key = QStringLiteral("LogSearchCount ") + what;
    for (const QVariant &text : texts)
        key += QStringLiteral(" %1:").arg(text.toString().size()) + text.toString();
    return key;
}

// A count that only chooses how a search reads its rows (above): the
// statement's number with values bound, kept on a SQLite connection under
// key with the log's newest row id and the time then, and taken again once
// the log has grown by more than kCountKeptRows since, or shrunk, or after
// kCountKeptMs. -1 when the count fails.
qint64 SteeringCount(Database::TQKSQLBase &backend, const QString &key, const QString &statement,
                     const QVariantList &values, qint64 newest)
{
    Database::TQKSQLite *sqlite = Remembering(backend);
    const QVariantList kept = sqlite ? sqlite->GetKept(key).toList() : QVariantList();
    const qint64 now =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
    if (kept.size() == 3) {
        const qint64 grown = newest - kept[0].toLongLong();
        const qint64 age = now - kept[2].toLongLong();
        if (grown >= 0 && grown <= kCountKeptRows && age >= 0 && age <= kCountKeptMs)
            return kept[1].toLongLong();
    }
    const qint64 n = Number(backend, statement, values);
    if (sqlite && n >= 0)
        sqlite->Keep(key, QVariantList{newest, n, now});
    return n;
}

// SteeringCount under the statement and its values as the key.
qint64 SteeringCount(Database::TQKSQLBase &backend, const QString &statement, const QVariantList &values, qint64 newest)
{
    return SteeringCount(backend, CountKey(statement, values), statement, values, newest);
}

// The rows of the date range that the conjuncts' conditions on the date
// make, counted up to most (newest: the log's newest row id, for
// SteeringCount); -1 when the count fails.
qint64 RowsInDateRange(Database::TQKSQLBase &backend, const QList<TWebQueryDisjunction> &conjuncts, qint64 most,
                       qint64 newest)
{
    static const QStringList kRangeOperators{QStringLiteral("="), QStringLiteral("<"), QStringLiteral(">"),
                                             QStringLiteral("<="), QStringLiteral(">=")};
    QStringList bounds;
    QVariantList values;
    for (const TWebQueryDisjunction &conjunct : conjuncts) {
        if (conjunct.size() == 1 && conjunct.first().field == QLatin1String("date") &&
            kRangeOperators.contains(conjunct.first().op)) {
            bounds << QStringLiteral("date ") + conjunct.first().op + QStringLiteral(" ?");
            values << conjunct.first().operand;
        }
    }
    const QString where = bounds.isEmpty() ? QString() : QStringLiteral(" WHERE ") + bounds.join(QStringLiteral(" AND "));
    return SteeringCount(backend,
                         QStringLiteral("SELECT COUNT(*) FROM (SELECT 1 FROM DeviceLogs%1 LIMIT %2)").arg(where).arg(most),
                         values, newest);
}

} // namespace

QString LikePatternPieces(const QString &pattern)
{
    QStringList pieces;
    QVector<uint> run;
    // Pieces that cover the run end to end without overlap, and its last
    // three characters: each piece the index looks up costs a read of all
    // its rows, and pieces in between narrow the rows little more.
    const auto takeRun = [&pieces, &run] {
        const int n = run.size();
        for (int i = 0; i + 3 <= n;) {
            const QString piece = QString::fromUcs4(run.constData() + i, 3);
            if (!piece.contains(QChar(0)) && !pieces.contains(piece))
                pieces << piece;
            if (i + 3 == n)
                break;
            i = i + 6 <= n ? i + 3 : n - 3;
        }
        run.clear();
    };
    for (const uint c : pattern.toUcs4()) {
        if (c == '%' || c == '_')
            takeRun();
        else
            run << c;
    }
    takeRun();
    for (QString &piece : pieces)
        piece = Quoted(piece);
    return pieces.join(QStringLiteral(" AND "));
}

QString LogSearchRowsFrom()
{
    const QString index = QLatin1String(Database::kLogSearchTable);
    return QStringLiteral("(SELECT rowid AS id FROM %1 WHERE %1 MATCH ?) Found CROSS JOIN DeviceLogs ON "
                          "DeviceLogs.DeviceLogsID = Found.id ")
        .arg(index);
}

namespace {

QString MakePlan(Database::TQKSQLBase &backend, const QList<TWebQueryDisjunction> &conjuncts,
                 const TLogSearchScope &scope);

// Every input of a plan, each part preceded by its length.
QString PlanKey(const QList<TWebQueryDisjunction> &conjuncts, const TLogSearchScope &scope)
{
    QString key = QStringLiteral("LogSearchPlan %1%2").arg(int(scope.locationName)).arg(int(scope.deviceName));
    for (const TWebQueryDisjunction &conjunct : conjuncts) {
        key += QStringLiteral(" (");
        for (const TWebQueryCondition &condition : conjunct) {
            for (const QString *part : {&condition.field, &condition.op, &condition.operand})
                key += QStringLiteral(" %1:").arg(part->size()) + *part;
        }
    }
    return key;
}

} // namespace

namespace {

// The columns of a search word whose distinct values an index leading with
// the column gives one seek each (data/schema.cpp), by the expression the
// "text" field writes for them. covered: that index also holds the row id,
// the date and the type, so a filter on those alone reads only the index.
struct TValueColumn
{
    const char *field;
    bool covered;
};
const TValueColumn kValueColumns[] = {
    {"type", true}, {"outcome", true}, {"result", false}, {"firstName", true}, {"lastName", true},
};
// A column with more distinct values than this keeps its pattern test.
constexpr int kMostValues = 256;
// The rows of the date range are counted up to this many when a word's rows
// are weighed against them.
constexpr qint64 kMostRangeRows = 250000;

const TValueColumn *ValueColumn(const QString &expression)
{
    for (const TValueColumn &column : kValueColumns) {
        if (expression == QLatin1String("DeviceLogs.") + QLatin1String(column.field))
            return &column;
    }
    return nullptr;
}

TColumnValues ReadColumnValues(Database::TQKSQLBase &backend, const QString &column)
{
    // One seek per value through the index that leads with the column.
    QSqlQuery query = backend.PrepareQuery(
        QStringLiteral("WITH RECURSIVE V(value) AS (SELECT MIN(%1) FROM DeviceLogs UNION ALL SELECT (SELECT MIN(%1) "
                       "FROM DeviceLogs WHERE %1 > V.value) FROM V WHERE V.value IS NOT NULL LIMIT %2) SELECT value, "
                       "CAST(value AS BLOB) FROM V WHERE value IS NOT NULL")
            .arg(column)
            .arg(kMostValues + 2));
    query.setForwardOnly(true);
    TColumnValues read;
    if (!Database::TQKSQLBase::ExecQuery(query).IsOk())
        return read;
    while (query.next()) {
        if (read.values.size() == kMostValues)
            return TColumnValues();
        read.values << query.value(0);
        read.texts << query.value(1).toByteArray();
    }
    read.known = Database::TQKSQLBase::RowsRead(query).IsOk();
    return read;
}

// A column's values, read once per request and remembered on the
// connection until the file changes: every word of a search, and every
// page, sort and refresh of it, matches its pattern against the same few.
const TColumnValues &ColumnValues(Database::TQKSQLBase &backend, const QString &column,
                                  QHash<QString, TColumnValues> &read)
{
    const auto known = read.constFind(column);
    if (known != read.constEnd())
        return *known;
    const QVariant values = Remembered(Remembering(backend), QStringLiteral("LogColumnValues ") + column,
                                       [&backend, &column] { return QVariant::fromValue(ReadColumnValues(backend, column)); });
    return *read.insert(column, values.value<TColumnValues>());
}

// The column's values that match the pattern as SQLite's LIKE matches them;
// false when the column's values are not known.
bool MatchingValues(const TColumnValues &column, const QString &pattern, QList<QVariant> &matching)
{
    if (!column.known)
        return false;
    const QByteArray like = pattern.toUtf8();
    const auto bytes = [](const QByteArray &text) { return reinterpret_cast<const unsigned char *>(text.constData()); };
    for (int i = 0; i < column.values.size(); ++i) {
        if (Database::SQLiteLike_Match(bytes(like), bytes(column.texts[i])))
            matching << column.values[i];
    }
    return true;
}

bool IsSearchWord(const TWebQueryToken &token)
{
    return token.kind == TWebQueryToken::Condition && token.field.name == QLatin1String(kTextField) &&
           token.condition.op == QLatin1String("LIKE");
}

// Where a word's rows come from one column's values alone, the place of
// those values (token, entry of its matched list); false when a word has
// another test left or more than one word has values.
bool OnlyValueColumn(const TWebQueryParse &filter, int &token, int &entry)
{
    token = -1;
    for (int i = 0; i < filter.filter.size(); ++i) {
        if (!IsSearchWord(filter.filter[i]))
            continue;
        const TWebQueryField &field = filter.filter[i].field;
        int tests = 0;
        int withValues = -1;
        for (const QString &expression : field.anyOf) {
            const auto known = std::find_if(field.matched.begin(), field.matched.end(),
                                            [&expression](const TWebQueryMatchedValues &m) { return m.expression == expression; });
            if (known == field.matched.end()) {
                ++tests;
            } else if (!known->values.isEmpty()) {
                ++tests;
                withValues = int(known - field.matched.begin());
            }
        }
        if (tests == 0)
            continue; // no row holds the word
        if (tests > 1 || withValues < 0 || token >= 0)
            return false;
        token = i;
        entry = withValues;
    }
    return token >= 0;
}

// Lets the one column a search reads values of choose its index when the
// rest of the filter reads what that index holds and the values' rows are
// fewer than the date range's.
void AllowValueIndex(Database::TQKSQLBase &backend, TWebQueryParse &filter)
{
    int token = -1;
    int entry = -1;
    if (!OnlyValueColumn(filter, token, entry))
        return;
    TWebQueryMatchedValues &known = filter.filter[token].field.matched[entry];
    const TValueColumn *column = ValueColumn(known.expression);
    if (!column || !column->covered)
        return;
    const QStringList held{QLatin1String(column->field), QStringLiteral("date"), QStringLiteral("type"),
                           QStringLiteral("DeviceLogsID")};
    for (int i = 0; i < filter.filter.size(); ++i) {
        const TWebQueryToken &other = filter.filter[i];
        if (i != token && other.kind == TWebQueryToken::Condition && !held.contains(other.field.name))
            return;
    }
    // The values' rows first: the range's are counted only up to one more.
    QStringList marks;
    for (int i = 0; i < known.values.size(); ++i)
        marks << QStringLiteral("?");
    const qint64 newest = NewestRow(backend);
    if (newest < 0)
        return;
    const qint64 withValues =
        SteeringCount(backend,
                      QStringLiteral("SELECT COUNT(*) FROM (SELECT 1 FROM DeviceLogs WHERE %1 IN (%2) LIMIT %3)")
                          .arg(QLatin1String(column->field), marks.join(QStringLiteral(", ")))
                          .arg(kMostRangeRows),
                      known.values, newest);
    if (withValues < 0 || withValues >= kMostRangeRows)
        return;
    const qint64 inRange = RowsInDateRange(backend, WebQueryConjuncts(filter.filter), withValues + 1, newest);
    known.mayUseIndex = inRange > withValues;
}

} // namespace

bool NarrowSearchWords(Database::TQKSQLBase &backend, TWebQueryParse &filter, const TLogSearchScope &scope)
{
    if (backend.GetSettings().GetType() != Database::TQKSQLSettings::SQLite)
        return false;
    bool narrowed = false;
    QHash<QString, TColumnValues> read;
    for (TWebQueryToken &token : filter.filter) {
        if (!IsSearchWord(token))
            continue;
        const QString &pattern = token.condition.operand;
        bool failed = false;
        const bool named = NamesMatch(backend, pattern, scope, failed);
        if (failed)
            break;
        for (const QString &expression : token.field.anyOf) {
            QList<QVariant> values;
            if (expression.contains(QLatin1String("%1"))) {
                if (named)
                    continue; // a device's name holds the word
            } else {
                const TValueColumn *column = ValueColumn(expression);
                if (!column || !MatchingValues(ColumnValues(backend, QLatin1String(column->field), read), pattern, values))
                    continue;
            }
            token.field.matched << TWebQueryMatchedValues{expression, values};
            narrowed = true;
        }
    }
    if (narrowed)
        AllowValueIndex(backend, filter);
    return narrowed;
}

bool ReadsRowsToPlanLogSearch(const QList<TWebQueryDisjunction> &conjuncts)
{
    return std::any_of(conjuncts.begin(), conjuncts.end(), [](const TWebQueryDisjunction &conjunct) {
        TSearchTerm term;
        return MakeTerm(conjunct, term);
    });
}

QString PlanLogSearch(Database::TQKSQLBase &backend, const QList<TWebQueryDisjunction> &conjuncts,
                      const TLogSearchScope &scope)
{
    // The look-ups read the same rows again until the file changes: a
    // plan is kept on the connection meanwhile (the client asks for the
    // pages of a search one after another).
    if (!ReadsRowsToPlanLogSearch(conjuncts))
        return QString();
    return Remembered(Remembering(backend), PlanKey(conjuncts, scope), [&] {
               return QVariant(MakePlan(backend, conjuncts, scope));
           }).toString();
}

namespace {

// The newest rows of the log, up to kSampleRows of them, that a term's
// share is counted in: the rows with an id above after and up to top, rows
// of them. They are found by the ids the log holds, not by the newest ids:
// rows deleted leave their ids unused, and the newest kSampleRows ids may
// then hold few rows or none, in which every term looks rare.
struct TSample
{
    qint64 after = 0;
    qint64 top = 0;
    qint64 rows = 0;
};

// The sample (kept as SteeringCount keeps a count, the newest row id being
// newest); false when a count fails. The rows are counted, and kept, under
// the window's bounds, so a count always goes with its window, whichever
// bounds are kept.
bool NewestRowsSample(Database::TQKSQLBase &backend, qint64 newest, TSample &sample)
{
    sample.top = SteeringCount(backend, QStringLiteral("SELECT COALESCE(MAX(DeviceLogsID), 0) FROM DeviceLogs"), {}, newest);
    if (sample.top < 0)
        return false;
    // Counted up to top and kept under it, so that it never lies above top
    // whenever each of the two was taken.
    sample.after = SteeringCount(
        backend,
        QStringLiteral("SELECT COALESCE(MIN(DeviceLogsID) - 1, 0) FROM (SELECT DeviceLogsID FROM DeviceLogs WHERE "
                       "DeviceLogsID > 0 AND DeviceLogsID <= ? ORDER BY DeviceLogsID DESC LIMIT %1)")
            .arg(kSampleRows),
        {sample.top}, newest);
    if (sample.after < 0)
        return false;
    sample.rows = SteeringCount(
        backend, QStringLiteral("SELECT COUNT(*) FROM DeviceLogs WHERE DeviceLogsID > ? AND DeviceLogsID <= ?"),
        {sample.after, sample.top}, newest);
    return sample.rows >= 0;
}

// The share of the sample's rows that hold the term; negative when the
// count fails. Kept under the term and the sample's window
// (SteeringCount): a term first counted after the log has grown is counted
// in the same rows as the sample it is divided by.
double TermShare(Database::TQKSQLBase &backend, const QString &query, const TSample &sample, qint64 newest)
{
    const QString index = QLatin1String(Database::kLogSearchTable);
    const qint64 held =
        SteeringCount(backend, CountKey(QStringLiteral("share"), {query, sample.after, sample.top}),
                      QStringLiteral("SELECT COUNT(*) FROM %1 WHERE %1 MATCH ? AND rowid > ? AND rowid <= ?").arg(index),
                      {query, sample.after, sample.top}, newest);
    return held < 0 ? -1 : double(held) / double(std::max<qint64>(1, sample.rows));
}

QString MakePlan(Database::TQKSQLBase &backend, const QList<TWebQueryDisjunction> &conjuncts,
                 const TLogSearchScope &scope)
{
    QList<TSearchTerm> terms;
    for (const TWebQueryDisjunction &conjunct : conjuncts) {
        TSearchTerm term;
        if (MakeTerm(conjunct, term))
            terms << term;
    }
    if (terms.isEmpty() || !Database::HasLogSearchIndex(backend))
        return QString();

    // Terms that a device's names match cannot narrow the rows by the index.
    QList<TSearchTerm> usable;
    for (const TSearchTerm &term : qAsConst(terms)) {
        bool failed = false;
        bool named = false;
        for (const QString &pattern : term.namePatterns)
            named = named || NamesMatch(backend, pattern, scope, failed);
        if (failed)
            return QString();
        if (!named)
            usable << term;
    }
    if (usable.isEmpty())
        return QString();

    const QString index = QLatin1String(Database::kLogSearchTable);
    const qint64 newest = NewestRow(backend);
    TSample sample;
    if (newest < 0 || !NewestRowsSample(backend, newest, sample))
        return QString();
    QList<TSearchTerm> rare;
    for (TSearchTerm &term : usable) {
        term.share = TermShare(backend, term.query, sample, newest);
        if (term.share < 0)
            return QString();
        if (term.share <= kCommonShare)
            rare << term;
    }
    if (rare.isEmpty())
        return QString();
    std::stable_sort(rare.begin(), rare.end(),
                     [](const TSearchTerm &a, const TSearchTerm &b) { return a.share < b.share; });
    QStringList all;
    for (const TSearchTerm &term : qAsConst(rare))
        all << (rare.size() == 1 ? term.query : QLatin1Char('(') + term.query + QLatin1Char(')'));
    const QString query = all.join(QStringLiteral(" AND "));

    const qint64 found = SteeringCount(
        backend, QStringLiteral("SELECT COUNT(*) FROM (SELECT 1 FROM %1 WHERE %1 MATCH ? LIMIT %2)").arg(index).arg(kMostRows + 1),
        {query}, newest);
    if (found < 0 || found > kMostRows)
        return QString();
    // The rows of the filter's date range, up to the number that makes the
    // index worth it.
    const qint64 enough = found * kRangeRowsPerFoundRow;
    const qint64 inRange = RowsInDateRange(backend, conjuncts, enough, newest);
    if (inRange < 0 || inRange < enough)
        return QString();
    return query;
}

} // namespace

} // namespace Server
} // namespace Quorvel
