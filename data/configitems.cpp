// Device configuration items: the 127 numbered settings of a device, their table of defaults and ranges, and the config.cgi reply.
#include "data/configitems.h"

#include "data/replyfields.h"

#include <QXmlStreamReader>

namespace Quorvel {

namespace {

// As an upper limit this is the largest 32-bit unsigned value, so a row of minimum 0 and maximum
// kAll accepts every value.
constexpr quint32 kAll = 4294967295u;

// Factory network set-up of a device: its own address, its gateway and the
// server it reports to, all on one private network.
constexpr quint32 kFactoryAddress = 0xC0A80164u;  // 192.168.1.100
constexpr quint32 kFactoryGateway = 0xC0A80101u;  // 192.168.1.1
// Row 95 has minimum 1, so a server address of 0 is refused, while the address and gateway rows 67
// and 69 accept 0.
constexpr quint32 kFactoryServer = 0xC0A8010Au;   // 192.168.1.10

// The devices' own table: a value outside its row is refused by the device,
// so it is refused here before it is sent.
const TConfigItem::TRow kItemTable[TConfigItem::Count] = {
    /*   0 */ {0, 0, kAll},
    /*   1 */ {2084, 0, 4000},
    /*   2 */ {5, 1, 10},
    /*   3 */ {768, 0, 9049},
    /*   4 */ {0, 0, 3},
    /*   5 */ {264, 44, 264},
    /*   6 */ {10, 0, 12},
    /*   7 */ {60, 10, 600},
    /*   8 */ {0, 0, kAll},
    /*   9 */ {99920, 1, 99999},
    /*  10 */ {25181, 1, 99999},
    /*  11 */ {167774360, 0, kAll},
    /*  12 */ {167774360, 0, kAll},
    /*  13 */ {167774360, 0, kAll},
    /*  14 */ {99999999, 0, 99999999},
    /*  15 */ {2560137368u, 0, 2576980377u},
    /*  16 */ {1181488, 0, kAll},
    /*  17 */ {7700, 2700, 25000},
    /*  18 */ {0, 0, kAll},
    /*  19 */ {257, 0, kAll},
    /*  20 */ {0, 0, kAll},
    /*  21 */ {0, 0, kAll},
    /*  22 */ {0, 0, kAll},
    /*  23 */ {971, 500, 1500},
    /*  24 */ {500, 200, 2000},
    /*  25 */ {1000, 300, 2000},
    /*  26 */ {0, 0, 0},
    /*  27 */ {4000, 1000, 10000},
    /*  28 */ {1100, 250, 2000},
    /*  29 */ {5, 0, 9999},
    /*  30 */ {10, 0, 9999},
    /*  31 */ {20, 0, 9999},
    /*  32 */ {50, 0, 9999},
    /*  33 */ {100, 0, 9999},
    /*  34 */ {200, 0, 9999},
    /*  35 */ {2, 0, 4},
    /*  36 */ {100, 1, 9999},
    /*  37 */ {4, 1, 8},
    /*  38 */ {0, 0, kAll},
    /*  39 */ {202475649, 0, kAll},
    /*  40 */ {880, 0, 17600},
    /*  41 */ {1540, 0, 17600},
    /*  42 */ {2200, 0, 17600},
    /*  43 */ {3520, 0, 17600},
    /*  44 */ {0, 0, kAll},
    /*  45 */ {0, 0, kAll},
    /*  46 */ {0, 0, 17600},
    /*  47 */ {2, 0, 3},
    /*  48 */ {0, 0, kAll},
    /*  49 */ {365, 30, 1461},
    /*  50 */ {282, 0, kAll},
    /*  51 */ {0, 0, kAll},
    /*  52 */ {167774360, 0, kAll},
    /*  53 */ {167774360, 0, kAll},
    /*  54 */ {1500, 733, 30000},
    /*  55 */ {6, 1, 6},
    /*  56 */ {6, 2, 8},
    /*  57 */ {6, 0, 8},
    /*  58 */ {6, 0, 8},
    /*  59 */ {6, 0, 8},
    /*  60 */ {6, 2, 8},
    /*  61 */ {1100, 100, 2000},
    /*  62 */ {100, 50, 100},
    /*  63 */ {40, 10, 200},
    /*  64 */ {130, 10, 300},
    /*  65 */ {6, 1, 6},
    /*  66 */ {0, 0, 4},
    /*  67 */ {kFactoryAddress, 0, kAll},
    /*  68 */ {4294967040u, 0, kAll},
    /*  69 */ {kFactoryGateway, 0, kAll},
    /*  70 */ {3, 1, 10},
    /*  71 */ {0, 0, kAll},
    /*  72 */ {0, 0, kAll},
    /*  73 */ {0, 0, kAll},
    /*  74 */ {2300, 1000, 4000},
    /*  75 */ {0, 0, 65535},
    /*  76 */ {0, 0, 2},
    /*  77 */ {0, 0, 2},
    /*  78 */ {6, 1, 6},
    /*  79 */ {0, 0, 17600},
    /*  80 */ {0, 0, 17600},
    /*  81 */ {0, 0, kAll},
    /*  82 */ {0, 0, kAll},
    /*  83 */ {26000, 1, 65535},
    /*  84 */ {20000, 1000, 60000},
    /*  85 */ {0, 0, kAll},
    /*  86 */ {264, 44, 880},
    /*  87 */ {6, 1, 6},
    /*  88 */ {13515, 1, 99999},
    /*  89 */ {60, 15, 360},
    /*  90 */ {600, 60, 3600},
    /*  91 */ {60, 30, 180},
    /*  92 */ {kAll, 0, kAll},
    /*  93 */ {1073741830, 0, kAll},
    /*  94 */ {1000, 1, 3000},
    /*  95 */ {kFactoryServer, 1, kAll},
    /*  96 */ {26001, 1, 65535},
    /*  97 */ {0, 0, 65535},
    /*  98 */ {0, 0, kAll},
    /*  99 */ {0, 0, kAll},
    /* 100..126 accept only 0 */
    {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0},
    {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0},
    {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0},
};

// Items offered at every access level, then those added by level bits.
const int kBaseItems[] = {4, 6, 9, 11, 12, 13, 14, 29, 30, 31, 32, 33, 34, 35, 36, 37, 39, 40, 41, 42, 43,
                          46, 50, 52, 53, 55, 57, 58, 59, 65, 66, 76, 77, 78, 79, 80, 83, 84, 86, 87, 93, 94};
const int kServiceItems[] = {1, 3, 5, 47, 88, 89};   // level bit 0, 3 or 6
const int kDistributorItems[] = {10};                // level bit 0 or 3
const int kFactoryItems[] = {0, 24, 27, 28, 49, 74}; // level bit 0

} // namespace

/* TConfigItem */

const TConfigItem::TRow &TConfigItem::Row(int id)
{
    // There is no bounds check here: the id must already be known to lie in 0..126.
    return kItemTable[id];
}

// Bits outside the mask keep their state. The flag words, items 39 and 50, have rows of 0 to kAll,
// so no combination of bits can leave their range.
void TConfigItem::SetFlags(quint32 mask, bool on)
{
    if (on)
        m_value |= mask;
    else
        m_value &= ~mask;
}

/* TConfigItems */

quint32 TConfigItems::ChangeableFlagsMask(int accessLevel)
{
    // Bit 0 is tested first and wins over bits 3 and 6: level 0x09 gets this widest mask. Each
    // narrower mask below is a subset of the one before it, and all three contain FlagDhcp and
    // FlagClearedBeforeClockSet.
    if (accessLevel & 0x01)
        return 0x1BEFE3FFu;
    // Either bit 3 or bit 6 is enough. Compared with the mask above, bits 3, 5, 6 and 8 are
    // missing.
    if (accessLevel & 0x48)
        return 0x1BEFE297u;
    // Bits 9, 21 and 25 are withheld as well.
    return 0x19CFE097u;
}

quint32 TConfigItems::MaskedFlags(int accessLevel) const
{
    // Bits the level may not change read as 0, so the result is not the device's full word. The
    // default 202475649 (0x0C118881) gives 0x08018081 at every level, losing bits 11, 20 and 26.
    return m_items[FlagsItem].GetValue() & ChangeableFlagsMask(accessLevel);
}

bool TConfigItems::FromXml(const QByteArray &body)
{
    // Without this reset, an item that is absent from the reply or refused below would keep the
    // value of an earlier reply.
    SetDefaults();
    bool stored = false;
    const bool wellFormed = ReplyFields::ForEachValueElement(
        body,
        [&](QXmlStreamReader &reader, const QString &idText) {
            if (reader.name() != QLatin1String("item"))
                return;
            // An id that is not a number counts as item 0, as the devices do.
            const int id = ReplyFields::ToInt32(idText);
            // This test has to come before the range check, which is meaningful only for an id
            // that has a row. A bad id skips its element and is not an error.
            if (!TConfigItem::IsValidId(id))
                return;
            bool ok = false;
            const uint value = reader.readElementText(QXmlStreamReader::IncludeChildElements).toUInt(&ok, 10);
            // Empty, negative or non-decimal text and numbers above 4294967295 clear ok. A refused
            // value leaves the item as it was: 700 for item 7, whose range is 10 to 600, keeps the
            // default 60 unless an earlier element set it.
            if (!ok || !TConfigItem::IsInRange(id, value))
                return;
            m_items[id].SetValue(value);
            // This records acceptance, not change: a value equal to the default counts too.
            stored = true;
        },
        "config.cgi");
    // A false result does not undo anything: items stored before an XML error stay in the object,
    // mixed with defaults.
    return wellFormed && stored;
}

// The groups add up by level bits: level 0 gives the 42 base items, 0x40 gives 48, 0x08 gives 49
// and 0x01 gives all 55. The entries are copies, so editing the list leaves this object unchanged.
TConfigItemList TConfigItems::ToListForAccessLevel(int accessLevel) const
{
    TConfigItemList list;
    for (int id : kBaseItems)
        list.append(m_items[id]);
    if (accessLevel & 0x49)
        for (int id : kServiceItems)
            list.append(m_items[id]);
    // Bit 6 is left out here, so level 0x40 gets the service items but not item 10.
    if (accessLevel & 0x09)
        for (int id : kDistributorItems)
            list.append(m_items[id]);
    if (accessLevel & 0x01)
        for (int id : kFactoryItems)
            list.append(m_items[id]);
    return list;
}

void TConfigItems::AppendItems(const QVector<int> &ids, TConfigItemList &list) const
{
    for (int id : ids) {
        // Stopping rather than skipping lets a negative id act as an end mark: {7, -1, 9} appends
        // item 7 only.
        if (!TConfigItem::IsValidId(id))
            break;
        // Entries already in the list stay, and an id given twice is appended twice.
        list.append(m_items[id]);
    }
}

} // namespace Quorvel
