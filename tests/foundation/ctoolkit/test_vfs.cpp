// The one-drive file layer: mounting rules, the stdio driver on a temporary
// folder, the embedded-file driver on a small table, chunked reading, path
// creation and tree removal.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <string>
#include <vector>

#include "foundation/ctoolkit/vfs.h"
#include "tests/support/testsupport.h"

namespace {

// ---- an embedded table shaped like the web client's ----

const unsigned char kCss[] = "body{}";
// Each text array carries a terminating NUL that its table row leaves out: "app();" takes seven
// bytes here but is listed with size 6.
const unsigned char kJs[] = "app();";
const unsigned char kMap[] = "{map}";
const unsigned char kVendors[] = "vendors();";
const unsigned char kVendorsMap[] = "{vendors map}";
// Raw bytes with no terminator, starting with 0x00. Any length taken from the text instead of from
// the row would make this file empty.
const unsigned char kIcon[] = {0x00, 0x01, 0xfe, 0xff};
const unsigned char kIndex[] = "<html>0123456789abcdefghij</html>";
const unsigned char kLogo[] = {0x89, 'P', 'N', 'G'};

// The size is typed by hand because sizeof on a text array would count its NUL too: 34 instead of
// 33 for kIndex. After changing an array, adjust the number in its row.
#define ROW(path, bytes, size) {path, 0u, bytes, size}
// Row order matters. A lookup takes the first row whose path is contained in the requested one,
// and the tests below name rows by index. "/app.js" stands before "/app.js.map" to show that the
// shorter name wins. The row of nulls ends the table, as no count is passed when mounting.
const TQK_VfsEmbeddedFile kWebFiles[] = {
    ROW("/app.css", kCss, 6),
    ROW("/app.js", kJs, 6),
    ROW("/app.js.map", kMap, 5),
    ROW("/chunk_vendors.js", kVendors, 10),
    ROW("/chunk_vendors.js.map", kVendorsMap, 13),
    ROW("/favicon.ico", kIcon, 4),
    ROW("/index.html", kIndex, 33),
    ROW("/img/QuorvelR.360f89fc.png", kLogo, 4),
    {nullptr, 0u, nullptr, 0u},
};
// A second table at another address, so that a mount with it differs from one with kWebFiles.
// "/empty.txt" points at real bytes but has size 0, so a read that ignored the size would deliver
// text.
const TQK_VfsEmbeddedFile kOtherFiles[] = {
    ROW("/other.txt", kCss, 6),
    ROW("/empty.txt", kCss, 0),
    {nullptr, 0u, nullptr, 0u},
};
#undef ROW

// Passed to Collect as its context pointer. It keeps the joined bytes as well as the length of
// each call, so a test can tell right content from right splitting.
struct Collected {
    QByteArray bytes;
    std::vector<uint32_t> pieces;
    int stopAfter = -1; // answer false on this call (0-based)
};

// The signature is that of the chunk readers' callback. A true answer asks for the next piece,
// false ends the reading.
bool Collect(void *context, const char *data, uint32_t count)
{
    auto *collected = static_cast<Collected *>(context);
    // Every piece arrives NUL-terminated after its bytes.
    EXPECT_EQ(data[count], '\0');
    collected->bytes.append(data, static_cast<int>(count));
    collected->pieces.push_back(count);
    // The piece is already counted here, so call n (0-based) sees size n + 1. With stopAfter 1 the
    // first call compares 1 <= 1 and goes on, the second 2 <= 1 and stops: two pieces are kept.
    return collected->stopAfter < 0 || static_cast<int>(collected->pieces.size()) <= collected->stopAfter;
}

// Reads from the current position to the end, not from the start of the file. The two zeros mean
// no byte limit and the layer's own piece size. A failed read is reported as a test failure, but
// the bytes received so far are still returned.
QByteArray ReadOpenFile(TQK_VfsFile *file)
{
    Collected collected;
    EXPECT_TRUE(Vfs_ReadChunks(file, Collect, &collected, 0, 0));
    return collected.bytes;
}

// The bytes run 3, 10, 17 and so on. As 7 is odd, all 256 values occur before the pattern repeats,
// zero included, so code that stops at a NUL is caught. Blocks lying a multiple of 256 apart look
// alike, which is why the chunk test compares piece lengths as well.
QByteArray Pattern(int size)
{
    QByteArray bytes(size, '\0');
    for (int i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 7 + 3) & 0xff);
    return bytes;
}

// Every test starts and ends with a free drive: the drive is process-wide.
class VfsTest : public ::testing::Test {
protected:
    // A live drive refuses a different mount, so a drive left enabled by an earlier test would
    // make the mounts of the next one fail.
    void SetUp() override { Vfs_Disable(0); }
    void TearDown() override { Vfs_Disable(0); }
};

// ---- plain helpers ----

TEST(VfsNames, ModeStringsCoverBinaryAndTextModesOnly)
{
    // 0x8000 marks text mode and is combined with the values 0 to 5. Anything else gives an empty
    // string, not null: 6 is past the end, 0x8006 is the same with the text bit, and 0x4000 is an
    // unknown bit.
    const struct {
        int32_t mode;
        const char *text;
    } cases[] = {
        {0, "rb"}, {1, "wb"}, {2, "ab"}, {3, "rb+"}, {4, "wb+"}, {5, "ab+"},
        {0x8000, "r"}, {0x8001, "w"}, {0x8002, "a"}, {0x8003, "r+"}, {0x8004, "w+"}, {0x8005, "a+"},
        {6, ""}, {-1, ""}, {0x8006, ""}, {0x4000, ""},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(Vfs_ModeString(c.mode), c.text) << c.mode;
}

// A separator at index 0 does not count, so "/index.html" stays whole, while in "/img/logo.png"
// the later slash decides. A path that ends in a separator has an empty base name.
TEST(VfsNames, BaseNameTakesTheLastPartButNotALeadingSeparator)
{
    const struct {
        const char *path;
        const char *base;
    } cases[] = {
        {"a\\b/c.csv", "c.csv"}, {"c.csv", "c.csv"}, {"", ""},
        {"/index.html", "/index.html"}, {"/img/logo.png", "logo.png"}, {"dir/", ""},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(Vfs_BaseName(c.path), c.base) << c.path;
}

// The separator depends on what the buffer already holds: none for an empty buffer, one after
// "first", and none after "first/second/", which ends in a slash already.
TEST(VfsNames, JoinPathAddsOneSeparator)
{
    char storage[64];
    TQK_StrBuf buffer;
    StrBuf_Init(&buffer, storage, sizeof storage);
    Vfs_JoinPath(&buffer, "first");
    Vfs_JoinPath(&buffer, "second");
    StrBuf_AppendChar(&buffer, '/');
    Vfs_JoinPath(&buffer, "third");
    EXPECT_STREQ(storage, "first/second/third");
}

// ---- drive state and mounting ----

TEST_F(VfsTest, OnlyDriveZeroExists)
{
    // Enabling or disabling a drive that does not exist reports success without effect. A caller
    // that must know whether the drive is usable has to ask Vfs_IsEnabled.
    EXPECT_TRUE(Vfs_Enable(1));
    EXPECT_TRUE(Vfs_Disable(2));
    EXPECT_FALSE(Vfs_IsEnabled(1));
    EXPECT_EQ(Vfs_Root(1), nullptr);
    EXPECT_FALSE(Vfs_MountEmbedded(1, "/", kWebFiles));
    TQK_VfsOps stdio;
    Vfs_GetStdioOps(&stdio);
    // Negative drive numbers are refused as well, not only those above 0.
    EXPECT_FALSE(Vfs_MountOps(-1, &stdio, "/tmp"));
    char storage[16];
    TQK_StrBuf buffer;
    StrBuf_Init(&buffer, storage, sizeof storage);
    EXPECT_FALSE(Vfs_AppendRoot(1, &buffer));
}

TEST_F(VfsTest, IdenticalRemountOfALiveDriveChangesNothingAndOtherMountsAreRefused)
{
    // An embedded mount is live at once: no Vfs_Enable call follows, yet files can be opened.
    // Vfs_MountOps differs in this.
    ASSERT_TRUE(Vfs_MountEmbedded(0, "/", kWebFiles));
    EXPECT_TRUE(Vfs_MountEmbedded(0, "/", kWebFiles));
    // A remount counts as identical only if root, table and driver all agree. These three calls
    // change one of them each and must leave the first mount working.
    EXPECT_FALSE(Vfs_MountEmbedded(0, "/", kOtherFiles));
    EXPECT_FALSE(Vfs_MountEmbedded(0, "/web", kWebFiles));
    TQK_VfsOps stdio;
    Vfs_GetStdioOps(&stdio);
    EXPECT_FALSE(Vfs_MountOps(0, &stdio, "/"));
    EXPECT_TRUE(Vfs_IsEnabled(0));
    // The path is the root "/" followed by the row's own path "/index.html", hence the two
    // slashes.
    EXPECT_TRUE(Vfs_FileExists("//index.html"));

    // Once nobody uses it, the drive can be mounted anew.
    ASSERT_TRUE(Vfs_Disable(0));
    ASSERT_TRUE(Vfs_MountEmbedded(0, "/", kOtherFiles));
    EXPECT_FALSE(Vfs_FileExists("//index.html"));
    EXPECT_TRUE(Vfs_FileExists("//other.txt"));
}

// Vfs_MountOps only prepares the drive. Until Vfs_Enable succeeds, opening fails even for a file
// that exists on disk.
TEST_F(VfsTest, MountOpsWaitsForEnableAndAFailingEnableLeavesItDisabled)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    ASSERT_TRUE(QvTest::WriteFileBytes(dir.filePath("a.txt"), "x"));
    const std::string path = dir.filePath("a.txt").toStdString();
    TQK_VfsOps ops;
    Vfs_GetStdioOps(&ops);
    ASSERT_TRUE(Vfs_MountOps(0, &ops, dir.path().toLocal8Bit().constData()));
    EXPECT_FALSE(Vfs_IsEnabled(0));
    TQK_VfsFile file;
    EXPECT_FALSE(Vfs_Open(path.c_str(), &file, TQK_VFS_READ));
    // A failed open marks the handle with drive -1, which lets later calls tell it from an open
    // one.
    EXPECT_EQ(file.drive, -1);
    ASSERT_TRUE(Vfs_Enable(0));
    ASSERT_TRUE(Vfs_Open(path.c_str(), &file, TQK_VFS_READ));
    Vfs_Close(&file);

    // The drive must be off first, since a live one would refuse the changed driver.
    Vfs_Disable(0);
    // The driver's own enable function has the last word: the mount is accepted, but the drive
    // stays off when this answers false.
    ops.enable = [](int32_t) { return false; };
    ASSERT_TRUE(Vfs_MountOps(0, &ops, dir.path().toLocal8Bit().constData()));
    EXPECT_FALSE(Vfs_Enable(0));
    EXPECT_FALSE(Vfs_IsEnabled(0));
    EXPECT_FALSE(Vfs_FileExists(path.c_str()));
}

TEST_F(VfsTest, RootOrPathTooLongIsRefusedNotCut)
{
    // One character more than the longest root allowed. A shortened root would let paths match
    // that are not below the real one.
    const std::string longRoot(TQK_VFS_ROOT_MAX + 1, 'r');
    EXPECT_FALSE(Vfs_MountEmbedded(0, longRoot.c_str(), kWebFiles));
    ASSERT_TRUE(Vfs_MountEmbedded(0, "/", kWebFiles));
    // Cut to 1023 characters this would still contain "/index.html".
    std::string longPath = "/" + std::string(1000, 'x') + "/index.html" + std::string(100, 'y');
    TQK_VfsFile file;
    // The path has 1112 characters and "/index.html" ends at character 1012. Cutting it would
    // therefore still match the row by containment and open a file nobody asked for.
    EXPECT_FALSE(Vfs_Open(longPath.c_str(), &file, TQK_VFS_READ));
}

// ---- embedded driver ----

TEST_F(VfsTest, EmbeddedOpenTakesTheFirstRowContainedInThePath)
{
    ASSERT_TRUE(Vfs_MountEmbedded(0, "/", kWebFiles));
    // "//app.js.map" contains "/app.js", so row 1 wins and row 2 is not reached; the vendors files
    // behave the same way. "x/app.css" contains a row's path but does not begin with the root "/",
    // so the root check fails first.
    const struct {
        const char *path;
        const TQK_VfsEmbeddedFile *row; // null: the open fails
    } cases[] = {
        {"//app.js.map", &kWebFiles[1]},
        {"//chunk_vendors.js.map", &kWebFiles[3]},
        {"//img/QuorvelR.360f89fc.png", &kWebFiles[7]},
        {"//index.html", &kWebFiles[6]},
        {"//nothing.txt", nullptr},
        {"x/app.css", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        TQK_VfsFile file;
        EXPECT_EQ(Vfs_Open(c.path, &file, TQK_VFS_READ), c.row != nullptr);
        EXPECT_EQ(Vfs_FileExists(c.path), c.row != nullptr);
        if (c.row) {
            // The handle is the table row itself, so the table has to outlive every open file.
            EXPECT_EQ(file.handle, c.row);
            EXPECT_TRUE(Vfs_Close(&file));
        } else {
            EXPECT_EQ(file.drive, -1);
            // Closing after a failed open is refused, so cleanup code may call it without checking
            // first.
            EXPECT_FALSE(Vfs_Close(&file));
        }
    }
}

TEST_F(VfsTest, EmbeddedFilesAreReadOnly)
{
    ASSERT_TRUE(Vfs_MountEmbedded(0, "/", kWebFiles));
    TQK_VfsFile file;
    // Modes 1 to 5 all write or update. The text flag is refused too, even with plain reading, so
    // binary read is the one mode that opens.
    for (int32_t mode : {1, 2, 3, 4, 5, TQK_VFS_TEXT, TQK_VFS_TEXT | 1})
        EXPECT_FALSE(Vfs_Open("//app.css", &file, mode)) << mode;
    ASSERT_TRUE(Vfs_Open("//app.css", &file, TQK_VFS_READ));
    EXPECT_FALSE(Vfs_Write("x", 1, &file));
    EXPECT_FALSE(Vfs_Remove("//app.css"));
    EXPECT_FALSE(Vfs_Rename("//app.css", "//new.css"));
    EXPECT_FALSE(Vfs_MakeDir("//img2"));
    // Reading the full content here shows that the refused write neither changed the bytes nor
    // moved the position.
    EXPECT_EQ(ReadOpenFile(&file), QByteArray("body{}"));
    EXPECT_TRUE(Vfs_Close(&file));
    EXPECT_FALSE(Vfs_Close(&file));
}

TEST_F(VfsTest, EmbeddedSeekIsLimitedToTheFile)
{
    ASSERT_TRUE(Vfs_MountEmbedded(0, "/", kWebFiles));
    TQK_VfsFile file;
    ASSERT_TRUE(Vfs_Open("//index.html", &file, TQK_VFS_READ));
    EXPECT_EQ(Vfs_Size(&file), 33);
    // 33 - 10 puts the position at 23, the "h". The read asks for 100 bytes and gets the 10 that
    // are left.
    ASSERT_TRUE(Vfs_Seek(&file, -10, TQK_VFS_SEEK_END));
    char bytes[100];
    ASSERT_EQ(Vfs_Read(bytes, sizeof bytes, &file), 10);
    EXPECT_EQ(QByteArray(bytes, 10), QByteArray("hij</html>"));
    EXPECT_TRUE(Vfs_Eof(&file));
    EXPECT_EQ(Vfs_Read(bytes, sizeof bytes, &file), 0);

    // A seek beyond the end succeeds but stops at 33, so callers must use Vfs_Tell to learn where
    // they are.
    ASSERT_TRUE(Vfs_Seek(&file, 1000, TQK_VFS_SEEK_SET));
    EXPECT_EQ(Vfs_Tell(&file), 33);
    ASSERT_TRUE(Vfs_Seek(&file, 6, TQK_VFS_SEEK_SET));
    // 6 + 4 gives position 10. The digits start at 6, after "<html>", so the byte there is "4".
    ASSERT_TRUE(Vfs_Seek(&file, 4, TQK_VFS_SEEK_CUR));
    ASSERT_EQ(Vfs_Read(bytes, 3, &file), 3);
    EXPECT_EQ(QByteArray(bytes, 3), QByteArray("456"));
    // The position is 13 after the read. Going back 100 stops at 0 and does not wrap or fail.
    ASSERT_TRUE(Vfs_Seek(&file, -100, TQK_VFS_SEEK_CUR));
    EXPECT_EQ(Vfs_Tell(&file), 0);
    Vfs_Close(&file);
}

TEST_F(VfsTest, EmbeddedFilesAreReadInPlaceFromTheirPosition)
{
    ASSERT_TRUE(Vfs_MountEmbedded(0, "/", kWebFiles));
    TQK_VfsFile file;
    ASSERT_TRUE(Vfs_Open("//index.html", &file, TQK_VFS_READ));
    ASSERT_TRUE(Vfs_Seek(&file, -10, TQK_VFS_SEEK_END));
    const char *data = nullptr;
    uint32_t count = 0;
    // The call hands out the whole rest in one go and moves the position to the end, just as a
    // read would.
    ASSERT_TRUE(Vfs_ReadInPlace(&file, &data, &count));
    EXPECT_EQ(QByteArray(data, int(count)), QByteArray("hij</html>"));
    EXPECT_TRUE(Vfs_Eof(&file));
    // At the end the call still succeeds. Only a count of 0 tells that nothing is left, so a loop
    // must test the count.
    ASSERT_TRUE(Vfs_ReadInPlace(&file, &data, &count));
    EXPECT_EQ(count, 0u);
    Vfs_Close(&file);
}

TEST_F(VfsTest, EmbeddedChunksEndWithSuccessAndEmptyFilesGiveNoCall)
{
    ASSERT_TRUE(Vfs_MountEmbedded(0, "/", kOtherFiles));
    TQK_VfsFile file;
    ASSERT_TRUE(Vfs_Open("//empty.txt", &file, TQK_VFS_READ));
    Collected empty;
    // Success with no callback call is the proper result for an empty file. Code that needs at
    // least one call has to handle this case itself.
    EXPECT_TRUE(Vfs_ReadToCallback(&file, Collect, &empty, 0, 0));
    EXPECT_TRUE(empty.pieces.empty());
    Vfs_Close(&file);

    ASSERT_TRUE(Vfs_Open("//other.txt", &file, TQK_VFS_READ));
    Collected pieces;
    // Six bytes in pieces of four give 4 and then 2: the last piece is just shorter.
    EXPECT_TRUE(Vfs_ReadToCallback(&file, Collect, &pieces, 0, 4));
    EXPECT_EQ(pieces.pieces, (std::vector<uint32_t>{4, 2}));
    Vfs_Close(&file);

    // A drive switched off refuses before reading anything.
    ASSERT_TRUE(Vfs_Open("//other.txt", &file, TQK_VFS_READ));
    Vfs_Disable(0);
    Collected none;
    // The handle was opened while the drive was on, but the drive's state is checked again when
    // reading.
    EXPECT_FALSE(Vfs_ReadToCallback(&file, Collect, &none, 0, 0));
    EXPECT_TRUE(none.pieces.empty());
}

// ---- stdio driver ----

class VfsStdioTest : public VfsTest {
protected:
    // Vfs_MountOps needs the explicit Vfs_Enable after it. If an assertion fails here, the test
    // body is skipped, so no test runs against a missing drive.
    void SetUp() override
    {
        VfsTest::SetUp();
        ASSERT_TRUE(m_dir.isValid());
        TQK_VfsOps ops;
        Vfs_GetStdioOps(&ops);
        ASSERT_TRUE(Vfs_MountOps(0, &ops, m_dir.path().toLocal8Bit().constData()));
        ASSERT_TRUE(Vfs_Enable(0));
    }
    // Paths are absolute, because the layer accepts only those that begin with the mounted root.
    std::string Path(const char *name) const { return m_dir.filePath(name).toStdString(); }

    // Destroyed after TearDown has run, so the drive is already off when the folder is deleted.
    QTemporaryDir m_dir;
};

TEST_F(VfsStdioTest, WritesReadsAndManagesFilesBelowTheRoot)
{
    const std::string a = Path("a.txt");
    const std::string b = Path("b.txt");
    EXPECT_FALSE(Vfs_FileExists(a.c_str()));
    ASSERT_TRUE(Vfs_WriteFile(a.c_str(), "hello world"));
    EXPECT_TRUE(Vfs_FileExists(a.c_str()));

    TQK_VfsFile file;
    // Append keeps the 11 bytes of "hello world"; "!" and a single LF make 13, the size checked
    // below.
    ASSERT_TRUE(Vfs_Open(a.c_str(), &file, TQK_VFS_APPEND));
    EXPECT_TRUE(Vfs_WriteString("!", &file));
    EXPECT_TRUE(Vfs_WriteNewline(&file));
    EXPECT_TRUE(Vfs_Close(&file));
    EXPECT_EQ(QvTest::ReadFileBytes(QString::fromStdString(a)), QByteArray("hello world!\n"));

    ASSERT_TRUE(Vfs_Open(a.c_str(), &file, TQK_VFS_READ));
    EXPECT_EQ(Vfs_Size(&file), 13);
    ASSERT_TRUE(Vfs_Seek(&file, 6, TQK_VFS_SEEK_SET));
    EXPECT_EQ(Vfs_Tell(&file), 6);
    char bytes[32];
    EXPECT_EQ(Vfs_Read(bytes, 5, &file), 5);
    EXPECT_EQ(QByteArray(bytes, 5), QByteArray("world"));
    EXPECT_FALSE(Vfs_Eof(&file));
    // Position 11 leaves two bytes of 13. Asking for more than that is what makes the end visible.
    EXPECT_EQ(Vfs_Read(bytes, sizeof bytes, &file), 2);
    EXPECT_TRUE(Vfs_Eof(&file));
    // Files on disk are only read through a copy.
    ASSERT_TRUE(Vfs_Seek(&file, 0, TQK_VFS_SEEK_SET));
    const char *data = nullptr;
    uint32_t count = 0;
    // The refusal leaves the position alone, so a caller can fall back to Vfs_Read without seeking
    // back.
    EXPECT_FALSE(Vfs_ReadInPlace(&file, &data, &count));
    EXPECT_EQ(Vfs_Tell(&file), 0);
    EXPECT_TRUE(Vfs_Close(&file));
    // Closing again must not reach the released stream.
    EXPECT_FALSE(Vfs_Close(&file));

    ASSERT_TRUE(Vfs_Rename(a.c_str(), b.c_str()));
    EXPECT_FALSE(Vfs_FileExists(a.c_str()));
    // Both names must lie below the root. The refused rename leaves b.txt in place, which the
    // removal that follows depends on.
    EXPECT_FALSE(Vfs_Rename(b.c_str(), "/elsewhere/b.txt"));
    ASSERT_TRUE(Vfs_Remove(b.c_str()));
    EXPECT_FALSE(Vfs_FileExists(b.c_str()));

    // a.txt has been gone since the rename, so this call has to create it; size 0 shows a new
    // file.
    ASSERT_TRUE(Vfs_OpenOrCreate(a.c_str(), &file, TQK_VFS_READ_UPDATE));
    EXPECT_EQ(Vfs_Size(&file), 0);
    Vfs_Close(&file);
}

TEST_F(VfsStdioTest, PathsOutsideTheRootOrOnADisabledDriveFail)
{
    ASSERT_TRUE(QvTest::WriteFileBytes(m_dir.filePath("a.txt"), "x"));
    TQK_VfsFile file;
    EXPECT_FALSE(Vfs_Open("/etc/hostname", &file, TQK_VFS_READ));
    EXPECT_EQ(file.drive, -1);
    EXPECT_FALSE(Vfs_Create("/tmp/qv-vfs-outside-root.txt"));
    // Checked through Qt, not the layer, because the layer answers false for any path outside its
    // root.
    EXPECT_FALSE(QFile::exists("/tmp/qv-vfs-outside-root.txt"));
    // The stdio driver has no folder operations.
    EXPECT_FALSE(Vfs_DirExists(m_dir.path().toLocal8Bit().constData()));
    EXPECT_FALSE(Vfs_MakeDir(Path("sub").c_str()));

    Vfs_Disable(0);
    EXPECT_FALSE(Vfs_Open(Path("a.txt").c_str(), &file, TQK_VFS_READ));
    EXPECT_FALSE(Vfs_FileExists(Path("a.txt").c_str()));
    EXPECT_FALSE(Vfs_Remove(Path("a.txt").c_str()));
    // The refused removal must not have touched the disk.
    EXPECT_TRUE(QFile::exists(m_dir.filePath("a.txt")));
}

TEST_F(VfsStdioTest, ReadLineSplitsLfAndCrLfLines)
{
    ASSERT_TRUE(QvTest::WriteFileBytes(m_dir.filePath("lines.txt"), "one\r\ntwo\n\nthree\n"));
    TQK_VfsFile file;
    ASSERT_TRUE(Vfs_Open(Path("lines.txt").c_str(), &file, TQK_VFS_READ));
    char storage[64];
    TQK_StrBuf buffer;
    StrBuf_Init(&buffer, storage, sizeof storage);
    std::vector<std::string> lines;
    // The end shows in the return value, not in an empty text: the third line is empty and still
    // counts. The buffer holds one line at a time, so each is copied out, and the final LF yields
    // no extra line.
    while (Vfs_ReadLine(&file, &buffer))
        lines.emplace_back(buffer.begin);
    EXPECT_EQ(lines, (std::vector<std::string>{"one", "two", "", "three"}));
    Vfs_Close(&file);
}

// Regression: chunked reading of a stream failed on empty files and on
// sizes that are a multiple of the piece, whose end shows only on a 0-byte read.
TEST_F(VfsStdioTest, ReadChunksDeliversEveryByteForAnySizeAndPiece)
{
    // Zero for chunk means the default piece, zero for limit means the whole file. The limit
    // shortens the last piece: 3000 with pieces of 1024 leaves 3000 - 2048 = 952. A limit above
    // the file size is no error, as the last case shows.
    const struct {
        int size;
        uint32_t chunk;
        uint32_t limit;
        std::vector<uint32_t> pieces;
    } cases[] = {
        {0, 0, 0, {}},
        {1, 0, 0, {1}},
        {2048, 0, 0, {2048}},
        {4096, 2048, 0, {2048, 2048}},
        {2047, 2046, 0, {2046, 1}},
        {5000, 2048, 0, {2048, 2048, 904}},
        {6, 3, 0, {3, 3}},
        {5000, 1024, 3000, {1024, 1024, 952}},
        {2048, 1024, 2048, {1024, 1024}},
        {100, 0, 5000, {100}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.size << " bytes, piece " << c.chunk << ", limit " << c.limit);
        const QByteArray content = Pattern(c.size);
        ASSERT_TRUE(QvTest::WriteFileBytes(m_dir.filePath("data.bin"), content));
        TQK_VfsFile file;
        ASSERT_TRUE(Vfs_Open(Path("data.bin").c_str(), &file, TQK_VFS_READ));
        Collected collected;
        EXPECT_TRUE(Vfs_ReadToCallback(&file, Collect, &collected, c.limit, c.chunk));
        EXPECT_EQ(collected.pieces, c.pieces);
        EXPECT_EQ(collected.bytes, c.limit ? content.left(static_cast<int>(c.limit)) : content);
        Vfs_Close(&file);
    }
}

TEST_F(VfsStdioTest, ReadChunksStopsWhenTheCallbackSaysSo)
{
    ASSERT_TRUE(QvTest::WriteFileBytes(m_dir.filePath("data.bin"), Pattern(5000)));
    TQK_VfsFile file;
    ASSERT_TRUE(Vfs_Open(Path("data.bin").c_str(), &file, TQK_VFS_READ));
    Collected collected;
    // The second call answers false, so two of the five pieces arrive. The reader then returns
    // false, the same answer as for a failed read.
    collected.stopAfter = 1;
    EXPECT_FALSE(Vfs_ReadChunks(&file, Collect, &collected, 0, 1000));
    EXPECT_EQ(collected.pieces.size(), 2u);
    Vfs_Close(&file);
}

TEST_F(VfsStdioTest, CopyDataCopiesFromThePositionUpToTheLimit)
{
    const QByteArray content = Pattern(6000);
    ASSERT_TRUE(QvTest::WriteFileBytes(m_dir.filePath("src.bin"), content));
    const struct {
        int32_t start;
        uint32_t limit;
        QByteArray expected;
    } cases[] = {
        {0, 0, content},
        {0, 4096, content.left(4096)},
        {100, 0, content.mid(100)},
    };
    for (const auto &c : cases) {
        TQK_VfsFile source;
        TQK_VfsFile target;
        ASSERT_TRUE(Vfs_Open(Path("src.bin").c_str(), &source, TQK_VFS_READ));
        ASSERT_TRUE(Vfs_Seek(&source, c.start, TQK_VFS_SEEK_SET));
        // Write mode empties the target. Without that, the 4096-byte case would keep the tail of
        // the 6000 bytes copied before it.
        ASSERT_TRUE(Vfs_Open(Path("dst.bin").c_str(), &target, TQK_VFS_WRITE));
        EXPECT_TRUE(Vfs_CopyData(&target, &source, c.limit));
        Vfs_Close(&source);
        // The target must be closed before its content is compared, since stdio may still hold
        // written bytes in its buffer.
        Vfs_Close(&target);
        EXPECT_EQ(QvTest::ReadFileBytes(m_dir.filePath("dst.bin")), c.expected);
    }
}

// ---- folders, through a driver that has them ----

bool PosixDirExists(const char *path)
{
    struct stat status;
    return stat(path, &status) == 0 && S_ISDIR(status.st_mode);
}

// Follows the driver's rules: false for a folder that cannot be opened or when the callback stops,
// true when nothing matches. "." and ".." are not filtered out, so a callback that descends must
// skip them.
bool PosixForEach(const char *path, const char *pattern, TQK_VfsDirFn callback, void *arg)
{
    DIR *dir = opendir(path);
    if (!dir)
        return false;
    std::vector<std::string> names;
    while (dirent *entry = readdir(dir))
        names.emplace_back(entry->d_name);
    // All names are gathered and the folder closed before the first callback, because
    // Vfs_RemoveTree deletes entries while it walks.
    closedir(dir);
    for (const std::string &name : names) {
        if (fnmatch(pattern, name.c_str(), 0) != 0)
            continue;
        const std::string full = std::string(path) + "/" + name;
        // Both pointers refer to strings of this loop pass, so a callback must copy what it wants
        // to keep.
        const TQK_VfsDirEntry entry = {full.c_str(), name.c_str()};
        if (!callback(&entry, arg))
            return false;
    }
    return true;
}

class VfsFolderTest : public VfsStdioTest {
protected:
    void SetUp() override
    {
        // Calls the base fixture and skips VfsStdioTest::SetUp, which would enable the plain stdio
        // driver; the live drive would then refuse this one.
        VfsTest::SetUp();
        ASSERT_TRUE(m_dir.isValid());
        TQK_VfsOps ops;
        Vfs_GetStdioOps(&ops);
        ops.dirExists = PosixDirExists;
        // mkdir makes one level and fails if the parent is missing, so a path has to be built from
        // the top down.
        ops.makeDir = [](const char *path) { return mkdir(path, 0700) == 0; };
        // rmdir takes only empty folders, so a tree has to be emptied from the bottom up.
        ops.removeDir = [](const char *path) { return rmdir(path) == 0; };
        ops.forEachInDir = PosixForEach;
        ASSERT_TRUE(Vfs_MountOps(0, &ops, m_dir.path().toLocal8Bit().constData()));
        ASSERT_TRUE(Vfs_Enable(0));
    }
};

TEST_F(VfsFolderTest, MakePathCreatesTheMissingFoldersBelowTheRoot)
{
    const std::string file = Path("a/b/c/file.txt");
    TQK_VfsFile handle;
    ASSERT_TRUE(Vfs_OpenCreatingPath(file.c_str(), &handle, TQK_VFS_WRITE));
    EXPECT_TRUE(Vfs_WriteString("x", &handle));
    Vfs_Close(&handle);
    EXPECT_TRUE(QFile::exists(QString::fromStdString(file)));

    // "a" exists from the step before and must not count as an error; "d" and "e" are new.
    EXPECT_TRUE(Vfs_MakePath(Path("a/d/e").c_str(), false));
    EXPECT_TRUE(QDir(m_dir.filePath("a/d/e")).exists());
    // A path on no drive is not the layer's to make.
    EXPECT_TRUE(Vfs_MakePath("/nonexistent-root/x/y", false));
    EXPECT_FALSE(QDir("/nonexistent-root").exists());
}

TEST_F(VfsFolderTest, RemoveTreeRemovesNestedFilesAndFolders)
{
    ASSERT_TRUE(QvTest::WriteFileBytes(m_dir.filePath("t/one.txt"), "1"));
    ASSERT_TRUE(QvTest::WriteFileBytes(m_dir.filePath("t/sub/two.txt"), "2"));
    ASSERT_TRUE(QDir().mkpath(m_dir.filePath("t/sub/empty")));
    int seen = 0;
    // The walk does not descend: t/sub/two.txt matches the pattern but is not counted. The
    // callback returns true after raising the counter, which keeps the walk going.
    EXPECT_TRUE(Vfs_ForEachInDir(Path("t").c_str(), "*.txt",
                                 [](const TQK_VfsDirEntry *, void *arg) { return ++*static_cast<int *>(arg) > 0; },
                                 &seen));
    EXPECT_EQ(seen, 1);
    ASSERT_TRUE(Vfs_RemoveTree(Path("t").c_str()));
    EXPECT_FALSE(QDir(m_dir.filePath("t")).exists());
    EXPECT_TRUE(QDir(m_dir.path()).exists());
    // Removing a tree that is already gone is a failure, not a success without work.
    EXPECT_FALSE(Vfs_RemoveTree(Path("t").c_str()));
}

} // namespace
