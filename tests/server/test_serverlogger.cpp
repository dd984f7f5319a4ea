// TServerLogger: every event reaches the service log and the event table in
// the same order, commas become semicolons, a device event names its serial,
// and a database that cannot be opened still leaves the service log entry.
#include "server/serverlogger.h"
#include "tests/server/servertestenv.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using Quorvel::Server::TServerEvent;
using Quorvel::Server::TServerLogger;
using namespace Quorvel::Server;
using Quorvel::TServerEventEmailConfig;

namespace {

// Level 0 includes no event level, as the last test here shows, so logging an event calls for no
// mail.
TServerEventEmailConfig NoEmail()
{
    TServerEventEmailConfig config;
    config.eventLevel = 0;
    return config;
}

} // namespace

TEST(ServerLogger, WritesServiceLogAndEventTableForEveryEventOfTheTable)
{
    QvTest::TServerTestEnv env;
    TServerLogger logger(env.Profile(), NoEmail());
    // A fixed time in the environment's zone lets the stored text be compared in full, offset
    // included.
    const QDateTime fixed(QDate(2024, 3, 15), QTime(13, 45, 30), env.Zone());
    logger.LogEvent(TServerEvent("Server Started", EventLevelInformation));
    logger.LogEvent(TServerEvent("Device has stopped communicating, forcing disconnect", EventLevelWarning,
                                 fixed, "12345678"));
    // The comma is there to be replaced: the expected texts below have a semicolon in both places.
    logger.LogEvent(TServerEvent("Failed to send over limit email - a, b", EventLevelError));

    // Each service log line starts with the level's number and a space: 3 for information, 2 for a
    // warning, 1 for an error. A serial, where given, comes next with a colon.
    EXPECT_EQ(env.log.Lines(),
              (QStringList{"3 Server Started",
                           "2 12345678: Device has stopped communicating; forcing disconnect",
                           "1 Failed to send over limit email - a; b"}));
    auto db = env.Connect();
    // An event without a device has a null serial, shown here as '-'. Ordering by the row's ID
    // gives the order of insertion, which must match the service log.
    const auto rows = QvTest::Rows(*db->GetBackend(),
                                   "SELECT coalesce(serial, '-'), event, type FROM EventLog ORDER BY EventLogID");
    EXPECT_EQ(rows, (std::vector<std::string>{
                        "-|Server Started|Information",
                        "12345678|Device has stopped communicating; forcing disconnect|Warning",
                        "-|Failed to send over limit email - a; b|Error"}));
    // The given time is kept; a missing one becomes now in the system zone.
    EXPECT_EQ(QvTest::Value(*db->GetBackend(), "SELECT timeStamp FROM EventLog WHERE serial = '12345678'"),
              "2024-03-15T13:45:30+01:00");
    // The first row is the event logged without a time. Its moment can't be known beforehand, so
    // only the offset is checked.
    const QString stamped = QString::fromStdString(
        QvTest::Value(*db->GetBackend(), "SELECT timeStamp FROM EventLog ORDER BY EventLogID LIMIT 1"));
    EXPECT_TRUE(stamped.endsWith("+01:00")) << stamped.toStdString();
}

TEST(ServerLogger, DatabaseThatCannotOpenStillWritesTheServiceLog)
{
    QvTest::TServerTestEnv env;
    // The path runs through folders that don't exist, so the database can't be opened. Neither
    // building the logger nor logging may throw, and the entry must still be written.
    TServerLogger logger(env.Profile("no/such/folder/qvs.db"), NoEmail());
    logger.LogEvent(TServerEvent("Server Shutdown", EventLevelInformation));
    EXPECT_EQ(env.log.Lines(), QStringList{"3 Server Shutdown"});
}

TEST(ServerLogger, EventsFromManyThreadsAppearOnceInTheSameOrderInBothPlaces)
{
    QvTest::TServerTestEnv env;
    TServerLogger logger(env.Profile(), NoEmail());
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        // The logger is shared by reference, while t is copied because the loop changes it as the
        // threads run.
        threads.emplace_back([&logger, t] {
            for (int i = 0; i < 20; ++i)
                logger.LogEvent(TServerEvent(QStringLiteral("event %1-%2").arg(t).arg(i), EventLevelWarning));
        });
    }
    for (std::thread &th : threads)
        th.join();
    QStringList logged;
    // Drops the level digit and the space, so "2 event 0-5" becomes "event 0-5" and compares with
    // the table's event column.
    for (const QString &line : env.log.Lines())
        logged << line.mid(2);
    auto db = env.Connect();
    QStringList stored;
    for (const std::string &row : QvTest::Rows(*db->GetBackend(), "SELECT event FROM EventLog ORDER BY EventLogID"))
        stored << QString::fromStdString(row);
    // Six threads times 20 events.
    EXPECT_EQ(logged.size(), 120);
    // The order among threads differs from run to run, so no fixed list is expected. The two
    // places must agree with each other, which fails if one event can overtake another between the
    // two writes.
    EXPECT_EQ(stored, logged);
}

TEST(ServerEventEmailConfig, IncludesLevelsFromErrorUpToTheConfiguredOne)
{
    const struct
    {
        int configured;
        std::vector<int> included;
    } cases[] = {{0, {}}, {1, {1}}, {2, {1, 2}}, {3, {1, 2, 3}}};
    for (const auto &c : cases) {
        TServerEventEmailConfig config;
        config.eventLevel = c.configured;
        std::vector<int> included;
        // The range goes past both ends of the valid levels. With 2 configured, levels 1 and 2 are
        // included, while -1, 0, 3 and 4 must be refused.
        for (int level = -1; level <= 4; ++level) {
            if (config.IncludesLevel(level))
                included.push_back(level);
        }
        EXPECT_EQ(included, c.included) << "configured " << c.configured;
    }
}
