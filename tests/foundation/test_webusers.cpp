/*
 * Checks that a web user ends up with the same name and lower-case hexadecimal MD5 digest whether
 * it comes from Basic credentials, a plain password or a ready digest. Credentials are
 * Base64-decoded, split at the first colon, and the rest is hashed. Equality then depends on name
 * and digest together, which lets a user from a request be compared with a configured one. The
 * last test takes whole header values through that path against a list of users.
 */
#include <gtest/gtest.h>

#include "foundation/webusers.h"

using Quorvel::CheckBasicAuthorization;
using Quorvel::TWebUser;

namespace {

// The digest of zero bytes is still a digest: a password given as empty yields this text, while a
// missing password yields an empty string.
const char kMd5Empty[] = "d41d8cd98f00b204e9800998ecf8427e";
const char kMd5Secret[] = "5eb65d433a752f20d1da4eb86c784c8a";

struct CredentialCase
{
    const char *base64;
    bool valid;
    const char *userName;
    const char *digest; // nullptr: expect empty
};

} // namespace

TEST(WebUser, BasicCredentialsSplitAtTheFirstColon)
{
    // A user is valid only with both a name and a digest. ":secret" therefore keeps its digest but
    // is invalid, "admin:" is valid with the digest of nothing, and text without a colon leaves
    // both parts empty.
    const CredentialCase cases[] = {
        {"YWUkaM59x0YpbvG0", true, "admin", kMd5Secret},                             // admin:secret
        {"YWRtaW46cGE6c3M6d29yZA==", true, "admin", "2bff4e4fbaeed453548924b0f019ee91"}, // admin:pa:ss:word
        {"YWRtaW46", true, "admin", kMd5Empty},                                      // admin:
        {"YWRtaW5zZWNyZXQ=", false, "", nullptr},                                    // no colon
        {"", false, "", nullptr},
        {"OnNlY3JldA==", false, "", kMd5Secret},                                     // :secret
        {"YWRt*aW46c2Vj!cmV0", true, "admin", kMd5Secret},                           // foreign characters skipped
        {"YWQusN3VMhXfB9MahG==", false, "", nullptr},                                // "admin\0:secret": cut at zero
    };
    for (const CredentialCase &c : cases) {
        const TWebUser user{QByteArray(c.base64)};
        EXPECT_EQ(user.IsValid(), c.valid) << c.base64;
        EXPECT_EQ(user.GetUserName(), QString::fromUtf8(c.userName)) << c.base64;
        EXPECT_EQ(user.GetPasswordHash(), c.digest ? QString::fromLatin1(c.digest) : QString())
            << c.base64;
    }
}

TEST(WebUser, NonAsciiPasswordFromABrowserMatchesTheTypedPassword)
{
    // Regression: credentials were hashed as Latin-1, so "é" never matched.
    const TWebUser typed(QStringLiteral("admin"), QStringLiteral("\u00e9"), false);
    // This is the digest of the two UTF-8 bytes C3 A9, not of the single Latin-1 byte E9.
    EXPECT_EQ(typed.GetPasswordHash(), QStringLiteral("66053eb2c90d699bcdc05f5a61f08a93"));
    const TWebUser fromRequest{QByteArray("YWRtaW46w6k=")}; // "admin:é" in UTF-8
    EXPECT_EQ(fromRequest, typed);
}

TEST(WebUser, ConstructionAndEquality)
{
    const TWebUser plain(QStringLiteral("admin"), QStringLiteral("secret"), false);
    // The third argument marks the second as a finished digest, which is stored without being
    // hashed again.
    const TWebUser hashed(QStringLiteral("admin"), QString::fromLatin1(kMd5Secret), true);
    EXPECT_EQ(plain, hashed);
    EXPECT_TRUE(plain.IsValid());

    // In the constructor a null password means that none is set, so no digest is made and the user
    // is invalid.
    const TWebUser noPassword(QStringLiteral("admin"), QString(), false);
    EXPECT_TRUE(noPassword.GetPasswordHash().isEmpty());
    EXPECT_FALSE(noPassword.IsValid());

    EXPECT_NE(plain, TWebUser(QStringLiteral("Admin"), QStringLiteral("secret"), false));
    // Digests are compared as text, so the same digest in upper case does not match.
    EXPECT_NE(plain, TWebUser(QStringLiteral("admin"), QString::fromLatin1(kMd5Secret).toUpper(), true));
    EXPECT_NE(plain, TWebUser(QStringLiteral("admin"), QStringLiteral("Secret"), false));

    TWebUser user;
    EXPECT_FALSE(user.IsValid());
    user.SetUserName(QStringLiteral("admin"));
    // Unlike the constructor, the setter hashes even a null string and so produces the digest of
    // nothing.
    user.SetPassword(QString());
    EXPECT_EQ(user.GetPasswordHash(), QString::fromLatin1(kMd5Empty));
    // The digest setter keeps the text as given, without checking its length.
    user.SetPasswordHash(QStringLiteral("abc"));
    EXPECT_EQ(user.GetPasswordHash(), QStringLiteral("abc"));
}

TEST(WebUser, CheckBasicAuthorizationAcceptsOnlyAConfiguredUser)
{
    const QList<TWebUser> users = {
        TWebUser(QStringLiteral("viewer"), QStringLiteral("other"), false),
        TWebUser(QStringLiteral("admin"), QStringLiteral("secret"), false),
        TWebUser(QStringLiteral("ghost"), QString(), false), // invalid, never matches
    };
    struct Case { const char *header; bool accepted; };
    // The scheme word matches in any case, and extra blanks around the credentials are ignored.
    // The header for "ghost" carries the digest of an empty password, whereas the configured user
    // has no digest at all, so it is refused.
    const Case cases[] = {
        {"Basic YWUkaM59x0YpbvG0", true},
        {"basic   YWUkaM59x0YpbvG0  ", true},
        {"BASIC YWUkaM59x0YpbvG0", true},
        {"Basic YWRtaW46c2VjcmV1", false},   // admin:secreu
        {"Bearer YWUkaM59x0YpbvG0", false},
        {"YWUkaM59x0YpbvG0", false},          // no scheme
        {"Basic", false},
        {"", false},
        {"Basic Z2hvc3Q6", false},            // ghost: (empty password)
        {"Basic dmlld2VyOm90aGVy", true},     // viewer:other
    };
    for (const Case &c : cases)
        EXPECT_EQ(CheckBasicAuthorization(QByteArray(c.header), users), c.accepted) << c.header;
    // With no users configured, well-formed credentials are refused too.
    EXPECT_FALSE(CheckBasicAuthorization("Basic YWUkaM59x0YpbvG0", {}));
}
