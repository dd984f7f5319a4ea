// Reply fields: reading the values of device XML replies and of JSON and key/value forms.
//
// Every datum of a device reply is an element whose attribute "value" holds
// it; the device records read those attributes through these helpers so
// that numbers, flags and texts are read the same way everywhere. The JSON
// readers never convert an out-of-range double into an integer (that is
// undefined behaviour), they give the documented fallback instead.
#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QPair>
#include <QString>
#include <QXmlStreamAttributes>
#include <QXmlStreamReader>

#include <functional>

namespace Quorvel {

/** Display form of a record: ordered (key, text) pairs. */
using TKeyValueList = QList<QPair<QString, QString>>;

namespace ReplyFields {

/** The text read as a base-10 signed 32-bit integer; 0 when it does not read. */
qint32 ToInt32(const QString &text);
/** The text read as a base-10 unsigned 32-bit integer; 0 when it does not read. */
quint32 ToUInt32(const QString &text);
/** The 32 bits of the text read as a base-10 signed or unsigned 32-bit
 *  integer ("4294967295" and "-1" give the same bits); 0 when neither reads. */
qint32 ToInt32Bits(const QString &text);
/** The text read as a base-10 unsigned 64-bit integer; 0 when it does not read. */
quint64 ToUInt64(const QString &text);

/** The attribute "value" of an element; false when it is absent. */
bool ValueAttribute(const QXmlStreamAttributes &attributes, QString &value);

/** Called with the reader at a start element and the element's "value"
 *  attribute; it may read on from there (the element's text, say). */
using TValueElementReader = std::function<void(QXmlStreamReader &reader, const QString &value)>;
/** Walks a device reply and hands every start element that carries the
 *  attribute "value" to onElement, in document order. False when the reply
 *  is not well formed; the elements before the fault have been handed on by
 *  then. With a replyName the fault is logged under that name. */
bool ForEachValueElement(const QByteArray &body, const TValueElementReader &onElement,
                         const char *replyName = nullptr);

/** A JSON member as a string; empty when missing or not a string. */
QString JsonText(const QJsonObject &object, const QString &key);
/** A JSON member as a whole number that fits 32 bits; fallback otherwise. */
qint32 JsonInt32(const QJsonObject &object, const QString &key, qint32 fallback = 0);
/** A JSON member as a boolean; false otherwise. */
bool JsonBool(const QJsonObject &object, const QString &key);
/** A JSON number converted to an unsigned 64-bit integer: negatives and
 *  non-numbers give 0, values at or above 2^64 give the largest value. */
quint64 JsonUInt64(const QJsonObject &object, const QString &key);

} // namespace ReplyFields
} // namespace Quorvel
