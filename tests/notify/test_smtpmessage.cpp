// The SMTP client's records before anything reaches the network: setters
// that refuse instead of cutting, the validation order, attachments, reply
// line codes and the result texts.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "notify/smtpclient.h"

namespace {

// A message that validates with AUTH LOGIN on.
void MakeValid(TQK_EmailMessage &m)
{
    // Every part that validation asks for gets a usable value here, so a case's outcome can be put
    // down to its own change. Login is switched on as well, because an empty user name or password
    // only counts as missing while authentication is on.
    SMTP_InitMessage(&m);
    SMTP_SetServerHost(&m, "mail.example.com");
    SMTP_SetServerPort(&m, 587);
    SMTP_SetFrom(&m, "server@example.com");
    SMTP_AddRecipient(&m, "ops@example.com");
    SMTP_SetAuthenticate(&m, 1);
    SMTP_SetUserName(&m, "server@example.com");
    SMTP_SetPassword(&m, "Quillon5738");
}

} // namespace

TEST(SmtpMessage, ValidationReportsTheFirstMissingPart)
{
    struct Case
    {
        const char *label;
        // A std::function rather than a plain function pointer, since several rows capture tooLong
        // by reference and a capturing lambda does not convert to a pointer.
        std::function<void(TQK_EmailMessage &)> change;
        int32_t expected;
    };
    // One byte over the longest accepted text of 255 bytes. The sender, recipient, user name and
    // password rows share it, so it has to be declared before the table and outlive it.
    const std::string tooLong(256, 'a');
    const Case cases[] = {
        {"complete", [](TQK_EmailMessage &) {}, TQK_SMTP_CONFIG_VALID},
        {"no server", [](TQK_EmailMessage &m) { SMTP_SetServerHost(&m, ""); }, TQK_SMTP_MISSING_SERVER},
        {"host too long for the record",
         [](TQK_EmailMessage &m) { SMTP_SetServerHost(&m, std::string(50, 'h').c_str()); },
         TQK_SMTP_MISSING_SERVER},
        {"no port", [](TQK_EmailMessage &m) { SMTP_SetServerPort(&m, 0); }, TQK_SMTP_MISSING_PORT},
        {"no sender", [](TQK_EmailMessage &m) { SMTP_SetFrom(&m, ""); }, TQK_SMTP_MISSING_FROM},
        {"no recipient", [](TQK_EmailMessage &m) { SMTP_ClearRecipients(&m); }, TQK_SMTP_MISSING_TO},
        {"no recipient and no server",
         [](TQK_EmailMessage &m) {
             // Two parts are missing at once. The expected result names the server, which pins the
             // order: the server is checked before the recipients.
             SMTP_ClearRecipients(&m);
             SMTP_SetServerHost(&m, "");
         },
         TQK_SMTP_MISSING_SERVER},
        {"no user", [](TQK_EmailMessage &m) { SMTP_SetUserName(&m, ""); }, TQK_SMTP_MISSING_USER},
        {"no password", [](TQK_EmailMessage &m) { SMTP_SetPassword(&m, ""); }, TQK_SMTP_MISSING_PASSWORD},
        {"no login needed, none given",
         [](TQK_EmailMessage &m) {
             // With authentication off, neither the empty user name nor the empty password is held
             // against the message.
             SMTP_SetAuthenticate(&m, 0);
             SMTP_SetUserName(&m, "");
             SMTP_SetPassword(&m, "");
         },
         TQK_SMTP_CONFIG_VALID},
        {"line break in the sender",
         [](TQK_EmailMessage &m) { EXPECT_FALSE(SMTP_SetFrom(&m, "a@example.com\r\nRCPT TO:<x@evil>")); },
         TQK_SMTP_LINE_BREAK},
        {"line feed in a recipient",
         [](TQK_EmailMessage &m) { EXPECT_FALSE(SMTP_AddRecipient(&m, "b@example.com\nDATA")); },
         TQK_SMTP_LINE_BREAK},
        {"carriage return in the subject",
         [](TQK_EmailMessage &m) { EXPECT_FALSE(SMTP_SetSubject(&m, "Alert\rBcc: x@evil.example")); },
         TQK_SMTP_LINE_BREAK},
        {"line break refused even without login",
         [](TQK_EmailMessage &m) {
             // The mark left by a refused line break does not depend on login. Turning
             // authentication off must not let the message through.
             SMTP_SetAuthenticate(&m, 0);
             SMTP_SetSubject(&m, "a\nb");
         },
         TQK_SMTP_LINE_BREAK},
        {"sender longer than 255 bytes",
         [&](TQK_EmailMessage &m) { EXPECT_FALSE(SMTP_SetFrom(&m, tooLong.c_str())); }, TQK_SMTP_TEXT_TOO_LONG},
        {"recipient longer than 255 bytes",
         [&](TQK_EmailMessage &m) { EXPECT_FALSE(SMTP_AddRecipient(&m, tooLong.c_str())); },
         TQK_SMTP_TEXT_TOO_LONG},
        {"user name longer than 255 bytes",
         [&](TQK_EmailMessage &m) { EXPECT_FALSE(SMTP_SetUserName(&m, tooLong.c_str())); },
         TQK_SMTP_TEXT_TOO_LONG},
        {"password of 255 bytes",
         [](TQK_EmailMessage &m) { EXPECT_TRUE(SMTP_SetPassword(&m, std::string(255, 'p').c_str())); },
         TQK_SMTP_CONFIG_VALID},
        {"password of 256 bytes",
         [&](TQK_EmailMessage &m) { EXPECT_FALSE(SMTP_SetPassword(&m, tooLong.c_str())); },
         TQK_SMTP_PASSWORD_TOO_LONG},
        {"password of 256 bytes without login",
         [&](TQK_EmailMessage &m) {
             // The password is refused while login is still on and login is turned off afterwards.
             // The result is valid, so an overlong password only counts when it would be used,
             // unlike a line break in the subject.
             SMTP_SetPassword(&m, tooLong.c_str());
             SMTP_SetAuthenticate(&m, 0);
         },
         TQK_SMTP_CONFIG_VALID},
        {"a refused sender set again",
         [](TQK_EmailMessage &m) {
             // The second, accepted call has to lift the refusal left by the first. Otherwise a
             // message once given a bad sender could not be made valid again by correcting it.
             SMTP_SetFrom(&m, "a\r\n");
             SMTP_SetFrom(&m, "server@example.com");
         },
         TQK_SMTP_CONFIG_VALID},
        {"a refused recipient cleared",
         [](TQK_EmailMessage &m) {
             // Clearing the recipients lifts the refusal but also drops the address that MakeValid
             // added. It is added again, or the result would be a missing recipient.
             SMTP_AddRecipient(&m, "a\r\n");
             SMTP_ClearRecipients(&m);
             SMTP_AddRecipient(&m, "ops@example.com");
         },
         TQK_SMTP_CONFIG_VALID},
        {"a refused subject stays refused when recipients are cleared",
         [](TQK_EmailMessage &m) {
             // Clearing the recipients may lift only their own refusal. The subject was refused
             // separately, so its line break is still reported although the recipients are in
             // order again.
             SMTP_SetSubject(&m, "a\r\n");
             SMTP_ClearRecipients(&m);
             SMTP_AddRecipient(&m, "ops@example.com");
         },
         TQK_SMTP_LINE_BREAK},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        // A refusal sticks to the record, as the rows above show, so each row gets a fresh message
        // and cannot spoil the next one.
        TQK_EmailMessage m;
        MakeValid(m);
        c.change(m);
        EXPECT_EQ(SMTP_ValidateMessage(&m), c.expected) << SMTP_ResultText(SMTP_ValidateMessage(&m));
    }
}

TEST(SmtpMessage, RecipientsStopAtTenAndRefusedTextsAreNotStored)
{
    TQK_EmailMessage m;
    SMTP_InitMessage(&m);
    // Neither an empty nor a null address takes up a place: the loop below still fits ten
    // addresses, r0 to r9, and has only r10 and r11 refused.
    EXPECT_FALSE(SMTP_AddRecipient(&m, ""));
    EXPECT_FALSE(SMTP_AddRecipient(&m, nullptr));
    for (int i = 0; i < 12; ++i) {
        const std::string address = "r" + std::to_string(i) + "@example.com";
        EXPECT_EQ(SMTP_AddRecipient(&m, address.c_str()), i < 10) << address;
    }
    EXPECT_EQ(m.recipientCount, 10u);
    // The last place still holds the tenth address, so the two refused ones did not overwrite it.
    EXPECT_STREQ(m.recipients[9], "r9@example.com");

    // Nothing of a refused text is kept, not even the usable part before the line break. The
    // sender stays as empty as SMTP_InitMessage left it.
    EXPECT_FALSE(SMTP_SetFrom(&m, "a@example.com\nb"));
    EXPECT_STREQ(m.from, "");
    // A password cut to 255 bytes would be a different password, so the overlong one leaves the
    // field empty.
    EXPECT_FALSE(SMTP_SetPassword(&m, std::string(300, 'p').c_str()));
    EXPECT_STREQ(m.password, "");
}

TEST(SmtpMessage, LongSubjectIsCutAtACharacterBoundary)
{
    TQK_EmailMessage m;
    SMTP_InitMessage(&m);
    // 254 ASCII bytes and a two-byte character: 256 bytes in all.
    const std::string subject = std::string(254, 's') + "\xC3\xA9";
    // The subject holds 255 bytes. A plain cut there would keep 0xC3 without 0xA9, half a
    // character, so the whole character goes and 254 bytes stay. Unlike the other setters, this
    // one cuts and still reports success.
    EXPECT_TRUE(SMTP_SetSubject(&m, subject.c_str()));
    EXPECT_EQ(std::string(m.subject), std::string(254, 's'));
    // 253 bytes and the two-byte character make exactly 255, so nothing is cut.
    const std::string fits = std::string(253, 's') + "\xC3\xA9";
    EXPECT_TRUE(SMTP_SetSubject(&m, fits.c_str()));
    EXPECT_EQ(std::string(m.subject), fits);
}

TEST(SmtpMessage, AttachmentsAreRefusedRatherThanMangled)
{
    TQK_EmailAttachments a;
    // The record is uninitialised up to here. This call gives it a count of zero and has to come
    // before the first add.
    SMTP_ClearAttachments(&a);
    const uint8_t byte = 7;
    EXPECT_FALSE(SMTP_AddMemoryAttachment(nullptr, "x.bin", &byte, 1));
    EXPECT_FALSE(SMTP_AddMemoryAttachment(&a, "", &byte, 1));
    // After the CR LF the name reads as a mail header of its own, so it is refused like a line
    // break in an address.
    EXPECT_FALSE(SMTP_AddMemoryAttachment(&a, "x.bin\r\nContent-Type: text/html", &byte, 1));
    EXPECT_FALSE(SMTP_AddFileAttachment(&a, "", "x.bin"));
    // 1024 bytes are one too many for a path and 1023 just fit. The accepted path names no
    // existing file, so adding an attachment does not look for it on disk.
    EXPECT_FALSE(SMTP_AddFileAttachment(&a, std::string(1024, 'p').c_str(), "x.bin"));
    EXPECT_TRUE(SMTP_AddFileAttachment(&a, std::string(1023, 'p').c_str(), "x.bin"));
    // The file attachment above already took the first of ten places, so counting starts at 1: i
    // from 1 to 9 fits, 10 and 11 are refused. Files and memory blocks share the one limit.
    for (int i = 1; i < 12; ++i)
        EXPECT_EQ(SMTP_AddMemoryAttachment(&a, "y.bin", &byte, 1), i < 10) << i;
    EXPECT_EQ(a.count, 10u);
    SMTP_ClearAttachments(&a);
    EXPECT_EQ(a.count, 0u);
}

TEST(SmtpMessage, ReplyLineCodeAndContinuation)
{
    struct Case
    {
        const char *line;
        int32_t code;
        bool final;
    };
    // A hyphen right after the three digits means that more lines follow; anything else there, or
    // nothing, ends the reply. A line that does not begin with three digits gives code 0 and
    // counts as final. In "5500" the first three digits are taken and the fourth is no hyphen,
    // hence 550 and final.
    const Case cases[] = {
        {"250 OK", 250, true},
        {"250-SIZE 1000", 250, false},
        {"250", 250, true},
        {"220-first greeting line", 220, false},
        {"354 End data with <CR><LF>.<CR><LF>", 354, true},
        {"25", 0, true},
        {"2x0 OK", 0, true},
        {"", 0, true},
        {"OK", 0, true},
        {"5500 too many digits", 550, true},
    };
    for (const Case &c : cases) {
        // Starts as the opposite of the expected value, so a parser that leaves the flag unwritten
        // fails the row.
        bool final = !c.final;
        EXPECT_EQ(SMTP_ParseReplyLine(c.line, static_cast<uint32_t>(strlen(c.line)), &final), c.code) << c.line;
        EXPECT_EQ(final, c.final) << c.line;
    }
}

TEST(SmtpMessage, ResultTexts)
{
    EXPECT_STREQ(SMTP_ResultText(TQK_SMTP_NO_EMAILS_SENT), "No Emails Sent");
    EXPECT_STREQ(SMTP_ResultText(TQK_SMTP_SENT), "Sent Successfully");
    EXPECT_STREQ(SMTP_ResultText(TQK_SMTP_BODY_FAILED), "Problem Sending Body");
    EXPECT_STREQ(SMTP_ResultText(TQK_SMTP_QUIT_FAILED), "");
    EXPECT_STREQ(SMTP_ResultText(TQK_SMTP_PASSWORD_TOO_LONG), "Password Longer Than 255 Bytes");
    // Values outside the result list give an empty text, not a null pointer: EXPECT_STREQ would
    // fail on null, and callers can print the text as it is.
    EXPECT_STREQ(SMTP_ResultText(-1), "");
    EXPECT_STREQ(SMTP_ResultText(TQK_SMTP_RESULT_COUNT), "");
}
