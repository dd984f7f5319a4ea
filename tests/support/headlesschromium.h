// Headless Chromium for tests that look at pages: a screenshot of a local
// HTML file, and a check that every image of the page loaded. Each run gets
// a fresh profile folder and no network services of the browser itself.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>
#include <map>

namespace QvTest {

/** Debian's chromium, or an empty text when it is not installed. */
QString ChromiumPath();

/** Where a test saves what people should look at: <build>/test-output/<suite>/,
 *  created on demand. */
QString TestOutputFolder(const QString &suite);

/** Saves a PNG screenshot of the HTML file at the window size. False with
 *  *error set when Chromium fails or writes no image. */
bool ChromiumScreenshot(const QString &htmlFile, const QString &pngFile, int width, int height,
                        QString *error);

/** The same for the page at url, loaded from a server (the caller keeps
 *  the server answering while this runs, e.g. from another thread). */
bool ChromiumScreenshotUrl(const QString &url, const QString &pngFile, int width, int height,
                           QString *error);

/** Loads the HTML file and counts its images after the load event:
 *  *total images, *broken of them without decoded pixels. False with *error
 *  set when the page could not be examined. */
bool ChromiumCountImages(const QString &htmlFile, int *total, int *broken, QString *error);

/** Runs a browser-driving script with /usr/bin/python3 until it ends or
 *  shows no progress (no output, no request file) for quietMs (then it is
 *  killed), turning the event loop meanwhile. The script waits for each
 *  state it checks with a limit of its own, far below quietMs.
 *  Each request file <name> the script writes into handshakeFolder is
 *  answered once: its handler runs, then "<name>.done" is written. Returns
 *  the script's output; *exitCode gets its exit code (-1 when it did not end). */
QByteArray RunBrowserScript(const QStringList &arguments, const QString &handshakeFolder,
                            const std::map<QString, std::function<void()>> &handlers, int quietMs,
                            int *exitCode);

} // namespace QvTest
