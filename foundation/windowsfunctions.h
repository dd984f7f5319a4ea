// windowsfunctions - error texts, memory load, an event-processing wait,
// setting the clock and the list of disks, in the forms the Qt code expects.
//
// Device communications waits with DelayWithEvents while a device prepares
// a photo; the data-folder lookup falls back to ListLogicalDisks. The system
// calls sit behind platform/systemfunctions.h; the parsers here are pure
// functions over text so that they can be checked with fixtures. Nothing
// here runs a shell.
#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

namespace Quorvel {

namespace Platform {
struct TVolume;
}

/** Text of the calling thread's last system error (errno), trimmed;
 *  "Unknown Error N" when the system has no text for it. Call it before
 *  anything else can change errno. */
QString GetLastErrorText();

/** The larger of the physical-memory load and the swap use, in whole
 *  percent; 0 when the figures cannot be read. */
int GetMemoryLoadPercent();

/** The same computed from the text of /proc/meminfo: physical load is
 *  100 - MemAvailable / MemTotal x 100 (MemFree + Buffers + Cached where
 *  the kernel gives no MemAvailable), swap use 100 - SwapFree / SwapTotal x
 *  100 and 0 without swap; both truncated. 0 for text without MemTotal. */
int MemoryLoadPercentFromMemInfo(const QByteArray &memInfo);

/** Returns after ms milliseconds of the monotonic clock, processing the
 *  calling thread's events (timers, queued calls) meanwhile. Does nothing
 *  for ms <= 0. Wall-clock changes and midnight do not shorten the wait. */
void DelayWithEvents(int ms);

/** Sets the machine's clock to the date and time fields of dateTime read as
 *  local time (its time zone is ignored, as with a wall clock set by hand).
 *  On failure stores the reason in *error when given and returns false;
 *  without the right to change the clock the reason is the system's text
 *  for EPERM. */
bool SetSystemDateTime(const QDateTime &dateTime, QString *error = nullptr);

/** The machine's mounted volumes as rows of drive name, root path (ending
 *  in "/") and drive type ("3" local disk, "4" network, "5" optical), the
 *  root file system first. Empty when nothing can be listed. */
QList<QStringList> ListLogicalDisks();

/** The rows ListLogicalDisks gives for these volumes. */
QList<QStringList> LogicalDiskRowsFromVolumes(const QList<Platform::TVolume> &volumes);

/** Rows from the text of a Windows logical-disk query (caption, drive type,
 *  provider, volume name; any line ends): each line whose second character
 *  is ':' and that has at least two words gives drive, drive + "/" and the
 *  second word. Text after a NUL is ignored. */
QList<QStringList> ParseLogicalDiskListing(const QByteArray &output);

} // namespace Quorvel
