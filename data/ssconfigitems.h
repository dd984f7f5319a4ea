// Sample-system items: the 40 numbered 16-bit settings of a device's sample system, their table and the sampleSystem.cgi reply.
//
// The device communications read all items from sampleSystem.cgi and write
// single items back after checking them against this table. Unlike the
// device configuration items, the reply reader does not reset the set
// first, and an id attribute that is not a number is skipped. Any id
// outside 0..39, negative ones too, gives the null item and 0. Plain values.
#pragma once

#include "data/numbereditems.h"

#include <QByteArray>
#include <QList>
#include <QtGlobal>

namespace Quorvel {

class TSSConfigItem : public TNumberedItem<TSSConfigItem, quint16, 40>
{
public:
    using TNumberedItem::TNumberedItem;

private:
    friend class TNumberedItem;
    static const TRow &Row(int id);
};

using TSSConfigItemList = QList<TSSConfigItem>;

class TSSConfigItems : public TNumberedItems<TSSConfigItem>
{
public:
    /** Reads a sampleSystem.cgi reply over the current items; true when at
     *  least one item was stored and the XML had no error. */
    bool FromXml(const QByteArray &body);
};

} // namespace Quorvel
