// LikeAny: one SQL function that tests a LIKE pattern on several values.
//
// The web's search of a word in any text column of a log row is an OR of
// LIKE tests, one per column, on every row of a date range. SQLite runs
// each LIKE as a function call that walks the pattern character by
// character; LikeAny(pattern, a, b, ...) makes the same tests in one call
// and finds a plain word (an ASCII pattern "%word%") by a byte search.
// Its answer is the OR of the LIKE tests in SQL's three-valued logic:
// 1 when a value matches, else NULL when a value (or the pattern) is NULL,
// else 0; so NOT LikeAny(p, a, b) is a NOT LIKE p AND b NOT LIKE p, NULLs
// included. Matching is SQLite's own (no ESCAPE): "%" any run of
// characters, "_" one UTF-8 character, ASCII letters in either case and
// every other character only as itself; a pattern longer than the
// connection's LIKE pattern limit is the same error as LIKE's.
// Stateless: safe on any number of connections and threads.
#pragma once

struct sqlite3;

namespace Quorvel {
namespace Database {

/** Adds LikeAny to a connection of the SQLite library this program links;
 *  SQLITE_OK or SQLite's error code. */
int SQLiteLike_AddFunction(sqlite3 *db);

/** True when text matches pattern as SQLite's LIKE matches them (both
 *  ending at their first NUL byte). */
bool SQLiteLike_Match(const unsigned char *pattern, const unsigned char *text);

} // namespace Database
} // namespace Quorvel
