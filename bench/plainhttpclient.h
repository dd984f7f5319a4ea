/* Plain HTTP client: the reference the device-client benchmarks measure against.
 *
 * Blocking POSIX sockets, keep-alive, one request at a time per socket: it
 * writes a request and reads until the reply's end marker (the closing page
 * element, or the last chunk of a data reply). No parsing beyond that, no
 * event loop, no locks: the least a client must do for the same exchange. */
#ifndef QV_BENCH_PLAINHTTPCLIENT_H
#define QV_BENCH_PLAINHTTPCLIENT_H

#ifdef __cplusplus
extern "C" {
#endif

/* Connects to 127.0.0.1:port; -1 on failure. */
int PlainHttp_Connect(unsigned short port);
/* Writes the request and reads until endMarker ends the bytes received.
 * Returns the bytes of the reply, -1 on failure. */
long PlainHttp_Exchange(int fd, const char *request, const char *endMarker);
void PlainHttp_Close(int fd);

/* sessions threads, each on its own socket to ports[i], each sending
 * perSession requests; every exchange's latency in microseconds goes to
 * latencies[i * perSession + n]. The clock starts once every thread has
 * connected and stops when the last one ends: the wall time of the
 * exchanges alone, in seconds, or a negative value when a session failed. */
double PlainHttp_RunSessions(const unsigned short *ports, int sessions, int perSession, const char *request,
                             const char *endMarker, double *latencies);

#ifdef __cplusplus
}
#endif

#endif
