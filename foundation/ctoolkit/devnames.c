/* devnames - constant name tables of the device vocabulary. */
#include "foundation/ctoolkit/devnames.h"

#include <stdint.h>
#include <string.h>

/* Fixed name tables are turned into lookups in both directions: a number is the position of its
   text, and a text is found by a linear, case-sensitive search. The position is the log type
   number and also the bit number in the type masks further down, so entries must not be reordered
   or removed. The array length comes from the header, and a missing entry would be a NULL that the
   search passes to strcmp. */
static const char *const kLogTypes[DEVNAMES_LOG_TYPE_COUNT] = {
    "Manual Test",                    /* 0 */
    "QA Test",
    "MULTI",
    "MULTI",
    "Feature Unlocked",
    "Fake Calibration",               /* 5 */
    "Calibration",
    "Auto Cal Alcohol",
    "Auto Cal Cal Factor",
    "Auto Cal Max Days",
    "Max Days without Recal",         /* 10 */
    "Max Days without Recal Waiting",
    "Auto Cal Skipped",
    "Error Flags",
    "Config Written",
    "Auto Cal Barometer",             /* 15 */
    "Turned On",
    "Sample System Purged",
    "Watchdog",
    "New Sample System Installed",
    "Main Menu Distributor",          /* 20 */
    "Main Menu One Time Factory",
    "Main Menu Developer",
    "Max ADC Value Reached",
    "Max Result Reached",
    "Normal Test",                    /* 25 */
    "Formal Test",
    "Blow Skipped",
    "Formal Test Started",
    "Raw Test Values",
    "UNDEFINED",                      /* 30 */
    "Main Menu Basic",
    "Sample System Over Temp",
    "Firmware Changed",
    "Main Menu Service",
    "Coin Inserted",                  /* 35 */
    "Temperature Range",
    "Task Stack Usage High",
    "MULTI",
    "Images",
    "Dry Manual Test",                /* 40 */
    "Coin Count",
    "Coin Alarm",
    "Calibration Check",
};

/* Indexed by outcome number, in step with kOutcomesAlt. The two tables differ only at 4, 5 and 6,
   so a new outcome needs an entry in both. */
static const char *const kOutcomes[DEVNAMES_OUTCOME_COUNT] = {
    "No Outcome",
    "Test Successful",
    "Test Failed",
    "Blow Timeout",
    "Blow Stopped",
    "Unwanted Blow",
    "Blow Rate Too High",
    "Liquid Detected",
    "Calibration Failed",
    "Cal Factor Below Minimum",
    "Cal Factor Above Maximum",
    "PIN Timeout",
    "PIN Cancelled",
    "PIN Invalid",
    "Cal Factor Unstable",
};

/* The second wording of the same outcomes. */
static const char *const kOutcomesAlt[DEVNAMES_OUTCOME_COUNT] = {
    "No Outcome",
    "Test Successful",
    "Test Failed",
    "Blow Timeout",
    "Blow Aborted",
    "Blow Detected",
    "Max Blow Exceeded",
    "Liquid Detected",
    "Calibration Failed",
    "Cal Factor Below Minimum",
    "Cal Factor Above Maximum",
    "PIN Timeout",
    "PIN Cancelled",
    "PIN Invalid",
    "Cal Factor Unstable",
};

/* These texts are matched exactly when parsed, so "Daily" is not recognised, and changing a
   spelling would make texts written with the old one fail to parse. */
static const char *const kSchedules[DEVNAMES_SCHEDULE_COUNT] = {
    "off", "daily", "weekly", "monthly",
};

static const char *const kReportFormats[DEVNAMES_REPORT_FORMAT_COUNT] = {
    "CSV", "Inline", "CSVInline",
};

static const char *NameAt(const char *const *table, int count, int index, const char *fallback)
{
    /* Both bounds are tested before the table is read, so any int may be passed. The result points
       to constant text that callers must not modify or free. */
    return index >= 0 && index < count ? table[index] : fallback;
}

static int IndexOf(const char *const *table, int count, const char *text)
{
    if (text == NULL)
        return -1;
    /* The first match wins, so a repeated text yields its lowest index: "MULTI" stands at 2, 3 and
       38 and is found as 2. */
    for (int i = 0; i < count; i++)
        if (strcmp(table[i], text) == 0)
            return i;
    return -1;
}

/* The index of text in the table into *index (when index is not NULL);
 * false, with *index untouched, for a text that is not there. */
static bool ParseName(const char *const *table, int count, const char *text, int *index)
{
    int i = IndexOf(table, count, text);
    if (i < 0)
        return false;
    /* A caller that only wants to know whether the text is known may pass NULL for index. */
    if (index)
        *index = i;
    return true;
}

/* Type sets as bit masks over the 44 types. */
#define TYPE_BIT(t) (UINT64_C(1) << (t))
/* A type number is a bit position here, so the mask follows the order of kLogTypes. Type 5, "Fake
   Calibration", is in the calibration set but not in this one. */
static const uint64_t kResultTypes = TYPE_BIT(0) | TYPE_BIT(1) | TYPE_BIT(6) | TYPE_BIT(25) |
                                     TYPE_BIT(26) | TYPE_BIT(28) | TYPE_BIT(29) | TYPE_BIT(40) |
                                     TYPE_BIT(43);
/* Each of these four bits is also set in kResultTypes, so a subject test is always a result type
   as well. */
static const uint64_t kSubjectTestTypes = TYPE_BIT(0) | TYPE_BIT(25) | TYPE_BIT(26) | TYPE_BIT(28);
static const uint64_t kCalibrationTypes = TYPE_BIT(5) | TYPE_BIT(6) | TYPE_BIT(43);

static bool InSet(uint64_t set, int type)
{
    /* The range test must come first, because shifting by a negative count or by 64 or more is
       undefined. Types outside the table belong to no set. */
    return type >= 0 && type < DEVNAMES_LOG_TYPE_COUNT && (set & TYPE_BIT(type)) != 0;
}

const char *DevNames_LogTypeName(int type)
{
    return NameAt(kLogTypes, DEVNAMES_LOG_TYPE_COUNT, type, "");
}

int DevNames_LogTypeIndex(const char *name)
{
    int i = IndexOf(kLogTypes, DEVNAMES_LOG_TYPE_COUNT, name);
    /* An unknown or NULL name gives the table length instead of -1. Passed on, that value stays
       harmless: DevNames_LogTypeName returns "" for it and the set tests return false. */
    return i < 0 ? DEVNAMES_LOG_TYPE_COUNT : i;
}

bool DevNames_IsResultType(int type) { return InSet(kResultTypes, type); }
bool DevNames_IsSubjectTestType(int type) { return InSet(kSubjectTestTypes, type); }
bool DevNames_IsCalibrationType(int type) { return InSet(kCalibrationTypes, type); }

const char *DevNames_OutcomeName(int outcome)
{
    /* An outcome outside the table reads as "No Outcome", so the caller cannot tell it from
       outcome 0 by the text. */
    return NameAt(kOutcomes, DEVNAMES_OUTCOME_COUNT, outcome, kOutcomes[0]);
}

const char *DevNames_OutcomeNameAlt(int outcome)
{
    return NameAt(kOutcomesAlt, DEVNAMES_OUTCOME_COUNT, outcome, kOutcomesAlt[0]);
}

const char *DevNames_ScheduleName(int schedule)
{
    return NameAt(kSchedules, DEVNAMES_SCHEDULE_COUNT, schedule, "");
}

bool DevNames_ParseSchedule(const char *text, int *schedule)
{
    /* "weekly" stores 2. On failure the caller's value is kept, so a default can be set before the
       call. */
    return ParseName(kSchedules, DEVNAMES_SCHEDULE_COUNT, text, schedule);
}

const char *DevNames_ReportFormatName(int format)
{
    return NameAt(kReportFormats, DEVNAMES_REPORT_FORMAT_COUNT, format, "");
}

bool DevNames_ParseReportFormat(const char *text, int *format)
{
    /* Whole texts are compared, so "CSV" gives 0 and is not confused with "CSVInline", which gives
       2. */
    return ParseName(kReportFormats, DEVNAMES_REPORT_FORMAT_COUNT, text, format);
}
