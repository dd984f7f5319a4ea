// Plain SQL identifier check.
#include "foundation/sql/sqlidentifier.h"

namespace Quorvel {
namespace Database {

namespace {

// Compares ranges rather than calling QChar::isLetter, which also accepts letters beyond ASCII
// such as "é".
bool IsAsciiLetter(QChar c)
{
    return (c >= QLatin1Char('a') && c <= QLatin1Char('z'))
           || (c >= QLatin1Char('A') && c <= QLatin1Char('Z'));
}

bool IsAsciiDigit(QChar c)
{
    return c >= QLatin1Char('0') && c <= QLatin1Char('9');
}

} // namespace

bool IsPlainSqlIdentifier(const QString &name)
{
    // 128 is SQL Server's limit for an identifier.
    if (name.isEmpty() || name.size() > 128)
        return false;
    // at(0) needs a non-empty string, which the check above ensures. "2fa" fails here, "fa2" goes
    // on.
    if (IsAsciiDigit(name.at(0)))
        return false;
    for (const QChar c : name) {
        if (!IsAsciiLetter(c) && !IsAsciiDigit(c) && c != QLatin1Char('_'))
            return false;
    }
    return true;
}

QString SqlNameForMessage(const QString &name)
{
    QString out = name.left(64);
    for (QChar &c : out) {
        if (!IsAsciiLetter(c) && !IsAsciiDigit(c) && c != QLatin1Char('_')
            && c != QLatin1Char(' ') && c != QLatin1Char('.') && c != QLatin1Char('-'))
            c = QLatin1Char('?');
    }
    return out;
}

} // namespace Database
} // namespace Quorvel
