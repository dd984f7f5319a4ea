// Tests of the test-log files: a log and its photos saved to and loaded from
// real files, damaged photos, and device file names that try to leave their
// folder.
#include "data/devicelog.h"

#include "tests/support/testimages.h"
#include "tests/support/testsupport.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace Quorvel;

namespace {

// Each test works in a temporary folder of its own, which is removed with the fixture object, so
// files of one test cannot satisfy a check in another. The JPEG handler is installed once, before
// the first test of the suite.
class LogFiles : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { QvTest::InstallCorruptJpegHandler(); }
    void SetUp() override { ASSERT_TRUE(m_dir.isValid()); }
    // Builds a path without creating anything; a test that needs the folder or file to exist has
    // to make it.
    QString Path(const QString &name) const { return m_dir.filePath(name); }

    QTemporaryDir m_dir;
};

// Builds a log of two records, of which the first names two photos. The CSV text supplies just the
// names, so the bytes are attached afterwards under the same names. They are not checked here,
// which lets a test pass in a damaged photo.
TDeviceLog LogWithPhotos(const QByteArray &first, const QByteArray &second)
{
    TDeviceLog log(QString(), QStringLiteral(
        "1,14/01/21,12:00:00,20231042,Normal Test,Test Successful,0.010,Ann,Lee,IMG00001.JPG,IMG00002.JPG,\n"
        "2,14/01/21,12:05:00,20231042,Turned On,,,,"));
    TLogRow *row = log.RowAt(0);
    row->SetImageForColumn(TLogRow::ColImageName1, TLogImage(QStringLiteral("IMG00001.JPG"), first));
    row->SetImageForColumn(TLogRow::ColImageName2, TLogImage(QStringLiteral("IMG00002.JPG"), second));
    return log;
}

TEST_F(LogFiles, LogAndPhotosRoundTripThroughFiles)
{
    // Size and colour differ between the two photos, so swapped files would be noticed.
    const QByteArray red = QvTest::MakeJpeg(64, 48, Qt::red);
    const QByteArray blue = QvTest::MakeJpeg(32, 32, Qt::blue);
    const TDeviceLog original = LogWithPhotos(red, blue);
    // Neither level of this folder exists yet; saving the log has to create both.
    const QString images = Path(QStringLiteral("photos/device"));
    ASSERT_TRUE(original.SaveFile(Path(QStringLiteral("log.csv")), images));
    // Compared byte by byte: a photo is stored as received, not decoded and encoded again.
    EXPECT_EQ(QvTest::ReadFileBytes(images + QStringLiteral("/IMG00001.JPG")), red);
    EXPECT_EQ(QvTest::ReadFileBytes(images + QStringLiteral("/IMG00002.JPG")), blue);

    TDeviceLog copy;
    ASSERT_TRUE(copy.LoadFile(Path(QStringLiteral("log.csv")), images));
    ASSERT_EQ(copy.GetRowCount(), 2);
    EXPECT_EQ(copy.GetRow(0).ToCsvLine(), original.GetRow(0).ToCsvLine());
    ASSERT_EQ(copy.GetRow(0).GetImages().size(), 2);
    EXPECT_EQ(copy.GetRow(0).ImageAt(0).GetData(), red);
    EXPECT_EQ(copy.GetRow(0).ImageAt(1).GetData(), blue);
    EXPECT_TRUE(copy.GetRow(0).ImageAt(1).IsValid());
}

TEST_F(LogFiles, DamagedPhotosAreNotValidAndAreNotSaved)
{
    ASSERT_TRUE(QvTest::WriteFileBytes(Path(QStringLiteral("cut.jpg")), QvTest::MakeTruncatedJpeg()));
    TLogImage image;
    EXPECT_FALSE(image.LoadFile(Path(QStringLiteral("cut.jpg"))));
    // A failed load still records the file name, so the name alone does not show that there is a
    // photo.
    EXPECT_EQ(image.GetFilename(), QStringLiteral("cut.jpg"));
    EXPECT_FALSE(image.LoadFile(Path(QStringLiteral("absent.jpg"))));
    ASSERT_TRUE(QvTest::WriteFileBytes(Path(QStringLiteral("empty.jpg")), QByteArray()));
    EXPECT_FALSE(image.LoadFile(Path(QStringLiteral("empty.jpg"))));

    // Only valid photos go to the image folder.
    const TDeviceLog log = LogWithPhotos(QvTest::MakeJpeg(), QvTest::MakeCorruptJpeg());
    // The save succeeds although the second photo is damaged; that photo is left out without an
    // error.
    ASSERT_TRUE(log.SaveFile(Path(QStringLiteral("log.csv")), Path(QStringLiteral("img"))));
    EXPECT_TRUE(QFile::exists(Path(QStringLiteral("img/IMG00001.JPG"))));
    EXPECT_FALSE(QFile::exists(Path(QStringLiteral("img/IMG00002.JPG"))));

    // A named photo that is missing makes LoadImages fail but the others load.
    TLogRow row = log.GetRow(0);
    // A row built from the CSV line has the photo names but no bytes, so what LoadImages finds
    // must come from the folder.
    TLogRow fresh(QString(row.ToCsvLine()));
    EXPECT_FALSE(fresh.LoadImages(Path(QStringLiteral("img"))));
    EXPECT_TRUE(fresh.ImageAt(0).IsValid());
    EXPECT_FALSE(fresh.ImageAt(1).IsValid());
    // "photo.png" is not in the folder, yet loading succeeds: this row has no photo that counts as
    // absent.
    TLogRow noPhotos(QStringLiteral("14/01/21,12:00:00,1,Turned On,,,,,photo.png"));
    EXPECT_TRUE(noPhotos.LoadImages(Path(QStringLiteral("img"))));
}

TEST_F(LogFiles, PhotoNamesThatLeaveTheFolderAreRefused)
{
    ASSERT_TRUE(QDir().mkpath(Path(QStringLiteral("img"))));
    const QString folder = Path(QStringLiteral("img"));
    struct Case { const char *name; const char *reduced; };
    // Slashes and backslashes both separate folders, and what follows the last one is kept.
    // Nothing usable remains of "..", "." or "dir/". A blank or semicolon rejects the whole name
    // instead of being removed, so "bad name.JPG" gives an empty name.
    const Case cases[] = {
        {"IMG00001.JPG", "IMG00001.JPG"},
        {"sd:\\images\\IMG00001.JPG", "IMG00001.JPG"},  // reduced to its base name
        {"../../escape.JPG", "escape.JPG"},
        {"..", ""},
        {".", ""},
        {"dir/", ""},
        {"bad name.JPG", ""},
        {"semi;colon.JPG", ""},
        {"", ""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(TLogImage::SafeFileName(QString::fromLatin1(c.name)), QString::fromLatin1(c.reduced)) << c.name;

    const TLogImage escaping(QStringLiteral("../escape.JPG"), QvTest::MakeJpeg());
    ASSERT_TRUE(escaping.IsValid());
    // The save succeeds, but under the reduced name: "../escape.JPG" becomes escape.JPG inside the
    // folder, and the parent folder gets no file.
    EXPECT_TRUE(escaping.SaveFile(folder));
    EXPECT_TRUE(QFile::exists(folder + QStringLiteral("/escape.JPG")));
    EXPECT_FALSE(QFile::exists(Path(QStringLiteral("escape.JPG"))));

    // A link inside the folder that points out of it is not followed.
    ASSERT_TRUE(QvTest::WriteFileBytes(Path(QStringLiteral("outside.JPG")), "keep"));
    ASSERT_TRUE(QFile::link(Path(QStringLiteral("outside.JPG")), folder + QStringLiteral("/LINK.JPG")));
    const TLogImage viaLink(QStringLiteral("LINK.JPG"), QvTest::MakeJpeg());
    // The name itself is acceptable, so the link has to be detected on disk. The unchanged "keep"
    // shows that nothing was written through it.
    EXPECT_FALSE(viaLink.SaveFile(folder));
    EXPECT_EQ(QvTest::ReadFileBytes(Path(QStringLiteral("outside.JPG"))), QByteArray("keep"));
    EXPECT_EQ(TLogImage::SafeFilePath(folder, QStringLiteral("LINK.JPG")), QString());

    // Both names fail for different reasons: "../outside.JPG" is reduced to a name the folder does
    // not contain, and LINK.JPG leads out of it.
    TLogRow row(QStringLiteral("14/01/21,12:00:00,1,Normal Test,x,0,A,B,../outside.JPG,LINK.JPG"));
    EXPECT_FALSE(row.LoadImages(folder));
    EXPECT_TRUE(row.GetImages().isEmpty());
    // A single photo does not create its folder, unlike the save of a whole log.
    EXPECT_FALSE(TLogImage(QStringLiteral("A.JPG"), QvTest::MakeJpeg()).SaveFile(Path(QStringLiteral("no-folder"))));
}

TEST_F(LogFiles, SaveAndLoadReportFilesThatDoNotOpen)
{
    TDeviceLog log;
    EXPECT_FALSE(log.LoadFile(Path(QStringLiteral("absent.csv"))));
    EXPECT_EQ(log.GetRowCount(), 0);
    // Only the image folder is created on saving; the folder of the CSV file must already exist.
    EXPECT_FALSE(LogWithPhotos(QvTest::MakeJpeg(), QvTest::MakeJpeg()).SaveFile(Path(QStringLiteral("no/such/dir/log.csv"))));
}

} // namespace
