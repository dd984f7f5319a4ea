// Transport base: reply assembly (pages, chunked and enciphered data, bounds)
// and the command life cycle (refusals, attempts, time-outs, link loss) on a
// transport whose link is this test.
#include "comms/commsbase.h"
#include "foundation/qtutils.h"
#include "tests/comms/commspages.h"
#include "tests/support/waituntil.h"

#include <QSignalSpy>
#include <QTimer>
#include <gtest/gtest.h>

using namespace Quorvel;

namespace {

/** A transport whose link the test drives: opening succeeds at once, every
 *  written command is recorded, received bytes are fed by the test. */
class TTestTransport : public TCommsBase
{
public:
    int MaxCommandLength() const override { return 110; }
    int ReplyTimeoutMs() const override { return timeoutMs; }
    // Short, so that tests which run into time-outs finish in milliseconds. A test may change it
    // before it sends a command.
    int timeoutMs = 40;
    // One entry for each write to the link, so its size counts the attempts, including those that
    // resend the same command.
    QStringList written;

protected:
    // Success is reported from inside the call, so a test can rely on IsConnected right after
    // OpenConnection without running events.
    void OpenConnectionActual() override { OpenConnectionActualFinished(true); }
    void CloseConnectionActual() override { CloseConnectionActualFinished(); }
    void WriteCommand(const TCommsCommand &command) override { written << command.GetCommand(); }
};

TCommsCommand Command(const QString &text)
{
    // No transport is needed to assemble a reply. The cast gives the null pointer its type, so
    // that the constructor taking a transport is chosen.
    return TCommsCommand(static_cast<const TCommsBase *>(nullptr), text);
}

/** Feeds the bytes in pieces cut at the given points; returns the reply. */
TCommsReply Assemble(const QList<QByteArray> &pieces, const QString &command = QStringLiteral("page.cgi"),
                     TCommsReplyLimits limits = TCommsReplyLimits(), bool *completedEarly = nullptr)
{
    TCommsTransaction transaction(Command(command), limits);
    for (int i = 0; i < pieces.size(); ++i) {
        // ParseReply returns true while it wants more bytes. At the first false the remaining
        // pieces are left out, and completedEarly is set if there were some. It is never set to
        // false here, so the caller has to initialise it.
        const bool more = transaction.ParseReply(pieces.at(i));
        if (!more && i + 1 < pieces.size() && completedEarly)
            *completedEarly = true;
        if (!more)
            break;
    }
    return transaction.GetReply();
}

// Deliberately untidy: bytes before the status line and before the page, a raw ampersand, and a
// tail after the page. Content-Length says 99 although 73 bytes follow the headers, so the closing
// element has to end the reply, not the length.
const QByteArray kPage = "junk HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: 99\r\n\r\n"
                         "pre<page.cgi>\r\n<Name value=\"A&B\"/>\r\n<success value=\"1\"/>\r\n</page.cgi>tail";

// Two chunks of 5 and 3 bytes give the 8 bytes "hello, w". A trailer line follows the zero chunk
// and must not end up in the data.
const QByteArray kChunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n"
                            "Content-Disposition: attachment; filename=IM000017.JPG\r\n\r\n"
                            "5\r\nhello\r\n3\r\n, w\r\n0\r\nTrailer: x\r\n\r\n";

} // namespace

TEST(ReplyAssembly, PageSplitAtEveryByteBoundaryAssemblesTheSame)
{
    const TCommsReply whole = Assemble({kPage});
    ASSERT_TRUE(whole.IsSuccess());
    EXPECT_EQ(whole.GetReplyType(), TCommsReply::Page);
    // Bytes before the opening element stay; bytes after the closing one go;
    // every "&" arrives escaped, as the device writes them raw.
    EXPECT_EQ(whole.GetData(), QByteArray("pre<page.cgi>\r\n<Name value=\"A&amp;B\"/>\r\n<success value=\"1\"/>\r\n</page.cgi>"));
    // Starts at 1 and stops before the full size, so that neither piece is empty.
    for (int cut = 1; cut < kPage.size(); ++cut) {
        bool early = false;
        const TCommsReply split = Assemble({kPage.left(cut), kPage.mid(cut)}, QStringLiteral("page.cgi"),
                                           TCommsReplyLimits(), &early);
        // The 11 is the length of the closing element. A cut before its end must leave the reply
        // waiting, while a later cut may finish it with the first piece, since only the tail is
        // left.
        EXPECT_FALSE(early && cut < kPage.indexOf("</page.cgi>") + 11) << cut;
        EXPECT_TRUE(split.IsSuccess()) << cut;
        EXPECT_EQ(split.GetData(), whole.GetData()) << cut;
    }
    // Byte by byte, the parser has to resume at all the boundaries within one reply, not just at
    // one.
    QList<QByteArray> bytes;
    for (char c : kPage)
        bytes << QByteArray(1, c);
    EXPECT_EQ(Assemble(bytes).GetData(), whole.GetData());
}

TEST(ReplyAssembly, ChunkedDataSplitAtEveryByteBoundary)
{
    const TCommsReply whole = Assemble({kChunked}, QStringLiteral("FR.cgi?P=x"));
    ASSERT_TRUE(whole.IsSuccess());
    // Chunked transfer makes this a data reply, so it needs no opening or closing element and its
    // end comes from the zero chunk.
    EXPECT_EQ(whole.GetReplyType(), TCommsReply::Data);
    EXPECT_EQ(whole.GetData(), QByteArray("hello, w"));
    EXPECT_EQ(whole.GetFileName(), QStringLiteral("IM000017.JPG"));
    EXPECT_FALSE(whole.IsEncrypted());
    for (int cut = 1; cut < kChunked.size(); ++cut) {
        const TCommsReply split = Assemble({kChunked.left(cut), kChunked.mid(cut)}, QStringLiteral("FR.cgi?P=x"));
        EXPECT_TRUE(split.IsSuccess()) << cut;
        EXPECT_EQ(split.GetData(), whole.GetData()) << cut;
    }
}

TEST(ReplyAssembly, ChunkFormatErrorsGiveCode10)
{
    const QByteArray head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    const char *bodies[] = {
        "5\r\nhelloXX0\r\n\r\n", // data not followed by CRLF
        "zz\r\nhello\r\n",        // size line not hexadecimal
        "5;ext=1\r\nhello\r\n",   // chunk extension
        "-5\r\nhello\r\n",        // negative size
    };
    // The bad bodies differ in where they break the format, yet they all end in the same code. The
    // parser gives up at once and does not wait for bytes that could repair the chunk.
    for (const char *body : bodies) {
        const TCommsReply reply = Assemble({head + body});
        EXPECT_FALSE(reply.IsSuccess()) << body;
        EXPECT_EQ(reply.GetErrorCode(), TCommsBase::IncompleteReply) << body;
        EXPECT_EQ(reply.GetErrorString(), QStringLiteral("Failed to receive a complete reply"));
    }
}

// A true return means that the transaction is still waiting. Such replies raise no error while
// parsing; on a transport it is the time-out that ends the attempt.
TEST(ReplyAssembly, RepliesThatNeverCompleteWaitForMore)
{
    TCommsTransaction otherStatus(Command(QStringLiteral("page.cgi")), TCommsReplyLimits());
    EXPECT_TRUE(otherStatus.ParseReply("HTTP/1.1 404 Not Found\r\nContent-Type: text/xml\r\n\r\n<page.cgi></page.cgi>"));
    TCommsTransaction noType(Command(QStringLiteral("page.cgi")), TCommsReplyLimits());
    EXPECT_TRUE(noType.ParseReply("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc"));
    TCommsTransaction unclosed(Command(QStringLiteral("page.cgi")), TCommsReplyLimits());
    EXPECT_TRUE(unclosed.ParseReply("HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\n\r\n<page.cgi><success value=\"1\"/>"));
}

namespace {

// The parts of a reply that must not depend on how its bytes were split, copied out so that two
// runs can be compared.
struct TOutcome
{
    bool success;
    // Zero also while the reply is still incomplete, so success false with code 0 means waiting,
    // not failed.
    int code;
    QByteArray data;
    QString fileName;
};

TOutcome OutcomeOf(const TCommsReply &reply)
{
    return {reply.IsSuccess(), reply.GetErrorCode(), reply.GetData(), reply.GetFileName()};
}

// Whether the reply is still waiting after all its bytes.
bool Waits(const QList<QByteArray> &pieces, TCommsReplyLimits limits)
{
    // A fresh transaction, because the reply alone shows waiting merely as a missing success. The
    // return value of ParseReply states it directly.
    TCommsTransaction transaction(Command(QStringLiteral("page.cgi")), limits);
    bool more = true;
    for (const QByteArray &piece : pieces)
        if (!(more = transaction.ParseReply(piece)))
            break;
    return more;
}

QList<QByteArray> InSteps(const QByteArray &bytes, int step)
{
    QList<QByteArray> pieces;
    // The last piece may be shorter, as mid stops at the end: 10 bytes in steps of 3 give 3, 3, 3
    // and 1. The step must be above zero or the loop would not end.
    for (int at = 0; at < bytes.size(); at += step)
        pieces << bytes.mid(at, step);
    return pieces;
}

} // namespace

// However a reply's bytes arrive, they give one outcome: the same success and
// data, or the same error, as when they arrive at once; and that outcome is
// the right one (a size line of 64 digits is fine, bytes before the status
// line are no headers, a head beyond the page bound fails).
TEST(ReplyAssembly, OneOutcomeHoweverTheBytesAreSplit)
{
    const QByteArray chunkedHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    const QByteArray pageHead = "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\n\r\n";
    // 64 digits with the value 5, the longest size line that is accepted. The case with one more
    // zero in front has the same value but must fail on its length.
    const QByteArray longSize = QByteArray(63, '0') + "5";
    TCommsReplyLimits limits;
    limits.maxPageBytes = 400;
    limits.maxDataBytes = 100;
    struct Case
    {
        const char *what;
        QByteArray bytes;
        bool success;  // else waiting when code is 0
        int code;
        QByteArray data;
    };
    const Case cases[] = {
        {"page", kPage, true, 0,
         "pre<page.cgi>\r\n<Name value=\"A&amp;B\"/>\r\n<success value=\"1\"/>\r\n</page.cgi>"},
        {"chunked data", kChunked, true, 0, "hello, w"},
        {"size line of 64 characters", chunkedHead + longSize + "\r\nhello\r\n0\r\n\r\n", true, 0, "hello"},
        {"size line of 64 characters and a stray CR", chunkedHead + longSize + "\r5\r\nhello\r\n0\r\n\r\n", false,
         TCommsBase::IncompleteReply, ""},
        {"size line of 65 characters", chunkedHead + "0" + longSize + "\r\nhello\r\n0\r\n\r\n", false,
         TCommsBase::IncompleteReply, ""},
        {"last size line of 64 characters", chunkedHead + "5\r\nhello\r\n" + QByteArray(64, '0') + "\r\n\r\n", true,
         0, "hello"},
        {"headers of another reply before the status line",
         "Transfer-Encoding: chunked\r\n\r\n" + pageHead + "<page.cgi><success value=\"1\"/></page.cgi>", true, 0,
         "<page.cgi><success value=\"1\"/></page.cgi>"},
        {"a page type before the status line of data",
         "Content-Type: text/xml\r\n\r\n<page.cgi></page.cgi>" + chunkedHead + "3\r\nabc\r\n0\r\n\r\n", true, 0,
         "abc"},
        {"head beyond the page bound before data",
         "HTTP/1.1 200 OK\r\nX-Pad: " + QByteArray(400, 'p') + "\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
         false, TCommsBase::ReplyTooLarge, ""},
        {"garbage beyond the page bound before the status line",
         QByteArray(390, 'g') + chunkedHead + "0\r\n\r\n", false, TCommsBase::ReplyTooLarge, ""},
        {"page beyond its bound", pageHead + "<page.cgi>" + QByteArray(400, 'a') + "</page.cgi>", false,
         TCommsBase::ReplyTooLarge, ""},
        {"data beyond its bound", chunkedHead + "65\r\n" + QByteArray(101, 'd') + "\r\n0\r\n\r\n", false,
         TCommsBase::ReplyTooLarge, ""},
        {"data exactly at its bound", chunkedHead + "64\r\n" + QByteArray(100, 'd') + "\r\n0\r\n\r\n", true, 0,
         QByteArray(100, 'd')},
        {"chunk without its CRLF", chunkedHead + "3\r\nabcXY0\r\n\r\n", false, TCommsBase::IncompleteReply, ""},
        {"page never closed", pageHead + "<page.cgi><success value=\"1\"/>", false, 0, ""},
        {"another status", "HTTP/1.1 404 Not Found\r\n\r\n", false, 0, ""},
    };
    for (const Case &c : cases) {
        // Adds the name of the case to failures inside the lambda, which would otherwise show just
        // the split.
        SCOPED_TRACE(c.what);
        // The reply in one piece is checked against the table first and then serves as the
        // reference for all the splits.
        const TOutcome whole = OutcomeOf(Assemble({c.bytes}, QStringLiteral("page.cgi"), limits));
        EXPECT_EQ(whole.success, c.success);
        EXPECT_EQ(whole.code, c.code);
        EXPECT_EQ(whole.data, c.data);
        if (c.code == 0 && !c.success) {
            // Waiting is confirmed by the parser itself, since success false with code 0 does not
            // prove that it would still take bytes.
            EXPECT_TRUE(Waits({c.bytes}, limits));
        }
        // Runs the same bytes in other pieces. The text passed in how tells which split broke.
        const auto same = [&](const QList<QByteArray> &pieces, const std::string &how) {
            const TOutcome split = OutcomeOf(Assemble(pieces, QStringLiteral("page.cgi"), limits));
            EXPECT_EQ(split.success, whole.success) << how;
            EXPECT_EQ(split.code, whole.code) << how;
            EXPECT_EQ(split.data, whole.data) << how;
            EXPECT_EQ(split.fileName, whole.fileName) << how;
            if (c.code == 0 && !c.success) {
                EXPECT_TRUE(Waits(pieces, limits)) << how;
            }
        };
        // Two pieces, cut at each position in turn, reach states such as half a CRLF or half a
        // header name.
        for (int cut = 1; cut < c.bytes.size(); ++cut)
            same({c.bytes.left(cut), c.bytes.mid(cut)}, "cut at " + std::to_string(cut));
        // Several pieces per reply, so the parser has to stop and resume more than once in a
        // single run.
        for (int step : {1, 3, 5, 13, 15})
            same(InSteps(c.bytes, step), "pieces of " + std::to_string(step));
    }
}

TEST(ReplyAssembly, EncipheredDataIsDecipheredWithTheConfiguredKey)
{
    const QByteArray plain = QByteArray(300, 'x') + QByteArray("tail of the log\n0123");
    // The key is shared by the whole process and not held by a transaction, so it has to be set
    // before enciphering and before parsing.
    SetDevicePayloadKey(QvTest::TestPayloadKey());
    QByteArray cipher;
    ASSERT_TRUE(EncryptDevicePayload(plain, &cipher));
    // If the cipher text equalled the plain text, the test would pass without anything being
    // deciphered.
    ASSERT_NE(cipher, plain);
    QByteArray body = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Encoding: encrypted\r\n\r\n";
    // The chunk size is that of the enciphered bytes, in hexadecimal, because the chunks are taken
    // apart before the content is deciphered.
    body += QByteArray::number(cipher.size(), 16) + "\r\n" + cipher + "\r\n0\r\n\r\n";

    const TCommsReply reply = Assemble({body});
    ASSERT_TRUE(reply.IsSuccess());
    EXPECT_TRUE(reply.IsEncrypted());
    EXPECT_EQ(reply.GetData(), plain);

    // Without a usable key the command fails instead of delivering nothing.
    SetDevicePayloadKey("short-key");
    // The bytes are the same as before, so the failure comes from the key alone. Deciphering uses
    // the key set at the time of parsing.
    const TCommsReply undecipherable = Assemble({body});
    EXPECT_FALSE(undecipherable.IsSuccess());
    EXPECT_EQ(undecipherable.GetErrorCode(), TCommsBase::UndecipherableReply);
    // Puts the shared key back, so that later tests in this process do not run with the short one.
    SetDevicePayloadKey(QvTest::TestPayloadKey());
}

TEST(ReplyAssembly, RepliesBeyondTheirBoundsFail)
{
    TCommsReplyLimits limits;
    limits.maxPageBytes = 200;
    limits.maxDataBytes = 100;
    // The page is never closed and would wait for more for ever; the bound turns that into an
    // error.
    const QByteArray bigPage = "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\n\r\n<page.cgi>" + QByteArray(300, 'a');
    EXPECT_EQ(Assemble({bigPage}, QStringLiteral("page.cgi"), limits).GetErrorCode(), TCommsBase::ReplyTooLarge);
    const QByteArray garbage(300, 'g');
    // Garbage without a status line is held in case one follows, so it has to fall under the same
    // bound.
    EXPECT_EQ(Assemble({garbage}, QStringLiteral("page.cgi"), limits).GetErrorCode(), TCommsBase::ReplyTooLarge);

    const QByteArray head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    QList<QByteArray> pieces{head};
    // No chunk is large by itself: the bound applies to the sum. After 20 chunks the data is at
    // 100 bytes, and the 21st would bring it to 105.
    for (int i = 0; i < 30; ++i)
        pieces << "5\r\nhello\r\n";
    const TCommsReply flood = Assemble(pieces, QStringLiteral("page.cgi"), limits);
    EXPECT_EQ(flood.GetErrorCode(), TCommsBase::ReplyTooLarge);
    // The size line announces 268435455 bytes and not one of them has arrived. The reply fails on
    // the announced size, before such an amount is collected.
    EXPECT_EQ(Assemble({head + "FFFFFFF\r\n"}, QStringLiteral("page.cgi"), limits).GetErrorCode(),
              TCommsBase::ReplyTooLarge);
    // Exactly at the bound is still fine.
    QList<QByteArray> exact{head};
    // 20 chunks of 5 bytes make exactly the 100 allowed, so the comparison has to accept equality.
    for (int i = 0; i < 20; ++i)
        exact << "5\r\nhello\r\n";
    exact << "0\r\n\r\n";
    const TCommsReply atLimit = Assemble(exact, QStringLiteral("page.cgi"), limits);
    EXPECT_TRUE(atLimit.IsSuccess());
    EXPECT_EQ(atLimit.GetData().size(), 100);
}

TEST(TransportBase, RefusalsReachTheirOwnCallbacks)
{
    TTestTransport transport;
    QList<TCommsReply> results;
    auto collect = [&results](TCommsReply reply) { results << reply; };
    // The name lacks the .cgi ending. The transport is not connected either, so the code also
    // shows that the command is checked before the link.
    transport.SendCommand(TCommsCommand(&transport, QStringLiteral("status")), collect);
    transport.SendCommand(TCommsCommand(&transport, QStringLiteral("status.cgi")), collect);
    // Refusals call back before SendCommand returns, so no event loop is needed here.
    ASSERT_EQ(results.size(), 2);
    EXPECT_EQ(results[0].GetErrorCode(), TCommsBase::CommandInvalid);
    EXPECT_EQ(results[1].GetErrorCode(), TCommsBase::NotConnected);

    transport.OpenConnection();
    ASSERT_TRUE(transport.IsConnected());
    TCommsReply first;
    bool firstDone = false;
    transport.SendCommand(TCommsCommand(&transport, QStringLiteral("page.cgi")), [&](TCommsReply r) {
        first = r;
        firstDone = true;
    });
    // A second command is refused, not queued, and must leave the first command's callback and
    // reply untouched.
    transport.SendCommand(TCommsCommand(&transport, QStringLiteral("other.cgi")), collect);
    ASSERT_EQ(results.size(), 3);
    EXPECT_EQ(results[2].GetErrorCode(), TCommsBase::CommandInProgress);
    EXPECT_FALSE(firstDone);
    EXPECT_TRUE(transport.IsCommandInProgress());
    // The reply completes within this call, so the callback has already run on the next line.
    transport.DataReceived(kPage);
    ASSERT_TRUE(firstDone);
    EXPECT_TRUE(first.IsSuccess());
    // The refused commands never reached the link. The one written has gained a question mark,
    // which a command without parameters gets as well.
    EXPECT_EQ(transport.written, QStringList{QStringLiteral("page.cgi?")});
}

TEST(TransportBase, RetriesResendAfterEachTimeOutThenFailWithCode6)
{
    TTestTransport transport;
    transport.OpenConnection();
    TCommsCommand command(&transport, QStringLiteral("page.cgi"));
    // Retries come on top of the first attempt, so 2 retries give 3 writes. At 40 ms each, the
    // command fails after about 120 ms.
    command.SetRetries(2);
    bool done = false;
    TCommsReply result;
    transport.SendCommand(command, [&](TCommsReply r) {
        result = r;
        done = true;
    });
    ASSERT_TRUE(QvTest::WaitUntil([&] { return done; }));
    EXPECT_EQ(transport.written.size(), 3);
    EXPECT_EQ(result.GetErrorCode(), TCommsBase::SendFailed);
    EXPECT_EQ(result.GetErrorString(), QStringLiteral("Failed to send command"));
    EXPECT_FALSE(transport.IsCommandInProgress());
}

TEST(TransportBase, AnAttemptEndsAtItsTotalLimitHoweverOftenDataArrives)
{
    TTestTransport transport;
    // The reply time-out is ten times the interval of the trickle below, so it does not expire
    // while bytes arrive. That leaves the limit of 300 ms to end the attempt.
    transport.timeoutMs = 200;
    TCommsReplyLimits limits;
    limits.maxAttemptMs = 300;
    transport.SetReplyLimits(limits);
    transport.OpenConnection();
    bool done = false;
    TCommsReply result;
    transport.SendCommand(TCommsCommand(&transport, QStringLiteral("page.cgi")), [&](TCommsReply r) {
        result = r;
        done = true;
    });
    // One byte every 20 ms would keep a per-arrival timer alive for ever.
    QTimer trickle;
    QObject::connect(&trickle, &QTimer::timeout, [&transport] { transport.DataReceived("x"); });
    trickle.start(20);
    // The 20 seconds are a ceiling for slow machines; the attempt itself ends far sooner.
    ASSERT_TRUE(QvTest::WaitUntil([&] { return done; }, 20000));
    EXPECT_EQ(result.GetErrorCode(), TCommsBase::SendFailed);
}

TEST(TransportBase, LinkLossFinishesTheCommandBeforeDisconnected)
{
    TTestTransport transport;
    transport.OpenConnection();
    QStringList order;
    QObject::connect(&transport, &TCommsBase::Disconnected, [&order] { order << QStringLiteral("disconnected"); });
    // No reply is fed, so the command is still in progress when the link closes, and its callback
    // can be reached only through the loss.
    transport.SendCommand(TCommsCommand(&transport, QStringLiteral("page.cgi")), [&order](TCommsReply r) {
        order << QString::number(r.GetErrorCode());
    });
    transport.CloseConnection();
    // A listener that reacts to Disconnected by opening the link again must not find the old
    // command still running, so the callback comes first.
    EXPECT_EQ(order, (QStringList{QStringLiteral("3"), QStringLiteral("disconnected")}));
    EXPECT_FALSE(transport.IsConnected());
}

TEST(TransportBase, BytesWithoutACommandAreDroppedAndDoNotDisturbTheNext)
{
    TTestTransport transport;
    transport.OpenConnection();
    // Half a page with success 0 arrives while no command runs. Were it kept, the next reply would
    // be appended to it and the wrong success value could be read.
    transport.DataReceived("HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\n\r\n<page.cgi><success value=\"0\"/>");
    TCommsReply result;
    transport.SendCommand(TCommsCommand(&transport, QStringLiteral("page.cgi")), [&](TCommsReply r) { result = r; });
    transport.DataReceived(QvTest::SuccessPage("page.cgi"));
    ASSERT_TRUE(result.IsSuccess());
    // The transport's success means a complete reply, while the manager result also reads the
    // success element. A leftover 0 would show here.
    EXPECT_TRUE(TCommsManagerResult(result).IsSuccess());
}
