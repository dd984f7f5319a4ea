// Fuzz target: TConfigItems::FromXml and TSSConfigItems::FromXml on
// arbitrary reply bodies. No item may leave its range through a reply.
#include "data/configitems.h"
#include "data/ssconfigitems.h"

#include <QByteArray>

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray body(reinterpret_cast<const char *>(data), int(size));
    Quorvel::TConfigItems items;
    // The checks below run whatever came of this read, so an empty or malformed body must also
    // leave valid items.
    items.FromXml(body);
    for (int id = 0; id < Quorvel::TConfigItem::Count; ++id) {
        const Quorvel::TConfigItem item = items.GetItem(id);
        // An item filed under the wrong id could still hold a value in range, so the id is
        // compared too.
        if (!item.IsValid() || item.GetId() != id || !Quorvel::TConfigItem::IsInRange(id, item.GetValue()))
            abort();
    }
    Quorvel::TSSConfigItems ssItems;
    // The same bytes go to a separate record, so neither reader's result affects the other.
    ssItems.FromXml(body);
    for (int id = 0; id < Quorvel::TSSConfigItem::Count; ++id) {
        const Quorvel::TSSConfigItem item = ssItems.GetItem(id);
        if (!item.IsValid() || !Quorvel::TSSConfigItem::IsInRange(id, item.GetValue()))
            abort();
    }
    return 0;
}
