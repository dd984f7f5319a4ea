// The SMTP client against a real mail server (aiosmtpd) in its three modes,
// each with AUTH LOGIN. What arrives is read back with Python's own e-mail
// package, so the checks see the message as a mail client does.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QRandomGenerator>

#include <string>
#include <vector>

#include "tests/notify/smtptestsupport.h"
#include "tests/support/smtptestserver.h"

using namespace QvTest;

namespace {

// The same seed gives the same bytes on each run, so a failure can be repeated. The array starts
// uninitialized because the loop writes each byte of it.
QByteArray RandomBytes(int size, quint32 seed)
{
    QRandomGenerator generator(seed);
    QByteArray bytes(size, Qt::Uninitialized);
    for (char &b : bytes)
        b = static_cast<char>(generator.generate() & 0xFF);
    return bytes;
}

// 255 printable bytes: the longest password the client takes.
QByteArray LongestPassword()
{
    QByteArray password;
    // The step of 7 shares no factor with 94, so all 94 characters from '!' (33) to '~' (126) turn
    // up before one repeats: i = 13 gives 33 + 91 = 124, i = 14 wraps to 33 + 4 = 37. None is
    // zero, so the password also passes whole as a C string.
    for (int i = 0; i < 255; ++i)
        password.append(static_cast<char>('!' + (i * 7) % 94));
    return password;
}

const char kUser[] = "mailer@example.com";

struct TModeCase
{
    const char *label;
    TSmtpTestServer::Mode serverMode;
    uint32_t security;
};

// GoogleTest finds this by argument-dependent lookup and prints the label instead of the raw bytes
// of the struct.
void PrintTo(const TModeCase &c, std::ostream *os)
{
    *os << c.label;
}

class SmtpAgainstMailServer : public ::testing::TestWithParam<TModeCase>
{
protected:
    // Runs once before the first test, so the three modes share one certificate, which has to
    // exist before it can be trusted. The servers get only a pointer to it, so it is kept until
    // TearDownTestSuite.
    static void SetUpTestSuite()
    {
        s_certificate = new TLocalhostCertificate;
        QString error;
        ASSERT_TRUE(s_certificate->Make(&error)) << error.toStdString();
        s_certificate->TrustInThisProcess();
    }
    static void TearDownTestSuite()
    {
        delete s_certificate;
        s_certificate = nullptr;
    }

    // Has to run before MakeMessage, which needs the port of the running server. The default
    // password makes a successful login also a test of the longest one.
    void StartServer(const QByteArray &password = LongestPassword())
    {
        TSmtpTestServer::Options options;
        options.mode = GetParam().serverMode;
        options.certificate = s_certificate;
        options.user = QString::fromLatin1(kUser);
        options.password = password;
        QString error;
        ASSERT_TRUE(m_server.Start(QStringLiteral(QV_SOURCE_ROOT), options, &error)) << error.toStdString();
    }

    static TLocalhostCertificate *s_certificate;
    // GoogleTest builds a new fixture object for each test, so message 1 and the stored count
    // belong to this test alone.
    TSmtpTestServer m_server;
};
TLocalhostCertificate *SmtpAgainstMailServer::s_certificate = nullptr;

std::string Sha256(const QByteArray &bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex().toStdString();
}

} // namespace

TEST_P(SmtpAgainstMailServer, FullMessageArrivesAsWritten)
{
    StartServer();
    TQK_EmailMessage message;
    MakeMessage(message, m_server.Port(), GetParam().security);
    // Drops the recipient that MakeMessage puts in, so that the ten added below fill the list
    // exactly.
    SMTP_ClearRecipients(&message);
    std::vector<std::string> recipients;
    for (int i = 1; i <= 12; ++i) {
        const std::string address = "person" + std::to_string(i) + "@example.com";
        // Ten recipients is the limit: numbers 11 and 12 must be refused, and the envelope
        // compared later shows that they left no trace.
        EXPECT_EQ(SMTP_AddRecipient(&message, address.c_str()), i <= 10) << address;
        if (i <= 10)
            recipients.push_back(address);
    }
    const std::string subject =
        "Prüfbericht: Grenzwert überschritten ✓ — Gerät 12345678 am Eingang Süd, Zürich";
    ASSERT_TRUE(SMTP_SetSubject(&message, subject.c_str()));
    SMTP_SetAuthenticate(&message, 1);
    ASSERT_TRUE(SMTP_SetUserName(&message, kUser));
    ASSERT_TRUE(SMTP_SetPassword(&message, LongestPassword().constData()));

    // Neither size is a multiple of 57, the bytes in one 76-character Base64 line, so both end in
    // a short line: 5000 leaves 41 bytes over, 1048576 leaves 4.
    const QByteArray small = RandomBytes(5000, 1);
    const QByteArray large = RandomBytes(1024 * 1024, 2);
    TQK_EmailAttachments attachments;
    SMTP_ClearAttachments(&attachments);
    ASSERT_TRUE(SMTP_AddMemoryAttachment(&attachments, "readings-5000.bin",
                                         reinterpret_cast<const uint8_t *>(small.constData()), small.size()));
    ASSERT_TRUE(SMTP_AddMemoryAttachment(&attachments, "empty.txt", nullptr, 0));
    ASSERT_TRUE(SMTP_AddMemoryAttachment(&attachments, "photo-1MiB.jpg",
                                         reinterpret_cast<const uint8_t *>(large.constData()), large.size()));

    // Line ends of every kind, some split across writes, a character split
    // across writes, a lone "." line, a line of 3000 characters.
    const std::string longLine(3000, 'x');
    // Each entry is a write of its own. The CR that ends "next line" and the LF that starts the
    // following entry must count as one line end, so the client can't settle a line end until it
    // has seen the next write.
    const std::vector<std::string> body = {
        "Grüße aus Zürich — the UTF-8 body.\r\n",
        ".\r\n",
        "..two dots\n",
        "trailing blanks   \r\n",
        "lone CR\rnext line\r",
        "\nafter a CR LF split across writes\n",
        longLine + "\n",
        "\xC3",
        "\xA9 split character\n",
        "a=b and =3D stay as typed\n",
        "\tlast line without a line end",
    };
    const TSendOutcome outcome = SendMail(message, &attachments, body);
    EXPECT_TRUE(outcome.ok);
    EXPECT_EQ(outcome.result, TQK_SMTP_SENT) << SMTP_ResultText(outcome.result) << " / " << outcome.reply;
    EXPECT_EQ(outcome.lastReplyCode, 221);
    EXPECT_EQ(outcome.flags & TQK_SMTP_QUIT_UNANSWERED, 0);
    // The checks below all read message 1, so the test stops here if the server never stored it.
    ASSERT_TRUE(m_server.WaitForMessage(1));

    const QJsonObject got = m_server.Message(1);
    std::vector<std::string> envelope, to;
    for (const QJsonValue &v : got["rcpt_tos"].toArray())
        envelope.push_back(v.toString().toStdString());
    for (const QJsonValue &v : got["to"].toArray())
        to.push_back(v.toString().toStdString());
    EXPECT_EQ(envelope, recipients);
    EXPECT_EQ(to, recipients);
    EXPECT_EQ(got["mail_from"].toString().toStdString(), "server@example.com");
    EXPECT_EQ(got["subject"].toString().toStdString(), subject);
    EXPECT_TRUE(got["date"].toString().contains(QStringLiteral("05 Mar 2021 14:07:09 +1000")))
        << got["date"].toString().toStdString();
    EXPECT_EQ(got["body_type"].toString().toStdString(), "text/plain");
    // Every line end arrives as CR LF; the last line keeps having none.
    const std::string expectedBody = "Grüße aus Zürich — the UTF-8 body.\r\n.\r\n..two dots\r\n"
                                     "trailing blanks   \r\nlone CR\r\nnext line\r\n"
                                     "after a CR LF split across writes\r\n" +
                                     longLine + "\r\né split character\r\na=b and =3D stay as typed\r\n"
                                                "\tlast line without a line end";
    EXPECT_EQ(got["body"].toString().toStdString(), expectedBody);

    const QJsonArray parts = got["attachments"].toArray();
    ASSERT_EQ(parts.size(), 3);
    const struct { const char *name; const QByteArray *bytes; } expected[] = {
        {"readings-5000.bin", &small}, {"empty.txt", nullptr}, {"photo-1MiB.jpg", &large}};
    for (int i = 0; i < 3; ++i) {
        const QJsonObject part = parts[i].toObject();
        // The empty attachment has no bytes to point to; an empty array stands in, giving size 0
        // and the hash of no data.
        const QByteArray bytes = expected[i].bytes ? *expected[i].bytes : QByteArray();
        EXPECT_EQ(part["name"].toString().toStdString(), expected[i].name);
        EXPECT_EQ(part["content_id"].toString().toStdString(), std::string("<") + expected[i].name + ">");
        EXPECT_EQ(part["size"].toInt(), bytes.size());
        EXPECT_EQ(part["sha256"].toString().toStdString(), Sha256(bytes));
    }

    // On the wire: short lines, CR LF only, and the "." line unstuffed again.
    EXPECT_LE(got["longest_line"].toInt(), 998);
    EXPECT_FALSE(got["bare_line_end"].toBool());
    EXPECT_TRUE(got["defects"].toArray().isEmpty());
    // A line that starts with a dot travels with one more in front, which the server takes off.
    // Sent bare, the lone "." would have ended the message there.
    EXPECT_TRUE(m_server.RawMessage(1).contains("\r\n.\r\n..two dots\r\n"));
}

TEST_P(SmtpAgainstMailServer, WrongPasswordFailsAtLoginWithTheServersText)
{
    StartServer();
    TQK_EmailMessage message;
    MakeMessage(message, m_server.Port(), GetParam().security);
    SMTP_SetAuthenticate(&message, 1);
    SMTP_SetUserName(&message, kUser);
    SMTP_SetPassword(&message, "Quillon5738");
    const TSendOutcome outcome = SendMail(message, nullptr, {"body"});
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.result, TQK_SMTP_LOGIN_FAILED);
    EXPECT_EQ(outcome.lastReplyCode, 535);
    EXPECT_EQ(outcome.reply.rfind("535", 0), 0u) << outcome.reply;
    // Nothing may be stored: after the refused login the client must not go on to deliver the
    // message.
    EXPECT_EQ(m_server.StoredCount(), 0);
}

// Each server mode is paired with the client setting that matches it. The label becomes the end of
// the test's name, so it may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Modes, SmtpAgainstMailServer,
                         ::testing::Values(TModeCase{"Plain", TSmtpTestServer::Mode::Plain, TQK_SMTP_PLAIN},
                                           TModeCase{"StartTls", TSmtpTestServer::Mode::StartTls,
                                                     TQK_SMTP_STARTTLS},
                                           TModeCase{"Tls", TSmtpTestServer::Mode::Tls, TQK_SMTP_TLS}),
                         [](const ::testing::TestParamInfo<TModeCase> &info) { return info.param.label; });
