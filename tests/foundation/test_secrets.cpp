/*
 * Checks that a secret turned into stored text comes back unchanged, that text without the mark is
 * handed through as typed, and that stored text which cannot be deciphered is reported as
 * unreadable. Each test builds a TScratchEnv before its first call, and the key file comes from
 * there or from UseKeyFile. The key is made when a secret is first protected, so the order of
 * those calls matters.
 */
#include <gtest/gtest.h>

#include "foundation/secrets.h"
#include "tests/support/scratchenv.h"
#include "tests/support/testsupport.h"

using namespace Quorvel;

TEST(Secrets, ProtectedTextRoundTripsWithoutThePlainTextInIt)
{
    TScratchEnv env;
    for (const QString &plain : {QStringLiteral("s3cret"), QStringLiteral("Gr\u00fc\u00dfe \u20ac=;,\"x"),
                                QString(300, QLatin1Char('a'))}) {
        const QString stored = ProtectSecretText(plain);
        EXPECT_TRUE(IsProtectedSecretText(stored));
        EXPECT_FALSE(stored.contains(plain));
        EXPECT_FALSE(stored.endsWith(QLatin1Char('='))) << "unpadded Base64";
        QString back;
        EXPECT_TRUE(TryUnprotectSecretText(stored, &back));
        EXPECT_EQ(back, plain);
        EXPECT_EQ(UnprotectSecretText(stored), plain);
    }
}

TEST(Secrets, EmptyStaysEmptyAndUnmarkedTextPassesThrough)
{
    TScratchEnv env;
    EXPECT_EQ(ProtectSecretText(QString()), QString());
    EXPECT_FALSE(QFileInfo::exists(env.KeyFile())) << "an empty secret needs no key";
    QString plain = QStringLiteral("stale");
    EXPECT_TRUE(TryUnprotectSecretText(QString(), &plain));
    EXPECT_EQ(plain, QString());
    // The mark counts only when it is complete and at the very start. The first text has no mark,
    // the second lacks the opening brace and the third begins with a space, so all three are plain
    // text.
    for (const QString &typed : {QStringLiteral("typed by hand"), QStringLiteral("qvsecret}x"),
                                QStringLiteral(" {qvsecret}AAAA")}) {
        EXPECT_TRUE(TryUnprotectSecretText(typed, &plain)) << qPrintable(typed);
        EXPECT_EQ(plain, typed);
        EXPECT_EQ(UnprotectSecretText(typed), typed);
    }
}

TEST(Secrets, AnotherMachineKeyOrADamagedValueReadsAsUnreadable)
{
    TScratchEnv env;
    const QString stored = ProtectSecretText(QStringLiteral("device-key"));
    ASSERT_FALSE(stored.isEmpty());

    const QString body = stored.mid(QStringLiteral("{qvsecret}").size());
    QString flipped = stored;
    const int last = flipped.size() - 1;
    // The new character differs from the old one and still belongs to the Base64 alphabet, so
    // neither the length nor a foreign character can be the reason for the refusal.
    flipped[last] = flipped.at(last) == QLatin1Char('A') ? QLatin1Char('B') : QLatin1Char('A');
    const QString cases[] = {
        stored.left(stored.size() - 4),                        // truncated
        flipped,                                               // one character changed
        QStringLiteral("{qvsecret}") + body + QStringLiteral("*"), // foreign character
        QStringLiteral("{qvsecret}"),                          // mark alone
    };
    for (const QString &bad : cases) {
        QString plain = QStringLiteral("stale");
        EXPECT_FALSE(TryUnprotectSecretText(bad, &plain)) << qPrintable(bad);
        EXPECT_TRUE(plain.isEmpty());
        // This variant returns an empty text for an unreadable value, the same as for no secret. A
        // caller that has to tell them apart needs the result of TryUnprotectSecretText.
        EXPECT_EQ(UnprotectSecretText(bad), QString());
    }

    TScratchEnv::UseKeyFile(env.Path(QStringLiteral("other-machine.key")));
    // The returned text is not needed. The call makes the second key exist, so the failure below
    // comes from a different key and not from a missing one.
    ProtectSecretText(QStringLiteral("makes the other key"));
    QString plain;
    EXPECT_FALSE(TryUnprotectSecretText(stored, &plain));
    EXPECT_EQ(UnprotectSecretText(stored), QString());
}

TEST(Secrets, ProtectGivesAnUnreadableValueRatherThanPlainOrEmptyWhenNoKeyCanBeMade)
{
    // Regression: the empty text was stored, which reads back as "no secret".
    TScratchEnv env;
    ASSERT_TRUE(QvTest::WriteFileBytes(env.Path(QStringLiteral("file")), "x"));
    // The parent of the key path is a regular file, so no key can be created beneath it, whatever
    // rights the user running the test has.
    TScratchEnv::UseKeyFile(env.Path(QStringLiteral("file/machine.key")));
    const QString stored = ProtectSecretText(QStringLiteral("Sh4red-pw"));
    EXPECT_FALSE(stored.contains(QStringLiteral("Sh4red-pw")));
    EXPECT_TRUE(IsProtectedSecretText(stored));
    QString plain = QStringLiteral("stale");
    EXPECT_FALSE(TryUnprotectSecretText(stored, &plain));
    EXPECT_TRUE(plain.isEmpty());
}
