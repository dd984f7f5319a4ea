/* qv_service_stub: stands in for the server program under a service manager.
 *
 * Environment:
 *   QVS_STUB_RECORD       file to append one line to at start: the pid and
 *                         the arguments, separated by blanks
 *   QVS_STUB_STOP_DELAY_MS  how long to keep running after SIGTERM (0)
 *   QVS_STUB_IGNORE_TERM  when "1", SIGTERM does not end it (SIGKILL does)
 */
#define _POSIX_C_SOURCE 200809L
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static volatile sig_atomic_t g_stop = 0;

static void OnTerm(int signo)
{
    (void)signo;
    g_stop = 1;
}

static void SleepMs(long ms)
{
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

int main(int argc, char **argv)
{
    const char *record = getenv("QVS_STUB_RECORD");
    const char *delay = getenv("QVS_STUB_STOP_DELAY_MS");
    const char *ignore = getenv("QVS_STUB_IGNORE_TERM");
    const long delayMs = delay ? atol(delay) : 0;
    const int ignoreTerm = ignore && strcmp(ignore, "1") == 0;

    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = OnTerm;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, NULL);

    if (record) {
        FILE *f = fopen(record, "a");
        if (f) {
            fprintf(f, "%ld", (long)getpid());
            for (int i = 1; i < argc; ++i)
                fprintf(f, " %s", argv[i]);
            fputc('\n', f);
            fclose(f);
        }
    }
    for (;;) {
        while (!g_stop)
            SleepMs(10);
        if (!ignoreTerm)
            break;
        g_stop = 0;
    }
    SleepMs(delayMs);
    return 0;
}
