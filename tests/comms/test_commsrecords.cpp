// Device protocol records: the command validity rule, parameter appending
// with the escape-safe cut, data pieces, reply interpretation and settings.
#include "comms/commsethernet.h"
#include "comms/commsrecords.h"

#include <gtest/gtest.h>

using namespace Quorvel;

namespace {

// Turns raw bytes into a reply without a connection: the command has a null transport, and the
// transaction is used for its parser alone. The cast gives the null a definite pointer type for
// choosing the constructor. ParseReply must run before GetReply, which hands out what was parsed.
TCommsReply AssembledReply(const QByteArray &raw)
{
    TCommsTransaction transaction(TCommsCommand(static_cast<const TCommsBase *>(nullptr), QStringLiteral("x.cgi")),
                                  TCommsReplyLimits());
    transaction.ParseReply(raw);
    return transaction.GetReply();
}

// Wraps the body in a root element named after the same x.cgi that AssembledReply uses. There is
// no length header, so the page is everything after the blank line.
QByteArray Page(const QByteArray &body)
{
    return "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\n\r\n<x.cgi>" + body + "</x.cgi>";
}

} // namespace

TEST(CommsCommand, ValidityRuleTable)
{
    TCommsEthernet transport;
    // Valid text has a name before ".cgi", in either case, followed by the end or by "?". A
    // missing "?" is added to valid text, ready for parameters. Invalid text is kept as given, so
    // a filled GetCommand() does not show that a command is usable.
    struct Case {
        const char *text;
        bool valid;
        const char *after;
    } cases[] = {
        {"status.cgi", true, "status.cgi?"},
        {"STATUS.CGI", true, "STATUS.CGI?"},
        {"config.cgi?getItem=3", true, "config.cgi?getItem=3"},
        {"folder/page.cgi?a", true, "folder/page.cgi?a"},
        {"status", false, "status"},
        {".cgi?x", false, ".cgi?x"},
        {"status.cgiX?", false, "status.cgiX?"},
        {"a.cgi&b.cgi?", false, "a.cgi&b.cgi?"},
        {"", false, ""},
    };
    for (const Case &c : cases) {
        const TCommsCommand command(&transport, QString::fromLatin1(c.text));
        EXPECT_EQ(command.IsValid(), c.valid) << c.text;
        EXPECT_EQ(command.GetCommand(), QString::fromLatin1(c.after)) << c.text;
        EXPECT_EQ(command.GetMaxLength(), 110);
    }
}

TEST(CommsCommand, ValidTextIsCutToTheLimitAndUnboundCommandIgnoresSetCommand)
{
    TCommsEthernet transport;
    // 6 + 200 = 206 characters are cut to 110: overlong text is shortened, not refused.
    const TCommsCommand longCommand(&transport, QStringLiteral("p.cgi?") + QString(200, QLatin1Char('x')));
    EXPECT_TRUE(longCommand.IsValid());
    EXPECT_EQ(longCommand.GetCommand().size(), 110);

    // Without a transport even well-formed text is dropped, and so are parameters added later.
    TCommsCommand unbound;
    unbound.SetCommand(QStringLiteral("status.cgi"));
    EXPECT_FALSE(unbound.IsValid());
    EXPECT_TRUE(unbound.GetCommand().isEmpty());
    unbound.AddParameter(QStringLiteral("a"), QStringLiteral("b"));
    EXPECT_TRUE(unbound.GetCommand().isEmpty());
}

TEST(CommsCommand, ParametersSeparatorsFlagsAndEncoding)
{
    TCommsEthernet transport;
    TCommsCommand command(&transport, QStringLiteral("config.cgi"));
    // An empty name adds the value alone, without "=". Being first, it follows the "?" directly
    // and gets no "&".
    command.AddParameter(QString(), QStringLiteral("dateTime"));
    command.AddParameter(QStringLiteral("P"), QStringLiteral("sd:\\user list.txt"));
    // Passing false marks the value as already encoded; encoding it again would give "a%2520b".
    command.AddParameter(QStringLiteral("raw"), QStringLiteral("a%20b"), false);
    EXPECT_EQ(command.GetCommand(), QStringLiteral("config.cgi?dateTime&P=sd%3A%5Cuser%20list.txt&raw=a%20b"));
}

TEST(CommsCommand, EscapeIsNeverSplitByTheCut)
{
    TCommsEthernet transport;
    // "ab cd" encodes to "ab%20cd": the "%" stands at position 2.
    struct Case {
        int room;
        const char *kept;
    } cases[] = {{7, "ab%20cd"}, {6, "ab%20c"}, {5, "ab%20"}, {4, "ab"}, {3, "ab"}, {2, "ab"}, {1, "a"}};
    // With room 4 a plain cut would leave "ab%2", and with room 3 "ab%"; both fall back to "ab".
    // With room 5 the escape is whole and stays. For room 4 the filler is 110 - 9 - 4 = 97
    // characters, and 6 + 97 + 3 = 106 leaves 4.
    for (const Case &c : cases) {
        // "p.cgi?" + filler + "&v=" leaves exactly c.room characters.
        TCommsCommand command(&transport, QStringLiteral("p.cgi?") + QString(110 - 9 - c.room, QLatin1Char('x')));
        command.AddParameter(QStringLiteral("v"), QStringLiteral("ab cd"));
        EXPECT_TRUE(command.GetCommand().endsWith(QStringLiteral("&v=") + QLatin1String(c.kept))) << c.room;
        // The size can be below 110, because a dropped partial escape leaves its places unused:
        // 108 for room 4.
        EXPECT_LE(command.GetCommand().size(), 110);
    }
}

TEST(CommsCommand, NoRoomDropsTheValueButKeepsTheName)
{
    TCommsEthernet transport;
    // 6 + 101 = 107, and "&v=" takes the last three places, so nothing of the value fits.
    TCommsCommand command(&transport, QStringLiteral("p.cgi?") + QString(101, QLatin1Char('x')));
    command.AddParameter(QStringLiteral("v"), QStringLiteral("value"));
    EXPECT_EQ(command.GetCommand().size(), 110);
    EXPECT_TRUE(command.GetCommand().endsWith(QStringLiteral("x&v=")));
}

TEST(CommsCommand, DataChunkHandsBackTheUnsentRestUnencoded)
{
    TCommsEthernet transport;
    TCommsCommand partial(&transport, QStringLiteral("p.cgi?") + QString(110 - 9 - 5, QLatin1Char('x')));
    QString data = QStringLiteral("ab cd");
    // The old text shows that rest is overwritten, not appended to, and emptied when everything
    // fits.
    QString rest = QStringLiteral("stale");
    // data becomes the encoded piece that went into the command, and rest gets the remainder in
    // plain form. Five places hold "ab%20" and leave "cd", which a next call can then encode once,
    // not twice.
    partial.AddDataChunk(QStringLiteral("v"), data, &rest);
    EXPECT_EQ(data, QStringLiteral("ab%20"));
    EXPECT_EQ(rest, QStringLiteral("cd"));

    TCommsCommand whole(&transport, QStringLiteral("p.cgi"));
    data = QStringLiteral("ab cd");
    rest = QStringLiteral("stale");
    whole.AddDataChunk(QStringLiteral("v"), data, &rest);
    EXPECT_EQ(whole.GetCommand(), QStringLiteral("p.cgi?v=ab%20cd"));
    EXPECT_TRUE(rest.isEmpty());
}

TEST(CommsManagerResult, PageOutcomeTable)
{
    // A missing success value fails with its own text, and value 0 without an error text becomes
    // "Unknown Error". An error text beside value 1 is kept without changing the outcome. Of two
    // success elements, the later one decides.
    struct Case {
        const char *body;
        bool success;
        const char *error;
        const char *deviceError;
    } cases[] = {
        {"<success value=\"1\"/>", true, "", ""},
        {"<success value=\"0\"/><error value=\"SDCard Missing\"/>", false, "SDCard Missing", "SDCard Missing"},
        {"<success/>", false, "Success value not found, unknown error", "Success value not found, unknown error"},
        {"<success value=\"0\"/>", false, "Unknown Error", "Unknown Error"},
        {"<success value=\"1\"/><error value=\"note\"/>", true, "note", "note"},
        {"<success value=\"1\"/><success value=\"0\"/>", false, "Unknown Error", "Unknown Error"},
    };
    for (const Case &c : cases) {
        const TCommsManagerResult result(AssembledReply(Page(c.body)));
        EXPECT_EQ(result.IsSuccess(), c.success) << c.body;
        EXPECT_EQ(result.GetError(), QString::fromLatin1(c.error)) << c.body;
        EXPECT_EQ(result.GetDeviceError(), QString::fromLatin1(c.deviceError)) << c.body;
    }
}

TEST(CommsManagerResult, MalformedPageDataReplyAndTransportFailure)
{
    // The <a> element is never closed. The success value 1 comes before the fault, but a page that
    // is only partly readable does not count as a success.
    TCommsReply truncated = AssembledReply("HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\n\r\n<x.cgi><a><success value=\"1\"/></x.cgi>");
    const TCommsManagerResult badXml(truncated);
    EXPECT_FALSE(badXml.IsSuccess());
    EXPECT_EQ(badXml.GetError(), QStringLiteral("Badly Formed XML"));

    // The 3-byte chunk decodes to "not". This reply is not marked as XML, so it succeeds as plain
    // data without a success element.
    const TCommsManagerResult data(AssembledReply("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nnot\r\n0\r\n\r\n"));
    EXPECT_TRUE(data.IsSuccess());
    EXPECT_EQ(data.GetData(), QByteArray("not"));

    // A failed send leaves the device error empty, which tells it apart from an error the device
    // reported.
    const TCommsManagerResult failed(TCommsReply(TCommsBase::SendFailed, TCommsBase::ErrorText(TCommsBase::SendFailed)));
    EXPECT_FALSE(failed.IsSuccess());
    EXPECT_EQ(failed.GetError(), QStringLiteral("Failed to send command"));
    EXPECT_TRUE(failed.GetDeviceError().isEmpty());
}

TEST(CommsManagerResult, SetResultNeverTouchesTheDeviceError)
{
    TCommsManagerResult result(AssembledReply(Page("<success value=\"0\"/><error value=\"Timed Out\"/>")));
    // A text passed with success is dropped, while an empty text passed with failure is replaced
    // by "Unknown Error", so a failure set this way still has a message.
    result.SetResult(true, QStringLiteral("ignored"));
    EXPECT_TRUE(result.IsSuccess());
    EXPECT_TRUE(result.GetError().isEmpty());
    EXPECT_EQ(result.GetDeviceError(), QStringLiteral("Timed Out"));
    result.SetResult(false, QString());
    EXPECT_EQ(result.GetError(), QStringLiteral("Unknown Error"));
    EXPECT_EQ(result.GetDeviceError(), QStringLiteral("Timed Out"));
}

TEST(CommsManagerSettings, HostAndPortSplit)
{
    // Port 26000 stands in when the port is missing, is not a number or is above 65535. Cut to 16
    // bits, 70000 would become 4464, so the range must be checked first. The host is kept in each
    // case.
    struct Case {
        const char *text;
        const char *host;
        quint16 port;
    } cases[] = {
        {"10.0.0.5:27000", "10.0.0.5", 27000},
        {"device.local", "device.local", 26000},
        {"device:notaport", "device", 26000},
        {"device:70000", "device", 26000},
    };
    for (const Case &c : cases) {
        TCommsManagerSettings settings;
        settings.SetHostAndPort(QString::fromLatin1(c.text));
        EXPECT_EQ(settings.GetHost(), QString::fromLatin1(c.host)) << c.text;
        EXPECT_EQ(settings.GetPort(), c.port) << c.text;
    }
    // The comparison covers the order of the names as well as their text.
    EXPECT_EQ(TCommsManagerSettings::GetTypeNames(),
              (QStringList{QStringLiteral("USB"), QStringLiteral("COM Port"), QStringLiteral("Ethernet")}));
}
