// Windows functions on Linux: error texts, memory load, the event-processing
// wait, the clock setter (only through the replaceable setter) and the disk
// lists.
#include "foundation/windowsfunctions.h"

#include "platform/systemfunctions.h"
#include "tests/support/testsupport.h"
#include "tests/support/waituntil.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QStorageInfo>
#include <QTimer>

#include <errno.h>
#include <time.h>

#include <vector>

using namespace Quorvel;

namespace {

QByteArray Fixture(const char *name)
{
    return QvTest::ReadFileBytes(QStringLiteral(QV_TEST_SOURCE_DIR "/fixtures/") + QLatin1String(name));
}

// ---- memory load ----

struct TMemCase {
    // Becomes the suffix of the generated test name, so it must be unique and hold only letters,
    // digits and underscores.
    const char *name;
    QByteArray text;
    int expected;
};

class MemoryLoad : public ::testing::TestWithParam<TMemCase> {};

// Physical load and swap use are worked out separately and the larger one wins. Without a usable
// MemTotal the result is 0 even when swap is full, as in "NoMemTotal" with 10 kB of swap and 0
// free. Available memory above the total, 200 of 100 kB, would give -100 and is held at 0.
TEST_P(MemoryLoad, TakesTheLargerOfPhysicalLoadAndSwapUse)
{
    EXPECT_EQ(MemoryLoadPercentFromMemInfo(GetParam().text), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    MemInfo, MemoryLoad,
    ::testing::Values(
        // No swap: swap use is 0, not a division by zero.
        TMemCase { "NoSwap", Fixture("meminfo-noswap.txt"), 75 },
        TMemCase { "SwapUseLarger", Fixture("meminfo-swapheavy.txt"), 85 },
        // Kernels without MemAvailable: free + buffers + cache.
        TMemCase { "NoMemAvailable", Fixture("meminfo-nomemavailable.txt"), 75 },
        TMemCase { "Empty", QByteArray(), 0 },
        TMemCase { "NoMemTotal", QByteArray("MemFree: 10 kB\nSwapTotal: 10 kB\nSwapFree: 0 kB\n"), 0 },
        TMemCase { "ZeroMemTotal", QByteArray("MemTotal: 0 kB\nMemAvailable: 0 kB\n"), 0 },
        TMemCase { "Garbage", QByteArray("MemTotal: lots\n:\n\n\x01\x02"), 0 },
        TMemCase { "AvailableAboveTotal", QByteArray("MemTotal: 100 kB\nMemAvailable: 200 kB\n"), 0 },
        TMemCase { "FullMemory", QByteArray("MemTotal: 100 kB\nMemAvailable: 0 kB\n"), 100 }),
    [](const ::testing::TestParamInfo<TMemCase> &info) { return std::string(info.param.name); });

TEST(WindowsFunctions, MemoryLoadOfThisMachineIsAPercentage)
{
    // The load of the running machine is not known beforehand, so only its range can be checked.
    const int load = GetMemoryLoadPercent();
    EXPECT_GE(load, 0);
    EXPECT_LE(load, 100);
}

// ---- error texts ----

TEST(WindowsFunctions, LastErrorTextIsTheSystemTextOfErrno)
{
    // Set directly before the call, since other library calls in between could overwrite errno.
    errno = ENOENT;
    const QString text = GetLastErrorText();
    EXPECT_EQ(text, Platform::ErrorCodeText(ENOENT));
    EXPECT_FALSE(text.isEmpty());
    EXPECT_FALSE(text.startsWith(QLatin1String("Unknown")));
    EXPECT_EQ(text, text.trimmed());

    // A number without a system text falls back to a fixed wording that includes the number.
    errno = 98765;
    EXPECT_EQ(GetLastErrorText(), QStringLiteral("Unknown Error 98765"));
}

// ---- waiting with events ----

TEST(WindowsFunctions, DelayWithEventsProcessesQueuedCallsAndTimers)
{
    QObject context;
    bool queuedRan = false;
    bool timerFired = false;
    // A queued call runs only once events are processed, and nothing before DelayWithEvents does
    // that.
    QMetaObject::invokeMethod(&context, [&] { queuedRan = true; }, Qt::QueuedConnection);
    // Due at 30 ms, well inside the 200 ms wait, so it fires only if events are still being served
    // after the first pass.
    QTimer::singleShot(30, &context, [&] { timerFired = true; });

    QElapsedTimer clock;
    clock.start();
    DelayWithEvents(200);

    EXPECT_TRUE(queuedRan);
    EXPECT_TRUE(timerFired);
    // Handling events must not cut the wait short.
    EXPECT_GE(clock.elapsed(), 200);
}

TEST(WindowsFunctions, DelayWithEventsOfZeroOrLessReturnsWithoutProcessing)
{
    QObject context;
    bool ran = false;
    QMetaObject::invokeMethod(&context, [&] { ran = true; }, Qt::QueuedConnection);
    DelayWithEvents(0);
    DelayWithEvents(-5);
    EXPECT_FALSE(ran);
    // Shows that the call was still waiting in the queue, so the false above means it was not
    // processed and not that it was lost.
    QvTest::ServePostedEvents();
    EXPECT_TRUE(ran);
}

// ---- setting the clock, only through a test setter ----

class SetClock : public ::testing::Test {
protected:
    // Berlin is two hours ahead of UTC in July and one hour in January, so mixing up local time
    // and UTC shows in both seasons. TZ belongs to the whole process, hence the saved value.
    void SetUp() override
    {
        m_hadZone = qEnvironmentVariableIsSet("TZ");
        m_oldZone = qgetenv("TZ");
        qputenv("TZ", "Europe/Berlin");
        tzset();
        // Stands in for the real clock: it records each requested time and returns m_result, where
        // 0 means success and anything else is an errno value. The lambda holds this fixture's
        // pointer, so TearDown has to put the previous setter back before the fixture is
        // destroyed.
        m_previous = Platform::InstallClockSetter([this](const timespec &when) {
            m_calls.push_back(when);
            return m_result;
        });
    }
    void TearDown() override
    {
        Platform::InstallClockSetter(m_previous);
        // qgetenv returns an empty array for an unset and for an empty variable alike, so the
        // separate flag decides between restoring and removing.
        if (m_hadZone)
            qputenv("TZ", m_oldZone);
        else
            qunsetenv("TZ");
        tzset();
    }

    bool m_hadZone = false;
    QByteArray m_oldZone;
    Platform::TClockSetter m_previous;
    std::vector<timespec> m_calls;
    int m_result = 0;
};

TEST_F(SetClock, SetsTheDateTimeFieldsAsLocalTime)
{
    const QDateTime wanted(QDate(2025, 7, 1), QTime(12, 34, 56, 789), Qt::LocalTime);
    QString error = QStringLiteral("untouched");
    ASSERT_TRUE(SetSystemDateTime(wanted, &error));
    ASSERT_EQ(m_calls.size(), 1u);
    EXPECT_EQ(qint64(m_calls[0].tv_sec), wanted.toSecsSinceEpoch());
    // The milliseconds carry over as nanoseconds: 789 * 1,000,000 = 789,000,000.
    EXPECT_EQ(m_calls[0].tv_nsec, 789000000L);
    // Success leaves the caller's error text alone.
    EXPECT_EQ(error, QStringLiteral("untouched"));

    // The fields count, not their time zone: 12:00 UTC sets the local clock to 12:00.
    ASSERT_TRUE(SetSystemDateTime(QDateTime(QDate(2025, 1, 15), QTime(12, 0), Qt::UTC)));
    ASSERT_EQ(m_calls.size(), 2u);
    // 12:00 in Berlin on this date is 11:00 UTC, one hour before the instant passed in, so handing
    // that instant through unchanged would fail here.
    EXPECT_EQ(qint64(m_calls[1].tv_sec),
              QDateTime(QDate(2025, 1, 15), QTime(12, 0), Qt::LocalTime).toSecsSinceEpoch());
}

TEST_F(SetClock, RefusedChangeReportsTheReason)
{
    m_result = EPERM;
    QString error;
    EXPECT_FALSE(SetSystemDateTime(QDateTime(QDate(2025, 7, 1), QTime(1, 2, 3)), &error));
    EXPECT_EQ(error, Platform::ErrorCodeText(EPERM));
    EXPECT_FALSE(error.isEmpty());
    // The error pointer is optional; a refusal without one still returns false.
    EXPECT_FALSE(SetSystemDateTime(QDateTime(QDate(2025, 7, 1), QTime(1, 2, 3)), nullptr));
}

TEST_F(SetClock, InvalidDateTimeNeverReachesTheClock)
{
    QString error;
    EXPECT_FALSE(SetSystemDateTime(QDateTime(), &error));
    // February has no 30th, so the QDate is invalid and so is the whole value, just like the
    // default-constructed one above.
    EXPECT_FALSE(SetSystemDateTime(QDateTime(QDate(2025, 2, 30), QTime(1, 0)), &error));
    EXPECT_FALSE(error.isEmpty());
    // The check has to come before the setter is called, not after a failed attempt.
    EXPECT_TRUE(m_calls.empty());
}

// ---- disks ----

TEST(WindowsFunctions, ListLogicalDisksGivesTheMountedRootFirst)
{
    const QList<QStringList> rows = ListLogicalDisks();
    ASSERT_FALSE(rows.isEmpty());
    for (const QStringList &row : rows) {
        // A row holds the mount path, the same path ending in a slash, and the drive type as text.
        ASSERT_EQ(row.size(), 3);
        EXPECT_TRUE(row.at(1).endsWith(QLatin1Char('/')));
    }
    EXPECT_EQ(rows.first().at(0), QStorageInfo::root().rootPath());
    EXPECT_EQ(rows.first().at(1), QStringLiteral("/"));
}

TEST(WindowsFunctions, DiskRowsFromVolumesMapFileSystemsToDriveTypes)
{
    auto volume = [](const char *root, const char *type) {
        Platform::TVolume v;
        v.rootPath = QString::fromLatin1(root);
        v.fileSystemType = type;
        return v;
    };
    // The input is out of order on purpose: rows come back sorted by root path, with "/" first.
    // The volume with an empty root path is dropped.
    const QList<QStringList> rows = LogicalDiskRowsFromVolumes(
        { volume("/mnt/nas", "nfs4"), volume("/media/cd", "iso9660"), volume("/", "ext4"),
          volume("/srv/data", "xfs"), volume("", "ext4") });
    // "/" already ends in a slash and gets no second one. The local file systems ext4 and xfs map
    // to "3", the network one to "4" and the optical disc to "5".
    const QList<QStringList> expected {
        { "/", "/", "3" },
        { "/media/cd", "/media/cd/", "5" },
        { "/mnt/nas", "/mnt/nas/", "4" },
        { "/srv/data", "/srv/data/", "3" },
    };
    EXPECT_EQ(rows, expected);
}

TEST(WindowsFunctions, DiskListingTextGivesDriveRootAndTypePerDriveLine)
{
    const QByteArray text = Fixture("wmic-logicaldisk.txt");
    // Guards against an unreadable fixture, which would otherwise look like a parser that found
    // nothing.
    ASSERT_FALSE(text.isEmpty());
    // The root is the drive name plus a slash, so "C:" becomes "C:/".
    const QList<QStringList> expected {
        { "C:", "C:/", "3" },
        { "D:", "D:/", "5" },
        // Provider and a volume name of two words: still three fields.
        { "Z:", "Z:/", "4" },
        // "E:" alone, the header and the line after the NUL give nothing.
    };
    EXPECT_EQ(ParseLogicalDiskListing(text), expected);
    EXPECT_TRUE(ParseLogicalDiskListing(QByteArray()).isEmpty());
}

} // namespace
