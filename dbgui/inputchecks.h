// Input checks of the controller's editors and dialogs: text fields limited
// to their column's size as the schema declares it, host names, addresses,
// ports and URLs checked before anything is stored, and a failed store said
// in words instead of the database's own text.
//
// Pure functions over texts and widgets; GUI thread only for the widget ones.
#pragma once

#include <QList>
#include <QPair>
#include <QString>

class QLineEdit;

namespace Quorvel {

namespace Database {
class TQKSQLResult;
}

/** Limits field to the size the schema gives table.column (a VARCHAR's
 *  size); a column without a size (TEXT) leaves the field unlimited. Returns
 *  the limit set, 0 for none. */
int LimitToColumn(QLineEdit *field, const QString &table, const QString &column);

/** Widens field (up to maxWidth pixels) so that its whole text, or its
 *  placeholder when it is empty, shows without scrolling. */
void FitFieldToText(QLineEdit *field, int maxWidth = 720);

/** True when a record other than ownId (-1: a new record) has key, compared
 *  exactly as typed. */
bool IsKeyTaken(const QList<QPair<qint64, QString>> &keys, const QString &key, qint64 ownId);

/** A DNS host name (letters, digits and hyphens in dot-separated labels of
 *  1 to 63 characters, 253 at most, no label starting or ending with a
 *  hyphen; a name in another script counts in its ASCII form) or an IPv4 or
 *  IPv6 address. */
bool IsValidHostName(const QString &text);
/** A dotted IPv4 address (four numbers 0 to 255) or an IPv6 address. */
bool IsValidIpAddress(const QString &text);
/** An absolute http or https URL with a valid host and nothing a request
 *  line could not carry (blanks, control characters). */
bool IsValidHttpUrl(const QString &text);

/** The text a message box shows for a failed store or delete: takenText for
 *  a value a unique column already holds, inUseText (when given) for a
 *  record other records still point at, otherwise the database's reason
 *  without table, column or statement names. Empty for a success. */
QString DescribeStoreError(const Database::TQKSQLResult &result, const QString &takenText,
                           const QString &inUseText = QString());

} // namespace Quorvel
