// The SMTP client against Python's smtplib: 100 messages with three 50 KB
// attachments each, every message over its own connection with STARTTLS and
// AUTH LOGIN, to the same aiosmtpd server in the same run. The two senders
// take turns for several samples; prints the median messages per second of
// each and our time as a multiple of smtplib's. The notification queue's
// fixed pause is not part of this: the client is called directly.
#include "bench/benchsupport.h"
#include "foundation/ctoolkit/netif.h"
#include "foundation/qtnetops.h"
#include "notify/smtpclient.h"
#include "tests/support/smtptestserver.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#ifndef QV_SOURCE_ROOT
#error "QV_SOURCE_ROOT must name the source tree"
#endif

namespace {

// Both senders take this count, SendOurs as its loop bound and the Python script as --count, and
// the printed rates divide by it, so the two sides do the same work.
constexpr int kMessages = 100;
constexpr int kAttachmentSize = 50 * 1024;
// Odd, so that Median has a true middle value: with 5 samples it picks index 2, the third
// smallest.
constexpr int kSamples = 5;
const char kUser[] = "server@example.com";
const char kPassword[] = "Quillon5738";

// Builds the three payloads from a fixed pattern, so every run sends the same bytes. Because 7 is
// odd, the pattern passes through all 256 byte values before it repeats; for k = 1 and i = 40 the
// byte is 281 & 0xFF = 25.
std::vector<QByteArray> MakeAttachments()
{
    std::vector<QByteArray> attachments;
    for (int k = 0; k < 3; ++k) {
        // The buffer may start uninitialized because the loop below writes every byte of it.
        QByteArray data(kAttachmentSize, Qt::Uninitialized);
        for (int i = 0; i < kAttachmentSize; ++i)
            data[i] = static_cast<char>((i * 7 + k) & 0xFF);
        attachments.push_back(data);
    }
    return attachments;
}

// Body callback that SendOurs hands to SMTP_InitSession; it produces the text in 20 separate
// writes.
int WriteBody(TQK_EmailInfo *info, void *)
{
    for (int i = 0; i < 20; ++i)
        SMTP_WriteBody(info, "Status report of the Quorvel server.\n");
    return 1;
}

// Seconds for kMessages sends with our client; negative when one failed.
double SendOurs(quint16 port, const std::vector<QByteArray> &attachmentData)
{
    TQK_EmailMessage message;
    SMTP_InitMessage(&message);
    SMTP_SetServerHost(&message, "localhost");
    SMTP_SetServerPort(&message, port);
    SMTP_SetFrom(&message, "server@example.com");
    SMTP_AddRecipient(&message, "ops@example.com");
    SMTP_SetSubject(&message, "Quorvel Server Status Report");
    SMTP_SetSecurity(&message, TQK_SMTP_STARTTLS);
    SMTP_SetAuthenticate(&message, 1);
    SMTP_SetUserName(&message, kUser);
    SMTP_SetPassword(&message, kPassword);
    // Static, so the list outlives the call and still holds the previous sample's entries on the
    // next one. Without the clear below, the second sample would add its three attachments to the
    // first three.
    static TQK_EmailAttachments attachments;
    SMTP_ClearAttachments(&attachments);
    for (size_t k = 0; k < attachmentData.size(); ++k)
        SMTP_AddMemoryAttachment(&attachments, ("attachment-" + std::to_string(k) + ".bin").c_str(),
                                 reinterpret_cast<const uint8_t *>(attachmentData[k].constData()),
                                 static_cast<uint32_t>(attachmentData[k].size()));
    QElapsedTimer timer;
    // Started after the message and attachment list are set up, so the time covers only the
    // per-message work: socket, session, send and teardown.
    timer.start();
    for (int i = 0; i < kMessages; ++i) {
        // A new handle in each pass is what gives every message its own connection.
        TQK_NetHandle *socket = nullptr;
        if (!NetIf_Create(&socket, 1))
            return -1;
        TQK_EmailSession session;
        SMTP_InitSession(&session, &message, socket, 10000, &attachments, WriteBody, nullptr);
        // Set after SMTP_InitSession, since the session is an uninitialized local until then.
        session.flags = TQK_SMTP_CHECK_CODES;
        const TQK_DateTime date{2021, 3, 5, 14, 7, 9};
        SMTP_SetDate(&session, &date, 0, true);
        const bool ok = SMTP_Send(&session);
        // The result is kept in ok first, so the socket is released on the failure path too.
        NetIf_Destroy(socket);
        if (!ok) {
            std::fprintf(stderr, "send failed: %s (%s)\n", SMTP_ResultText(session.result), session.replyBuffer);
            return -1;
        }
    }
    return timer.nsecsElapsed() / 1e9;
}

// Seconds smtplib reports for the same sends; negative on failure.
double SendPython(quint16 port, const QString &cafile, const QString &passwordFile)
{
    QProcess python;
    // Only the script's error output is forwarded to the console; its standard output stays
    // captured because the seconds are parsed from it below.
    python.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    python.start(QStringLiteral("/usr/bin/python3"),
                 {QStringLiteral(QV_SOURCE_ROOT "/tools/smtpserver/smtplib_send.py"), "--port",
                  QString::number(port), "--count", QString::number(kMessages), "--cafile", cafile, "--user",
                  QString::fromLatin1(kUser), "--password-file", passwordFile, "--attachment-size",
                  QString::number(kAttachmentSize)});
    // Waits up to ten minutes. A script that cannot be started, runs out of time or exits with a
    // nonzero code gives -1.
    if (!python.waitForFinished(600000) || python.exitCode() != 0)
        return -1;
    bool ok = false;
    // The figure is the script's own, not timed here; empty or non-numeric output leaves ok false
    // and becomes -1.
    const double seconds = python.readAllStandardOutput().trimmed().toDouble(&ok);
    return ok ? seconds : -1;
}

// Sorts its own copy, so the caller's samples keep their order. The list must not be empty; an
// even count would give the upper of the two middle values.
double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    Quorvel::InstallQtNetOps();
    QvTest::TLocalhostCertificate certificate;
    QString error;
    if (!certificate.Make(&error)) {
        std::fprintf(stderr, "certificate: %s\n", qPrintable(error));
        return 1;
    }
    // Covers our client, which runs in this process; smtplib runs in another one and gets the
    // certificate's path through --cafile.
    certificate.TrustInThisProcess();
    QvTest::TSmtpTestServer server;
    QvTest::TSmtpTestServer::Options options;
    options.mode = QvTest::TSmtpTestServer::Mode::StartTls;
    options.certificate = &certificate;
    options.user = QString::fromLatin1(kUser);
    options.password = kPassword;
    options.countOnly = true;
    if (!server.Start(QStringLiteral(QV_SOURCE_ROOT), options, &error)) {
        std::fprintf(stderr, "server: %s\n", qPrintable(error));
        return 1;
    }
    // Removed with its contents when main returns, so the password file exists for all samples.
    QTemporaryDir scratch;
    const QString passwordFile = scratch.filePath(QStringLiteral("password"));
    QFile file(passwordFile);
    if (!file.open(QIODevice::WriteOnly) || file.write(kPassword) < 0)
        return 1;
    // Closing flushes the buffered bytes, so the script finds the whole password when it opens the
    // file.
    file.close();

    // Made once, outside both timings, and shared by all of our samples.
    const std::vector<QByteArray> attachments = MakeAttachments();
    std::vector<double> ours, python;
    for (int sample = 0; sample < kSamples; ++sample) {
        // Alternated: ours first in even samples, smtplib first in odd ones.
        double a = 0, b = 0;
        if (sample % 2 == 0) {
            a = SendOurs(server.Port(), attachments);
            b = SendPython(server.Port(), certificate.CertificatePath(), passwordFile);
        } else {
            b = SendPython(server.Port(), certificate.CertificatePath(), passwordFile);
            a = SendOurs(server.Port(), attachments);
        }
        // Catches the -1 of a failed sender and also a zero time, which the rates below could not
        // divide by. One bad sample ends the run, so the medians rest on complete pairs.
        if (a <= 0 || b <= 0) {
            std::fprintf(stderr, "sample %d failed\n", sample);
            return 1;
        }
        std::printf("sample %d: ours %.3f s, smtplib %.3f s\n", sample + 1, a, b);
        ours.push_back(a);
        python.push_back(b);
    }
    const double oursMedian = Median(ours);
    const double pythonMedian = Median(python);
    std::printf("SMTP STARTTLS, %d messages with 3 x %d KB attachments (median of %d)\n", kMessages,
                kAttachmentSize / 1024, kSamples);
    // The rate comes from the median time: a median of 4 s for 100 messages prints 25.0.
    std::printf("ours:    %.1f messages/s\n", kMessages / oursMedian);
    std::printf("smtplib: %.1f messages/s\n", kMessages / pythonMedian);
    QvBench::PrintRatio("smtp send time (s), ours / smtplib", ours, python);
    // A complete run asks for 5 samples x 2 senders x 100 = 1000 messages, the number to compare
    // this count with.
    std::printf("server counted %d messages\n", server.Count());
    return 0;
}
