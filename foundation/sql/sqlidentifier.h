// Plain SQL identifier check: the gate every table, column and index name
// passes before the SQL layer writes it into statement text.
//
// Names come from the program's own schema and item code; the check is the
// second line of defence, so that a name that is not a plain identifier never
// reaches the database as SQL.
#pragma once

#include <QString>

namespace Quorvel {
namespace Database {

/** True for 1 to 128 characters of ASCII letters, digits and "_", not
 *  starting with a digit. */
bool IsPlainSqlIdentifier(const QString &name);

/** The name for an error message: characters outside letters, digits, "_",
 *  blank, "." and "-" become "?", and the text is cut at 64 characters, so a
 *  message that is later run as a statement cannot carry SQL. */
QString SqlNameForMessage(const QString &name);

} // namespace Database
} // namespace Quorvel
