/* cfgfile - key=value configuration files read and written through the file layer.
 *
 * Device-style settings files: lines "key=value" or "key = value", where a
 * value ends at ';', CR or LF and text after ';' is a comment; lines "; ..."
 * are comments and "[name]" lines are section headers, which the reader does
 * not interpret (the first matching line of the whole file wins). Every
 * function takes a TQK_VfsFile the caller has opened (a null file fails)
 * and works through vfs.h, so any mounted driver serves. The writers refuse
 * (writing nothing) text that would not read back as written: a line break
 * anywhere, a ';' or '=' in a key, a ';' or surrounding blanks in a value.
 * Nothing here allocates.
 */
#ifndef QV_CTOOLKIT_CFGFILE_H
#define QV_CTOOLKIT_CFGFILE_H

#include <stdbool.h>
#include <stdint.h>

#include "foundation/ctoolkit/strbuf.h"
#include "foundation/ctoolkit/vfs.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Lines are read through a buffer of this size; a longer line is skipped
 * whole. */
#define TQK_CFGFILE_LINE_SIZE 2048

/* Reading (each seeks to the start of the file first) */

/* Appends the key's value (cut to the free space of out). False when no
 * line begins with the key followed by '=' or a blank, when that line's
 * first '=' or ';' after the key is not '=', or when the value is empty.
 * Blanks around the value are not part of it. */
bool CfgFile_ReadValue(TQK_VfsFile *file, const char *key, TQK_StrBuf *out);
/* The value as a whole signed or unsigned 32-bit decimal number; false (out
 * unchanged) for anything else. */
bool CfgFile_ReadInt(TQK_VfsFile *file, const char *key, int32_t *out);
bool CfgFile_ReadUInt(TQK_VfsFile *file, const char *key, uint32_t *out);
/* Of the value's first 5 characters, upper-cased: "TRUE" or a first '1' is
 * true, "FALSE" or a first '0' is false; anything else fails. */
bool CfgFile_ReadBool(TQK_VfsFile *file, const char *key, bool *out);

/* Writing (at the file's position) */

/* key=value and "\n"; stops at the first failed write. */
bool CfgFile_WriteValue(TQK_VfsFile *file, const char *key, const char *value);
/* "; " text "\n" */
bool CfgFile_WriteComment(TQK_VfsFile *file, const char *text);
/* "[" name "]" "\n" */
bool CfgFile_WriteSection(TQK_VfsFile *file, const char *name);
bool CfgFile_WriteNewline(TQK_VfsFile *file);
bool CfgFile_WriteInt(TQK_VfsFile *file, const char *key, int32_t value);
bool CfgFile_WriteUInt(TQK_VfsFile *file, const char *key, uint32_t value);
/* "true" or "false" */
bool CfgFile_WriteBool(TQK_VfsFile *file, const char *key, bool value);

#ifdef __cplusplus
}
#endif

#endif
