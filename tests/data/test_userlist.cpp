// Tests of the user list: line rules, the text form and the Latin-1 file.
#include "data/userlist.h"

#include "tests/support/testsupport.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace Quorvel;

namespace {

// FromText returns the validity of the entry, but a refused line can still leave its parsed fields
// in place, which is why id and type are checked for the bad lines too.
TEST(UserListEntry, LineRules)
{
    struct Case { const char *line; bool valid; const char *id; int type; };
    // An id is trimmed and may not be empty; the one with 21 characters is too long. One of the
    // two names is enough. The type is operator when the field contains that word in lower case,
    // so "co-operator" matches and "Operator" does not. Fields after the fourth are ignored.
    const Case cases[] = {
        {"  A17  ,Ann,Lee,operator", true, "A17", TUserListEntry::Operator},
        {"A17,Ann,Lee,Operator", true, "A17", TUserListEntry::Subject},    // case counts
        {"A17,Ann,Lee,co-operator", true, "A17", TUserListEntry::Operator},
        {"A17,,Lee,subject,extra", true, "A17", TUserListEntry::Subject},
        {"A17,,,subject", false, "A17", TUserListEntry::Subject},
        {",Ann,Lee,subject", false, "", TUserListEntry::Subject},
        {"123456789012345678901,Ann,Lee,subject", false, "123456789012345678901", 0},
        {"A17,Ann,Lee", false, "", 0},
    };
    for (const Case &c : cases) {
        TUserListEntry entry;
        EXPECT_EQ(entry.FromText(QString::fromLatin1(c.line)), c.valid) << c.line;
        EXPECT_EQ(entry.GetId(), QString::fromLatin1(c.id)) << c.line;
        EXPECT_EQ(entry.GetType(), c.type) << c.line;
    }
}

TEST(UserListEntry, NamesAreCutOnlyForValidEntries)
{
    const QString sixty(60, QLatin1Char('n'));
    // An empty last name is allowed as long as the first name is there. The 60 characters are cut
    // to 50.
    const TUserListEntry valid(QStringLiteral("1"), sixty, QString(), 0);
    EXPECT_TRUE(valid.IsValid());
    EXPECT_EQ(valid.GetFirstName().size(), 50);
    // Without an id the entry is invalid, so its name keeps all 60 characters and its text form is
    // empty.
    const TUserListEntry invalid(QString(), sixty, QString(), 0);
    EXPECT_EQ(invalid.GetFirstName().size(), 60);
    EXPECT_EQ(invalid.ToText(), QString());
    EXPECT_EQ(TUserListEntry(QStringLiteral("1"), QStringLiteral("a"), QString(), 7).GetTypeName(), QString());
}

// Regression: a comma in a name shifted the fields of its line on the next
// read, so "Smith, operator" made a subject an operator on the device.
TEST(UserListEntry, SeparatorsInsideFieldsMakeTheEntryInvalid)
{
    EXPECT_FALSE(TUserListEntry(QStringLiteral("7"), QStringLiteral("Jo"), QStringLiteral("Smith, operator"), 0).IsValid());
    // A line break would split the entry into two lines of the file, just as a comma splits a
    // field.
    EXPECT_FALSE(TUserListEntry(QStringLiteral("7"), QStringLiteral("Jo\nX"), QStringLiteral("Smith"), 0).IsValid());
    EXPECT_FALSE(TUserListEntry(QStringLiteral("7,8"), QStringLiteral("Jo"), QString(), 0).IsValid());
}

TEST(UserList, TextFormRoundTripsAndSkipsInvalidLines)
{
    TUserList list;
    // Two of the lines are usable. The blank line, the one without commas and the one without an
    // id are dropped, and the result is still true.
    EXPECT_TRUE(list.FromText(QStringLiteral("B2,Bo,Ng,subject\n\nA1,Ann,Lee,operator\nbad line\n,x,y,subject\n")));
    ASSERT_EQ(list.Count(), 2);
    list.SortById();
    EXPECT_EQ(list.GetEntry(0).GetId(), QStringLiteral("A1"));
    // An index past the end or below zero gives an invalid entry, so callers can check IsValid()
    // instead of the range.
    EXPECT_FALSE(list.GetEntry(2).IsValid());
    EXPECT_FALSE(list.GetEntry(-1).IsValid());
    EXPECT_EQ(list.ToText(), QStringLiteral("A1,Ann,Lee,operator\nB2,Bo,Ng,subject\n"));

    // An invalid entry can be added and is written as a blank line, which FromText skips when the
    // text is read again.
    list.Add(TUserListEntry());
    EXPECT_EQ(list.ToText(), QStringLiteral("A1,Ann,Lee,operator\nB2,Bo,Ng,subject\n\n"));

    // Text with no valid line at all fails, and the earlier entries are gone as well. Empty text,
    // in contrast, counts as a valid empty list.
    EXPECT_FALSE(list.FromText(QStringLiteral("1,,,subject\n2,,,operator")));
    EXPECT_TRUE(list.IsEmpty());
    EXPECT_TRUE(list.FromText(QString()));
}

TEST(UserList, FileIsWrittenAndReadAsLatin1)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("userlist.txt"));
    TUserList list;
    // In these names no accented letter is followed by a letter from a to f. The expected bytes
    // below use hex escapes, which would swallow such a letter as another digit.
    list.Add(TUserListEntry(QStringLiteral("U1"), QStringLiteral("Jos\u00e9"), QStringLiteral("M\u00fcller"), 1));
    list.Add(TUserListEntry(QStringLiteral("U2"), QStringLiteral("\u00c5sa"), QStringLiteral("N\u00f8rgaard"), 0));
    ASSERT_TRUE(list.SaveFile(path));
    // One byte per character on disk: the device's codec.
    EXPECT_EQ(QvTest::ReadFileBytes(path), QByteArray("U1,Jos\xe9,M\xfcller,operator\nU2,\xc5sa,N\xf8rgaard,subject\n"));
    // A separate list is loaded, so the comparison can only succeed with what was read from disk.
    TUserList copy;
    ASSERT_TRUE(copy.LoadFile(path));
    EXPECT_EQ(copy.ToText(), list.ToText());
    EXPECT_EQ(copy.GetEntry(0).GetFirstName(), QStringLiteral("Jos\u00e9"));
}

TEST(UserList, NameOutsideLatin1IsRefusedAndNothingIsWritten)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("userlist.txt"));
    // The old content is there to show that a refused save does not truncate or replace the file.
    ASSERT_TRUE(QvTest::WriteFileBytes(path, "old,content,kept,subject\n"));
    TUserList list;
    // The first letter is U+0141, and Latin-1 ends at U+00FF. The save must fail and not put a
    // substitute character in the name.
    list.Add(TUserListEntry(QStringLiteral("U1"), QStringLiteral("\u0141ukasz"), QStringLiteral("Nowak"), 0));
    EXPECT_FALSE(list.SaveFile(path));
    EXPECT_EQ(QvTest::ReadFileBytes(path), QByteArray("old,content,kept,subject\n"));
    EXPECT_FALSE(TUserList().LoadFile(dir.filePath(QStringLiteral("absent.txt"))));
}

} // namespace
