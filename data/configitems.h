// Device configuration items: the 127 numbered settings of a device, their table of defaults and ranges, and the config.cgi reply.
//
// The device communications read items from config.cgi and check every
// value against this table before it is written to a device; the network
// settings are taken from items 67, 68, 69, 83, 99 and 39. Item 39 is a word
// of flag bits of which an access level may change only some. Any id outside
// 0..126, negative ones too, gives the null item and 0; nothing indexes the
// table with it. Plain values, no locking.
#pragma once

#include "data/numbereditems.h"

#include <QByteArray>
#include <QList>
#include <QVector>
#include <QtGlobal>

namespace Quorvel {

class TConfigItem : public TNumberedItem<TConfigItem, quint32, 127>
{
public:
    using TNumberedItem::TNumberedItem;

    /** True when every bit of the mask is set. */
    bool TestFlags(quint32 mask) const { return (m_value & mask) == mask; }
    /** Sets or clears the mask's bits, without a range check. */
    void SetFlags(quint32 mask, bool on);

private:
    friend class TNumberedItem;
    static const TRow &Row(int id);
};

using TConfigItemList = QList<TConfigItem>;

class TConfigItems : public TNumberedItems<TConfigItem>
{
public:
    /** The item that is the device's word of flag bits. */
    static constexpr int FlagsItem = 39;
    /** Its bit that marks DHCP on. */
    static constexpr quint32 FlagDhcp = 0x8000000;
    /** Its bit that a clock correction clears on the device first. */
    static constexpr quint32 FlagClearedBeforeClockSet = 1u << 23;

    /** Flag operations on the flags item. */
    bool TestFlags(quint32 mask) const { return m_items[FlagsItem].TestFlags(mask); }
    void SetFlags(quint32 mask, bool on) { m_items[FlagsItem].SetFlags(mask, on); }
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

    /** The items offered at an access level, in their fixed order. */
    TConfigItemList ToListForAccessLevel(int accessLevel) const;
    /** Appends the items of an id list, which ends at the first bad id. */
    void AppendItems(const QVector<int> &ids, TConfigItemList &list) const;
};

} // namespace Quorvel
