// Service layer: which command lines run the service, the log sink that
// replaces syslog, and the recovery-actions call that the Linux service
// manager does not offer. The signal path is exercised with the real server
// program in tests/server/test_serverprogram.cpp.
#include "platform/service.h"

#include <QStringList>

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

using Quorvel::Platform::TServiceBase;

TEST(ServiceCommandLine, RunsOnlyWithoutArgumentsOrTheConsoleSwitches)
{
    using C = TServiceBase::eCommand;
    const struct
    {
        QStringList arguments;
        C expected;
    } cases[] = {
        {{"QuorvelServer"}, C::RunInForeground}, // what a service manager passes
        {{"QuorvelServer", "-e"}, C::RunInForeground},
        {{"QuorvelServer", "-exec"}, C::RunInForeground},
        {{"QuorvelServer", "-EXEC"}, C::Usage},
        {{"QuorvelServer", "-i"}, C::Usage},
        {{"QuorvelServer", "-e", "extra"}, C::Usage},
        {{"QuorvelServer", "--help"}, C::Usage},
        {{"QuorvelServer", ""}, C::Usage},
    };
    // The first argument is the program's own name. The switches are compared with case, and
    // anything beyond a single known switch asks for the usage text, even an empty argument.
    for (const auto &c : cases)
        EXPECT_EQ(TServiceBase::ParseCommand(c.arguments), c.expected) << c.arguments.join(' ').toStdString();
}

TEST(ServiceLog, SinkReceivesEveryMessageWithItsTypeUntilRemoved)
{
    std::mutex mutex;
    std::vector<std::pair<QString, int>> seen;
    // Installing a sink hands back the one before it. That one has to be put back before the test
    // ends, because this sink refers to the local list and mutex.
    auto previous = TServiceBase::InstallLogSink([&](const QString &text, int type) {
        std::lock_guard<std::mutex> lock(mutex);
        seen.emplace_back(text, type);
    });
    // There is no service object here, so messages must reach the sink without one.
    EXPECT_EQ(TServiceBase::instance(), nullptr);
    TServiceBase::PostLogMessage(QStringLiteral("12345678: Device Reconnected"), TServiceBase::Error);
    TServiceBase::PostLogMessage(QStringLiteral("Server Started"), TServiceBase::Information);
    TServiceBase::InstallLogSink(previous);
    TServiceBase::PostLogMessage(QStringLiteral("not captured"), TServiceBase::Warning);

    // The third message was posted after the sink was removed and must not be counted.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].first, QStringLiteral("12345678: Device Reconnected"));
    // The type arrives as a plain number, 1 for an error and 3 for information.
    EXPECT_EQ(seen[0].second, 1);
    EXPECT_EQ(seen[1].second, 3);
}

TEST(ServiceRecovery, FailureActionsAreRefusedUnlessASetterIsInstalled)
{
    // With no setter installed the call reports failure, so a caller cannot take the recovery
    // actions as set.
    EXPECT_FALSE(Quorvel::Platform::SetServiceFailureActions("QuorvelServer", 3600, {5000, 30000, 60000}));
    QList<int> delays;
    auto previous = Quorvel::Platform::InstallFailureActionsSetter(
        [&](const QString &, int reset, const QList<int> &d) {
            delays = d;
            // The setter's answer becomes the result of the call, so a wrong reset period would
            // fail the check below.
            return reset == 3600;
        });
    EXPECT_TRUE(Quorvel::Platform::SetServiceFailureActions("QuorvelServer", 3600, {5000, 30000, 60000}));
    EXPECT_EQ(delays, (QList<int>{5000, 30000, 60000}));
    // Puts back the earlier state, as the setter refers to the local delays. The call after it
    // fails again.
    Quorvel::Platform::InstallFailureActionsSetter(previous);
    EXPECT_FALSE(Quorvel::Platform::SetServiceFailureActions("QuorvelServer", 3600, {}));
}
