/* vfs_stdio: the stdio driver, files of the host file system through C
 * streams. */
#include "foundation/ctoolkit/vfs.h"
#include "foundation/ctoolkit/vfsdriver.h"

#include <stdio.h>

/* Backs the file layer's operation table with C streams: opening stores a FILE pointer in the
   file's handle, and the later calls on that file fetch it back through one helper. A null file or
   empty handle makes them fail with false or -1, so a successful open has to come first and
   closing ends the handle's use. Directory and text-filling slots are answered with plain
   refusals. */
static FILE *Stream(const TQK_VfsFile *file)
{
    return file ? (FILE *)file->handle : NULL;
}

bool VfsStdio_Open(const char *path, TQK_VfsFile *file, int32_t mode)
{
    /* An empty mode text marks a mode to refuse; its first character is read without a null test. */
    const char *text = Vfs_ModeString(mode);
    if (!path || !file || text[0] == '\0')
        return false;
    FILE *stream = fopen(path, text);
    if (!stream)
        return false;
    file->handle = stream;
    return true;
}

bool VfsStdio_Close(TQK_VfsFile *file)
{
    FILE *stream = Stream(file);
    if (!stream)
        return false;
    /* Cleared before fclose, which ends the stream even when it reports failure, so a second close
       returns false. */
    file->handle = NULL;
    return fclose(stream) == 0;
}

bool VfsStdio_Remove(const char *path)
{
    return path && remove(path) == 0;
}

bool VfsStdio_Write(const void *data, uint32_t count, TQK_VfsFile *file)
{
    FILE *stream = Stream(file);
    if (!stream || (!data && count))
        return false;
    return fwrite(data, 1, count, stream) == count;
}

int32_t VfsStdio_Read(void *dst, uint32_t maximum, TQK_VfsFile *file)
{
    FILE *stream = Stream(file);
    if (!stream || !dst)
        return -1;
    /* The count is returned as int32_t: a request for 3000000000 bytes reads at most 2147483647. */
    if (maximum > INT32_MAX)
        maximum = INT32_MAX;
    size_t count = fread(dst, 1, maximum, stream);
    if (ferror(stream) && !feof(stream))
        return -1;
    return (int32_t)count;
}

bool VfsStdio_Rename(const char *oldPath, const char *newPath)
{
    return oldPath && newPath && rename(oldPath, newPath) == 0;
}

int32_t VfsStdio_Size(TQK_VfsFile *file)
{
    FILE *stream = Stream(file);
    if (!stream)
        return -1;
    /* The position is saved first because measuring moves the stream to its end. */
    long position = ftell(stream);
    if (position < 0 || fseek(stream, 0, SEEK_END) != 0)
        return -1;
    long size = ftell(stream);
    fseek(stream, position, SEEK_SET);
    return size < 0 || size > INT32_MAX ? -1 : (int32_t)size;
}

int32_t VfsStdio_Tell(TQK_VfsFile *file)
{
    FILE *stream = Stream(file);
    if (!stream)
        return -1;
    long position = ftell(stream);
    return position < 0 || position > INT32_MAX ? -1 : (int32_t)position;
}

bool VfsStdio_Seek(TQK_VfsFile *file, int32_t offset, int32_t origin)
{
    FILE *stream = Stream(file);
    if (!stream)
        return false;
    /* Any origin other than 1 or 2 counts from the start. */
    int whence = origin == 1 ? SEEK_CUR : origin == 2 ? SEEK_END : SEEK_SET;
    return fseek(stream, offset, whence) == 0;
}

static bool VfsStdio_False(const char *path)
{
    (void)path;
    return false;
}

/* The buffer stays untouched, so its contents mean nothing after this false. */
static bool VfsStdio_FillFalse(char *buffer, uint32_t size)
{
    (void)buffer;
    (void)size;
    return false;
}

static const TQK_VfsOps g_stdioOps = {
    .open = VfsStdio_Open,
    .close = VfsStdio_Close,
    .remove = VfsStdio_Remove,
    .exists = Vfs_Exists,
    .write = VfsStdio_Write,
    .read = VfsStdio_Read,
    .rename = VfsStdio_Rename,
    .size = VfsStdio_Size,
    .tell = VfsStdio_Tell,
    .seek = VfsStdio_Seek,
    .dirExists = VfsStdio_False,
    .makeDir = VfsStdio_False,
    .removeDir = VfsStdio_False,
    .pathOperation = VfsStdio_False,
    .fillText = VfsStdio_FillFalse,
};

const TQK_VfsOps *VfsStdio_Ops(void)
{
    return &g_stdioOps;
}
