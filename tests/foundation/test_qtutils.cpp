// Tests of the Qt utilities: device texts, dates, login answers, payload
// cipher, photo check on several threads, error flags, hosts and files.
#include "foundation/qtutils.h"
#include "foundation/settingskeys.h"
#include "foundation/ctoolkit/xxtea.h"

#include "tests/support/testimages.h"
#include "tests/support/testsupport.h"

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace Quorvel;

namespace {

// Shared by the cipher tests that expect success. Its 38 bytes pass the length check that refuses
// the 16-byte key in ShortKeyIsRefusedAndOutputCleared.
const QByteArray kTestKey("test-only-payload-key-0123456789abcdef");

// The table pairs a text with its expected verdict. The rejected rows each break one part of the
// address: the length or letters of the last label, the missing dot, the missing @, the empty
// local part, or text after the address.
TEST(QtUtilsText, EmailAddressCheck)
{
    struct Case { const char *text; bool valid; };
    const Case cases[] = {
        {"ops@example.com", true},
        {"first.last+tag@mail.example.co", true},
        {"a_b%c@host-1.example.info", true},   // four letters
        {"x@example.c", false},                  // one letter
        {"x@example.museum", true},              // longer top-level labels are real ones
        {"events@quorvel.company", true},
        {"x@example.c0m", false},
        {"x@example", false},
        {"x example.com", false},
        {"@example.com", false},
        {"ops@example.com trailing", false},
        {"", false},
    };
    // EXPECT rather than ASSERT lets the remaining rows run after a failure, and the streamed text
    // names the row that failed.
    for (const Case &c : cases)
        EXPECT_EQ(IsValidEmailAddress(QString::fromLatin1(c.text)), c.valid) << c.text;
    // A top-level label may have up to 63 letters, never more.
    EXPECT_TRUE(IsValidEmailAddress(QStringLiteral("x@example.") + QString(63, QLatin1Char('a'))));
    EXPECT_FALSE(IsValidEmailAddress(QStringLiteral("x@example.") + QString(64, QLatin1Char('a'))));
}

// The rows with a sign, a space or a letter are eight characters long as well, so a length check
// alone would pass them. QString's number conversions accept a sign and surrounding spaces, so a
// successful conversion is not enough either; each character has to be a digit.
TEST(QtUtilsText, SerialNumberIsExactlyEightDecimalDigits)
{
    struct Case { const char *text; bool valid; };
    const Case cases[] = {
        {"12345678", true}, {"00000000", true},
        {"1234567", false}, {"123456789", false}, {"1234567A", false},
        {"+1234567", false}, {"-1234567", false}, {" 1234567", false}, {"1234567 ", false},
        {"", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(IsValidSerialNumber(QString::fromLatin1(c.text)), c.valid) << c.text;
}

// A version compares as the number its digits form once the dot is gone: 1.0799 gives 10799, which
// is below 10800. The count of digits therefore matters, and a version written with fewer decimals
// compares low. An empty version is below the minimum, while an empty minimum is met.
TEST(QtUtilsText, VersionComparisonNormalisesBothTexts)
{
    struct Case { const char *version; const char *minimum; bool atLeast; };
    const Case cases[] = {
        {"1.0800", "1.0800", true},
        {"1.0799", "1.0800", false},
        {"1.08b0", "1.0800", true},   // the letter counts as 0
        {"1.09", "1.0800", false},    // 109 against 10800
        {"d1.0900", "1.0800", true},  // a lower-case d is dropped
        {"", "1.0800", false},
        {"1.0800", "", true},
    };
    for (const Case &c : cases)
        EXPECT_EQ(IsVersionAtLeast(QString::fromLatin1(c.version), QString::fromLatin1(c.minimum)),
                  c.atLeast) << c.version << " vs " << c.minimum;
    // This overload takes the minimum already in number form, so 1.0800 reaches 10800 exactly and
    // misses 10801 by one.
    EXPECT_TRUE(IsVersionAtLeast(QStringLiteral("1.0800"), 10800));
    EXPECT_FALSE(IsVersionAtLeast(QStringLiteral("1.0800"), 10801));
}

// Two forms are accepted, day/month/two-digit year with a one- or two-digit day, and a date that
// is already ISO. Everything else in the table gives an empty text. The 29/02/00 row also guards
// the century: 2000 was a leap year and 1900 was not, so the row fails if the day is checked
// against 19yy. 2021 has no 29 February, hence the empty result for that row.
TEST(QtUtilsDates, DeviceDateToIsoDate)
{
    struct Case { const char *text; const char *iso; };
    const Case cases[] = {
        {"5/03/21", "2021-03-05"},
        {"15/03/21", "2021-03-15"},
        {"31/12/99", "2099-12-31"},
        {"01/01/00", "2000-01-01"},
        {"29/02/00", "2000-02-29"},   // two-digit years are 2000 + yy
        {"29/02/21", ""},
        {"2021-03-05", "2021-03-05"},
        {"5/3/21", ""},                // the month has two digits
        {"05/03/2021", ""},
        {"32/01/21", ""},
        {"yesterday", ""},
        {"", ""},
    };
    // QString's == treats a null and an empty text as equal, so these rows do not fix which of the
    // two comes back for a bad date.
    for (const Case &c : cases)
        EXPECT_EQ(DeviceDateToIsoDate(QString::fromLatin1(c.text)), QString::fromLatin1(c.iso)) << c.text;
}

// A time without seconds gets :00 appended, so the result has one fixed form. Hours end at 23,
// which makes 24:00:01 invalid rather than the start of the next day.
TEST(QtUtilsDates, DeviceTimeToIsoTime)
{
    EXPECT_EQ(DeviceTimeToIsoTime(QStringLiteral("07:05:09")), QStringLiteral("07:05:09"));
    EXPECT_EQ(DeviceTimeToIsoTime(QStringLiteral("23:59")), QStringLiteral("23:59:00"));
    EXPECT_EQ(DeviceTimeToIsoTime(QStringLiteral("24:00:01")), QString());
    EXPECT_EQ(DeviceTimeToIsoTime(QStringLiteral("noon")), QString());
}

TEST(QtUtilsDates, PackedFormsKeepTheCalendarFields)
{
    // 30 February does not exist, and such a record turns into the all-zero text instead of being
    // moved to a neighbouring date.
    EXPECT_EQ(PackedDateToText(TDateRecord{2021, 2, 30}), QStringLiteral("00/00/00"));
    EXPECT_EQ(PackedDateToText(TDateRecord{2021, 2, 28}), QStringLiteral("28/02/21"));

    // The year fills the low 16 bits, the month bits 16 to 23 and the day bits 24 to 31. For 17
    // March 2024 that is 0x07E8, 0x03 and 0x11, together 0x110307E8. With the day on top, packed
    // values do not sort by date.
    EXPECT_EQ(PackDate(QDate(2024, 3, 17)), quint32(2024) | (quint32(3) << 16) | (quint32(17) << 24));
    quint8 packed[3] = {0, 0, 0};
    // PackTime writes hour, minute and second in that order, so the caller has to supply room for
    // three bytes.
    PackTime(QTime(13, 45, 59), packed);
    EXPECT_EQ(packed[0], 13);
    EXPECT_EQ(packed[1], 45);
    EXPECT_EQ(packed[2], 59);

    // No time-zone conversion: a UTC date-time keeps its own fields.
    const TQK_DateTime qk = ToQkDateTime(QDateTime(QDate(2023, 12, 31), QTime(23, 59, 58), Qt::UTC));
    // Two seconds before the new year is a sensitive moment: a conversion to a zone ahead of UTC
    // would change the year, month and day as well as the time. On a machine that itself runs in
    // UTC, a conversion to local time would go unnoticed here.
    EXPECT_EQ(qk.year, 2023);
    EXPECT_EQ(qk.month, 12);
    EXPECT_EQ(qk.day, 31);
    EXPECT_EQ(qk.hour, 23);
    EXPECT_EQ(qk.minute, 59);
    EXPECT_EQ(qk.second, 58);
}

// Default constants count as not configured, and the answer is then an empty optional. It cannot
// be 0, because CheckPasswordLoginAnswer gives 0 for a matching answer and the two cases would
// look the same.
TEST(QtUtilsLogin, AnswersAreUnavailableWithoutConfiguredConstants)
{
    const TLoginAnswerConstants none;
    EXPECT_FALSE(MakeFactoryLoginAnswer(0x1234, none).has_value());
    EXPECT_FALSE(MakePasswordLoginAnswer(0x1234, 4321, none).has_value());
    EXPECT_FALSE(CheckPasswordLoginAnswer(0x1234, 4321, 0, none).has_value());
}

// The steps run in the order multiply, add, exclusive-or, and the result is cut to 16 bits. The
// product is chosen to exceed 16 bits so that the cut is exercised. Calling value() on an empty
// optional throws, which fails the test.
TEST(QtUtilsLogin, AnswersUseTheConfiguredConstantsIn16Bits)
{
    TLoginAnswerConstants c;
    c.configured = true;
    c.multiply = 0x0101;
    c.add = 0x00FF;
    c.xorMask = 0xA5A5;
    // 0x1234 * 0x0101 = 0x12_4634 -> 0x4634; + 0xFF = 0x4733; ^ 0xA5A5 = 0xE296.
    EXPECT_EQ(MakeFactoryLoginAnswer(0x1234, c).value(), 0xE296);

    // The password answer is not pinned to a number; the two checks below only show that it
    // changes with the password and with the first argument.
    const quint16 answer = MakePasswordLoginAnswer(0x1234, 4321, c).value();
    EXPECT_NE(answer, MakePasswordLoginAnswer(0x1234, 4322, c).value());
    EXPECT_NE(answer, MakePasswordLoginAnswer(0x1235, 4321, c).value());
    EXPECT_EQ(CheckPasswordLoginAnswer(0x1234, 4321, answer, c).value(), 0);
    // One flipped bit comes back as exactly that bit, while a matching answer gives 0. The result
    // is a difference, so a caller has to compare it with 0; read as a truth value it would mean
    // the reverse.
    EXPECT_EQ(CheckPasswordLoginAnswer(0x1234, 4321, answer ^ 0x0010, c).value(), 0x0010);
}

TEST(QtUtilsCipher, EnciphersIndependent128BytePieces)
{
    // 130 bytes make one full piece of 128 and a rest of 2, which is padded to a 4-byte word,
    // giving 132. The last two bytes are 385 and 388 cut to 8 bits, 129 and 132, so neither can be
    // mistaken for the zero padding.
    QByteArray plain(130, '\0');
    for (int i = 0; i < plain.size(); ++i)
        plain[i] = char(i * 3 + 1);

    QByteArray cipher;
    ASSERT_TRUE(EncryptByteArray(plain, cipher, kTestKey));
    ASSERT_EQ(cipher.size(), 132);
    // XXTEA mixes a word with its neighbours and needs at least two 32-bit words, which is why the
    // full piece changes and the one-word rest does not.
    EXPECT_NE(cipher.left(128), plain.left(128));
    // The last piece is one word after padding: the cipher leaves it alone.
    EXPECT_EQ(cipher.mid(128), plain.mid(128) + QByteArray(2, '\0'));

    // Each piece is a block of its own: the first 128 bytes encipher the same
    // whatever follows them.
    QByteArray firstOnly;
    // Because pieces do not depend on each other, deciphering has to cut at the same 128-byte
    // borders. A change of the piece size would make data enciphered earlier unreadable.
    ASSERT_TRUE(EncryptByteArray(plain.left(128), firstOnly, kTestKey));
    EXPECT_EQ(firstOnly, cipher.left(128));

    QByteArray back;
    ASSERT_TRUE(DecryptByteArray(cipher, back, kTestKey));
    // The padding is not removed: 130 bytes went in and 132 come back. A caller that needs the
    // exact length has to carry it separately.
    EXPECT_EQ(back, plain + QByteArray(2, '\0'));
}

TEST(QtUtilsCipher, LongPayloadRoundTripsAndEmptyIsEmpty)
{
    // 1000 bytes are seven pieces of 128 and a rest of 104, which is a multiple of four, so no
    // padding is added and the comparison can be exact. The pattern repeats after 251 bytes, not
    // at a piece border, so pieces put back in the wrong order would show.
    QByteArray plain;
    for (int i = 0; i < 1000; ++i)
        plain.append(char(i % 251));
    QByteArray cipher, back;
    ASSERT_TRUE(EncryptByteArray(plain, cipher, kTestKey));
    ASSERT_TRUE(DecryptByteArray(cipher, back, kTestKey));
    EXPECT_EQ(back, plain);

    // Empty input is a success and not an error, and the previous content of the output has to go.
    QByteArray empty("stale");
    EXPECT_TRUE(EncryptByteArray(QByteArray(), empty, kTestKey));
    EXPECT_TRUE(empty.isEmpty());
}

TEST(QtUtilsCipher, ShortKeyIsRefusedAndOutputCleared)
{
    QByteArray output("stale output");
    // Sixteen bytes is the size of XXTEA's own key, yet it is refused here. A failed call also
    // clears the output, so a caller that ignores the result does not go on with old data.
    EXPECT_FALSE(EncryptByteArray(QByteArray(64, 'x'), output, QByteArray("sixteen-chars-16")));
    EXPECT_TRUE(output.isEmpty());
    // The first call emptied the buffer, so it is filled again; otherwise the second check would
    // pass without the decipher call doing anything.
    output = "stale output";
    EXPECT_FALSE(DecryptByteArray(QByteArray(64, 'x'), output, QByteArray()));
    EXPECT_TRUE(output.isEmpty());
}

class QtUtilsPhoto : public ::testing::Test
{
protected:
    // Runs once before the first test of this fixture, not before each one. The handler has to be
    // in place before a photo is checked, since a corrupt photo can still decode and is then told
    // apart only by its warning.
    static void SetUpTestSuite() { QvTest::InstallCorruptJpegHandler(); }
};

TEST_F(QtUtilsPhoto, AcceptsARealJpegAndRejectsDamagedOnes)
{
    const QByteArray good = QvTest::MakeJpeg();
    // Stops the test here when no JPEG could be written. Empty data is itself rejected, so going
    // on would make a missing plugin look like a fault of the check.
    ASSERT_FALSE(good.isEmpty()) << "the JPEG writer plugin is missing";
    EXPECT_TRUE(IsValidImageData(good));
    // Decodes to an image, but with a corrupt-data warning.
    EXPECT_FALSE(IsValidImageData(QvTest::MakeCorruptJpeg()));
    EXPECT_FALSE(IsValidImageData(QvTest::MakeTruncatedJpeg()));
    EXPECT_FALSE(IsValidImageData(QByteArray("not an image at all")));
    EXPECT_FALSE(IsValidImageData(QByteArray()));
    // A warning from an earlier check does not stick to the next one.
    EXPECT_TRUE(IsValidImageData(good));
}

// The last text contains the phrase without beginning with it, so a plain search would wrongly
// accept it. The first two differ in case and in the detail that follows, neither of which
// matters.
TEST_F(QtUtilsPhoto, CorruptJpegMessageIsRecognisedInAnyCase)
{
    EXPECT_TRUE(IsCorruptJpegMessage(QStringLiteral("Corrupt JPEG data: 3 extraneous bytes before marker 0xd9")));
    EXPECT_TRUE(IsCorruptJpegMessage(QStringLiteral("corrupt jpeg DATA: premature end of data segment")));
    EXPECT_FALSE(IsCorruptJpegMessage(QStringLiteral("Warning: Corrupt JPEG data")));
}

// Regression: with one process-wide flag, a warning raised while one thread
// decoded a corrupt photo failed another thread's check of a good photo.
TEST_F(QtUtilsPhoto, WarningOnOneThreadNeverFailsAnotherThreadsCheck)
{
    const QByteArray good = QvTest::MakeJpeg(32, 32);
    const QByteArray corrupt = QvTest::MakeCorruptJpeg();
    // The threads only count, and the counts are judged after both have ended. The second counter
    // covers the opposite leak, a good photo's check wiping the warning that belongs to the
    // corrupt one.
    std::atomic<int> goodRejected{0}, corruptAccepted{0};
    // Start gate for both loops. Without it the first thread could finish its 150 rounds before
    // the second exists, and the checks would not overlap.
    std::atomic<bool> go{false};
    std::thread corruptThread([&] {
        while (!go) std::this_thread::yield();
        for (int i = 0; i < 150; ++i)
            if (IsValidImageData(corrupt)) ++corruptAccepted;
    });
    std::thread goodThread([&] {
        while (!go) std::this_thread::yield();
        for (int i = 0; i < 150; ++i)
            if (!IsValidImageData(good)) ++goodRejected;
    });
    go = true;
    // Both threads use the locals of this test by reference, so they have to be joined before the
    // counters are read and before the test returns.
    corruptThread.join();
    goodThread.join();
    EXPECT_EQ(goodRejected.load(), 0);
    EXPECT_EQ(corruptAccepted.load(), 0);
}

TEST_F(QtUtilsPhoto, FlagSetOnAnotherThreadDoesNotReachThisOne)
{
    // The join completes before the photo is checked, so unlike the test above the order is fixed
    // and the result does not depend on timing.
    std::thread([] { SetCorruptJpegSeen(); }).join();
    EXPECT_TRUE(IsValidImageData(QvTest::MakeJpeg()));
}

TEST(QtUtilsErrorFlags, NamesSetBitsInAscendingOrder)
{
    // Bits 0 and 1 are set, giving two names in bit order. The digit 3 reads the same in decimal
    // and hexadecimal, so this row does not show which base the text is read in.
    EXPECT_EQ(ErrorFlagsTextToNames(QStringLiteral("3")),
              QStringList({"ERROR_INPUTS_INIT", "ERROR_DISPLAYINIT"}));
    // The 1 has to be widened to 64 bits before the shift; shifting a 32-bit int by 58 is
    // undefined.
    EXPECT_EQ(ErrorFlagsToNames(quint64(1) << 58), QStringList({"ERROR_OLD_IMAGES"}));
    EXPECT_EQ(ErrorFlagsToNames(quint64(1) << 24), QStringList({"ERROR_FC_TIMEOUT"}));
    // A bit without a name appears as its own value in 16 hexadecimal digits. Bit 59 comes before
    // bit 63, whatever order they were combined in.
    EXPECT_EQ(ErrorFlagsToNames((quint64(1) << 63) | (quint64(1) << 59)),
              QStringList({"0800000000000000", "8000000000000000"}));
    // Each of the 64 bits gives one entry, named or not, so no set bit is lost from the list.
    EXPECT_EQ(ErrorFlagsToNames(~quint64(0)).size(), 64);
    EXPECT_TRUE(ErrorFlagsToNames(0).isEmpty());
    EXPECT_TRUE(ErrorFlagsTextToNames(QStringLiteral("xyz")).isEmpty());
    EXPECT_TRUE(ErrorFlagsTextToNames(QString()).isEmpty());
}

TEST(QtUtilsHosts, SplitHostPort)
{
    QString host;
    // The 7 is a marker: if it is still there after a failed call, the port was left alone.
    quint16 port = 7;
    EXPECT_TRUE(SplitHostPort(QStringLiteral("device.example:26001"), host, port));
    EXPECT_EQ(host, QStringLiteral("device.example"));
    EXPECT_EQ(port, 26001);

    port = 7;
    // A failure concerns the port only. The host is still filled in, so a caller can keep a
    // default port and use the host.
    EXPECT_FALSE(SplitHostPort(QStringLiteral("device.example"), host, port));
    EXPECT_EQ(host, QStringLiteral("device.example"));
    EXPECT_EQ(port, 7);

    EXPECT_FALSE(SplitHostPort(QStringLiteral("device.example:http"), host, port));
    EXPECT_EQ(host, QStringLiteral("device.example"));
    EXPECT_EQ(port, 7);

    // The second field is the port and what follows it is ignored. An empty host still counts as
    // success, so a caller that needs a host has to check for it.
    EXPECT_TRUE(SplitHostPort(QStringLiteral(":80:extra"), host, port));
    EXPECT_EQ(host, QString());
    EXPECT_EQ(port, 80);

    // Regression: numbers outside 0..65535 were kept in 16 bits (70000 became port 4464).
    for (const char *text : {"device.example:70000", "device.example:65536", "device.example:-1"}) {
        // Set again in each round so that a port changed by one row cannot affect the next. Cut to
        // 16 bits, 65536 would become 0 and -1 would become 65535, both of which look like real
        // ports.
        port = 7;
        EXPECT_FALSE(SplitHostPort(QString::fromLatin1(text), host, port)) << text;
        EXPECT_EQ(host, QStringLiteral("device.example")) << text;
        EXPECT_EQ(port, 7) << text;
    }
    EXPECT_TRUE(SplitHostPort(QStringLiteral("device.example:65535"), host, port));
    EXPECT_EQ(port, 65535);
}

TEST(QtUtilsHosts, NormalizeHostPort)
{
    QString host;
    quint16 port = 0;
    EXPECT_EQ(NormalizeHostPort(QStringLiteral("10.1.2.300:80"), host, &port), 1);
    EXPECT_EQ(host, QStringLiteral("10.1.2.255"));
    EXPECT_EQ(port, 80);

    port = 25;
    // The port is out of range and keeps its 25, yet the result is still 1. The return value
    // speaks of the host alone.
    EXPECT_EQ(NormalizeHostPort(QStringLiteral("10.1.2.3:70000"), host, &port), 1);
    EXPECT_EQ(host, QStringLiteral("10.1.2.3"));
    EXPECT_EQ(port, 25);

    port = 0;
    EXPECT_EQ(NormalizeHostPort(QStringLiteral("mail.example.com:80"), host, &port), 2);
    EXPECT_EQ(host, QStringLiteral("mail.example.com"));
    EXPECT_EQ(port, 80);

    // Three parts, or a part that is not a number, make the text a name. The port argument may be
    // left out.
    EXPECT_EQ(NormalizeHostPort(QStringLiteral("1.2.3"), host), 2);
    EXPECT_EQ(NormalizeHostPort(QStringLiteral("1.2.3.x"), host), 2);

    host = QStringLiteral("kept");
    EXPECT_EQ(NormalizeHostPort(QString(), host, &port), 0);
    EXPECT_EQ(host, QStringLiteral("kept"));
}

TEST(QtUtilsHosts, ResolveHostAddress)
{
    EXPECT_TRUE(ResolveHostAddress(QString()).isNull());
    // The address is brought into range as in NormalizeHostPort and the port is dropped, so a port
    // in the text does no harm.
    EXPECT_EQ(ResolveHostAddress(QStringLiteral("192.168.7.300:99")), QHostAddress(QStringLiteral("192.168.7.255")));
    const QHostAddress local = ResolveHostAddress(QStringLiteral("localhost:26001"));
    ASSERT_FALSE(local.isNull());
    // The name may resolve to the IPv4 or the IPv6 loopback address depending on the machine, so
    // the test asks for the property and not for one address.
    EXPECT_TRUE(local.isLoopback());
}

TEST(QtUtilsFiles, FileNameFromPath)
{
    // Both kinds of slash separate folders on every platform, and the last one of either kind
    // decides.
    EXPECT_EQ(GetFileNameFromPath(QStringLiteral("a/b\\c.JPG")), QStringLiteral("c.JPG"));
    EXPECT_EQ(GetFileNameFromPath(QStringLiteral("plain.txt")), QStringLiteral("plain.txt"));
    EXPECT_EQ(GetFileNameFromPath(QStringLiteral("folder/")), QString());
    QString folder = QStringLiteral("/var/photos");
    // The first argument is changed in place and also returned, so it must be a variable. Only the
    // file name of the second argument is used; its drive and folders are dropped.
    EXPECT_EQ(AppendFileNameToPath(folder, QStringLiteral("C:\\dev\\IMG1.JPG")), QStringLiteral("/var/photos/IMG1.JPG"));
    EXPECT_EQ(folder, QStringLiteral("/var/photos/IMG1.JPG"));
}

TEST(QtUtilsFiles, CopyFileReplacesTheWholeDestination)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString source = dir.filePath(QStringLiteral("src.bin"));
    const QString destination = dir.filePath(QStringLiteral("dst.bin"));
    // The new content is shorter than the old on purpose: a copy that overwrote without cutting
    // the file would leave the old tail behind.
    ASSERT_TRUE(QvTest::WriteFileBytes(source, QByteArray("short")));
    ASSERT_TRUE(QvTest::WriteFileBytes(destination, QByteArray("a much longer old content")));
    EXPECT_TRUE(CopyFile(source, destination));
    EXPECT_EQ(QvTest::ReadFileBytes(destination), QByteArray("short"));

    // A missing source must not cost the destination its content, so the destination may not be
    // emptied or removed before the source is known to be readable.
    EXPECT_FALSE(CopyFile(dir.filePath(QStringLiteral("missing")), destination));
    EXPECT_EQ(QvTest::ReadFileBytes(destination), QByteArray("short"));
}

TEST(QtUtilsFiles, RenameFilesWithExtensionTouchesMatchingFilesOnly)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    ASSERT_TRUE(QvTest::WriteFileBytes(dir.filePath(QStringLiteral("a.log")), "1"));
    ASSERT_TRUE(QvTest::WriteFileBytes(dir.filePath(QStringLiteral("b.v2.log")), "2"));
    ASSERT_TRUE(QvTest::WriteFileBytes(dir.filePath(QStringLiteral("c.txt")), "3"));
    ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("d.log")));
    // Only the last extension is exchanged, so b.v2.log keeps its .v2. The folder d.log matches by
    // name but is not a file and stays.
    RenameFilesWithExtension(dir.path(), QStringLiteral("log"), QStringLiteral("old"));
    QStringList names = QDir(dir.path()).entryList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot);
    names.sort();
    EXPECT_EQ(names, QStringList({"a.old", "b.v2.old", "c.txt", "d.log"}));
    // There is nothing to compare here; the call passes if it returns normally for a folder that
    // does not exist.
    RenameFilesWithExtension(dir.filePath(QStringLiteral("absent")), QStringLiteral("old"), QStringLiteral("x"));
}

TEST(QtUtilsMisc, ListSettingsValuesMasksSecrets)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QSettings settings(dir.filePath(QStringLiteral("q.ini")), QSettings::IniFormat);
    settings.setValue(QStringLiteral("webServerPort"), 80);
    // Three of the secrets share the prefix plain- so that one search in the loop below finds any
    // of them; the fourth is searched for by its full text. They sit at different group depths.
    settings.setValue(QStringLiteral("deviceServerSharedKey"), QStringLiteral("plain-shared"));
    settings.setValue(QStringLiteral("email/smtpPassword"), QStringLiteral("plain-smtp"));
    settings.setValue(QStringLiteral("dbList/1/password"), QStringLiteral("plain-db"));
    settings.setValue(QStringLiteral("webAuth/Users/1/password"), QStringLiteral("0123456789abcdef"));
    const QStringList lines = ListSettingsValues(settings);
    EXPECT_TRUE(lines.contains(QStringLiteral("webServerPort: 80")));
    // Hidden settings are still listed, with only their value replaced, so the five keys give five
    // lines.
    EXPECT_EQ(lines.size(), 5);
    for (const QString &line : lines) {
        EXPECT_FALSE(line.contains(QStringLiteral("plain-"))) << qPrintable(line);
        EXPECT_FALSE(line.contains(QStringLiteral("0123456789abcdef"))) << qPrintable(line);
    }
}

// Masking follows the settings-key table: each secret row is hidden and every
// other key of the table is shown; a key the table does not know is hidden
// when its name suggests a secret.
TEST(QtUtilsMisc, ListSettingsValuesMasksTheSecretRowsOfTheKeyTable)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QSettings settings(dir.filePath(QStringLiteral("q.ini")), QSettings::IniFormat);
    // The key name is part of the value, so each expected line is unique and cannot be matched by
    // another key's line.
    for (const SettingsKeys::TSettingKey &key : SettingsKeys::kSettingKeys)
        settings.setValue(QString::fromLatin1(key.name), QStringLiteral("value-of-") + QString::fromLatin1(key.name));
    // These two keys go through the rule for unknown names. One is shown and the other hidden,
    // which pins how far that rule reaches.
    settings.setValue(QStringLiteral("custom/apiToken"), QStringLiteral("shown"));
    settings.setValue(QStringLiteral("custom/relayKey"), QStringLiteral("hidden"));
    const QStringList lines = ListSettingsValues(settings);
    for (const SettingsKeys::TSettingKey &key : SettingsKeys::kSettingKeys) {
        const QString name = QString::fromLatin1(key.name);
        const QString shown = name + QStringLiteral(": value-of-") + name;
        // Works in both directions: a secret that is shown fails, and so does an ordinary key that
        // is hidden. Rows added to the table are covered without a change here.
        EXPECT_EQ(lines.contains(shown), !key.secret) << key.name;
        if (key.secret) {
            EXPECT_TRUE(lines.contains(name + QStringLiteral(": (hidden)"))) << key.name;
        }
    }
    EXPECT_TRUE(lines.contains(QStringLiteral("custom/apiToken: shown")));
    EXPECT_TRUE(lines.contains(QStringLiteral("custom/relayKey: (hidden)")));
}

TEST(QtUtilsMisc, IndexToCodeAndDocumentationUrls)
{
    // 53 is the result for index 0 and also for 5 and -1, so a caller cannot use it to recognise
    // an invalid index.
    const int expected[] = {53, 52, 11, 12, 13, 53};
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(IndexToCode(i), expected[i]) << i;
    EXPECT_EQ(IndexToCode(-1), 53);
    EXPECT_EQ(FirmwareDocumentationUrl(), DocumentationBaseUrl() + QStringLiteral("/firmware"));
    EXPECT_EQ(ServerDocumentationUrl(), DocumentationBaseUrl() + QStringLiteral("/server"));
}

} // namespace
