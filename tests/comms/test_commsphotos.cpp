// Device photos: names, paths and both layouts, photo downloads of log rows
// with their failure rules, local copies and the camera test.
#include "comms/commsapi.h"
#include "tests/comms/commstestsupport.h"
#include "tests/support/testsupport.h"
#include "tests/support/testimages.h"

#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace Quorvel;

namespace {

// Only the two photo names vary. The two-argument arg() fills both in one pass, so a percent sign
// in the first name cannot be taken for a placeholder. A row with one photo gets an empty second
// name.
TLogRow RowWithPhotos(const QString &image1, const QString &image2 = QString())
{
    return TLogRow(QStringLiteral("5,15/03/24,13:45:30,10000001,Normal Test,Test Successful,0.000,Ann,Smith,%1,%2,")
                       .arg(image1, image2));
}

} // namespace

TEST(CommsPhotos, NamesAndPaths)
{
    // Numbers are padded to six digits, and longer ones are kept whole. Negative numbers stand for
    // error conditions: -3 has a name of its own, while -9 has none and gives an empty string.
    EXPECT_EQ(TCommsAPI::ImageFileName(1234), QStringLiteral("IM001234.JPG"));
    EXPECT_EQ(TCommsAPI::ImageFileName(1234567), QStringLiteral("IM1234567.JPG"));
    EXPECT_EQ(TCommsAPI::ImageFileName(-3), QStringLiteral("IM_ErrSD"));
    EXPECT_TRUE(TCommsAPI::ImageFileName(-9).isEmpty());
    EXPECT_EQ(TCommsAPI::ImageErrorText(-6), QStringLiteral("IF Board Comms"));
    // The folder number is the photo number divided by 1000 and rounded down, so 999 is still in
    // IF000000 and 1000 opens IF000001.
    EXPECT_EQ(TCommsAPI::ImagePathInFolders(999), QStringLiteral("sd:/IMAGES/IF000000/IM000999.JPG"));
    EXPECT_EQ(TCommsAPI::ImagePathInFolders(1000), QStringLiteral("sd:/IMAGES/IF000001/IM001000.JPG"));
    EXPECT_EQ(TCommsAPI::ImagePathFlat(1234), QStringLiteral("sd:/IMAGES/IM001234.JPG"));
    EXPECT_TRUE(TCommsAPI::ImagePathFlat(-1).isEmpty());

    // Parsing accepts both kinds of slash, a bare name and either case of the extension. Other
    // names give -2, even "IM_ErrSD", which ImageFileName makes from -3, so an error name does not
    // convert back to its number.
    struct NumberCase {
        const char *name;
        int number;
    } numbers[] = {{"sd:\\IMAGES\\IM000017.jpg", 17}, {"IM_ErrSD", -2}, {"sd:/IMAGES/IF000001/IM001000.JPG", 1000},
                   {"IM000017.JPG", 17}, {"photo.png", -2}};
    for (const NumberCase &c : numbers)
        EXPECT_EQ(TCommsAPI::ImageNumberFromFileName(QString::fromLatin1(c.name)), c.number) << c.name;

    TCommsAPI api;
    // An empty version and the form "1.0800" choose the numbered folders just as "1.08.00" does;
    // "1.07.00" gives the flat path.
    struct LayoutCase {
        const char *firmware;
        const char *path;
    } layouts[] = {{"", "sd:/IMAGES/IF000000/IM000017.JPG"}, {"1.08.00", "sd:/IMAGES/IF000000/IM000017.JPG"},
                   {"1.0800", "sd:/IMAGES/IF000000/IM000017.JPG"}, {"1.07.00", "sd:/IMAGES/IM000017.JPG"}};
    for (const LayoutCase &c : layouts) {
        api.SetFirmwareVersion(QString::fromLatin1(c.firmware));
        EXPECT_EQ(api.ImagePath(17), QString::fromLatin1(c.path)) << c.firmware;
    }
}

TEST(CommsPhotos, RowPhotosFollowTheDeviceLayout)
{
    QvTest::InstallCorruptJpegHandler();
    for (const char *firmware : {"1.08.00", "1.07.00"}) {
        QvTest::TSimDeviceSession device;
        ASSERT_TRUE(device.Start({QStringLiteral("--firmware"), QLatin1String(firmware)}));
        device.sim.Ok(QStringLiteral("log #0 add 2 photos=1"));
        // The API's version decides which path it asks for, so it must match the version the
        // simulator was started with.
        device.api->SetFirmwareVersion(QLatin1String(firmware));
        TLogRow row = RowWithPhotos(QStringLiteral("IM000001.JPG"), QStringLiteral("IM000002.JPG"));
        // Clearing after the setup makes the count below cover the downloads alone.
        device.sim.Ok(QStringLiteral("requests #0 clear"));
        ASSERT_TRUE(device.api->DownloadRowImages(row).IsSuccess());
        ASSERT_EQ(row.GetImages().size(), 2) << firmware;
        const QString expected = TCommsAPI::ImageFileName(1);
        // Only the end is compared, because the folder part differs between the two layouts.
        EXPECT_TRUE(row.GetImages().first()->GetFilename().endsWith(expected));
        // Two requests for two photos mean that each was found at the first path tried, without a
        // try at the other layout.
        EXPECT_EQ(device.sim.Requests().size(), 2);
    }
}

TEST(CommsPhotos, InvalidImagesAreSkippedAndDeviceConditionsStopTheLog)
{
    QvTest::InstallCorruptJpegHandler();
    QvTest::TSimDeviceSession device;
    ASSERT_TRUE(device.Start());
    device.sim.Ok(QStringLiteral("log #0 add 2 photos=1 truncated=1"));

    // A truncated JPEG fails three attempts as "Invalid Image": skipped.
    TLogRow truncated = RowWithPhotos(QStringLiteral("IM000001.JPG"));
    device.sim.Ok(QStringLiteral("requests #0 clear"));
    const TCommsManagerResult skipped = device.api->DownloadRowImages(truncated);
    EXPECT_TRUE(skipped.IsSuccess());
    EXPECT_TRUE(truncated.GetImages().isEmpty());
    EXPECT_EQ(device.sim.Requests().size(), 3);

    // Error names without ".JPG" cause no request.
    TLogRow none = RowWithPhotos(QStringLiteral("IM_ErrSD"), QStringLiteral("IM_None"));
    device.sim.Ok(QStringLiteral("requests #0 clear"));
    EXPECT_TRUE(device.api->DownloadRowImages(none).IsSuccess());
    EXPECT_TRUE(device.sim.Requests().isEmpty());

    // A missing file is a missing photo, not a failure.
    TLogRow missing = RowWithPhotos(QStringLiteral("IM000099.JPG"));
    EXPECT_TRUE(device.api->DownloadRowImages(missing).IsSuccess());

    for (const char *condition : {"SDCard%20Missing", "Timed%20Out", "Access%20Denied"}) {
        // Call arg() only once here: the condition contains "%20", which a second arg() would read
        // as placeholder number 20.
        device.sim.Ok(QStringLiteral("set all photoerror=%1:3").arg(QLatin1String(condition)));
        TDeviceLog log;
        // With three photos in two rows, going on to the next photo or to the next row would show
        // as extra requests.
        log.AppendRow(RowWithPhotos(QStringLiteral("IM000002.JPG"), QStringLiteral("IM000002.JPG")));
        log.AppendRow(RowWithPhotos(QStringLiteral("IM000002.JPG")));
        device.sim.Ok(QStringLiteral("requests #0 clear"));
        const TCommsManagerResult stopped = device.api->DownloadLogImages(log);
        EXPECT_FALSE(stopped.IsSuccess());
        EXPECT_EQ(stopped.GetError(),
                  QStringLiteral("Failed to download images: ") + QUrl::fromPercentEncoding(QByteArray(condition)));
        // The first photo failed three times with the condition: nothing
        // more was asked.
        EXPECT_EQ(device.sim.Requests().size(), 3) << condition;
    }
}

TEST(CommsPhotos, LocalCopiesOnlyIntoAFolderOfTheirOwn)
{
    QvTest::InstallCorruptJpegHandler();
    QvTest::TSimDeviceSession device;
    ASSERT_TRUE(device.Start());
    device.sim.Ok(QStringLiteral("log #0 add 2 photos=1"));
    // An empty path, a relative one and the root are each refused while the device is working, so
    // the target alone is the reason.
    EXPECT_FALSE(device.api->DownloadImages(QString(), {QStringLiteral("IM000001.JPG")}));
    EXPECT_FALSE(device.api->DownloadImages(QStringLiteral("relative/folder"), {QStringLiteral("IM000001.JPG")}));
    EXPECT_FALSE(device.api->DownloadImages(QStringLiteral("/"), {QStringLiteral("IM000001.JPG")}));

    QTemporaryDir root;
    const QString folder = root.filePath(QStringLiteral("photos"));
    // A file that was in the folder before the download must survive it.
    ASSERT_TRUE(QvTest::WriteFileBytes(folder + QStringLiteral("/keep.txt"), "mine"));
    // A bare name and a full device path are both stored under the plain file name. IM000077.JPG
    // is not on the device; it is left out without making the result false.
    ASSERT_TRUE(device.api->DownloadImages(folder, {QStringLiteral("IM000001.JPG"), QStringLiteral("sd:\\IMAGES\\IM000002.JPG"),
                                                    QStringLiteral("IM000077.JPG")}));
    EXPECT_TRUE(IsValidImageData(QvTest::ReadFileBytes(folder + QStringLiteral("/IM000001.JPG"))));
    EXPECT_TRUE(QFile::exists(folder + QStringLiteral("/IM000002.JPG")));
    EXPECT_FALSE(QFile::exists(folder + QStringLiteral("/IM000077.JPG")));
    EXPECT_EQ(QvTest::ReadFileBytes(folder + QStringLiteral("/keep.txt")), QByteArray("mine"));

    device.sim.Ok(QStringLiteral("set all sdcard=off"));
    // This photo is already in the folder from the step above, yet the call fails: an old local
    // copy does not count as a download.
    EXPECT_FALSE(device.api->DownloadImages(folder, {QStringLiteral("IM000001.JPG")}));
}

TEST(CommsPhotos, CameraTestFetchesThePhotoAndTheWaitIsBounded)
{
    QvTest::InstallCorruptJpegHandler();
    QvTest::TSimDeviceSession device;
    ASSERT_TRUE(device.Start());
    TLogImage image;
    const TCommsManagerResult result = device.api->CameraTest(image, 0);
    ASSERT_TRUE(result.IsSuccess()) << result.GetError().toStdString();
    EXPECT_TRUE(image.IsValid());
    // The image keeps the full device path, not just the file name.
    EXPECT_EQ(image.GetFilename(), QStringLiteral("sd:/IMAGES/IF000000/IM000001.JPG"));

    device.sim.Ok(QStringLiteral("set all sdcard=off"));
    EXPECT_EQ(device.api->CameraTest(image, 0).GetError(), QStringLiteral("SDCard Missing"));

    // A device that stops answering: the wait ends at its limit.
    device.sim.Ok(QStringLiteral("set all fault=silent"));
    // One unanswered request has to end well before the 800 ms limit set below.
    device.api->GetEthernetTransport()->SetReplyTimeout(150);
    // The limit is static and so shared with later tests in this process. Keep the checks before
    // the restore as EXPECT, since a failed ASSERT would return with 800 still set.
    const int previous = TCommsAPI::GetCameraWaitLimit();
    TCommsAPI::SetCameraWaitLimit(800);
    QElapsedTimer clock;
    clock.start();
    EXPECT_FALSE(device.api->CameraFinished(2));
    // The bound is far above 800 ms: it checks that the wait ends, not how exactly it keeps the
    // limit.
    EXPECT_LT(clock.elapsed(), 20000);
    TCommsAPI::SetCameraWaitLimit(previous);
}
