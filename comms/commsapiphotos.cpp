// Device photos: image names and paths, photo downloads for log rows, local copies and the camera test.
#include "comms/commsapi.h"

#include "data/replyfields.h"
#include "foundation/windowsfunctions.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <atomic>
#include <mutex>

namespace Quorvel {

namespace {

struct TImageError {
    int code;
    const char *name;
    const char *text;
};
constexpr TImageError kImageErrors[] = {
    {-1, "IM_None", "No Image"},        {-2, "IM_Error", "Unknown Error"},
    {-3, "IM_ErrSD", "Error SD Card"},  {-4, "IM_ErrNC", "Not Connected"},
    {-5, "IM_ErrNE", "Not Enabled"},    {-6, "IM_ErrIF", "IF Board Comms"},
};

/** Device conditions that make further photos pointless. */
const char *const kFatalPhotoErrors[] = {"SDCard Missing", "Timed Out", "Access Denied"};

const TImageError *FindImageError(int code)
{
    for (const TImageError &e : kImageErrors)
        if (e.code == code)
            return &e;
    return nullptr;
}

// Process-wide. CameraFinished reads it once at its start, so a change does not move the deadline
// of a wait already running.
std::atomic<int> g_cameraWaitLimitMs{30000};

// A photo that fails on this many passes no longer holds its row back:
// later passes keep the row without it, and the caller is told once.
constexpr int kPhotoFailedPassLimit = TCommsAPI::PhotoFailedPassLimit;
// When the table holds this many photos, CountFailedPass empties it before adding another. That
// bounds memory, but counting starts again from zero, even for photos already given up.
constexpr int kPhotoFailureMemory = 10000;

// The row's date and time are part of the key, so a record number that comes back with another
// time starts a count of its own.
QString PhotoFailureKey(const TLogRow &row, const QString &path)
{
    return row.GetSerial() + QLatin1Char('|') + QString::number(row.GetRecordNo()) + QLatin1Char('|')
           + row.GetDateText() + QLatin1Char(' ') + row.GetTimeText() + QLatin1Char('|') + path;
}

// DownloadRowImages makes up to three ReadFile calls per photo and hands each one two retries. The
// outer loop also covers transfers that succeed but deliver an invalid image.
constexpr int kPhotoAttempts = 3;
constexpr int kPhotoReadRetries = 2;

} // namespace

void TCommsAPI::SetCameraWaitLimit(int ms)
{
    g_cameraWaitLimitMs = ms;
}

int TCommsAPI::GetCameraWaitLimit()
{
    return g_cameraWaitLimitMs;
}

QString TCommsAPI::ImageFileName(int n)
{
    if (n < 0)
        return ImageErrorName(n);
    return QStringLiteral("IM%1.JPG").arg(n, 6, 10, QLatin1Char('0'));
}

QString TCommsAPI::ImageErrorName(int code)
{
    const TImageError *e = FindImageError(code);
    return e ? QString::fromLatin1(e->name) : QString();
}

QString TCommsAPI::ImageErrorText(int code)
{
    const TImageError *e = FindImageError(code);
    return e ? QString::fromLatin1(e->text) : QString();
}

// Integer division puts a thousand images in each folder: 1234 gives
// sd:/IMAGES/IF000001/IM001234.JPG, while 999 still lies in IF000000. Error codes have no file,
// hence the empty path.
QString TCommsAPI::ImagePathInFolders(int n)
{
    if (n < 0)
        return QString();
    return QStringLiteral("sd:/IMAGES/IF%1/").arg(n / 1000, 6, 10, QLatin1Char('0')) + ImageFileName(n);
}

QString TCommsAPI::ImagePathFlat(int n)
{
    if (n < 0)
        return QString();
    return QStringLiteral("sd:/IMAGES/") + ImageFileName(n);
}

QString TCommsAPI::ImagePath(int n) const
{
    const QString firmware = GetFirmwareVersion();
    // An unknown version is treated like 1.0800 or later and gets the folder layout.
    if (firmware.isEmpty() || IsVersionAtLeast(firmware, QStringLiteral("1.0800")))
        return ImagePathInFolders(n);
    return ImagePathFlat(n);
}

// Undoes ImageFileName: IM001234.JPG is stripped to 001234 and read in base 10 as 1234. Text that
// leaves no number, such as IM_None, gives -2, for which ImagePath returns an empty string.
int TCommsAPI::ImageNumberFromFileName(const QString &name)
{
    QString rest = GetFileNameFromPath(name);
    rest.remove(QStringLiteral("IM"), Qt::CaseSensitive);
    rest.remove(QLatin1Char('_'));
    rest.remove(QStringLiteral(".JPG"), Qt::CaseInsensitive);
    bool ok = false;
    const int n = rest.toInt(&ok, 10);
    return ok ? n : -2;
}

// Finds the listed texts anywhere in the device's message, matching case, and hands back the whole
// message. The out parameter may be null and stays untouched without a match.
bool TCommsAPI::IsFatalPhotoError(const QString &deviceError, QString *which)
{
    for (const char *text : kFatalPhotoErrors) {
        if (deviceError.contains(QLatin1String(text), Qt::CaseSensitive)) {
            if (which)
                *which = deviceError;
            return true;
        }
    }
    return false;
}

// The retry count sets both the rounds here and the argument of each ReadFile: 2 means up to three
// rounds, and a negative value still means one. The caller's image is assigned on success alone,
// so a failed read leaves it as it was.
TCommsManagerResult TCommsAPI::ReadImage(const QString &path, TLogImage &image, int retries)
{
    TCommsManagerResult result;
    for (int attempt = 0; attempt <= std::max(0, retries); ++attempt) {
        result = ReadFile(path, retries);
        if (!result.IsSuccess())
            continue;
        TLogImage read(path, result.GetData());
        if (!read.IsValid()) {
            result.SetResult(false, QStringLiteral("Invalid Image"));
            continue;
        }
        image = read;
        break;
    }
    return result;
}

// Fails just for conditions that would hit the remaining photos as well; other failures leave a
// gap in the row and still return success. Each failing return first counts a failed pass, so a
// photo that keeps breaking the batch is skipped in the end and its row gets through.
TCommsManagerResult TCommsAPI::DownloadRowImages(TLogRow &row)
{
    TCommsManagerResult result(true, QString());
    for (int column = TLogRow::ColImageName1; column < TLogRow::ColumnCount(); ++column) {
        const QString text = row.GetColumn(column);
        if (!text.contains(QLatin1String(".JPG"), Qt::CaseInsensitive))
            continue;
        const QString path = ImagePath(ImageNumberFromFileName(text));
        if (m_photoFailures->Passes(row, path) < 0)
            continue; // given up: the row goes on without this photo
        QCoreApplication::processEvents();
        TCommsManagerResult attempt;
        TLogImage image;
        for (int i = 0; i < kPhotoAttempts; ++i) {
            attempt = ReadFile(path, kPhotoReadRetries);
            if (attempt.IsSuccess()) {
                image = TLogImage(path, attempt.GetData());
                if (image.IsValid())
                    break;
                attempt.SetResult(false, QStringLiteral("Invalid Image"));
            }
        }
        QCoreApplication::processEvents();
        if (attempt.IsSuccess()) {
            row.SetImageForColumn(column, image);
            // Success clears the count, so the limit applies to failed passes with no success
            // between them.
            m_photoFailures->Forget(row, path);
            continue;
        }
        const auto countFailedPass = [&] { m_photoFailures->CountFailedPass(row, path); };
        QString which;
        if (IsFatalPhotoError(attempt.GetDeviceError(), &which)) {
            countFailedPass();
            attempt.SetResult(false, QStringLiteral("Failed to download images: ") + which);
            return attempt;
        }
        // A link that is gone (or never answers) would leave every further
        // photo of the batch missing while its rows are stored: the batch
        // fails and comes again whole with the next pass.
        const int transportError = attempt.GetReply().GetErrorCode();
        if (transportError == TCommsBase::LostConnection || transportError == TCommsBase::NotConnected
            || transportError == TCommsBase::SendFailed) {
            countFailedPass();
            attempt.SetResult(false, QStringLiteral("Failed to download images: ") + attempt.GetError());
            return attempt;
        }
        // Any other failure leaves this photo missing; the row goes on.
    }
    return result;
}

QList<TCommsAPI::TGivenUpPhoto> TCommsAPI::TakeGivenUpPhotos(const QString &serial)
{
    return m_photoFailures->TakeGivenUp(serial);
}

void TCommsAPI::SetPhotoFailures(std::shared_ptr<TPhotoFailures> failures)
{
    // Null is ignored because DownloadRowImages uses the pointer without a check. Instances given
    // the same object share their counts.
    if (failures)
        m_photoFailures = std::move(failures);
}

// Returns the failed passes so far, or -1 once the photo is given up. The first call that finds
// the count at the limit files the photo for TakeGivenUp and moves the count one past it, so later
// calls return -1 without filing it again.
int TCommsAPI::TPhotoFailures::Passes(const TLogRow &row, const QString &path)
{
    const QString key = PhotoFailureKey(row, path);
    std::lock_guard<std::mutex> lock(m_mutex);
    const int failed = m_passes.value(key);
    if (failed < kPhotoFailedPassLimit)
        return failed;
    if (failed == kPhotoFailedPassLimit) {
        m_untold[row.GetSerial()].append({row.GetRecordNo(), path});
        m_passes[key] = failed + 1; // told once
    }
    return -1;
}

// The first failure creates the entry at zero and raises it to 1. Checking the size before
// inserting keeps the table within kPhotoFailureMemory.
void TCommsAPI::TPhotoFailures::CountFailedPass(const TLogRow &row, const QString &path)
{
    const QString key = PhotoFailureKey(row, path);
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_passes.size() >= kPhotoFailureMemory)
        m_passes.clear();
    ++m_passes[key];
}

void TCommsAPI::TPhotoFailures::Forget(const TLogRow &row, const QString &path)
{
    const QString key = PhotoFailureKey(row, path);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_passes.remove(key);
}

QList<TCommsAPI::TGivenUpPhoto> TCommsAPI::TPhotoFailures::TakeGivenUp(const QString &serial)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_untold.take(serial);
}

// Stops at the first failing row and returns its result; earlier rows keep the photos they
// received. An empty log succeeds.
TCommsManagerResult TCommsAPI::DownloadLogImages(TDeviceLog &log)
{
    TCommsManagerResult result(true, QString());
    for (TLogRow &row : log) {
        result = DownloadRowImages(row);
        if (!result.IsSuccess())
            break;
    }
    return result;
}

// Existing files of the same name are overwritten. Once copying has begun, just a fatal device
// condition gives false; other photos that fail are passed over, so true does not promise a copy
// for each name.
bool TCommsAPI::DownloadImages(const QString &folder, const QStringList &names)
{
    if (names.isEmpty())
        return true;
    // Never a folder that could hold anything but these copies.
    const QFileInfo info(folder);
    if (folder.isEmpty() || info.isRelative() || QDir(info.absoluteFilePath()).isRoot())
        return false;
    if (!QDir().mkpath(folder))
        return false;
    for (const QString &name : names) {
        const QString devicePath = ImagePath(ImageNumberFromFileName(name));
        const QString local = TLogImage::SafeFilePath(folder, GetFileNameFromPath(name));
        const TCommsManagerResult result = ReadFile(devicePath, 0);
        bool saved = false;
        if (result.IsSuccess() && !local.isEmpty()) {
            QFile file(local);
            if (file.open(QIODevice::ReadWrite | QIODevice::Truncate)) {
                file.write(result.GetData());
                saved = true;
            }
        }
        if (!saved && IsFatalPhotoError(result.GetDeviceError(), nullptr))
            return false;
    }
    return true;
}

int TCommsAPI::ParseCameraTestReply(const QByteArray &reply, QString &error)
{
    int photo = -1;
    ReplyFields::ForEachValueElement(reply, [&](QXmlStreamReader &reader, const QString &value) {
        const QStringRef name = reader.name();
        if (name == QLatin1String("photoNo")) {
            bool ok = false;
            const int n = value.toInt(&ok, 10);
            photo = ok ? n : -1;
        } else if (name == QLatin1String("error")) {
            error = value;
        }
    });
    return photo;
}

// The return value says whether the camera is done, cameraSuccess how it went. Resetting the flag
// first keeps an earlier poll's value from leaking into this one.
bool TCommsAPI::ParseCameraFinishedReply(const QByteArray &reply, bool &cameraSuccess)
{
    bool finished = false;
    cameraSuccess = false;
    ReplyFields::ForEachValueElement(reply, [&](QXmlStreamReader &reader, const QString &value) {
        const QStringRef name = reader.name();
        const bool on = value.toInt() != 0;
        if (name == QLatin1String("success"))
            finished = on;
        else if (name == QLatin1String("cameraSuccess"))
            cameraSuccess = on;
    });
    return finished;
}

bool TCommsAPI::CameraFinished(int photoNumber)
{
    TCommsCommand command = Make(QStringLiteral("camera.cgi"));
    command.AddParameter(QStringLiteral("cameraFinished"), QString::number(photoNumber));
    const QDeadlineTimer deadline(GetCameraWaitLimit());
    bool cameraSuccess = false;
    // Each round pauses before asking, so 30000 ms allows about 120 polls at most. A failed
    // request or an unfinished answer leads to the next round. The deadline is checked between
    // rounds, so the call can outlast the limit by one.
    while (!deadline.hasExpired()) {
        DelayWithEvents(250);
        const TCommsManagerResult result = SendCommandBlocking(command);
        if (result.IsSuccess() && ParseCameraFinishedReply(result.GetData(), cameraSuccess))
            return cameraSuccess;
    }
    return false;
}

// Starts the test, polls for the photo number the device returned, then reads that photo. The call
// blocks while CameraFinished waits.
TCommsManagerResult TCommsAPI::CameraTest(TLogImage &image, int retries)
{
    TCommsManagerResult result = SendFixed(QStringLiteral("camera.cgi?cameraTest"));
    if (!result.IsSuccess())
        return result;
    QString error;
    const int photo = ParseCameraTestReply(result.GetData(), error);
    if (photo < 0) {
        result.SetResult(false, error);
        return result;
    }
    if (CameraFinished(photo))
        return ReadImage(ImagePath(photo), image, retries);
    return result;
}

} // namespace Quorvel
