// File embedding (cmake/QvEmbed.cmake) end to end: a small CMake project
// embeds the fixture folders with qv_embed_files into a shared library, the
// test loads it and serves the generated tables through the embedded driver.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <QByteArray>
#include <QDir>
#include <QString>
#include <QTemporaryDir>

#include <string>
#include <vector>

#include "foundation/ctoolkit/vfs.h"
#include "tests/support/runprogram.h"
#include "tests/support/testsupport.h"

namespace {

// Generates two embedded-file tables by running cmake on a throwaway project, loads the resulting
// shared library and compares the tables with the fixture files on disk. BuildTables does the slow
// work and Tables keeps its outcome, so the tests of one process share one library and one error
// text. SetUp asserts that this error is empty before a test body touches a table pointer. The
// driver test mounts a table on drive 0, which the fixture disables before and after each test.
const QString kFixtures = QStringLiteral(QV_TEST_SOURCE_DIR "/fixtures");

struct GeneratedTables {
    const TQK_VfsEmbeddedFile *webClient = nullptr;
    const TQK_VfsEmbeddedFile *edge = nullptr;
    std::string error;
};

// Failures come back as text in `error` because the fatal gtest assertions need a function
// returning void. The table pointers may be used only while that text is empty.
GeneratedTables BuildTables()
{
    GeneratedTables tables;
    // QTemporaryDir deletes the folder when this function returns. The mapping made by dlopen
    // outlives the deleted file, so the tables stay readable.
    QTemporaryDir work;
    if (!work.isValid()) {
        tables.error = "no temporary folder";
        return tables;
    }
    const QString project = work.filePath("project");
    const QString build = work.filePath("build");
    // The two-argument arg() fills both placeholders in one pass, so a percent sign in the first
    // path is not taken for a placeholder. %2 occurs twice and gets the fixture folder both times.
    const QByteArray lists = QStringLiteral(
        "cmake_minimum_required(VERSION 3.25)\n"
        "project(qv_embed_check C)\n"
        "list(APPEND CMAKE_MODULE_PATH \"%1/cmake\")\n"
        "include(QvEmbed)\n"
        "add_library(embedded SHARED)\n"
        "qv_embed_files(embedded DIR \"%2/embed_webclient\" SYMBOL QvTestWebClientFiles)\n"
        "qv_embed_files(embedded DIR \"%2/embed_edge\" SYMBOL QvTestEdgeFiles)\n")
                                 .arg(QStringLiteral(QV_SOURCE_ROOT), kFixtures)
                                 .toUtf8();
    if (!QvTest::WriteFileBytes(project + "/CMakeLists.txt", lists)) {
        tables.error = "cannot write the project";
        return tables;
    }
    QByteArray output;
    // The build runs only after configuring has returned 0.
    if (QvTest::RunProgram("cmake", {"-S", project, "-B", build}, &output, 120000) != 0 ||
        QvTest::RunProgram("cmake", {"--build", build}, &output, 120000) != 0) {
        tables.error = "cmake failed:\n" + output.toStdString();
        return tables;
    }
    // Kept loaded for the whole run: the drive may still point into it.
    void *library = dlopen(QDir(build).filePath("libembedded.so").toLocal8Bit().constData(), RTLD_NOW);
    if (!library) {
        tables.error = dlerror();
        return tables;
    }
    // The project is plain C, so the exported names are exactly the SYMBOL arguments. dlsym gives
    // the address of the first row itself, not of a pointer to it.
    tables.webClient = static_cast<const TQK_VfsEmbeddedFile *>(dlsym(library, "QvTestWebClientFiles"));
    tables.edge = static_cast<const TQK_VfsEmbeddedFile *>(dlsym(library, "QvTestEdgeFiles"));
    if (!tables.webClient || !tables.edge)
        tables.error = "symbols missing";
    return tables;
}

// The static runs the build once, on first use. A failed build is kept as well, so the later tests
// fail in SetUp without another attempt.
const GeneratedTables &Tables()
{
    static const GeneratedTables tables = BuildTables();
    return tables;
}

// Walks the rows until the one whose path is null, so the table must end with such a row.
std::vector<std::string> RowPaths(const TQK_VfsEmbeddedFile *table)
{
    std::vector<std::string> paths;
    for (; table->path; ++table)
        paths.emplace_back(table->path);
    return paths;
}

// Takes the length from the row, so zero bytes inside binary files such as the PNG are kept.
QByteArray RowBytes(const TQK_VfsEmbeddedFile &row)
{
    return QByteArray(reinterpret_cast<const char *>(row.data), static_cast<int>(row.size));
}

struct Collected {
    QByteArray bytes;
    int calls = 0;
};

// Appends by count, so the data needs no terminator and may contain zero bytes.
bool Collect(void *context, const char *data, uint32_t count)
{
    auto *collected = static_cast<Collected *>(context);
    collected->bytes.append(data, static_cast<int>(count));
    ++collected->calls;
    return true;
}

class EmbeddedFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Starts from an unmounted drive. A failed assertion below makes gtest skip the test body,
        // which keeps null tables from being read.
        Vfs_Disable(0);
        ASSERT_EQ(Tables().error, "");
    }
    void TearDown() override { Vfs_Disable(0); }
};

TEST_F(EmbeddedFiles, WebClientRowsComeInFolderOrderWithTheFilesExactBytes)
{
    // The image comes last although "img" sorts before "index.html": the files of a folder precede
    // its subfolders.
    const std::vector<std::string> expected = {
        "/app.css",     "/app.js",     "/app.js.map", "/chunk_vendors.js", "/chunk_vendors.js.map",
        "/favicon.ico", "/index.html", "/img/QuorvelR.360f89fc.png",
    };
    const TQK_VfsEmbeddedFile *table = Tables().webClient;
    ASSERT_EQ(RowPaths(table), expected);
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i]);
        const QByteArray onDisk = QvTest::ReadFileBytes(kFixtures + "/embed_webclient" + expected[i].c_str());
        // Keeps the comparison below from passing on two empty arrays.
        ASSERT_FALSE(onDisk.isEmpty());
        EXPECT_EQ(table[i].reserved, 0u);
        EXPECT_EQ(RowBytes(table[i]), onDisk);
    }
    // Index 8 is the closing row, just behind the eight files.
    EXPECT_EQ(table[expected.size()].data, nullptr);
    EXPECT_EQ(table[expected.size()].size, 0u);
}

TEST_F(EmbeddedFiles, FilesComeBeforeSubfoldersEmptyFilesStayAndHiddenOnesAreLeftOut)
{
    const TQK_VfsEmbeddedFile *table = Tables().edge;
    // The exact list also covers the hidden files, since one that was embedded would show up as an
    // extra row.
    const std::vector<std::string> expected = {"/a.txt", "/c.txt", "/empty.txt", "/b/z.txt"};
    ASSERT_EQ(RowPaths(table), expected);
    EXPECT_EQ(table[2].size, 0u);
    EXPECT_EQ(RowBytes(table[3]), QByteArray("z\n"));
}

TEST_F(EmbeddedFiles, GeneratedTableIsServedThroughTheDriverInTableOrder)
{
    const TQK_VfsEmbeddedFile *table = Tables().webClient;
    ASSERT_TRUE(Vfs_MountEmbedded(0, "/", table));
    // The HTTP engine puts the root "/" before the request path. The source
    // maps are answered with their scripts: "/app.js" is the first row that
    // occurs in "//app.js.map".
    const struct {
        const char *request;
        const char *file;
    } cases[] = {
        {"//app.css", "/app.css"},
        {"//app.js", "/app.js"},
        {"//app.js.map", "/app.js"},
        {"//chunk_vendors.js.map", "/chunk_vendors.js"},
        {"//favicon.ico", "/favicon.ico"},
        {"//index.html", "/index.html"},
        {"//img/QuorvelR.360f89fc.png", "/img/QuorvelR.360f89fc.png"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.request);
        TQK_VfsFile file;
        ASSERT_TRUE(Vfs_Open(c.request, &file, TQK_VFS_READ));
        Collected collected;
        EXPECT_TRUE(Vfs_ReadToCallback(&file, Collect, &collected, 0, 0));
        EXPECT_TRUE(Vfs_Close(&file));
        EXPECT_EQ(collected.bytes, QvTest::ReadFileBytes(kFixtures + "/embed_webclient" + c.file));
    }

    TQK_VfsFile css;
    ASSERT_TRUE(Vfs_Open("//app.css", &css, TQK_VFS_READ));
    Collected oneCall;
    // The 670 bytes of app.css are fewer than 2047, so one callback must carry them all. Editing
    // that fixture means adjusting the size below.
    EXPECT_TRUE(Vfs_ReadChunks(&css, Collect, &oneCall, 0, 2047));
    EXPECT_EQ(oneCall.calls, 1);
    EXPECT_EQ(oneCall.bytes.size(), 670);
    Vfs_Close(&css);
}

} // namespace
