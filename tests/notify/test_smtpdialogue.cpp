// The SMTP dialogue against a scripted server: replies in pieces and over
// several lines, every refusal and silence at every step with its result
// code, STARTTLS with plain text pushed ahead of the handshake, credentials
// kept out of the reply text, and the message as it goes over the wire.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QDir>
#include <QTemporaryDir>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/ctoolkit/vfs.h"
#include "tests/notify/scriptedsmtppeer.h"
#include "tests/notify/smtptestsupport.h"
#include "tests/support/ports.h"
#include "tests/support/smtptestserver.h"
#include "tests/support/testsupport.h"

using namespace QvTest;

namespace {

// The reply time limit where the server falls silent on purpose: short, so
// silence costs little, yet long enough for the replies before it on a busy
// machine. Dialogues without silence get the patient limit.
constexpr uint32_t kSilenceMs = 1000;
constexpr uint32_t kPatientMs = 10000;

const char kPassword[] = "Quillon5738";

// The certificate is made and trusted on the first call and kept until the process ends. C++ runs
// the initializer of a local static once even if threads meet here, which matters because Serve
// also calls this from the server's side.
TLocalhostCertificate &Certificate()
{
    static TLocalhostCertificate *certificate = [] {
        auto *made = new TLocalhostCertificate;
        QString error;
        EXPECT_TRUE(made->Make(&error)) << error.toStdString();
        made->TrustInThisProcess();
        return made;
    }();
    return *certificate;
}

// What the scripted server does differently from a willing one.
struct TFault
{
    // An empty step matches none of the names Serve asks for, so a default TFault is a fully
    // willing server.
    std::string step;    // greeting, ehlo, starttls, auth, user, password, mail, rcpt, data, end, quit
    std::string reply;   // sent instead of the normal reply
    // When set, reply is ignored and SendTo picks the short time limit.
    bool silent = false; // says nothing at that step
    // The normal greeting of a dialogue that goes on. A fault at step "greeting" sends reply in
    // its place and goes no further.
    std::string greeting = "220 peer.example ESMTP\r\n";
};

// Writes one reply; the default is one write per line.
using TReplyWriter = std::function<void(TScriptedSmtpPeer::Link &, const std::string &)>;

// Cuts the reply behind each '\n', so "250-a\r\n250 b\r\n" becomes two pieces. The reply must end
// with '\n': otherwise find returns npos, at wraps round to 0 and the loop would not end.
void WriteByLine(TScriptedSmtpPeer::Link &link, const std::string &reply)
{
    std::vector<std::string> lines;
    for (size_t at = 0; at < reply.size();) {
        const size_t end = reply.find('\n', at);
        lines.push_back(reply.substr(at, end - at + 1));
        at = end + 1;
    }
    link.SendPieces(lines, 2);
}

// What the server saw.
struct TTranscript
{
    // Guards the two fields below while the dialogue runs. The tests read them without it, but
    // only after Join, when the server has finished writing.
    std::mutex lock;
    // Each line the client sent outside the message itself, in order. The encoded user name and
    // password count as lines too.
    std::vector<std::string> commands;
    std::string data;
};

// A willing server that follows the client's commands, apart from the fault.
void Serve(TScriptedSmtpPeer::Link &link, const TFault &fault, TTranscript &seen,
           const TReplyWriter &write = WriteByLine)
{
    // Returns true if this step is the faulty one, and Serve must then return, since the dialogue
    // is over. Waiting for the client to close keeps the connection open meanwhile: a silent
    // server has to look silent, so that the client runs into its time limit and not into a closed
    // connection.
    auto faultAt = [&](const std::string &step) {
        if (fault.step != step)
            return false;
        if (!fault.silent)
            write(link, fault.reply);
        link.WaitClosed();
        return true;
    };
    auto record = [&](const std::string &line) {
        std::lock_guard<std::mutex> guard(seen.lock);
        seen.commands.push_back(line);
    };
    if (faultAt("greeting"))
        return;
    write(link, fault.greeting);
    std::string line;
    // Ends when no further line can be read, for example because the client gave up and closed the
    // connection.
    while (link.ReadLine(&line)) {
        record(line);
        // rfind with position 0 looks only at the very start of the line, which makes it a test
        // for a prefix.
        if (line.rfind("EHLO ", 0) == 0) {
            if (faultAt("ehlo"))
                return;
            // One reply in four lines: a hyphen after the code means that more follows, a space
            // marks the last line. Login and STARTTLS are both offered each time, also after the
            // handshake, so the client's own setting decides what it uses.
            write(link, "250-peer.example\r\n250-AUTH LOGIN\r\n250-STARTTLS\r\n250 HELP\r\n");
        } else if (line == "STARTTLS") {
            if (faultAt("starttls"))
                return;
            write(link, "220 Ready to start TLS\r\n");
            // The handshake has to follow the 220 at once. The loop then carries on over the same
            // link, now encrypted, where the client starts again with EHLO.
            if (!link.StartTls(Certificate().CertificatePath(), Certificate().KeyPath()))
                return;
        } else if (line == "AUTH LOGIN") {
            if (faultAt("auth"))
                return;
            write(link, "334 VXNlcm5hbWU6\r\n");
            // The user name and then the password come as bare Base64 lines, not as commands, so
            // they are read here and not by the loop, which would answer them with 500.
            if (!link.ReadLine(&line))
                return;
            record(line);
            if (faultAt("user"))
                return;
            write(link, "334 UGFzc3dvcmQ6\r\n");
            if (!link.ReadLine(&line))
                return;
            record(line);
            if (faultAt("password"))
                return;
            write(link, "235 2.7.0 Authentication successful\r\n");
        } else if (line.rfind("MAIL FROM:", 0) == 0) {
            if (faultAt("mail"))
                return;
            write(link, "250 OK\r\n");
        } else if (line.rfind("RCPT TO:", 0) == 0) {
            if (faultAt("rcpt"))
                return;
            write(link, "250 OK\r\n");
        } else if (line == "DATA") {
            if (faultAt("data"))
                return;
            write(link, "354 End data with <CR><LF>.<CR><LF>\r\n");
            std::string data;
            if (!link.ReadData(&data))
                return;
            {
                std::lock_guard<std::mutex> guard(seen.lock);
                seen.data = data;
            }
            // This step answers the message, not a command. The data is recorded first, so a
            // transcript holds it even when the server then refuses it.
            if (faultAt("end"))
                return;
            write(link, "250 OK queued\r\n");
        } else if (line == "QUIT") {
            if (faultAt("quit"))
                return;
            write(link, "221 Bye\r\n");
            link.WaitClosed();
            return;
        } else {
            write(link, "500 Unknown command\r\n");
        }
    }
}

// A message to the scripted server with AUTH LOGIN.
void MakeLoginMessage(TQK_EmailMessage &message, uint16_t port, uint32_t security = TQK_SMTP_PLAIN)
{
    MakeMessage(message, port, security);
    SMTP_SetAuthenticate(&message, 1);
    SMTP_SetUserName(&message, "server@example.com");
    SMTP_SetPassword(&message, kPassword);
}

// Runs one whole dialogue: starts the peer, sends a one-line message to its port and returns what
// the client reported. A caller that wants to see the server's side passes seen; otherwise a local
// transcript takes it.
TSendOutcome SendTo(const TFault &fault, uint32_t security, TTranscript *seen = nullptr,
                    const TReplyWriter &write = WriteByLine)
{
    TTranscript local;
    TTranscript &transcript = seen ? *seen : local;
    TScriptedSmtpPeer peer([&](TScriptedSmtpPeer::Link &link) { Serve(link, fault, transcript, write); });
    TQK_EmailMessage message;
    MakeLoginMessage(message, peer.Port(), security);
    const TSendOutcome outcome =
        SendMail(message, nullptr, {"Body line\r\n"}, fault.silent ? kSilenceMs : kPatientMs);
    // The server's handler refers to the fault, the writer and perhaps the local transcript, so it
    // has to finish before this function returns. Afterwards the caller can read the transcript
    // without the lock.
    peer.Join();
    return outcome;
}

std::string Base64(const std::string &text)
{
    return QByteArray::fromStdString(text).toBase64().toStdString();
}

class SmtpDialogue : public ::testing::Test
{
protected:
    // Makes and trusts the certificate before the test starts a dialogue, so that the time this
    // takes doesn't count against a reply time limit.
    void SetUp() override { Certificate(); }
};

} // namespace

TEST_F(SmtpDialogue, WillingServerSeesTheCommandsInOrder)
{
    TTranscript seen;
    TScriptedSmtpPeer peer([&](TScriptedSmtpPeer::Link &link) { Serve(link, {}, seen); });
    TQK_EmailMessage message;
    MakeLoginMessage(message, peer.Port());
    SMTP_ClearRecipients(&message);
    SMTP_AddRecipient(&message, "first@example.com");
    SMTP_AddRecipient(&message, "second@example.org");
    const TSendOutcome outcome = SendMail(message, nullptr, {"Body\r\n"}, kPatientMs);
    peer.Join();
    EXPECT_TRUE(outcome.ok);
    EXPECT_EQ(outcome.result, TQK_SMTP_SENT);
    EXPECT_EQ(seen.commands, (std::vector<std::string>{"EHLO example.com", "AUTH LOGIN",
                                                       Base64("server@example.com"), Base64(kPassword),
                                                       "MAIL FROM: <server@example.com>",
                                                       "RCPT TO: <first@example.com>",
                                                       "RCPT TO: <second@example.org>", "DATA", "QUIT"}));
    // The header names both recipients on one line, unlike the envelope. The CR LF in front makes
    // sure that the match starts a line.
    EXPECT_NE(seen.data.find("\r\nTo: first@example.com, second@example.org\r\n"), std::string::npos);
}

TEST_F(SmtpDialogue, SenderWithoutAtSignIsTheWholeEhloArgument)
{
    TTranscript seen;
    TScriptedSmtpPeer peer([&](TScriptedSmtpPeer::Link &link) { Serve(link, {}, seen); });
    TQK_EmailMessage message;
    // Without a login the client needs no credentials here, and the empty list of writes sends a
    // message with no body text.
    MakeMessage(message, peer.Port());
    SMTP_SetFrom(&message, "quorvel-server");
    EXPECT_TRUE(SendMail(message, nullptr, {}, kPatientMs).ok);
    peer.Join();
    ASSERT_FALSE(seen.commands.empty());
    EXPECT_EQ(seen.commands[0], "EHLO quorvel-server");
}

// Replies arrive in pieces cut anywhere; each reply is still read whole.
TEST_F(SmtpDialogue, RepliesSplitAcrossWritesAreReadWhole)
{
    struct Case
    {
        const char *label;
        // Takes one whole reply and returns its pieces, which must join up to the same text again.
        std::function<std::vector<std::string>(const std::string &)> cut;
    };
    // For "250 OK\r\n" the cuts give eight single characters, then "25" and "0 OK\r\n", then "250
    // OK\r" and "\n", and last the reply as it is.
    const Case cases[] = {
        {"every byte",
         [](const std::string &r) {
             std::vector<std::string> pieces;
             for (char c : r)
                 pieces.emplace_back(1, c);
             return pieces;
         }},
        {"inside the code", [](const std::string &r) { return std::vector<std::string>{r.substr(0, 2), r.substr(2)}; }},
        {"between CR and LF",
         [](const std::string &r) {
             std::vector<std::string> pieces;
             size_t at = 0;
             // Each piece ends with a CR, so the next one starts with the LF that belongs to it.
             // In a reply of several lines that LF arrives together with the following line.
             for (size_t cr = r.find('\r'); cr != std::string::npos; cr = r.find('\r', cr + 1)) {
                 pieces.push_back(r.substr(at, cr + 1 - at));
                 at = cr + 1;
             }
             pieces.push_back(r.substr(at));
             return pieces;
         }},
        {"whole reply in one write", [](const std::string &r) { return std::vector<std::string>{r}; }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        TTranscript seen;
        const TSendOutcome outcome = SendTo({}, TQK_SMTP_PLAIN, &seen,
                                            [&](TScriptedSmtpPeer::Link &link, const std::string &reply) {
                                                link.SendPieces(c.cut(reply), 1);
                                            });
        EXPECT_TRUE(outcome.ok) << SMTP_ResultText(outcome.result);
        EXPECT_EQ(outcome.result, TQK_SMTP_SENT);
        // With one recipient the eight lines are EHLO, AUTH LOGIN, user name, password, MAIL FROM,
        // RCPT TO, DATA and QUIT. A reply read as two would shift the answers that follow it.
        EXPECT_EQ(seen.commands.size(), 8u);
    }
}

TEST_F(SmtpDialogue, MultiLineGreetingIsOneReply)
{
    TFault greeting;
    // The three lines go out in separate writes, so a client that stopped at the first one would
    // take "220-second line" for its answer to EHLO.
    greeting.greeting = "220-peer.example welcomes you\r\n220-second line\r\n220 ready\r\n";
    TTranscript seen;
    const TSendOutcome outcome = SendTo(greeting, TQK_SMTP_PLAIN, &seen);
    EXPECT_TRUE(outcome.ok) << SMTP_ResultText(outcome.result);
    // Each command got its own reply: nothing of the greeting answered EHLO.
    EXPECT_EQ(seen.commands.size(), 8u);
}

// Every refusal and every silence at every step, with the code the send
// fails with (QUIT is the exception: the message was already taken).
struct TStepCase
{
    // Must be spelled as Serve passes it to faultAt, or the fault never happens. It is also the
    // end of the test's name.
    const char *step;
    uint32_t security;
    int32_t refused;  // result after a 4xx/5xx reply
    int32_t silent;   // result after silence
    // Null where there is no such check, as for QUIT.
    const char *wrongButPositive; // a 2xx/3xx reply the step does not expect
};

void PrintTo(const TStepCase &c, std::ostream *os)
{
    *os << c.step;
}

class SmtpDialogueStep : public ::testing::TestWithParam<TStepCase>
{
protected:
    void SetUp() override { Certificate(); }
};

// Runs a new dialogue for each code, one more for silence and one for an unexpected positive
// reply. Apart from the last kind, each also checks whether the send as a whole counts as
// successful.
TEST_P(SmtpDialogueStep, EveryRefusalAndSilenceEndsWithTheStepsCode)
{
    const TStepCase &c = GetParam();
    // The list includes 400 and 599, the two ends of the range, so the client has to go by the
    // class of the code and can't rely on a list of known ones.
    const char *codes[] = {"400", "421", "450", "451", "452", "454", "500", "501", "502", "503", "504",
                           "521", "530", "534", "535", "538", "550", "551", "552", "553", "554", "571", "599"};
    // By the time of QUIT the server has accepted the message, so nothing that happens at this
    // step may turn the send into a failure.
    const bool quit = std::string(c.step) == "quit";
    for (const char *code : codes) {
        SCOPED_TRACE(code);
        const TSendOutcome outcome = SendTo({c.step, std::string(code) + " refused here\r\n"}, c.security);
        EXPECT_EQ(outcome.result, c.refused) << SMTP_ResultText(outcome.result);
        EXPECT_EQ(outcome.ok, quit);
        EXPECT_EQ(outcome.lastReplyCode, std::stoi(code));
        // The reply text keeps the code but loses the CR LF: "550 refused here\r\n" is reported as
        // "550 refused here".
        EXPECT_EQ(outcome.reply, std::string(code) + " refused here");
        // A refused QUIT sets the flag as well, even though a reply did come.
        EXPECT_EQ((outcome.flags & TQK_SMTP_QUIT_UNANSWERED) != 0, quit);
    }
    {
        SCOPED_TRACE("silence");
        // The reply is empty because a silent step sends none. The client waits out kSilenceMs
        // here, which makes this the slow part of each case.
        const TSendOutcome outcome = SendTo({c.step, "", true}, c.security);
        EXPECT_EQ(outcome.result, c.silent) << SMTP_ResultText(outcome.result);
        EXPECT_EQ(outcome.ok, quit);
    }
    if (c.wrongButPositive) {
        SCOPED_TRACE(c.wrongButPositive);
        // The code is positive but wrong for the step, such as 250 where 354 has to follow DATA.
        // The client must treat it as a refusal, so a check for "below 400" would not do.
        const TSendOutcome outcome = SendTo({c.step, std::string(c.wrongButPositive) + " not this\r\n"}, c.security);
        EXPECT_EQ(outcome.result, c.refused) << SMTP_ResultText(outcome.result);
    }
}

// Silence is reported as a time-out at the greeting, MAIL, RCPT and DATA. At EHLO, STARTTLS, the
// login steps and the end of the message it gives the same code as a refusal. Only the starttls
// row needs the STARTTLS setting, since the client sends that command in no other row.
INSTANTIATE_TEST_SUITE_P(
    Steps, SmtpDialogueStep,
    ::testing::Values(TStepCase{"greeting", TQK_SMTP_PLAIN, TQK_SMTP_NO_EMAILS_SENT, TQK_SMTP_TIMED_OUT, "250"},
                      TStepCase{"ehlo", TQK_SMTP_PLAIN, TQK_SMTP_LOGIN_FAILED, TQK_SMTP_LOGIN_FAILED, "220"},
                      TStepCase{"starttls", TQK_SMTP_STARTTLS, TQK_SMTP_NO_STARTTLS, TQK_SMTP_NO_STARTTLS, "250"},
                      TStepCase{"auth", TQK_SMTP_PLAIN, TQK_SMTP_LOGIN_FAILED, TQK_SMTP_LOGIN_FAILED, "235"},
                      TStepCase{"user", TQK_SMTP_PLAIN, TQK_SMTP_LOGIN_FAILED, TQK_SMTP_LOGIN_FAILED, "235"},
                      TStepCase{"password", TQK_SMTP_PLAIN, TQK_SMTP_LOGIN_FAILED, TQK_SMTP_LOGIN_FAILED, "334"},
                      TStepCase{"mail", TQK_SMTP_PLAIN, TQK_SMTP_LOGIN_FAILED, TQK_SMTP_TIMED_OUT, "354"},
                      TStepCase{"rcpt", TQK_SMTP_PLAIN, TQK_SMTP_LOGIN_FAILED, TQK_SMTP_TIMED_OUT, "221"},
                      TStepCase{"data", TQK_SMTP_PLAIN, TQK_SMTP_SEND_FAILED, TQK_SMTP_TIMED_OUT, "250"},
                      TStepCase{"end", TQK_SMTP_PLAIN, TQK_SMTP_BODY_FAILED, TQK_SMTP_BODY_FAILED, "354"},
                      TStepCase{"quit", TQK_SMTP_PLAIN, TQK_SMTP_SENT, TQK_SMTP_SENT, nullptr}),
    [](const ::testing::TestParamInfo<TStepCase> &info) { return std::string(info.param.step); });

// Plain text sent right behind the 220 to STARTTLS is dropped: it would
// otherwise be read as the answer to the EHLO sent after the handshake.
TEST_F(SmtpDialogue, PlainTextBeforeTheHandshakeIsNeverReadAsAReply)
{
    TTranscript seen;
    TScriptedSmtpPeer peer([&](TScriptedSmtpPeer::Link &link) {
        TFault none;
        // Only the reply to STARTTLS is changed: the 554 goes out in the same write as the 220, so
        // it is already on its way before the handshake starts. It is a refusal, so reading it as
        // the answer to EHLO would make the send fail.
        Serve(link, none, seen, [&](TScriptedSmtpPeer::Link &l, const std::string &reply) {
            if (reply.rfind("220 Ready to start TLS", 0) == 0)
                l.Send(reply + "554 5.0.0 injected before the handshake\r\n");
            else
                WriteByLine(l, reply);
        });
    });
    TQK_EmailMessage message;
    MakeLoginMessage(message, peer.Port(), TQK_SMTP_STARTTLS);
    const TSendOutcome outcome = SendMail(message, nullptr, {"Body\r\n"}, kPatientMs);
    peer.Join();
    EXPECT_TRUE(outcome.ok) << SMTP_ResultText(outcome.result) << " / " << outcome.reply;
    EXPECT_EQ(outcome.result, TQK_SMTP_SENT);
    // Guards the indexing below: with fewer than three commands the test stops here.
    ASSERT_GE(seen.commands.size(), 3u);
    EXPECT_EQ(seen.commands[0], "EHLO example.com");
    EXPECT_EQ(seen.commands[1], "STARTTLS");
    // The second EHLO shows that the client started the dialogue afresh once the link was
    // encrypted.
    EXPECT_EQ(seen.commands[2], "EHLO example.com");
}

TEST_F(SmtpDialogue, ReplyTextNeverHoldsTheCredential)
{
    const std::string encoded = Base64(kPassword);
    // Both faults strike just after the client has sent the password. On silence no new reply
    // arrives, so this also shows that the line last sent doesn't end up in the reply text.
    for (const TFault &fault : {TFault{"password", "535 5.7.8 Authentication credentials invalid\r\n"},
                                TFault{"password", "", true}}) {
        SCOPED_TRACE(fault.silent ? "silence" : "refusal");
        const TSendOutcome outcome = SendTo(fault, TQK_SMTP_PLAIN);
        EXPECT_EQ(outcome.result, TQK_SMTP_LOGIN_FAILED);
        EXPECT_EQ(outcome.reply.find(encoded), std::string::npos) << outcome.reply;
        // Looks for the password as typed too, since the check above finds only its Base64 form.
        EXPECT_EQ(outcome.reply.find(kPassword), std::string::npos) << outcome.reply;
        if (!fault.silent) {
            EXPECT_EQ(outcome.reply, "535 5.7.8 Authentication credentials invalid");
        }
    }
}

TEST_F(SmtpDialogue, RefusedTextsNeverReachTheNetwork)
{
    // Nothing listens on the port: a send that tried to connect would fail
    // with "Failed, Check SMTP Address/Port" instead.
    const TClosedPort closed;
    TQK_EmailMessage message;
    MakeMessage(message, closed.Port());
    // Written out unchecked, the CR LF would end the command and what follows would reach the
    // server as a second RCPT TO.
    SMTP_AddRecipient(&message, "evil@example.com\r\nRCPT TO:<other@example.com>");
    const TSendOutcome outcome = SendMail(message, nullptr, {}, kSilenceMs);
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.result, TQK_SMTP_LINE_BREAK);
    EXPECT_STREQ(SMTP_ResultText(outcome.result), "Address or Subject Contains a Line Break");

    // The bad address has to go first, so that the password is the only thing left to refuse.
    SMTP_ClearRecipients(&message);
    SMTP_AddRecipient(&message, "ops@example.com");
    SMTP_SetAuthenticate(&message, 1);
    SMTP_SetUserName(&message, "server@example.com");
    // One character over the limit of 255.
    SMTP_SetPassword(&message, std::string(256, 'p').c_str());
    const TSendOutcome longPassword = SendMail(message, nullptr, {}, kSilenceMs);
    EXPECT_EQ(longPassword.result, TQK_SMTP_PASSWORD_TOO_LONG);
}

// The message as written: headers, the Date line, the text part's type,
// Base64 lines of 76 characters, files read through the file layer.
TEST_F(SmtpDialogue, MessageLayoutOnTheWire)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    // Two different halves, so a block read twice or left out shows up in the comparison.
    const QByteArray fileBytes = QByteArray(3000, 'f') + QByteArray(3000, 'g');
    ASSERT_TRUE(WriteFileBytes(folder.filePath("on-disk.bin"), fileBytes));
    TQK_VfsOps stdio;
    Vfs_GetStdioOps(&stdio);
    ASSERT_TRUE(Vfs_MountOps(0, &stdio, folder.path().toUtf8().constData()));
    ASSERT_TRUE(Vfs_Enable(0));

    QByteArray memoryBytes(5000, Qt::Uninitialized);
    // Only the low byte is kept: i = 9 gives 279, stored as 23. Since 31 is odd, all 256 values
    // occur before the pattern repeats.
    for (int i = 0; i < memoryBytes.size(); ++i)
        memoryBytes[i] = static_cast<char>(i * 31);
    TQK_EmailAttachments attachments;
    SMTP_ClearAttachments(&attachments);
    SMTP_AddMemoryAttachment(&attachments, "memory.bin", reinterpret_cast<const uint8_t *>(memoryBytes.constData()),
                             memoryBytes.size());
    // The missing file stands between two good ones, so the test sees both that the part before it
    // is closed properly and that the part after it still follows.
    SMTP_AddFileAttachment(&attachments, (folder.path() + "/missing.bin").toUtf8().constData(), "missing.bin");
    // The space and the quotes need different escapes in the two places the name goes: backslashes
    // before the quotes in filename, %20 and %22 in Content-ID.
    SMTP_AddFileAttachment(&attachments, (folder.path() + "/on-disk.bin").toUtf8().constData(), "on disk \"1\".bin");

    struct Case
    {
        const char *label;
        bool html;
        // Changes the session before the message goes out; left empty, it keeps the date that
        // SendMail sets.
        std::function<void(TQK_EmailSession &)> adjust;
        const char *dateLine; // nullptr: no Date line
    };
    const Case cases[] = {
        {"offset known", true, {}, "\r\nDate: 05 Mar 2021 14:07:09 +1000\r\n"},
        {"offset unknown", false,
         [](TQK_EmailSession &s) {
             const TQK_DateTime date{2021, 3, 5, 14, 7, 9};
             // The last argument says whether the offset is known. If not, the line ends in -0000,
             // which in mail means that the time tells nothing about the local zone.
             SMTP_SetDate(&s, &date, 0, false);
         },
         "\r\nDate: 05 Mar 2021 14:07:09 -0000\r\n"},
        {"no date", false,
         [](TQK_EmailSession &s) {
             const TQK_DateTime zero{};
             // An all-zero date leaves the Date line out, even though the offset is given as
             // known.
             SMTP_SetDate(&s, &zero, 0, true);
         },
         nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        TTranscript seen;
        TScriptedSmtpPeer peer([&](TScriptedSmtpPeer::Link &link) { Serve(link, {}, seen); });
        TQK_EmailMessage message;
        MakeMessage(message, peer.Port());
        const TSendOutcome outcome = SendMail(message, &attachments, {"Hello\r\n"}, kPatientMs, c.html, c.adjust);
        peer.Join();
        EXPECT_TRUE(outcome.ok);
        const std::string &data = seen.data;
        if (c.dateLine)
            EXPECT_NE(data.find(c.dateLine), std::string::npos) << data.substr(0, 300);
        else
            EXPECT_EQ(data.find("\r\nDate:"), std::string::npos);
        // A match at position 0 means that the message starts with these two headers.
        EXPECT_EQ(data.rfind("From: server@example.com\r\nTo: ops@example.com\r\n", 0), 0u);
        EXPECT_NE(data.find("\r\nSubject: Quorvel Server Event\r\nMIME-Version: 1.0\r\n"
                            "Content-type: multipart/mixed;boundary=\"~!QK_EmailBoundary!~\"\r\n\r\n"
                            "--~!QK_EmailBoundary!~\r\n"),
                  std::string::npos);
        EXPECT_NE(data.find(c.html ? "Content-Type: text/html;charset=\"utf-8\"\r\n"
                                   : "Content-Type: text/plain;charset=\"utf-8\"\r\n"),
                  std::string::npos);
        // A missing file leaves a note in a part of its own (the attachment
        // before it stays whole) and the send goes on.
        EXPECT_NE(data.find("--~!QK_EmailBoundary!~\r\nContent-Type: text/plain;charset=\"utf-8\"\r\n\r\n"
                            "Error retrieving attachment from file system.\r\n"),
                  std::string::npos);
        // The message ends with the closing boundary and nothing behind it. The 26 characters are
        // CR LF, two hyphens, the boundary of 20 and two more hyphens.
        EXPECT_EQ(data.substr(data.size() - 26), "\r\n--~!QK_EmailBoundary!~--");

        // Both attachments as 76-character Base64 lines that decode to their bytes.
        const std::vector<std::pair<std::string, QByteArray>> parts = {
            {"Content-ID: <memory.bin>\r\n\r\n", memoryBytes},
            {"Content-ID: <on%20disk%20%221%22.bin>\r\n\r\n", fileBytes}};
        for (const auto &part : parts) {
            const size_t start = data.find(part.first);
            ASSERT_NE(start, std::string::npos) << part.first;
            const size_t from = start + part.first.size();
            // Base64 has no hyphen in its alphabet, so the first CR LF with "--" behind it is the
            // next boundary and can't lie inside the block.
            const size_t end = data.find("\r\n--", from);
            const std::string block = data.substr(from, end - from);
            QByteArray joined;
            size_t lines = 0;
            for (size_t at = 0; at < block.size(); ++lines) {
                const size_t lineEnd = block.find("\r\n", at);
                const std::string line = block.substr(at, lineEnd - at);
                EXPECT_LE(line.size(), 76u);
                joined += QByteArray::fromStdString(line);
                // The block was cut before its final CR LF, so the last line has no end to find;
                // at then jumps to the block's size, which ends the loop.
                at = lineEnd == std::string::npos ? block.size() : lineEnd + 2;
            }
            // A line of 76 characters carries 57 bytes, and adding 56 rounds the division up: 5000
            // bytes make 88 lines, 6000 make 106.
            EXPECT_EQ(lines, static_cast<size_t>((part.second.size() + 56) / 57));
            EXPECT_EQ(QByteArray::fromBase64(joined), part.second);
        }
        EXPECT_NE(data.find("filename=\"on disk \\\"1\\\".bin\"\r\n"), std::string::npos);
    }
}

// A subject whose line would pass 78 characters goes out as encoded words on
// lines of their own; one that fits stays as typed.
TEST_F(SmtpDialogue, SubjectLinesStayWithin78Characters)
{
    // "Subject: " takes 9 of the 78 characters, so 69 more just fit and 70 don't. The third
    // subject, 244 characters long, needs several encoded words. The last one is short but has a
    // non-ASCII letter, which is reason enough to encode it.
    const struct
    {
        std::string subject;
        bool plain;
    } cases[] = {
        {std::string(69, 'w'), true},
        {std::string(70, 'w'), false},
        {"Over limit: " + std::string(220, 'x') + " at the door", false},
        {"Grenzwert überschritten", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.subject.size());
        TTranscript seen;
        TScriptedSmtpPeer peer([&](TScriptedSmtpPeer::Link &link) { Serve(link, {}, seen); });
        TQK_EmailMessage message;
        MakeMessage(message, peer.Port());
        ASSERT_TRUE(SMTP_SetSubject(&message, c.subject.c_str()));
        const TSendOutcome outcome = SendMail(message, nullptr, {"Body\r\n"}, kPatientMs);
        peer.Join();
        ASSERT_TRUE(outcome.ok) << outcome.reply;
        const QByteArray data = QByteArray::fromStdString(seen.data);
        // Adding 2 steps over the CR LF to the header itself. If the header is missing, indexOf
        // gives -1 and start is 1, which the next check catches.
        const int start = data.indexOf("\r\nSubject:") + 2;
        ASSERT_GE(start, 2);
        QList<QByteArray> lines;
        for (int at = start;;) {
            const int end = data.indexOf("\r\n", at);
            lines << data.mid(at, end - at);
            at = end + 2;
            // A line that starts with a space continues the header. Any other character starts the
            // next header, so the subject is complete.
            if (data.at(at) != ' ')
                break;
        }
        // Collects the bytes of all encoded words in order. The folds between them are not part of
        // the subject, so nothing is put in between.
        QByteArray decoded;
        for (const QByteArray &line : lines) {
            EXPECT_LE(line.size(), 78) << line.constData();
            const int word = line.indexOf("=?UTF-8?B?");
            // The opening mark is 10 characters long, so the Base64 text starts at word + 10 and
            // runs up to the closing "?=".
            if (word >= 0)
                decoded += QByteArray::fromBase64(line.mid(word + 10, line.lastIndexOf("?=") - word - 10));
        }
        // A subject that fits must stay on one line without any encoding; the others have to
        // decode to exactly the text that was set.
        if (c.plain) {
            EXPECT_EQ(lines.size(), 1);
            EXPECT_EQ(lines[0].toStdString(), "Subject: " + c.subject);
        } else {
            EXPECT_EQ(decoded.toStdString(), c.subject);
        }
    }
}
