// Tests of the device configuration items: the whole table of defaults and
// ranges, the config.cgi reply, access-level masks and item lists, and ids
// outside the table.
#include "data/configitems.h"

#include "tests/data/datafixtures.h"

#include <gtest/gtest.h>

#include <set>

using namespace Quorvel;
using QvTest::DataFixture;

namespace {

// The default comes before the range, so {5, 1, 10} means default 5 within 1..10. The rows are
// filled by position, and swapping fields would still compile.
struct TRow { quint32 def, min, max; };
// The largest quint32. As a maximum it means the item has no upper limit, and adding 1 to it wraps
// to 0.
constexpr quint32 kAll = 4294967295u;

// The devices' table, written out independently of the code under test.
// Items 67, 69 and 95 have implementer-chosen private addresses.
const TRow kExpected[127] = {
    {0, 0, kAll}, {2084, 0, 4000}, {5, 1, 10}, {768, 0, 9049}, {0, 0, 3}, {264, 44, 264}, {10, 0, 12},
    {60, 10, 600}, {0, 0, kAll}, {99920, 1, 99999}, {25181, 1, 99999}, {167774360, 0, kAll},
    {167774360, 0, kAll}, {167774360, 0, kAll}, {99999999, 0, 99999999}, {2560137368u, 0, 2576980377u},
    {1181488, 0, kAll}, {7700, 2700, 25000}, {0, 0, kAll}, {257, 0, kAll}, {0, 0, kAll}, {0, 0, kAll},
    {0, 0, kAll}, {971, 500, 1500}, {500, 200, 2000}, {1000, 300, 2000}, {0, 0, 0}, {4000, 1000, 10000},
    {1100, 250, 2000}, {5, 0, 9999}, {10, 0, 9999}, {20, 0, 9999}, {50, 0, 9999}, {100, 0, 9999},
    {200, 0, 9999}, {2, 0, 4}, {100, 1, 9999}, {4, 1, 8}, {0, 0, kAll}, {202475649, 0, kAll},
    {880, 0, 17600}, {1540, 0, 17600}, {2200, 0, 17600}, {3520, 0, 17600}, {0, 0, kAll}, {0, 0, kAll},
    {0, 0, 17600}, {2, 0, 3}, {0, 0, kAll}, {365, 30, 1461}, {282, 0, kAll}, {0, 0, kAll},
    {167774360, 0, kAll}, {167774360, 0, kAll}, {1500, 733, 30000}, {6, 1, 6}, {6, 2, 8}, {6, 0, 8},
    {6, 0, 8}, {6, 0, 8}, {6, 2, 8}, {1100, 100, 2000}, {100, 50, 100}, {40, 10, 200}, {130, 10, 300},
    {6, 1, 6}, {0, 0, 4}, {0xC0A80164u, 0, kAll}, {4294967040u, 0, kAll}, {0xC0A80101u, 0, kAll},
    {3, 1, 10}, {0, 0, kAll}, {0, 0, kAll}, {0, 0, kAll}, {2300, 1000, 4000}, {0, 0, 65535}, {0, 0, 2},
    {0, 0, 2}, {6, 1, 6}, {0, 0, 17600}, {0, 0, 17600}, {0, 0, kAll}, {0, 0, kAll}, {26000, 1, 65535},
    {20000, 1000, 60000}, {0, 0, kAll}, {264, 44, 880}, {6, 1, 6}, {13515, 1, 99999}, {60, 15, 360},
    {600, 60, 3600}, {60, 30, 180}, {kAll, 0, kAll}, {1073741830, 0, kAll}, {1000, 1, 3000},
    {0xC0A8010Au, 1, kAll}, {26001, 1, 65535}, {0, 0, 65535}, {0, 0, kAll}, {0, 0, kAll},
    // 100..126
    {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0},
    {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0},
    {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0},
};

// Checks each id twice over: through the static lookups, and through a freshly built TConfigItems,
// which must start out holding the defaults. The row's index in kExpected is the item id, so a row
// added or dropped in the middle shifts all ids after it.
TEST(ConfigItems, TableOfEveryIdMatchesTheDevices)
{
    const TConfigItems items;
    for (int id = 0; id < 127; ++id) {
        const TRow &row = kExpected[id];
        EXPECT_EQ(TConfigItem::GetDefault(id), row.def) << id;
        EXPECT_EQ(TConfigItem::GetMin(id), row.min) << id;
        EXPECT_EQ(TConfigItem::GetMax(id), row.max) << id;
        EXPECT_EQ(items.GetValue(id), row.def) << id;
        EXPECT_TRUE(items.GetItem(id).IsValid()) << id;
        EXPECT_EQ(items.GetItem(id).GetId(), id);
        // Both ends of the range are accepted, one step beyond is refused.
        TConfigItem item(id);
        // The {0, 0, 0} rows pass here as well: 0 is both ends of their range and the one value
        // they take.
        EXPECT_TRUE(item.SetValue(row.min)) << id;
        EXPECT_TRUE(item.SetValue(row.max)) << id;
        // Without this guard max + 1 would wrap to 0 for an unlimited item, and 0 is a legal value
        // for nearly all of those. For id 1 the step is real: 4000 is accepted, 4001 refused.
        if (row.max < kAll) {
            EXPECT_FALSE(item.SetValue(row.max + 1)) << id;
        }
        // The same guard at the lower end: 0 - 1 wraps to 4294967295, which an item with maximum
        // kAll would accept. For id 2, with range 1..10, the refused value is 0.
        if (row.min > 0) {
            EXPECT_FALSE(item.SetValue(row.min - 1)) << id;
        }
    }
}

// An id outside 0..126 must be harmless in every call: lookups give 0, writes are refused, and the
// table itself neither changes size nor gains an entry.
TEST(ConfigItems, IdsOutsideTheTableGiveTheNullItem)
{
    TConfigItems items;
    // The smallest and largest int, and the ids next to both ends of the table. The smallest int
    // is written as a subtraction because the literal 2147483648 does not fit an int, so its
    // negation would have a wider type and break the list's single element type.
    for (int id : {-2147483647 - 1, -1, 127, 200, 2147483647}) {
        EXPECT_FALSE(TConfigItem(id).IsValid()) << id;
        EXPECT_EQ(TConfigItem(id).GetId(), -1) << id;
        EXPECT_FALSE(TConfigItem(id, 1).IsValid()) << id;
        // Starts from a valid item to show that Set with a bad id does not keep the old state: the
        // item turns invalid instead of staying item 5.
        TConfigItem item(5);
        EXPECT_FALSE(item.Set(id, 1)) << id;
        EXPECT_FALSE(item.IsValid()) << id;
        EXPECT_EQ(TConfigItem::GetMin(id), 0u);
        EXPECT_EQ(TConfigItem::GetMax(id), 0u);
        EXPECT_EQ(TConfigItem::GetDefault(id), 0u);
        EXPECT_EQ(items.GetValue(id), 0u);
        EXPECT_FALSE(items.GetItem(id).IsValid());
        // Even 0, the value GetValue reports for such an id, is refused, so false here means the
        // id is unknown and not that the value is out of range.
        EXPECT_FALSE(items.SetValue(id, 0));
        // A write through the null item reaches no real item and is gone at
        // the next access.
        items.Item(id).AssignValue(77);
        EXPECT_EQ(items.Item(id).GetValue(), 0u);
        EXPECT_FALSE(items.Item(id).IsValid());
        // The const reference selects the const access path, which must give an invalid item too.
        const TConfigItems &constItems = items;
        EXPECT_FALSE(constItems.Item(id).IsValid());
    }
    EXPECT_EQ(items.ToList().size(), 127);
}

// Covers the differing ways a value gets into an item: the constructor, Set, the unchecked
// AssignValue and the flag calls, then the same through TConfigItems.
TEST(ConfigItems, ItemOperations)
{
    // A value out of range at construction leaves the id valid but the value at 0, not at the
    // item's default of 10.
    TConfigItem item(6, 13);           // outside 0..12
    EXPECT_TRUE(item.IsValid());
    EXPECT_EQ(item.GetValue(), 0u);
    EXPECT_TRUE(item.Set(6, 11));
    EXPECT_EQ(item.GetValue(), 11u);
    // The result of Set tells only whether the id is valid. 13 is above the maximum of 12, so the
    // earlier 11 stays although the call returns true.
    EXPECT_TRUE(item.Set(6, 13));      // valid id, value refused
    EXPECT_EQ(item.GetValue(), 11u);
    item.AssignValue(500);             // unchecked
    EXPECT_EQ(item.GetValue(), 500u);
    EXPECT_EQ(item.GetMax(), 12u);
    EXPECT_EQ(TConfigItem().GetMax(), 0u);

    TConfigItem flags(39, 0);
    flags.SetFlags(0x8000000, true);
    EXPECT_TRUE(flags.TestFlags(0x8000000));
    // TestFlags wants all bits of the mask. 0x8000001 also asks for bit 0, which is not set, so
    // one matching bit is not enough.
    EXPECT_FALSE(flags.TestFlags(0x8000001));
    flags.SetFlags(0x8000000, false);
    EXPECT_EQ(flags.GetValue(), 0u);

    TConfigItems items;
    // Unlike the constructor, a refused SetValue leaves the stored value alone, here the default
    // 10.
    EXPECT_FALSE(items.SetValue(6, 13));
    EXPECT_EQ(items.GetValue(6), 10u);
    // Items 26 and 110 have the range 0..0, so writing 0 succeeds and 1 is refused.
    EXPECT_TRUE(items.SetValue(26, 0));
    EXPECT_FALSE(items.SetValue(26, 1));
    EXPECT_FALSE(items.SetValue(110, 1));
    // Works on item 50, whose default is 282 (0x11A). Setting bit 0 gives 0x11B, and the other
    // bits must survive.
    items.SetFlags2(1, true);
    EXPECT_TRUE(items.TestFlags2(0x11B)); // 282 | 1
    items.SetItem(TConfigItem());          // invalid: ignored
    // The item's own id decides which entry is replaced.
    items.SetItem(TConfigItem(7, 99));
    EXPECT_EQ(items.GetValue(7), 99u);
}

TEST(ConfigItems, FromXml_ReadsARealReplyAndSkipsWhatDoesNotFit)
{
    TConfigItems items;
    // A value other than the default, to prove that FromXml resets items the reply does not set.
    items.SetValue(7, 99);
    ASSERT_TRUE(items.FromXml(DataFixture("config.xml")));
    EXPECT_EQ(items.GetValue(7), 60u);           // reset to its default first
    EXPECT_EQ(items.GetValue(6), 11u);
    EXPECT_EQ(items.GetValue(39), 134217729u);
    EXPECT_TRUE(items.TestFlags(TConfigItems::FlagDhcp));
    EXPECT_EQ(items.GetValue(50), 7u);           // text of child elements
    // One bad item does not fail the reply: it keeps its default and reading goes on.
    EXPECT_EQ(items.GetValue(1), 2084u);         // 5000 is outside 0..4000
    EXPECT_EQ(items.GetValue(9), 99920u);        // text that is not a number
    EXPECT_EQ(items.GetValue(0), 42u);           // id "x" counts as item 0
    EXPECT_EQ(items.GetValue(99), 134744072u);
}

TEST(ConfigItems, FromXml_FailsOnErrorRepliesAndBrokenXml)
{
    TConfigItems items;
    EXPECT_FALSE(items.FromXml(DataFixture("config_error.xml")));
    EXPECT_FALSE(items.FromXml(QByteArray()));
    // This XML is well formed, but id 127 is past the table and the second item has no value
    // attribute. With nothing usable in it, the reply counts as failed.
    EXPECT_FALSE(items.FromXml("<config.cgi><item value=\"127\">1</item><item>3</item></config.cgi>"));
    for (int id = 0; id < 127; ++id)
        EXPECT_EQ(items.GetValue(id), kExpected[id].def) << id;
    // A failed read is not rolled back: items met before the break keep their new values, so a
    // caller must not take false to mean unchanged.
    EXPECT_FALSE(items.FromXml(DataFixture("config_truncated.xml")));
    EXPECT_EQ(items.GetValue(6), 11u);  // read before the error
    EXPECT_EQ(items.GetValue(8), 0u);
}

// Levels 1, 8, 64 and 128 give ever narrower or equal rights, in the flag bits that may be changed
// as well as in the number of items listed.
TEST(ConfigItems, ChangeableFlagMasksAndItemListsPerAccessLevel)
{
    EXPECT_EQ(TConfigItems::ChangeableFlagsMask(1), 0x1BEFE3FFu);
    // Against level 1 this mask lacks bits 3, 5, 6 and 8 (0x3FF against 0x297 in the low bits).
    // Level 128 further loses bits 9, 21 and 25.
    EXPECT_EQ(TConfigItems::ChangeableFlagsMask(8), 0x1BEFE297u);
    EXPECT_EQ(TConfigItems::ChangeableFlagsMask(64), 0x1BEFE297u);
    EXPECT_EQ(TConfigItems::ChangeableFlagsMask(128), 0x19CFE097u);
    // -32769 has every bit set except bit 15, so it includes the bits of all four levels above,
    // and the widest mask, that of level 1, applies.
    EXPECT_EQ(TConfigItems::ChangeableFlagsMask(-32769), 0x1BEFE3FFu);

    TConfigItems items;
    // With all bits of the flags item set, MaskedFlags must return exactly the mask of the level.
    items.Item(39).AssignValue(0xFFFFFFFFu);
    EXPECT_EQ(items.MaskedFlags(128), 0x19CFE097u);

    struct Case { int level; int count; };
    // Levels 8 and 64 share a flag mask but differ by one item. Level 0, which has no level bit,
    // gets as many items as level 128.
    for (const Case &c : {Case{1, 55}, Case{8, 49}, Case{64, 48}, Case{128, 42}, Case{0, 42}}) {
        const TConfigItemList list = items.ToListForAccessLevel(c.level);
        EXPECT_EQ(list.size(), c.count) << c.level;
        std::set<int> ids;
        for (const TConfigItem &item : list)
            ids.insert(item.GetId());
        // The set drops repeated ids, so a smaller size than the list's would reveal a duplicate.
        EXPECT_EQ(int(ids.size()), c.count) << "no id twice at level " << c.level;
    }
    // The order of the list matters too. Index 42 is the first place beyond the 42 items that
    // level 128 gets, and index 48 the first beyond the 48 of level 64.
    const TConfigItemList factory = items.ToListForAccessLevel(1);
    EXPECT_EQ(factory.first().GetId(), 4);
    EXPECT_EQ(factory.at(42).GetId(), 1);
    EXPECT_EQ(factory.at(48).GetId(), 10);
    EXPECT_EQ(factory.last().GetId(), 74);

    TConfigItemList some;
    // The -1 ends the id list. Were it merely skipped, the valid id 8 would follow and the size
    // would be 3.
    items.AppendItems({3, 5, -1, 8}, some);
    ASSERT_EQ(some.size(), 2);
    EXPECT_EQ(some.at(1).GetId(), 5);

    TConfigItems other;
    // 10000 is above item 3's maximum of 9049, so that item is built with 0. Being in range, this
    // 0 is then applied over the default 768, while the invalid last item changes nothing.
    TConfigItemList changes{TConfigItem(2, 9), TConfigItem(3, 10000), TConfigItem()};
    other.ApplyList(changes);
    EXPECT_EQ(other.GetValue(2), 9u);
    EXPECT_EQ(other.GetValue(3), 0u);  // out of range at construction gives 0
}

} // namespace
