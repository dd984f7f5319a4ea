// Device configuration items: the 127 numbered settings of a device, their table of defaults and ranges, and the config.cgi reply.
//
// The device communications read items from config.cgi and check every
// value against this table before it is written to a device; the network
// settings are taken from items 67, 68, 69, 83, 99 and 39. Item 39 is a word
// of flag bits of which an access level may change only some. Any id outside
// 0..126, negative ones too, gives the null item and 0; nothing indexes the
// table with it. Plain values, no locking.
#pragma once

#include <QByteArray>
#include <QList>
#include <QVector>
#include <QtGlobal>

namespace Quorvel {

class TConfigItem
{
public:
    static constexpr int Count = 127;

    /** The invalid item: id -1, value 0. */
    TConfigItem() = default;
    /** Valid with the id's default; invalid for an id outside 0..126. */
    explicit TConfigItem(int id);
    /** Valid with the value when within the id's range, else 0; invalid for
     *  an id outside 0..126. */
    TConfigItem(int id, quint32 value);

    /** Makes the item valid for the id and stores the value when within
     *  range (the previous value stays otherwise); false and invalid for an
     *  id outside 0..126. */
    bool Set(int id, quint32 value);
    /** Stores the value when the item is valid and the value is in range. */
    bool SetValue(quint32 value);
    /** Stores the value without any check. */
    TConfigItem &AssignValue(quint32 value);
    quint32 GetValue() const { return m_value; }

    /** True when every bit of the mask is set. */
    bool TestFlags(quint32 mask) const { return (m_value & mask) == mask; }
    /** Sets or clears the mask's bits, without a range check. */
    void SetFlags(quint32 mask, bool on);

    bool IsValid() const { return m_valid; }
    int GetId() const { return m_id; }

    /** The table row of an id; 0 for an id outside 0..126. */
    static quint32 GetMin(int id);
    static quint32 GetMax(int id);
    /** The default, or 0 when it lies outside the range. */
    static quint32 GetDefault(int id);
    /** The same for this item; 0 when it is not valid. */
    quint32 GetMin() const { return m_valid ? GetMin(m_id) : 0; }
    quint32 GetMax() const { return m_valid ? GetMax(m_id) : 0; }
    quint32 GetDefault() const { return m_valid ? GetDefault(m_id) : 0; }

    /** True for an id 0..126. */
    static bool IsValidId(int id) { return id >= 0 && id < Count; }
    /** True when the value lies within the id's range (false for a bad id). */
    static bool IsInRange(int id, quint32 value);

private:
    int m_id = -1;
    quint32 m_value = 0;
    bool m_valid = false;
};

using TConfigItemList = QList<TConfigItem>;

class TConfigItems
{
public:
    /** Item 39 bit that marks DHCP on. */
    static constexpr quint32 FlagDhcp = 0x8000000;

    TConfigItems();

    /** Every item back to valid with its default. */
    void SetDefaults();
    /** A valid item replaces the item with its id. */
    void SetItem(const TConfigItem &item);
    /** A copy; the invalid item for an id outside 0..126. */
    TConfigItem GetItem(int id) const;
    /** The item, or the null item for an id outside 0..126. Writes through
     *  the null item are dropped at the next access. */
    TConfigItem &Item(int id);
    const TConfigItem &Item(int id) const;
    /** False for a bad id or a value outside its range; else stores it and
     *  returns the item's valid flag. */
    bool SetValue(int id, quint32 value);
    /** The value, 0 for a bad id. */
    quint32 GetValue(int id) const;

    /** Flag operations on item 39. */
    bool TestFlags(quint32 mask) const { return m_items[39].TestFlags(mask); }
    void SetFlags(quint32 mask, bool on) { m_items[39].SetFlags(mask, on); }
    /** Flag operations on item 50. */
    bool TestFlags2(quint32 mask) const { return m_items[50].TestFlags(mask); }
    void SetFlags2(quint32 mask, bool on) { m_items[50].SetFlags(mask, on); }

    /** The item-39 bits that a connection at this access level may change. */
    static quint32 ChangeableFlagsMask(int accessLevel);
    /** Item 39's value AND that mask. */
    quint32 MaskedFlags(int accessLevel) const;

    /** Resets to defaults, then reads a config.cgi reply; true when at least
     *  one item was stored and the XML had no error. */
    bool FromXml(const QByteArray &body);

    /** All 127 items in id order. */
    TConfigItemList ToList() const;
    /** The items offered at an access level, in their fixed order. */
    TConfigItemList ToListForAccessLevel(int accessLevel) const;
    /** Appends the items of an id list, which ends at the first bad id. */
    void AppendItems(const QVector<int> &ids, TConfigItemList &list) const;
    /** SetItem for every item of the list, in order. */
    void ApplyList(const TConfigItemList &list);

private:
    TConfigItem m_items[TConfigItem::Count];
    TConfigItem m_null;
};

} // namespace Quorvel
