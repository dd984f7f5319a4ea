// Tests of the sample-system items: the table, the sampleSystem.cgi reply and
// ids outside the table.
#include "data/ssconfigitems.h"

#include "tests/data/datafixtures.h"

#include <gtest/gtest.h>

using namespace Quorvel;
using QvTest::DataFixture;

namespace {

// One expected table row; both limits belong to the allowed range.
struct TRow { quint16 def, min, max; };

// The position in the array is the item id, so rows must not be reordered: {800, 0, 1023} is id 4
// and {350, 250, 450} is id 6. A row left out would shift the later ones and leave zeros at the
// end.
const TRow kExpected[40] = {
    {0, 0, 65535}, {0, 0, 65535}, {0, 0, 9999}, {0, 0, 9999}, {800, 0, 1023}, {0, 0, 65535},
    {350, 250, 450}, {3000, 1000, 6000}, {100, 10, 500}, {65500, 0, 65535}, {75, 25, 100},
    {1500, 1000, 2000}, {2500, 2000, 3000}, {0, 0, 65535}, {100, 0, 100}, {500, 0, 5000},
    {48, 32, 126}, {48, 32, 126}, {48, 32, 126}, {48, 32, 126}, {48, 32, 126}, {48, 32, 126},
    {48, 32, 126}, {48, 32, 126}, {1000, 300, 2000}, {971, 500, 1500},
    {0, 0, 65535}, {0, 0, 65535}, {0, 0, 65535}, {0, 0, 65535}, {0, 0, 65535}, {0, 0, 65535},
    {0, 0, 65535}, {0, 0, 65535}, {0, 0, 65535}, {0, 0, 65535}, {0, 0, 65535}, {0, 0, 65535},
    {0, 0, 65535}, {0, 0, 65535},
};

// Each row is checked against the static lookups, a newly built list and the range check of a
// single item.
TEST(SSConfigItems, TableOfEveryIdMatchesTheSampleSystem)
{
    const TSSConfigItems items;
    for (int id = 0; id < 40; ++id) {
        const TRow &row = kExpected[id];
        EXPECT_EQ(TSSConfigItem::GetDefault(id), row.def) << id;
        EXPECT_EQ(TSSConfigItem::GetMin(id), row.min) << id;
        EXPECT_EQ(TSSConfigItem::GetMax(id), row.max) << id;
        EXPECT_EQ(items.GetValue(id), row.def) << id;
        TSSConfigItem item(id);
        EXPECT_TRUE(item.SetValue(row.min)) << id;
        EXPECT_TRUE(item.SetValue(row.max)) << id;
        // The guard avoids wraparound: 65535 + 1 becomes 0 as quint16, which can be a legal value.
        // For id 2 the refused value is 10000.
        if (row.max < 65535) {
            EXPECT_FALSE(item.SetValue(quint16(row.max + 1))) << id;
        }
        // In the same way 0 - 1 would become 65535. For id 6 the refused value is 249.
        if (row.min > 0) {
            EXPECT_FALSE(item.SetValue(quint16(row.min - 1))) << id;
        }
    }
}

TEST(SSConfigItems, IdsOutsideTheTableGiveTheNullItem)
{
    TSSConfigItems items;
    // The lowest int is written as a subtraction because 2147483648 does not fit an int, so its
    // negation would have a wider type. 40 is the first id past the table.
    for (int id : {-2147483647 - 1, -1, 40, 1000}) {
        EXPECT_FALSE(TSSConfigItem(id).IsValid()) << id;
        EXPECT_FALSE(TSSConfigItem(id, 1).IsValid()) << id;
        EXPECT_EQ(TSSConfigItem::GetDefault(id), 0) << id;
        EXPECT_EQ(TSSConfigItem::GetMax(id), 0) << id;
        EXPECT_EQ(items.GetValue(id), 0) << id;
        EXPECT_FALSE(items.GetItem(id).IsValid()) << id;
        EXPECT_FALSE(items.SetValue(id, 0)) << id;
        // The write must leave no trace, not even for the ids tried later in this loop.
        items.Item(id).AssignValue(9);
        EXPECT_EQ(items.Item(id).GetValue(), 0) << id;
        // An existing valid item becomes invalid when given a bad id; it does not fall back to id
        // 4.
        TSSConfigItem item(4);
        EXPECT_FALSE(item.Set(id, 1)) << id;
        EXPECT_FALSE(item.IsValid()) << id;
    }
    EXPECT_EQ(items.ToList().size(), 40);
}

TEST(SSConfigItems, FromXml_UpdatesOnlyTheNamedItemsInRange)
{
    TSSConfigItems items;
    // 4000 differs from the default 3000, so the later check can tell a kept value from a reset
    // one.
    items.SetValue(7, 4000);
    ASSERT_TRUE(items.FromXml(DataFixture("samplesystem_items.xml")));
    EXPECT_EQ(items.GetValue(4), 900);
    EXPECT_EQ(items.GetValue(0), 0);      // 65536 skipped
    EXPECT_EQ(items.GetValue(6), 350);    // 200 is below 250
    EXPECT_EQ(items.GetValue(16), 65);
    EXPECT_EQ(items.GetValue(7), 4000);   // not reset
    EXPECT_EQ(items.GetValue(1), 0);      // id "x" is skipped here

    // Well-formed XML still fails when it holds no usable item: "x" is no number and 40 is outside
    // the table.
    EXPECT_FALSE(items.FromXml("<s><item value=\"x\">5</item><item value=\"40\">1</item></s>"));
    // The root element is never closed. Values read up to that point stay, so a false result does
    // not mean that the list is unchanged.
    EXPECT_FALSE(items.FromXml("<s><item value=\"4\">5</item>"));
    EXPECT_EQ(items.GetValue(4), 5);      // read before the error
    EXPECT_FALSE(items.FromXml(QByteArray()));
}

} // namespace
