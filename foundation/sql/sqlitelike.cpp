// LikeAny and the LIKE matching it shares with SQLite.
#include "foundation/sql/sqlitelike.h"

#include <sqlite3.h>

#include <cstdint>
#include <cstring>

namespace Quorvel {
namespace Database {

namespace {

// SQLite's LIKE reads text as UTF-8 and compares characters: a lead byte
// from 0xc0 up takes every continuation byte (0x80-0xbf) after it; a
// sequence that gives no valid character (too short a form, a surrogate,
// U+FFFE or U+FFFF) reads as U+FFFD, as does U+FFFD itself. Any other
// byte is a character of its own. Hence an ASCII byte is always a whole
// character.
uint32_t ReadChar(const unsigned char *&at)
{
    uint32_t c = *at++;
    if (c < 0xc0)
        return c;
    // The value bits of the lead byte.
    if (c < 0xe0)
        c &= 0x1f;
    else if (c < 0xf0)
        c &= 0x0f;
    else if (c < 0xf8)
        c &= 0x07;
    else if (c < 0xfc)
        c &= 0x03;
    else if (c < 0xfe)
        c &= 0x01;
    else
        c = 0;
    while ((*at & 0xc0) == 0x80)
        c = (c << 6) + (0x3f & *at++);
    if (c < 0x80 || (c & 0xFFFFF800u) == 0xD800 || (c & 0xFFFFFFFEu) == 0xFFFE)
        c = 0xFFFD;
    return c;
}

inline uint32_t AsciiLower(uint32_t c)
{
    return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
}

// Pattern and text characters that LIKE takes as the same.
inline bool SameChar(uint32_t p, uint32_t t)
{
    return p == t || (p < 0x80 && t < 0x80 && AsciiLower(p) == AsciiLower(t));
}

enum TCompare { kMatch, kNoMatch, kNoMatchAfterWildcard };

// The pattern against the text from their current characters. A "%" tries
// each place in the text where the pattern's next plain character is;
// when the rest of the pattern fits none of them, no earlier "%" can help
// either and the whole match fails at once.
TCompare Compare(const unsigned char *pattern, const unsigned char *text)
{
    uint32_t c;
    while ((c = ReadChar(pattern)) != 0) {
        if (c == '%') {
            // A run of "%" and "_": each "_" takes one character.
            while ((c = ReadChar(pattern)) == '%' || c == '_') {
                if (c == '_' && ReadChar(text) == 0)
                    return kNoMatchAfterWildcard;
            }
            if (c == 0)
                return kMatch;
            if (c < 0x80) {
                // The next places holding the character in either case, by
                // bytes (an ASCII byte is always a character).
                const char stops[3] = {char(AsciiLower(c)), char(c >= 'a' && c <= 'z' ? c - ('a' - 'A') : c), 0};
                for (;;) {
                    text += std::strcspn(reinterpret_cast<const char *>(text), stops);
                    if (*text == 0)
                        break;
                    ++text;
                    const TCompare rest = Compare(pattern, text);
                    if (rest != kNoMatch)
                        return rest;
                }
            } else {
                uint32_t t;
                while ((t = ReadChar(text)) != 0) {
                    if (t != c)
                        continue;
                    const TCompare rest = Compare(pattern, text);
                    if (rest != kNoMatch)
                        return rest;
                }
            }
            return kNoMatchAfterWildcard;
        }
        const uint32_t t = ReadChar(text);
        if (SameChar(c, t) || (c == '_' && t != 0))
            continue;
        return kNoMatch;
    }
    return *text == 0 ? kMatch : kNoMatch;
}

// A pattern as LikeAny keeps it for the rows of one statement: a plain
// word between two "%" (ASCII only, no "_") is found by a byte search for
// its lower-case form; any other pattern goes through Compare.
struct TPattern
{
    bool word;
    size_t size;        // of the word
    unsigned char text[1]; // the word in lower case, or the whole pattern; NUL-ended
};

TPattern *MakePattern(const unsigned char *pattern)
{
    const size_t n = std::strlen(reinterpret_cast<const char *>(pattern));
    auto *made = static_cast<TPattern *>(sqlite3_malloc64(sizeof(TPattern) + n));
    if (!made)
        return nullptr;
    bool word = n >= 3 && pattern[0] == '%' && pattern[n - 1] == '%';
    for (size_t i = 1; word && i + 1 < n; ++i)
        word = pattern[i] < 0x80 && pattern[i] != '%' && pattern[i] != '_';
    made->word = word;
    if (word) {
        made->size = n - 2;
        for (size_t i = 0; i < made->size; ++i)
            made->text[i] = static_cast<unsigned char>(AsciiLower(pattern[i + 1]));
        made->text[made->size] = 0;
    } else {
        made->size = n;
        std::memcpy(made->text, pattern, n + 1);
    }
    return made;
}

bool HoldsWord(const TPattern &word, const unsigned char *text)
{
    const unsigned char first = word.text[0];
    for (; *text; ++text) {
        if (AsciiLower(*text) != first)
            continue;
        size_t k = 1;
        while (k < word.size && AsciiLower(text[k]) == word.text[k])
            ++k;
        if (k == word.size)
            return true;
    }
    return false;
}

bool Matches(const TPattern &pattern, const unsigned char *text)
{
    return pattern.word ? HoldsWord(pattern, text) : Compare(pattern.text, text) == kMatch;
}

// True when this SQLite's LIKE gives 0 for a blob on either side
// (SQLITE_LIKE_DOESNT_MATCH_BLOBS).
bool LikeSkipsBlobs()
{
    static const bool skips = sqlite3_compileoption_used("LIKE_DOESNT_MATCH_BLOBS") != 0;
    return skips;
}

void LikeAny(sqlite3_context *context, int argc, sqlite3_value **argv)
{
    if (argc < 2) {
        sqlite3_result_error(context, "LikeAny needs a pattern and at least one value", -1);
        return;
    }
    sqlite3_value *patternValue = argv[0];
    const bool skipsBlobs = LikeSkipsBlobs();
    const bool patternIsBlob = sqlite3_value_type(patternValue) == SQLITE_BLOB;
    auto *pattern = static_cast<TPattern *>(sqlite3_get_auxdata(context, 0));
    const bool keep = pattern == nullptr;
    bool sawNull = false;
    int result = 0;
    for (int i = 1; i < argc && result == 0; ++i) {
        if (skipsBlobs && (patternIsBlob || sqlite3_value_type(argv[i]) == SQLITE_BLOB))
            continue; // LIKE's answer for a blob is 0
        if (!pattern) {
            if (sqlite3_value_bytes(patternValue) >
                sqlite3_limit(sqlite3_context_db_handle(context), SQLITE_LIMIT_LIKE_PATTERN_LENGTH, -1)) {
                sqlite3_result_error(context, "LIKE or GLOB pattern too complex", -1);
                return;
            }
            const unsigned char *text = sqlite3_value_text(patternValue);
            if (!text) {
                sawNull = true;
                continue;
            }
            pattern = MakePattern(text);
            if (!pattern) {
                sqlite3_result_error_nomem(context);
                return;
            }
        }
        const unsigned char *text = sqlite3_value_text(argv[i]);
        if (!text)
            sawNull = true;
        else if (Matches(*pattern, text))
            result = 1;
    }
    if (result == 1 || !sawNull)
        sqlite3_result_int(context, result);
    else
        sqlite3_result_null(context);
    // The pattern is a bound value or a constant: the statement's next rows
    // reuse it. SQLite may free it at once, so it is not used after this.
    if (pattern && keep)
        sqlite3_set_auxdata(context, 0, pattern, sqlite3_free);
}

} // namespace

int SQLiteLike_AddFunction(sqlite3 *db)
{
    return sqlite3_create_function_v2(db, "LikeAny", -1, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS,
                                      nullptr, LikeAny, nullptr, nullptr, nullptr);
}

bool SQLiteLike_Match(const unsigned char *pattern, const unsigned char *text)
{
    return Compare(pattern, text) == kMatch;
}

} // namespace Database
} // namespace Quorvel
