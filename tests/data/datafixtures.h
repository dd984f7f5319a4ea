// Fixture files of the device-record tests: device replies and log texts as
// a device sends them, kept under tests/data/fixtures/.
#pragma once

#include "tests/support/testsupport.h"

#include <QByteArray>
#include <QString>

namespace QvTest {

/** The bytes of tests/data/fixtures/<name>; the test fails on an empty file. */
inline QByteArray DataFixture(const char *name)
{
    return ReadFileBytes(QStringLiteral(QV_TEST_SOURCE_DIR "/fixtures/") + QString::fromLatin1(name));
}

} // namespace QvTest
