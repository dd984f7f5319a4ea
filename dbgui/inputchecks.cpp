/*
 * Checks texts typed into editors, sizes line edits, and turns a failed database result into a
 * readable sentence. The validators build on one another: the URL check hands its host to the host
 * name check, which first tries the text as an address and then tests its labels. The state kept
 * between calls is limited to patterns compiled on first use.
 */
#include "dbgui/inputchecks.h"

#include "data/schema.h"
#include "foundation/sql/sqlresult.h"

#include <QCoreApplication>
#include <QHostAddress>
#include <QLineEdit>
#include <QRegularExpression>
#include <QUrl>

namespace Quorvel {

namespace {

QString Tr(const char *text)
{
    // Free functions have no tr() of their own, so the translation context is named here. Without
    // a translation the source text comes back.
    return QCoreApplication::translate("InputChecks", text);
}

bool IsLabel(const QString &label)
{
    // One character, up to 61 in the middle and one at the end make the limit of 63. The optional
    // group admits a label of a single character.
    static const QRegularExpression pattern(QStringLiteral("^[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?$"));
    return pattern.match(label).hasMatch();
}

} // namespace

int LimitToColumn(QLineEdit *field, const QString &table, const QString &column)
{
    const int size = Database::MakeSchemaColumn(table, column, Database::TSchemaContext()).GetSize();
    // Qt cuts text already in the field to the new limit, so set the limit before filling the
    // field. The size is returned even when field is null.
    if (field && size > 0)
        field->setMaxLength(size);
    return size > 0 ? size : 0;
}

void FitFieldToText(QLineEdit *field, int maxWidth)
{
    if (!field)
        return;
    // displayText gives what is drawn, so a masked field is measured by its mask characters.
    const QString shown = field->text().isEmpty() ? field->placeholderText() : field->displayText();
    // The frame and the text margins of the style, as QLineEdit's own size
    // hint counts them.
    const int chrome = field->sizeHint().width() - field->fontMetrics().horizontalAdvance(QLatin1Char('x')) * 17;
    // A size hint of 142 with an x 7 wide leaves 142 - 119 = 23 for the frame; a text of 300 then
    // needs 327.
    const int needed = field->fontMetrics().horizontalAdvance(shown) + qMax(chrome, 8) + 4;
    // The field does not shrink below its present minimum unless that exceeds maxWidth, which has
    // the last word.
    field->setMinimumWidth(qMin(maxWidth, qMax(field->minimumWidth(), needed)));
}

bool IsKeyTaken(const QList<QPair<qint64, QString>> &keys, const QString &key, qint64 ownId)
{
    for (const auto &entry : keys) {
        // With the entry 3 "Lab", the key "Lab" is free for record 3 itself but taken for a new
        // record.
        if (entry.second == key && (ownId < 0 || entry.first != ownId))
            return true;
    }
    return false;
}

bool IsValidIpAddress(const QString &text)
{
    if (text.contains(QLatin1Char(':')))
        return QHostAddress(text).protocol() == QAbstractSocket::IPv6Protocol;
    static const QRegularExpression dotted(
        QStringLiteral("^(25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9])(\\.(25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9])){3}$"));
    return dotted.match(text).hasMatch();
}

bool IsValidHostName(const QString &text)
{
    // Addresses must pass first, because the colons of IPv6 fail the label test and the numeric
    // test at the end refuses dotted IPv4.
    if (IsValidIpAddress(text))
        return true;
    // A name in another script is checked in the form the resolver sends.
    const QString ascii = QString::fromLatin1(QUrl::toAce(text));
    if (ascii.isEmpty() || ascii.size() > 253)
        return false;
    const QStringList labels = ascii.split(QLatin1Char('.'));
    // An empty part, as between two dots, fails because a label needs at least one character.
    for (const QString &label : labels) {
        if (!IsLabel(label))
            return false;
    }
    // All-numeric dotted text is an address or nothing: 999.1.1.1 is no host.
    static const QRegularExpression numeric(QStringLiteral("^[0-9.]+$"));
    return !numeric.match(ascii).hasMatch();
}

bool IsValidHttpUrl(const QString &text)
{
    for (const QChar c : text) {
        if (c.isSpace() || c.category() == QChar::Other_Control)
            return false;
    }
    // Strict mode reports malformed text as invalid; the tolerant default would try to repair it.
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid())
        return false;
    const QString scheme = url.scheme().toLower();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https"))
        return false;
    QString host = url.host(QUrl::FullyEncoded);
    // IsValidIpAddress expects a bare address, so [::1] becomes ::1.
    if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']')))
        host = host.mid(1, host.size() - 2);
    return IsValidHostName(host);
}

QString DescribeStoreError(const Database::TQKSQLResult &result, const QString &takenText,
                           const QString &inUseText)
{
    if (result.GetSuccess())
        return QString();
    const QString text = result.GetErrorText();
    // SQLite and SQL Server words for the two constraints an editor meets.
    static const QRegularExpression unique(QStringLiteral("UNIQUE constraint|UNIQUE KEY|duplicate key"),
                                           QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression foreign(QStringLiteral("FOREIGN KEY constraint|REFERENCE constraint"),
                                            QRegularExpression::CaseInsensitiveOption);
    // The constraints are tested before the looser words below, which can occur in a column name:
    // "UNIQUE constraint failed: Room.FullName" also contains "full".
    if (unique.match(text).hasMatch())
        return takenText;
    if (foreign.match(text).hasMatch())
        return inUseText.isEmpty() ? Tr("Other records still refer to this one.") : inUseText;
    if (text.contains(QLatin1String("locked"), Qt::CaseInsensitive) ||
        text.contains(QLatin1String("busy"), Qt::CaseInsensitive))
        return Tr("The database is busy with another program; try again in a moment.");
    if (text.contains(QLatin1String("full"), Qt::CaseInsensitive))
        return Tr("The database or its disk is full.");
    if (text.contains(QLatin1String("readonly"), Qt::CaseInsensitive) ||
        text.contains(QLatin1String("read-only"), Qt::CaseInsensitive))
        return Tr("The database cannot be written (it is read-only for this user).");
    return Tr("The database refused the change.");
}

} // namespace Quorvel
