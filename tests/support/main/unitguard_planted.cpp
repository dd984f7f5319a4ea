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

#include <pthread.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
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
