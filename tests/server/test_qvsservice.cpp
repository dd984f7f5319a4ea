// The server program's message handler and command-line reading: decoder
// warnings about corrupt JPEG data are dropped on any thread and mark that
// thread's photo as damaged; other messages come out as whole lines even when
// many threads write at once.
#include "server/qvsservice.h"
#include "foundation/qtutils.h"
#include "tests/support/testimages.h"

#include <QDebug>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <thread>
#include <unistd.h>
#include <vector>

using Quorvel::Server::TQVSService;

namespace {

// Sends standard output to a file for the life of the object.
class TStdoutToFile
{
public:
    // Standard output is redirected at descriptor level, so the text is caught however the handler
    // writes it to descriptor 1.
    explicit TStdoutToFile(const QString &path)
    {
        // Text still buffered from before goes to the old output here; without the flush it would
        // land in the file and be read as the handler's.
        std::fflush(stdout);
        m_saved = ::dup(STDOUT_FILENO);
        FILE *f = std::fopen(QFile::encodeName(path).constData(), "w");
        ::dup2(::fileno(f), STDOUT_FILENO);
        // Descriptor 1 now refers to the same open file, so closing this stream leaves the
        // redirection working.
        std::fclose(f);
    }
    ~TStdoutToFile()
    {
        // The flush must come before descriptor 1 is put back, or the last buffered lines would
        // miss the file.
        std::fflush(stdout);
        ::dup2(m_saved, STDOUT_FILENO);
        ::close(m_saved);
    }

private:
    int m_saved;
};

} // namespace

TEST(ServerMessageHandler, DropsCorruptJpegWarningsOnEveryThreadAndPrintsWholeLines)
{
    QTemporaryDir dir;
    const QString outPath = dir.filePath("stdout.txt");
    const QByteArray corrupt = QvTest::MakeCorruptJpeg();
    const QByteArray sound = QvTest::MakeJpeg();
    std::atomic<int> corruptAccepted{0}, soundRefused{0};
    // The handler is process-wide, so the former one is kept and put back before the checks.
    const QtMessageHandler previous = qInstallMessageHandler(Quorvel::Server::MessageHandler);
    {
        // The inner block ends the redirection, and with it flushes the file, before the file is
        // read below.
        TStdoutToFile redirect(outPath);
        std::vector<std::thread> threads;
        for (int t = 0; t < 6; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < 40; ++i) {
                    // Without noquote the text would begin with a quotation mark and fail the
                    // "thread " test below.
                    qDebug().noquote() << QStringLiteral("thread %1 line %2 ").arg(t).arg(i) + QString(60, 'x');
                    // True for i = 0, 10, 20 and 30, so each thread decodes both images four times
                    // amid its printing.
                    if (i % 10 == 0) {
                        // Both counters count wrong answers: a damage mark missed on this thread,
                        // or one left over from the corrupt image before the sound one.
                        corruptAccepted += Quorvel::IsValidImageData(corrupt) ? 1 : 0;
                        soundRefused += Quorvel::IsValidImageData(sound) ? 0 : 1;
                    }
                }
            });
        }
        for (std::thread &th : threads)
            th.join();
        qWarning("corrupt jpeg data: lower case is dropped too");
        qWarning("Photo 3: Corrupt JPEG data later in the text is printed");
    }
    qInstallMessageHandler(previous);

    EXPECT_EQ(corruptAccepted, 0);
    EXPECT_EQ(soundRefused, 0);
    QFile out(outPath);
    ASSERT_TRUE(out.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = out.readAll().split('\n');
    int threadLines = 0;
    for (const QByteArray &line : lines) {
        // The newline that ends the last message leaves an empty piece after the split.
        if (line.isEmpty())
            continue;
        EXPECT_FALSE(line.startsWith("Corrupt") || line.startsWith("corrupt")) << line.constData();
        if (line.startsWith("thread ")) {
            ++threadLines;
            // A line cut into by another thread would not end in its full run of 60 letters.
            EXPECT_TRUE(line.endsWith(QByteArray(60, 'x'))) << line.constData();
        }
    }
    // Six threads times 40 messages; a lost or joined line would lower the count.
    EXPECT_EQ(threadLines, 240);
    EXPECT_TRUE(lines.contains("Photo 3: Corrupt JPEG data later in the text is printed"));
}

TEST(ServerCommandLine, OnlyTheExactConsoleSwitchesMarkAConsoleRun)
{
    const struct
    {
        QStringList arguments;
        bool service;
    } cases[] = {
        {{"QuorvelServer"}, true},
        {{"QuorvelServer", "-e"}, false},
        {{"QuorvelServer", "-exec"}, false},
        {{"QuorvelServer", "-EXEC"}, true}, // counts as a service start for the recovery actions
        {{"QuorvelServer", "-E"}, true},
    };
    for (const auto &c : cases)
        EXPECT_EQ(TQVSService::IsServiceCommandLine(c.arguments), c.service) << c.arguments.join(' ').toStdString();
}
