/*
 * Appends JSON string text to a caller's byte array. AppendJsonString copies plain ASCII directly
 * and hands everything else, as UTF-8, to AppendJsonEscaped, which copies runs of ordinary bytes
 * whole and writes an escape only where one is needed.
 */
#include "foundation/jsontext.h"

namespace Quorvel {

void AppendJsonEscaped(QByteArray &out, const char *bytes, int size)
{
    static const char kHex[] = "0123456789abcdef";
    int plain = 0; // start of the bytes not yet copied, which need no escape
    for (int i = 0; i < size; ++i) {
        const char c = bytes[i];
        const auto u = static_cast<unsigned char>(c);
        // The range test uses the unsigned value, so UTF-8 bytes from 0x80 up, negative where char
        // is signed, count as ordinary and pass through unchanged.
        if (u >= 0x20 && c != '"' && c != '\\')
            continue;
        out.append(bytes + plain, i - plain);
        plain = i + 1;
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            out += "\\u00";
            out += kHex[u >> 4];
            out += kHex[u & 0xf];
        }
    }
    out.append(bytes + plain, size - plain);
}

void AppendJsonString(QByteArray &out, const QString &text)
{
    out += '"';
    // Most values are plain ASCII that needs no escape: copied as they are,
    // without an intermediate UTF-8 copy.
    const QChar *chars = text.constData();
    const int size = text.size();
    bool plain = true;
    for (int i = 0; i < size && plain; ++i) {
        const ushort u = chars[i].unicode();
        plain = u >= 0x20 && u < 0x80 && u != '"' && u != '\\';
    }
    if (plain) {
        const int at = out.size();
        out.resize(at + size);
        char *to = out.data() + at;
        for (int i = 0; i < size; ++i)
            to[i] = char(chars[i].unicode());
    } else {
        const QByteArray utf8 = text.toUtf8();
        AppendJsonEscaped(out, utf8.constData(), utf8.size());
    }
    out += '"';
}

} // namespace Quorvel
