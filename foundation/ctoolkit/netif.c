/* netif: forwarders to the installed socket-operations table. */
#include "foundation/ctoolkit/netif.h"

#include <string.h>

/* Written once at start-up and read by every network thread afterwards;
 * atomic so a test that swaps tables between cases stays well defined. */
static const TQK_NetIfOps *g_ops;

static const TQK_NetIfOps *Ops(void)
{
    /* Pairs with the release store in NetIf_SetOps: a thread that sees the pointer also sees the
       table entries written before it was installed. The result is NULL until then, which is why
       the forwarders test it. */
    return __atomic_load_n(&g_ops, __ATOMIC_ACQUIRE);
}

void NetIf_SetOps(const TQK_NetIfOps *ops)
{
    /* Stores the pointer only, so the entries must be filled in before this call. */
    __atomic_store_n(&g_ops, ops, __ATOMIC_RELEASE);
}

const TQK_NetIfOps *NetIf_GetOps(void)
{
    return Ops();
}

/* The table that serves the handle: its own, or the installed one. */
static const TQK_NetIfOps *OpsOf(const TQK_NetHandle *handle)
{
    /* A null handle also gets the installed table, so the operation behind a forwarder can receive
       that null. */
    return handle && handle->ops ? handle->ops : Ops();
}

/* Table and address record */

/* strlen that looks at no more than max + 1 characters. */
static size_t BoundedLength(const char *text, size_t max)
{
    /* A text that is too long gives max + 1, not its real length; callers detect it by comparing
       with max. A 60-character host with max 49 gives 50. */
    size_t length = 0;
    while (length <= max && text[length] != '\0')
        ++length;
    return length;
}

void NetIf_SetAddressIp(TQK_NetAddress *address, uint32_t ipv4, uint16_t port)
{
    if (!address)
        return;
    address->ipv4 = ipv4;
    address->port = port;
    address->host[0] = '\0';
    /* Only this bit is added and the others stay, so flags must hold a defined value beforehand.
       Address 0 gets the bit too, yet NetIf_AddressHasIp still answers false for it. */
    address->flags |= TQK_NET_IPV4_VALID;
}

bool NetIf_SetAddressHost(TQK_NetAddress *address, const char *host, uint16_t port)
{
    if (!address)
        return false;
    /* Cleared before the host is checked, so a refused host leaves no earlier address behind. An
       empty host returns true, but the record is then not valid. */
    address->ipv4 = 0;
    address->flags &= (uint8_t)~TQK_NET_IPV4_VALID;
    address->port = port;
    address->host[0] = '\0';
    if (!host)
        return false;
    size_t length = BoundedLength(host, TQK_NET_HOST_MAX);
    if (length > TQK_NET_HOST_MAX)
        return false;
    memcpy(address->host, host, length);
    address->host[length] = '\0';
    return true;
}

bool NetIf_AddressHasIp(const TQK_NetAddress *address)
{
    return address && (address->flags & TQK_NET_IPV4_VALID) && address->ipv4 != 0;
}

bool NetIf_AddressHasHost(const TQK_NetAddress *address)
{
    return address && address->host[0] != '\0';
}

bool NetIf_AddressIsValid(const TQK_NetAddress *address)
{
    return NetIf_AddressHasIp(address) || NetIf_AddressHasHost(address);
}

void NetIf_SetAbort(TQK_NetHandle *handle)
{
    /* An atomic OR, because the owner may be setting the encrypted bit at the same moment and a
       plain read and write could lose one of the two. Within these functions only NetIf_Create
       clears the bit again. */
    if (handle)
        __atomic_fetch_or(&handle->flags, (uint8_t)TQK_NET_ABORT, __ATOMIC_SEQ_CST);
}

bool NetIf_IsAborted(const TQK_NetHandle *handle)
{
    return handle && (__atomic_load_n(&handle->flags, __ATOMIC_SEQ_CST) & TQK_NET_ABORT) != 0;
}

/* Forwarders */

bool NetIf_Create(TQK_NetHandle **out, int32_t tls)
{
    const TQK_NetIfOps *ops = Ops();
    if (!out || !ops || !ops->create)
        return false;
    /* A create that reports success without delivering a handle counts as a failure; the next
       lines dereference it. */
    if (!ops->create(out, tls) || !*out)
        return false;
    __atomic_store_n(&(*out)->flags, (uint8_t)0, __ATOMIC_SEQ_CST);
    (*out)->tls = tls;
    return true;
}

bool NetIf_Destroy(TQK_NetHandle *handle)
{
    /* The table is looked up before the call, since the handle is gone once destroy has released
       it. */
    const TQK_NetIfOps *ops = OpsOf(handle);
    return ops && ops->destroy ? ops->destroy(handle) : false;
}

int32_t NetIf_Read(TQK_NetHandle *handle, void *dst, int32_t maximum, int32_t timeoutMs)
{
    const TQK_NetIfOps *ops = OpsOf(handle);
    /* The abort bit is not tested here or in NetIf_Write; noticing it is left to the operation in
       the table. */
    return ops && ops->read ? ops->read(handle, dst, maximum, timeoutMs) : TQK_NET_NO_READ;
}

bool NetIf_Write(TQK_NetHandle *handle, const void *data, uint32_t count)
{
    const TQK_NetIfOps *ops = OpsOf(handle);
    return ops && ops->write ? ops->write(handle, data, count) : false;
}

bool NetIf_WriteString(TQK_NetHandle *handle, const char *text)
{
    if (!text)
        return false;
    /* An empty text still reaches the write operation, with count 0. */
    return NetIf_Write(handle, text, (uint32_t)strlen(text));
}

bool NetIf_CheckNetwork(TQK_NetHandle *handle, int32_t arg)
{
    const TQK_NetIfOps *ops = OpsOf(handle);
    return ops && ops->checkNetwork ? ops->checkNetwork(handle, arg) : false;
}

bool NetIf_Connect(TQK_NetHandle *handle, const TQK_NetAddress *address)
{
    const TQK_NetIfOps *ops = OpsOf(handle);
    return ops && ops->connect ? ops->connect(handle, address) : false;
}

bool NetIf_Close(TQK_NetHandle *handle, int32_t arg)
{
    const TQK_NetIfOps *ops = OpsOf(handle);
    return ops && ops->close ? ops->close(handle, arg) : false;
}

int32_t NetIf_Reserved7(void)
{
    const TQK_NetIfOps *ops = Ops();
    return ops && ops->reserved7 ? ops->reserved7() : 0;
}

int32_t NetIf_Reserved8(void)
{
    const TQK_NetIfOps *ops = Ops();
    return ops && ops->reserved8 ? ops->reserved8() : 0;
}

bool NetIf_StartTls(TQK_NetHandle *handle, const TQK_NetAddress *address)
{
    const TQK_NetIfOps *ops = OpsOf(handle);
    if (!ops || !ops->startTls || !ops->startTls(handle, address))
        return false;
    /* Set only after the operation succeeded. The atomic OR keeps an abort that another thread
       requested while TLS was being started. */
    if (handle)
        __atomic_fetch_or(&handle->flags, (uint8_t)TQK_NET_ENCRYPTED, __ATOMIC_SEQ_CST);
    return true;
}

bool NetIf_Resolve(TQK_NetHandle *handle, TQK_NetAddress *address)
{
    if (!address)
        return false;
    /* Zero-filled so the parser never sees stale text after the host. */
    char literal[16] = {0};
    size_t length = BoundedLength(address->host, sizeof literal - 1);
    if (length > sizeof literal - 1)
        length = sizeof literal - 1;
    memcpy(literal, address->host, length);

    TQK_StrBuf text;
    StrBuf_Attach(&text, literal, sizeof literal);
    uint32_t ipv4 = 0;
    bool ok;
    if (StrBuf_ParseIpv4(&text, &ipv4)) {
        address->ipv4 = ipv4;
        ok = true;
    } else {
        const TQK_NetIfOps *ops = OpsOf(handle);
        ok = ops && ops->resolve ? ops->resolve(handle, address) : false;
    }
    /* Updated both ways, so a failed lookup also removes a valid bit left from an earlier address. */
    if (ok)
        address->flags |= TQK_NET_IPV4_VALID;
    else
        address->flags &= (uint8_t)~TQK_NET_IPV4_VALID;
    return ok;
}

/* Buffered input and output */

int NetIf_WriteAdapter(const char *data, uint32_t count, void *handle, int last)
{
    (void)last;
    /* The marker for the last block changes nothing, as each block goes straight to the write
       operation. */
    return NetIf_Write((TQK_NetHandle *)handle, data, count) ? 1 : 0;
}

int32_t NetIf_ReadAdapter(char *dst, uint32_t maximum, void *handle, int32_t timeoutMs)
{
    /* The read operation takes a signed count; without this cap a maximum above 2147483647 would
       turn negative. */
    int32_t bounded = maximum > INT32_MAX ? INT32_MAX : (int32_t)maximum;
    return NetIf_Read((TQK_NetHandle *)handle, dst, bounded, timeoutMs);
}

bool NetIf_WriteBuffered(TQK_NetHandle *handle, TQK_StrBuf *buffer, const void *data, uint32_t count)
{
    /* Bytes that do not fill a block stay in the buffer, so a sequence of writes has to end with a
       call of count 0. */
    return StrBuf_WriteThrough(buffer, data, count, NetIf_WriteAdapter, handle);
}

bool NetIf_WriteStringBuffered(TQK_NetHandle *handle, TQK_StrBuf *buffer, const char *text)
{
    /* A null or empty text gives length 0, which sends what the buffer holds instead of appending
       nothing. */
    uint32_t length = text ? (uint32_t)strlen(text) : 0;
    return StrBuf_WriteThrough(buffer, text, length, NetIf_WriteAdapter, handle);
}

int32_t NetIf_Fill(TQK_NetHandle *handle, TQK_StrBuf *buffer, uint32_t drop, int32_t timeoutMs, uint32_t maxRead)
{
    /* The time-out travels as the callback's argument and comes back as the last parameter of
       NetIf_ReadAdapter. */
    return StrBuf_Fill(buffer, drop, timeoutMs, maxRead, NetIf_ReadAdapter, handle);
}

bool NetIf_ReadLine(TQK_NetHandle *handle, TQK_StrBuf *buffer, int32_t timeoutMs)
{
    return StrBuf_ReadLine(buffer, timeoutMs, NetIf_ReadAdapter, handle);
}
