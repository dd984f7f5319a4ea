/* vfs: the one drive, its mounts and its path and file forwarders. The
 * drivers live in vfs_stdio.c and vfs_embedded.c. */
#include "foundation/ctoolkit/vfs.h"
#include "foundation/ctoolkit/vfsdriver.h"

#include <stdio.h>
#include <string.h>

/* The drive's text and table are written only while the drive is not
 * enabled; the flags are published last (release) and read first
 * (acquire), so threads that find the drive enabled see a whole mount. */
static TQK_VfsDrive g_drive;

static uint8_t Flags(void)
{
    return __atomic_load_n(&g_drive.flags, __ATOMIC_ACQUIRE);
}

static void SetFlags(uint8_t flags)
{
    __atomic_store_n(&g_drive.flags, flags, __ATOMIC_RELEASE);
}

/* A translated path on the stack of the caller. */
typedef struct PathText {
    char text[TQK_VFS_PATH_SIZE];
} PathText;

/* The drive's table for a path on the enabled drive, with the translated
 * path in *out; NULL when the path cannot reach a driver. */
static const TQK_VfsOps *PathOps(const char *path, PathText *out)
{
    /* Vfs_FindDrive also turns down an unmounted drive and an empty root, so past this test the
       path begins with the root and the drive's table may be used. */
    if (!path || Vfs_FindDrive(path) != 0 || !Vfs_IsEnabled(0))
        return NULL;
    TQK_StrBuf buffer;
    StrBuf_Init(&buffer, out->text, sizeof out->text);
    if (!Vfs_TranslatePath(0, &buffer, path))
        return NULL;
    return &g_drive.ops;
}

/* The drive's table for an open file on the enabled drive. */
static const TQK_VfsOps *FileOps(const TQK_VfsFile *file)
{
    /* The drive number is the open mark: a failed Vfs_Open and every Vfs_Close set it to -1, so a
       closed record gets no table here. Disabling the drive cuts off files that are still open in
       the same way. */
    if (!file || file->drive != 0 || !Vfs_IsEnabled(0))
        return NULL;
    return &g_drive.ops;
}

/* Mounting and drive state */

static bool SameMount(const char *root, const TQK_VfsOps *ops, const TQK_VfsEmbeddedFile *files)
{
    /* The operation tables are compared entry by entry as bytes, but the embedded table only by
       address: a copy with equal rows counts as another mount and is refused on a live drive. */
    return strcmp(g_drive.root, root) == 0 && memcmp(&g_drive.ops, ops, sizeof *ops) == 0 &&
           g_drive.embedded == files;
}

/* Shared by both mounts. A live drive is never rewritten: its readers hold
 * no lock. */
static bool Mount(int32_t drive, const TQK_VfsOps *ops, const char *root, const TQK_VfsEmbeddedFile *files,
                  bool enable)
{
    if (drive != 0 || !ops || !root || strlen(root) > TQK_VFS_ROOT_MAX)
        return false;
    if (Flags() & TQK_VFS_ENABLED)
        return SameMount(root, ops, files);
    /* Both bits go down before the text and table change, so a thread that looks at the flags
       during the rewrite finds no drive instead of half a mount. */
    SetFlags(0);
    /* Clearing the whole array supplies the terminator, which the copy below leaves out, and wipes
       the tail of a longer earlier root. The length limit of 1023 keeps the last of the 1024 bytes
       zero. */
    memset(g_drive.root, 0, sizeof g_drive.root);
    memcpy(g_drive.root, root, strlen(root));
    g_drive.ops = *ops;
    g_drive.embedded = files;
    SetFlags((uint8_t)(TQK_VFS_MOUNTED | (enable ? TQK_VFS_ENABLED : 0)));
    return true;
}

bool Vfs_MountOps(int32_t drive, const TQK_VfsOps *ops, const char *root)
{
    return Mount(drive, ops, root, NULL, false);
}

bool Vfs_MountEmbedded(int32_t drive, const char *root, const TQK_VfsEmbeddedFile *files)
{
    /* A null table has a meaning of its own in the drive: Vfs_Eof then takes a file's handle for a
       FILE. An embedded mount without a table would therefore be misread. */
    if (!files)
        return false;
    return Mount(drive, VfsEmbedded_Ops(), root, files, true);
}

void Vfs_GetStdioOps(TQK_VfsOps *destination)
{
    if (destination)
        *destination = *VfsStdio_Ops();
}

bool Vfs_Enable(int32_t drive)
{
    if (drive != 0)
        return true;
    uint8_t flags = Flags();
    if (!(flags & TQK_VFS_MOUNTED))
        return false;
    if (flags & TQK_VFS_ENABLED)
        return true;
    /* The driver's entry runs while the enabled bit is still clear, so path and file calls made
       from inside it are refused. If it fails, the mounted bit stays and Vfs_Enable can be tried
       again. */
    bool ok = g_drive.ops.enable ? g_drive.ops.enable(drive) : true;
    SetFlags((uint8_t)(ok ? (flags | TQK_VFS_ENABLED) : (flags & ~TQK_VFS_ENABLED)));
    return ok;
}

bool Vfs_Disable(int32_t drive)
{
    if (drive != 0)
        return true;
    /* The bit is cleared before the driver's own entry runs, so new calls are turned away first.
       The mount itself stays, and Vfs_Enable can bring the drive back without mounting again. */
    SetFlags((uint8_t)(Flags() & ~TQK_VFS_ENABLED));
    return g_drive.ops.disable ? g_drive.ops.disable(drive) : true;
}

bool Vfs_IsEnabled(int32_t drive)
{
    return drive == 0 && (Flags() & TQK_VFS_ENABLED) != 0;
}

const char *Vfs_Root(int32_t drive)
{
    return drive == 0 ? g_drive.root : NULL;
}

bool Vfs_AppendRoot(int32_t drive, TQK_StrBuf *buffer)
{
    if (drive != 0 || !buffer)
        return false;
    StrBuf_Append(buffer, g_drive.root);
    return true;
}

void Vfs_JoinPath(TQK_StrBuf *buffer, const char *name)
{
    if (!buffer || buffer->limit == 0)
        return;
    /* The test for a non-empty text must come first, since cursor[-1] would otherwise lie before
       the buffer. With '/' as separator, "/web" and "/web/" joined with "a.css" both give
       "/web/a.css"; a separator at the start of name is kept, so "/web" and "/a.css" give
       "/web//a.css". */
    if (buffer->cursor > buffer->begin && buffer->cursor[-1] != TQK_VFS_SEPARATOR)
        StrBuf_AppendChar(buffer, TQK_VFS_SEPARATOR);
    StrBuf_Append(buffer, name);
}

bool Vfs_AppendRootJoin(int32_t drive, TQK_StrBuf *buffer, const char *name)
{
    if (!Vfs_AppendRoot(drive, buffer))
        return false;
    Vfs_JoinPath(buffer, name);
    return true;
}

int32_t Vfs_FindDrive(const char *path)
{
    /* An empty root has to be refused here: a comparison over zero characters succeeds, and every
       path would belong to the drive. */
    if (!path || !(Flags() & TQK_VFS_MOUNTED) || g_drive.root[0] == '\0')
        return -1;
    /* This is a case-sensitive comparison of text, not of path components: the root "/web/" takes
       "/web/a.css" but not "/web". */
    return strncmp(path, g_drive.root, strlen(g_drive.root)) == 0 ? 0 : -1;
}

bool Vfs_TranslatePath(int32_t drive, TQK_StrBuf *buffer, const char *path)
{
    /* A limit of 0 must stop here, because limit - 1 below would wrap around and let a path of any
       length pass. */
    if (drive != 0 || !buffer || buffer->limit == 0 || !path)
        return false;
    StrBuf_Clear(buffer);
    /* One byte is kept for the terminator: a limit of 1024 takes a path of up to 1023 characters.
       The check sees the path as given, before the hook has changed it. */
    if (strlen(path) > buffer->limit - 1)
        return false;
    StrBuf_Append(buffer, path);
    if (g_drive.ops.pathHook)
        g_drive.ops.pathHook(buffer);
    return true;
}

const char *Vfs_BaseName(const char *path)
{
    if (!path)
        return path;
    const char *base = path;
    /* The scan starts at the second character so that a leading separator does not count, but at
       the first for an empty path, whose terminator would otherwise be stepped over. "/css/a.css"
       gives "a.css", and "css/" gives an empty name. Both separators count on every platform. */
    for (const char *p = path + (path[0] ? 1 : 0); *p; ++p) {
        if (*p == '/' || *p == '\\')
            base = p + 1;
    }
    return base;
}

const char *Vfs_ModeString(int32_t mode)
{
    static const char *const binary[] = {"rb", "wb", "ab", "rb+", "wb+", "ab+"};
    static const char *const text[] = {"r", "w", "a", "r+", "w+", "a+"};
    if (mode >= 0 && mode <= 5)
        return binary[mode];
    /* The text modes are the six numbers from 0x8000 to 0x8005; taking the flag off gives the
       index, so 0x8004 becomes 4 and yields "w+". */
    if (mode >= TQK_VFS_TEXT && mode <= (TQK_VFS_TEXT | 5))
        return text[mode & ~TQK_VFS_TEXT];
    return "";
}

/* Files */

bool Vfs_Open(const char *path, TQK_VfsFile *file, int32_t mode)
{
    if (!file)
        return false;
    file->drive = -1;
    file->position = 0;
    file->handle = NULL;
    PathText translated;
    const TQK_VfsOps *ops = PathOps(path, &translated);
    if (!ops || !ops->open)
        return false;
    /* The drive number is set before the driver is called because the embedded driver's open
       refuses a record whose drive is not 0. A failed open takes it back. */
    file->drive = 0;
    if (!ops->open(translated.text, file, mode)) {
        file->drive = -1;
        file->handle = NULL;
        return false;
    }
    return true;
}

bool Vfs_Close(TQK_VfsFile *file)
{
    const TQK_VfsOps *ops = FileOps(file);
    /* The && binds tighter than the ?:, so a missing table and an empty slot both end in the
       fallback value. The other forwarders use the same form. */
    bool ok = ops && ops->close ? ops->close(file) : false;
    if (file) {
        /* Never closed twice: the stream is gone even when close failed. */
        file->drive = -1;
        file->handle = NULL;
    }
    return ok;
}

bool Vfs_Write(const void *data, uint32_t count, TQK_VfsFile *file)
{
    const TQK_VfsOps *ops = FileOps(file);
    return ops && ops->write ? ops->write(data, count, file) : false;
}

bool Vfs_WriteString(const char *text, TQK_VfsFile *file)
{
    if (!text)
        return false;
    return Vfs_Write(text, (uint32_t)strlen(text), file);
}

bool Vfs_WriteNewline(TQK_VfsFile *file)
{
    return Vfs_Write("\n", 1, file);
}

int32_t Vfs_Read(void *destination, uint32_t maximum, TQK_VfsFile *file)
{
    const TQK_VfsOps *ops = FileOps(file);
    return ops && ops->read ? ops->read(destination, maximum, file) : -1;
}

int32_t Vfs_Size(TQK_VfsFile *file)
{
    const TQK_VfsOps *ops = FileOps(file);
    return ops && ops->size ? ops->size(file) : -1;
}

int32_t Vfs_Tell(TQK_VfsFile *file)
{
    const TQK_VfsOps *ops = FileOps(file);
    return ops && ops->tell ? ops->tell(file) : -1;
}

bool Vfs_Seek(TQK_VfsFile *file, int32_t offset, int32_t origin)
{
    const TQK_VfsOps *ops = FileOps(file);
    return ops && ops->seek ? ops->seek(file, offset, origin) : false;
}

bool Vfs_Eof(TQK_VfsFile *file)
{
    /* A closed record is not at its end. Vfs_ReadChunks therefore goes on to Vfs_Read, gets -1 and
       reports a failure instead of an empty file. */
    if (!file || file->drive != 0)
        return false;
    if (!g_drive.embedded)
        return file->handle ? feof((FILE *)file->handle) != 0 : true;
    if (!Vfs_IsEnabled(0) || !g_drive.ops.size)
        return true;
    int32_t size = g_drive.ops.size(file);
    int32_t position = g_drive.ops.tell ? g_drive.ops.tell(file) : 0;
    /* If the handle holds no row, the embedded driver gives -1 for both size and position, and -1
       >= -1 counts as the end. */
    return position >= size;
}

int32_t Vfs_ReadAdapter(char *destination, uint32_t maximum, void *file, int32_t arg)
{
    (void)arg;
    return Vfs_Read(destination, maximum, (TQK_VfsFile *)file);
}

bool Vfs_ReadLine(TQK_VfsFile *file, TQK_StrBuf *buffer)
{
    return StrBuf_ReadLine(buffer, 0, Vfs_ReadAdapter, file);
}

bool Vfs_ReadChunks(TQK_VfsFile *file, TQK_VfsChunkFn callback, void *context, uint32_t limit, uint32_t chunk)
{
    char piece[TQK_VFS_CHUNK_MAX + 1];
    if (!callback)
        return false;
    if (chunk == 0)
        chunk = TQK_VFS_CHUNK_DEFAULT;
    /* The cap keeps the terminator inside the stack buffer: a full piece of 16384 bytes puts it at
       index 16384, the last of 16385. */
    if (chunk > TQK_VFS_CHUNK_MAX)
        chunk = TQK_VFS_CHUNK_MAX;
    uint32_t delivered = 0;
    for (;;) {
        if (Vfs_Eof(file))
            return true;
        uint32_t want = chunk;
        if (limit != 0) {
            if (delivered >= limit)
                return true;
            /* Subtracting cannot wrap, as delivered is below limit here. With a limit of 5000 and
               the default piece size, a long file is read as 2048, 2048 and 904 bytes, and the
               next round returns true. */
            if (limit - delivered < want)
                want = limit - delivered;
        }
        int32_t count = Vfs_Read(piece, want, file);
        if (count < 0)
            return false;
        /* A stream learns that it is at the end only from the read that
         * finds nothing more (empty files, sizes that are a multiple of the
         * piece): that read ends the file, it is no failure. */
        if (count == 0)
            return Vfs_Eof(file);
        /* A short piece is accepted only if it reached the end. The last 904 bytes of a 5000-byte
           file pass because that read also hit the end. */
        if ((uint32_t)count < want && !Vfs_Eof(file))
            return false;
        piece[count] = '\0';
        if (!callback(context, piece, (uint32_t)count))
            return false;
        delivered += (uint32_t)count;
    }
}

bool Vfs_ReadInPlace(TQK_VfsFile *file, const char **data, uint32_t *count)
{
    /* The handle is a table row only when the embedded driver is the one installed, so its read
       entry is compared as well before the handle is used as such. */
    if (!file || !data || !count || file->drive != 0 || !g_drive.embedded || !Vfs_IsEnabled(0) ||
        g_drive.ops.read != VfsEmbedded_Ops()->read)
        return false;
    return VfsEmbedded_ReadInPlace(file, data, count);
}

bool Vfs_ReadToCallback(TQK_VfsFile *file, TQK_VfsChunkFn callback, void *context, uint32_t limit, uint32_t chunk)
{
    if (!file || !Vfs_IsEnabled(file->drive))
        return false;
    return Vfs_ReadChunks(file, callback, context, limit, chunk);
}

bool Vfs_WriteAdapter(void *file, const char *data, uint32_t count)
{
    return Vfs_Write(data, count, (TQK_VfsFile *)file);
}

bool Vfs_CopyData(TQK_VfsFile *destination, TQK_VfsFile *source, uint32_t limit)
{
    /* Without this check an empty source would report success for a null destination, since the
       writing callback would never be called. */
    if (!destination)
        return false;
    return Vfs_ReadChunks(source, Vfs_WriteAdapter, destination, limit, 0);
}

bool Vfs_Create(const char *path)
{
    TQK_VfsFile file;
    if (!Vfs_Open(path, &file, TQK_VFS_WRITE_UPDATE))
        return false;
    Vfs_Close(&file);
    return true;
}

bool Vfs_WriteFile(const char *path, const char *text)
{
    TQK_VfsFile file;
    if (!Vfs_Open(path, &file, TQK_VFS_WRITE_UPDATE))
        return false;
    /* The open has already emptied the file by now, so a null text returns false and leaves an
       empty file behind. */
    bool ok = Vfs_WriteString(text, &file);
    Vfs_Close(&file);
    return ok;
}

bool Vfs_Remove(const char *path)
{
    PathText translated;
    const TQK_VfsOps *ops = PathOps(path, &translated);
    return ops && ops->remove ? ops->remove(translated.text) : false;
}

bool Vfs_FileExists(const char *path)
{
    PathText translated;
    const TQK_VfsOps *ops = PathOps(path, &translated);
    return ops && ops->exists ? ops->exists(translated.text) : false;
}

bool Vfs_Rename(const char *oldPath, const char *newPath)
{
    PathText from;
    PathText to;
    const TQK_VfsOps *ops = PathOps(oldPath, &from);
    /* Both lookups return the address of the same drive table, so a difference means that the new
       path was turned down. Each path needs its own buffer because the driver gets both at once. */
    if (!ops || PathOps(newPath, &to) != ops || !ops->rename)
        return false;
    return ops->rename(from.text, to.text);
}

bool Vfs_OpenOrCreate(const char *path, TQK_VfsFile *file, int32_t mode)
{
    /* Existence is asked first because Vfs_Create opens with "wb+", which would empty a file that
       is already there. When creation fails, Vfs_Open is not reached, so the record is marked
       closed by hand. */
    if (!Vfs_FileExists(path) && !Vfs_Create(path)) {
        if (file) {
            file->drive = -1;
            file->handle = NULL;
        }
        return false;
    }
    return Vfs_Open(path, file, mode);
}

/* Directories */

bool Vfs_DirExists(const char *path)
{
    PathText translated;
    const TQK_VfsOps *ops = PathOps(path, &translated);
    return ops && ops->dirExists ? ops->dirExists(translated.text) : false;
}

bool Vfs_MakeDir(const char *path)
{
    PathText translated;
    const TQK_VfsOps *ops = PathOps(path, &translated);
    return ops && ops->makeDir ? ops->makeDir(translated.text) : false;
}

bool Vfs_RemoveDir(const char *path)
{
    PathText translated;
    const TQK_VfsOps *ops = PathOps(path, &translated);
    return ops && ops->removeDir ? ops->removeDir(translated.text) : false;
}

bool Vfs_MakePath(const char *path, bool isFile)
{
    /* A null path also leaves here with true, before its length is taken. */
    if (Vfs_FindDrive(path) != 0)
        return true;
    size_t length = strlen(path);
    if (length >= TQK_VFS_PATH_SIZE)
        return false;
    char prefix[TQK_VFS_PATH_SIZE];
    unsigned separators = 0;
    for (size_t i = 0; i < length; ++i) {
        /* Only separators are counted, and each from the second on ends a prefix. With '/' as
           separator, "/srv/web/a/b" gives "/srv", "/srv/web" and "/srv/web/a"; under the root
           "/srv/web" the first is passed over. The last component is left to the code after the
           loop. */
        if (path[i] != TQK_VFS_SEPARATOR || ++separators < 2)
            continue;
        memcpy(prefix, path, i);
        prefix[i] = '\0';
        /* Folders above the root are not the drive's to make. */
        if (Vfs_FindDrive(prefix) != 0)
            continue;
        /* Asking first keeps a folder that already exists from being taken for one that could not
           be made. */
        if (!Vfs_DirExists(prefix) && !Vfs_MakeDir(prefix))
            return false;
    }
    if (isFile)
        return true;
    return Vfs_DirExists(path) || Vfs_MakeDir(path);
}

bool Vfs_OpenCreatingPath(const char *path, TQK_VfsFile *file, int32_t mode)
{
    if (Vfs_FileExists(path))
        return Vfs_Open(path, file, mode);
    /* A folder that cannot be made shows up as the open's failure. */
    Vfs_MakePath(path, true);
    return Vfs_OpenOrCreate(path, file, mode);
}

bool Vfs_ForEachInDir(const char *path, const char *pattern, TQK_VfsDirFn callback, void *arg)
{
    if (!Vfs_DirExists(path))
        return false;
    PathText translated;
    const TQK_VfsOps *ops = PathOps(path, &translated);
    return ops && ops->forEachInDir ? ops->forEachInDir(translated.text, pattern, callback, arg) : false;
}

static bool RemoveTreeEntry(const TQK_VfsDirEntry *entry, void *arg)
{
    (void)arg;
    if (!entry || !entry->name || !entry->path)
        return false;
    /* Following ".." would remove the parent directory's contents, and "." would enter the same
       directory again without end. */
    if (strcmp(entry->name, ".") == 0 || strcmp(entry->name, "..") == 0)
        return true;
    /* Subdirectories go back through Vfs_RemoveTree, which calls this function for their entries.
       The entry's path passes the drive check and the path hook again, so it must begin with the
       root, and each level keeps another translated path on the stack. */
    if (Vfs_DirExists(entry->path))
        return Vfs_RemoveTree(entry->path);
    return Vfs_Remove(entry->path);
}

bool Vfs_RemoveTree(const char *path)
{
    /* The contents go first and the directory last. If the walk fails, the directory is kept, but
       entries removed until then stay removed. */
    if (!Vfs_ForEachInDir(path, "*", RemoveTreeEntry, NULL))
        return false;
    return Vfs_RemoveDir(path);
}

bool Vfs_PathOperation(const char *path)
{
    PathText translated;
    const TQK_VfsOps *ops = PathOps(path, &translated);
    return ops && ops->pathOperation ? ops->pathOperation(translated.text) : false;
}

bool Vfs_FillText(int32_t drive, char *buffer, uint32_t size)
{
    if (!Vfs_IsEnabled(drive) || !buffer || size == 0 || !g_drive.ops.fillText)
        return false;
    if (!g_drive.ops.fillText(buffer, size))
        return false;
    if (g_drive.ops.textHook) {
        TQK_StrBuf text;
        StrBuf_Attach(&text, buffer, size);
        g_drive.ops.textHook(&text);
    }
    return true;
}

bool Vfs_Exists(const char *path)
{
    TQK_VfsFile file;
    /* This goes through the driver's open, so it tells whether the file can be opened for reading,
       while Vfs_FileExists asks the driver's exists entry. */
    if (!Vfs_Open(path, &file, TQK_VFS_READ))
        return false;
    Vfs_Close(&file);
    return true;
}

const TQK_VfsEmbeddedFile *Vfs_EmbeddedTable(void)
{
    return g_drive.embedded;
}
