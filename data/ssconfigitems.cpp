// Sample-system items: the 40 numbered 16-bit settings of a device's sample system, their table and the sampleSystem.cgi reply.
#include "data/ssconfigitems.h"

#include "data/replyfields.h"

#include <QXmlStreamReader>

namespace Quorvel {

namespace {

// The sample system's own table. Items 16..23 each hold one printable
// character code, by default the digit zero.
const TSSConfigItem::TRow kItemTable[TSSConfigItem::Count] = {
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

const TSSConfigItem::TRow &TSSConfigItem::Row(int id)
{
    // The id is used as an index unchecked, so it must already lie in 0..39; FromXml tests
    // IsValidId before it uses an id.
    return kItemTable[id];
}

/* TSSConfigItems */

bool TSSConfigItems::FromXml(const QByteArray &body)
{
    // Items are written one by one as they are accepted, and nothing here undoes them, so a false
    // result does not mean that the items are unchanged.
    bool stored = false;
    const bool wellFormed = ReplyFields::ForEachValueElement(
        body,
        [&](QXmlStreamReader &reader, const QString &idText) {
            // A return here leaves only the callback: the element is skipped and does not by
            // itself make the result false.
            if (reader.name() != QLatin1String("item"))
                return;
            bool ok = false;
            const int id = idText.toInt(&ok, 10);
            if (!ok || !TSSConfigItem::IsValidId(id))
                return;
            // Text inside nested elements is joined in rather than raising a reader error. An
            // empty, negative or non-decimal text clears ok, and the item then keeps its value.
            const uint value = reader.readElementText(QXmlStreamReader::IncludeChildElements).toUInt(&ok, 10);
            // The 65535 limit protects the cast to quint16 below, where 65886 would wrap to 350
            // and look like an ordinary setting.
            if (!ok || value > 65535u || !TSSConfigItem::IsInRange(id, value))
                return;
            m_items[id].SetValue(quint16(value));
            stored = true;
        },
        "sampleSystem.cgi");
    // One accepted item is enough for success even if others were skipped; a well-formed reply
    // without an acceptable item fails.
    return wellFormed && stored;
}

} // namespace Quorvel
