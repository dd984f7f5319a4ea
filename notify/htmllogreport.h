// HTML log report: one device test-log record as a small page (a test
// report for subject tests, a log report for every other record type), with
// the record's photos, for the over-limit e-mail and the web interface.
#pragma once

#include "data/logrow.h"
#include "foundation/concentration.h"
#include "notify/htmlreport.h"

#include <QString>
#include <QTimeZone>

namespace Quorvel {
namespace Server {

/** What the caller knows beyond the record. */
struct TLogReportOptions
{
    QString message;            // shown above the table; empty for none
    QString locationName;       // empty for none
    QString deviceName;         // empty for none
    TConcentration resultLimit; // shown as "Limit:" for subject tests
    QTimeZone timeZone;         // only for records without their own UTC offset
};

class THTMLLogReport : public THTMLReport
{
public:
    THTMLLogReport(const TLogRow &row, const TLogReportOptions &options, int imageMode);
    ~THTMLLogReport() override;

    /** Writes nothing at all for a record that is not valid. */
    void WriteHTML(const TWriter &writer) override;

    /** The record's offset from UTC in seconds: its own column when set,
     *  else the zone's offset at the record's local date and time, 0 for an
     *  invalid zone. */
    static int RecordUtcOffset(const TLogRow &row, const QTimeZone &zone);

private:
    void WriteImages(const TWriter &writer) const;
    void WriteErrorFlags(const TWriter &writer) const;

    TLogRow row;
    TLogReportOptions options;
};

} // namespace Server
} // namespace Quorvel
