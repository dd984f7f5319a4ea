// Numbered items: a device's numbered settings checked against a table of defaults and ranges, one item and the whole set.
//
// The configuration items (configitems.h) and the sample-system items
// (ssconfigitems.h) are both built from these two templates; each supplies
// its value width, its count and its table through a static Row(id), and
// adds its own reply reader. An item is valid only for an id of its table;
// the checked setters never store a value outside the id's row. Any id
// outside the table, negative ones too, gives the invalid item and 0, and
// nothing indexes the table with it. Plain values, no locking.
#pragma once

#include <QList>
#include <QtGlobal>

namespace Quorvel {

/** TItem derives from TNumberedItem<TItem, ...> and declares
 *  `static const TRow &Row(int id)` for the ids 0..N-1 (friend of this). */
template <typename TItem, typename TValue, int N>
class TNumberedItem
{
public:
    using Value = TValue;
    static constexpr int Count = N;

    struct TRow {
        TValue defaultValue;
        TValue min;
        TValue max;
    };

    /** The invalid item: id -1, value 0. */
    TNumberedItem() = default;
    /** Valid with the id's default; invalid for an id outside the table. */
    explicit TNumberedItem(int id)
    {
        if (IsValidId(id)) {
            m_id = id;
            m_value = GetDefault(id);
            m_valid = true;
        }
    }
    /** Valid with the value when within the id's range, else 0; invalid for
     *  an id outside the table. */
    TNumberedItem(int id, TValue value)
    {
        if (IsValidId(id)) {
            m_id = id;
            m_value = IsInRange(id, value) ? value : 0;
            m_valid = true;
        }
    }

    /** Makes the item valid for the id and stores the value when within
     *  range (the previous value stays otherwise); false and invalid for an
     *  id outside the table. */
    bool Set(int id, TValue value)
    {
        if (!IsValidId(id)) {
            *this = TNumberedItem();
            return false;
        }
        m_id = id;
        m_valid = true;
        if (IsInRange(id, value))
            m_value = value;
        return true;
    }
    /** Stores the value when the item is valid and the value is in range. */
    bool SetValue(TValue value)
    {
        if (!m_valid || !IsInRange(m_id, value))
            return false;
        m_value = value;
        return true;
    }
    /** Stores the value without any check. */
    TItem &AssignValue(TValue value)
    {
        m_value = value;
        return static_cast<TItem &>(*this);
    }
    TValue GetValue() const { return m_value; }

    bool IsValid() const { return m_valid; }
    int GetId() const { return m_id; }

    /** The table row of an id; 0 for an id outside the table. */
    static TValue GetMin(int id) { return IsValidId(id) ? TItem::Row(id).min : 0; }
    static TValue GetMax(int id) { return IsValidId(id) ? TItem::Row(id).max : 0; }
    /** The default, or 0 when it lies outside the range. */
    static TValue GetDefault(int id)
    {
        if (!IsValidId(id))
            return 0;
        const TValue value = TItem::Row(id).defaultValue;
        return IsInRange(id, value) ? value : 0;
    }
    /** The same for this item; 0 when it is not valid. */
    TValue GetMin() const { return m_valid ? GetMin(m_id) : 0; }
    TValue GetMax() const { return m_valid ? GetMax(m_id) : 0; }
    TValue GetDefault() const { return m_valid ? GetDefault(m_id) : 0; }

    static bool IsValidId(int id) { return id >= 0 && id < Count; }
    /** True when the value lies within the id's range (false for a bad id). */
    static bool IsInRange(int id, quint32 value)
    {
        return IsValidId(id) && value >= TItem::Row(id).min && value <= TItem::Row(id).max;
    }

protected:
    int m_id = -1;
    TValue m_value = 0;
    bool m_valid = false;
};

/** Every item of a table, each valid from the start with its default. */
template <typename TItem>
class TNumberedItems
{
public:
    using TValue = typename TItem::Value;
    using TList = QList<TItem>;

    TNumberedItems() { SetDefaults(); }

    /** Every item back to valid with its default. */
    void SetDefaults()
    {
        for (int id = 0; id < TItem::Count; ++id)
            m_items[id] = TItem(id);
        m_null = TItem();
    }
    /** A valid item replaces the item with its id. */
    void SetItem(const TItem &item)
    {
        if (item.IsValid() && TItem::IsValidId(item.GetId()))
            m_items[item.GetId()] = item;
    }
    /** A copy; the invalid item for an id outside the table. */
    TItem GetItem(int id) const { return TItem::IsValidId(id) ? m_items[id] : TItem(); }
    /** The item, or the null item for an id outside the table. Writes
     *  through the null item are dropped at the next access. */
    TItem &Item(int id)
    {
        if (TItem::IsValidId(id))
            return m_items[id];
        m_null = TItem();
        return m_null;
    }
    const TItem &Item(int id) const
    {
        static const TItem null;
        return TItem::IsValidId(id) ? m_items[id] : null;
    }
    /** False for a bad id or a value outside its range; else stores it and
     *  returns the item's valid flag. */
    bool SetValue(int id, TValue value)
    {
        if (!TItem::IsInRange(id, value))
            return false;
        m_items[id].SetValue(value);
        return m_items[id].IsValid();
    }
    /** The value, 0 for a bad id. */
    TValue GetValue(int id) const { return TItem::IsValidId(id) ? m_items[id].GetValue() : 0; }

    /** All items in id order. */
    TList ToList() const
    {
        TList list;
        for (const TItem &item : m_items)
            list.append(item);
        return list;
    }
    /** SetItem for every item of the list, in order. */
    void ApplyList(const TList &list)
    {
        for (const TItem &item : list)
            SetItem(item);
    }

protected:
    TItem m_items[TItem::Count];
    TItem m_null;
};

} // namespace Quorvel
