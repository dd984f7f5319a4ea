// Planted cases for the unit programs' guard (unitguard.cpp), built as a
// unit program of its own but never run by CTest directly:
// test_unitguard.py runs each case and reads whether the guard failed it.
// Every case of the suites Thread, Socket and Child starts what its name
// says and must fail; every case of Allowed must pass.
#include "tests/support/waituntil.h"

#include <QCoreApplication>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryFile>
#include <QThread>
#include <QThreadPool>
#include <QTimer>

#include <gtest/gtest.h>

#include <aio.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <thread>

namespace {

void *Nothing(void *)
{
    return nullptr;
}

void Reap(pid_t pid)
{
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
}

// Started while the program loads, before any test: not a test's.
const bool g_startedAtLoad = [] {
    std::thread([] {}).join();
    return true;
}();

// Started while the application object is made: not a test's either.
bool g_startedWithTheApplication = false;

void StartAThreadWithTheApplication()
{
    std::thread([] {}).join();
    g_startedWithTheApplication = true;
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(StartAThreadWithTheApplication)

TEST(Thread, StdThread)
{
    std::thread([] {}).join();
}

TEST(Thread, PthreadCreate)
{
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, nullptr, Nothing, nullptr), 0);
    pthread_join(thread, nullptr);
}

TEST(Thread, QThread)
{
    QThread *thread = QThread::create([] {});
    thread->start();
    thread->wait();
    delete thread;
}

TEST(Thread, QThreadPool)
{
    QThreadPool pool;
    pool.start([] {});
    pool.waitForDone();
}

void NoTick(sigval)
{
}

// The C library starts a timer's helper thread through its own inner call
// (no pthread_create is seen), and keeps it for the life of the process.
TEST(Thread, TimerCreateSigevThread)
{
    sigevent notify{};
    notify.sigev_notify = SIGEV_THREAD;
    notify.sigev_notify_function = NoTick;
    timer_t timer{};
    ASSERT_EQ(::timer_create(CLOCK_MONOTONIC, &notify, &timer), 0);
    ::timer_delete(timer);
}

// POSIX aio's worker thread, also started by the C library's inner call,
// kept here past the test's end by a long idle time.
TEST(Thread, PosixAio)
{
    aioinit keep{};
    keep.aio_threads = 1;
    keep.aio_num = 1;
    keep.aio_idle_time = 3600;
    ::aio_init(&keep);
    QTemporaryFile file;
    ASSERT_TRUE(file.open());
    char byte = 'x';
    aiocb write{};
    write.aio_fildes = file.handle();
    write.aio_buf = &byte;
    write.aio_nbytes = 1;
    ASSERT_EQ(::aio_write(&write), 0);
    const aiocb *const waiting[] = {&write};
    while (::aio_error(&write) == EINPROGRESS)
        ::aio_suspend(waiting, 1, nullptr);
    EXPECT_EQ(::aio_return(&write), 1);
}

class ThreadInSuiteSetUp : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { std::thread([] {}).join(); }
};

TEST_F(ThreadInSuiteSetUp, Plain)
{
}

TEST(Socket, Socket)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    ::close(fd);
}

TEST(Socket, Socketpair)
{
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    ::close(fds[0]);
    ::close(fds[1]);
}

// A socket opened past the interposed calls, as the C library's own
// (syslog's, getifaddrs') are, and left open.
TEST(Socket, RawSocketCallLeftOpen)
{
    ASSERT_GE(::syscall(SYS_socket, AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0), 0);
}

TEST(Socket, QTcpServer)
{
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost));
}

TEST(Child, Fork)
{
    const pid_t pid = ::fork();
    if (pid == 0)
        ::_exit(0);
    Reap(pid);
}

TEST(Child, Vfork)
{
    const pid_t pid = ::vfork();
    if (pid == 0)
        ::_exit(0);
    Reap(pid);
}

TEST(Child, PosixSpawnp)
{
    pid_t pid = -1;
    char *argv[] = {const_cast<char *>("true"), nullptr};
    ASSERT_EQ(::posix_spawnp(&pid, "true", nullptr, nullptr, argv, environ), 0);
    Reap(pid);
}

TEST(Child, System)
{
    EXPECT_EQ(std::system("true"), 0);
}

TEST(Child, Popen)
{
    FILE *pipe = ::popen("true", "r");
    ASSERT_NE(pipe, nullptr);
    ::pclose(pipe);
}

TEST(Child, QProcess)
{
    EXPECT_EQ(QProcess::execute(QStringLiteral("true"), {}), 0);
}

// A child of a raw system call, which no interposed call sees.
TEST(Child, RawClone)
{
    const long pid = ::syscall(SYS_clone, SIGCHLD, nullptr, nullptr, nullptr, nullptr);
    if (pid == 0)
        ::_exit(0);
    Reap(pid_t(pid));
}

// A child left running: the test that started it fails, the one during
// which it ends and is reaped does not.
pid_t g_leftRunning = 0;
int g_toTheChildLeft = -1;

TEST(Child, ForkLeftRunning)
{
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    g_leftRunning = ::fork();
    if (g_leftRunning == 0) {
        char byte;
        ::close(fds[1]);
        while (::read(fds[0], &byte, 1) > 0) {
        }
        ::_exit(0);
    }
    ::close(fds[0]);
    g_toTheChildLeft = fds[1];
}

// An exec in the test program itself would replace it: it is refused.
TEST(Child, ExecvInTheTestProgram)
{
    char *argv[] = {const_cast<char *>("true"), nullptr};
    ::execv("/bin/true", argv);
}

// The threads started at load and with the application ran; the test
// itself starts nothing.
TEST(Allowed, ThreadsOfTheLoadAndTheApplicationDoNotCount)
{
    EXPECT_TRUE(g_startedAtLoad);
    EXPECT_TRUE(g_startedWithTheApplication);
}

// The child an earlier test left ends and is reaped during this one.
TEST(Allowed, AChildOfAnEarlierTestReapedNow)
{
    if (g_leftRunning <= 0)
        GTEST_SKIP() << "Child.ForkLeftRunning did not run";
    ::close(g_toTheChildLeft);
    Reap(g_leftRunning);
}

// What Qt's GUI side starts for itself while a test runs (a stand-in
// plugin's thread and socket that stay, its child reaped at once).
TEST(Allowed, WhatQtsGuiSideStartsItselfDoesNotCount)
{
    void *plugin = ::dlopen(QV_PLANTED_QTS_OWN, RTLD_NOW);
    ASSERT_NE(plugin, nullptr) << ::dlerror();
    auto start = reinterpret_cast<bool (*)()>(::dlsym(plugin, "QvPlantedStartAsQtsOwn"));
    ASSERT_NE(start, nullptr);
    EXPECT_TRUE(start());
}

// In-process work the unit tests do all the time: a timer, a queued call,
// a file, a pipe.
TEST(Allowed, TimersQueuedCallsFilesAndPipes)
{
    QTimer timer;
    timer.start(1);
    bool called = false;
    QMetaObject::invokeMethod(QCoreApplication::instance(), [&] { called = true; }, Qt::QueuedConnection);
    QvTest::ServePostedEvents();
    EXPECT_TRUE(called);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);
    ::close(fds[1]);
    QTemporaryFile file;
    EXPECT_TRUE(file.open());
}
