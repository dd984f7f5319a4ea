// Device vocabulary: the name tables as the devices word them, the type
// classes and the exact-match parsers.
#include "foundation/ctoolkit/devnames.h"

#include <gtest/gtest.h>

#include <climits>
#include <set>
#include <string>
#include <vector>

namespace {

// The position in this array is the type number. Inserting a name in the middle shifts the later
// ones and no longer fits the numbers listed in the type classes test.
const char *const kLogTypes[44] = {
    "Manual Test", "QA Test", "MULTI", "MULTI", "Feature Unlocked", "Fake Calibration",
    "Calibration", "Auto Cal Alcohol", "Auto Cal Cal Factor", "Auto Cal Max Days",
    "Max Days without Recal", "Max Days without Recal Waiting", "Auto Cal Skipped",
    "Error Flags", "Config Written", "Auto Cal Barometer", "Turned On",
    "Sample System Purged", "Watchdog", "New Sample System Installed",
    "Main Menu Distributor", "Main Menu One Time Factory", "Main Menu Developer",
    "Max ADC Value Reached", "Max Result Reached", "Normal Test", "Formal Test",
    "Blow Skipped", "Formal Test Started", "Raw Test Values", "UNDEFINED", "Main Menu Basic",
    "Sample System Over Temp", "Firmware Changed", "Main Menu Service", "Coin Inserted",
    "Temperature Range", "Task Stack Usage High", "MULTI", "Images", "Dry Manual Test",
    "Coin Count", "Coin Alarm", "Calibration Check",
};

// One outcome in its two wordings. They differ only in rows 4 to 6 of the table below and are
// repeated elsewhere, so both functions are checked over all rows.
struct OutcomeRow {
    const char *name;
    const char *alt;
};

const OutcomeRow kOutcomes[15] = {
    {"No Outcome", "No Outcome"},
    {"Test Successful", "Test Successful"},
    {"Test Failed", "Test Failed"},
    {"Blow Timeout", "Blow Timeout"},
    {"Blow Stopped", "Blow Aborted"},
    {"Unwanted Blow", "Blow Detected"},
    {"Blow Rate Too High", "Max Blow Exceeded"},
    {"Liquid Detected", "Liquid Detected"},
    {"Calibration Failed", "Calibration Failed"},
    {"Cal Factor Below Minimum", "Cal Factor Below Minimum"},
    {"Cal Factor Above Maximum", "Cal Factor Above Maximum"},
    {"PIN Timeout", "PIN Timeout"},
    {"PIN Cancelled", "PIN Cancelled"},
    {"PIN Invalid", "PIN Invalid"},
    {"Cal Factor Unstable", "Cal Factor Unstable"},
};

// 44 is the first index past the log type table. The extreme int values catch a bounds check that
// tests one side only or overflows.
const int kOutside[] = {-1, INT_MIN, 44, 1000, INT_MAX};

} // namespace

TEST(Vocabulary, LogTypeNamesByIndex)
{
    for (int i = 0; i < 44; i++) {
        EXPECT_STREQ(DevNames_LogTypeName(i), kLogTypes[i]) << i;
        // Every name finds its own index, except the later "MULTI"s.
        int expected = std::string(kLogTypes[i]) == "MULTI" ? 2 : i;
        EXPECT_EQ(DevNames_LogTypeIndex(kLogTypes[i]), expected) << i;
    }
    for (int i : kOutside)
        EXPECT_STREQ(DevNames_LogTypeName(i), "") << i;
}

TEST(Vocabulary, UnknownLogTypeNamesGiveIndex44)
{
    // The result for an unknown name is 44, one past the last valid index, so using it as an index
    // without a check would read outside a table of that size. The cast gives null the same type
    // as the other list entries.
    for (const char *name : {"", "manual test", "Manual Test ", "Unknown", static_cast<const char *>(nullptr)})
        EXPECT_EQ(DevNames_LogTypeIndex(name), DEVNAMES_LOG_TYPE_COUNT) << (name ? name : "(null)");
}

TEST(Vocabulary, TypeClassesHoldExactlyTheirMembers)
{
    // Pairs a class function with the full set of numbers it must accept. The sets overlap: 6 and
    // 43 are both result and calibration types, while 5 is only a calibration type.
    struct Class {
        const char *name;
        bool (*is)(int);
        std::set<int> members;
    } classes[] = {
        {"result", DevNames_IsResultType, {0, 1, 6, 25, 26, 28, 29, 40, 43}},
        {"subject test", DevNames_IsSubjectTestType, {0, 25, 26, 28}},
        {"calibration", DevNames_IsCalibrationType, {5, 6, 43}},
    };
    for (const auto &c : classes) {
        SCOPED_TRACE(c.name);
        // Running from -2 to 64 covers the whole table and a margin on both sides. Non-members are
        // checked too, so a class that accepts one type too many also fails.
        for (int t = -2; t <= 64; t++)
            EXPECT_EQ(c.is(t), c.members.count(t) == 1) << "type " << t;
        for (int t : kOutside)
            EXPECT_FALSE(c.is(t)) << "type " << t;
    }
}

TEST(Vocabulary, OutcomeNamesInBothWordings)
{
    for (int i = 0; i < 15; i++) {
        EXPECT_STREQ(DevNames_OutcomeName(i), kOutcomes[i].name) << i;
        EXPECT_STREQ(DevNames_OutcomeNameAlt(i), kOutcomes[i].alt) << i;
    }
    // Unlike the log type names, an unknown outcome does not give an empty string but the same
    // text as outcome 0, so the name alone cannot tell the two apart.
    for (int i : {15, 1000, -1, INT_MIN}) {
        EXPECT_STREQ(DevNames_OutcomeName(i), "No Outcome") << i;
        EXPECT_STREQ(DevNames_OutcomeNameAlt(i), "No Outcome") << i;
    }
}

TEST(Vocabulary, SchedulesAndReportFormatsRoundTripThroughTheirParsers)
{
    // Holds a naming function, its parser and the expected names; the position of a name is its
    // value.
    struct Table {
        const char *(*name)(int);
        bool (*parse)(const char *, int *);
        std::vector<std::string> names;
    } tables[] = {
        {DevNames_ScheduleName, DevNames_ParseSchedule, {"off", "daily", "weekly", "monthly"}},
        {DevNames_ReportFormatName, DevNames_ParseReportFormat, {"CSV", "Inline", "CSVInline"}},
    };
    for (const auto &t : tables) {
        int count = int(t.names.size());
        for (int i = 0; i < count; i++) {
            EXPECT_EQ(t.name(i), t.names[size_t(i)]);
            // -1 is not a valid value, so a parser that reports success without storing a result
            // is noticed.
            int parsed = -1;
            EXPECT_TRUE(t.parse(t.names[size_t(i)].c_str(), &parsed));
            EXPECT_EQ(parsed, i);
        }
        // count is the first index past the names, which catches a limit that is off by one.
        EXPECT_STREQ(t.name(count), "");
        EXPECT_STREQ(t.name(-1), "");
    }
}

TEST(Vocabulary, ParsersCompareExactly)
{
    // These are near misses in case or blanks, plus empty and null text, since the parsers neither
    // trim nor fold case.
    const char *refusedFormats[] = {"csv", "CSV ", " CSV", "", "Csvinline", nullptr};
    for (const char *text : refusedFormats) {
        // 7 is no valid format, and it must still be there after the refusal.
        int format = 7;
        EXPECT_FALSE(DevNames_ParseReportFormat(text, &format)) << (text ? text : "(null)");
        EXPECT_EQ(format, 7);
    }
    const char *refusedSchedules[] = {"Off", "daily ", "", "yearly", nullptr};
    for (const char *text : refusedSchedules) {
        int schedule = 7;
        EXPECT_FALSE(DevNames_ParseSchedule(text, &schedule)) << (text ? text : "(null)");
        EXPECT_EQ(schedule, 7);
    }
}
