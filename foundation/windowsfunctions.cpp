// windowsfunctions - error texts, memory load, an event-processing wait,
// setting the clock and the list of disks.
#include "foundation/windowsfunctions.h"

#include "platform/systemfunctions.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QHash>
#include <QRegularExpression>
#include <QThread>
#include <QTimer>

#include <errno.h>
#include <time.h>

#include <algorithm>

namespace Quorvel {

// Reads errno as it stands, so call it directly after the failing call; library calls in between
// may change the value.
QString GetLastErrorText()
{
    return Platform::ErrorCodeText(errno);
}

// Returns the larger of the memory and swap percentages. With MemTotal 8000, MemAvailable 2000,
// SwapTotal 1000 and SwapFree 500, memory gives 75 and swap 50, so the result is 75.
int MemoryLoadPercentFromMemInfo(const QByteArray &memInfo)
{
    // "Name:   12345 kB" per line; only the numbers' ratios matter.
    QHash<QByteArray, double> values;
    for (const QByteArray &line : memInfo.split('\n')) {
        const int colon = line.indexOf(':');
        if (colon <= 0)
            continue;
        const QList<QByteArray> words = line.mid(colon + 1).simplified().split(' ');
        bool ok = false;
        const double value = words.value(0).toDouble(&ok);
        if (ok && value >= 0)
            values.insert(line.left(colon).trimmed(), value);
    }

    const double total = values.value("MemTotal", 0);
    // Also covers empty or unreadable input, which leaves no MemTotal, and keeps the division
    // below from dividing by zero.
    if (total <= 0)
        return 0;
    // Negative values are never stored above, so -1 can only mean that the line is absent; the sum
    // of free, buffer and cache memory then stands in for it.
    double available = values.value("MemAvailable", -1);
    if (available < 0)
        available = values.value("MemFree", 0) + values.value("Buffers", 0) + values.value("Cached", 0);
    // Capping at the total keeps the result from going below 0; the fraction is cut off, not
    // rounded.
    const int memoryLoad = int(100.0 - std::min(available, total) / total * 100.0);

    int swapUse = 0;
    const double swapTotal = values.value("SwapTotal", 0);
    if (swapTotal > 0) {
        const double swapFree = std::min(values.value("SwapFree", 0), swapTotal);
        swapUse = int(100.0 - swapFree / swapTotal * 100.0);
    }
    return std::max(memoryLoad, swapUse);
}

int GetMemoryLoadPercent()
{
    return MemoryLoadPercentFromMemInfo(Platform::ReadMemInfo());
}

void DelayWithEvents(int ms)
{
    if (ms <= 0)
        return;
    // A monotonic deadline; a nested loop sleeps until an event or the
    // deadline instead of spinning over processEvents.
    const QDeadlineTimer deadline(ms, Qt::PreciseTimer);
    while (!deadline.hasExpired()) {
        // At least 1 ms, in case the deadline passes between the loop test and this call.
        const qint64 remaining = std::max<qint64>(1, deadline.remainingTime());
        QEventLoop loop;
        // Each pass lasts at most 100 ms, so a 250 ms delay takes about three. The loop is the
        // timer's context object, so a timer still pending when the loop is destroyed never fires.
        QTimer::singleShot(int(std::min<qint64>(remaining, 100)), Qt::PreciseTimer, &loop,
                           &QEventLoop::quit);
        // quit() makes exec return 0; once the thread has been told to exit, a new loop returns -1
        // at once.
        if (loop.exec() != 0) {
            // The thread's loops are being told to quit: keep serving events
            // without a loop of our own until the deadline.
            QCoreApplication::processEvents(QEventLoop::AllEvents, int(std::min<qint64>(remaining, 100)));
            // processEvents returns as soon as nothing is pending, so without this sleep the outer
            // loop would spin at full load until the deadline.
            QThread::msleep(ulong(std::min<qint64>(remaining, 10)));
        }
    }
}

// Splits the value into calendar fields, lets mktime turn them into seconds, then adds the
// milliseconds and sets the clock. On failure the text goes to error when that is not null; on
// success error is left untouched.
bool SetSystemDateTime(const QDateTime &dateTime, QString *error)
{
    auto fail = [error](const QString &text) {
        if (error)
            *error = text;
        return false;
    };
    const QDate date = dateTime.date();
    const QTime time = dateTime.time();
    if (!date.isValid() || !time.isValid())
        return fail(QStringLiteral("Invalid date or time"));

    struct tm fields = {};
    // struct tm counts years from 1900 and months from 0, so March 2024 becomes 124 and 2.
    fields.tm_year = date.year() - 1900;
    fields.tm_mon = date.month() - 1;
    fields.tm_mday = date.day();
    fields.tm_hour = time.hour();
    fields.tm_min = time.minute();
    fields.tm_sec = time.second();
    // A negative value lets mktime work out whether daylight saving time applies.
    fields.tm_isdst = -1;
    // -1 is also a legitimate result, one second before the 1970 epoch, so failure is recognised
    // only together with a non-zero errno, which must therefore be cleared first.
    errno = 0;
    const time_t seconds = mktime(&fields);
    if (seconds == time_t(-1) && errno != 0)
        return fail(Platform::ErrorCodeText(errno));

    struct timespec when = {};
    when.tv_sec = seconds;
    when.tv_nsec = long(time.msec()) * 1000000L;
    const int code = Platform::SetRealtimeClock(when);
    if (code != 0)
        return fail(Platform::ErrorCodeText(code));
    return true;
}

namespace {

// Compares the whole type name exactly, including case: "nfs4" gives "4", "udf" gives "5", and an
// unlisted or empty type gives "3".
QString DriveTypeOf(const QByteArray &fileSystemType)
{
    static const QByteArray network[] = { "nfs", "nfs4", "cifs", "smb3", "smbfs", "ncpfs", "afs",
                                          "9p", "ceph", "glusterfs", "fuse.glusterfs",
                                          "fuse.sshfs", "sshfs", "davfs", "fuse.davfs" };
    static const QByteArray optical[] = { "iso9660", "udf" };
    for (const QByteArray &name : network) {
        if (fileSystemType == name)
            return QStringLiteral("4");
    }
    for (const QByteArray &name : optical) {
        if (fileSystemType == name)
            return QStringLiteral("5");
    }
    return QStringLiteral("3");
}

} // namespace

QList<QStringList> LogicalDiskRowsFromVolumes(const QList<Platform::TVolume> &volumes)
{
    QList<Platform::TVolume> sorted = volumes;
    // Root volumes come first, the rest follow by path; volumes that compare equal keep their
    // incoming order.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const Platform::TVolume &a, const Platform::TVolume &b) {
                         const bool aRoot = a.isRoot || a.rootPath == QLatin1String("/");
                         const bool bRoot = b.isRoot || b.rootPath == QLatin1String("/");
                         if (aRoot != bRoot)
                             return aRoot;
                         return a.rootPath < b.rootPath;
                     });
    QList<QStringList> rows;
    for (const Platform::TVolume &volume : sorted) {
        if (volume.rootPath.isEmpty())
            continue;
        QString root = volume.rootPath;
        // The second column always ends in one slash: "/data" becomes "/data/", while "/" stays as
        // it is.
        if (!root.endsWith(QLatin1Char('/')))
            root += QLatin1Char('/');
        rows.append(QStringList { volume.rootPath, root, DriveTypeOf(volume.fileSystemType) });
    }
    return rows;
}

QList<QStringList> ListLogicalDisks()
{
    return LogicalDiskRowsFromVolumes(Platform::MountedVolumes());
}

// Builds rows of the same three-column shape as LogicalDiskRowsFromVolumes from a text listing:
// the line "C:  3" gives "C:", "C:/" and "3".
QList<QStringList> ParseLogicalDiskListing(const QByteArray &output)
{
    const int nul = output.indexOf('\0');
    const QString text = QString::fromLatin1(nul < 0 ? output : output.left(nul));
    static const QRegularExpression whiteSpace(QStringLiteral("\\s"));

    QList<QStringList> rows;
    for (const QString &line : text.split(QLatin1Char('\n'))) {
        // The length test must come first, since at(1) needs a second character. Headings and
        // indented lines drop out here because their second character is not a colon.
        if (line.size() <= 1 || line.at(1) != QLatin1Char(':'))
            continue;
        // Splitting on white space also removes the carriage return of a CRLF line end; a drive
        // with no second word is skipped below.
        const QStringList words = line.trimmed().split(whiteSpace, Qt::SkipEmptyParts);
        if (words.size() < 2)
            continue;
        rows.append(QStringList { words.at(0), words.at(0) + QLatin1Char('/'), words.at(1) });
    }
    return rows;
}

} // namespace Quorvel
