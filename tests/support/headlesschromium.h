// Headless Chromium for tests that look at pages: a screenshot of a local
// HTML file, and a check that every image of the page loaded. Each run gets
// a fresh profile folder and no network services of the browser itself.
#pragma once

#include <QString>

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

} // namespace QvTest
