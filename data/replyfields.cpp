// Reply fields: reading the values of device XML replies and of JSON and key/value forms.
#include "data/replyfields.h"

#include <QJsonValue>
#include <QtDebug>

#include <cmath>

namespace Quorvel {
namespace ReplyFields {

// Turns the text of device replies and the members of JSON objects into plain values, giving a
// fallback where a value does not read. ForEachValueElement streams the XML and passes each
// "value" text to a callback, which can convert it with the text readers. Those return 0 for
// unreadable text, so their callers cannot tell it from a real 0. The JSON readers test a member's
// type before converting it.
qint32 ToInt32(const QString &text)
{
    bool ok = false;
    const int value = text.toInt(&ok, 10);
    return ok ? value : 0;
}

quint32 ToUInt32(const QString &text)
{
    bool ok = false;
    const uint value = text.toUInt(&ok, 10);
    return ok ? value : 0u;
}

qint32 ToInt32Bits(const QString &text)
{
    bool ok = false;
    const int value = text.toInt(&ok, 10);
    if (ok)
        return value;
    // Reached when the signed read fails: "4294967295" reads here as 0xFFFFFFFF and becomes -1.
    const uint bits = text.toUInt(&ok, 10);
    return ok ? qint32(bits) : 0;
}

quint64 ToUInt64(const QString &text)
{
    bool ok = false;
    const qulonglong value = text.toULongLong(&ok, 10);
    return ok ? value : 0u;
}

bool ValueAttribute(const QXmlStreamAttributes &attributes, QString &value)
{
    if (!attributes.hasAttribute(QStringLiteral("value")))
        return false;
    value = attributes.value(QStringLiteral("value")).toString();
    return true;
}

bool ForEachValueElement(const QByteArray &body, const TValueElementReader &onElement,
                         const char *replyName)
{
    QXmlStreamReader reader(body);
    while (!reader.atEnd()) {
        const QXmlStreamReader::TokenType token = reader.readNext();
        if (token == QXmlStreamReader::Invalid) {
            if (replyName)
                qDebug().noquote() << "Error Reading element: " + reader.name().toString();
            // An error makes atEnd() true, so this ends the loop and hasError() below settles the
            // result.
            continue;
        }
        QString value;
        // The callback shares this reader: whatever it reads past is not offered again by the
        // loop.
        if (token == QXmlStreamReader::StartElement && ValueAttribute(reader.attributes(), value))
            onElement(reader, value);
    }
    if (!reader.hasError())
        return true;
    if (replyName)
        qDebug("Error Reading %s", replyName);
    return false;
}

QString JsonText(const QJsonObject &object, const QString &key)
{
    const QJsonValue value = object.value(key);
    return value.isString() ? value.toString() : QString();
}

qint32 JsonInt32(const QJsonObject &object, const QString &key, qint32 fallback)
{
    const QJsonValue value = object.value(key);
    if (!value.isDouble())
        return fallback;
    const double d = value.toDouble();
    // Tested before the cast: 3.0 gives 3, while 2.5 fails the floor test and 2147483648 the upper
    // bound.
    if (!std::isfinite(d) || std::floor(d) != d || d < -2147483648.0 || d > 2147483647.0)
        return fallback;
    return qint32(d);
}

bool JsonBool(const QJsonObject &object, const QString &key)
{
    const QJsonValue value = object.value(key);
    return value.isBool() && value.toBool();
}

quint64 JsonUInt64(const QJsonObject &object, const QString &key)
{
    const QJsonValue value = object.value(key);
    if (!value.isDouble())
        return 0;
    const double d = value.toDouble();
    if (!(d > 0.0))  // negatives and NaN
        return 0;
    // 2^64 is exact as a double but the largest quint64 is not, hence the comparison with >=.
    // Smaller fractions are cut, so 2.9 gives 2.
    if (d >= 18446744073709551616.0)
        return ~quint64(0);
    return quint64(d);
}

} // namespace ReplyFields
} // namespace Quorvel
