// System functions: errno texts, the memory-figure file, mounted volumes and
// the replaceable clock setter (the real clock is never set here).
#include "platform/systemfunctions.h"

#include <gtest/gtest.h>

#include <QAbstractEventDispatcher>
#include <QStorageInfo>
#include <QTemporaryDir>
#include <QThread>

#include <errno.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <thread>

using namespace Quorvel::Platform;

namespace {

TEST(SystemFunctions, ErrorCodeTextNamesKnownCodesAndMarksUnknownOnes)
{
    for (int code : { ENOENT, EPERM, EACCES, ETIMEDOUT }) {
        const QString text = ErrorCodeText(code);
        EXPECT_FALSE(text.isEmpty()) << code;
        EXPECT_FALSE(text.startsWith(QLatin1String("Unknown"))) << code;
        // Trimming must change nothing, so a text with a trailing newline or padding fails here.
        EXPECT_EQ(text, text.trimmed()) << code;
    }
    EXPECT_NE(ErrorCodeText(ENOENT), ErrorCodeText(EPERM));
    for (int code : { 98765, -1, 4096 })
        EXPECT_EQ(ErrorCodeText(code), QStringLiteral("Unknown Error %1").arg(code));
}

TEST(SystemFunctions, ReadMemInfoReadsTheKernelFileAndNothingForAMissingOne)
{
    EXPECT_TRUE(ReadMemInfo().contains("MemTotal:"));
    QTemporaryDir dir;
    // The folder was only just created and is empty, so this path cannot exist; the result must be
    // empty.
    EXPECT_TRUE(ReadMemInfo(dir.filePath(QStringLiteral("missing"))).isEmpty());
}

TEST(SystemFunctions, MountedVolumesIncludeTheRootFileSystem)
{
    const QList<TVolume> volumes = MountedVolumes();
    // An empty list would pass every check inside the loop, so the root must also have been met.
    bool sawRoot = false;
    for (const TVolume &volume : volumes) {
        EXPECT_FALSE(volume.rootPath.isEmpty());
        if (volume.rootPath == QStorageInfo::root().rootPath()) {
            sawRoot = true;
            EXPECT_TRUE(volume.isRoot);
            EXPECT_FALSE(volume.fileSystemType.isEmpty());
        }
    }
    EXPECT_TRUE(sawRoot);
}

// The class of the event dispatcher a newly started thread gets.
QByteArray DispatcherOfANewThread()
{
    QByteArray name;
    // The lambda runs on the new thread, where instance() without an argument means that thread's
    // dispatcher; Qt has created it by then.
    QThread *thread = QThread::create([&name] {
        name = QAbstractEventDispatcher::instance()->metaObject()->className();
    });
    thread->start();
    // Waiting comes before the delete and the return: the thread writes to the local name, and
    // destroying a running QThread aborts the program.
    thread->wait();
    delete thread;
    return name;
}

TEST(SystemFunctions, ThreadsUseQtsOwnDispatcherUnlessTheEnvironmentChooses)
{
    const QByteArray saved = qgetenv("QT_NO_GLIB");
    // qgetenv gives an empty array both for an unset and for an empty variable, so whether it was
    // set is kept separately for the restore below.
    const bool wasSet = qEnvironmentVariableIsSet("QT_NO_GLIB");

    qunsetenv("QT_NO_GLIB");
    UseQtEventDispatcher();
    EXPECT_EQ(DispatcherOfANewThread(), QByteArray("QEventDispatcherUNIX"));

    // A choice made in the environment (empty: GLib where Qt has it) stays.
    qputenv("QT_NO_GLIB", "");
    UseQtEventDispatcher();
    EXPECT_TRUE(qEnvironmentVariableIsSet("QT_NO_GLIB"));
    EXPECT_TRUE(qgetenv("QT_NO_GLIB").isEmpty());

    if (wasSet)
        qputenv("QT_NO_GLIB", saved);
    else
        qunsetenv("QT_NO_GLIB");
}

// Niceness of one thread of this process, read as the kernel keeps it.
int ThreadNiceness(long thread)
{
    // getpriority may return -1 as a real niceness, so only errno tells a failure; -100 lies
    // outside the range -20 to 19 and cannot be mistaken for one.
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(thread));
    return errno == 0 ? nice : -100;
}

TEST(SystemFunctions, LoweringAThreadsPriorityLeavesTheOtherThreadsAsTheyWere)
{
    const long self = ::syscall(SYS_gettid);
    const int before = ThreadNiceness(self);
    ASSERT_NE(before, -100);
    long lowered = 0;
    int loweredTo = -100;
    int twiceTo = -100;
    int result = -1;
    // The lowering is done on a thread that ends within the test, as an unprivileged process
    // usually cannot raise its priority again.
    std::thread worker([&] {
        lowered = ::syscall(SYS_gettid);
        result = Quorvel::Platform::LowerThreadPriority(5);
        loweredTo = ThreadNiceness(lowered);
        Quorvel::Platform::LowerThreadPriority(30); // never past the lowest
        twiceTo = ThreadNiceness(lowered);
    });
    worker.join();
    EXPECT_EQ(result, 0);
    // Starting from 0, the first call gives 5 and the second would reach 35 but stops at 19;
    // starting from 16, both give 19.
    EXPECT_EQ(loweredTo, std::min(before + 5, 19));
    EXPECT_EQ(twiceTo, 19);
    EXPECT_EQ(ThreadNiceness(self), before) << "the calling thread alone is lowered";
    // A thread started after it keeps the process's priority.
    int laterNice = -100;
    // A new Linux thread inherits the niceness of the thread that creates it, so a lowered test
    // thread would show here too.
    std::thread later([&] { laterNice = ThreadNiceness(::syscall(SYS_gettid)); });
    later.join();
    EXPECT_EQ(laterNice, before);
}

TEST(SystemFunctions, InstalledClockSetterReceivesTheRequestAndCanBeReplacedBack)
{
    int calls = 0;
    timespec seen {};
    TClockSetter first = [&](const timespec &when) {
        ++calls;
        seen = when;
        return EPERM;
    };
    // The previous setter is kept for the end of the test: the lambdas installed here refer to
    // local variables and must not be called after it returns.
    const TClockSetter before = InstallClockSetter(first);

    timespec when {};
    when.tv_sec = 1700000000;
    when.tv_nsec = 5;
    EXPECT_EQ(SetRealtimeClock(when), EPERM);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(seen.tv_sec, 1700000000);
    EXPECT_EQ(seen.tv_nsec, 5);

    int secondCalls = 0;
    const TClockSetter replaced = InstallClockSetter([&](const timespec &) {
        ++secondCalls;
        return 0;
    });
    EXPECT_EQ(SetRealtimeClock(when), 0);
    EXPECT_EQ(secondCalls, 1);
    EXPECT_EQ(calls, 1);
    ASSERT_TRUE(bool(replaced));

    InstallClockSetter(before);
}

} // namespace
