/*
 * Builds mails with the TEmail factories, sends them over Qt sockets to an SMTP test server and
 * checks what the server's mail parser read. EmailToRealServer starts a STARTTLS server with a
 * login for each of its tests; Account returns settings that match it, and SendAndReceive sends
 * one mail, checks its line format and returns it parsed. The plain Email tests start no server
 * and look at subjects and at the error texts of failed sends.
 */
#include "notify/email.h"

#include "data/deviceemailconfig.h"
#include "data/serverevent.h"
#include "foundation/qtnetops.h"
#include "notify/htmlstatusreport.h"
#include "tests/notify/reportfixtures.h"
#include "tests/notify/statusreportfixture.h"
#include "tests/support/ports.h"
#include "tests/support/smtptestserver.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonObject>

#include <gtest/gtest.h>

using Quorvel::TConcentration;
using Quorvel::TLogImage;
using Quorvel::TLogRow;
using Quorvel::TSMTPConfig;
using Quorvel::TServerEventEmailConfig;
using Quorvel::Database::TDeviceConfig;
using Quorvel::Database::TDeviceEmailConfig;
using Quorvel::Database::TDeviceEmailConfigFull;
using Quorvel::Database::TLocationConfig;
using Quorvel::Server::TEmail;
using Quorvel::Server::THTMLReport;
using Quorvel::Server::TServerEvent;
using namespace QvTest;

namespace {

// Texts as devices and administrators type them: markup characters, quotes
// and letters outside ASCII.
const QString kDeviceName = QStringLiteral("Tür <1> & \"Nord\"");
const QString kLocationName = QStringLiteral("Zürich Süd");

// An empty subject or message counts as not configured, so the factories fall back to their own
// text, as the expected subjects and the first SMS case show.
TDeviceEmailConfigFull DeviceConfig(const QString &deviceName, const QString &locationName,
                                    const QStringList &to, const QString &subject = QString(),
                                    const QString &message = QString())
{
    TDeviceEmailConfig email;
    email.SetName(QStringLiteral("over limit"));
    email.SetToAddresses(to);
    email.SetSMSAddresses({QStringLiteral("0400111222@sms.example.com"), QStringLiteral("0400333444@sms.example.com")});
    email.SetSubject(subject);
    email.SetMessage(message);
    email.SetResultLimit(TConcentration(0.050, 10));
    TDeviceConfig device;
    device.SetId(7);
    device.SetDeviceName(deviceName);
    TLocationConfig location;
    location.SetKey(locationName);
    location.SetTimezone(QTimeZone(QByteArrayLiteral("Australia/Brisbane")));
    return TDeviceEmailConfigFull(email, device, location, QTimeZone::utc());
}

// Numbers start at 1, so a shorter list is the beginning of a longer one: Recipients(10) equals
// the first ten of Recipients(12), which the recipient-limit check relies on.
QStringList Recipients(int count)
{
    QStringList list;
    for (int i = 1; i <= count; ++i)
        list << QStringLiteral("person%1@example.net").arg(i);
    return list;
}

// A test record whose photos 1 and 3 arrived and photo 2 did not.
TLogRow OverLimitRecord()
{
    // All three photo names stand in the columns, but images are set only for the first and third,
    // so the row knows IM000002.JPG by name alone. The last column is the UTC offset in seconds,
    // 36000 for +10:00.
    TLogRow row = MakeLogRow({"2024-05-03", "14:07:09", "12345678", "Normal Test", "Test Failed", "0.052",
                              "Zoë", "<O'Brien & \"Sons\">", "IM000001.JPG", "IM000002.JPG", "IM000003.JPG",
                              "36000"});
    row.SetImageForColumn(TLogRow::ColImageName1, TLogImage("IM000001.JPG", MakeJpeg(320, 240, Qt::red)));
    row.SetImageForColumn(TLogRow::ColImageName3, TLogImage("IM000003.JPG", MakeJpeg(320, 240, Qt::blue)));
    return row;
}

QString Sha256(const QByteArray &bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// GoogleTest constructs a new fixture for each test, so certificate, server and message numbers
// start afresh and a test's first mail is message 1.
class EmailToRealServer : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The back-end has to be installed before any send, and the certificate made before the
        // server starts with it. A failed ASSERT in SetUp keeps the test body from running.
        Quorvel::InstallQtNetOps();
        ASSERT_TRUE(m_certificate.Make());
        m_certificate.TrustInThisProcess();
        TSmtpTestServer::Options options;
        options.mode = TSmtpTestServer::Mode::StartTls;
        options.certificate = &m_certificate;
        options.user = QStringLiteral("alerts");
        options.password = "s3cret-Pässword";
        QString error;
        ASSERT_TRUE(m_server.Start(QStringLiteral(QV_SOURCE_ROOT), options, &error)) << error.toStdString();
    }

    // Counterpart of the options in SetUp: user, password and encryption must agree in both
    // places. The port is read from the running server, so call this from a test body.
    TSMTPConfig Account() const
    {
        TSMTPConfig smtp;
        smtp.address = QStringLiteral("localhost");
        smtp.port = m_server.Port();
        smtp.userName = QStringLiteral("alerts");
        smtp.password = QStringLiteral("s3cret-Pässword");
        smtp.authenticate = true;
        smtp.encryption = TSMTPConfig::EncryptionStartTls;
        smtp.fromAddress = QStringLiteral("quorvel@example.org");
        return smtp;
    }

    // Sends and returns the message as the server's mail parser read it.
    QJsonObject SendAndReceive(TEmail &email, int n = 1)
    {
        // The ASSERT macros need a function returning void, so a failed send still runs on to the
        // checks below. Send fills error on success too, and n counts the server's messages from
        // 1.
        QString error;
        EXPECT_TRUE(email.Send(error)) << error.toStdString() << " / " << email.GetLastReply().toStdString();
        EXPECT_EQ(error.toStdString(), "Sent Successfully");
        EXPECT_TRUE(m_server.WaitForMessage(n));
        const QJsonObject message = m_server.Message(n);
        EXPECT_EQ(message.value("longest_line").toInt() <= 998, true);
        EXPECT_FALSE(message.value("bare_line_end").toBool());
        EXPECT_TRUE(message.value("defects").toArray().isEmpty());
        return message;
    }

    // Declared before the server, which was given a pointer to it, so it is destroyed after the
    // server.
    TLocalhostCertificate m_certificate;
    TSmtpTestServer m_server;
};

} // namespace

TEST_F(EmailToRealServer, OverLimitEmailCarriesTheReportAndItsPhotos)
{
    const TLogRow row = OverLimitRecord();
    auto email = TEmail::MakeDeviceLogEmail(Account(), row,
                                            DeviceConfig(kDeviceName, kLocationName, Recipients(12),
                                                         QString(), QStringLiteral("Please check <now>")));
    const QJsonObject message = SendAndReceive(*email);

    // With no subject configured, the factory joins its fixed text, the device name and the
    // location name. A header is not markup, so the brackets and ampersand arrive unescaped here,
    // unlike in the body.
    EXPECT_EQ(message.value("subject").toString(),
              QStringLiteral("Quorvel Over Limit, ") + kDeviceName + QStringLiteral(", ") + kLocationName);
    QStringList to;
    for (const QJsonValue &value : message.value("rcpt_tos").toArray())
        to << value.toString();
    // Twelve addresses are configured and the first ten are used, in order; person11 and person12
    // are dropped.
    EXPECT_EQ(to, Recipients(10));
    EXPECT_EQ(message.value("body_type").toString(), QStringLiteral("text/html"));

    // Logo first, then the record's photos in their order.
    const QJsonArray attachments = message.value("attachments").toArray();
    // ImageAt counts photo positions from 0, so 0 and 2 are photos 1 and 3. Photo 2 has a name but
    // no data and gets no attachment.
    const TAttachmentList expected{{THTMLReport::GetLogoFileName(), THTMLReport::ReadLogo()},
                                   {"IM000001.JPG", row.ImageAt(0).GetData()},
                                   {"IM000003.JPG", row.ImageAt(2).GetData()}};
    ASSERT_EQ(attachments.size(), expected.size());
    for (int i = 0; i < expected.size(); ++i) {
        const QJsonObject attachment = attachments.at(i).toObject();
        EXPECT_EQ(attachment.value("name").toString(), expected[i].first);
        // The header puts the ID in angle brackets, while the page refers to it without them, as
        // in cid:IM000003.JPG. If the two differ, the picture does not show.
        EXPECT_EQ(attachment.value("content_id").toString(), "<" + expected[i].first + ">");
        EXPECT_EQ(attachment.value("sha256").toString(), Sha256(expected[i].second));
    }

    // Device-supplied texts arrive as text inside the markup.
    const QString body = message.value("body").toString();
    // Angle brackets, ampersand and double quote become entities; the umlauts stay as letters, and
    // so does the apostrophe in O'Brien below.
    EXPECT_TRUE(body.contains("<tr><td>Device Name:</td><td>Tür &lt;1&gt; &amp; &quot;Nord&quot;</td></tr>"));
    EXPECT_TRUE(body.contains("<tr><td>Location:</td><td>Zürich Süd</td></tr>"));
    EXPECT_TRUE(body.contains("Zoë &lt;O'Brien &amp; &quot;Sons&quot;&gt;"));
    EXPECT_TRUE(body.contains("<p>Please check &lt;now&gt;</p>"));
    EXPECT_TRUE(body.contains("src=\"cid:IM000003.JPG\""));
    ShowInBrowser(QStringLiteral("email-over-limit"), body, expected, 3);
}

TEST_F(EmailToRealServer, SmsEmailIsPlainTextWithoutSubject)
{
    const TLogRow row = OverLimitRecord();
    // An empty message gives the fixed first line, a configured one replaces it. The body is plain
    // text, so the brackets around door stay as typed.
    const struct
    {
        QString message;
        QString firstLine;
    } cases[] = {{QString(), QStringLiteral("Quorvel Test Alert")},
                 {QStringLiteral("Zürich: check <door>"), QStringLiteral("Zürich: check <door>")}};
    int n = 0;
    for (const auto &c : cases) {
        auto email = TEmail::MakeDeviceLogSMSEmail(
            Account(), row, DeviceConfig(kDeviceName, kLocationName, Recipients(2), "ignored", c.message));
        const QJsonObject message = SendAndReceive(*email, ++n);
        // The configured subject is ignored for SMS. Qt's isNull is false for an absent key, so
        // the server must report the subject explicitly as JSON null; an empty string would not
        // do.
        EXPECT_TRUE(message.value("subject").isNull()) << message.value("subject").toString().toStdString();
        EXPECT_EQ(message.value("body_type").toString(), QStringLiteral("text/plain"));
        EXPECT_EQ(message.value("rcpt_tos").toArray().size(), 2);
        EXPECT_TRUE(message.value("attachments").toArray().isEmpty());
        const QStringList lines = message.value("body").toString().split('\n');
        ASSERT_GE(lines.size(), 2);
        EXPECT_EQ(lines[0].trimmed(), c.firstLine);
        EXPECT_EQ(lines[1].trimmed(), row.ToCsvLine());
    }
}

TEST_F(EmailToRealServer, ServerEventEmailKeepsDeviceTextsIntact)
{
    TServerEventEmailConfig config;
    config.toAddresses = Recipients(2);
    const TServerEvent event(QStringLiteral("Device <Tür 1> & \"Gate\" offline"), 2, QDateTime(),
                             QStringLiteral("12345678"));
    auto email = TEmail::MakeServerEventEmail(Account(), event, config);
    const QJsonObject message = SendAndReceive(*email);
    EXPECT_EQ(message.value("subject").toString(), QStringLiteral("Quorvel Server Event"));
    EXPECT_EQ(message.value("body_type").toString(), QStringLiteral("text/plain"));
    // Every line of the message ends in CR LF on the wire.
    EXPECT_EQ(message.value("body").toString().replace("\r\n", "\n").trimmed(),
              QStringLiteral("Warning:\n12345678-\nDevice <Tür 1> & \"Gate\" offline"));
}

TEST_F(EmailToRealServer, StatusEmailDescribesARealDatabase)
{
    // Declared first so that it outlives the mail: its destructor removes the process-wide context
    // and the status source that the report describes.
    TStatusReportServer server;
    // Two hours are 7200 seconds; the moments spent until the report is built do not change the 2
    // hours expected below.
    server.Publish(Quorvel::Server::TServerStatus::Running, QDateTime::currentDateTimeUtc().addSecs(-7200));
    // Two enabled devices and one connected lead to the offline notice; the rows added next let
    // the report name the missing one, 10000002, whose state is 0.
    server.Counts(2, 1);
    server.AddDevice("10000001", 1, 0);
    server.AddDevice("10000002", 0, 0);
    TServerEventEmailConfig config;
    config.toAddresses = Recipients(1);
    config.subject = QStringLiteral("not used for the report");
    auto email = TEmail::MakeServerStatusEmail(Account(), config);
    const QJsonObject message = SendAndReceive(*email);
    EXPECT_EQ(message.value("subject").toString(), QStringLiteral("Quorvel Server Status Report"));
    const QString body = message.value("body").toString();
    EXPECT_TRUE(body.contains("<tr><td>Up Time:</td><td>2 hours</td></tr>"));
    EXPECT_TRUE(body.contains("Some Quorvels are offline"));
    EXPECT_TRUE(body.contains("<tr><td>Serial 10000002</td>"));
    ASSERT_EQ(message.value("attachments").toArray().size(), 1);
    ShowInBrowser(QStringLiteral("email-status"), body,
                  {{THTMLReport::GetLogoFileName(), THTMLReport::ReadLogo()}}, 1);
}

TEST(Email, SubjectsOfTheFactories)
{
    const TSMTPConfig smtp;
    const TLogRow row = OverLimitRecord();
    // An empty name drops out together with its comma, so no stray separator is left. A configured
    // subject replaces the whole text, names included.
    const struct
    {
        QString device;
        QString location;
        QString configured;
        QString expected;
    } cases[] = {
        {"Door 1", "Site A", "", "Quorvel Over Limit, Door 1, Site A"},
        {"", "Site A", "", "Quorvel Over Limit, Site A"},
        {"Door 1", "", "", "Quorvel Over Limit, Door 1"},
        {"", "", "", "Quorvel Over Limit"},
        {"Door 1", "Site A", "Alert from the bar", "Alert from the bar"},
    };
    for (const auto &c : cases) {
        auto email = TEmail::MakeDeviceLogEmail(smtp, row, DeviceConfig(c.device, c.location, Recipients(1), c.configured));
        EXPECT_EQ(email->GetSubject(), c.expected);
    }
    TServerEventEmailConfig events;
    EXPECT_EQ(TEmail::MakeServerEventEmail(smtp, TServerEvent("x", 1), events)->GetSubject(),
              QStringLiteral("Quorvel Server Event"));
    events.subject = QStringLiteral("Bar server");
    EXPECT_EQ(TEmail::MakeServerEventEmail(smtp, TServerEvent("x", 1), events)->GetSubject(),
              QStringLiteral("Bar server"));
    EXPECT_EQ(TEmail::MakeDeviceLogSMSEmail(smtp, row, DeviceConfig("a", "b", Recipients(1), "x"))->GetSubject(),
              QString());
    // A long subject is cut at a character boundary, never refused or split.
    auto email = std::make_unique<TEmail>();
    // The letter takes two bytes in UTF-8: 300 of them make 600 bytes, and the 127 kept make 254.
    // One more would make 256.
    email->SetSubject(QString(300, QChar(0x00FC)));
    EXPECT_EQ(email->GetSubject(), QString(127, QChar(0x00FC)));
}

TEST(Email, BadAccountsFailClearlyWithoutTouchingTheNetwork)
{
    Quorvel::InstallQtNetOps();
    // The missing recipient and the unreadable password are tried with this closed port too, so
    // getting their own error texts rather than the address one shows that these checks come
    // before connecting.
    const TClosedPort closed;
    ASSERT_NE(closed.Port(), 0);
    TSMTPConfig smtp;
    smtp.address = QStringLiteral("127.0.0.1");
    smtp.port = closed.Port();
    smtp.fromAddress = QStringLiteral("quorvel@example.org");
    smtp.authenticate = false;
    const TLogRow row = OverLimitRecord();

    auto noRecipients = TEmail::MakeDeviceLogEmail(smtp, row, DeviceConfig("a", "b", {}));
    QString error;
    EXPECT_FALSE(noRecipients->Send(error));
    EXPECT_EQ(error.toStdString(), "Missing To Address");

    TSMTPConfig unreadable = smtp;
    unreadable.authenticate = true;
    unreadable.userName = QStringLiteral("alerts");
    unreadable.passwordUnreadable = true;
    auto locked = TEmail::MakeDeviceLogEmail(unreadable, row, DeviceConfig("a", "b", Recipients(1)));
    EXPECT_FALSE(locked->Send(error));
    EXPECT_EQ(error.toStdString(), "Failed, the SMTP password cannot be read on this machine");

    auto placeholder = TEmail::MakeDeviceLogEmail(TSMTPConfig::Placeholder(), row, DeviceConfig("a", "b", Recipients(1)));
    EXPECT_FALSE(placeholder->Send(error));
    EXPECT_EQ(error.toStdString(), "Failed, the SMTP server is not configured");

    auto refused = TEmail::MakeDeviceLogEmail(smtp, row, DeviceConfig("a", "b", Recipients(1)));
    EXPECT_FALSE(refused->Send(error));
    EXPECT_EQ(error.toStdString(), "Failed, Check SMTP Address/Port");
}
