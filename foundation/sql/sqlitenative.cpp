// Native SQLite access through the library this program links.
#include "foundation/sql/sqlitenative.h"

#include <QSqlDatabase>
#include <QSqlDriver>
#include <QSqlQuery>
#include <QVariant>

#include <sqlite3.h>

#include <atomic>
#include <mutex>

#include "foundation/sql/sqlitelike.h"

namespace Quorvel {
namespace Database {

namespace {

// Whether Qt's driver runs on the linked library: learnt from the first
// open connection asked about (the driver is one library for the process).
enum TDriverLibrary { kNotKnown, kLinked, kOther };
std::atomic<int> g_driverLibrary{kNotKnown};

// Called by the linked library for every connection it opens.
int AddToNewConnection(sqlite3 *db, char **, const sqlite3_api_routines *)
{
    return SQLiteNative_AddFunctions(db);
}

} // namespace

void SQLiteNative_Install()
{
    static std::once_flag once;
    std::call_once(once, [] {
        // SQLite declares the entry point without its arguments; it calls
        // it as an extension's entry point.
        sqlite3_auto_extension(reinterpret_cast<void (*)(void)>(AddToNewConnection));
    });
}

int SQLiteNative_AddFunctions(sqlite3 *db)
{
    return SQLiteLike_AddFunction(db);
}

sqlite3 *SQLiteNative_Handle(const QSqlDatabase &database)
{
    if (!database.isOpen() || !database.driver())
        return nullptr;
    const QVariant handle = database.driver()->handle();
    if (!handle.isValid() || qstrcmp(handle.typeName(), "sqlite3*") != 0)
        return nullptr;
    int library = g_driverLibrary.load();
    if (library == kNotKnown) {
        // Only the linked library's connections have LikeAny.
        QSqlQuery probe(database);
        library = probe.exec(QStringLiteral("SELECT LikeAny('a', 'A')")) && probe.next() && probe.value(0).toInt() == 1
                      ? kLinked
                      : kOther;
        g_driverLibrary = library;
    }
    return library == kLinked ? *static_cast<sqlite3 *const *>(handle.constData()) : nullptr;
}

} // namespace Database
} // namespace Quorvel
