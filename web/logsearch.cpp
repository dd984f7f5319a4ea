// Log search plan: the index's query for a filter's search terms and the
// look-ups that choose between it and a plain read.
#include "web/logsearch.h"

#include <QSet>
#include <QVector>

#include <algorithm>
#include <iterator>

#include "data/schema.h"
#include "foundation/sql/sqlbase.h"
#include "foundation/sql/sqlite.h"

namespace Quorvel {
namespace Server {

namespace {

// The newest rows (by id) whose share of a term tells whether it is common.
constexpr qint64 kSampleRows = 10000;
// A term held by more than this share of the sample is left out of the
// index's query: reading its long lists costs more than it narrows.
constexpr double kCommonShare = 0.25;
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

// True when a device's shown names match the pattern: its rows then match
// whatever their own columns hold.
bool NamesMatch(Database::TQKSQLBase &backend, const QString &pattern, const TLogSearchScope &scope, bool &failed)
{
    QStringList tests;
    if (scope.locationName)
        tests << QStringLiteral("SELECT 1 FROM DeviceConfigs SearchConfig JOIN Location SearchPlace ON "
                                "SearchPlace.LocationID = SearchConfig.LocationID WHERE SearchPlace.Name LIKE ? LIMIT 1");
    if (scope.deviceName)
        tests << QStringLiteral("SELECT 1 FROM DeviceConfigs SearchConfig WHERE SearchConfig.DeviceName LIKE ? LIMIT 1");
    for (const QString &test : qAsConst(tests)) {
        const Database::TQKSQLResult found = backend.ExecFirst(test, {pattern});
        if (found.IsOk())
            return true;
        if (!found.GetErrorText().isEmpty()) {
            failed = true;
            return true;
        }
    }
    return false;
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
    auto *sqlite = dynamic_cast<Database::TQKSQLite *>(&backend);
    if (!sqlite || !sqlite->GetNativeHandle())
        return MakePlan(backend, conjuncts, scope);
    const QString key = PlanKey(conjuncts, scope);
    const QVariant kept = sqlite->GetRemembered(key);
    if (kept.isValid())
        return kept.toString();
    const QString plan = MakePlan(backend, conjuncts, scope);
    sqlite->Remember(key, plan);
    return plan;
}

namespace {

QString MakePlan(Database::TQKSQLBase &backend, const QList<TWebQueryDisjunction> &conjuncts,
                 const TLogSearchScope &scope)
{
    QList<TSearchTerm> terms;
    QStringList dateBounds;
    QVariantList dateValues;
    for (const TWebQueryDisjunction &conjunct : conjuncts) {
        TSearchTerm term;
        if (MakeTerm(conjunct, term))
            terms << term;
        static const QStringList kRangeOperators{QStringLiteral("="), QStringLiteral("<"), QStringLiteral(">"),
                                                 QStringLiteral("<="), QStringLiteral(">=")};
        if (conjunct.size() == 1 && conjunct.first().field == QLatin1String("date") &&
            kRangeOperators.contains(conjunct.first().op)) {
            dateBounds << QStringLiteral("date ") + conjunct.first().op + QStringLiteral(" ?");
            dateValues << conjunct.first().operand;
        }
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
    const qint64 newest = Number(backend, QStringLiteral("SELECT COALESCE(MAX(DeviceLogsID), 0) FROM DeviceLogs"), {});
    if (newest < 0)
        return QString();
    const qint64 sampled = std::max<qint64>(1, std::min(newest, kSampleRows));
    QList<TSearchTerm> rare;
    for (TSearchTerm &term : usable) {
        const qint64 held = Number(backend,
                                   QStringLiteral("SELECT COUNT(*) FROM %1 WHERE %1 MATCH ? AND rowid > ?").arg(index),
                                   {term.query, newest - sampled});
        if (held < 0)
            return QString();
        term.share = double(held) / double(sampled);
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

    const qint64 found = Number(
        backend, QStringLiteral("SELECT COUNT(*) FROM (SELECT 1 FROM %1 WHERE %1 MATCH ? LIMIT %2)").arg(index).arg(kMostRows + 1),
        {query});
    if (found < 0 || found > kMostRows)
        return QString();
    // The rows of the filter's date range, up to the number that makes the
    // index worth it.
    const qint64 enough = found * kRangeRowsPerFoundRow;
    const QString range = QStringLiteral("SELECT COUNT(*) FROM (SELECT 1 FROM DeviceLogs%1 LIMIT %2)")
                              .arg(dateBounds.isEmpty() ? QString()
                                                        : QStringLiteral(" WHERE ") + dateBounds.join(QStringLiteral(" AND ")))
                              .arg(enough);
    const qint64 inRange = Number(backend, range, dateValues);
    if (inRange < 0 || inRange < enough)
        return QString();
    return query;
}

} // namespace

} // namespace Server
} // namespace Quorvel
