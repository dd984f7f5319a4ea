// Fuzz target: the device log-text parser, then the sorts, the CSV writer
// and the removal of known rows over whatever rows it produced. The sorts
// get rows whose order is not transitive; they must keep every row.
#include "data/devicelog.h"

#include <QByteArray>
#include <QString>

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char *>(data), int(size));
    Quorvel::TDeviceLog log;
    log.ParseCsv(text);
    const int rows = log.GetRowCount();
    for (const Quorvel::TLogRow &row : log) {
        if (!row.IsValid() || row.GetRecordNo() < -1 || row.GetRecordNo() > 7695)
            abort();
        (void)row.GetTypeIndex();
        (void)row.GetResultValue();
        (void)row.GetDateTimeWithOffset();
    }
    log.SortByRecord();
    log.SortByDateTime(false);
    if (log.GetRowCount() != rows)
        abort();
    log.ConvertResultUnit(int(size % 14));

    Quorvel::TDeviceLog again(QString(), log.ToCsv());
    again.RemoveKnownRows(log);
    log.RemoveKnownRows(log);
    if (log.GetRowCount() != 0)
        abort();
    return 0;
}
