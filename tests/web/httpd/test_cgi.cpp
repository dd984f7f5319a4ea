// The cgi registry's page-name match.
#include <gtest/gtest.h>

#include "web/httpd/cgi.h"

namespace {

// Which handler ran last: 1 or 2, and 0 once a test has reset it.
int g_called = 0;
void First(TQK_HTTPSession *) { g_called = 1; }
void Second(TQK_HTTPSession *) { g_called = 2; }

// The empty and the 50-character names are rows that must not match, as the ".cgi" and long-path
// cases below show. The null row ends the table.
const TQK_CgiEntry kTable[] = {
    {"deviceLog", First},
    {"test", Second},
    {"", Second},
    {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", Second}, // 50 characters: too long
    {nullptr, nullptr},
};

TEST(CgiRegistry, FirstRowWhosePageNameOccursInThePathWins)
{
    Cgi_SetHandlerTable(kTable);
    struct
    {
        // A match needs the name directly followed by ".cgi", in the same letter case, but
        // anywhere in the path: "/deviceLog.cgi.bak" matches, "/deviceLog" does not.
        const char *path;
        const char *name; // nullptr: no match
    } cases[] = {
        {"/deviceLog.cgi", "deviceLog"},
        {"/api/deviceLog.cgi", "deviceLog"},
        {"/deviceLog.cgi.bak", "deviceLog"},
        {"/devicelog.cgi", nullptr},
        {"/deviceLog", nullptr},
        {"/test.cgi", "test"},
        {"/x", nullptr},
        {".cgi", nullptr},
        {"/aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.cgi", nullptr},
    };
    for (const auto &c : cases) {
        const TQK_CgiEntry *row = nullptr;
        const bool found = Cgi_FindHandler(c.path, &row);
        EXPECT_EQ(found, c.name != nullptr) << c.path;
        // An unexpected match has already failed above; the second condition keeps its null name
        // out of the string comparison.
        if (found && c.name) {
            EXPECT_STREQ(row->name, c.name) << c.path;
        }
    }
}

TEST(CgiRegistry, DispatchRunsTheHandlerOnlyForAMatchingPathNotTheQuery)
{
    Cgi_SetHandlerTable(kTable);
    char rx[64], tx[64];
    TQK_HTTPSession s;
    HTTPd_InitSession(&s, nullptr, nullptr, rx, sizeof rx, tx, sizeof tx);
    // Here "test.cgi" stands only in the query, and the path is "/x", so no handler may run.
    ASSERT_TRUE(HTTPd_ParseRequestLine(&s, "GET /x?p=test.cgi HTTP/1.1"));
    g_called = 0;
    EXPECT_FALSE(Cgi_Dispatch(&s));
    EXPECT_EQ(g_called, 0);
    ASSERT_TRUE(HTTPd_ParseRequestLine(&s, "GET /test.cgi?p=1 HTTP/1.1"));
    EXPECT_TRUE(Cgi_Dispatch(&s));
    EXPECT_EQ(g_called, 2);
}

TEST(CgiRegistry, EmptyOrMissingTableNeverMatches)
{
    static const TQK_CgiEntry empty[] = {{nullptr, nullptr}};
    // The first row is already the end marker, so the search has nothing to compare.
    Cgi_SetHandlerTable(empty);
    EXPECT_FALSE(Cgi_FindHandler("/test.cgi", nullptr));
    Cgi_SetHandlerTable(nullptr);
    EXPECT_FALSE(Cgi_FindHandler("/test.cgi", nullptr));
}

} // namespace
