// Fuzz target: TStatus::FromXml on arbitrary reply bodies. Whatever the body,
// the record's JSON and key/value forms must read back to the same record.
#include "data/status.h"

#include <QByteArray>

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray body(reinterpret_cast<const char *>(data), int(size));
    Quorvel::TStatus status;
    const bool success = status.FromXml(body);
    if (status.IsValid() && !success)
        abort();

    Quorvel::TStatus fromJson;
    fromJson.FromJson(status.ToJson());
    Quorvel::TStatus fromList;
    fromList.FromKeyValueList(status.ToKeyValueList());
    if (status.IsValid() && (fromJson != status || fromList != status))
        abort();
    if (fromJson != fromList)
        abort();
    return 0;
}
