// Tests of server events: the record's comma rule, level names and parsing,
// and TQVSDatabase::AddEvent storing events in a real SQLite event log.
#include "data/serverevent.h"
#include "data/svsdatabase.h"
#include "foundation/settings.h"

#include <gtest/gtest.h>

#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTimeZone>

#include <memory>
#include <string>
#include <vector>

using namespace Quorvel;
using namespace Quorvel::Database;
using namespace Quorvel::Server;

namespace {

// The three commas, including the one at the very end of the text, are each replaced while the
// spaces after them stay. The second event is built from text and level alone, which pins the
// defaults of the two left out arguments: a null time and an empty serial.
TEST(ServerEvent, ConstructorTurnsEveryCommaIntoASemicolon)
{
    const QDateTime when(QDate(2024, 1, 2), QTime(3, 4, 5), Qt::UTC);
    const TServerEvent event(QStringLiteral("Device lost, retry 3, giving up,"), EventLevelWarning,
                             when, QStringLiteral("12345678"));
    EXPECT_EQ(event.event, QStringLiteral("Device lost; retry 3; giving up;"));
    EXPECT_EQ(event.level, 2);
    EXPECT_EQ(event.time, when);
    EXPECT_EQ(event.serial, QStringLiteral("12345678"));

    const TServerEvent bare(QStringLiteral("Server Started"), EventLevelInformation);
    EXPECT_TRUE(bare.time.isNull());
    EXPECT_TRUE(bare.serial.isEmpty());
}

// Numbers on both sides of the named range are tried, so a lookup that indexes without checking
// its bounds, below zero as well as above three, would fail here.
TEST(ServerEvent, LevelNamesForZeroToThreeOnly)
{
    struct Case { int level; const char *name; };
    const Case cases[] = {{0, "None"}, {1, "Error"}, {2, "Warning"}, {3, "Information"},
                          {4, ""}, {9, ""}, {-1, ""}};
    for (const Case &c : cases) {
        // All cases share one assertion line, so the trace is what tells which level failed.
        SCOPED_TRACE(c.level);
        EXPECT_EQ(ServerEventLevelToString(c.level), QLatin1String(c.name));
    }
}

// The names are looked for as substrings, in a fixed order of names and not by their place in the
// text. So "Errors" and "Informational" match, "info" is too short to contain a name, and text
// without a name gives 4, one past the last named level.
TEST(ServerEvent, ParsingFindsTheFirstLevelNameAnywhereIgnoringCase)
{
    struct Case { const char *text; int level; };
    const Case cases[] = {
        {"WARNING: disk almost full", 2},
        {"Information about an Error", 1},   // Error is searched before Information
        {"none", 0},
        {"", 4},
        {"Errors", 1},
        {"info", 4},
        {"Informational", 3},
        {"no level here", 4},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ServerEventLevelFromString(QLatin1String(c.text)), c.level);
    }
    // Each of the four names must parse back to its own number, so no name may contain another one
    // that is searched before it.
    for (int level = 0; level < 4; ++level)
        EXPECT_EQ(ServerEventLevelFromString(ServerEventLevelToString(level)), level);
}

// Each test gets a new SQLite file in its own temporary directory, so the rows expected in one
// test never depend on another.
class ServerEventLog : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A fatal assertion in SetUp makes GoogleTest skip the test body, so m_db is not used
        // after a failed setup.
        ASSERT_TRUE(m_dir.isValid());
        m_settings = std::make_shared<TQVSSettings>(m_dir.filePath(QStringLiteral("QuorvelServer.ini")));
        TQKSQLSettings profile;
        profile.SetType(TQKSQLSettings::SQLite);
        profile.SetConnectionName(QStringLiteral("events"));
        profile.SetDatabaseName(m_dir.filePath(QStringLiteral("qvs.db")));
        m_db = std::make_unique<TQVSDatabase>(m_settings, profile);
        // Nothing here opens the database, so the constructor itself must have done it.
        ASSERT_TRUE(m_db->IsOpen());
        // The EventLog table has to exist before the first AddEvent; the file starts out without
        // tables.
        const TQKSQLResult schema = m_db->CreateOrUpgradeSchema();
        ASSERT_TRUE(schema.IsOk()) << schema.GetErrorText().toStdString();
    }

    /** Every EventLog row in insertion order as "timeStamp|serial|event|type"
     *  with NULL shown as "<null>". */
    std::vector<std::string> EventRows()
    {
        std::vector<std::string> rows;
        // SQLite promises no row order without ORDER BY, and the tests compare whole vectors by
        // position.
        QSqlQuery query = m_db->GetBackend()->PrepareQuery(
            QStringLiteral("SELECT timeStamp, serial, event, type FROM EventLog ORDER BY EventLogID"));
        // A failed query returns a marker row, because an empty vector would look the same as an
        // empty log.
        if (!TQKSQLBase::ExecQuery(query).GetSuccess())
            return {"<failed>"};
        while (query.next()) {
            QStringList fields;
            // NULL is tested before the conversion because toString() on a null value also gives
            // an empty string. The difference matters: a missing serial is expected as NULL, while
            // an unnamed level is expected as empty text.
            for (int i = 0; i < 4; ++i)
                fields << (query.value(i).isNull() ? QStringLiteral("<null>") : query.value(i).toString());
            rows.push_back(fields.join(QLatin1Char('|')).toStdString());
        }
        return rows;
    }

    // Members are destroyed in reverse order, so the database goes first and the directory is
    // removed last, when the database object no longer uses the file. Keep m_dir declared first.
    QTemporaryDir m_dir;
    std::shared_ptr<TQVSSettings> m_settings;
    std::unique_ptr<TQVSDatabase> m_db;
};

TEST_F(ServerEventLog, AddEventStoresEventsWithTheirLevelsInOrder)
{
    // The times cover a fixed offset, UTC with milliseconds, a named zone and a negative half-hour
    // offset: -5 * 3600 - 1800 is -19800 seconds, or -05:30. The third text holds quotes,
    // semicolons and a DROP statement, which must be stored as plain data.
    const TServerEvent events[] = {
        TServerEvent(QStringLiteral("Device disconnected, too long, again"), EventLevelWarning,
                     QDateTime(QDate(2024, 3, 1), QTime(8, 30, 15), Qt::OffsetFromUTC, 3600),
                     QStringLiteral("12345678")),
        TServerEvent(QStringLiteral("Server Started"), EventLevelInformation,
                     QDateTime(QDate(2024, 3, 1), QTime(9, 0, 0, 250), Qt::UTC)),
        TServerEvent(QStringLiteral("O'Brien's device'; DROP TABLE EventLog; --"), EventLevelError,
                     QDateTime(QDate(2024, 7, 1), QTime(12, 0), QTimeZone("America/New_York")),
                     QStringLiteral("87654321")),
        TServerEvent(QStringLiteral("Odd level"), 9,
                     QDateTime(QDate(2024, 3, 2), QTime(0, 0), Qt::OffsetFromUTC, -5 * 3600 - 1800)),
        TServerEvent(QStringLiteral("Quiet"), EventLevelNone,
                     QDateTime(QDate(2024, 3, 3), QTime(1, 2, 3), Qt::UTC)),
    };
    for (const TServerEvent &event : events) {
        const TQKSQLResult result = m_db->AddEvent(event);
        ASSERT_TRUE(result.IsOk()) << result.GetErrorText().toStdString();
    }

    // Times keep their own offset and are not converted to UTC: 3600 seconds becomes +01:00, and
    // New York in July gives -04:00 for daylight time. The 250 milliseconds are dropped. The level
    // is stored by name, so level 9, which has none, leaves nothing after the last bar.
    const std::vector<std::string> expected = {
        "2024-03-01T08:30:15+01:00|12345678|Device disconnected; too long; again|Warning",
        "2024-03-01T09:00:00Z|<null>|Server Started|Information",
        "2024-07-01T12:00:00-04:00|87654321|O'Brien's device'; DROP TABLE EventLog; --|Error",
        "2024-03-02T00:00:00-05:30|<null>|Odd level|",
        "2024-03-03T01:02:03Z|<null>|Quiet|None",
    };
    EXPECT_EQ(EventRows(), expected);
}

TEST_F(ServerEventLog, AddEventOnAClosedDatabaseFailsAndStoresNothing)
{
    // This row proves that the log worked before the close, and it must still be there after the
    // reopen.
    ASSERT_TRUE(m_db->AddEvent(TServerEvent(QStringLiteral("first"), EventLevelError,
                                            QDateTime(QDate(2024, 1, 1), QTime(0, 0), Qt::UTC)))
                    .IsOk());
    // AddEvent must report the closed database as a failure and not reopen it by itself.
    m_db->Close();
    const TQKSQLResult result = m_db->AddEvent(
        TServerEvent(QStringLiteral("lost"), EventLevelError, QDateTime::currentDateTimeUtc()));
    EXPECT_FALSE(result.IsOk());
    EXPECT_FALSE(result.GetSuccess());

    // EventRows needs an open connection, and only the reopened file can show that "lost" was
    // neither written nor queued for later.
    ASSERT_TRUE(m_db->EnsureOpen().IsOk());
    const std::vector<std::string> expected = {"2024-01-01T00:00:00Z|<null>|first|Error"};
    EXPECT_EQ(EventRows(), expected);
}

} // namespace
