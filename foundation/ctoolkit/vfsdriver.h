/* vfsdriver - what the drive and its two drivers share inside the file
 * layer. Not for callers of the file layer: they use vfs.h. */
#ifndef QV_CTOOLKIT_VFSDRIVER_H
#define QV_CTOOLKIT_VFSDRIVER_H

#include "foundation/ctoolkit/vfs.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The stdio driver's table (vfs_stdio.c). */
const TQK_VfsOps *VfsStdio_Ops(void);
/* The embedded driver's table (vfs_embedded.c). */
const TQK_VfsOps *VfsEmbedded_Ops(void);
/* The embedded driver's in-place read (see Vfs_ReadInPlace). */
bool VfsEmbedded_ReadInPlace(TQK_VfsFile *file, const char **data, uint32_t *count);
/* The embedded-file table of the mounted drive; NULL when none. */
const TQK_VfsEmbeddedFile *Vfs_EmbeddedTable(void);

#ifdef __cplusplus
}
#endif

#endif
