/* vfs: the toolkit's one-drive file layer with a stdio and an embedded-file driver.
 *
 * A path belongs to the drive when it begins with the drive's root text; the
 * drive forwards each operation to its table of driver entry points. The web
 * server mounts the drive once at start-up over the web client's files
 * compiled into the program (the embedded driver, tables made by
 * cmake/QvEmbed.cmake) and the HTTP engine serves static files through it;
 * the SMTP client reads file attachments through the same calls. The stdio
 * driver serves the real file system.
 *
 * Nothing here allocates. Every call fails (false, or -1 for counts and
 * sizes) when the path lies on no drive, the drive is disabled or the driver
 * slot is empty; nothing is logged. The drive is written only by mounting
 * and read without a lock by any thread afterwards; an open-file record
 * belongs to one thread.
 */
#ifndef QV_FOUNDATION_CTOOLKIT_VFS_H
#define QV_FOUNDATION_CTOOLKIT_VFS_H

#include <stdbool.h>
#include <stdint.h>

#include "foundation/ctoolkit/strbuf.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Longest root text (plus its NUL), and the size of a translated path. */
#define TQK_VFS_ROOT_MAX 1023
#define TQK_VFS_PATH_SIZE 1024
/* Largest piece Vfs_ReadChunks hands to its callback (its stack buffer). */
#define TQK_VFS_CHUNK_MAX 16384
/* Piece size when a caller passes 0. */
#define TQK_VFS_CHUNK_DEFAULT 2048

/* Separator that Vfs_JoinPath and Vfs_MakePath use. */
#ifdef _WIN32
#define TQK_VFS_SEPARATOR '\\'
#else
#define TQK_VFS_SEPARATOR '/'
#endif

/* Mode numbers: 0 "rb", 1 "wb", 2 "ab", 3 "rb+", 4 "wb+", 5 "ab+"; with
 * TQK_VFS_TEXT the same without "b". */
#define TQK_VFS_READ 0
#define TQK_VFS_WRITE 1
#define TQK_VFS_APPEND 2
#define TQK_VFS_READ_UPDATE 3
#define TQK_VFS_WRITE_UPDATE 4
#define TQK_VFS_APPEND_UPDATE 5
#define TQK_VFS_TEXT 0x8000

/* Seek origins. */
#define TQK_VFS_SEEK_SET 0
#define TQK_VFS_SEEK_CUR 1
#define TQK_VFS_SEEK_END 2

/* TQK_VfsDrive.flags */
#define TQK_VFS_MOUNTED 0x01u
#define TQK_VFS_ENABLED 0x02u

typedef struct TQK_VfsFile {
    int32_t drive;     /* -1 when not open */
    uint32_t position; /* read position of the embedded driver */
    void *handle;      /* the driver's: a FILE for stdio, the table row for embedded */
} TQK_VfsFile;

/* One built-in file. A table ends with a row whose path is null. */
typedef struct TQK_VfsEmbeddedFile {
    const char *path; /* "/index.html": matched as a substring of the request */
    uint32_t reserved;
    const unsigned char *data;
    uint32_t size;
} TQK_VfsEmbeddedFile;

/* What forEachInDir hands its callback for each entry. */
typedef struct TQK_VfsDirEntry {
    const char *path; /* full path of the entry */
    const char *name; /* its name within the directory */
} TQK_VfsDirEntry;

/* Returns true to go on. */
typedef bool (*TQK_VfsDirFn)(const TQK_VfsDirEntry *entry, void *arg);
/* Gets each piece of Vfs_ReadChunks, NUL-terminated after count bytes;
 * returns true to go on. */
typedef bool (*TQK_VfsChunkFn)(void *context, const char *data, uint32_t count);

/* Driver entry points in slot order 0 to 19; any may be empty. */
typedef struct TQK_VfsOps {
    bool (*enable)(int32_t drive);                                  /* 0, empty = success */
    bool (*disable)(int32_t drive);                                 /* 1 */
    bool (*open)(const char *path, TQK_VfsFile *file, int32_t mode); /* 2 */
    bool (*close)(TQK_VfsFile *file);                               /* 3 */
    bool (*remove)(const char *path);                               /* 4 */
    bool (*exists)(const char *path);                               /* 5 */
    bool (*write)(const void *data, uint32_t count, TQK_VfsFile *file); /* 6 */
    int32_t (*read)(void *dst, uint32_t maximum, TQK_VfsFile *file); /* 7, -1 on error */
    bool (*rename)(const char *oldPath, const char *newPath);       /* 8 */
    int32_t (*size)(TQK_VfsFile *file);                             /* 9, -1 on error */
    int32_t (*tell)(TQK_VfsFile *file);                             /* 10 */
    bool (*seek)(TQK_VfsFile *file, int32_t offset, int32_t origin); /* 11 */
    bool (*dirExists)(const char *path);                            /* 12 */
    bool (*makeDir)(const char *path);                              /* 13 */
    bool (*removeDir)(const char *path);                            /* 14 */
    bool (*forEachInDir)(const char *path, const char *pattern, TQK_VfsDirFn callback, void *arg); /* 15 */
    bool (*pathOperation)(const char *path);                        /* 16 */
    bool (*fillText)(char *buffer, uint32_t size);                  /* 17 */
    void (*pathHook)(TQK_StrBuf *path);                             /* 18: rewrites a path in place */
    void (*textHook)(TQK_StrBuf *text);                             /* 19: rewrites slot 17's text */
} TQK_VfsOps;

/* The one drive (index 0). */
typedef struct TQK_VfsDrive {
    char root[TQK_VFS_ROOT_MAX + 1];
    TQK_VfsOps ops;
    const TQK_VfsEmbeddedFile *embedded; /* null for other drivers */
    uint8_t flags;                       /* TQK_VFS_MOUNTED, TQK_VFS_ENABLED */
} TQK_VfsDrive;

/* Mounting and drive state */

/* Mounts ops at root (the drive stays disabled until Vfs_Enable). While the
 * drive is enabled, mounting the same root and table again changes nothing
 * and succeeds, and any other mount is refused: a live drive is never
 * rewritten under its readers. A root longer than TQK_VFS_ROOT_MAX is
 * refused. */
bool Vfs_MountOps(int32_t drive, const TQK_VfsOps *ops, const char *root);
/* Mounts the embedded driver over a table at root and enables the drive,
 * with the same rules for a drive that is already enabled. */
bool Vfs_MountEmbedded(int32_t drive, const char *root, const TQK_VfsEmbeddedFile *files);
/* Copies the stdio driver table. */
void Vfs_GetStdioOps(TQK_VfsOps *destination);
/* Enables a mounted drive through slot 0 (true when empty). An enabled drive
 * stays as it is. Other indexes: true, nothing done. */
bool Vfs_Enable(int32_t drive);
/* Clears the enabled bit and returns slot 1's result (true when empty).
 * Only for a drive that nobody uses any more. Other indexes: true. */
bool Vfs_Disable(int32_t drive);
bool Vfs_IsEnabled(int32_t drive);
/* The root text; NULL for other indexes. */
const char *Vfs_Root(int32_t drive);
bool Vfs_AppendRoot(int32_t drive, TQK_StrBuf *buffer);
/* Appends TQK_VFS_SEPARATOR unless the text is empty or ends with one, then name. */
void Vfs_JoinPath(TQK_StrBuf *buffer, const char *name);
bool Vfs_AppendRootJoin(int32_t drive, TQK_StrBuf *buffer, const char *name);
/* 0 when the root is not empty and path begins with it, else -1. */
int32_t Vfs_FindDrive(const char *path);
/* Puts path into buffer (from its start) and applies slot 18. False when the
 * path does not fit whole (a shortened path would name another file). */
bool Vfs_TranslatePath(int32_t drive, TQK_StrBuf *buffer, const char *path);
/* The part after the last '/' or '\'; a separator in the first position does
 * not count ("/index.html" is returned whole). */
const char *Vfs_BaseName(const char *path);
/* The fopen mode text of a mode number; "" for unknown numbers. */
const char *Vfs_ModeString(int32_t mode);

/* Files (paths are full paths beginning with the root) */

/* On failure file->drive is -1, so a later Vfs_Close fails harmlessly. */
bool Vfs_Open(const char *path, TQK_VfsFile *file, int32_t mode);
/* Slot 3; the record is marked closed (drive -1) whatever the result. */
bool Vfs_Close(TQK_VfsFile *file);
bool Vfs_Write(const void *data, uint32_t count, TQK_VfsFile *file);
bool Vfs_WriteString(const char *text, TQK_VfsFile *file);
bool Vfs_WriteNewline(TQK_VfsFile *file);
int32_t Vfs_Read(void *destination, uint32_t maximum, TQK_VfsFile *file);
int32_t Vfs_Size(TQK_VfsFile *file);
int32_t Vfs_Tell(TQK_VfsFile *file);
bool Vfs_Seek(TQK_VfsFile *file, int32_t offset, int32_t origin);
/* Stdio drive: the stream's end-of-file indicator (set by a read that hit
 * the end). Embedded drive: position at or past the size. */
bool Vfs_Eof(TQK_VfsFile *file);
/* Read callback for StrBuf_Fill and StrBuf_ReadLine; ctx is the file. */
int32_t Vfs_ReadAdapter(char *destination, uint32_t maximum, void *file, int32_t arg);
bool Vfs_ReadLine(TQK_VfsFile *file, TQK_StrBuf *buffer);
/* Reads the file from its position in pieces of `chunk` bytes (2048 when 0,
 * at most TQK_VFS_CHUNK_MAX) and hands each to callback until the end of
 * the file (true; an empty file gives no call) or until `limit` bytes have
 * gone when limit is not 0 (true). False on a read error, a short read
 * before the end, or a callback that returns false. */
bool Vfs_ReadChunks(TQK_VfsFile *file, TQK_VfsChunkFn callback, void *context, uint32_t limit, uint32_t chunk);
/* For a file the drive holds in memory (the embedded driver): points *data
 * at the bytes from the file's position to its end, sets *count, moves the
 * position to the end and returns true, copying nothing. Any other file:
 * false and nothing moved; read it with Vfs_Read or Vfs_ReadChunks. */
bool Vfs_ReadInPlace(TQK_VfsFile *file, const char **data, uint32_t *count);
/* The same, after checking that the file's drive is enabled. */
bool Vfs_ReadToCallback(TQK_VfsFile *file, TQK_VfsChunkFn callback, void *context, uint32_t limit, uint32_t chunk);
/* Chunk callback that writes each piece to the file given as context. */
bool Vfs_WriteAdapter(void *file, const char *data, uint32_t count);
/* Copies the source from its position to the destination (limit 0: all). */
bool Vfs_CopyData(TQK_VfsFile *destination, TQK_VfsFile *source, uint32_t limit);
/* Opens with "wb+" and closes; true when it opened. */
bool Vfs_Create(const char *path);
/* Opens with "wb+", writes the text, closes; the write's result. */
bool Vfs_WriteFile(const char *path, const char *text);
bool Vfs_Remove(const char *path);
bool Vfs_FileExists(const char *path);
/* Both paths must lie on the same drive. */
bool Vfs_Rename(const char *oldPath, const char *newPath);
/* Vfs_Open when the file exists or Vfs_Create makes it. */
bool Vfs_OpenOrCreate(const char *path, TQK_VfsFile *file, int32_t mode);

/* Directories */

bool Vfs_DirExists(const char *path);
bool Vfs_MakeDir(const char *path);
bool Vfs_RemoveDir(const char *path);
/* Makes every missing directory of path, from the second component on (the
 * first, such as a drive name, is never made on its own); the whole path
 * too unless isFile. True at once for a path on no drive. */
bool Vfs_MakePath(const char *path, bool isFile);
/* Vfs_Open when the file exists, else Vfs_MakePath and Vfs_OpenOrCreate. */
bool Vfs_OpenCreatingPath(const char *path, TQK_VfsFile *file, int32_t mode);
/* Slot 15, only when the directory exists. */
bool Vfs_ForEachInDir(const char *path, const char *pattern, TQK_VfsDirFn callback, void *arg);
/* Removes the directory with everything in it ("." and ".." skipped). */
bool Vfs_RemoveTree(const char *path);
/* Slot 16 with the translated path. */
bool Vfs_PathOperation(const char *path);
/* Slot 17 into buffer, then slot 19 over that text. */
bool Vfs_FillText(int32_t drive, char *buffer, uint32_t size);

/* Stdio driver (the table of Vfs_GetStdioOps) */

bool VfsStdio_Open(const char *path, TQK_VfsFile *file, int32_t mode);
bool VfsStdio_Close(TQK_VfsFile *file);
bool VfsStdio_Remove(const char *path);
/* Vfs_Open with mode 0, closed again. */
bool Vfs_Exists(const char *path);
bool VfsStdio_Write(const void *data, uint32_t count, TQK_VfsFile *file);
/* The count read, or -1 when the stream's error indicator is set and its
 * end-of-file indicator is not. */
int32_t VfsStdio_Read(void *dst, uint32_t maximum, TQK_VfsFile *file);
bool VfsStdio_Rename(const char *oldPath, const char *newPath);
int32_t VfsStdio_Size(TQK_VfsFile *file);
int32_t VfsStdio_Tell(TQK_VfsFile *file);
/* An origin other than 0, 1 or 2 counts as 0. */
bool VfsStdio_Seek(TQK_VfsFile *file, int32_t offset, int32_t origin);

/* Embedded-file driver (read-only; installed by Vfs_MountEmbedded) */

/* Mode 0 only: the first row (in table order) whose path occurs in path. */
bool VfsEmbedded_Open(const char *path, TQK_VfsFile *file, int32_t mode);
bool VfsEmbedded_Exists(const char *path);
int32_t VfsEmbedded_Read(void *dst, uint32_t maximum, TQK_VfsFile *file);

#ifdef __cplusplus
}
#endif

#endif /* QV_FOUNDATION_CTOOLKIT_VFS_H */
