/*
 * Seals secrets under a key kept in a file and checks that they open again only with that key and
 * undamaged. The first Protect makes the key file, while Unprotect only reads it, so sealed bytes
 * can pass between objects that share a path. The fixture gives its tests a temporary folder of
 * their own, where key paths can be missing, malformed or raced for by many threads. The remaining
 * tests cover creating a file without replacing one and the default key path taken from the
 * environment.
 */
#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <atomic>
#include <memory>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "platform/dataprotection.h"
#include "tests/support/testsupport.h"

using Quorvel::Platform::CreateFileExclusive;
using Quorvel::Platform::DefaultMachineKeyFilePath;
using Quorvel::Platform::TMachineKeyProtector;

namespace {

// Returns 0 when the path cannot be read, which matches none of the expected modes. The mask keeps
// the set-ID and sticky bits, so a stray one also breaks the comparison.
mode_t ModeOf(const QString &path)
{
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return 0;
    return st.st_mode & 07777;
}

class DataProtection : public ::testing::Test
{
protected:
    // The default path lies two folders deep and neither folder exists, so the first Protect has
    // to make them too.
    QString KeyPath(const QString &name = QStringLiteral("a/b/machine.key")) const
    {
        return m_dir.filePath(name);
    }
    QTemporaryDir m_dir;
};

} // namespace

TEST_F(DataProtection, Protect_RoundTripsAndMakesAPrivateKeyFileOnFirstUse)
{
    TMachineKeyProtector protector(KeyPath());
    // The length is given because the text contains a zero byte, where a plain C string would end:
    // p, two bytes for the umlaut, ss, the zero and word make 10.
    const QByteArray plain = QByteArray("p\xc3\xa4ss\0word", 10);
    QByteArray sealed, opened;
    ASSERT_TRUE(protector.Protect(plain, &sealed));
    // One leading byte, a 12-byte nonce, as many bytes as the plain text and a 16-byte tag: 1 + 12
    // + 10 + 16 = 39.
    EXPECT_EQ(sealed.size(), 1 + 12 + plain.size() + 16);
    EXPECT_EQ(sealed.at(0), 1);
    EXPECT_EQ(sealed.indexOf(plain), -1);
    ASSERT_TRUE(protector.Unprotect(sealed, &opened));
    EXPECT_EQ(opened, plain);

    const QString key = KeyPath();
    EXPECT_EQ(QFileInfo(key).size(), 32);
    EXPECT_EQ(ModeOf(key), mode_t(0600));
    EXPECT_EQ(ModeOf(QFileInfo(key).absolutePath()), mode_t(0700));

    // A second object on the same file (another program) opens it too.
    TMachineKeyProtector other(key);
    ASSERT_TRUE(other.Unprotect(sealed, &opened));
    EXPECT_EQ(opened, plain);
}

TEST_F(DataProtection, Protect_UsesAFreshNonceEachTimeAndSealsEmptyText)
{
    TMachineKeyProtector protector(KeyPath());
    QByteArray a, b, opened;
    ASSERT_TRUE(protector.Protect("same", &a));
    ASSERT_TRUE(protector.Protect("same", &b));
    // The same text under the same key must not give the same bytes, or equal secrets could be
    // told by comparing them.
    EXPECT_NE(a, b);
    ASSERT_TRUE(protector.Protect(QByteArray(), &a));
    ASSERT_TRUE(protector.Unprotect(a, &opened));
    EXPECT_TRUE(opened.isEmpty());
}

TEST_F(DataProtection, Unprotect_RefusesEveryDamagedOrForeignSealedText)
{
    TMachineKeyProtector protector(KeyPath());
    QByteArray sealed;
    ASSERT_TRUE(protector.Protect("secret-value", &sealed));

    struct Case { const char *name; QByteArray bytes; };
    std::vector<Case> cases;
    // The edges of each section: the leading byte, the first and last nonce byte, the first sealed
    // byte, and the first and last tag byte. For this 12-byte text of 41 sealed bytes the last two
    // are 25 and 40.
    for (int at : {0, 1, 12, 13, sealed.size() - 16, sealed.size() - 1}) {
        QByteArray bad = sealed;
        bad[at] = char(bad.at(at) ^ 0x01);
        cases.push_back({"flipped byte", bad});
    }
    cases.push_back({"cut tag", sealed.left(sealed.size() - 1)});
    // 28 bytes, one fewer than the 29 that even an empty text takes when sealed.
    cases.push_back({"header only", sealed.left(1 + 12 + 16 - 1)});
    cases.push_back({"empty", QByteArray()});
    cases.push_back({"appended byte", sealed + 'x'});

    for (const Case &c : cases) {
        // Filled beforehand, so the check below shows that a refusal clears the output rather than
        // leaving old text there.
        QByteArray opened = "stale";
        EXPECT_FALSE(protector.Unprotect(c.bytes, &opened)) << c.name;
        EXPECT_TRUE(opened.isEmpty()) << c.name;
    }

    TMachineKeyProtector otherMachine(KeyPath(QStringLiteral("other.key")));
    QByteArray unused;
    // Without a key of its own, this object would refuse for lack of a key file. Making one first
    // means that the refusal below comes from the key being a different one.
    ASSERT_TRUE(otherMachine.Protect("x", &unused)); // makes its own key
    QByteArray opened;
    EXPECT_FALSE(otherMachine.Unprotect(sealed, &opened));
}

TEST_F(DataProtection, Unprotect_NeverCreatesAKey)
{
    TMachineKeyProtector sealer(KeyPath(QStringLiteral("sealer.key")));
    QByteArray sealed, opened;
    ASSERT_TRUE(sealer.Protect("x", &sealed));

    TMachineKeyProtector reader(KeyPath(QStringLiteral("missing/machine.key")));
    EXPECT_FALSE(reader.Unprotect(sealed, &opened));
    // A key made here could not open the text anyway, and would leave a key file behind merely
    // from reading.
    EXPECT_FALSE(QFileInfo::exists(KeyPath(QStringLiteral("missing/machine.key"))));
}

TEST_F(DataProtection, Protect_RefusesAKeyFileOfTheWrongLengthAndLeavesItAlone)
{
    const QString key = KeyPath(QStringLiteral("short.key"));
    ASSERT_TRUE(QvTest::WriteFileBytes(key, QByteArray(31, 'k')));
    TMachineKeyProtector protector(key);
    QByteArray sealed = "stale";
    EXPECT_FALSE(protector.Protect("x", &sealed));
    EXPECT_TRUE(sealed.isEmpty());
    // The odd file stays byte for byte. Writing a new key over it would lose whatever the old
    // bytes could still open.
    EXPECT_EQ(QvTest::ReadFileBytes(key), QByteArray(31, 'k'));
}

TEST_F(DataProtection, Protect_FailsWhenTheKeyCannotBeMade)
{
    // The parent "folder" is a regular file.
    ASSERT_TRUE(QvTest::WriteFileBytes(KeyPath(QStringLiteral("plainfile")), "x"));
    // No folder can be made below a regular file, not even by root, so this fails whoever runs the
    // test.
    TMachineKeyProtector protector(KeyPath(QStringLiteral("plainfile/machine.key")));
    QByteArray sealed;
    EXPECT_FALSE(protector.Protect("x", &sealed));
    EXPECT_TRUE(sealed.isEmpty());
}

TEST_F(DataProtection, FirstUseFromManyThreadsAgreesOnOneKey)
{
    // Regression: a program that found no key, while another made it just
    // then, failed to protect its secret instead of reading that key. The
    // window is narrow, so the race is run on many fresh key files.
    constexpr int kRounds = 40;
    constexpr int kThreads = 8;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        // A new folder for each round, so the threads race to make the folder as well as the key.
        const QString key = KeyPath(QStringLiteral("race%1/machine.key").arg(round));
        std::vector<QByteArray> sealed(kThreads);
        // Chars and not bools: std::vector<bool> packs its elements into shared bytes, and threads
        // writing neighbouring ones would race.
        std::vector<char> protectedOk(kThreads, 0);
        std::atomic<int> ready{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i) {
            threads.emplace_back([&, i] {
                TMachineKeyProtector own(key); // one object per "program"
                ++ready;
                // Holds each thread until all eight are here, so that they enter Protect as close
                // together as possible.
                while (ready.load() < kThreads) {
                }
                protectedOk[size_t(i)] = own.Protect(QByteArray::number(i), &sealed[size_t(i)]);
            });
        }
        for (auto &t : threads)
            t.join();

        // Reads the one key that ended up in the file. A thread that had sealed under a key of its
        // own, later replaced, would show up here as a text that does not open.
        TMachineKeyProtector reader(key);
        for (int i = 0; i < kThreads; ++i) {
            ASSERT_TRUE(protectedOk[size_t(i)]) << "thread " << i;
            QByteArray opened;
            ASSERT_TRUE(reader.Unprotect(sealed[size_t(i)], &opened)) << "thread " << i;
            EXPECT_EQ(opened, QByteArray::number(i));
        }
    }
}

TEST_F(DataProtection, CreateFileExclusive_NeverReplacesAnExistingFile)
{
    const QString path = KeyPath(QStringLiteral("x/file"));
    bool existed = true;
    ASSERT_TRUE(CreateFileExclusive(path, "first", &existed));
    EXPECT_FALSE(existed);
    // The flag tells "already there" apart from other failures. It started as true and was set to
    // false by the first call, so both values are seen being written.
    EXPECT_FALSE(CreateFileExclusive(path, "second", &existed));
    EXPECT_TRUE(existed);
    EXPECT_EQ(QvTest::ReadFileBytes(path), QByteArray("first"));
    EXPECT_EQ(QDir(QFileInfo(path).absolutePath()).entryList(QDir::Files).size(), 1)
        << "no temporary file is left behind";
}

TEST(DataProtectionPath, DefaultKeyFileFollowsTheEnvironment)
{
    const QByteArray old = qgetenv("QUORVEL_KEY_FILE");
    // qgetenv gives an empty array both for an unset variable and for an empty one, so whether it
    // was set is remembered separately. If it was not, the variable stays unset at the end.
    const bool had = qEnvironmentVariableIsSet("QUORVEL_KEY_FILE");
    qputenv("QUORVEL_KEY_FILE", "/tmp/some/where.key");
    EXPECT_EQ(DefaultMachineKeyFilePath(), QStringLiteral("/tmp/some/where.key"));
    qunsetenv("QUORVEL_KEY_FILE");
    EXPECT_EQ(DefaultMachineKeyFilePath(), QStringLiteral("/etc/QuorvelServer/machine.key"));
    if (had)
        qputenv("QUORVEL_KEY_FILE", old);
}
