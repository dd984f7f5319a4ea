/*
 * Runs one table of numbers through the state names and the error names, by way of a TServerStatus
 * and of the free functions, and expects both ways to agree. A number without a name gives an
 * empty text. It also checks what a newly made status holds.
 */
#include <gtest/gtest.h>

#include "foundation/serverstatus.h"

using namespace Quorvel::Server;

TEST(ServerStatus, NamesOfStatesAndErrorsAndTheDatabaseErrors)
{
    // One value serves as state and as error code: 4 is a state name and an error name at once, 5
    // names just an error, and -1 and 6 lie past both ends.
    struct Row { int value; const char *state; const char *error; bool databaseError; };
    const Row rows[] = {
        {-1, "", "", false},
        {0, "Stopped", "None", false},
        {1, "Starting", "No Database Connection", true},
        {2, "Running", "Lost Database Connection", true},
        {3, "Stopping", "Failed to Upgrade Database", true},
        {4, "Error", "Web Server Error", false},
        {5, "", "Device Server Error", false},
        {6, "", "", false},
    };
    for (const Row &r : rows) {
        TServerStatus s;
        s.state = r.value;
        s.errorCode = r.value;
        EXPECT_EQ(s.GetStateName(), QString::fromLatin1(r.state)) << r.value;
        EXPECT_EQ(ServerStateName(r.value), QString::fromLatin1(r.state)) << r.value;
        EXPECT_EQ(s.GetErrorName(), QString::fromLatin1(r.error)) << r.value;
        EXPECT_EQ(ServerErrorName(r.value), QString::fromLatin1(r.error)) << r.value;
        EXPECT_EQ(s.IsDatabaseError(), r.databaseError) << r.value;
    }
    const TServerStatus fresh;
    EXPECT_EQ(fresh.state, 0);
    EXPECT_EQ(fresh.errorCode, 0);
    EXPECT_TRUE(fresh.errorText.isEmpty() && fresh.text2.isEmpty() && fresh.startTime.isNull());
}
