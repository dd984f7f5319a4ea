// Web query builder: items to tokens, tokens checked against a small
// grammar, then written as SQL from the endpoint's own expressions.
#include "web/webquery.h"

#include <algorithm>
#include <iterator>

namespace Quorvel {
namespace Server {

namespace {

// The row with the null keyword ends the table: CheckKeyword scans up to it, so a new row goes
// above it. "where", "and", "or" and "(" share one flag, so a mask allows or refuses them together
// and ParseItem tells them apart by key. Keywords must be lower case, as keys are lowered before
// the lookup.
const TWebQueryKeyword kKeywords[] = {
    {"select", kWebQuerySelect},
    {"fields", kWebQueryFields},
    {"from", kWebQueryFrom},
    {"where", kWebQueryCondition},
    {"and", kWebQueryCondition},
    {"or", kWebQueryCondition},
    {"(", kWebQueryCondition},
    {")", kWebQueryClose},
    {"orderby", kWebQueryOrderBy},
    {"orderand", kWebQueryOrderAnd},
    {nullptr, 0},
};

// Commands that would let a client name tables or columns of its choice.
constexpr int kNeverBuilt = kWebQuerySelect | kWebQueryFields | kWebQueryFrom;

// The operator goes into the SQL text itself, not into a bound value, so this list is what decides
// which operators can appear there. Entries are upper case because CheckCondition raises the
// client's operator first.
const char *const kOperators[] = {"=", "<>", "<", ">", "<=", ">=", "LIKE", "NOT LIKE"};

using TToken = TWebQueryToken;

// Compares code units with ASCII ranges, so letters and digits of other scripts are refused, as is
// an empty name.
bool IsValidName(const QString &text)
{
    if (text.isEmpty())
        return false;
    for (const QChar c : text) {
        const ushort u = c.unicode();
        if (!((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '_'))
            return false;
    }
    return true;
}

// The result points into fields, so it holds only as long as that list does. Of two names that
// differ only in case, the first is found.
const TWebQueryField *FindField(const TWebQueryFields &fields, const QString &name)
{
    for (const TWebQueryField &field : fields) {
        if (field.name.compare(name, Qt::CaseInsensitive) == 0)
            return &field;
    }
    return nullptr;
}

// Used for both comparing and sorting, so that values stored as text order as numbers: 9 before
// 10, where text would put "10" first.
QString NumericExpression(const TWebQueryField &field)
{
    return QStringLiteral("CAST(%1 AS REAL)").arg(field.expression);
}

// term := condition | "(" expr ")";  expr := term (("and" | "or") term)*
class TGrammar
{
public:
    // Keeps a reference to the tokens, which must outlive the checker. One checker serves for one
    // Check, as m_at is not set back.
    explicit TGrammar(const QList<TToken> &tokens) : m_tokens(tokens) {}

    bool Check()
    {
        if (m_tokens.isEmpty())
            return true;
        // Reaching the end matters as much as a true result: for "a )" Expression accepts "a" and
        // stops at index 1 of 2, and only the size test refuses the stray parenthesis.
        return Expression(0) && m_at == m_tokens.size();
    }

private:
    // "and" and "or" are taken alike here, since only the form is checked; which binds tighter is
    // left to SQL.
    bool Expression(int depth)
    {
        if (!Term(depth))
            return false;
        while (m_at < m_tokens.size() &&
               (m_tokens[m_at].kind == TToken::And || m_tokens[m_at].kind == TToken::Or)) {
            ++m_at;
            if (!Term(depth))
                return false;
        }
        return true;
    }
    bool Term(int depth)
    {
        // The depth limit bounds the recursion, as each open parenthesis adds one level. Running
        // out of tokens is refused too, which catches a trailing "and".
        if (m_at >= m_tokens.size() || depth > kWebQueryMaxItems)
            return false;
        const TToken::Kind kind = m_tokens[m_at].kind;
        if (kind == TToken::Condition) {
            ++m_at;
            return true;
        }
        if (kind != TToken::Open)
            return false;
        ++m_at;
        // Expression stops at the first token that joins nothing, which must be the closing
        // parenthesis. An empty pair "( )" fails inside it, because a term cannot start with
        // Close.
        if (!Expression(depth + 1) || m_at >= m_tokens.size() || m_tokens[m_at].kind != TToken::Close)
            return false;
        ++m_at;
        return true;
    }

    const QList<TToken> &m_tokens;
    int m_at = 0;
};

// The index of the token after the term that starts at `at` (a condition or
// a parenthesis with what it holds); the grammar has been checked.
int TermEnd(const QList<TToken> &tokens, int at)
{
    // For "( a and b ) or c" starting at 0, the depth returns to 0 at index 4, so the result is 5,
    // the "or".
    if (tokens[at].kind != TToken::Open)
        return at + 1;
    int depth = 0;
    for (int i = at; i < tokens.size(); ++i) {
        if (tokens[i].kind == TToken::Open)
            ++depth;
        else if (tokens[i].kind == TToken::Close && --depth == 0)
            return i + 1;
    }
    return int(tokens.size());
}

// Appends the groups that every row passing tokens[from, to) passes (see
// TWebQueryResult::conjuncts).
void CollectConjuncts(const QList<TToken> &tokens, int from, int to, QList<TWebQueryDisjunction> &out)
{
    // Each pair is a half-open range of one term. A lone condition has a length of 1, which is how
    // the code below tells it from a parenthesis.
    QList<QPair<int, int>> terms;
    bool anyAnd = false;
    bool anyOr = false;
    for (int at = from; at < to;) {
        const int end = TermEnd(tokens, at);
        terms << qMakePair(at, end);
        if (end < to) {
            anyAnd = anyAnd || tokens[end].kind == TToken::And;
            anyOr = anyOr || tokens[end].kind == TToken::Or;
        }
        // Steps over the joining token at `end`, so the next term starts right after it.
        at = end + 1;
    }
    if (anyAnd && anyOr)
        return; // SQL's own precedence decides: no group holds for every row
    // An "or" chain gives one group, and only if each of its terms is a lone condition. "a or b"
    // gives {a, b}, while "a or (b and c)" gives nothing, since a group without the second term
    // would not hold for every row.
    if (anyOr) {
        TWebQueryDisjunction any;
        for (const auto &term : qAsConst(terms)) {
            if (term.second != term.first + 1)
                return;
            any << tokens[term.first].condition;
        }
        out << any;
        return;
    }
    // Here the terms are joined by "and", or there is just one, so each must hold by itself.
    // Parentheses are entered without their brackets: "a and (b or c)" gives {a} and {b, c}.
    for (const auto &term : qAsConst(terms)) {
        if (term.second == term.first + 1)
            out << TWebQueryDisjunction{tokens[term.first].condition};
        else
            CollectConjuncts(tokens, term.first + 1, term.second - 1, out);
    }
}

} // namespace

const TWebQueryKeyword *WebQueryKeywords()
{
    return kKeywords;
}

// An empty text passes, so names also go through IsValidName. % and _ are not refused, which lets
// LIKE patterns through.
bool IsValidSqlIdentifier(const QString &text)
{
    static const QString kRefused = QStringLiteral("=><!@\\/[]{},?");
    for (const QChar c : text) {
        if (kRefused.contains(c))
            return false;
    }
    return true;
}

namespace {

// A failed check: its message, nothing else.
TWebQueryParse Refused(const QString &message)
{
    // Starts from a fresh parse, so tokens and sort entries gathered before the fault do not reach
    // the caller.
    TWebQueryParse parse;
    parse.error = message;
    return parse;
}

// The condition of a "where", "and", "or" or "(" item with a value
// (field,operator,operand), checked against the fields; an empty message
// when it holds.
QString CheckCondition(const QString &key, const QStringList &parts, const TWebQueryFields &fields, TToken &token)
{
    // The value was split at commas with empty parts skipped, so "name,=," has two parts and an
    // operand with a comma in it makes four; both are refused here.
    if (parts.size() != 3)
        return key + QStringLiteral(" command doesn't contain enough parameters");
    const QString &name = parts[0];
    const QString op = parts[1].toUpper();
    const QString &operand = parts[2];
    const bool knownOperator = std::any_of(std::begin(kOperators), std::end(kOperators),
                                           [&op](const char *o) { return op == QLatin1String(o); });
    // This test comes before the lookup, so a name repeated in the messages below holds only
    // letters, digits and underscores.
    if (!IsValidName(name) || !IsValidSqlIdentifier(operand) || !knownOperator)
        return key + QStringLiteral(" command contained an illegal character");
    const TWebQueryField *field = FindField(fields, name);
    if (!field)
        return QStringLiteral("Unknown field: ") + name;
    const bool like = op.endsWith(QLatin1String("LIKE"));
    // Such a field stands for several columns, and AnyOf knows how to combine them only for LIKE
    // and NOT LIKE.
    if (!field->anyOf.isEmpty() && !like)
        return name + QStringLiteral(" can only be compared with LIKE or NOT LIKE");
    // The operand is trimmed as TFilterWriter::Write trims it before binding, so what passes here
    // converts there. LIKE on a numeric field stays a text match and needs no number.
    if (field->numeric && !like) {
        bool isNumber = false;
        operand.trimmed().toDouble(&isNumber);
        if (!isNumber)
            return name + QStringLiteral(" must be compared with a number");
    }
    // The token carries a copy of the field and the field's own spelling of the name, so writing
    // the SQL needs no second lookup. The operator is stored in upper case, which the later tests
    // for LIKE rely on.
    token = TToken{TToken::Condition, TWebQueryCondition{field->name, op, operand}, *field};
    return QString();
}

// The entries of an "orderby" or "orderand" item's value; an empty message
// when they hold.
QString CheckSortEntries(const QString &value, const QStringList &parts, const TWebQueryFields &fields,
                         QList<TWebQuerySortEntry> &order)
{
    for (const QString &rawPart : parts) {
        const QString part = rawPart.trimmed();
        // Splits at every single space, so "name  desc" with two spaces gives three words and is
        // refused.
        const QStringList words = part.split(QLatin1Char(' '));
        const QString direction = words.size() == 2 ? words[1].toUpper() : QString();
        const bool directionOk = words.size() == 1 || (words.size() == 2 && (direction == QLatin1String("ASC") ||
                                                                              direction == QLatin1String("DESC")));
        if (!directionOk || !IsValidName(words[0]) || !IsValidSqlIdentifier(part))
            return value + QStringLiteral(" contained an illegal character");
        const TWebQueryField *field = FindField(fields, words[0]);
        // A field with several columns has no single expression to sort by, so it is reported as
        // unknown.
        if (!field || !field->anyOf.isEmpty())
            return QStringLiteral("Unknown field: ") + words[0];
        order << TWebQuerySortEntry{*field, direction};
    }
    return QString();
}

// The keyword table's row for an item's key (lower case), checked against
// the mask; an empty message when the command may be used.
QString CheckKeyword(const QString &key, int allowedMask, const TWebQueryKeyword *&row)
{
    // Checked first because the messages below repeat the key.
    if (!IsValidSqlIdentifier(key))
        return QStringLiteral("SQL Command ") + key + QStringLiteral(" contained an illegal character");
    row = kKeywords;
    while (row->keyword && key != QLatin1String(row->keyword))
        ++row;
    if (!row->keyword)
        return QStringLiteral("Unknown SQL Command: ") + key;
    // The commands in kNeverBuilt are refused even when the caller's mask allows them.
    if (!(row->flag & allowedMask) || (row->flag & kNeverBuilt))
        return QStringLiteral("SQL Command ") + key + QStringLiteral(" not allowed in this query");
    return QString();
}

// One item added to the parse; an empty message when it holds.
QString ParseItem(const QPair<QString, QString> &item, int allowedMask, const TWebQueryFields &fields,
                  TWebQueryParse &parse)
{
    const QString key = item.first.toLower();
    const QString &value = item.second;
    const TWebQueryKeyword *row = nullptr;
    const QString refused = CheckKeyword(key, allowedMask, row);
    if (!refused.isEmpty())
        return refused;
    // An empty value gives no parts, which is how a bare "and" or "(" is told from one that brings
    // its condition along.
    const QStringList parts = value.split(QLatin1Char(','), Qt::SkipEmptyParts);
    if (row->flag == kWebQueryClose) {
        parse.filter << TToken{TToken::Close};
        return QString();
    }
    if (row->flag != kWebQueryCondition) { // orderby, orderand
        if (parts.isEmpty())
            return key + QStringLiteral(" command doesn't contain enough parameters");
        // "orderby" needs an empty order and "orderand" one already begun, so a second "orderby"
        // or a leading "orderand" is refused.
        if ((row->flag == kWebQueryOrderBy) != parse.order.isEmpty())
            return key + QStringLiteral(" command out of order");
        return CheckSortEntries(value, parts, fields, parse.order);
    }
    // "where" adds no token of its own. A second "where" with a condition therefore leaves two
    // conditions side by side, which the grammar refuses unless something joins them.
    if (key == QLatin1String("and"))
        parse.filter << TToken{TToken::And};
    else if (key == QLatin1String("or"))
        parse.filter << TToken{TToken::Or};
    else if (key == QLatin1String("("))
        parse.filter << TToken{TToken::Open};
    if (parts.isEmpty())
        return QString();
    TToken condition{TToken::Condition};
    const QString fault = CheckCondition(key, parts, fields, condition);
    // The condition follows its joining token: "and" with "name,=,x" adds And, then Condition, and
    // "(" with the same value adds Open, then Condition.
    if (fault.isEmpty())
        parse.filter << condition;
    return fault;
}

// Writes the filter's conditions as SQL, binding their values.
class TFilterWriter
{
public:
    TFilterWriter(const TWebQueryOptions &options, TWebQueryResult &result) : m_options(options), m_result(result) {}

    // Values are bound as their marks are written, so tokens must be written once each and in the
    // order they take in the SQL.
    QString Write(const TToken &token)
    {
        switch (token.kind) {
        case TToken::And: return QStringLiteral("AND");
        case TToken::Or: return QStringLiteral("OR");
        case TToken::Open: return QStringLiteral("(");
        case TToken::Close: return QStringLiteral(")");
        case TToken::Condition: break;
        }
        const TWebQueryField &field = token.field;
        const TWebQueryCondition &condition = token.condition;
        const bool listed = m_options.valueLists && !field.valueList.isEmpty() && !field.numeric;
        // NULL is SQL's unknown: "x AND NULL" is never true, while "x OR NULL" is true when x is.
        // Returning here also leaves no bound value without a mark.
        if (m_options.valueListOnly && !listed)
            return QStringLiteral("NULL");
        if (!field.anyOf.isEmpty())
            return AnyOf(field, condition);
        if (listed)
            return ValueListTest(field, condition);
        // Both sides become numbers, the column by the cast and the operand as a double. LIKE goes
        // on to the text form below.
        if (field.numeric && !condition.op.endsWith(QLatin1String("LIKE"))) {
            m_result.bindValues << QVariant(condition.operand.trimmed().toDouble());
            return NumericExpression(field) + QLatin1Char(' ') + condition.op + QStringLiteral(" ?");
        }
        m_result.bindValues << QVariant(condition.operand);
        return field.expression + QLatin1Char(' ') + condition.op + QStringLiteral(" ?");
    }

private:
    // LIKE: any of the columns matches; NOT LIKE: none does.
    QString AnyOf(const TWebQueryField &field, const TWebQueryCondition &condition)
    {
        const bool isLike = condition.op == QLatin1String("LIKE");
        QStringList each;
        QStringList inOneCall;
        for (const QString &expression : field.anyOf) {
            // Values matched beforehand can stand in for LIKE only; NOT LIKE is always tested on
            // the columns themselves.
            const TWebQueryMatchedValues *known = isLike ? MatchedValues(field, expression) : nullptr;
            if (known) {
                // A column known to match no value adds nothing to the OR.
                if (!known->values.isEmpty())
                    each << InMatchedValues(*known);
                continue;
            }
            // An expression with %1 is a template that takes the operator inside it. It must hold
            // one mark, as one operand is bound for it below.
            if (expression.contains(QLatin1String("%1"))) {
                each << expression.arg(condition.op);
            } else if (!field.likeAnyFunction.isEmpty()) {
                // Bound after the loop, not here, because the shared call is written last and the
                // values must keep the order of the marks.
                inOneCall << expression;
                continue;
            } else {
                each << expression + QLatin1Char(' ') + condition.op + QStringLiteral(" ?");
            }
            m_result.bindValues << QVariant(condition.operand);
        }
        // The operand is the call's first argument and is bound once for all these columns, giving
        // for example f(?, a, b), or NOT f(?, a, b) for NOT LIKE.
        if (!inOneCall.isEmpty()) {
            each << (isLike ? QString() : QStringLiteral("NOT ")) + field.likeAnyFunction + QStringLiteral("(?, ") +
                        inOneCall.join(QStringLiteral(", ")) + QLatin1Char(')');
            m_result.bindValues << QVariant(condition.operand);
        }
        if (each.isEmpty())
            return QStringLiteral("(0)"); // no value of any column matches
        // For columns a and b, LIKE gives "(a LIKE ? OR b LIKE ?)" and NOT LIKE gives "(a NOT LIKE
        // ? AND b NOT LIKE ?)". The outer parentheses keep the group whole among the filter's own
        // and/or.
        return QLatin1Char('(') + each.join(isLike ? QStringLiteral(" OR ") : QStringLiteral(" AND ")) +
               QLatin1Char(')');
    }
    static const TWebQueryMatchedValues *MatchedValues(const TWebQueryField &field, const QString &expression)
    {
        for (const TWebQueryMatchedValues &known : field.matched) {
            if (known.expression == expression)
                return &known;
        }
        return nullptr;
    }
    // Expects at least one value; AnyOf leaves out columns with none.
    QString InMatchedValues(const TWebQueryMatchedValues &known)
    {
        QStringList marks;
        for (const QVariant &value : known.values) {
            marks << QStringLiteral("?");
            m_result.bindValues << value;
        }
        const bool indexed = m_options.matchedIndexes && known.mayUseIndex;
        // In SQLite a unary + leaves the value alone but keeps the column's index from being used
        // for this test, so the planner may use one only when both the options and the column
        // allow it.
        return (indexed ? QString() : QStringLiteral("+")) + known.expression + QStringLiteral(" IN (") +
               marks.join(QStringLiteral(", ")) + QLatin1Char(')');
    }
    QString ValueListTest(const TWebQueryField &field, const TWebQueryCondition &condition)
    {
        // Numbered from the tests already there, so the name must be taken before the test is
        // added. A second test, with LIKE, becomes "CASE WHEN value LIKE ? THEN 1 ELSE 0 END AS
        // m2", and the filter only asks whether m2 is 1.
        const QString column = QStringLiteral("m%1").arg(m_result.valueTests.size() + 1);
        m_result.valueTests << QStringLiteral("CASE WHEN value ") + condition.op +
                                   QStringLiteral(" ? THEN 1 ELSE 0 END AS ") + column;
        // Kept apart from bindValues because its mark stands in valueTests, not in the filter's
        // text.
        m_result.valueTestValues << QVariant(condition.operand);
        return field.valueList + QLatin1Char('.') + column + QStringLiteral(" = 1");
    }

    const TWebQueryOptions &m_options;
    TWebQueryResult &m_result;
};

} // namespace

TWebQueryParse ParseWebQuery(const TWebQueryItems &items, int allowedMask, const TWebQueryFields &fields)
{
    // Tested before any item is read, which also bounds the tokens: an item adds two at most.
    if (items.size() > kWebQueryMaxItems)
        return Refused(QStringLiteral("Too many query items (at most %1).").arg(kWebQueryMaxItems));
    TWebQueryParse parse;
    for (const auto &item : items) {
        const QString fault = ParseItem(item, allowedMask, fields, parse);
        if (!fault.isEmpty())
            return Refused(fault);
    }
    // Waits until all items are read, as a parenthesis may be closed by a later one.
    if (!TGrammar(parse.filter).Check())
        return Refused(QStringLiteral("Filter conditions must be joined by and/or with balanced parentheses"));
    parse.ok = true;
    return parse;
}

// Takes a parse that ParseWebQuery accepted; ok is not looked at here. The filter is written
// without a WHERE, which is left to the caller.
TWebQueryResult RenderWebQuery(const TWebQueryParse &parsed, const TWebQueryOptions &options)
{
    TWebQueryResult result;
    TFilterWriter writer(options, result);
    QStringList filter;
    for (const TToken &token : parsed.filter)
        filter << writer.Write(token);
    if (!filter.isEmpty())
        result.sql = QLatin1Char(' ') + filter.join(QLatin1Char(' ')) + QLatin1Char(' ');
    // Taken from the tokens, not from the SQL, so the options do not change the groups.
    result.conjuncts = WebQueryConjuncts(parsed.filter);
    result.sql += WebQuerySortSql(parsed.order);
    result.ok = true;
    return result;
}

QString WebQuerySortSql(const QList<TWebQuerySortEntry> &order)
{
    if (order.isEmpty())
        return QString();
    QStringList entries;
    for (const TWebQuerySortEntry &entry : order) {
        // Without a direction nothing is added and SQL sorts ascending. A numeric field x with
        // DESC, then a text field y, gives " ORDER BY CAST(x AS REAL) DESC, y ".
        entries << (entry.field.numeric ? NumericExpression(entry.field) : entry.field.expression) +
                       (entry.direction.isEmpty() ? QString() : QLatin1Char(' ') + entry.direction);
    }
    return QStringLiteral(" ORDER BY ") + entries.join(QStringLiteral(", ")) + QLatin1Char(' ');
}

QList<TWebQueryDisjunction> WebQueryConjuncts(const QList<TWebQueryToken> &filter)
{
    QList<TWebQueryDisjunction> conjuncts;
    CollectConjuncts(filter, 0, int(filter.size()), conjuncts);
    return conjuncts;
}

TWebQueryResult BuildWebQuerySql(const TWebQueryItems &items, int allowedMask, const TWebQueryFields &fields,
                                 const TWebQueryOptions &options)
{
    const TWebQueryParse parsed = ParseWebQuery(items, allowedMask, fields);
    if (!parsed.ok) {
        TWebQueryResult refused;
        refused.error = parsed.error;
        return refused;
    }
    return RenderWebQuery(parsed, options);
}

TWebQueryItems GetQueryItemsBetween(const TWebQueryItems &items, const QString &startKey, const QString &endKey)
{
    TWebQueryItems section;
    int i = 0;
    while (i < items.size() && items[i].first.compare(startKey, Qt::CaseInsensitive) != 0)
        ++i;
    // Starts after the start key, so neither key is in the section. Without a start key i is
    // already past the end and the section is empty; without an end key it runs to the last item.
    for (++i; i < items.size(); ++i) {
        if (items[i].first.compare(endKey, Qt::CaseInsensitive) == 0)
            break;
        section << items[i];
    }
    return section;
}

} // namespace Server
} // namespace Quorvel
