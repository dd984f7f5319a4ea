/* smtpclient: SMTP dialogue, MIME writer and reply reader. */
#define _POSIX_C_SOURCE 200809L

#include "notify/smtpclient.h"

#include <string.h>
#include <time.h>

#include "foundation/ctoolkit/base64.h"
#include "foundation/ctoolkit/vfs.h"

/* Sends one e-mail over SMTP and builds its MIME text while sending. A caller fills a message
   through the setters, then ties it to a socket, a body writer and attachments in a session.
   SMTP_Send validates the message, connects, logs in, names sender and recipients, and streams
   headers, text part and attachments without assembling the whole mail in memory. The working
   state of one send lives in a TQK_EmailInfo on its stack. Output passes through SMTP_Write, which
   doubles leading dots, and a write failure is remembered there, so that a later step reports it
   even when a writer's result was ignored. */
const char EmailBoundary[] = "~!QK_EmailBoundary!~";

/* Indexed by result code, so the texts must stand in the order of the codes and grow together with
   TQK_SMTP_RESULT_COUNT; a code without an entry would leave SMTP_ResultText returning a null
   pointer. */
const char *const SMTPResultTexts[TQK_SMTP_RESULT_COUNT] = {
    "No Emails Sent",
    "Sent Successfully",
    "Unknown Error",
    "Invalid Parameters",
    "Failed, Check Network Settings",
    "Failed, Check SMTP Name",
    "Failed, Check SMTP Address/Port",
    "No Reply Received, Timed Out",
    "STARTTLS not available on server",
    "Failed, Check Login Details",
    "Failed While Sending",
    "Missing Server Address",
    "Missing Port",
    "Missing From Address",
    "Missing To Address",
    "Missing Username",
    "Missing Password",
    "Config Invalid",
    "Config Valid",
    "Encryption Failed",
    "Problem Sending Body",
    "",
    "Address or Subject Contains a Line Break",
    "Password Longer Than 255 Bytes",
    "Address or User Name Longer Than 255 Bytes",
};

/* TQK_EmailInfo.state */
#define TQK_SMTP_STATE_DATA 0x01u       /* between DATA and the end mark: dot-stuffing on */
#define TQK_SMTP_STATE_LINE_START 0x02u /* the last byte sent ended a line */
/* Sticky for the rest of the send: once set, SMTP_Put and SMTP_Flush refuse at once, so a message
   with a gap in it cannot be completed. */
#define TQK_SMTP_STATE_WRITE_FAILED 0x04u
#define TQK_SMTP_STATE_SKIP_LINE 0x08u  /* dropping the rest of an over-long reply line */
/* Kept between calls of SMTP_WriteBodyBytes, so a CR LF split over two calls still counts as one
   line end. */
#define TQK_SMTP_STATE_BODY_CR 0x10u    /* the last body byte was CR */

/* Longest quoted-printable line before its soft break "=". */
#define TQK_SMTP_QP_WIDTH 75
/* Base64 characters per attachment line (57 bytes). */
#define TQK_SMTP_B64_LINE 76

/* ---- small helpers ---- */

/* A memset the compiler may not drop as a dead store. */
static void SMTP_Wipe(void *data, size_t count)
{
    volatile unsigned char *p = (volatile unsigned char *)data;
    while (count--)
        *p++ = 0;
}

static bool SMTP_HasLineBreak(const char *text)
{
    return strpbrk(text, "\r\n") != NULL;
}

/* Length of text when it is at most limit bytes, else limit + 1. */
static size_t SMTP_BoundedLength(const char *text, size_t limit)
{
    /* Looks at no more than limit + 1 bytes, however long the text is. With limit 3, "abc" gives 3
       and "abcd" gives 4, which callers read as too long. */
    const char *end = memchr(text, '\0', limit + 1);
    return end ? (size_t)(end - text) : limit + 1;
}

/* The longest prefix of at most limit bytes that does not split a UTF-8
 * sequence. */
static size_t SMTP_Utf8Cut(const char *text, size_t length, size_t limit)
{
    if (length <= limit)
        return length;
    /* text[cut] is the first byte that would be dropped. While it is a continuation byte
       (10xxxxxx) the cut lies inside a character and moves back. Bytes 61 C3 A9 with limit 2:
       text[2] is A9, so cut becomes 1; text[1] is C3, a lead byte, and the result is 1. Nothing
       past text[limit] is read, so length may be a mere "longer than limit". */
    size_t cut = limit;
    while (cut > 0 && ((unsigned char)text[cut] & 0xC0u) == 0x80u)
        --cut;
    return cut;
}

static uint64_t SMTP_NowMs(void)
{
    /* The monotonic clock keeps a reply deadline right when the wall clock is set forward or back
       during the wait. */
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (uint64_t)now.tv_sec * 1000u + (uint64_t)now.tv_nsec / 1000000u;
}

/* Stores a whole text or refuses it (field emptied, message marked). The
 * password may hold any byte: it travels Base64-encoded. */
static bool SMTP_StoreText(TQK_EmailMessage *message, char *field, const char *text, uint8_t which)
{
    /* The recipients share a single refusal bit, so a later good address must not clear the mark
       of an earlier refused one; SMTP_ClearRecipients resets it. For the other fields a new value
       replaces the old one together with its marks, and the old text is wiped first because the
       field may be the password. */
    if (which != TQK_SMTP_FIELD_RECIPIENTS) {
        SMTP_Wipe(field, TQK_SMTP_TEXT_SIZE);
        message->refusedBreak &= (uint8_t)~which;
        message->refusedLength &= (uint8_t)~which;
    }
    if (!text)
        return false;
    /* A line break in an address or user name could start a new command or header line, so the
       text is refused whole instead of being shortened or cleaned up. */
    if (which != TQK_SMTP_FIELD_PASSWORD && SMTP_HasLineBreak(text)) {
        message->refusedBreak |= which;
        return false;
    }
    const size_t length = SMTP_BoundedLength(text, TQK_SMTP_TEXT_SIZE - 1);
    if (length > TQK_SMTP_TEXT_SIZE - 1) {
        message->refusedLength |= which;
        return false;
    }
    /* The length was checked against the field size above, so the copy includes the terminating
       zero and still fits. */
    memcpy(field, text, length + 1);
    return true;
}

/* ---- message set-up ---- */

void SMTP_InitMessage(TQK_EmailMessage *message)
{
    /* Must come before the setters: they change single bits of the refusal masks and read the
       stored port, which need a defined start. The wipe, in place of a plain memset, also removes
       a password left from an earlier use. */
    SMTP_Wipe(message, sizeof *message);
}

bool SMTP_SetServerHost(TQK_EmailMessage *message, const char *host)
{
    /* The port already stored goes into the call along with the new host, so a port set earlier is
       not left out. */
    return NetIf_SetAddressHost(&message->server, host, message->server.port);
}

void SMTP_SetServerPort(TQK_EmailMessage *message, uint16_t port)
{
    message->server.port = port;
}

bool SMTP_SetFrom(TQK_EmailMessage *message, const char *from)
{
    return SMTP_StoreText(message, message->from, from, TQK_SMTP_FIELD_FROM);
}

bool SMTP_SetUserName(TQK_EmailMessage *message, const char *userName)
{
    return SMTP_StoreText(message, message->userName, userName, TQK_SMTP_FIELD_USER);
}

bool SMTP_SetPassword(TQK_EmailMessage *message, const char *password)
{
    return SMTP_StoreText(message, message->password, password, TQK_SMTP_FIELD_PASSWORD);
}

bool SMTP_SetSubject(TQK_EmailMessage *message, const char *subject)
{
    /* Unlike the addresses, a subject that is too long is shortened to whole UTF-8 characters and
       accepted; a line break is still refused, since it would add header lines. The old subject is
       gone even when the new one is refused. */
    message->subject[0] = '\0';
    message->refusedBreak &= (uint8_t)~TQK_SMTP_FIELD_SUBJECT;
    if (!subject)
        return false;
    if (SMTP_HasLineBreak(subject)) {
        message->refusedBreak |= TQK_SMTP_FIELD_SUBJECT;
        return false;
    }
    const size_t length = SMTP_Utf8Cut(subject, SMTP_BoundedLength(subject, TQK_SMTP_TEXT_SIZE - 1),
                                       TQK_SMTP_TEXT_SIZE - 1);
    memcpy(message->subject, subject, length);
    message->subject[length] = '\0';
    return true;
}

void SMTP_SetAuthenticate(TQK_EmailMessage *message, uint32_t flag)
{
    /* Just the lowest bit counts: 1 and 3 turn the login on, 2 leaves it off. */
    message->authenticate = flag & 1u;
}

void SMTP_SetSecurity(TQK_EmailMessage *message, uint32_t mode)
{
    /* Keeps the two low bits, so the stored mode is 0 to 3 whatever is passed; 4 becomes 0. */
    message->security = mode & 3u;
}

void SMTP_ClearRecipients(TQK_EmailMessage *message)
{
    /* Also lifts the refusal marks of the recipients. Without that, one refused address would make
       SMTP_ValidateMessage fail even after the list was filled again. */
    message->recipientCount = 0;
    memset(message->recipients, 0, sizeof message->recipients);
    message->refusedBreak &= (uint8_t)~TQK_SMTP_FIELD_RECIPIENTS;
    message->refusedLength &= (uint8_t)~TQK_SMTP_FIELD_RECIPIENTS;
}

bool SMTP_AddRecipient(TQK_EmailMessage *message, const char *recipient)
{
    /* An empty address or a full list returns false without leaving a mark, so validation will not
       report it later; the caller has to look at the result. */
    if (!recipient || !recipient[0] || message->recipientCount >= TQK_SMTP_MAX_RECIPIENTS)
        return false;
    /* The text goes into the first free slot, and the count rises after it was stored. A refused
       address thus takes no slot, but its mark stays and blocks the send. */
    if (!SMTP_StoreText(message, message->recipients[message->recipientCount], recipient,
                        TQK_SMTP_FIELD_RECIPIENTS))
        return false;
    ++message->recipientCount;
    return true;
}

int32_t SMTP_ValidateMessage(const TQK_EmailMessage *message)
{
    /* The first problem found decides the code. Refused texts come first: their fields are empty,
       and they would otherwise be reported as missing. */
    if (message->refusedBreak)
        return TQK_SMTP_LINE_BREAK;
    /* A password that is too long is left out here and reported further down, because it matters
       only when the message logs in. */
    if (message->refusedLength & (uint8_t)~TQK_SMTP_FIELD_PASSWORD)
        return TQK_SMTP_TEXT_TOO_LONG;
    if (!NetIf_AddressIsValid(&message->server))
        return TQK_SMTP_MISSING_SERVER;
    if (message->server.port == 0)
        return TQK_SMTP_MISSING_PORT;
    if (!message->from[0])
        return TQK_SMTP_MISSING_FROM;
    if (message->recipientCount == 0)
        return TQK_SMTP_MISSING_TO;
    /* Without a login, user name and password may be empty and the message is already complete. */
    if (!message->authenticate)
        return TQK_SMTP_CONFIG_VALID;
    if (!message->userName[0])
        return TQK_SMTP_MISSING_USER;
    if (message->refusedLength & TQK_SMTP_FIELD_PASSWORD)
        return TQK_SMTP_PASSWORD_TOO_LONG;
    if (!message->password[0])
        return TQK_SMTP_MISSING_PASSWORD;
    return TQK_SMTP_CONFIG_VALID;
}

/* ---- attachments ---- */

void SMTP_ClearAttachments(TQK_EmailAttachments *attachments)
{
    if (!attachments)
        return;
    attachments->count = 0;
    memset(attachments->entries, 0, sizeof attachments->entries);
}

static TQK_EmailAttachment *SMTP_NextAttachment(TQK_EmailAttachments *attachments, const char *name)
{
    /* The entry is prepared but not counted; the caller raises the count after filling it, so a
       failure in between leaves the list unchanged. A line break in the name is refused because
       the name goes into the part's headers. */
    if (!attachments || attachments->count >= TQK_SMTP_MAX_ATTACHMENTS || !name || !name[0] ||
        SMTP_HasLineBreak(name))
        return NULL;
    TQK_EmailAttachment *entry = &attachments->entries[attachments->count];
    memset(entry, 0, sizeof *entry);
    const size_t length =
        SMTP_Utf8Cut(name, SMTP_BoundedLength(name, TQK_SMTP_TEXT_SIZE - 1), TQK_SMTP_TEXT_SIZE - 1);
    memcpy(entry->name, name, length);
    entry->name[length] = '\0';
    return entry;
}

bool SMTP_AddFileAttachment(TQK_EmailAttachments *attachments, const char *filePath, const char *name)
{
    /* Checked before an entry is taken, which is what lets the strcpy below run without a bound. A
       path is refused when too long, not shortened, as a shortened one would name another file.
       Whether the file can be opened shows when the mail is sent. */
    if (!filePath || !filePath[0] || SMTP_BoundedLength(filePath, TQK_SMTP_PATH_SIZE - 1) > TQK_SMTP_PATH_SIZE - 1)
        return false;
    TQK_EmailAttachment *entry = SMTP_NextAttachment(attachments, name);
    if (!entry)
        return false;
    strcpy(entry->filePath, filePath);
    ++attachments->count;
    return true;
}

bool SMTP_AddMemoryAttachment(TQK_EmailAttachments *attachments, const char *name, const uint8_t *data,
                              uint32_t size)
{
    /* An empty attachment still needs a non-null pointer to count as memory. */
    static const uint8_t empty[1] = {0};
    TQK_EmailAttachment *entry = SMTP_NextAttachment(attachments, name);
    if (!entry)
        return false;
    /* The pointer is stored, not the bytes: the caller's data must stay alive and unchanged until
       the send is over. Null data gives an attachment of size 0, whatever size was passed. */
    entry->data = data ? data : empty;
    entry->size = data ? size : 0;
    ++attachments->count;
    return true;
}

/* ---- session ---- */

void SMTP_InitSession(TQK_EmailSession *session, TQK_EmailMessage *message, TQK_NetHandle *socket,
                      uint32_t timeoutMs, TQK_EmailAttachments *attachments, TQK_EmailBodyWriter bodyWriter,
                      void *bodyContext)
{
    /* The session borrows the message, socket, attachments and body context, so they must outlive
       it. After the zeroing, the text part is HTML and reply codes are not compared with the
       expected ones until the caller sets TQK_SMTP_CHECK_CODES. */
    memset(session, 0, sizeof *session);
    session->message = message;
    session->socket = socket;
    session->timeoutMs = timeoutMs;
    session->attachments = attachments;
    session->bodyWriter = bodyWriter;
    session->bodyContext = bodyContext;
    session->flags = TQK_SMTP_HTML;
}

void SMTP_SetDate(TQK_EmailSession *session, const TQK_DateTime *dateTime, int32_t utcOffset, bool offsetValid)
{
    session->dateTime = *dateTime;
    session->utcOffset = utcOffset;
    /* Without the flag the Date header carries "-0000", which in mail means that the local offset
       is unknown, and utcOffset is not used. */
    if (offsetValid)
        session->flags |= TQK_SMTP_HAS_OFFSET;
    else
        session->flags &= (uint8_t)~TQK_SMTP_HAS_OFFSET;
}

const char *SMTP_ResultText(int32_t code)
{
    /* A code outside the table, negative ones included, gives an empty text, so the result can be
       printed without a null check. */
    return code >= 0 && code < TQK_SMTP_RESULT_COUNT ? SMTPResultTexts[code] : "";
}

void SMTP_InitInfo(TQK_EmailInfo *info, TQK_EmailSession *session)
{
    /* Needed before each send: it empties both directions and drops the state of an earlier
       dialogue. The line-start bit is set because nothing has been sent yet. */
    memset(info, 0, sizeof *info);
    info->session = session;
    info->socket = session->socket;
    info->timeoutMs = session->timeoutMs;
    StrBuf_Init(&info->out, info->outBuffer, sizeof info->outBuffer);
    info->state = TQK_SMTP_STATE_LINE_START;
}

/* ---- output ---- */

static bool SMTP_Put(TQK_EmailInfo *info, const char *data, uint32_t count)
{
    if (info->state & TQK_SMTP_STATE_WRITE_FAILED)
        return false;
    /* A count of 0 is not passed on, because SMTP_Flush uses exactly that call to push out the
       buffer; an empty text would otherwise cause a flush. */
    if (count && !NetIf_WriteBuffered(info->socket, &info->out, data, count)) {
        info->state |= TQK_SMTP_STATE_WRITE_FAILED;
        return false;
    }
    return true;
}

/* Every byte of the dialogue goes through here. Inside the data, a line
 * that begins with "." gets one more, so no content can end the data. */
static bool SMTP_Write(TQK_EmailInfo *info, const char *data, uint32_t count)
{
    /* Commands and credentials are sent before the data bit is set or after it is cleared, so
       their bytes go out unchanged. */
    if (!(info->state & TQK_SMTP_STATE_DATA))
        return SMTP_Put(info, data, count);
    /* Bytes are passed on in runs, cut just before a dot that starts a line. For "a\n.b" the dot
       at index 2 sends "a\n", then an extra ".", and start becomes 2, so the last run ".b"
       completes "a\n..b". The line-start bit stays in info, so this also works when the line feed
       and the dot come from different calls. */
    uint32_t start = 0;
    for (uint32_t i = 0; i < count; ++i) {
        if ((info->state & TQK_SMTP_STATE_LINE_START) && data[i] == '.') {
            if (!SMTP_Put(info, data + start, i - start) || !SMTP_Put(info, ".", 1))
                return false;
            start = i;
        }
        if (data[i] == '\n')
            info->state |= TQK_SMTP_STATE_LINE_START;
        else
            info->state &= (uint8_t)~TQK_SMTP_STATE_LINE_START;
    }
    return SMTP_Put(info, data + start, count - start);
}

static bool SMTP_WriteText(TQK_EmailInfo *info, const char *text)
{
    return SMTP_Write(info, text, (uint32_t)strlen(text));
}

static bool SMTP_Flush(TQK_EmailInfo *info)
{
    if (info->state & TQK_SMTP_STATE_WRITE_FAILED)
        return false;
    /* No data and a count of 0 ask for the buffered bytes to be written out. Without this before a
       read, the server would still be waiting for the command whose answer is awaited. */
    if (!NetIf_WriteBuffered(info->socket, &info->out, NULL, 0)) {
        info->state |= TQK_SMTP_STATE_WRITE_FAILED;
        return false;
    }
    return true;
}

/* ---- replies ---- */

int32_t SMTP_ParseReplyLine(const char *line, uint32_t length, bool *final)
{
    *final = true;
    /* A line without three leading digits gives 0 and counts as the last one, so an unreadable
       reply ends the read instead of waiting for a line that may not come. */
    if (length < 3 || line[0] < '0' || line[0] > '9' || line[1] < '0' || line[1] > '9' || line[2] < '0' ||
        line[2] > '9')
        return 0;
    /* A "-" after the code announces more lines: "250-SIZE" gives 250 with final false, while "250
       OK" and a bare "250" end the reply. */
    if (length > 3 && line[3] == '-')
        *final = false;
    return (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
}

/* Keeps a reply line for the caller: at most the buffer, without line end. */
static void SMTP_KeepLine(TQK_EmailSession *session, const char *line, uint32_t length)
{
    if (length > TQK_SMTP_REPLY_SIZE - 1)
        length = TQK_SMTP_REPLY_SIZE - 1;
    memcpy(session->replyBuffer, line, length);
    session->replyBuffer[length] = '\0';
}

int32_t SMTP_ReadReply(TQK_EmailInfo *info)
{
    TQK_EmailSession *session = info->session;
    /* Cleared first, so that after a time-out the session does not show the text or code of an
       earlier step. */
    session->replyBuffer[0] = '\0';
    session->lastReplyCode = 0;
    /* One deadline covers the whole reply. Counting anew for each line or read would let a server
       that trickles out its answer hold the send far beyond the time-out. */
    const uint64_t deadline = SMTP_NowMs() + info->timeoutMs;
    for (;;) {
        /* Take every whole line already received. */
        char *lf = memchr(info->inBuffer, '\n', info->inLength);
        if (lf) {
            uint32_t taken = (uint32_t)(lf - info->inBuffer) + 1;
            uint32_t length = taken - 1;
            if (length && info->inBuffer[length - 1] == '\r')
                --length;
            /* The line feed just found may end a line whose start was already judged. Such a rest
               is thrown away unparsed, since digits in it could pass for a reply code. */
            const bool skipped = (info->state & TQK_SMTP_STATE_SKIP_LINE) != 0;
            info->state &= (uint8_t)~TQK_SMTP_STATE_SKIP_LINE;
            bool final = true;
            int32_t code = 0;
            if (!skipped) {
                code = SMTP_ParseReplyLine(info->inBuffer, length, &final);
                SMTP_KeepLine(session, info->inBuffer, length);
            }
            /* Bytes after the line move to the front and stay for the next round or the next call,
               because one read can bring several lines. */
            memmove(info->inBuffer, info->inBuffer + taken, info->inLength - taken);
            info->inLength -= taken;
            if (skipped)
                continue;
            session->lastReplyCode = code;
            if (final)
                return code;
            continue;
        }
        if (info->inLength == sizeof info->inBuffer) {
            /* A line longer than the buffer: judge its start, drop the rest. */
            if (!(info->state & TQK_SMTP_STATE_SKIP_LINE)) {
                bool final = true;
                const int32_t code = SMTP_ParseReplyLine(info->inBuffer, info->inLength, &final);
                SMTP_KeepLine(session, info->inBuffer, info->inLength);
                session->lastReplyCode = code;
                /* Set before the possible return below: the rest of this line has not arrived yet,
                   and the next call must drop it up to its line feed. */
                info->state |= TQK_SMTP_STATE_SKIP_LINE;
                if (final) {
                    info->inLength = 0;
                    return code;
                }
            }
            info->inLength = 0;
        }
        const uint64_t now = SMTP_NowMs();
        if (now >= deadline)
            return TQK_NET_TIMEOUT;
        const uint64_t left = deadline - now;
        /* Waits no longer than what is left of the deadline. The time-out is an unsigned 32-bit
           number and can exceed what the signed parameter holds, hence the cap. The buffer has
           room here, because a full one was emptied above. */
        const int32_t got = NetIf_Read(info->socket, info->inBuffer + info->inLength,
                                       (int32_t)(sizeof info->inBuffer - info->inLength),
                                       left > INT32_MAX ? INT32_MAX : (int32_t)left);
        if (got < 1)
            return got < 0 ? got : TQK_NET_TIMEOUT;
        info->inLength += (uint32_t)got;
    }
}

/* Whether a reply code answers a step that expects `expected` (or `also`). */
static bool SMTP_Accepts(const TQK_EmailInfo *info, int32_t code, int32_t expected, int32_t also)
{
    /* Codes 400 to 599 refuse in either mode. Without TQK_SMTP_CHECK_CODES other codes pass,
       including the 0 of an unreadable line; with it only the expected code or the alternative
       passes, and an alternative of 0 means there is none. */
    if (code >= 400 && code <= 599)
        return false;
    if (!(info->session->flags & TQK_SMTP_CHECK_CODES))
        return true;
    return code == expected || (also && code == also);
}

/* Outcome of one step. */
typedef enum { SMTP_STEP_OK, SMTP_STEP_REFUSED, SMTP_STEP_TIMEOUT } TSMTPStep;

static TSMTPStep SMTP_Await(TQK_EmailInfo *info, int32_t expected, int32_t also)
{
    /* A failed write counts as a refusal, so the step's own result code is reported. Negative
       results of SMTP_ReadReply, read errors included, count as a time-out. */
    if (!SMTP_Flush(info))
        return SMTP_STEP_REFUSED;
    const int32_t code = SMTP_ReadReply(info);
    if (code < 0)
        return SMTP_STEP_TIMEOUT;
    return SMTP_Accepts(info, code, expected, also) ? SMTP_STEP_OK : SMTP_STEP_REFUSED;
}

/* Sends "word[ argument]" CR LF and reads the reply. */
static TSMTPStep SMTP_Command(TQK_EmailInfo *info, const char *word, const char *argument, int32_t expected,
                              int32_t also)
{
    TQK_StrBuf line;
    StrBuf_Init(&line, info->commandBuffer, sizeof info->commandBuffer);
    StrBuf_Append(&line, word);
    if (argument) {
        StrBuf_Append(&line, " ");
        StrBuf_Append(&line, argument);
    }
    StrBuf_Append(&line, "\r\n");
    /* A command that did not fit whole would be a different command. */
    if (StrBuf_Length(&line) < 2 || line.cursor[-1] != '\n')
        return SMTP_STEP_REFUSED;
    if (!SMTP_WriteText(info, info->commandBuffer))
        return SMTP_STEP_REFUSED;
    return SMTP_Await(info, expected, also);
}

/* "<" address ">" into the command argument storage of the caller. */
static const char *SMTP_Path(char *storage, size_t size, const char *address)
{
    /* The caller's storage needs three bytes more than the longest address: two brackets and the
       terminating zero. */
    TQK_StrBuf path;
    StrBuf_Init(&path, storage, (uint32_t)size);
    StrBuf_Append(&path, "<");
    StrBuf_Append(&path, address);
    StrBuf_Append(&path, ">");
    return storage;
}

/* Sends one AUTH LOGIN credential and wipes its Base64 form afterwards. */
static TSMTPStep SMTP_SendCredential(TQK_EmailInfo *info, const char *text, int32_t expected)
{
    char encoded[TQK_SMTP_REPLY_SIZE];
    TSMTPStep step = SMTP_STEP_REFUSED;
    if (Base64_EncodeString(text, encoded, sizeof encoded) > 0 && SMTP_WriteText(info, encoded) &&
        SMTP_WriteText(info, "\r\n"))
        step = SMTP_Await(info, expected, 0);
    /* Base64 is readable by anyone, so the copies in this function's buffer and in the output
       buffer are both overwritten, on failure too. The output buffer is set up again afterwards;
       nothing useful is lost, because SMTP_Await flushed it or the step has failed. */
    SMTP_Wipe(encoded, sizeof encoded);
    SMTP_Wipe(info->outBuffer, sizeof info->outBuffer);
    StrBuf_Init(&info->out, info->outBuffer, sizeof info->outBuffer);
    return step;
}

/* EHLO with the sender's domain, or the whole sender without an at sign. */
static TSMTPStep SMTP_Ehlo(TQK_EmailInfo *info)
{
    const char *from = info->session->message->from;
    const char *at = strchr(from, '@');
    return SMTP_Command(info, "EHLO", at ? at + 1 : from, 250, 0);
}

/* Drops every byte received so far, buffered here or in the socket. */
static void SMTP_DiscardInput(TQK_EmailInfo *info)
{
    /* Buffered bytes go first, then the socket is read with a wait time of 0 until it yields
       nothing. The skip bit is cleared as well; left set, it would swallow the first reply that
       follows. */
    info->inLength = 0;
    info->state &= (uint8_t)~TQK_SMTP_STATE_SKIP_LINE;
    while (NetIf_Read(info->socket, info->inBuffer, (int32_t)sizeof info->inBuffer, 0) > 0) {
    }
    memset(info->inBuffer, 0, sizeof info->inBuffer);
}

/* ---- the message ---- */

static bool SMTP_WriteHeader(TQK_EmailInfo *info, const char *name, const char *value)
{
    /* Writes the value as it stands. It relies on the setters having refused line breaks, since
       one in the value would begin another header. */
    return SMTP_WriteText(info, name) && SMTP_WriteText(info, ": ") && SMTP_WriteText(info, value) &&
           SMTP_WriteText(info, "\r\n");
}

/* "To: a, b" folded onto continuation lines before 78 characters. */
static bool SMTP_WriteTo(TQK_EmailInfo *info, const TQK_EmailMessage *message)
{
    if (!SMTP_WriteText(info, "To: "))
        return false;
    size_t column = 4;
    for (uint32_t i = 0; i < message->recipientCount; ++i) {
        const char *recipient = message->recipients[i];
        const size_t length = strlen(recipient);
        if (i > 0) {
            /* Three addresses of 30 characters: the first ends at column 34, the second at 34 + 2
               + 30 = 66, and the third would reach 98, so it starts a new line. Column restarts at
               1 for the leading space, which marks the line as a continuation of the header. */
            if (column + 2 + length > 78) {
                if (!SMTP_WriteText(info, ",\r\n "))
                    return false;
                column = 1;
            } else {
                if (!SMTP_WriteText(info, ", "))
                    return false;
                column += 2;
            }
        }
        if (!SMTP_WriteText(info, recipient))
            return false;
        column += length;
    }
    return SMTP_WriteText(info, "\r\n");
}

static bool SMTP_WriteDate(TQK_EmailInfo *info, const TQK_EmailSession *session)
{
    const TQK_DateTime *d = &session->dateTime;
    /* An invalid date is not an error: the header is left out and the mail is still sent. */
    if (!CUtil_IsValidDateTime(d))
        return true;
    char storage[64];
    TQK_StrBuf text;
    StrBuf_Init(&text, storage, sizeof storage);
    StrBuf_AppendDec2(&text, d->day);
    StrBuf_Append(&text, " ");
    StrBuf_Append(&text, StrBuf_MonthName(d->month));
    StrBuf_Append(&text, " ");
    StrBuf_AppendDec4(&text, d->year);
    StrBuf_Append(&text, " ");
    StrBuf_AppendTime(&text, d);
    StrBuf_Append(&text, " ");
    if (session->flags & TQK_SMTP_HAS_OFFSET)
        StrBuf_AppendUtcOffset(&text, session->utcOffset);
    else
        StrBuf_Append(&text, "-0000");
    return SMTP_WriteHeader(info, "Date", storage);
}

static bool SMTP_IsPlainAscii(const char *text)
{
    for (const unsigned char *p = (const unsigned char *)text; *p; ++p) {
        if (*p < 32 || *p > 126)
            return false;
    }
    return true;
}

/* The subject as is when it is printable ASCII and its line fits in 78
 * characters, else as RFC 2047 encoded words of whole UTF-8 characters, one
 * per line. */
static bool SMTP_WriteSubject(TQK_EmailInfo *info, const char *subject)
{
    if (!subject[0])
        return true;
    /* A subject containing "=?" is encoded even when it is plain, as a reader could take it for an
       encoded word. "Subject: " has 9 characters, so up to 69 plain ones go out unchanged. */
    if (SMTP_IsPlainAscii(subject) && strstr(subject, "=?") == NULL && strlen("Subject: ") + strlen(subject) <= 78)
        return SMTP_WriteHeader(info, "Subject", subject);
    /* 42 bytes give 56 Base64 characters: "Subject: " and the word make 77. */
    enum { kWordBytes = 42 };
    if (!SMTP_WriteText(info, "Subject:"))
        return false;
    size_t rest = strlen(subject);
    const char *p = subject;
    /* A subject of 100 ASCII bytes is taken as 42, 42 and 16 bytes, giving words of 56, 56 and 24
       Base64 characters. Cutting at whole characters matters because each word is decoded by
       itself. */
    while (rest > 0) {
        size_t take = SMTP_Utf8Cut(p, rest, kWordBytes);
        if (take == 0)
            take = rest < kWordBytes ? rest : kWordBytes; /* not UTF-8: whole bytes */
        char word[80];
        const int n = Base64_Encode(p, take, word, sizeof word - 1);
        if (n < 0)
            return false;
        word[n] = '\0';
        if (!SMTP_WriteText(info, p == subject ? " =?UTF-8?B?" : "\r\n =?UTF-8?B?") || !SMTP_WriteText(info, word) ||
            !SMTP_WriteText(info, "?="))
            return false;
        p += take;
        rest -= take;
    }
    return SMTP_WriteText(info, "\r\n");
}

static bool SMTP_WriteBoundary(TQK_EmailInfo *info)
{
    return SMTP_WriteText(info, "--") && SMTP_WriteText(info, EmailBoundary) && SMTP_WriteText(info, "\r\n");
}

static bool SMTP_WriteHeaders(TQK_EmailInfo *info)
{
    const TQK_EmailSession *session = info->session;
    const TQK_EmailMessage *message = session->message;
    /* The order is fixed by MIME: mail headers, an empty line, the first boundary, the headers of
       the text part, and another empty line after which the body writer's output begins. The flush
       at the end shows a broken connection before the body is produced. */
    return SMTP_WriteHeader(info, "From", message->from) && SMTP_WriteTo(info, message) &&
           SMTP_WriteDate(info, session) && SMTP_WriteSubject(info, message->subject) &&
           SMTP_WriteText(info, "MIME-Version: 1.0\r\n") &&
           SMTP_WriteText(info, "Content-type: multipart/mixed;boundary=\"") &&
           SMTP_WriteText(info, EmailBoundary) && SMTP_WriteText(info, "\"\r\n\r\n") && SMTP_WriteBoundary(info) &&
           SMTP_WriteText(info, (session->flags & TQK_SMTP_HTML) ? "Content-Type: text/html;" : "Content-Type: text/plain;") &&
           SMTP_WriteText(info, "charset=\"utf-8\"\r\n") &&
           SMTP_WriteText(info, "Content-Transfer-Encoding: quoted-printable\r\n\r\n") && SMTP_Flush(info);
}

/* ---- the text part, quoted-printable ---- */

static const char kHex[] = "0123456789ABCDEF";

/* Staging of encoded body bytes before they go to SMTP_Write. */
typedef struct {
    TQK_EmailInfo *info;
    /* Gathers the one- and three-character pieces, so that SMTP_Write is not called for every
       byte. It lives for one call and must be flushed before that call returns successfully. */
    char data[256];
    uint32_t length;
} TQpOut;

static bool SMTP_QpFlush(TQpOut *q)
{
    const bool ok = SMTP_Write(q->info, q->data, q->length);
    q->length = 0;
    return ok;
}

static bool SMTP_QpRaw(TQpOut *q, const char *text, uint32_t n)
{
    /* Pieces have at most 3 characters here, so after a flush there is room for the next one. */
    if (q->length + n > sizeof q->data && !SMTP_QpFlush(q))
        return false;
    memcpy(q->data + q->length, text, n);
    q->length += n;
    return true;
}

/* One encoded character (1 or 3 characters), after a soft break when the
 * line would grow past its width. */
static bool SMTP_QpToken(TQpOut *q, const char *token, uint32_t n)
{
    TQK_EmailInfo *info = q->info;
    /* At column 72 an encoded character of 3 still fits and ends at 75; at column 73 it would
       reach 76, so the soft break comes first. With the "=" of the break a line has at most 76
       characters, the limit of quoted-printable. An "=XX" is passed as one token and is therefore
       not torn apart. */
    if (info->qpColumn + n > TQK_SMTP_QP_WIDTH) {
        if (!SMTP_QpRaw(q, "=\r\n", 3))
            return false;
        info->qpColumn = 0;
    }
    info->qpColumn = (uint8_t)(info->qpColumn + n);
    return SMTP_QpRaw(q, token, n);
}

static bool SMTP_QpEncoded(TQpOut *q, unsigned char c)
{
    const char token[3] = {'=', kHex[c >> 4], kHex[c & 15]};
    return SMTP_QpToken(q, token, 3);
}

/* A held-back blank: encoded when a line end follows (trailing blanks are
 * dropped by some servers), literal otherwise. */
static bool SMTP_QpPending(TQpOut *q, bool beforeLineEnd)
{
    TQK_EmailInfo *info = q->info;
    const char blank = info->qpPendingSpace;
    if (!blank)
        return true;
    /* Cleared before writing, so the blank is sent once. */
    info->qpPendingSpace = 0;
    return beforeLineEnd ? SMTP_QpEncoded(q, (unsigned char)blank) : SMTP_QpToken(q, &blank, 1);
}

bool SMTP_WriteBodyBytes(TQK_EmailInfo *info, const void *data, uint32_t count)
{
    /* Meant for the session's body writer, which may call it as often as it likes with pieces cut
       anywhere: column, held-back blank and CR state live in info, not here. */
    if (!info || (info->state & TQK_SMTP_STATE_WRITE_FAILED))
        return false;
    TQpOut q;
    q.info = info;
    q.length = 0;
    const unsigned char *p = (const unsigned char *)data;
    for (uint32_t i = 0; i < count; ++i) {
        const unsigned char c = p[i];
        const bool afterCr = (info->state & TQK_SMTP_STATE_BODY_CR) != 0;
        info->state &= (uint8_t)~TQK_SMTP_STATE_BODY_CR;
        bool ok = true;
        if (c == '\n' && afterCr)
            continue; /* the LF of a CR LF already ended the line */
        if (c == '\r' || c == '\n') {
            /* A lone CR, a lone LF and a CR LF each become one CR LF. For "a\r\nb" the CR writes
               the line end and sets the bit, and the LF is then skipped. */
            ok = SMTP_QpPending(&q, true) && SMTP_QpRaw(&q, "\r\n", 2);
            info->qpColumn = 0;
            if (c == '\r')
                info->state |= TQK_SMTP_STATE_BODY_CR;
        } else if (c == ' ' || c == '\t') {
            /* A new blank releases the one before it and is held back itself. For "a", two spaces
               and a line feed, the first space goes out as it is and the second becomes "=20" when
               the line end arrives. */
            ok = SMTP_QpPending(&q, false);
            info->qpPendingSpace = (char)c;
        } else {
            ok = SMTP_QpPending(&q, false);
            if (ok) {
                /* A line of the text never starts with "-", so no text can
                 * pass for the boundary line that ends the part. */
                if (c >= 33 && c <= 126 && c != '=' && !(c == '-' && info->qpColumn == 0))
                    ok = SMTP_QpToken(&q, (const char *)&p[i], 1);
                else
                    ok = SMTP_QpEncoded(&q, c);
            }
        }
        if (!ok)
            return false;
    }
    return SMTP_QpFlush(&q);
}

bool SMTP_WriteBody(TQK_EmailInfo *info, const char *text)
{
    /* A null text writes nothing and returns false; an empty one returns true unless an earlier
       write has failed. */
    return text ? SMTP_WriteBodyBytes(info, text, (uint32_t)strlen(text)) : false;
}

static bool SMTP_FinishBody(TQK_EmailInfo *info)
{
    TQpOut q;
    q.info = info;
    q.length = 0;
    /* A blank at the very end of the body is still held back, because no byte followed it. It goes
       out encoded, since the line break before the next boundary comes right after it. */
    return SMTP_QpPending(&q, true) && SMTP_QpFlush(&q);
}

/* ---- attachments ---- */

/* Writes text with every byte that `plain` refuses as %XX. */
static bool SMTP_WritePercentEncoded(TQK_EmailInfo *info, const char *text, bool (*plain)(unsigned char))
{
    for (const unsigned char *p = (const unsigned char *)text; *p; ++p) {
        /* Works byte by byte, so a character of several bytes gives several escapes: C3 BC becomes
           "%C3%BC". */
        const char escaped[3] = {'%', kHex[*p >> 4], kHex[*p & 15]};
        if (!(plain(*p) ? SMTP_Write(info, (const char *)p, 1) : SMTP_Write(info, escaped, 3)))
            return false;
    }
    return true;
}

/* Characters an RFC 2231 value keeps as they are. */
static bool SMTP_IsParameterChar(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '_';
}

/* Characters a Content-ID keeps as they are. */
static bool SMTP_IsContentIdChar(unsigned char c)
{
    /* "%" is escaped too, so that one in the name cannot be mistaken for the start of an escape.
       The range check comes first and keeps a zero byte away from strchr, which would find the
       terminator. */
    return c > 32 && c < 127 && !strchr("<>\"\\%", c);
}

/* A parameter value: a quoted string when printable ASCII, else the RFC
 * 2231 form with percent-encoded UTF-8 (key then ends in "*"). */
static bool SMTP_WriteParameter(TQK_EmailInfo *info, const char *key, const char *value)
{
    if (SMTP_IsPlainAscii(value)) {
        if (!SMTP_WriteText(info, key) || !SMTP_WriteText(info, "=\""))
            return false;
        for (const char *p = value; *p; ++p) {
            /* Quotes and backslashes get a backslash in front; a bare quote would end the value
               early. */
            if ((*p == '"' || *p == '\\') && !SMTP_WriteText(info, "\\"))
                return false;
            if (!SMTP_Write(info, p, 1))
                return false;
        }
        return SMTP_WriteText(info, "\"");
    }
    return SMTP_WriteText(info, key) && SMTP_WriteText(info, "*=UTF-8''") &&
           SMTP_WritePercentEncoded(info, value, SMTP_IsParameterChar);
}

/* The content id is the name itself, so the text part refers to it as
 * "cid:" + name; bytes that cannot stand in the header are %-encoded. */
static bool SMTP_WriteContentId(TQK_EmailInfo *info, const char *name)
{
    return SMTP_WriteText(info, "Content-ID: <") && SMTP_WritePercentEncoded(info, name, SMTP_IsContentIdChar) &&
           SMTP_WriteText(info, ">\r\n\r\n");
}

static bool SMTP_WriteAttachmentHeader(TQK_EmailInfo *info, const char *name)
{
    /* The leading line break belongs to the boundary and ends the part before it.
       SMTP_WriteContentId must stay last, because it also writes the empty line that closes the
       headers. */
    return SMTP_WriteText(info, "\r\n") && SMTP_WriteBoundary(info) &&
           SMTP_WriteText(info, "Content-Type: application/octet-stream;") &&
           SMTP_WriteParameter(info, "name", name) && SMTP_WriteText(info, "\r\n") &&
           SMTP_WriteText(info, "Content-Transfer-Encoding: base64\r\n") &&
           SMTP_WriteText(info, "Content-Disposition: attachment;") &&
           SMTP_WriteParameter(info, "filename", name) && SMTP_WriteText(info, "\r\n") &&
           SMTP_WriteContentId(info, name);
}

/* Up to TQK_SMTP_CHUNK bytes as Base64 lines of 76 characters. */
static bool SMTP_WriteBase64Chunk(TQK_EmailInfo *info, char *scratch, const void *data, uint32_t count)
{
    if (count == 0)
        return true;
    /* Each call encodes on its own, so all pieces but the last must be a multiple of 3 bytes, or
       padding would land in the middle of the attachment, and a multiple of 57 to give full lines.
       For example, 100 bytes give 136 characters, written as lines of 76 and 60. */
    const int n = Base64_Encode(data, count, scratch, TQK_SMTP_SCRATCH_SIZE);
    if (n < 0)
        return false;
    for (int at = 0; at < n; at += TQK_SMTP_B64_LINE) {
        const int line = n - at < TQK_SMTP_B64_LINE ? n - at : TQK_SMTP_B64_LINE;
        if (!SMTP_Write(info, scratch + at, (uint32_t)line) || !SMTP_Write(info, "\r\n", 2))
            return false;
    }
    return true;
}

typedef struct {
    TQK_EmailInfo *info;
    char *scratch;
} TFileChunkContext;

static bool SMTP_FileChunk(void *context, const char *data, uint32_t count)
{
    /* Bridge from the file reader to the Base64 writer; the context brings the output state and
       the scratch buffer, and the result tells the reader whether the piece was written. */
    TFileChunkContext *c = (TFileChunkContext *)context;
    return SMTP_WriteBase64Chunk(c->info, c->scratch, data, count);
}

static void SMTP_WriteAttachments(TQK_EmailInfo *info, TQK_EmailAttachments *attachments)
{
    if (!attachments)
        return;
    const uint32_t count =
        attachments->count < TQK_SMTP_MAX_ATTACHMENTS ? attachments->count : TQK_SMTP_MAX_ATTACHMENTS;
    for (uint32_t i = 0; i < count; ++i) {
        const TQK_EmailAttachment *entry = &attachments->entries[i];
        /* A data pointer marks a memory attachment, even with size 0; the file path is looked at
           only without one. */
        if (entry->data) {
            if (!SMTP_WriteAttachmentHeader(info, entry->name))
                continue;
            for (uint32_t at = 0; at < entry->size; at += TQK_SMTP_CHUNK) {
                const uint32_t n = entry->size - at < TQK_SMTP_CHUNK ? entry->size - at : TQK_SMTP_CHUNK;
                if (!SMTP_WriteBase64Chunk(info, attachments->base64Scratch, entry->data + at, n))
                    break;
            }
        } else if (entry->name[0] && entry->filePath[0]) {
            TQK_VfsFile file;
            /* The file is opened before the part's header is written, so a file that cannot be
               opened leads to the note below and not to an empty attachment. */
            if (Vfs_Open(entry->filePath, &file, TQK_VFS_READ)) {
                TFileChunkContext context = {info, attachments->base64Scratch};
                if (SMTP_WriteAttachmentHeader(info, entry->name))
                    Vfs_ReadToCallback(&file, SMTP_FileChunk, &context, 0, TQK_SMTP_CHUNK);
                Vfs_Close(&file);
            } else {
                /* A note in a part of its own: written into the part before,
                 * it would corrupt an attachment's Base64. */
                SMTP_WriteText(info, "\r\n");
                SMTP_WriteBoundary(info);
                SMTP_WriteText(info, "Content-Type: text/plain;charset=\"utf-8\"\r\n\r\n"
                                     "Error retrieving attachment from file system.\r\n");
            }
        }
    }
}

/* ---- the dialogue ---- */

/* Ends a failed send: result set, connection closed. */
static bool SMTP_Fail(TQK_EmailInfo *info, int32_t result)
{
    /* Returns false so that callers can end with it in one statement. It is also used before a
       connection exists, for instance when the name cannot be resolved. */
    info->session->result = result;
    NetIf_Close(info->socket, 1);
    return false;
}

/* Result of a step: its own code when refused, and when it timed out
 * either the time-out code or its own (when `replaces`). */
static bool SMTP_StepFails(TQK_EmailInfo *info, TSMTPStep step, int32_t refused, bool replaces)
{
    /* True means the send is over, with result set and connection closed, so calls can be joined
       with "||" and the later commands are not sent after a failure. */
    if (step == SMTP_STEP_OK)
        return false;
    if (step == SMTP_STEP_TIMEOUT && !replaces)
        SMTP_Fail(info, TQK_SMTP_TIMED_OUT);
    else
        SMTP_Fail(info, refused);
    return true;
}

/* Connects, reads the greeting, starts TLS where the message asks for it
 * and logs in; false, with the session's result set and the connection
 * closed, when a step fails. */
static bool SMTP_Open(TQK_EmailInfo *info, TQK_EmailMessage *message)
{
    /* Network, name and address are tried one after the other with a code each, so the user learns
       which setting to look at. */
    if (!NetIf_CheckNetwork(info->socket, 0))
        return SMTP_Fail(info, TQK_SMTP_NO_NETWORK);
    if (!NetIf_Resolve(info->socket, &message->server))
        return SMTP_Fail(info, TQK_SMTP_BAD_NAME);
    if (!NetIf_Connect(info->socket, &message->server))
        return SMTP_Fail(info, TQK_SMTP_NO_CONNECTION);
    /* In this mode the handshake comes before the greeting is read; with STARTTLS it follows the
       first EHLO, on the connection already open. */
    if (message->security == TQK_SMTP_TLS && !NetIf_StartTls(info->socket, &message->server))
        return SMTP_Fail(info, TQK_SMTP_TLS_FAILED);

    /* Greeting: a refusal leaves "No Emails Sent". */
    if (SMTP_StepFails(info, SMTP_Await(info, 220, 0), TQK_SMTP_NO_EMAILS_SENT, false))
        return false;
    if (SMTP_StepFails(info, SMTP_Ehlo(info), TQK_SMTP_LOGIN_FAILED, true))
        return false;

    if (message->security == TQK_SMTP_STARTTLS) {
        if (SMTP_StepFails(info, SMTP_Command(info, "STARTTLS", NULL, 220, 0), TQK_SMTP_NO_STARTTLS, true))
            return false;
        /* Whatever came with or after the 220 was sent before the handshake
         * and must never count as an answer after it. */
        SMTP_DiscardInput(info);
        if (!NetIf_StartTls(info->socket, &message->server))
            return SMTP_Fail(info, TQK_SMTP_TLS_FAILED);
        /* After the handshake the dialogue starts over and the server forgets the first EHLO, so
           it has to be sent again before the login. */
        if (SMTP_StepFails(info, SMTP_Ehlo(info), TQK_SMTP_LOGIN_FAILED, true))
            return false;
    }

    if (message->authenticate) {
        /* The server asks for the user name and then the password with 334 each and confirms with
           235. The "||" chain keeps the password from being sent once an earlier step was refused. */
        if (SMTP_StepFails(info, SMTP_Command(info, "AUTH LOGIN", NULL, 334, 0), TQK_SMTP_LOGIN_FAILED, true) ||
            SMTP_StepFails(info, SMTP_SendCredential(info, message->userName, 334), TQK_SMTP_LOGIN_FAILED, true) ||
            SMTP_StepFails(info, SMTP_SendCredential(info, message->password, 235), TQK_SMTP_LOGIN_FAILED, true))
            return false;
    }
    return true;
}

bool SMTP_Send(TQK_EmailSession *session)
{
    if (!session)
        return false;
    if (!session->message || !session->socket) {
        session->result = TQK_SMTP_INVALID_PARAMETERS;
        return false;
    }
    TQK_EmailMessage *message = session->message;
    TQK_EmailInfo info;
    SMTP_InitInfo(&info, session);
    session->flags &= (uint8_t)~TQK_SMTP_QUIT_UNANSWERED;
    session->replyBuffer[0] = '\0';
    session->lastReplyCode = 0;

    /* An invalid message ends here with the validation code; the socket has not been used and is
       not closed. */
    const int32_t valid = SMTP_ValidateMessage(message);
    if (valid != TQK_SMTP_CONFIG_VALID) {
        session->result = valid;
        return false;
    }
    session->result = TQK_SMTP_NO_EMAILS_SENT;
    if (!SMTP_Open(&info, message))
        return false;

    session->result = TQK_SMTP_LOGIN_FAILED;
    /* The two extra bytes hold the angle brackets; the terminating zero is already part of
       TQK_SMTP_TEXT_SIZE. */
    char path[TQK_SMTP_TEXT_SIZE + 2];
    if (SMTP_StepFails(&info, SMTP_Command(&info, "MAIL FROM:", SMTP_Path(path, sizeof path, message->from), 250, 0),
                       TQK_SMTP_LOGIN_FAILED, false))
        return false;
    for (uint32_t i = 0; i < message->recipientCount; ++i) {
        const TSMTPStep step =
            SMTP_Command(&info, "RCPT TO:", SMTP_Path(path, sizeof path, message->recipients[i]), 250, 251);
        /* One refused recipient ends the whole send, so the mail goes to none of the others
           either. The 251 accepted above means that the server will forward the mail for that
           address. */
        if (SMTP_StepFails(&info, step, TQK_SMTP_LOGIN_FAILED, false))
            return false;
    }

    session->result = TQK_SMTP_SEND_FAILED;
    if (SMTP_StepFails(&info, SMTP_Command(&info, "DATA", NULL, 354, 0), TQK_SMTP_SEND_FAILED, false))
        return false;
    /* Set only after the server agreed to DATA, since dots in commands must not be doubled. The
       line-start bit makes a dot in the very first position count as well. */
    info.state |= TQK_SMTP_STATE_DATA | TQK_SMTP_STATE_LINE_START;
    if (!SMTP_WriteHeaders(&info))
        return SMTP_Fail(&info, TQK_SMTP_SEND_FAILED);
    /* Without a writer the text part stays empty. Results of the writer and of the calls after it
       are not looked at here: a failed write leaves its mark in info.state and makes the closing
       command fail. */
    if (session->bodyWriter)
        session->bodyWriter(&info, session->bodyContext);
    SMTP_FinishBody(&info);
    SMTP_WriteAttachments(&info, session->attachments);
    SMTP_WriteText(&info, "\r\n--");
    SMTP_WriteText(&info, EmailBoundary);
    SMTP_WriteText(&info, "--");
    /* Must happen before the end mark is sent: with the bit still set its dot would be doubled,
       and the server would go on waiting for data. */
    info.state &= (uint8_t)~TQK_SMTP_STATE_DATA;
    /* The word begins with its own line break, so together with the CR LF from SMTP_Command the
       bytes are CR LF "." CR LF. The reply to it decides whether the server has taken the mail; a
       time-out is reported as TQK_SMTP_BODY_FAILED too. */
    if (SMTP_StepFails(&info, SMTP_Command(&info, "\r\n.", NULL, 250, 0), TQK_SMTP_BODY_FAILED, true))
        return false;

    /* The server has taken the message: the send has succeeded, whatever
     * QUIT brings. */
    session->result = TQK_SMTP_SENT;
    /* A missing or refused answer to QUIT leaves a flag for the caller, and the result stays
       "sent"; reporting a failure could make the caller send the same mail twice. */
    if (SMTP_Command(&info, "QUIT", NULL, 221, 0) != SMTP_STEP_OK)
        session->flags |= TQK_SMTP_QUIT_UNANSWERED;
    NetIf_Close(info.socket, 0);
    return true;
}
