// Fuzz target: the web query builder on any list of query items. The input
// is split into items at '&' and into key and value at the first '='; the
// first byte picks the section's command mask. A fragment that is built must
// hold one "?" per bound value and nothing a client wrote: no quote, no
// semicolon, no comment, only the field list's expressions and keywords.
#include <QString>

#include <cstdlib>

#include "web/webquery.h"

using namespace Quorvel::Server;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    static const TWebQueryFields fields{
        {QStringLiteral("date"), QStringLiteral("DeviceLogs.date"), false},
        {QStringLiteral("type"), QStringLiteral("DeviceLogs.type"), false},
        {QStringLiteral("result"), QStringLiteral("DeviceLogs.result"), true},
        {QStringLiteral("locationName"), QStringLiteral("L.Name"), false},
    };
    const int mask = data[0] & 0x7F;
    const QString text = QString::fromUtf8(reinterpret_cast<const char *>(data + 1), int(size - 1));
    TWebQueryItems items;
    for (const QString &part : text.split(QLatin1Char('&'))) {
        const int eq = part.indexOf(QLatin1Char('='));
        items << qMakePair(eq < 0 ? part : part.left(eq), eq < 0 ? QString() : part.mid(eq + 1));
    }
    const TWebQueryResult result = BuildWebQuerySql(items, mask, fields);
    if (!result.ok) {
        if (result.error.isEmpty() || !result.sql.isEmpty() || !result.bindValues.isEmpty())
            abort();
        return 0;
    }
    if (result.sql.count(QLatin1Char('?')) != result.bindValues.size())
        abort();
    QString rest = result.sql;
    for (const char *word : {"CAST(", " AS REAL)", "DeviceLogs.date", "DeviceLogs.type", "DeviceLogs.result", "L.Name",
                             "NOT LIKE", "LIKE", "ORDER BY", "AND", "OR", "ASC", "DESC", "<>", "<=", ">=", "=", "<", ">",
                             "?", "(", ")", ","})
        rest.remove(QLatin1String(word));
    if (!rest.trimmed().isEmpty())
        abort();
    return 0;
}
