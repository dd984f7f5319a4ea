// Sample-system items: the 40 numbered 16-bit settings of a device's sample system, their table and the sampleSystem.cgi reply.
#include "data/ssconfigitems.h"

#include "data/replyfields.h"

#include <QXmlStreamReader>

namespace Quorvel {

namespace {

struct TItemRow {
    quint16 defaultValue;
    quint16 min;
    quint16 max;
};

// The sample system's own table. Items 16..23 each hold one printable
// character code, by default the digit zero.
const TItemRow kItemTable[TSSConfigItem::Count] = {
    /*  0 */ {0, 0, 65535},
    /*  1 */ {0, 0, 65535},
    /*  2 */ {0, 0, 9999},
    /*  3 */ {0, 0, 9999},
    /*  4 */ {800, 0, 1023},
    /*  5 */ {0, 0, 65535},
    /*  6 */ {350, 250, 450},
    /*  7 */ {3000, 1000, 6000},
    /*  8 */ {100, 10, 500},
    /*  9 */ {65500, 0, 65535},
    /* 10 */ {75, 25, 100},
    /* 11 */ {1500, 1000, 2000},
    /* 12 */ {2500, 2000, 3000},
    /* 13 */ {0, 0, 65535},
    /* 14 */ {100, 0, 100},
    /* 15 */ {500, 0, 5000},
    /* 16 */ {48, 32, 126},
    /* 17 */ {48, 32, 126},
    /* 18 */ {48, 32, 126},
    /* 19 */ {48, 32, 126},
    /* 20 */ {48, 32, 126},
    /* 21 */ {48, 32, 126},
    /* 22 */ {48, 32, 126},
    /* 23 */ {48, 32, 126},
    /* 24 */ {1000, 300, 2000},
    /* 25 */ {971, 500, 1500},
    /* 26 */ {0, 0, 65535},
    /* 27 */ {0, 0, 65535},
    /* 28 */ {0, 0, 65535},
    /* 29 */ {0, 0, 65535},
    /* 30 */ {0, 0, 65535},
    /* 31 */ {0, 0, 65535},
    /* 32 */ {0, 0, 65535},
    /* 33 */ {0, 0, 65535},
    /* 34 */ {0, 0, 65535},
    /* 35 */ {0, 0, 65535},
    /* 36 */ {0, 0, 65535},
    /* 37 */ {0, 0, 65535},
    /* 38 */ {0, 0, 65535},
    /* 39 */ {0, 0, 65535},
};

} // namespace

/* TSSConfigItem */

bool TSSConfigItem::IsInRange(int id, quint32 value)
{
    return IsValidId(id) && value >= kItemTable[id].min && value <= kItemTable[id].max;
}

quint16 TSSConfigItem::GetMin(int id)
{
    return IsValidId(id) ? kItemTable[id].min : 0;
}

quint16 TSSConfigItem::GetMax(int id)
{
    return IsValidId(id) ? kItemTable[id].max : 0;
}

quint16 TSSConfigItem::GetDefault(int id)
{
    if (!IsValidId(id))
        return 0;
    const quint16 value = kItemTable[id].defaultValue;
    return IsInRange(id, value) ? value : 0;
}

TSSConfigItem::TSSConfigItem(int id)
{
    if (IsValidId(id)) {
        m_id = id;
        m_value = GetDefault(id);
        m_valid = true;
    }
}

TSSConfigItem::TSSConfigItem(int id, quint16 value)
{
    if (IsValidId(id)) {
        m_id = id;
        m_value = IsInRange(id, value) ? value : 0;
        m_valid = true;
    }
}

bool TSSConfigItem::Set(int id, quint16 value)
{
    if (!IsValidId(id)) {
        *this = TSSConfigItem();
        return false;
    }
    m_id = id;
    m_valid = true;
    if (IsInRange(id, value))
        m_value = value;
    return true;
}

bool TSSConfigItem::SetValue(quint16 value)
{
    if (!m_valid || !IsInRange(m_id, value))
        return false;
    m_value = value;
    return true;
}

TSSConfigItem &TSSConfigItem::AssignValue(quint16 value)
{
    m_value = value;
    return *this;
}

/* TSSConfigItems */

TSSConfigItems::TSSConfigItems()
{
    SetDefaults();
}

void TSSConfigItems::SetDefaults()
{
    for (int id = 0; id < TSSConfigItem::Count; ++id)
        m_items[id] = TSSConfigItem(id);
    m_null = TSSConfigItem();
}

void TSSConfigItems::SetItem(const TSSConfigItem &item)
{
    if (item.IsValid() && TSSConfigItem::IsValidId(item.GetId()))
        m_items[item.GetId()] = item;
}

TSSConfigItem TSSConfigItems::GetItem(int id) const
{
    return TSSConfigItem::IsValidId(id) ? m_items[id] : TSSConfigItem();
}

TSSConfigItem &TSSConfigItems::Item(int id)
{
    if (TSSConfigItem::IsValidId(id))
        return m_items[id];
    m_null = TSSConfigItem();
    return m_null;
}

const TSSConfigItem &TSSConfigItems::Item(int id) const
{
    static const TSSConfigItem null;
    return TSSConfigItem::IsValidId(id) ? m_items[id] : null;
}

bool TSSConfigItems::SetValue(int id, quint16 value)
{
    if (!TSSConfigItem::IsInRange(id, value))
        return false;
    m_items[id].SetValue(value);
    return m_items[id].IsValid();
}

quint16 TSSConfigItems::GetValue(int id) const
{
    return TSSConfigItem::IsValidId(id) ? m_items[id].GetValue() : 0;
}

bool TSSConfigItems::FromXml(const QByteArray &body)
{
    bool stored = false;
    const bool wellFormed = ReplyFields::ForEachValueElement(
        body,
        [&](QXmlStreamReader &reader, const QString &idText) {
            if (reader.name() != QLatin1String("item"))
                return;
            bool ok = false;
            const int id = idText.toInt(&ok, 10);
            if (!ok || !TSSConfigItem::IsValidId(id))
                return;
            const uint value = reader.readElementText(QXmlStreamReader::IncludeChildElements).toUInt(&ok, 10);
            if (!ok || value > 65535u || !TSSConfigItem::IsInRange(id, value))
                return;
            m_items[id].SetValue(quint16(value));
            stored = true;
        },
        "sampleSystem.cgi");
    return wellFormed && stored;
}

TSSConfigItemList TSSConfigItems::ToList() const
{
    TSSConfigItemList list;
    for (const TSSConfigItem &item : m_items)
        list.append(item);
    return list;
}

void TSSConfigItems::ApplyList(const TSSConfigItemList &list)
{
    for (const TSSConfigItem &item : list)
        SetItem(item);
}

} // namespace Quorvel
