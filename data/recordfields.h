// Record fields: a device record's table of members, each with its reply element, JSON key and display-list key, and the walks that read and write every form through it.
//
// The status and diagnostics records each keep one table, in display-list
// order, and read and write their JSON, reply and display-list forms by
// walking it, so a member is named once and converted the same way in every
// form. Members that need a conversion of their own (the device clock, the
// 64-bit flag words) stay out of the table and are handled by the record.
// Plain functions over plain values; a table is built once and only read.
#pragma once

#include "data/replyfields.h"

#include <QByteArray>
#include <QJsonObject>
#include <QLatin1String>
#include <QString>
#include <QStringRef>
#include <QXmlStreamReader>

#include <vector>

namespace Quorvel {
namespace RecordFields {

enum class eKind {
    Text,        // a QString member
    Int,         // an int member, written signed
    UnsignedInt, // an int member holding 32 bits: listed unsigned, the list may give either form
    Flag         // a bool member: "1" in a reply, any non-zero number in the list
};

template <typename TRecord>
struct TField
{
    TField(const char *element, const char *jsonKey, const char *listKey, QString TRecord::*member)
        : element(element), jsonKey(jsonKey), listKey(listKey), kind(eKind::Text), text(member)
    {
    }
    TField(const char *element, const char *jsonKey, const char *listKey, int TRecord::*member,
           eKind numberKind = eKind::Int)
        : element(element), jsonKey(jsonKey), listKey(listKey), kind(numberKind), number(member)
    {
    }
    TField(const char *element, const char *jsonKey, const char *listKey, bool TRecord::*member)
        : element(element), jsonKey(jsonKey), listKey(listKey), kind(eKind::Flag), flag(member)
    {
    }

    const char *element; // name in the device reply
    const char *jsonKey;
    const char *listKey; // null: not in the display list
    eKind kind;
    QString TRecord::*text = nullptr;
    int TRecord::*number = nullptr;
    bool TRecord::*flag = nullptr;
};

template <typename TRecord>
using TTable = std::vector<TField<TRecord>>;

/** Every member of the table into the object (numbers as JSON numbers). */
template <typename TRecord>
void WriteJson(const TRecord &record, const TTable<TRecord> &fields, QJsonObject &object)
{
    for (const TField<TRecord> &f : fields) {
        const QString key = QLatin1String(f.jsonKey);
        switch (f.kind) {
        case eKind::Text: object.insert(key, record.*f.text); break;
        case eKind::Int:
        case eKind::UnsignedInt: object.insert(key, record.*f.number); break;
        case eKind::Flag: object.insert(key, record.*f.flag); break;
        }
    }
}

/** Every member of the table from the object; a missing or mistyped member
 *  gives the empty text, 0 or false. */
template <typename TRecord>
void ReadJson(TRecord &record, const TTable<TRecord> &fields, const QJsonObject &object)
{
    for (const TField<TRecord> &f : fields) {
        const QString key = QLatin1String(f.jsonKey);
        switch (f.kind) {
        case eKind::Text: record.*f.text = ReplyFields::JsonText(object, key); break;
        case eKind::Int:
        case eKind::UnsignedInt: record.*f.number = ReplyFields::JsonInt32(object, key); break;
        case eKind::Flag: record.*f.flag = ReplyFields::JsonBool(object, key); break;
        }
    }
}

/** The member of the reply element with this name takes the element's
 *  value; false when no member has that element. */
template <typename TRecord>
bool ReadReplyElement(TRecord &record, const TTable<TRecord> &fields, const QStringRef &name,
                      const QString &value)
{
    for (const TField<TRecord> &f : fields) {
        if (name != QLatin1String(f.element))
            continue;
        switch (f.kind) {
        case eKind::Text: record.*f.text = value; break;
        case eKind::Int:
        case eKind::UnsignedInt: record.*f.number = ReplyFields::ToInt32(value); break;
        case eKind::Flag: record.*f.flag = ReplyFields::ToInt32(value) == 1; break;
        }
        return true;
    }
    return false;
}

/** Walks a device reply: the element "success" sets success (value 1), any
 *  other goes first to ownElement(name, value), which returns true when the
 *  record took it itself, and else to the table's member of that element.
 *  False when the reply is not well formed; the elements before the fault
 *  have been read by then. */
template <typename TRecord, typename OwnElement>
bool ReadReply(TRecord &record, const TTable<TRecord> &fields, const QByteArray &body, bool &success,
               OwnElement ownElement)
{
    success = false;
    return ReplyFields::ForEachValueElement(body, [&](QXmlStreamReader &reader, const QString &value) {
        const QStringRef name = reader.name();
        if (name == QLatin1String("success"))
            success = ReplyFields::ToInt32(value) == 1;
        else if (!ownElement(name, value))
            ReadReplyElement(record, fields, name, value);
    });
}

/** The same for a record whose every member is in the table. */
template <typename TRecord>
bool ReadReply(TRecord &record, const TTable<TRecord> &fields, const QByteArray &body, bool &success)
{
    return ReadReply(record, fields, body, success, [](const QStringRef &, const QString &) { return false; });
}

/** One (list key, text) pair per member in the display list, in table order. */
template <typename TRecord>
void AppendList(const TRecord &record, const TTable<TRecord> &fields, TKeyValueList &list)
{
    for (const TField<TRecord> &f : fields) {
        if (!f.listKey)
            continue;
        QString text;
        switch (f.kind) {
        case eKind::Text: text = record.*f.text; break;
        case eKind::Int: text = QString::number(record.*f.number); break;
        case eKind::UnsignedInt: text = QString::number(quint32(record.*f.number)); break;
        case eKind::Flag: text = record.*f.flag ? QStringLiteral("1") : QStringLiteral("0"); break;
        }
        list.append(qMakePair(QString::fromLatin1(f.listKey), text));
    }
}

/** The member whose list key equals key (case ignored) takes the text;
 *  false when no member has that key. */
template <typename TRecord>
bool ReadListPair(TRecord &record, const TTable<TRecord> &fields, const QString &key, const QString &text)
{
    for (const TField<TRecord> &f : fields) {
        if (!f.listKey || key.compare(QLatin1String(f.listKey), Qt::CaseInsensitive) != 0)
            continue;
        switch (f.kind) {
        case eKind::Text: record.*f.text = text; break;
        case eKind::Int: record.*f.number = ReplyFields::ToInt32(text); break;
        case eKind::UnsignedInt: record.*f.number = ReplyFields::ToInt32Bits(text); break;
        case eKind::Flag: record.*f.flag = ReplyFields::ToInt32(text) != 0; break;
        }
        return true;
    }
    return false;
}

} // namespace RecordFields
} // namespace Quorvel
