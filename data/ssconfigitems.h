// Sample-system items: the 40 numbered 16-bit settings of a device's sample system, their table and the sampleSystem.cgi reply.
//
// The device communications read all items from sampleSystem.cgi and write
// single items back after checking them against this table. Unlike the
// device configuration items, the reply reader does not reset the set
// first, and an id attribute that is not a number is skipped. Any id
// outside 0..39, negative ones too, gives the null item and 0. Plain values.
#pragma once

#include <QByteArray>
#include <QList>
#include <QtGlobal>

namespace Quorvel {

class TSSConfigItem
{
public:
    static constexpr int Count = 40;

    /** The invalid item: id -1, value 0. */
    TSSConfigItem() = default;
    /** Valid with the id's default; invalid for an id outside 0..39. */
    explicit TSSConfigItem(int id);
    /** Valid with the value when within the id's range, else 0. */
    TSSConfigItem(int id, quint16 value);

    /** Valid for the id, value stored when in range; false for a bad id. */
    bool Set(int id, quint16 value);
    /** Stores the value when the item is valid and the value is in range. */
    bool SetValue(quint16 value);
    /** Stores the value without any check. */
    TSSConfigItem &AssignValue(quint16 value);
    quint16 GetValue() const { return m_value; }

    bool IsValid() const { return m_valid; }
    int GetId() const { return m_id; }

    /** The table row of an id; 0 for an id outside 0..39. */
    static quint16 GetMin(int id);
    static quint16 GetMax(int id);
    static quint16 GetDefault(int id);
    /** The same for this item; 0 when it is not valid. */
    quint16 GetMin() const { return m_valid ? GetMin(m_id) : 0; }
    quint16 GetMax() const { return m_valid ? GetMax(m_id) : 0; }
    quint16 GetDefault() const { return m_valid ? GetDefault(m_id) : 0; }

    static bool IsValidId(int id) { return id >= 0 && id < Count; }
    static bool IsInRange(int id, quint32 value);

private:
    int m_id = -1;
    quint16 m_value = 0;
    bool m_valid = false;
};

using TSSConfigItemList = QList<TSSConfigItem>;

class TSSConfigItems
{
public:
    TSSConfigItems();

    void SetDefaults();
    void SetItem(const TSSConfigItem &item);
    TSSConfigItem GetItem(int id) const;
    /** The item, or the null item for an id outside 0..39. */
    TSSConfigItem &Item(int id);
    const TSSConfigItem &Item(int id) const;
    bool SetValue(int id, quint16 value);
    quint16 GetValue(int id) const;

    /** Reads a sampleSystem.cgi reply over the current items; true when at
     *  least one item was stored and the XML had no error. */
    bool FromXml(const QByteArray &body);

    TSSConfigItemList ToList() const;
    void ApplyList(const TSSConfigItemList &list);

private:
    TSSConfigItem m_items[TSSConfigItem::Count];
    TSSConfigItem m_null;
};

} // namespace Quorvel
