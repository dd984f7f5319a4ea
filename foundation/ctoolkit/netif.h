/* netif: the toolkit's socket operations, reached through one installed table.
 *
 * The HTTP engine and the SMTP client never touch a socket API: they call the
 * NetIf_ forwarders, which pass each call to the process-wide TQK_NetIfOps
 * table that the program installs once at start-up, before any network use
 * (the server installs the Qt back-end, foundation/qtnetops.h). Any slot of
 * the table may be empty; its forwarder then returns the failure value and
 * logs nothing. The buffered forms stream through a caller's TQK_StrBuf.
 *
 * Nothing here allocates (the back-end's create does), blocks by itself or
 * takes a lock. A handle is used by one thread; the only field another
 * thread may write is the abort bit, through NetIf_SetAbort.
 */
#ifndef QV_FOUNDATION_CTOOLKIT_NETIF_H
#define QV_FOUNDATION_CTOOLKIT_NETIF_H

#include <stdbool.h>
#include <stdint.h>

#include "foundation/ctoolkit/strbuf.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Read results of 0 or less (slot 2, NetIf_Read, NetIf_Fill). */
#define TQK_NET_NO_READ (-1)     /* no read operation installed */
#define TQK_NET_ABORTED (-9997)  /* the handle's abort bit was set */
#define TQK_NET_TIMEOUT (-9998)  /* nothing arrived in time, or the peer closed */

/* TQK_NetHandle.flags */
#define TQK_NET_ENCRYPTED 0x01u /* set by a successful NetIf_StartTls */
#define TQK_NET_ABORT 0x02u     /* set by another thread to stop blocked I/O */

/* TQK_NetAddress.flags */
#define TQK_NET_IPV4_VALID 0x01u

/* Longest host name the address record holds (plus its NUL). */
#define TQK_NET_HOST_MAX 49

struct TQK_NetIfOps;

/* One connection. The web server embeds this record around the socket of
 * an accepted connection (tls 1, flags 0) instead of calling NetIf_Create,
 * with a table of its own for that socket. */
typedef struct TQK_NetHandle {
    void *socket;     /* the back-end's socket object */
    int32_t reserved;
    int32_t tls;      /* nonzero: the socket can start TLS */
    uint8_t flags;    /* TQK_NET_ENCRYPTED, TQK_NET_ABORT; abort is atomic */
    /* NULL: the installed table serves the handle; else this one does */
    const struct TQK_NetIfOps *ops;
} TQK_NetHandle;

typedef struct TQK_NetAddress {
    uint32_t ipv4; /* first dotted number in the high byte */
    uint16_t port;
    char host[TQK_NET_HOST_MAX + 1];
    uint8_t flags; /* TQK_NET_IPV4_VALID */
} TQK_NetAddress;

/* The socket-operations table, in slot order 0 to 10. */
typedef struct TQK_NetIfOps {
    /* 0: makes a new handle in *out; tls asks for a socket that can start TLS */
    bool (*create)(TQK_NetHandle **out, int32_t tls);
    /* 1: releases the socket and the handle */
    bool (*destroy)(TQK_NetHandle *handle);
    /* 2: stores at most maximum bytes; their number, or a code of 0 or less */
    int32_t (*read)(TQK_NetHandle *handle, void *dst, int32_t maximum, int32_t timeoutMs);
    /* 3: true when all count bytes were accepted (they may leave later) */
    bool (*write)(TQK_NetHandle *handle, const void *data, uint32_t count);
    /* 4: true when the network is usable */
    bool (*checkNetwork)(TQK_NetHandle *handle, int32_t arg);
    /* 5: true when connected */
    bool (*connect)(TQK_NetHandle *handle, const TQK_NetAddress *address);
    /* 6: argument: the SMTP client passes 1 after a failure, 0 after success */
    bool (*close)(TQK_NetHandle *handle, int32_t arg);
    /* 7, 8: reserved; nothing calls them */
    int32_t (*reserved7)(void);
    int32_t (*reserved8)(void);
    /* 9: host-name lookup; true when address->ipv4 now holds an IPv4 value */
    bool (*resolve)(TQK_NetHandle *handle, TQK_NetAddress *address);
    /* 10: client TLS on the connected socket; true when encrypted */
    bool (*startTls)(TQK_NetHandle *handle, const TQK_NetAddress *address);
} TQK_NetIfOps;

/* Table and address record */

/* Installs the process-wide table (the caller keeps it alive); NULL removes it. */
void NetIf_SetOps(const TQK_NetIfOps *ops);
const TQK_NetIfOps *NetIf_GetOps(void);
/* ipv4 and port, the valid bit set, host emptied. */
void NetIf_SetAddressIp(TQK_NetAddress *address, uint32_t ipv4, uint16_t port);
/* Clears ipv4 and its valid bit, sets port and copies host. A host that is
 * NULL or longer than TQK_NET_HOST_MAX characters is refused: the result is
 * false and the host text stays empty, so the record is not valid (a cut
 * name would reach a different machine). */
bool NetIf_SetAddressHost(TQK_NetAddress *address, const char *host, uint16_t port);
/* The record exists, its valid bit is set and ipv4 is not 0. */
bool NetIf_AddressHasIp(const TQK_NetAddress *address);
/* The record exists and host is not empty. */
bool NetIf_AddressHasHost(const TQK_NetAddress *address);
bool NetIf_AddressIsValid(const TQK_NetAddress *address);

/* Abort bit: set from any thread to make the owner's blocked read or next
 * write give up (read answers TQK_NET_ABORTED within one 100 ms slice). */
void NetIf_SetAbort(TQK_NetHandle *handle);
bool NetIf_IsAborted(const TQK_NetHandle *handle);

/* Forwarders (the failure value when the table or the slot is empty) */

/* On success clears the new handle's encrypted and abort bits and stores tls. */
bool NetIf_Create(TQK_NetHandle **out, int32_t tls);
bool NetIf_Destroy(TQK_NetHandle *handle);
/* -1 without a read operation. */
int32_t NetIf_Read(TQK_NetHandle *handle, void *dst, int32_t maximum, int32_t timeoutMs);
bool NetIf_Write(TQK_NetHandle *handle, const void *data, uint32_t count);
/* Writes the text without its NUL. */
bool NetIf_WriteString(TQK_NetHandle *handle, const char *text);
bool NetIf_CheckNetwork(TQK_NetHandle *handle, int32_t arg);
bool NetIf_Connect(TQK_NetHandle *handle, const TQK_NetAddress *address);
bool NetIf_Close(TQK_NetHandle *handle, int32_t arg);
/* Slots 7 and 8; 0 when empty. */
int32_t NetIf_Reserved7(void);
int32_t NetIf_Reserved8(void);
/* On success sets the handle's encrypted bit. */
bool NetIf_StartTls(TQK_NetHandle *handle, const TQK_NetAddress *address);
/* A host text that begins with a dotted IPv4 address is taken as that
 * address without calling slot 9; any other host goes to slot 9. The valid
 * bit is set to the result. */
bool NetIf_Resolve(TQK_NetHandle *handle, TQK_NetAddress *address);

/* Buffered input and output over TQK_StrBuf */

/* Flush callback for StrBuf_WriteThrough; ctx is the handle. */
int NetIf_WriteAdapter(const char *data, uint32_t count, void *handle, int last);
/* Read callback for StrBuf_Fill and StrBuf_ReadLine; ctx is the handle and
 * arg the time-out in milliseconds; -1 without a read operation. */
int32_t NetIf_ReadAdapter(char *dst, uint32_t maximum, void *handle, int32_t timeoutMs);
/* Append bytes (or a text) to buffer, sending every full block; count 0
 * sends what is left in the buffer. False when a socket write fails. */
bool NetIf_WriteBuffered(TQK_NetHandle *handle, TQK_StrBuf *buffer, const void *data, uint32_t count);
bool NetIf_WriteStringBuffered(TQK_NetHandle *handle, TQK_StrBuf *buffer, const char *text);
/* StrBuf_Fill over the socket: the buffered length, the read's code when it
 * is 0 or less, TQK_STRBUF_FULL when the buffer has no room. */
int32_t NetIf_Fill(TQK_NetHandle *handle, TQK_StrBuf *buffer, uint32_t drop, int32_t timeoutMs, uint32_t maxRead);
/* StrBuf_ReadLine over the socket; the time-out applies to each read. */
bool NetIf_ReadLine(TQK_NetHandle *handle, TQK_StrBuf *buffer, int32_t timeoutMs);

#ifdef __cplusplus
}
#endif

#endif /* QV_FOUNDATION_CTOOLKIT_NETIF_H */
