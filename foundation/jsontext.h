// JSON text written directly, byte for byte as Qt's JSON writer writes it,
// for replies built without a QJsonDocument.
#pragma once

#include <QByteArray>
#include <QString>

namespace Quorvel {

/** Appends the bytes of a JSON string's content (UTF-8, without the
 *  quotes), escaped as Qt's writer escapes them. */
void AppendJsonEscaped(QByteArray &out, const char *bytes, int size);
/** Appends text as a JSON string: quotes and escapes as Qt's writer. */
void AppendJsonString(QByteArray &out, const QString &text);

} // namespace Quorvel
