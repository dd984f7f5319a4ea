// qtnetops - the Qt back-end of the toolkit's socket-operations table.
//
// The server installs it once while its server object is built, before any
// listener or e-mail sender starts (InstallQtNetOps); from then on the HTTP
// engine and the SMTP client reach QTcpSocket, QSslSocket and QHostInfo
// through the NetIf_ forwarders of foundation/ctoolkit/netif.h. Every
// operation blocks the calling thread with Qt's waitFor... calls, so it works
// on threads without an event loop (web client threads, the notification
// worker). A handle and its socket belong to the thread that uses them; only
// the abort bit is touched from elsewhere.
#pragma once

#include "foundation/ctoolkit/netif.h"

class QTcpSocket;

namespace Quorvel {

/** A writer gives up when no byte has moved towards the peer for this long
 *  (60 s), unless the socket was given a time of its own. */
constexpr int kWriteGiveUpMs = 60000;

/** The give-up time of writes on this socket (ms greater than 0). */
void SetWriteGiveUpTime(QTcpSocket *socket, int ms);

/** Every later wait of the handle's socket (connect, handshake, read,
 *  write, close) ends at the latest ms from now, whatever the peer sends
 *  or takes meanwhile a byte at a time; a write or close still waiting
 *  then resets the connection. */
void SetExchangeDeadline(TQK_NetHandle *handle, int ms);

/** Ends the connection with a reset (no orderly close), dropping whatever
 *  is still queued for the peer, so the peer can tell that what it got is
 *  cut short. */
void ResetConnection(QTcpSocket *socket);

/** Waits until the peer has acknowledged every byte written to the handle's
 *  socket. Progress is measured at the socket: bytes the kernel takes from
 *  Qt's buffers or the peer acknowledges. After the socket's give-up time
 *  without progress the connection is reset (ResetConnection). False then,
 *  or when the handle is aborted or the connection gone. */
bool FlushToPeer(TQK_NetHandle *handle);

/** Slot 0: a new handle with a QSslSocket when tls is set, else a
 *  QTcpSocket, both without parent. */
bool QtNetCreate(TQK_NetHandle **out, int32_t tls);

/** Slot 1: deletes the socket at once (the caller's thread may have no event
 *  loop to run a deferred delete) and frees the handle. */
bool QtNetDestroy(TQK_NetHandle *handle);

/** Slot 2: waits for data in slices of at most 100 ms up to timeoutMs (a
 *  negative time-out counts as 0) and stores up to maximum bytes. Returns
 *  their number; TQK_NET_ABORTED after disconnecting when the abort bit is
 *  set; TQK_NET_TIMEOUT when nothing came in time or the peer has closed
 *  (promptly then, without waiting out the time-out); 0 at once for a
 *  maximum below 1. */
int32_t QtNetRead(TQK_NetHandle *handle, void *dst, int32_t maximum, int32_t timeoutMs);

/** Slot 3: hands the bytes to the socket and pushes out what the network
 *  takes. Once more than 1 MiB waits in Qt's buffers it waits for the peer
 *  to take some: when no byte has moved towards the peer for the socket's
 *  give-up time (kWriteGiveUpMs unless set), the connection is reset and
 *  the write fails. False also when the abort bit is set (after
 *  disconnecting) or the socket did not take every byte. */
bool QtNetWrite(TQK_NetHandle *handle, const void *data, uint32_t count);

/** Slot 4: always true. */
bool QtNetCheckNetwork(TQK_NetHandle *handle, int32_t arg);

/** Slot 5: connects to the host text, or to the dotted IPv4 value when there
 *  is none, waiting at most 5000 ms. */
bool QtNetConnect(TQK_NetHandle *handle, const TQK_NetAddress *address);

/** Slot 6: sends what is still pending (at most 5000 ms in all, however the
 *  peer takes it), then disconnects a TLS socket and waits up to 5000 ms
 *  for the disconnection, or closes a plain one. Within the exchange
 *  deadline, when one is set. */
bool QtNetClose(TQK_NetHandle *handle, int32_t arg);

/** Slot 9: blocking host lookup of address->host; stores the first IPv4
 *  address found. False when the name has no IPv4 address. */
bool QtNetResolve(TQK_NetHandle *handle, TQK_NetAddress *address);

/** Slot 10: client TLS handshake (5000 ms) with Qt's peer verification
 *  against the host name the socket connected to. On failure writes one
 *  debug line "SSL Error: " with the socket's error text. */
bool QtNetStartTls(TQK_NetHandle *handle, const TQK_NetAddress *address);

/** Installs the table above (slots 7 and 8 empty) with NetIf_SetOps; true. */
bool InstallQtNetOps();

} // namespace Quorvel
