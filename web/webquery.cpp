// Web query builder: items to tokens, tokens checked against a small
// grammar, then written as SQL from the endpoint's own expressions.
#include "web/webquery.h"

#include <algorithm>
#include <iterator>

namespace Quorvel {
namespace Server {

namespace {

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

const char *const kOperators[] = {"=", "<>", "<", ">", "<=", ">=", "LIKE", "NOT LIKE"};

struct TToken
{
    enum Kind { Condition, And, Or, Open, Close } kind;
    QString sql;
    TWebQueryCondition condition = {}; // of a Condition
};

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

const TWebQueryField *FindField(const TWebQueryFields &fields, const QString &name)
{
    for (const TWebQueryField &field : fields) {
        if (field.name.compare(name, Qt::CaseInsensitive) == 0)
            return &field;
    }
    return nullptr;
}

QString NumericExpression(const TWebQueryField &field)
{
    return QStringLiteral("CAST(%1 AS REAL)").arg(field.expression);
}

// term := condition | "(" expr ")";  expr := term (("and" | "or") term)*
class TGrammar
{
public:
    explicit TGrammar(const QList<TToken> &tokens) : m_tokens(tokens) {}

    bool Check()
    {
        if (m_tokens.isEmpty())
            return true;
        return Expression(0) && m_at == m_tokens.size();
    }

private:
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
        at = end + 1;
    }
    if (anyAnd && anyOr)
        return; // SQL's own precedence decides: no group holds for every row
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

bool IsValidSqlIdentifier(const QString &text)
{
    static const QString kRefused = QStringLiteral("=><!@\\/[]{},?");
    for (const QChar c : text) {
        if (kRefused.contains(c))
            return false;
    }
    return true;
}

TWebQueryResult BuildWebQuerySql(const TWebQueryItems &items, int allowedMask, const TWebQueryFields &fields,
                                 const TWebQueryOptions &options)
{
    TWebQueryResult result;
    const auto fail = [&result](const QString &message) {
        result = TWebQueryResult();
        result.error = message;
        return result;
    };
    if (items.size() > kWebQueryMaxItems)
        return fail(QStringLiteral("Too many query items (at most %1).").arg(kWebQueryMaxItems));

    QList<TToken> tokens;
    QStringList order;
    for (const auto &item : items) {
        const QString key = item.first.toLower();
        const QString &value = item.second;
        if (!IsValidSqlIdentifier(key))
            return fail(QStringLiteral("SQL Command ") + key + QStringLiteral(" contained an illegal character"));
        const TWebQueryKeyword *row = kKeywords;
        while (row->keyword && key != QLatin1String(row->keyword))
            ++row;
        if (!row->keyword)
            return fail(QStringLiteral("Unknown SQL Command: ") + key);
        if (!(row->flag & allowedMask) || (row->flag & kNeverBuilt))
            return fail(QStringLiteral("SQL Command ") + key + QStringLiteral(" not allowed in this query"));

        const QStringList parts = value.split(QLatin1Char(','), Qt::SkipEmptyParts);
        if (row->flag == kWebQueryCondition) {
            if (key == QLatin1String("and"))
                tokens << TToken{TToken::And, QStringLiteral("AND")};
            else if (key == QLatin1String("or"))
                tokens << TToken{TToken::Or, QStringLiteral("OR")};
            else if (key == QLatin1String("("))
                tokens << TToken{TToken::Open, QStringLiteral("(")};
            if (parts.isEmpty())
                continue;
            if (parts.size() != 3)
                return fail(key + QStringLiteral(" command doesn't contain enough parameters"));
            const QString &name = parts[0];
            const QString op = parts[1].toUpper();
            const QString &operand = parts[2];
            const bool knownOperator = std::any_of(std::begin(kOperators), std::end(kOperators),
                                                   [&op](const char *o) { return op == QLatin1String(o); });
            if (!IsValidName(name) || !IsValidSqlIdentifier(operand) || !knownOperator)
                return fail(key + QStringLiteral(" command contained an illegal character"));
            const TWebQueryField *field = FindField(fields, name);
            if (!field)
                return fail(QStringLiteral("Unknown field: ") + name);
            const bool like = op.endsWith(QLatin1String("LIKE"));
            const bool listed = options.valueLists && !field->valueList.isEmpty() && !field->numeric;
            if (!field->anyOf.isEmpty() && !like)
                return fail(name + QStringLiteral(" can only be compared with LIKE or NOT LIKE"));
            if (field->numeric && !like && !listed) {
                bool isNumber = false;
                operand.trimmed().toDouble(&isNumber);
                if (!isNumber)
                    return fail(name + QStringLiteral(" must be compared with a number"));
            }
            const TWebQueryCondition condition{field->name, op, operand};
            if (options.valueListOnly && !listed) {
                tokens << TToken{TToken::Condition, QStringLiteral("NULL"), condition};
            } else if (!field->anyOf.isEmpty()) {
                // NOT LIKE: none of the columns matches.
                const bool isLike = op == QLatin1String("LIKE");
                const QString joiner = isLike ? QStringLiteral(" OR ") : QStringLiteral(" AND ");
                QStringList each;
                QStringList inOneCall;
                for (const QString &expression : field->anyOf) {
                    if (expression.contains(QLatin1String("%1"))) {
                        each << expression.arg(op);
                    } else if (!field->likeAnyFunction.isEmpty()) {
                        inOneCall << expression;
                        continue;
                    } else {
                        each << expression + QLatin1Char(' ') + op + QStringLiteral(" ?");
                    }
                    result.bindValues << QVariant(operand);
                }
                if (!inOneCall.isEmpty()) {
                    each << (isLike ? QString() : QStringLiteral("NOT ")) + field->likeAnyFunction +
                                QStringLiteral("(?, ") + inOneCall.join(QStringLiteral(", ")) + QLatin1Char(')');
                    result.bindValues << QVariant(operand);
                }
                tokens << TToken{TToken::Condition, QLatin1Char('(') + each.join(joiner) + QLatin1Char(')'), condition};
            } else if (listed) {
                const QString column = QStringLiteral("m%1").arg(result.valueTests.size() + 1);
                tokens << TToken{TToken::Condition, field->valueList + QLatin1Char('.') + column + QStringLiteral(" = 1"),
                                 condition};
                result.valueTests << QStringLiteral("CASE WHEN value ") + op + QStringLiteral(" ? THEN 1 ELSE 0 END AS ") +
                                         column;
                result.valueTestValues << QVariant(operand);
            } else if (field->numeric && !like) {
                const double number = operand.trimmed().toDouble();
                tokens << TToken{TToken::Condition,
                                 NumericExpression(*field) + QLatin1Char(' ') + op + QStringLiteral(" ?"), condition};
                result.bindValues << QVariant(number);
            } else {
                tokens << TToken{TToken::Condition, field->expression + QLatin1Char(' ') + op + QStringLiteral(" ?"),
                                 condition};
                result.bindValues << QVariant(operand);
            }
        } else if (row->flag == kWebQueryClose) {
            tokens << TToken{TToken::Close, QStringLiteral(")")};
        } else { // orderby, orderand
            if (parts.isEmpty())
                return fail(key + QStringLiteral(" command doesn't contain enough parameters"));
            if ((row->flag == kWebQueryOrderBy) != order.isEmpty())
                return fail(key + QStringLiteral(" command out of order"));
            for (const QString &rawPart : parts) {
                const QString part = rawPart.trimmed();
                const QStringList words = part.split(QLatin1Char(' '));
                const QString direction = words.size() == 2 ? words[1].toUpper() : QString();
                const bool directionOk = words.size() == 1 || (words.size() == 2 && (direction == QLatin1String("ASC") ||
                                                                                      direction == QLatin1String("DESC")));
                if (!directionOk || !IsValidName(words[0]) || !IsValidSqlIdentifier(part))
                    return fail(value + QStringLiteral(" contained an illegal character"));
                const TWebQueryField *field = FindField(fields, words[0]);
                if (!field || !field->anyOf.isEmpty())
                    return fail(QStringLiteral("Unknown field: ") + words[0]);
                QString entry = field->numeric ? NumericExpression(*field) : field->expression;
                if (!direction.isEmpty())
                    entry += QLatin1Char(' ') + direction;
                order << entry;
            }
        }
    }

    if (!TGrammar(tokens).Check())
        return fail(QStringLiteral("Filter conditions must be joined by and/or with balanced parentheses"));
    QStringList filter;
    for (const TToken &token : tokens)
        filter << token.sql;
    if (!filter.isEmpty())
        result.sql = QLatin1Char(' ') + filter.join(QLatin1Char(' ')) + QLatin1Char(' ');
    CollectConjuncts(tokens, 0, int(tokens.size()), result.conjuncts);
    if (!order.isEmpty())
        result.sql += QStringLiteral(" ORDER BY ") + order.join(QStringLiteral(", ")) + QLatin1Char(' ');
    result.ok = true;
    return result;
}

TWebQueryItems GetQueryItemsBetween(const TWebQueryItems &items, const QString &startKey, const QString &endKey)
{
    TWebQueryItems section;
    int i = 0;
    while (i < items.size() && items[i].first.compare(startKey, Qt::CaseInsensitive) != 0)
        ++i;
    for (++i; i < items.size(); ++i) {
        if (items[i].first.compare(endKey, Qt::CaseInsensitive) == 0)
            break;
        section << items[i];
    }
    return section;
}

} // namespace Server
} // namespace Quorvel
