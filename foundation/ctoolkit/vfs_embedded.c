/* vfs_embedded: the read-only driver over the table of files built into
 * the program. A path names the first row whose name it contains. */
#include "foundation/ctoolkit/vfs.h"
#include "foundation/ctoolkit/vfsdriver.h"

#include <string.h>

static const TQK_VfsEmbeddedFile *FindRow(const char *path)
{
    const TQK_VfsEmbeddedFile *row = Vfs_EmbeddedTable();
    if (!path || !row)
        return NULL;
    for (; row->path; ++row) {
        /* Table order decides: with "/index.html" ahead of "/help/index.html", a request for
           "/web/help/index.html" gets the first row. A name that contains another must therefore
           come before it. */
        if (strstr(path, row->path))
            return row;
    }
    return NULL;
}

static const TQK_VfsEmbeddedFile *Row(const TQK_VfsFile *file)
{
    return file ? (const TQK_VfsEmbeddedFile *)file->handle : NULL;
}

bool VfsEmbedded_Open(const char *path, TQK_VfsFile *file, int32_t mode)
{
    /* Vfs_Open sets the drive to 0 before calling; a record that did not come that way must do the
       same. */
    if (!file || mode != TQK_VFS_READ || file->drive != 0)
        return false;
    const TQK_VfsEmbeddedFile *row = FindRow(path);
    if (!row)
        return false;
    /* The handle points at the row itself, so the table must outlive every file opened on it. */
    file->handle = (void *)row;
    file->position = 0;
    return true;
}

static bool VfsEmbedded_Close(TQK_VfsFile *file)
{
    /* No null check is needed on the way through Vfs_Close, which calls a driver only for a
       non-null, open record. */
    file->drive = -1;
    file->handle = NULL;
    return true;
}

bool VfsEmbedded_Exists(const char *path)
{
    return Vfs_FindDrive(path) == 0 && FindRow(path) != NULL;
}

int32_t VfsEmbedded_Read(void *dst, uint32_t maximum, TQK_VfsFile *file)
{
    const TQK_VfsEmbeddedFile *row = Row(file);
    if (!row || !dst)
        return -1;
    if (file->position >= row->size)
        return 0;
    /* The position is below the size here, so this cannot wrap. At position 8 of 10 bytes, a
       request for 4 gives 2. */
    uint32_t count = row->size - file->position;
    if (count > maximum)
        count = maximum;
    /* The count is returned as a signed number whose negative values mean failure. */
    if (count > INT32_MAX)
        count = INT32_MAX;
    memcpy(dst, row->data + file->position, count);
    file->position += count;
    return (int32_t)count;
}

bool VfsEmbedded_ReadInPlace(TQK_VfsFile *file, const char **data, uint32_t *count)
{
    const TQK_VfsEmbeddedFile *row = Row(file);
    if (!row)
        return false;
    /* A position past the end is pulled back to the size, giving a count of 0 instead of a wrapped
       one. */
    uint32_t position = file->position < row->size ? file->position : row->size;
    *data = (const char *)(row->data + position);
    *count = row->size - position;
    file->position = row->size;
    return true;
}

static int32_t VfsEmbedded_Size(TQK_VfsFile *file)
{
    const TQK_VfsEmbeddedFile *row = Row(file);
    return row ? (int32_t)row->size : -1;
}

static int32_t VfsEmbedded_Tell(TQK_VfsFile *file)
{
    return Row(file) ? (int32_t)file->position : -1;
}

static bool VfsEmbedded_Seek(TQK_VfsFile *file, int32_t offset, int32_t origin)
{
    const TQK_VfsEmbeddedFile *row = Row(file);
    if (!row)
        return false;
    /* 64 bits hold any 32-bit position plus an offset, so sums can be clamped afterwards. For 100
       bytes, -10 from the end gives 90, and 50 more gives 140, cut to 100. A clamped seek still
       succeeds, and an unknown origin leaves the position alone. */
    int64_t position = file->position;
    if (origin == 0)
        position = offset;
    else if (origin == 1)
        position += offset;
    else if (origin == 2)
        position = (int64_t)row->size + offset;
    if (position < 0)
        position = 0;
    if (position > row->size)
        position = row->size;
    file->position = (uint32_t)position;
    return true;
}

/* The slots left out are null, so writing, removing and directory calls fail in the forwarders. */
static const TQK_VfsOps g_embeddedOps = {
    .open = VfsEmbedded_Open,
    .close = VfsEmbedded_Close,
    .exists = VfsEmbedded_Exists,
    .read = VfsEmbedded_Read,
    .size = VfsEmbedded_Size,
    .tell = VfsEmbedded_Tell,
    .seek = VfsEmbedded_Seek,
};

const TQK_VfsOps *VfsEmbedded_Ops(void)
{
    return &g_embeddedOps;
}
