/*
 * Turns one log record into an HTML page, passed to the writer piece by piece. WriteHTML writes
 * the rows common to every record, then lets the record type decide which columns get labelled
 * rows. startColumn carries that decision to the closing loop, which prints the remaining
 * non-empty columns without labels. A branch that labels more columns must therefore move
 * startColumn past them, or their values appear twice.
 */
#include "notify/htmllogreport.h"

#include "foundation/ctoolkit/vocabulary.h"
#include "foundation/qtutils.h"

namespace Quorvel {
namespace Server {

namespace {

// Log-record types with rows of their own (the device vocabulary's indexes).
constexpr int TypeErrorFlags = 13;
// Compared only within the result-type branch of WriteHTML, after subject tests and calibrations
// have been ruled out.
constexpr int TypeRawTestValues = 29;
// Compared only for types that are not result types.
constexpr int TypeTemperatureRange = 36;

// No column after the subject-test rows is shown.
constexpr int NoFurtherColumns = TLogRow::ColOffsetFromUTC;

// A result that does not read as a number is shown as the device sent it,
// never as a made-up 0.
QString ResultText(const TLogRow &row)
{
    const TConcentration value = row.GetResultValue();
    return value.IsValid() ? value.ToString(TConcentration::WithUnitName) : row.GetResult();
}

QString LimitText(const TConcentration &limit)
{
    // Without a valid limit the "Limit:" row still appears, with an empty value.
    return limit.IsValid() ? limit.ToString(TConcentration::WithUnitName) : QString();
}

} // namespace

// Row and options are copied into members, so the report does not depend on the caller's objects.
THTMLLogReport::THTMLLogReport(const TLogRow &row, const TLogReportOptions &options,
                               int imageMode)
    : THTMLReport(imageMode), row(row), options(options)
{
}

THTMLLogReport::~THTMLLogReport() = default;

int THTMLLogReport::RecordUtcOffset(const TLogRow &row, const QTimeZone &zone)
{
    // The text is tested rather than the number, because a stored offset of 0 is a real value and
    // must not fall back to the zone.
    if (!row.GetOffsetFromUTCText().isEmpty())
        return row.GetOffsetFromUTC();
    if (!zone.isValid())
        return 0;
    return UtcOffsetInZone(row.GetDate(), row.GetTime(), zone);
}

void THTMLLogReport::WriteHTML(const TWriter &writer)
{
    if (!row.IsValid())
        return;

    const int type = row.GetTypeIndex();
    const bool subjectTest = DevNames_IsSubjectTestType(type);
    WriteCommonStart(writer);
    writer(subjectTest ? QStringLiteral("<h2>Test Report</h2>")
                       : QStringLiteral("<h2>Log Report</h2>"));
    // Pieces written directly must escape record and option text themselves; WriteRow escapes its
    // value but not its label.
    if (!options.message.isEmpty())
        writer(QStringLiteral("<p>") + Escape(options.message) + QStringLiteral("</p>"));
    writer(QStringLiteral("<table class=\"myClass\">"));

    WriteRow(writer, QStringLiteral("Date:"), row.GetDateText());
    WriteRow(writer, QStringLiteral("Time:"), row.GetTimeText());
    WriteRow(writer, QStringLiteral("UTC Offset:"),
             UtcOffsetText(RecordUtcOffset(row, options.timeZone)));
    WriteRow(writer, QStringLiteral("Serial No:"), row.GetSerial());
    if (!options.deviceName.isEmpty())
        WriteRow(writer, QStringLiteral("Device Name:"), options.deviceName);
    if (!options.locationName.isEmpty())
        WriteRow(writer, QStringLiteral("Location:"), options.locationName);
    WriteRow(writer, subjectTest ? QStringLiteral("Test Type:") : QStringLiteral("Event Type:"),
             row.GetType());

    // Types without a branch below keep this start, so their columns from the outcome on are
    // listed unlabelled.
    int startColumn = TLogRow::ColOutcome;
    if (DevNames_IsResultType(type)) {
        WriteRow(writer, QStringLiteral("Outcome:"), row.GetOutcome());
        WriteRow(writer, QStringLiteral("Result:"), ResultText(row));
        if (subjectTest) {
            WriteRow(writer, QStringLiteral("Limit:"), LimitText(options.resultLimit));
            if (!row.GetFirstName().isEmpty() || !row.GetLastName().isEmpty()) {
                // Built by hand because WriteRow would escape the inner div and show it as text.
                // The row is left out only when both names are empty.
                writer(QStringLiteral("<tr><td style=\"vertical-align:top;\">ID:</td><td><div "
                                      "style=\"word-wrap: break-word; max-width: 45em;\">")
                       + Escape(row.GetFirstName() + QLatin1Char(' ') + row.GetLastName())
                       + QStringLiteral("</div></td></tr>"));
            }
            // The photos are table rows, so they must come before the table is closed. The start
            // column set next ends the listing, as it equals the loop's bound.
            WriteImages(writer);
            startColumn = NoFurtherColumns;
        } else if (DevNames_IsCalibrationType(type)) {
            // The name columns hold other values for this type, hence the different labels for the
            // same getters.
            WriteRow(writer, QStringLiteral("Cal Factor:"), row.GetFirstName());
            WriteRow(writer, QStringLiteral("Barometer:"), row.GetLastName());
            startColumn = TLogRow::ColImageName1;
        } else if (type == TypeRawTestValues) {
            WriteRow(writer, QStringLiteral("Baseline:"), row.GetFirstName());
            WriteRow(writer, QStringLiteral("Baseline Calculated:"), row.GetLastName());
            startColumn = TLogRow::ColImageName1;
        } else {
            startColumn = TLogRow::ColFirstName;
        }
    } else if (type == TypeTemperatureRange) {
        WriteRow(writer, QStringLiteral("Sample System Min:"), row.GetOutcome());
        WriteRow(writer, QStringLiteral("Sample System Max:"), row.GetResult());
        WriteRow(writer, QStringLiteral("Processor Min:"), row.GetFirstName());
        WriteRow(writer, QStringLiteral("Processor Max:"), row.GetLastName());
        startColumn = TLogRow::ColImageName1;
    } else if (type == TypeErrorFlags) {
        // The outcome column holds the flags and is shown decoded, so the listing resumes at the
        // result column.
        WriteErrorFlags(writer);
        startColumn = TLogRow::ColResult;
    }

    for (int column = startColumn; column < TLogRow::ColOffsetFromUTC; ++column) {
        const QString &text = row.GetColumn(column);
        if (!text.isEmpty())
            writer(QStringLiteral("<tr><td></td><td>") + Escape(text) + QStringLiteral("</td></tr>"));
    }
    writer(QStringLiteral("</table>"));
    writer(QString::fromLatin1(PageEnd));
}

void THTMLLogReport::WriteErrorFlags(const TWriter &writer) const
{
    writer(QStringLiteral("<tr><td>Errors:</td>"));
    const QStringList names = ErrorFlagsTextToNames(row.GetOutcome());
    for (int i = 0; i < names.size(); ++i) {
        // The first name shares the row that the label opened; each later one starts a row with a
        // blank label cell.
        if (i > 0)
            writer(QStringLiteral("<tr><td></td>"));
        writer(QStringLiteral("<td>") + Escape(names.at(i)) + QStringLiteral("</td></tr>"));
    }
}

void THTMLLogReport::WriteImages(const TWriter &writer) const
{
    // Two photos to a table row; an odd last photo gets an empty cell.
    static const QString attributes = QStringLiteral("style=\"display:block;\" width=\"250\"");
    const QList<const TLogImage *> images = row.GetImages();
    for (int i = 0; i < images.size(); ++i) {
        const TLogImage &image = *images.at(i);
        // With three photos, index 0 opens a row, 1 closes it and 2 opens another, which the check
        // after the loop fills up and closes.
        if (i % 2 == 0)
            writer(QStringLiteral("<tr>"));
        writer(QStringLiteral("<td style=\"padding-top:25px;\">"));
        // The file name serves as content id and label, and must match the attachment name given
        // in MakeDeviceLogEmail. The attributes go into the tag unescaped, so they must stay fixed
        // text.
        writer(MakeImageTag(image.GetFilename(), image.GetData(), image.GetFilename(), attributes));
        writer(QStringLiteral("</td>"));
        if (i % 2 == 1)
            writer(QStringLiteral("</tr>"));
    }
    if (images.size() % 2 == 1)
        writer(QStringLiteral("<td></td></tr>"));
}

} // namespace Server
} // namespace Quorvel
