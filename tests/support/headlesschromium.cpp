/*
 * Runs headless Chromium, and Python scripts that need answers from the test, as child processes.
 * The Chromium checks share one path: a temporary profile and common switches, then the check's
 * own switches with the page's address last, then a run to the browser's end. Success is judged by
 * what the run left behind, a PNG file or the dumped DOM, and not by the exit code alone. Failures
 * return false with a text in *error, which must not be null. Scripts take another path: their
 * process stays under watch while request files are served between reads of its output.
 */
#include "tests/support/headlesschromium.h"

#include "tests/support/runprogram.h"
#include "tests/support/testsupport.h"
#include "tests/support/waituntil.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QUrl>

namespace QvTest {

namespace {


// Only the folder's path goes into the switches, so the caller must keep the profile object alive
// until Chromium has ended: its destructor removes the folder.
QStringList BaseArguments(const QTemporaryDir &profile)
{
    return {QStringLiteral("--headless"),
            QStringLiteral("--no-sandbox"),
            QStringLiteral("--disable-gpu"),
            QStringLiteral("--disable-quic"),
            QStringLiteral("--no-first-run"),
            QStringLiteral("--disable-background-networking"),
            QStringLiteral("--disable-component-update"),
            QStringLiteral("--disable-sync"),
            QStringLiteral("--hide-scrollbars"),
            QStringLiteral("--user-data-dir=") + profile.path(),
            // Lets the load event and the images finish before the page is read.
            QStringLiteral("--virtual-time-budget=5000")};
}

bool RunChromium(const QStringList &arguments, QByteArray *output, QString *error)
{
    const QString chromium = ChromiumPath();
    if (chromium.isEmpty()) {
        *error = QStringLiteral("chromium is not installed");
        return false;
    }
    const int code = RunProgram(chromium, arguments, output, kHangMs);
    // Only the last 2000 bytes of output go into the message: of 5000 bytes, the first 3000 are
    // dropped.
    if (code != 0) {
        *error = QStringLiteral("chromium ended with %1: %2")
                     .arg(code)
                     .arg(QString::fromLocal8Bit(output->right(2000)));
        return false;
    }
    return true;
}

} // namespace

QString ChromiumPath()
{
    // The order decides when both exist; a file that is there but not executable is passed over.
    for (const char *candidate : {"/usr/bin/chromium", "/usr/bin/chromium-browser"}) {
        if (QFileInfo(QString::fromLatin1(candidate)).isExecutable())
            return QString::fromLatin1(candidate);
    }
    return QString();
}

QString TestOutputFolder(const QString &suite)
{
    const QString folder = QStringLiteral(QV_BINARY_ROOT "/test-output/") + suite;
    QDir().mkpath(folder);
    return folder;
}

bool ChromiumScreenshot(const QString &htmlFile, const QString &pngFile, int width, int height,
                        QString *error)
{
    // The path is made absolute first, because a file URL has no working directory to resolve a
    // relative one against.
    return ChromiumScreenshotUrl(QUrl::fromLocalFile(QFileInfo(htmlFile).absoluteFilePath()).toString(),
                                 pngFile, width, height, error);
}

bool ChromiumScreenshotUrl(const QString &url, const QString &pngFile, int width, int height,
                           QString *error)
{
    QTemporaryDir profile;
    // An image left by an earlier run would otherwise pass the size check below.
    QFile::remove(pngFile);
    QStringList arguments = BaseArguments(profile);
    arguments << QStringLiteral("--screenshot=") + QFileInfo(pngFile).absoluteFilePath()
              << QStringLiteral("--window-size=%1,%2").arg(width).arg(height) << url;
    QByteArray output;
    if (!RunChromium(arguments, &output, error))
        return false;
    // The size is 0 for a missing file as well as an empty one, so this catches both even after
    // exit code 0.
    if (QFileInfo(pngFile).size() <= 0) {
        *error = QStringLiteral("chromium wrote no screenshot: ") + QString::fromLocal8Bit(output);
        return false;
    }
    return true;
}

bool ChromiumCountImages(const QString &htmlFile, int *total, int *broken, QString *error)
{
    // A copy of the page with a script that records the image count on the
    // body once everything has loaded; the DOM dump then carries it.
    QByteArray page = ReadFileBytes(htmlFile);
    if (page.isEmpty()) {
        *error = QStringLiteral("cannot read ") + htmlFile;
        return false;
    }
    // An image that failed to load can still be complete, hence the width test. Three images with
    // one failed give "3:1", a page without images "0:0".
    static const QByteArray probe =
        "<script>window.addEventListener('load', function () {"
        " var total = 0, broken = 0;"
        " for (const image of document.images) {"
        "  total++; if (!(image.complete && image.naturalWidth > 0)) broken++; }"
        " document.body.setAttribute('data-image-count', total + ':' + broken); });</script>";
    // The last closing tag is taken, as the text may also occur earlier, in a script for instance.
    // Without one the probe goes at the end of the page.
    const int end = page.lastIndexOf("</body>");
    page.insert(end >= 0 ? end : page.size(), probe);
    // The copy lies beside the original so that relative image addresses still resolve: page.html
    // becomes .probe-page.html.
    const QString probeFile = QFileInfo(htmlFile).absolutePath() + QStringLiteral("/.probe-")
                              + QFileInfo(htmlFile).fileName();
    if (!WriteFileBytes(probeFile, page)) {
        *error = QStringLiteral("cannot write ") + probeFile;
        return false;
    }

    QTemporaryDir profile;
    QStringList arguments = BaseArguments(profile);
    arguments << QStringLiteral("--dump-dom") << QUrl::fromLocalFile(probeFile).toString();
    QByteArray output;
    const bool ran = RunChromium(arguments, &output, error);
    // Removed before the result is looked at, so a failed run leaves no copy behind either.
    QFile::remove(probeFile);
    if (!ran)
        return false;
    // The dump also holds the probe's source, but there no equals sign and digits follow the
    // attribute's name, so it cannot match.
    const QRegularExpressionMatch match =
        QRegularExpression(QStringLiteral("data-image-count=\"(\\d+):(\\d+)\""))
            .match(QString::fromUtf8(output));
    if (!match.hasMatch()) {
        *error = QStringLiteral("the page reported no image count");
        return false;
    }
    *total = match.captured(1).toInt();
    *broken = match.captured(2).toInt();
    return true;
}

QByteArray RunBrowserScript(const QStringList &arguments, const QString &handshakeFolder,
                            const std::map<QString, std::function<void()>> &handlers, int quietMs,
                            int *exitCode)
{
    QProcess script;
    script.setProcessChannelMode(QProcess::MergedChannels);
    script.start(QStringLiteral("/usr/bin/python3"), arguments);
    if (!script.waitForStarted(kDefaultWaitMs)) {
        *exitCode = -1;
        return QByteArrayLiteral("python3 did not start");
    }
    // The script prints a line for each check it passes: the limit counts
    // from its last sign of progress, so a slow machine never reaches it.
    QByteArray output;
    // One step of progress: output read, or a request of the script's
    // answered. False while it shows none.
    auto progressed = [&] {
        bool any = false;
        // Waits at most 5 ms, and lets QProcess take in output that has arrived.
        script.waitForFinished(5);
        const QByteArray more = script.readAll();
        if (!more.isEmpty()) {
            output += more;
            any = true;
        }
        for (const auto &handler : handlers) {
            const QString request = handshakeFolder + QLatin1Char('/') + handler.first;
            if (QFile::exists(request) && !QFile::exists(request + QStringLiteral(".done"))) {
                // The handler runs before the .done file appears, so a script that sees the file
                // can rely on the handler's work. The same file keeps the next pass from answering
                // again.
                handler.second();
                WriteFileBytes(request + QStringLiteral(".done"), QByteArray());
                any = true;
            }
        }
        return any;
    };
    // Each round of progress starts a new wait of quietMs: with 30000, a script that prints every
    // 20 seconds may run for minutes.
    while (script.state() != QProcess::NotRunning
           && WaitUntil([&] { return progressed() || script.state() == QProcess::NotRunning; }, quietMs)) {
    }
    // Read before the kill, after which a stopped script would look like one that ended by itself.
    const bool ended = script.state() == QProcess::NotRunning;
    if (!ended) {
        script.kill();
        script.waitForFinished(5000);
    }
    *exitCode = ended ? script.exitCode() : -1;
    output += script.readAll();
    if (!ended)
        output += "\n(stopped: no progress for " + QByteArray::number(quietMs) + " ms)";
    return output;
}

} // namespace QvTest
