/* Times request and reply round trips over loopback TCP, with one thread and one kept-open socket
   per session. PlainHttp_RunSessions starts the threads, waits until each has tried to connect,
   then starts the clock and releases them together through two shared atomics. Each thread repeats
   PlainHttp_Exchange on its socket and writes its timings into its own slice of the caller's
   array, so no lock is needed. The threads are joined before their states are read and freed. */
#define _POSIX_C_SOURCE 200809L
#include "bench/plainhttpclient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sched.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

/* Seconds on the monotonic clock, which setting the system time does not move; only the difference
   between two calls has a meaning. */
static double Now(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

int PlainHttp_Connect(unsigned short port)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    struct sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, (struct sockaddr *)&address, sizeof address) != 0) {
        close(fd);
        return -1;
    }
    /* Without this a small write may be held back until earlier data is acknowledged, which would
       add waiting to the measured latency. */
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

long PlainHttp_Exchange(int fd, const char *request, const char *endMarker)
{
    const size_t length = strlen(request);
    size_t sent = 0;
    while (sent < length) {
        const ssize_t n = write(fd, request + sent, length - sent);
        if (n <= 0)
            return -1;
        sent += (size_t)n;
    }
    const size_t markerLength = strlen(endMarker);
    /* Holds up to 63 received bytes and a terminator, so a marker longer than 63 bytes can never
       match. */
    char tail[64] = {0};
    size_t tailLength = 0;
    long total = 0;
    char buffer[65536];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0)
            return -1;
        total += n;
        /* Keep the last bytes so a marker split across reads is seen. */
        for (ssize_t i = 0; i < n; ++i) {
            if (tailLength == sizeof tail - 1) {
                memmove(tail, tail + 1, tailLength - 1);
                --tailLength;
            }
            tail[tailLength++] = buffer[i];
        }
        tail[tailLength] = '\0';
        /* Checked once per read, against the very end of what has arrived: a marker followed by
           more bytes in the same read does not end the reply. */
        if (tailLength >= markerLength && strcmp(tail + tailLength - markerLength, endMarker) == 0)
            return total;
    }
}

void PlainHttp_Close(int fd)
{
    if (fd >= 0)
        close(fd);
}

typedef struct {
    unsigned short port;
    int count;
    const char *request;
    const char *endMarker;
    double *latencies;
    int failed;
    atomic_int *ready; /* sessions connected (or failed to) */
    atomic_int *go;    /* set once the clock has started */
} TSession;

static void *RunSession(void *argument)
{
    TSession *session = (TSession *)argument;
    const int fd = PlainHttp_Connect(session->port);
    /* Counted even when the connect failed, or the starter would wait forever for this session. */
    atomic_fetch_add(session->ready, 1);
    while (!atomic_load(session->go))
        sched_yield();
    if (fd < 0) {
        session->failed = 1;
        return NULL;
    }
    for (int i = 0; i < session->count; ++i) {
        const double start = Now();
        /* A failure ends the session and leaves its remaining latency slots unwritten. */
        if (PlainHttp_Exchange(fd, session->request, session->endMarker) < 0) {
            session->failed = 1;
            break;
        }
        session->latencies[i] = (Now() - start) * 1e6;
    }
    PlainHttp_Close(fd);
    return NULL;
}

double PlainHttp_RunSessions(const unsigned short *ports, int sessions, int perSession, const char *request,
                             const char *endMarker, double *latencies)
{
    pthread_t *threads = calloc((size_t)sessions, sizeof *threads);
    TSession *states = calloc((size_t)sessions, sizeof *states);
    if (!threads || !states) {
        free(threads);
        free(states);
        return -1;
    }
    atomic_int ready = 0;
    atomic_int go = 0;
    for (int i = 0; i < sessions; ++i) {
        states[i].port = ports[i];
        states[i].count = perSession;
        states[i].request = request;
        states[i].endMarker = endMarker;
        /* With perSession 100, session 2 writes to indexes 200 to 299. */
        states[i].latencies = latencies + (size_t)i * (size_t)perSession;
        states[i].ready = &ready;
        states[i].go = &go;
        pthread_create(&threads[i], NULL, RunSession, &states[i]);
    }
    while (atomic_load(&ready) < sessions)
        sched_yield();
    const double start = Now();
    atomic_store(&go, 1);
    int failed = 0;
    for (int i = 0; i < sessions; ++i) {
        pthread_join(threads[i], NULL);
        failed |= states[i].failed;
    }
    const double elapsed = Now() - start;
    free(threads);
    free(states);
    return failed ? -1 : elapsed;
}
