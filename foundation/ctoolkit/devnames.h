/* devnames - the constant names of the device vocabulary: test-log
 * record types and their classes, test outcomes, e-mail schedules and
 * report formats.
 *
 * The devices number their log records by type; the test-log record maps
 * names to indexes with these tables and classifies rows with the
 * predicates, the HTML log report decides which rows carry a result. The
 * texts are the devices' own and are stored in databases: never reword
 * them. Indexes out of range (negative too) give the documented fallback.
 * Nothing here allocates.
 */
#ifndef QV_CTOOLKIT_DEVNAMES_H
#define QV_CTOOLKIT_DEVNAMES_H

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

#define DEVNAMES_LOG_TYPE_COUNT 44
#define DEVNAMES_OUTCOME_COUNT 15
#define DEVNAMES_SCHEDULE_COUNT 4
#define DEVNAMES_REPORT_FORMAT_COUNT 3

/* Log-record types */

/* Name of a log-record type; "" for an index outside 0..43. */
const char *DevNames_LogTypeName(int type);
/* Index of the first type with exactly this name ("MULTI" gives 2);
 * DEVNAMES_LOG_TYPE_COUNT (44) when none matches or name is null. */
int DevNames_LogTypeIndex(const char *name);

/* The record carries a test result: 0, 1, 6, 25, 26, 28, 29, 40, 43. */
bool DevNames_IsResultType(int type);
/* A test of a subject: 0, 25, 26, 28. */
bool DevNames_IsSubjectTestType(int type);
/* A calibration: 5, 6, 43. */
bool DevNames_IsCalibrationType(int type);

/* Test outcomes; an index outside 0..14 gives "No Outcome". */
const char *DevNames_OutcomeName(int outcome);
/* The second wording of the same outcomes ("Blow Aborted" for 4 ...). */
const char *DevNames_OutcomeNameAlt(int outcome);

/* E-mail schedules: "off", "daily", "weekly", "monthly"; "" outside 0..3. */
const char *DevNames_ScheduleName(int schedule);
/* True with *schedule set when text equals a name exactly (case too). */
bool DevNames_ParseSchedule(const char *text, int *schedule);

/* Report formats: "CSV", "Inline", "CSVInline"; "" outside 0..2. */
const char *DevNames_ReportFormatName(int format);
/* True with *format set when text equals a name exactly (case too). */
bool DevNames_ParseReportFormat(const char *text, int *format);

#ifdef __cplusplus
}
#endif

#endif
