// Real JPEG photos for tests, and the corrupt-JPEG message handler that the
// server installs: the image check relies on it to hear the decoder's
// warnings. Header-only, so only suites that link the foundation use it.
#pragma once

#include "foundation/qtutils.h"

#include <QBuffer>
#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QPainter>
#include <QtGlobal>

#include <mutex>

namespace QvTest {

/** Installs, once per process, a message handler that does what the
 *  server's does with decoder warnings: a message beginning "Corrupt JPEG
 *  data" (case ignored) marks the calling thread and is dropped; every other
 *  message goes on to the handler that was installed before. */
inline void InstallCorruptJpegHandler()
{
    static QtMessageHandler previous = nullptr;
    static std::once_flag once;
    std::call_once(once, [] {
        previous = qInstallMessageHandler(
            [](QtMsgType type, const QMessageLogContext &context, const QString &message) {
                if (Quorvel::IsCorruptJpegMessage(message)) {
                    Quorvel::SetCorruptJpegSeen();
                    return;
                }
                if (previous)
                    previous(type, context, message);
            });
    });
}

/** A real JPEG of the given size with a little structure in it. */
inline QByteArray MakeJpeg(int width = 64, int height = 48, QColor colour = QColor(200, 40, 40))
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(colour);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; x += 3)
            image.setPixel(x, y, qRgb((x * 7) & 255, (y * 5) & 255, (x + y) & 255));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPG", 90);
    return bytes;
}

/** The JPEG with extra bytes before its final FF D9 marker: the decoder
 *  still gives an image but warns "Corrupt JPEG data: N extraneous bytes
 *  before marker 0xd9". The entropy decoder reads a few bytes ahead, so
 *  fewer than about 8 extra bytes go unnoticed. */
inline QByteArray MakeCorruptJpeg(int extraBytes = 16)
{
    QByteArray bytes = MakeJpeg();
    const int end = bytes.lastIndexOf(QByteArray("\xFF\xD9", 2));
    bytes.insert(end, QByteArray(extraBytes, '\x11'));
    return bytes;
}

/** The JPEG cut in the middle of its data. */
inline QByteArray MakeTruncatedJpeg()
{
    const QByteArray bytes = MakeJpeg();
    return bytes.left(bytes.size() * 2 / 3);
}

} // namespace QvTest
