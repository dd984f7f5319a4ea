/* smtpclient: the system's own SMTP client, one e-mail per call.
 *
 * Plain records that the caller owns and fills through small setters, and
 * SMTP_Send, which runs the whole dialogue over one connection: plain SMTP,
 * TLS from the first byte or STARTTLS, optional AUTH LOGIN, then one MIME
 * multipart/mixed message with a text part (HTML or plain, UTF-8, written by
 * a caller's body writer) and up to ten Base64 attachments from memory or
 * from files of the file layer. Sockets are reached through the installed
 * NetIf_ table. The e-mail notification runs it on the notification worker.
 *
 * Wire rules the client keeps whatever the caller writes:
 * - every reply is read to its final "NNN " line, across as many reads as
 *   the server needs, and each step expects its own code (220, 250,
 *   334/235, 354, 221); any 4xx or 5xx reply fails the step;
 * - after STARTTLS every byte already received in plain text is dropped,
 *   so nothing sent before the handshake is read as a reply after it;
 * - no line of the message is longer than 76 characters: the text part is
 *   quoted-printable, attachments are Base64 in 76-character lines, and a
 *   non-ASCII subject is an RFC 2047 encoded word; every line ends in CR LF
 *   and a line beginning with "." is sent with one more;
 * - a CR or LF in an address or the subject, a password longer than 255
 *   bytes and an address longer than 255 bytes are refused before anything
 *   is sent; texts are never cut where cutting would change their meaning;
 * - the reply buffer holds only what the server said, and the Base64 login
 *   texts are wiped once sent.
 *
 * Nothing here allocates: every buffer lives in the caller's records or on
 * the stack of SMTP_Send. One send runs on one thread; different threads may
 * send at once with their own records. */
#ifndef QV_NOTIFY_SMTPCLIENT_H
#define QV_NOTIFY_SMTPCLIENT_H

#include <stdbool.h>
#include <stdint.h>

#include "foundation/ctoolkit/cutil.h"
#include "foundation/ctoolkit/netif.h"
#include "foundation/ctoolkit/strbuf.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Sizes */
#define TQK_SMTP_TEXT_SIZE 256       /* sender, user, password, subject, recipient: 255 bytes + NUL */
#define TQK_SMTP_MAX_RECIPIENTS 10
#define TQK_SMTP_MAX_ATTACHMENTS 10
#define TQK_SMTP_PATH_SIZE 1024      /* attachment file path: 1023 bytes + NUL */
#define TQK_SMTP_REPLY_SIZE 512      /* one reply line as kept for the caller */
#define TQK_SMTP_OUT_SIZE 2048       /* output block */
#define TQK_SMTP_IN_SIZE 1024        /* received bytes not yet taken as lines */
/* Attachment bytes encoded at a time: 36 Base64 lines of 57 bytes, whose
 * 2736 characters fill the scratch exactly. */
#define TQK_SMTP_CHUNK 2052
#define TQK_SMTP_SCRATCH_SIZE 2736

/* Result codes (TQK_EmailSession.result); SMTP_ResultText gives the text. */
enum {
    TQK_SMTP_NO_EMAILS_SENT = 0,
    TQK_SMTP_SENT = 1,
    TQK_SMTP_UNKNOWN_ERROR = 2,
    TQK_SMTP_INVALID_PARAMETERS = 3,
    TQK_SMTP_NO_NETWORK = 4,
    TQK_SMTP_BAD_NAME = 5,
    TQK_SMTP_NO_CONNECTION = 6,
    TQK_SMTP_TIMED_OUT = 7,
    TQK_SMTP_NO_STARTTLS = 8,
    TQK_SMTP_LOGIN_FAILED = 9,
    TQK_SMTP_SEND_FAILED = 10,
    TQK_SMTP_MISSING_SERVER = 11,
    TQK_SMTP_MISSING_PORT = 12,
    TQK_SMTP_MISSING_FROM = 13,
    TQK_SMTP_MISSING_TO = 14,
    TQK_SMTP_MISSING_USER = 15,
    TQK_SMTP_MISSING_PASSWORD = 16,
    TQK_SMTP_CONFIG_INVALID = 17,
    TQK_SMTP_CONFIG_VALID = 18,
    TQK_SMTP_TLS_FAILED = 19,
    TQK_SMTP_BODY_FAILED = 20,
    TQK_SMTP_QUIT_FAILED = 21,
    TQK_SMTP_LINE_BREAK = 22,
    TQK_SMTP_PASSWORD_TOO_LONG = 23,
    TQK_SMTP_TEXT_TOO_LONG = 24,
    TQK_SMTP_RESULT_COUNT = 25
};

/* TQK_EmailMessage.security */
#define TQK_SMTP_PLAIN 0
#define TQK_SMTP_TLS 1      /* TLS from the first byte */
#define TQK_SMTP_STARTTLS 2 /* 3 behaves as 0 */

/* TQK_EmailSession.flags */
#define TQK_SMTP_HTML 0x01u        /* the text part is text/html, else text/plain */
#define TQK_SMTP_CHECK_CODES 0x02u /* each reply must carry its step's code; else only 4xx/5xx fail */
#define TQK_SMTP_HAS_OFFSET 0x04u  /* utcOffset is valid */
#define TQK_SMTP_QUIT_UNANSWERED 0x08u /* set by SMTP_Send: the message was accepted, QUIT was not */

/* Fields in TQK_EmailMessage.refusedBreak and .refusedLength: a setter
 * refused that field's text, so validation refuses the message. */
#define TQK_SMTP_FIELD_FROM 0x01u
#define TQK_SMTP_FIELD_USER 0x02u
#define TQK_SMTP_FIELD_PASSWORD 0x04u
#define TQK_SMTP_FIELD_SUBJECT 0x08u
#define TQK_SMTP_FIELD_RECIPIENTS 0x10u

/* The MIME boundary between the parts. */
extern const char EmailBoundary[];
/* Result code to text; index = code, TQK_SMTP_RESULT_COUNT entries. */
extern const char *const SMTPResultTexts[];

/* One message; reusable for several sends. */
typedef struct TQK_EmailMessage {
    TQK_NetAddress server; /* host name (49 characters at most) and port */
    char from[TQK_SMTP_TEXT_SIZE];
    char userName[TQK_SMTP_TEXT_SIZE];
    char password[TQK_SMTP_TEXT_SIZE];
    char subject[TQK_SMTP_TEXT_SIZE];  /* UTF-8 */
    char recipients[TQK_SMTP_MAX_RECIPIENTS][TQK_SMTP_TEXT_SIZE];
    uint32_t recipientCount;
    unsigned security : 2;     /* TQK_SMTP_PLAIN, _TLS, _STARTTLS */
    unsigned authenticate : 1; /* log in with AUTH LOGIN */
    uint8_t refusedBreak;      /* TQK_SMTP_FIELD_*: text held CR or LF */
    uint8_t refusedLength;     /* TQK_SMTP_FIELD_*: text longer than 255 bytes */
} TQK_EmailMessage;

/* Up to ten attachments. An entry with data set is sent from memory (the
 * caller keeps the bytes alive until the send is over); one without data
 * is read from filePath through the file layer at send time. */
typedef struct TQK_EmailAttachment {
    char name[TQK_SMTP_TEXT_SIZE];
    char filePath[TQK_SMTP_PATH_SIZE];
    const uint8_t *data;
    uint32_t size;
} TQK_EmailAttachment;

typedef struct TQK_EmailAttachments {
    uint32_t count;
    TQK_EmailAttachment entries[TQK_SMTP_MAX_ATTACHMENTS];
    char base64Scratch[TQK_SMTP_SCRATCH_SIZE];
} TQK_EmailAttachments;

typedef struct TQK_EmailInfo TQK_EmailInfo;

/* Writes the text part through SMTP_WriteBody; its result is ignored. */
typedef int (*TQK_EmailBodyWriter)(TQK_EmailInfo *info, void *context);

/* One send; set up afresh for each (SMTP_InitSession, SMTP_SetDate). */
typedef struct TQK_EmailSession {
    TQK_DateTime dateTime; /* for the Date header; no header when not valid */
    int32_t utcOffset;     /* seconds east of UTC */
    TQK_EmailMessage *message;
    TQK_NetHandle *socket; /* made by the caller; SMTP_Send connects and closes it */
    uint32_t timeoutMs;    /* longest wait for one whole reply */
    TQK_EmailAttachments *attachments; /* may be NULL */
    TQK_EmailBodyWriter bodyWriter;    /* may be NULL */
    void *bodyContext;
    int32_t result;        /* TQK_SMTP_* result code */
    int32_t lastReplyCode; /* code of the last reply line read; 0 when it had none */
    char replyBuffer[TQK_SMTP_REPLY_SIZE]; /* last reply line, server text only */
    uint8_t flags;         /* TQK_SMTP_HTML, _CHECK_CODES, _HAS_OFFSET, _QUIT_UNANSWERED */
} TQK_EmailSession;

/* Transfer state of one send, on SMTP_Send's stack; handed to the body
 * writer, which uses it only through SMTP_WriteBody. */
struct TQK_EmailInfo {
    TQK_EmailSession *session;
    TQK_NetHandle *socket;
    uint32_t timeoutMs;
    char outBuffer[TQK_SMTP_OUT_SIZE];
    TQK_StrBuf out;                /* every byte sent passes through here */
    char commandBuffer[TQK_SMTP_REPLY_SIZE]; /* the command being sent */
    char inBuffer[TQK_SMTP_IN_SIZE];         /* received, not yet taken */
    uint32_t inLength;
    uint8_t state;                 /* internal TQK_SMTP_STATE_* bits */
    uint8_t qpColumn;              /* characters on the current quoted-printable line */
    char qpPendingSpace;           /* a blank held back until the next character */
};

/* Message set-up (the message first). Texts are UTF-8 and NUL-terminated. */

/* Zeroes the whole record (the password too, in a way the compiler keeps). */
void SMTP_InitMessage(TQK_EmailMessage *message);
/* False when the host does not fit (the address then holds no host). */
bool SMTP_SetServerHost(TQK_EmailMessage *message, const char *host);
void SMTP_SetServerPort(TQK_EmailMessage *message, uint16_t port);
/* The text setters store the whole text or nothing: a text with CR or LF
 * or one longer than 255 bytes is refused (false, field emptied) and marks
 * the message so that validation refuses it with 22, 23 or 24. */
bool SMTP_SetFrom(TQK_EmailMessage *message, const char *from);
bool SMTP_SetUserName(TQK_EmailMessage *message, const char *userName);
bool SMTP_SetPassword(TQK_EmailMessage *message, const char *password);
/* A subject longer than 255 bytes is cut at a character boundary; CR or
 * LF refuse it as above. */
bool SMTP_SetSubject(TQK_EmailMessage *message, const char *subject);
void SMTP_SetAuthenticate(TQK_EmailMessage *message, uint32_t flag);
void SMTP_SetSecurity(TQK_EmailMessage *message, uint32_t mode);
/* Count 0, every recipient emptied, and the refusal left by an earlier
 * recipient forgotten. Setting a field again likewise forgets its own. */
void SMTP_ClearRecipients(TQK_EmailMessage *message);
/* False when ten are present or the text is empty (nothing stored), or
 * when it holds CR or LF or is longer than 255 bytes (refused as above). */
bool SMTP_AddRecipient(TQK_EmailMessage *message, const char *recipient);
/* First failing test wins: 22, 24 (a refused text); 11 no server; 12 port
 * 0; 13 no sender; 14 no recipient; 18 when not logging in; 15 no user
 * name; 23 refused password; 16 no password; else 18. */
int32_t SMTP_ValidateMessage(const TQK_EmailMessage *message);

/* Attachments */

/* Count 0, every entry emptied. */
void SMTP_ClearAttachments(TQK_EmailAttachments *attachments);
/* Both false for a NULL record, when ten are present, for an empty name or
 * one with CR or LF (a header value), and for a path that does not fit
 * whole; a name longer than 255 bytes is cut at a character boundary. */
bool SMTP_AddFileAttachment(TQK_EmailAttachments *attachments, const char *filePath, const char *name);
bool SMTP_AddMemoryAttachment(TQK_EmailAttachments *attachments, const char *name, const uint8_t *data,
                              uint32_t size);

/* Sending */

/* Zeroes the session, stores the arguments; flags = TQK_SMTP_HTML. */
void SMTP_InitSession(TQK_EmailSession *session, TQK_EmailMessage *message, TQK_NetHandle *socket,
                      uint32_t timeoutMs, TQK_EmailAttachments *attachments, TQK_EmailBodyWriter bodyWriter,
                      void *bodyContext);
void SMTP_SetDate(TQK_EmailSession *session, const TQK_DateTime *dateTime, int32_t utcOffset, bool offsetValid);
/* Runs the whole dialogue; true when the server accepted the message (also
 * when QUIT then went unanswered: TQK_SMTP_QUIT_UNANSWERED). The outcome
 * stays in result, lastReplyCode and replyBuffer. */
bool SMTP_Send(TQK_EmailSession *session);
/* Text of a result code; "" for codes outside the table. */
const char *SMTP_ResultText(int32_t code);

/* For the body writer: appends text (bytes) to the text part. CR LF, a lone
 * LF and a lone CR each end a line. False once a socket write has failed. */
bool SMTP_WriteBody(TQK_EmailInfo *info, const char *text);
bool SMTP_WriteBodyBytes(TQK_EmailInfo *info, const void *data, uint32_t count);

/* Reply reading, open for the fuzz target */

/* Sets up info for a send of session over session->socket. */
void SMTP_InitInfo(TQK_EmailInfo *info, TQK_EmailSession *session);
/* One line's code: its first three characters when they are digits, else
 * 0; *final is false only for a "NNN-" continuation line. */
int32_t SMTP_ParseReplyLine(const char *line, uint32_t length, bool *final);
/* Reads one whole reply (continuation lines up to the final line) within
 * timeoutMs, stores the final line's code and text in the session and
 * returns the code; a negative value when no whole reply arrived in time
 * (the socket's code, or TQK_NET_TIMEOUT). */
int32_t SMTP_ReadReply(TQK_EmailInfo *info);

#ifdef __cplusplus
}
#endif

#endif /* QV_NOTIFY_SMTPCLIENT_H */
