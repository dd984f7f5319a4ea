// Native SQLite access: a Qt connection's sqlite3 handle, for the reads
// that SQLite's own interface serves faster than Qt's driver, and the SQL
// functions this program adds to its connections.
//
// Qt's "QSQLITE" driver runs either on the SQLite library this program
// links (a system library, as on Debian) or on a copy built into the driver
// (as in Qt's own Windows builds); only in the first case may a handle from
// the driver be given to SQLite's functions. SQLiteNative_Install has the
// linked library add this program's functions to every connection it opens
// from then on, so a connection that has them was opened by the linked
// library: only then is its handle given out. Callers keep to the handle's
// own connection and thread, as with the QSqlDatabase it belongs to.
#pragma once

class QSqlDatabase;
struct sqlite3;

namespace Quorvel {
namespace Database {

/** Has the linked SQLite library add this program's functions to every
 *  connection it opens from now on, and open every database file by the
 *  name given, never resolving a link there (a link at the database's name
 *  or a journal's then fails the open). Once per process (later calls do
 *  nothing); TQKSQLite calls it before its first connection opens. */
void SQLiteNative_Install();

/** Adds this program's functions (LikeAny, sqlitelike.h) to a connection
 *  of the linked library; SQLITE_OK or SQLite's error code. */
int SQLiteNative_AddFunctions(sqlite3 *db);

/** The open connection's handle when its driver runs on the linked
 *  library, else nullptr (another library, not open, not SQLite). */
sqlite3 *SQLiteNative_Handle(const QSqlDatabase &database);

} // namespace Database
} // namespace Quorvel
