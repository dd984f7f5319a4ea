// Native SQLite access through the library this program links.
#include "foundation/sql/sqlitenative.h"

#include <QSqlDatabase>
#include <QSqlDriver>
#include <QSqlQuery>
#include <QVariant>

#include <sqlite3.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>

#include <unistd.h>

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

// The full name of a database as given, made absolute but never resolved
// through links. SQLite's own resolves a link at the database's name and
// opens what it names; the files it then opens by this name (the database,
// its -wal, -shm and -journal files) are opened without following a link,
// so a link there is refused as the open happens, not only when checked.
int FullNameAsGiven(sqlite3_vfs *, const char *name, int size, char *out)
{
    std::string full(name);
    if (full.empty() || full[0] != '/') {
        char here[4096];
        if (!::getcwd(here, sizeof here))
            return SQLITE_CANTOPEN;
        full = std::string(here) + "/" + full;
    }
    if (int(full.size()) >= size)
        return SQLITE_CANTOPEN;
    std::memcpy(out, full.c_str(), full.size() + 1);
    return SQLITE_OK;
}

// The system's file layer with FullNameAsGiven, made the default.
void InstallNoLinkFiles()
{
    sqlite3_vfs *system = sqlite3_vfs_find(nullptr);
    if (!system)
        return;
    static sqlite3_vfs noLinks = *system;
    noLinks.zName = "quorvel-nolinks";
    noLinks.pNext = nullptr;
    noLinks.xFullPathname = FullNameAsGiven;
    sqlite3_vfs_register(&noLinks, 1);
}

} // namespace

void SQLiteNative_Install()
{
    static std::once_flag once;
    std::call_once(once, [] {
        InstallNoLinkFiles();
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
