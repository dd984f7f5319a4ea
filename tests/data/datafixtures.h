// Fixture files of the device-record tests: device replies and log texts as
// a device sends them, kept under tests/data/fixtures/.
#pragma once

#include "tests/support/testsupport.h"

#include <QByteArray>
#include <QJsonDocument>
#include <QString>
#include <QStringList>

#include <string>
#include <utility>

namespace QvTest {

/** The bytes of tests/data/fixtures/<name>; the test fails on an empty file. */
inline QByteArray DataFixture(const char *name)
{
    return ReadFileBytes(QStringLiteral(QV_TEST_SOURCE_DIR "/fixtures/") + QString::fromLatin1(name));
}

/** A device record's stored JSON text (compact) and its display list as
 *  "key=text" pairs joined by blanks, for comparing to the byte. */
template <typename TRecord>
std::pair<std::string, std::string> StoredForms(const TRecord &record)
{
    QStringList pairs;
    for (const auto &pair : record.ToKeyValueList())
        pairs << pair.first + QLatin1Char('=') + pair.second;
    return {QJsonDocument(record.ToJson()).toJson(QJsonDocument::Compact).toStdString(),
            pairs.join(QLatin1Char(' ')).toStdString()};
}

} // namespace QvTest
