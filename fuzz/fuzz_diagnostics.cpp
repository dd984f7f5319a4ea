// Fuzz target: TDiagnostics::FromXml on arbitrary reply bodies, read twice
// over the same record as the device session does. The JSON form must read
// back to the same record whatever was parsed.
#include "data/diagnostics.h"

#include <QByteArray>

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray body(reinterpret_cast<const char *>(data), int(size));
    Quorvel::TDiagnostics diagnostics;
    diagnostics.FromXml(body);
    diagnostics.FromXml(body.left(int(size / 2)));

    Quorvel::TDiagnostics copy;
    copy.FromJson(diagnostics.ToJson());
    // Validity is recomputed from the serial alone.
    Quorvel::TDiagnostics expected = diagnostics;
    expected.Validate();
    if (copy != expected)
        abort();
    Quorvel::TDiagnostics listed;
    listed.FromKeyValueList(diagnostics.ToKeyValueList());
    (void)diagnostics.GetRtcDateTime();
    (void)diagnostics.IsStatusFlagSet(-1);
    return 0;
}
