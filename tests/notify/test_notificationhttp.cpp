/*
 * Checks how an HTTP alert builds its body from a log record and a configured message, and how it
 * sends the request. The body tests read GetBody and need no network. The sending tests start a
 * recording server first, because the URL needs its port, then compare what arrived there with the
 * result and error text on the sending side. The last two go through the notification manager,
 * whose worker does the sending while the submitter waits or is told that the manager has stopped.
 */
#include "notify/notificationhttp.h"

#include "notify/notificationmanager.h"

#include "tests/support/httprecorder.h"
#include "tests/support/ports.h"
#include "tests/support/waituntil.h"
#include "tests/notify/reportfixtures.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QThread>
#include <QUrlQuery>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

using Quorvel::TConcentration;
using Quorvel::TLogRow;
using Quorvel::Database::TNotificationConfig;
using Quorvel::Server::TNotificationHTTP;
using namespace QvTest;

namespace {

const int kGramsPer210L = 10;

// The offset is in seconds: 36000 is ten hours, so the fixed local time 14:07:09 stands for
// 04:07:09 UTC. An empty offset leaves the record without one, and the device's zone then decides.
TLogRow Record(const QString &type, const QString &result, const QString &first = "John",
               const QString &last = "Smith", const QString &offset = "36000",
               const QString &date = "2024-05-03")
{
    return MakeLogRow({date, "14:07:09", "12345678", type, "Test Failed", result, first, last, "", "",
                       "", offset});
}

// The limit of 0.050 is what the result placeholders compare against. Without a content type no
// header is set at all, and the values go into the message unescaped.
TNotificationConfig Config(const QString &message, const QString &contentType = QString())
{
    TNotificationConfig config;
    config.SetName(QStringLiteral("alerts"));
    config.SetMessage(message);
    config.SetResultLimit(TConcentration(0.050, kGramsPer210L));
    if (!contentType.isEmpty())
        config.SetHeaders({{QStringLiteral("Content-Type"), contentType}});
    return config;
}

// Expected times are built directly in UTC, so they do not depend on the zone of the machine
// running the test. The year is fixed at 2024.
qint64 Epoch(int hour, int minute, int second, int day = 3, int month = 5)
{
    return QDateTime(QDate(2024, month, day), QTime(hour, minute, second), Qt::UTC).toSecsSinceEpoch();
}

} // namespace

TEST(NotificationHTTP, PlaceholdersAreReplacedByTheRecordsValues)
{
    struct TCase
    {
        const char *name;
        QString message;
        TLogRow row;
        QTimeZone zone;
        QString expected;
    };
    // Berlin is two hours ahead of UTC in May and one in January, so 14:07:09 becomes 12:07:09 or
    // 13:07:09. Neither matches the record's own ten hours, which shows which of the two sources
    // was used.
    const QTimeZone berlin(QByteArrayLiteral("Europe/Berlin"));
    // Replacement is a single pass from left to right: inserted text is not searched again, and a
    // name without a value stays as written, braces included. The limit itself counts as reached,
    // so 0.050 against 0.050 gives true for greater or equal and false for less.
    const TCase cases[] = {
        {"the usual template", "Serial {{DeviceSerial}} result high: {{ResultGreaterEqualBool}}",
         Record("Normal Test", "0.080"), {}, "Serial 12345678 result high: true"},
        {"names ignore case and surrounding blanks", "{{ deviceserial }}/{{RESULTLESSTHANBOOL}}",
         Record("Normal Test", "0.080"), {}, "12345678/false"},
        {"a result exactly at the limit reaches it", "{{ResultGreaterEqualBool}} {{ResultLessThanBool}}",
         Record("Formal Test", "0.050"), {}, "true false"},
        {"below the limit", "{{ResultGreaterEqualBool}} {{ResultLessThanBool}}",
         Record("Manual Test", "0.020"), {}, "false true"},
        {"unknown names stay and later ones are still replaced", "{{Nope}} {{DeviceSerial}} {{}}",
         Record("Normal Test", "0.080"), {}, "{{Nope}} 12345678 {{}}"},
        {"an unclosed placeholder leaves the rest as it is", "{{DeviceSerial}} and {{DeviceSerial",
         Record("Normal Test", "0.080"), {}, "12345678 and {{DeviceSerial"},
        {"first and last name joined and trimmed", "[{{UserID}}]", Record("Normal Test", "0.080", " Ann", "Lee "),
         {}, "[AnnLee]"},
        {"a name that looks like a placeholder is inserted literally", "{{UserID}}",
         Record("Normal Test", "0.080", "{{DeviceSerial}}", ""), {}, "{{DeviceSerial}}"},
        {"records that are not tests have no user or result values",
         "{{UserID}}|{{ResultGreaterEqualBool}}|{{DeviceSerial}}", Record("Calibration", "0.080"), {},
         "{{UserID}}|{{ResultGreaterEqualBool}}|12345678"},
        {"a result that does not read is never compared", "{{ResultLessThanBool}}",
         Record("Normal Test", "n/a"), {}, "{{ResultLessThanBool}}"},
        {"time from the record's own offset", "{{DTSecondsSinceEpochUTC}}", Record("Normal Test", "0.080"),
         berlin, QString::number(Epoch(4, 7, 9))},
        {"a record without offset takes its device's zone (summer time)", "{{DTSecondsSinceEpochUTC}}",
         Record("Normal Test", "0.080", "a", "b", ""), berlin, QString::number(Epoch(12, 7, 9))},
        {"and in winter", "{{DTSecondsSinceEpochUTC}}",
         Record("Normal Test", "0.080", "a", "b", "", "2024-01-15"), berlin,
         QString::number(Epoch(13, 7, 9, 15, 1))},
    };
    for (const TCase &c : cases) {
        SCOPED_TRACE(c.name);
        // An invalid record would make the body comparison meaningless, so the test stops here
        // first.
        ASSERT_TRUE(c.row.IsValid());
        TNotificationHTTP alert(c.row, Config(c.message), c.zone);
        EXPECT_EQ(alert.GetBody().toStdString(), c.expected.toStdString());
    }
}

TEST(NotificationHTTP, ValuesAreEscapedForTheConfiguredContentType)
{
    // A name typed on a device with a quote and a brace must not change the
    // fields the receiving service reads.
    const TLogRow row = Record("Normal Test", "0.080", "Jo\"}, \"admin\": true, {\"x", "\\Ünal\n");
    {
        // The charset parameter after the media type must not keep the JSON escaping from being
        // chosen. The placeholder for "high" stands without quotes, so its value has to parse as a
        // JSON boolean.
        const TNotificationHTTP alert(
            row, Config(QStringLiteral("{\"user\": \"{{UserID}}\", \"serial\": \"{{DeviceSerial}}\", "
                                       "\"high\": {{ResultGreaterEqualBool}}}"),
                        QStringLiteral("application/json; charset=utf-8")));
        QJsonParseError error;
        const QJsonDocument document = QJsonDocument::fromJson(alert.GetBody().toUtf8(), &error);
        ASSERT_EQ(error.error, QJsonParseError::NoError) << alert.GetBody().toStdString();
        const QJsonObject object = document.object();
        // Exactly these three keys, in the sorted order QJsonObject returns, prove that the
        // "admin" text in the name did not become a field of its own.
        EXPECT_EQ(object.keys(), QStringList({"high", "serial", "user"}));
        // The quotes and the backslash come back unchanged after parsing. The line break at the
        // end of the last name is gone because the joined name is trimmed.
        EXPECT_EQ(object.value("user").toString(), QString("Jo\"}, \"admin\": true, {\"x\\Ünal"));
        EXPECT_EQ(object.value("serial").toString(), QString("12345678"));
        EXPECT_TRUE(object.value("high").toBool());
    }
    {
        const TNotificationHTTP alert(row, Config(QStringLiteral("user={{UserID}}&serial={{DeviceSerial}}"),
                                                  QStringLiteral("application/x-www-form-urlencoded")));
        // QUrlQuery does not read a plus sign as a blank, so the blanks in the name must have been
        // percent-encoded for the decoded value to match.
        const QUrlQuery query(alert.GetBody());
        EXPECT_EQ(query.queryItems(QUrl::FullyDecoded).size(), 2);
        EXPECT_EQ(query.queryItemValue("user", QUrl::FullyDecoded),
                  QString("Jo\"}, \"admin\": true, {\"x\\Ünal"));
    }
    {
        // Other types get the value as it is.
        const TNotificationHTTP alert(row, Config(QStringLiteral("{{UserID}}"), QStringLiteral("text/plain")));
        EXPECT_EQ(alert.GetBody(), QString("Jo\"}, \"admin\": true, {\"x\\Ünal"));
    }
}

TEST(NotificationHTTP, MethodIndexChoosesTheRequest)
{
    // Indexes outside 0 to 2, negative ones included, fall back to POST, so an unexpected setting
    // still gives a usable method.
    const struct
    {
        int index;
        const char *method;
    } cases[] = {{0, "POST"}, {1, "PUT"}, {2, "GET"}, {7, "POST"}, {-1, "POST"}};
    for (const auto &c : cases)
        EXPECT_EQ(TNotificationHTTP::GetRequestMethod(c.index).toStdString(), c.method) << c.index;
}

class NotificationHTTPSend : public ::testing::Test
{
protected:
    // Url and method vary per test; the headers stay the same. The JSON content type also selects
    // the escaping of the body, and the second header shows that custom ones are passed on.
    static TNotificationConfig SendConfig(const QString &url, int method)
    {
        TNotificationConfig config = Config(QStringLiteral("{\"serial\": \"{{DeviceSerial}}\"}"));
        config.SetUrl(url);
        config.SetMethod(method);
        config.SetHeaders({{QStringLiteral("Content-Type"), QStringLiteral("application/json")},
                           {QStringLiteral("X-Api-Key"), QStringLiteral("k-123")}});
        return config;
    }

    // The error text is filled with a leftover before each send. A test that finds it empty
    // afterwards therefore proves that Send cleared it, not merely that it left it alone.
    static bool Send(const TNotificationConfig &config, QString &error, int timeoutMs = 30000)
    {
        TNotificationHTTP alert(Record("Normal Test", "0.080"), config);
        alert.SetTransferTimeout(timeoutMs);
        error = QStringLiteral("left over from the previous item");
        return alert.Send(error);
    }
};

TEST_F(NotificationHTTPSend, EachMethodReachesARealServerWithHeadersAndBody)
{
    THttpRecorder server(200);
    const QString url = QStringLiteral("http://127.0.0.1:%1/hooks/alert?x=1").arg(server.Port());
    // One server records all three requests in the order they are sent, so the position in the
    // list below identifies the method.
    for (int method : {0, 1, 2}) {
        QString error;
        EXPECT_TRUE(Send(SendConfig(url, method), error)) << error.toStdString();
        EXPECT_TRUE(error.isEmpty()) << error.toStdString();
    }
    const QList<TRecordedRequest> requests = server.Requests();
    // The loop below indexes three entries, so a missing request has to end the test here.
    ASSERT_EQ(requests.size(), 3);
    const char *methods[] = {"POST", "PUT", "GET"};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(methods[i]);
        EXPECT_EQ(requests[i].method.toStdString(), methods[i]);
        EXPECT_EQ(requests[i].path.toStdString(), "/hooks/alert?x=1");
        EXPECT_EQ(requests[i].Header("X-Api-Key").toStdString(), "k-123");
        // GET carries no body even though a message is configured; only the first two methods send
        // it.
        EXPECT_EQ(requests[i].body.toStdString(), i < 2 ? "{\"serial\": \"12345678\"}" : "");
    }
    EXPECT_EQ(requests[0].Header("Content-Type").toStdString(), "application/json");
}

TEST_F(NotificationHTTPSend, TlsServerWithATrustedCertificate)
{
    QTemporaryDir folder;
    const TestCertificate certificate = MakeTestCertificate(folder.path());
    ASSERT_FALSE(certificate.certificatePath.isEmpty());
    // This has to happen before the send, because the certificate is checked during the TLS
    // handshake. The URL names localhost since the host name takes part in that check.
    TrustInThisProcess(certificate);
    THttpRecorder server(200, &certificate);
    QString error;
    EXPECT_TRUE(Send(SendConfig(QStringLiteral("https://localhost:%1/alert").arg(server.Port()), 0), error))
        << error.toStdString();
    ASSERT_EQ(server.Requests().size(), 1);
    EXPECT_EQ(server.Requests()[0].body.toStdString(), "{\"serial\": \"12345678\"}");
}

TEST_F(NotificationHTTPSend, UntrustedCertificateFails)
{
    QTemporaryDir folder;
    const TestCertificate certificate = MakeTestCertificate(folder.path());
    ASSERT_FALSE(certificate.certificatePath.isEmpty());
    // This certificate is not registered as trusted, so the handshake fails before any HTTP
    // request is written. That is why the server's request list must stay empty.
    THttpRecorder server(200, &certificate);
    QString error;
    EXPECT_FALSE(Send(SendConfig(QStringLiteral("https://localhost:%1/alert").arg(server.Port()), 0), error));
    EXPECT_TRUE(error.startsWith("HTTP Error: ")) << error.toStdString();
    EXPECT_TRUE(server.Requests().isEmpty());
}

TEST_F(NotificationHTTPSend, FailuresEndWithAnHttpError)
{
    QString error;
    {
        THttpRecorder notFound(404);
        // The request arrives and is answered, yet a 404 status still counts as a failed send,
        // with the server's reason in the text.
        EXPECT_FALSE(Send(SendConfig(QStringLiteral("http://127.0.0.1:%1/x").arg(notFound.Port()), 0), error));
        EXPECT_TRUE(error.startsWith("HTTP Error: ")) << error.toStdString();
        EXPECT_TRUE(error.contains("Not Found")) << error.toStdString();
        EXPECT_EQ(notFound.Requests().size(), 1);
    }
    {
        const TClosedPort closed;
        EXPECT_FALSE(Send(SendConfig(QStringLiteral("http://127.0.0.1:%1/x").arg(closed.Port()), 0), error));
        EXPECT_EQ(error.toStdString(), "HTTP Error: Connection refused");
    }
    {
        // Accepts, reads the request and never answers: the transfer
        // time-out ends the wait.
        THttpRecorder silent(0);
        // The limit of 500 ms appears in the message as 0.5 s. The request is still recorded,
        // since the server read it before staying silent.
        EXPECT_FALSE(Send(SendConfig(QStringLiteral("http://127.0.0.1:%1/x").arg(silent.Port()), 0), error, 500));
        EXPECT_EQ(error.toStdString(), "HTTP Error: Operation canceled (no whole reply within 0.5 s)");
        EXPECT_EQ(silent.Requests().size(), 1);
    }
    {
        // A URL that cannot be used must come back as an ordinary failure with the same prefix,
        // not as a crash or an endless wait.
        EXPECT_FALSE(Send(SendConfig(QStringLiteral("no scheme here"), 0), error));
        EXPECT_TRUE(error.startsWith("HTTP Error: ")) << error.toStdString();
    }
}

// Qt's transfer time-out starts again with every byte, so a receiver that
// sent its head at once and then a byte of the body a second (or a chunk
// stream that never ends) held the alert, and the one notification worker
// with it, for as long as it kept sending.
TEST_F(NotificationHTTPSend, AReplyThatTricklesFailsAtTheBoundOfTheWholeExchange)
{
    // One mode announces a length and delivers the body slowly, the other keeps a chunked reply
    // open. Both must end at the same bound.
    for (int mode : {THttpRecorder::kTrickledBody, THttpRecorder::kHeldOpen}) {
        SCOPED_TRACE(mode == THttpRecorder::kTrickledBody ? "Content-Length body" : "endless chunks");
        THttpRecorder trickling(mode);
        TNotificationHTTP alert(Record("Normal Test", "0.080"),
                                SendConfig(QStringLiteral("http://127.0.0.1:%1/x").arg(trickling.Port()), 0));
        // Longer than the one-second gap between bytes, so a timer that restarts with each byte
        // would never expire. Only a bound on the whole exchange can end this send.
        alert.SetTransferTimeout(2500);
        // Polled from the test thread while the sender runs, hence atomic. The result and the text
        // are plain variables and may be read only after the join.
        std::atomic<bool> done{false};
        bool ok = true;
        QString error;
        std::thread sender([&] {
            ok = alert.Send(error);
            done = true;
        });
        // Bytes keep coming every second; only the bound ends the send (a
        // hang is ended here so that the test fails instead of hanging).
        const bool ended = WaitUntil([&] { return done.load(); }, kHangMs);
        // Abort is called from this thread while Send is still blocked on the other one; without
        // it the join below would wait for as long as the server keeps sending.
        if (!ended)
            alert.Abort();
        sender.join();
        EXPECT_TRUE(ended);
        EXPECT_FALSE(ok);
        EXPECT_EQ(error.toStdString(), "HTTP Error: Operation canceled (no whole reply within 2.5 s)");
        EXPECT_EQ(trickling.Requests().size(), 1);
    }
}

TEST_F(NotificationHTTPSend, SendsFromAThreadWithoutARunningEventLoop)
{
    // The notification worker is a pool thread that never runs exec().
    THttpRecorder server(200);
    const TNotificationConfig config =
        SendConfig(QStringLiteral("http://127.0.0.1:%1/w").arg(server.Port()), 0);
    bool ok = false;
    QString error;
    // The alert is created and sent on the same thread, and a thread made from a function does not
    // start an event loop. Send must therefore bring about its own waiting for the reply.
    std::unique_ptr<QThread> worker(QThread::create([&] {
        TNotificationHTTP alert(Record("Normal Test", "0.080"), config);
        ok = alert.Send(error);
    }));
    worker->start();
    // The wait bounds a hang and also makes sure the thread has finished writing the result and
    // the text before they are read.
    ASSERT_TRUE(worker->wait(60000));
    EXPECT_TRUE(ok) << error.toStdString();
    EXPECT_EQ(server.Requests().size(), 1);
}

TEST_F(NotificationHTTPSend, ThroughTheNotificationManager)
{
    // The worker of the manager sends it while the submitter waits.
    THttpRecorder server(200);
    THttpRecorder notFound(404);
    // The second argument is the pause after each item; 10 ms keeps the gap between the two sends
    // short.
    Quorvel::Server::TNotificationManager manager(true, std::chrono::milliseconds(10));
    QString error;
    EXPECT_TRUE(manager.SendItem(TNotificationHTTP::MakeHTTPAlert(
                                     Record("Normal Test", "0.080"),
                                     SendConfig(QStringLiteral("http://127.0.0.1:%1/m").arg(server.Port()), 0)),
                                 error))
        << error.toStdString();
    EXPECT_TRUE(error.isEmpty());
    // The same string is passed again, so the failure text of the second item has to replace the
    // empty one of the first.
    EXPECT_FALSE(manager.SendItem(TNotificationHTTP::MakeHTTPAlert(
                                      Record("Normal Test", "0.080"),
                                      SendConfig(QStringLiteral("http://127.0.0.1:%1/m").arg(notFound.Port()), 0)),
                                  error));
    EXPECT_TRUE(error.startsWith("HTTP Error: ")) << error.toStdString();
    EXPECT_EQ(server.Requests().size(), 1);
}

// A stop left the sessions waiting for a receiver that accepted and never
// answered, each alert for its whole transfer time-out, and the manager's
// end waited for the alert on the wire.
TEST_F(NotificationHTTPSend, AbandonAnswersTheWaitingSenderAndTheQueueAtOnceAndEndsTheSendOnTheWire)
{
    using Quorvel::Server::TNotificationManager;
    THttpRecorder silent(0);
    auto manager = std::make_unique<TNotificationManager>(true);
    // Each call makes a new alert, since the manager takes over the item it is given. Ten minutes
    // of time-out are far longer than the test should last.
    const auto alert = [&] {
        auto item = TNotificationHTTP::MakeHTTPAlert(
            Record("Normal Test", "0.080"), SendConfig(QStringLiteral("http://127.0.0.1:%1/x").arg(silent.Port()), 0));
        item->SetTransferTimeout(600000); // only the abandon ends the wait
        return item;
    };
    bool waitedOk = true;
    QString waitedText;
    std::thread waiter([&] { waitedOk = manager->SendItem(alert(), waitedText); });
    // The recorded request shows that the first alert is on the wire. Abandoning earlier could
    // catch it still in the queue, which is a different case.
    ASSERT_TRUE(WaitUntil([&] { return silent.Requests().size() == 1; }));
    std::mutex lock;
    QStringList queuedTexts;
    // Completions may come from another thread, so the list is guarded. A wrongly successful item
    // would show up as "sent" in the comparison.
    const auto record = [&](bool ok, QString text) {
        std::lock_guard<std::mutex> guard(lock);
        queuedTexts << (ok ? QStringLiteral("sent") : text);
    };
    // The worker is held by the unanswered alert, so this one stays queued until the abandon
    // answers it.
    manager->SendItemAsync(alert().release(), record);

    manager->Abandon();
    waiter.join();
    EXPECT_FALSE(waitedOk);
    EXPECT_EQ(waitedText, QLatin1String(TNotificationManager::kStoppedText));
    // An item submitted after the abandon is refused with the same text. The list is compared
    // without waiting, so both completions must have run by the time these calls return.
    manager->SendItemAsync(alert().release(), record);
    {
        std::lock_guard<std::mutex> guard(lock);
        const QString stopped = QLatin1String(TNotificationManager::kStoppedText);
        EXPECT_EQ(queuedTexts, QStringList({stopped, stopped}));
    }
    manager.reset(); // returns once the alert on the wire is aborted
    // Still one request: neither the queued alert nor the late one ever reached the server.
    EXPECT_EQ(silent.Requests().size(), 1);
}
