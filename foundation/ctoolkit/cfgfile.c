/* cfgfile - key=value configuration files read and written through the file layer. */
#include "foundation/ctoolkit/cfgfile.h"

#include <stddef.h>
#include <string.h>

/* Finds single settings in key=value text and writes such lines. Each read scans the file from its
   start, line by line through a stack buffer, and MatchLine decides whether a line belongs to the
   key and extracts its value; the typed readers then interpret that text. The typed writers format
   into text and pass it to CfgFile_WriteValue, which validates before writing. Reads and writes
   share the file's position, so a read moves where the next write begins. */
static bool IsBlank(char c) { return c == ' ' || c == '\t'; }

/* A refused line belongs to the key but yields no value. It is kept apart from another key's line
   because it ends the search, while another key's line lets it go on. */
typedef enum { eLineOtherKey, eLineRefused, eLineValue } eLineMatch;

/* Whether line is the key's line, and if so its value (appended to out). */
static eLineMatch MatchLine(const char *line, const char *key, size_t keyLength, TQK_StrBuf *out)
{
    if (strncmp(line, key, keyLength) != 0)
        return eLineOtherKey;
    const char *p = line + keyLength;
    /* The prefix match alone is not enough: without this test the key "port" would also match
       "portal=1". */
    if (*p != '=' && *p != ' ')
        return eLineOtherKey;
    /* Stopping at ';' keeps a '=' inside a comment from counting, so "port ; x=1" is refused. */
    while (*p != '\0' && *p != '=' && *p != ';')
        ++p;
    if (*p != '=')
        return eLineRefused;
    ++p;
    while (IsBlank(*p))
        ++p;
    const char *end = p;
    while (*end != '\0' && *end != ';' && *end != '\r' && *end != '\n')
        ++end;
    /* Blanks before a comment go too: "key = a b ; note" gives "a b", with the inner blank kept. */
    while (end > p && IsBlank(end[-1]))
        --end;
    if (end == p)
        return eLineRefused;

    /* A value longer than the free space is cut and still reported as found. */
    uint32_t count = (uint32_t)(end - p);
    uint32_t room = StrBuf_Free(out);
    StrBuf_AppendBytes(out, p, count < room ? count : room);
    StrBuf_Terminate(out);
    return eLineValue;
}

bool CfgFile_ReadValue(TQK_VfsFile *file, const char *key, TQK_StrBuf *out)
{
    if (file == NULL || key == NULL || key[0] == '\0' || out == NULL || out->limit == 0)
        return false;
    if (!Vfs_Seek(file, 0, TQK_VFS_SEEK_SET))
        return false;

    const size_t keyLength = strlen(key);
    char storage[TQK_CFGFILE_LINE_SIZE];
    TQK_StrBuf line;
    StrBuf_Init(&line, storage, sizeof storage);
    /* Set while the rest of a line too long for the buffer is read away, so
     * that its tail is never taken for a line of its own. */
    bool skippingLongLine = false;

    for (;;) {
        if (Vfs_ReadLine(file, &line)) {
            /* This read delivered only the tail of the overlong line; normal matching resumes with
               the next one. */
            if (skippingLongLine) {
                skippingLongLine = false;
                continue;
            }
            eLineMatch match = MatchLine(line.begin, key, keyLength, out);
            if (match != eLineOtherKey)
                return match == eLineValue;
            continue;
        }
        /* A failed read with a full buffer means the line was too long, not that the file ended.
           The piece is discarded and reading goes on until the line's end turns up. */
        if (StrBuf_Free(&line) == 0) {
            StrBuf_Clear(&line);
            skippingLongLine = true;
            continue;
        }
        /* End of file: what is left is a last line without a line end. */
        if (skippingLongLine)
            return false;
        /* An empty remainder cannot match, since the key was checked to be non-empty. */
        return MatchLine(line.begin, key, keyLength, out) == eLineValue;
    }
}

/* The key's value as whole decimal text within minimum..maximum. */
static bool ReadNumber(TQK_VfsFile *file, const char *key, bool allowSign, int64_t minimum, int64_t maximum,
                       int64_t *out)
{
    char storage[21];
    TQK_StrBuf text;
    StrBuf_Init(&text, storage, sizeof storage);
    if (!CfgFile_ReadValue(file, key, &text))
        return false;
    return CUtil_ParseDecimal(storage, allowSign, minimum, maximum, out);
}

/* The number is held in 64 bits until its range has been checked, so the narrowing cast cannot
   change it. The unsigned reader works the same way. */
bool CfgFile_ReadInt(TQK_VfsFile *file, const char *key, int32_t *out)
{
    int64_t value;
    if (out == NULL || !ReadNumber(file, key, true, INT32_MIN, INT32_MAX, &value))
        return false;
    *out = (int32_t)value;
    return true;
}

bool CfgFile_ReadUInt(TQK_VfsFile *file, const char *key, uint32_t *out)
{
    int64_t value;
    if (out == NULL || !ReadNumber(file, key, false, 0, UINT32_MAX, &value))
        return false;
    *out = (uint32_t)value;
    return true;
}

bool CfgFile_ReadBool(TQK_VfsFile *file, const char *key, bool *out)
{
    /* Five characters and a NUL, the length of "FALSE". Longer values are compared by that much
       only: "trueish" becomes "TRUEI" and fails, while "10" passes on its first character. */
    char storage[6];
    TQK_StrBuf text;
    StrBuf_Init(&text, storage, sizeof storage);
    if (out == NULL || !CfgFile_ReadValue(file, key, &text))
        return false;
    StrBuf_Rewind(&text);
    StrBuf_ToUpper(&text);
    if (strcmp(storage, "TRUE") == 0 || storage[0] == '1') {
        *out = true;
        return true;
    }
    if (strcmp(storage, "FALSE") == 0 || storage[0] == '0') {
        *out = false;
        return true;
    }
    return false;
}

/* Writing */

static bool HasAnyOf(const char *text, const char *characters)
{
    return strpbrk(text, characters) != NULL;
}

/* A blank inside a key would be misread: MatchLine accepts a space after the key, so "max size=1"
   would answer a search for "max". */
static bool IsWritableKey(const char *key)
{
    return key != NULL && key[0] != '\0' && key[0] != '[' && !HasAnyOf(key, "=; \t\r\n");
}

/* A '=' is allowed because the reader splits at the first one: "a=b=c" reads back as "b=c".
   Testing for length 0 first keeps the last-character index from going below the start. */
static bool IsWritableValue(const char *value)
{
    if (value == NULL || HasAnyOf(value, ";\r\n"))
        return false;
    size_t length = strlen(value);
    return length == 0 || (!IsBlank(value[0]) && !IsBlank(value[length - 1]));
}

bool CfgFile_WriteValue(TQK_VfsFile *file, const char *key, const char *value)
{
    if (file == NULL || !IsWritableKey(key) || !IsWritableValue(value))
        return false;
    /* Refusals come before the first write, but a write failing partway leaves the earlier pieces
       in the file. */
    return Vfs_WriteString(key, file) && Vfs_WriteString("=", file) && Vfs_WriteString(value, file)
        && Vfs_WriteString("\n", file);
}

bool CfgFile_WriteComment(TQK_VfsFile *file, const char *text)
{
    if (file == NULL || text == NULL || HasAnyOf(text, "\r\n"))
        return false;
    return Vfs_WriteString("; ", file) && Vfs_WriteString(text, file) && Vfs_WriteString("\n", file);
}

bool CfgFile_WriteSection(TQK_VfsFile *file, const char *name)
{
    if (file == NULL || name == NULL || HasAnyOf(name, "[]\r\n"))
        return false;
    return Vfs_WriteString("[", file) && Vfs_WriteString(name, file) && Vfs_WriteString("]\n", file);
}

bool CfgFile_WriteNewline(TQK_VfsFile *file)
{
    return file != NULL && Vfs_WriteString("\n", file);
}

bool CfgFile_WriteInt(TQK_VfsFile *file, const char *key, int32_t value)
{
    /* The longest text, "-2147483648", takes 11 characters and its NUL. */
    char storage[16];
    TQK_StrBuf text;
    StrBuf_Init(&text, storage, sizeof storage);
    StrBuf_AppendInt(&text, value);
    return CfgFile_WriteValue(file, key, storage);
}

bool CfgFile_WriteUInt(TQK_VfsFile *file, const char *key, uint32_t value)
{
    char storage[16];
    TQK_StrBuf text;
    StrBuf_Init(&text, storage, sizeof storage);
    StrBuf_AppendUInt(&text, value);
    return CfgFile_WriteValue(file, key, storage);
}

bool CfgFile_WriteBool(TQK_VfsFile *file, const char *key, bool value)
{
    /* CfgFile_ReadBool upper-cases what it reads, so these lower-case words read back correctly. */
    return CfgFile_WriteValue(file, key, value ? "true" : "false");
}
