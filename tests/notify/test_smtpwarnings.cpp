// The warning for a login without encryption.
#include <gtest/gtest.h>

#include "notify/smtpwarnings.h"

using namespace Quorvel;
using namespace Quorvel::Server;

TEST(SmtpWarnings, OnlyALoginOverAPlainConnectionIsWarnedAbout)
{
    struct Case
    {
        bool authenticate;
        int encryption;
        bool warned;
    };
    const Case cases[] = {
        {true, TSMTPConfig::EncryptionNone, true},
        {true, 3, true}, // a stored value outside the list sends as plain SMTP
        {true, TSMTPConfig::EncryptionTls, false},
        {true, TSMTPConfig::EncryptionStartTls, false},
        {false, TSMTPConfig::EncryptionNone, false},
    };
    for (const Case &c : cases) {
        TSMTPConfig config;
        config.address = QStringLiteral("mail.example.com");
        config.authenticate = c.authenticate;
        config.encryption = c.encryption;
        // The text doubles as the yes or no: an empty one means there is nothing to warn about. It
        // takes both a login and a connection without encryption, so the last row stays silent
        // because no password is sent.
        const QString warning = SMTPLoginInClearWarning(config);
        EXPECT_EQ(!warning.isEmpty(), c.warned) << c.authenticate << " " << c.encryption;
        if (c.warned) {
            // The warning has to name the server it is about.
            EXPECT_TRUE(warning.contains(QStringLiteral("mail.example.com")));
        }
    }
}
