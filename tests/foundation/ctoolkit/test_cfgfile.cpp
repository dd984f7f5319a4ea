// key=value configuration files through the stdio drive in a temporary folder.
#include "foundation/ctoolkit/cfgfile.h"

#include "tests/support/testsupport.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <string>

namespace {

// The order of these lines matters. host and port each appear twice and the read test expects the
// first, so a line put higher up with an existing key changes the result. last has to stay at the
// very end, because a line added after it would give it a line end and lose that case.
const char kSettings[] =
    "; device settings\n"
    "[network]\n"
    "port = 8080 ; web\n"
    "host=device.local\n"
    "port2=9\n"
    "empty=\n"
    "blank =   ; nothing here\n"
    "gate;=1\n"
    "name =  two words here  \n"
    "crlf=yes\r\n"
    "host=second\n"
    "[other]\n"
    "port=1\n"
    "number=42\n"
    "negative=-7\n"
    "big=4294967295\n"
    "bigger=4294967296\n"
    "mixed=12x\n"
    "word=abc\n"
    "yes1=true\n"
    "yes2=TRUE\n"
    "yes3=1\n"
    "yes4=10\n"
    "no1=false\n"
    "no2=False\n"
    "no3=0\n"
    "odd1=yes\n"
    "odd2=TRUEX\n"
    "last=tail";  // no line end

// The drive is process-wide: every test mounts the stdio driver over its own
// temporary folder and leaves the drive free.
class CfgFileTest : public ::testing::Test {
protected:
    // A failed ASSERT here makes gtest skip the test body, but TearDown still runs, so TearDown
    // has to cope with a file that was never opened.
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        Vfs_Disable(0);
        TQK_VfsOps ops;
        Vfs_GetStdioOps(&ops);
        ASSERT_TRUE(Vfs_MountOps(0, &ops, m_dir.path().toLocal8Bit().constData()));
        ASSERT_TRUE(Vfs_Enable(0));
    }
    void TearDown() override
    {
        // A drive of -1 marks a file that is not open, which is how m_file starts out. An open
        // file is closed before its drive is disabled.
        if (m_file.drive >= 0)
            Vfs_Close(&m_file);
        Vfs_Disable(0);
    }

    // Returns the full host path. Vfs_Open and the Qt file helpers get the same string, so both
    // work on the same file.
    std::string Path(const char *name) const
    {
        return m_dir.filePath(QString::fromLatin1(name)).toStdString();
    }

    // Writes content byte for byte, with the size passed explicitly, then leaves m_file open for
    // reading. A failed ASSERT ends this helper but not the test that called it.
    void OpenWith(const std::string &content)
    {
        ASSERT_TRUE(QvTest::WriteFileBytes(QString::fromStdString(Path("settings.cfg")),
                                           QByteArray(content.data(), int(content.size()))));
        ASSERT_TRUE(Vfs_Open(Path("settings.cfg").c_str(), &m_file, TQK_VFS_READ));
    }

    // The value of key, or "<none>" when the reader refuses.
    std::string Value(const char *key, uint32_t limit = 64)
    {
        // limit counts the terminating NUL, so 7 leaves room for six characters. The 'X' fill
        // makes a value without its own terminator visible, as the X characters behind it would
        // then show up in the result.
        std::string storage(limit, 'X');
        TQK_StrBuf out;
        StrBuf_Init(&out, &storage[0], limit);
        if (!CfgFile_ReadValue(&m_file, key, &out))
            return "<none>";
        return std::string(storage.c_str());
    }

    QTemporaryDir m_dir;
    TQK_VfsFile m_file { -1, 0, nullptr };
};

TEST_F(CfgFileTest, ReadValue_FindsTheFirstLineOfTheKeyAndTakesItsValue)
{
    OpenWith(kSettings);
    const struct {
        const char *key;
        const char *value;
    } cases[] = {
        { "port", "8080" },            // blanks around '=' and the comment after ';' are not the value
        { "por", "<none>" },           // the key must be followed by '=' or a blank
        { "port2", "9" },
        { "host", "device.local" },    // the first match in the file wins
        { "empty", "<none>" },
        { "blank", "<none>" },
        { "gate", "<none>" },          // ';' before '='
        { "name", "two words here" },
        { "crlf", "yes" },
        { "last", "tail" },            // a last line without line end
        { "missing", "<none>" },
        { "network", "<none>" },       // section headers are not keys
        { "", "<none>" },
    };
    // The lookups share one open file, and "por" already searches it to the end without a match.
    // "port2" is still found after that, so a lookup must not depend on where the previous one
    // stopped.
    for (const auto &c : cases)
        EXPECT_EQ(Value(c.key), c.value) << c.key;
}

TEST_F(CfgFileTest, ReadValue_CutsTheValueToTheOutputsFreeSpace)
{
    OpenWith(kSettings);
    // Seven bytes hold "device" and the NUL. The cut value still counts as read, so a caller
    // cannot learn from the result that something was lost.
    EXPECT_EQ(Value("host", 7), "device");
    std::string storage(16, '\0');
    TQK_StrBuf out;
    StrBuf_Init(&out, &storage[0], 16);
    // The reader appends to what the buffer already holds instead of starting over, and only the
    // space behind "port:" is free for the value.
    StrBuf_Append(&out, "port:");
    ASSERT_TRUE(CfgFile_ReadValue(&m_file, "port", &out));
    EXPECT_STREQ(storage.c_str(), "port:8080");
}

// Regression: the tail of a line longer than the line buffer was read as a
// line of its own and could pose as a key.
TEST_F(CfgFileTest, ReadValue_SkipsALineTooLongForItsBufferWhole)
{
    // The buffer takes LINE_SIZE - 1 characters at a time, so each long
    // line's tail starts exactly with something that looks like a key.
    const std::string head = "; " + std::string(TQK_CFGFILE_LINE_SIZE - 3, 'c');
    // head is 2 + (LINE_SIZE - 3) = LINE_SIZE - 1 characters long, so one buffer fill ends right
    // before port=666. Taken as a line of its own, that tail would win over port=8080, because the
    // first match counts.
    std::string content = head + "port=666\n";
    content += "port=8080\n";
    // Here the file ends inside the tail, so skipping the rest of a long line also has to stop at
    // the end of the file.
    content += head + "zzz=1";  // a long last line without line end
    OpenWith(content);
    EXPECT_EQ(Value("port"), "8080");
    EXPECT_EQ(Value("zzz"), "<none>");
}

TEST_F(CfgFileTest, TypedReads_AcceptOnlyWholeValuesOfTheirType)
{
    OpenWith(kSettings);
    int32_t i = 99;
    uint32_t u = 99;
    EXPECT_TRUE(CfgFile_ReadInt(&m_file, "number", &i));
    EXPECT_EQ(i, 42);
    EXPECT_TRUE(CfgFile_ReadInt(&m_file, "negative", &i));
    EXPECT_EQ(i, -7);
    EXPECT_TRUE(CfgFile_ReadUInt(&m_file, "big", &u));
    EXPECT_EQ(u, 4294967295u);

    // Back to a value that no line of the file holds, so a refused read that still writes its
    // output is caught below.
    i = 99;
    u = 99;
    // big is 4294967295, a valid unsigned value but above the int32_t maximum of 2147483647, so
    // only the signed read refuses it.
    for (const char *key : { "big", "mixed", "word", "missing" }) {
        EXPECT_FALSE(CfgFile_ReadInt(&m_file, key, &i)) << key;
    }
    // bigger is one above the uint32_t maximum, and negative is refused for its sign instead of
    // wrapping to a large number.
    for (const char *key : { "bigger", "negative", "mixed", "word" }) {
        EXPECT_FALSE(CfgFile_ReadUInt(&m_file, key, &u)) << key;
    }
    EXPECT_EQ(i, 99);
    EXPECT_EQ(u, 99u);

    // Words match in either case but only as a whole: TRUE passes, TRUEX does not. The number 10
    // counts as true, while the word yes is refused. In rows with ok false the value column is not
    // compared.
    const struct {
        const char *key;
        bool ok;
        bool value;
    } bools[] = {
        { "yes1", true, true }, { "yes2", true, true }, { "yes3", true, true }, { "yes4", true, true },
        { "no1", true, false }, { "no2", true, false }, { "no3", true, false },
        { "odd1", false, false }, { "odd2", false, false }, { "missing", false, false },
    };
    for (const auto &c : bools) {
        // Starting from the opposite of the expected value exposes a read that reports success
        // without storing anything.
        bool value = !c.value;
        EXPECT_EQ(CfgFile_ReadBool(&m_file, c.key, &value), c.ok) << c.key;
        if (c.ok) {
            EXPECT_EQ(value, c.value) << c.key;
        }
    }
}

TEST_F(CfgFileTest, Writers_ProduceTheFileFormatAndReadBack)
{
    // The update mode lets the same open file be written and then read back, with no reopening in
    // between.
    ASSERT_TRUE(Vfs_Open(Path("out.cfg").c_str(), &m_file, TQK_VFS_WRITE_UPDATE));
    EXPECT_TRUE(CfgFile_WriteComment(&m_file, "made by the writer"));
    EXPECT_TRUE(CfgFile_WriteSection(&m_file, "network"));
    EXPECT_TRUE(CfgFile_WriteValue(&m_file, "host", "device.local"));
    EXPECT_TRUE(CfgFile_WriteInt(&m_file, "offset", -120));
    EXPECT_TRUE(CfgFile_WriteUInt(&m_file, "port", 8080));
    EXPECT_TRUE(CfgFile_WriteBool(&m_file, "tls", true));
    EXPECT_TRUE(CfgFile_WriteBool(&m_file, "dhcp", false));
    EXPECT_TRUE(CfgFile_WriteNewline(&m_file));
    // An empty value may be written, although ReadValue refuses a key without a value, as the
    // "empty" row of the first test shows.
    EXPECT_TRUE(CfgFile_WriteValue(&m_file, "note", ""));

    // tls and dhcp start as the opposite of what was written, so the reads must really store their
    // results.
    int32_t offset = 0;
    uint32_t port = 0;
    bool tls = false, dhcp = true;
    EXPECT_EQ(Value("host"), "device.local");
    EXPECT_TRUE(CfgFile_ReadInt(&m_file, "offset", &offset));
    EXPECT_EQ(offset, -120);
    EXPECT_TRUE(CfgFile_ReadUInt(&m_file, "port", &port));
    EXPECT_EQ(port, 8080u);
    EXPECT_TRUE(CfgFile_ReadBool(&m_file, "tls", &tls));
    EXPECT_TRUE(tls);
    EXPECT_TRUE(CfgFile_ReadBool(&m_file, "dhcp", &dhcp));
    EXPECT_FALSE(dhcp);
    // Closing comes before the comparison below, which reads the file from disk by another way and
    // could otherwise miss output that is still buffered.
    Vfs_Close(&m_file);

    // Comparing raw bytes pins what reading back cannot show: no blanks around '=', "; " before a
    // comment, plain '\n' line ends and the empty line from WriteNewline.
    EXPECT_EQ(QvTest::ReadFileBytes(QString::fromStdString(Path("out.cfg"))),
              QByteArray("; made by the writer\n[network]\nhost=device.local\noffset=-120\nport=8080\n"
                         "tls=true\ndhcp=false\n\nnote=\n"));
}

TEST_F(CfgFileTest, Writers_RefuseTextThatWouldNotReadBackAndWriteNothing)
{
    ASSERT_TRUE(Vfs_Open(Path("refused.cfg").c_str(), &m_file, TQK_VFS_WRITE_UPDATE));
    // Written as it stands, this text would add a second line, port=1, which a later read would
    // take for a real key.
    EXPECT_FALSE(CfgFile_WriteValue(&m_file, "host", "a\nport=1"));
    EXPECT_FALSE(CfgFile_WriteValue(&m_file, "host", "a\rb"));
    // ';' starts a comment when read, so "a;b" would come back as "a".
    EXPECT_FALSE(CfgFile_WriteValue(&m_file, "host", "a;b"));
    // Blanks around a value are dropped on reading, so padded text would not come back unchanged.
    EXPECT_FALSE(CfgFile_WriteValue(&m_file, "host", " padded"));
    EXPECT_FALSE(CfgFile_WriteValue(&m_file, "host", "padded\t"));
    // This would give the line ho=st=x, which reads as the key ho with the value st=x.
    EXPECT_FALSE(CfgFile_WriteValue(&m_file, "ho=st", "x"));
    EXPECT_FALSE(CfgFile_WriteValue(&m_file, "ho st", "x"));
    EXPECT_FALSE(CfgFile_WriteValue(&m_file, "ho;st", "x"));
    // A leading '[' would make the line look like a section header.
    EXPECT_FALSE(CfgFile_WriteValue(&m_file, "[host", "x"));
    EXPECT_FALSE(CfgFile_WriteValue(&m_file, "", "x"));
    EXPECT_FALSE(CfgFile_WriteValue(&m_file, nullptr, "x"));
    EXPECT_FALSE(CfgFile_WriteValue(&m_file, "host", nullptr));
    EXPECT_FALSE(CfgFile_WriteComment(&m_file, "two\nlines"));
    EXPECT_FALSE(CfgFile_WriteSection(&m_file, "a]b"));
    EXPECT_FALSE(CfgFile_WriteSection(&m_file, "a\nb"));
    // The size shows that a refused call leaves nothing behind, not even the key, so the whole
    // text has to be checked before the first byte goes out.
    EXPECT_EQ(Vfs_Size(&m_file), 0);
}

TEST_F(CfgFileTest, NullOrClosedFileFailsEveryCall)
{
    char storage[16];
    TQK_StrBuf out;
    StrBuf_Init(&out, storage, sizeof storage);
    int32_t i;
    uint32_t u;
    bool b;
    TQK_VfsFile closed { -1, 0, nullptr };
    // The cast gives both list entries the same type. A bare nullptr next to &closed would leave
    // the list without a common type to deduce.
    for (TQK_VfsFile *file : { static_cast<TQK_VfsFile *>(nullptr), &closed }) {
        EXPECT_FALSE(CfgFile_ReadValue(file, "port", &out));
        EXPECT_FALSE(CfgFile_ReadInt(file, "port", &i));
        EXPECT_FALSE(CfgFile_ReadUInt(file, "port", &u));
        EXPECT_FALSE(CfgFile_ReadBool(file, "port", &b));
        EXPECT_FALSE(CfgFile_WriteValue(file, "port", "1"));
        EXPECT_FALSE(CfgFile_WriteComment(file, "c"));
        EXPECT_FALSE(CfgFile_WriteSection(file, "s"));
        EXPECT_FALSE(CfgFile_WriteNewline(file));
        EXPECT_FALSE(CfgFile_WriteInt(file, "port", 1));
        EXPECT_FALSE(CfgFile_WriteUInt(file, "port", 1));
        EXPECT_FALSE(CfgFile_WriteBool(file, "port", true));
    }
    // StrBuf_Init made the text empty, and the refused reads must not have touched it.
    EXPECT_STREQ(storage, "");
}

} // namespace
