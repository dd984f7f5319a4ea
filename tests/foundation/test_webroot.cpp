// The web server's drive: the disk form stays read-only inside its folder
// whatever the request path, and mounting the built-in files again while
// another thread serves them is harmless.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <atomic>
#include <string>
#include <thread>

#include "foundation/webroot.h"
#include "tests/support/testsupport.h"

using namespace Quorvel;

namespace {

// Returns an empty array both when the open fails and when the file has no bytes, so a caller that
// must tell the two apart needs its own Vfs_Open check.
QByteArray ReadWhole(const std::string &path)
{
    TQK_VfsFile file;
    if (!Vfs_Open(path.c_str(), &file, TQK_VFS_READ))
        return QByteArray();
    QByteArray bytes;
    // The lambda captures nothing and reaches the array through the context pointer. It appends
    // each chunk as it arrives, so the result is complete however many calls deliver it.
    Vfs_ReadToCallback(
        &file,
        [](void *context, const char *data, uint32_t count) {
            static_cast<QByteArray *>(context)->append(data, static_cast<int>(count));
            return true;
        },
        &bytes, 0, 0);
    Vfs_Close(&file);
    return bytes;
}

// Builds a temporary tree with "www" as the root, puts files that must stay unreachable beside it,
// and mounts the root on drive 0. The drive table outlives a single test, so slot 0 is emptied
// before and after each one.
class WebRootDiskTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A drive still live in slot 0 would make the mount at the end of SetUp fail, because a
        // different mount does not replace it.
        Vfs_Disable(0);
        ASSERT_TRUE(m_dir.isValid());
        m_root = m_dir.filePath("www");
        ASSERT_TRUE(QvTest::WriteFileBytes(m_root + "/index.html", "<html>index</html>"));
        ASSERT_TRUE(QvTest::WriteFileBytes(m_root + "/sub/page.txt", "page"));
        ASSERT_TRUE(QvTest::WriteFileBytes(m_root + "/a b.txt", "spaced"));
        // The files outside the root really exist, so a refused request for one of them shows the
        // containment rule at work and not merely a missing file.
        ASSERT_TRUE(QvTest::WriteFileBytes(m_dir.filePath("secret.txt"), "secret"));
        ASSERT_TRUE(QvTest::WriteFileBytes(m_dir.filePath("wwwx/secret.txt"), "secret"));
        ASSERT_TRUE(QvTest::WriteFileBytes(m_dir.filePath("outside/inner.txt"), "secret"));
        // One link leaves the root as the last path element and the next as a folder in the middle
        // of a path; "link_in" stays inside and must still be served.
        ASSERT_TRUE(QFile::link(m_dir.filePath("secret.txt"), m_root + "/link_out"));
        ASSERT_TRUE(QFile::link(m_dir.filePath("outside"), m_root + "/dir_out"));
        ASSERT_TRUE(QFile::link(m_root + "/index.html", m_root + "/link_in"));
        ASSERT_TRUE(MountWebRoot(m_root, false, nullptr));
    }
    void TearDown() override { Vfs_Disable(0); }

    // Joins without adding a separator, so each case decides what follows the root: "" asks for
    // the root folder itself, and "x/secret.txt" turns ".../www" into ".../wwwx/secret.txt".
    std::string Request(const char *rest) const { return m_root.toStdString() + rest; }

    QTemporaryDir m_dir;
    QString m_root;
};

TEST_F(WebRootDiskTest, ServesOnlyRegularFilesInsideTheRoot)
{
    // Dot segments are refused even when the result would stay inside, as in "/sub/../index.html".
    // Percent escapes count too: "%2e%2e" stands for "..", while one decoding of "%252e%252e"
    // gives only the text "%2e%2e". Cutting "/index.html%00.png" at the zero byte would name an
    // existing file, so that case must fail as well.
    const struct {
        const char *rest; // appended to the root
        const char *content; // null: refused
    } cases[] = {
        {"/index.html", "<html>index</html>"},
        {"//index.html", "<html>index</html>"},
        {"/sub/page.txt", "page"},
        {"/a%20b.txt", "spaced"},
        {"/link_in", "<html>index</html>"},
        {"/../secret.txt", nullptr},
        {"/sub/../index.html", nullptr},
        {"/./index.html", nullptr},
        {"/%2e%2e/secret.txt", nullptr},
        {"/sub%2f..%2f..%2fsecret.txt", nullptr},
        {"/%252e%252e/secret.txt", nullptr},
        {"/sub\\page.txt", nullptr},
        {"/..%5csecret.txt", nullptr},
        {"/index.html%00.png", nullptr},
        {"/link_out", nullptr},
        {"/dir_out/inner.txt", nullptr},
        {"x/secret.txt", nullptr}, // the sibling folder "wwwx" only shares the root's text
        {"/sub", nullptr},
        {"/", nullptr},
        {"", nullptr},
        {"/missing.txt", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.rest);
        const std::string path = Request(c.rest);
        TQK_VfsFile file;
        const bool opened = Vfs_Open(path.c_str(), &file, TQK_VFS_READ);
        EXPECT_EQ(opened, c.content != nullptr);
        EXPECT_EQ(Vfs_FileExists(path.c_str()), c.content != nullptr);
        if (opened) {
            Vfs_Close(&file);
            EXPECT_EQ(ReadWhole(path), QByteArray(c.content));
        } else {
            // Drive 0 is the mounted one, so a refused handle has to carry -1 to be
            // distinguishable from an open file.
            EXPECT_EQ(file.drive, -1);
        }
    }
}

TEST_F(WebRootDiskTest, NothingBelowTheRootIsWrittenRenamedOrRemoved)
{
    const std::string index = Request("/index.html");
    TQK_VfsFile file;
    // The same path opens with TQK_VFS_READ in the test above, so a refusal here comes from the
    // mode and not from the path.
    for (int32_t mode : {1, 2, 3, 4, 5, TQK_VFS_TEXT | 1})
        EXPECT_FALSE(Vfs_Open(index.c_str(), &file, mode)) << mode;
    EXPECT_FALSE(Vfs_Create(Request("/new.txt").c_str()));
    EXPECT_FALSE(Vfs_WriteFile(index.c_str(), "changed"));
    EXPECT_FALSE(Vfs_Remove(index.c_str()));
    EXPECT_FALSE(Vfs_Rename(index.c_str(), Request("/moved.html").c_str()));
    // The folder exists on disk, yet the drive does not report it.
    EXPECT_FALSE(Vfs_DirExists(Request("/sub").c_str()));

    // Looks at the disk through Qt instead of the drive, which also catches an operation that
    // returned false after it had already changed something.
    EXPECT_EQ(QvTest::ReadFileBytes(m_root + "/index.html"), QByteArray("<html>index</html>"));
    EXPECT_FALSE(QFile::exists(m_root + "/new.txt"));
    EXPECT_FALSE(QFile::exists(m_root + "/moved.html"));
}

// ---- built-in files ----

const unsigned char kIndex[] = "<html>built in</html>";
const unsigned char kScript[] = "run();";
// The null entry ends the table. Sizes leave out the terminating zero of the literal: "run();"
// counts 6 bytes although its array holds 7.
const TQK_VfsEmbeddedFile kFiles[] = {
    {"/app.js", 0u, kScript, 6},
    {"/index.html", 0u, kIndex, 21},
    {nullptr, 0u, nullptr, 0u},
};

class WebRootEmbeddedTest : public ::testing::Test {
protected:
    void SetUp() override { Vfs_Disable(0); }
    void TearDown() override { Vfs_Disable(0); }
};

TEST_F(WebRootEmbeddedTest, RepeatedIdenticalMountWhileServingIsHarmless)
{
    ASSERT_TRUE(MountWebRoot("/", true, kFiles));
    std::atomic<bool> stop{false};
    std::atomic<int> served{0};
    std::atomic<int> failed{0};
    std::thread server([&] {
        // Runs on until the mounts are done and 200 reads have succeeded, so a quick main thread
        // cannot finish before anything was served.
        while (!stop.load() || served.load() < 200) {
            if (ReadWhole("//index.html") == QByteArray("<html>built in</html>"))
                ++served;
            else
                ++failed;
        }
    });
    // The second web server mounts the same files while the first serves.
    for (int i = 0; i < 2000; ++i)
        EXPECT_TRUE(MountWebRoot("/", true, kFiles));
    stop = true;
    // The join must come before the counters are judged and before TearDown disables the drive the
    // thread reads from.
    server.join();
    EXPECT_EQ(failed.load(), 0);
    EXPECT_GE(served.load(), 200);
    EXPECT_TRUE(Vfs_IsEnabled(0));
}

TEST_F(WebRootEmbeddedTest, ALiveDriveIsNotReplacedByAnotherMount)
{
    ASSERT_TRUE(MountWebRoot("/", true, kFiles));
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // Neither a disk root nor the same table under another root may take over slot 0; only the
    // identical mount of the previous test succeeds on a live drive.
    EXPECT_FALSE(MountWebRoot(dir.path(), false, nullptr));
    EXPECT_FALSE(MountWebRoot("/other", true, kFiles));
    EXPECT_EQ(ReadWhole("//app.js"), QByteArray("run();"));
}

TEST_F(WebRootEmbeddedTest, EmptyRootOrMissingTableIsRefused)
{
    EXPECT_FALSE(MountWebRoot("", true, kFiles));
    EXPECT_FALSE(MountWebRoot("/", true, nullptr));
    // A refused mount must also leave the slot disabled, not half set up.
    EXPECT_FALSE(Vfs_IsEnabled(0));
}

} // namespace
