/*
 * Renders log records with THTMLLogReport and compares the page with markup built here from small
 * helpers. A record goes from MakeLogRow into a report together with TLogReportOptions and an
 * image mode, and Render collects what the report writes. DoorOptions and NormalTest supply the
 * input that TestHead spells out as HTML, so the three have to change together. The last two tests
 * look at single image tags and the logo instead of a page.
 */
#include "notify/htmllogreport.h"

#include "tests/notify/reportfixtures.h"

#include <QTimeZone>

#include <gtest/gtest.h>

using Quorvel::TConcentration;
using Quorvel::TLogImage;
using Quorvel::TLogRow;
using Quorvel::Server::THTMLLogReport;
using Quorvel::Server::THTMLReport;
using Quorvel::Server::TLogReportOptions;
using namespace QvTest;

namespace {

const int kGramsPer210L = 10;

TLogReportOptions DoorOptions()
{
    TLogReportOptions options;
    options.deviceName = QStringLiteral("Door 1");
    options.locationName = QStringLiteral("Site A");
    options.resultLimit = TConcentration(0.050, kGramsPer210L);
    options.timeZone = QTimeZone(QByteArrayLiteral("Australia/Brisbane"));
    return options;
}

// Call it with 2 or 3 photos. The first two names are always in the columns and the third only
// from 3 on, while the loop sets exactly as many images as asked for.
TLogRow NormalTest(int photos)
{
    TLogRow row = MakeLogRow({"2024-05-03", "14:07:09", "12345678", "Normal Test", "Test Failed",
                              "0.052", "John", "Smith", "IM000001.JPG", "IM000002.JPG",
                              photos > 2 ? "IM000003.JPG" : "", "36000"});
    for (int i = 0; i < photos; ++i) {
        const QString name = QStringLiteral("IM00000%1.JPG").arg(i + 1);
        // Relies on the three image columns being consecutive: i = 2 fills ColImageName1 + 2 with
        // IM000003.JPG. The colour changes with i, so no two photos are alike.
        row.SetImageForColumn(TLogRow::ColImageName1 + i,
                              TLogImage(name, MakeJpeg(320, 240, QColor(40 * i, 120, 200))));
    }
    return row;
}

QString ImageCell(const QString &name)
{
    return QStringLiteral("<td style=\"padding-top:25px;\"><img style=\"display:block;\" "
                          "width=\"250\" src=\"cid:%1\" %1 /></td>").arg(name);
}

// Inserts both texts as they are, so a test that expects escaped output has to pass the entities
// itself. The two-argument arg replaces in one pass, so a place marker inside a label would not be
// filled with the value.
QString Row(const QString &label, const QString &value)
{
    return QStringLiteral("<tr><td>%1</td><td>%2</td></tr>").arg(label, value);
}

// Spaces count, as the pages are compared in full: the offset cell begins with one. The two name
// columns, John and Smith, end up joined in one ID cell.
QString TestHead()
{
    return PageHead() + LogoTitleCid() + QStringLiteral("<h2>Test Report</h2><table class=\"myClass\">")
           + Row("Date:", "2024-05-03") + Row("Time:", "14:07:09") + Row("UTC Offset:", " +1000")
           + Row("Serial No:", "12345678") + Row("Device Name:", "Door 1")
           + Row("Location:", "Site A") + Row("Test Type:", "Normal Test")
           + Row("Outcome:", "Test Failed") + Row("Result:", "0.052 g/210L")
           + Row("Limit:", "0.050 g/210L")
           + QStringLiteral("<tr><td style=\"vertical-align:top;\">ID:</td><td><div style=\"word-wrap: "
                            "break-word; max-width: 45em;\">John Smith</div></td></tr>");
}

const QString kPageEnd = QStringLiteral("</table></div></body></html>");

TAttachmentList Attachments(const TLogRow &row)
{
    TAttachmentList list{{THTMLReport::GetLogoFileName(), THTMLReport::ReadLogo()}};
    for (const TLogImage *image : row.GetImages())
        list.append({image->GetFilename(), image->GetData()});
    return list;
}

} // namespace

TEST(HTMLLogReport, NormalTestWithTwoPhotosFillsOneImageRow)
{
    const TLogRow row = NormalTest(2);
    THTMLLogReport report(row, DoorOptions(), THTMLReport::ImagesAsContentId);
    const TRendered page = Render(report);
    EXPECT_EQ(page.text.toStdString(),
              (TestHead() + "<tr>" + ImageCell("IM000001.JPG") + ImageCell("IM000002.JPG") + "</tr>"
               + kPageEnd).toStdString());
}

TEST(HTMLLogReport, NormalTestWithThreePhotosClosesTheSecondRowWithAnEmptyCell)
{
    // Two cells make a row, so the third photo starts a second one and an empty cell fills the
    // place beside it.
    const TLogRow row = NormalTest(3);
    THTMLLogReport report(row, DoorOptions(), THTMLReport::ImagesAsContentId);
    const TRendered page = Render(report);
    EXPECT_EQ(page.text.toStdString(),
              (TestHead() + "<tr>" + ImageCell("IM000001.JPG") + ImageCell("IM000002.JPG") + "</tr>"
               + "<tr>" + ImageCell("IM000003.JPG") + "<td></td></tr>" + kPageEnd).toStdString());
    ShowInBrowser(QStringLiteral("logreport-three-photos"), page.text, Attachments(row), 4);
}

TEST(HTMLLogReport, WebPagesEmbedEveryImageAsDataThatTheBrowserDecodes)
{
    const TLogRow row = NormalTest(3);
    THTMLLogReport report(row, DoorOptions(), THTMLReport::ImagesAsDataUri);
    const QString page = Render(report).text;
    EXPECT_FALSE(page.contains(QStringLiteral("cid:")));
    // The logo and three photos. No attachments are handed to the browser below, because the page
    // carries the data itself.
    EXPECT_EQ(page.count(QStringLiteral("src=\"data:image;base64,")), 4);
    EXPECT_TRUE(page.contains(QString::fromLatin1(row.ImageAt(2).GetData().toBase64())));
    ShowInBrowser(QStringLiteral("logreport-web"), page, {}, 4);
}

TEST(HTMLLogReport, OtherRecordTypesShowTheirOwnRows)
{
    struct TCase
    {
        const char *name;
        QStringList columns;
        QString rows; // everything after "Event Type:"
    };
    // Columns run from date, time, serial and type through the type's own values to the UTC
    // offset. The calibration record has no second image name and so no row for it. Error flags 5
    // is binary 101, two set bits and so two names, with only the first row labelled. The same
    // column gets a different label by type: the sixth is a result for calibration but the sample
    // system maximum for a temperature range.
    const TCase cases[] = {
        {"calibration: factor, barometer, then the image names unlabelled",
         {"2024-05-03", "09:00:00", "12345678", "Calibration", "Cal OK", "0.100", "1.0234", "1013",
          "IM000004.JPG", "", "IM000006.JPG", "0"},
         Row("Outcome:", "Cal OK") + Row("Result:", "0.100 g/210L") + Row("Cal Factor:", "1.0234")
             + Row("Barometer:", "1013") + Row("", "IM000004.JPG") + Row("", "IM000006.JPG")},
        {"power-on: every non-empty column from the outcome on",
         {"2024-05-03", "07:30:00", "12345678", "Turned On", "Battery", "", "v1.08", "", "", "",
          "", "0"},
         Row("", "Battery") + Row("", "v1.08")},
        {"error flags: one row per named flag, then the rest",
         {"2024-05-03", "07:31:00", "12345678", "Error Flags", "5", "extra", "", "", "", "", "",
          "0"},
         "<tr><td>Errors:</td><td>ERROR_INPUTS_INIT</td></tr><tr><td></td><td>ERROR_MQX_INIT</td></tr>"
             + Row("", "extra")},
        {"error flags that do not read leave the label alone",
         {"2024-05-03", "07:31:00", "12345678", "Error Flags", "zz", "", "", "", "", "", "", "0"},
         "<tr><td>Errors:</td>"},
        {"temperature range: four labelled rows",
         {"2024-05-03", "07:32:00", "12345678", "Temperature Range", "10", "40", "5", "60", "", "",
          "", "0"},
         Row("Sample System Min:", "10") + Row("Sample System Max:", "40")
             + Row("Processor Min:", "5") + Row("Processor Max:", "60")},
        {"raw test values: baselines",
         {"2024-05-03", "07:33:00", "12345678", "Raw Test Values", "OK", "0.010", "12", "13", "", "",
          "", "0"},
         Row("Outcome:", "OK") + Row("Result:", "0.010 g/210L") + Row("Baseline:", "12")
             + Row("Baseline Calculated:", "13")},
        {"a result that does not read is shown as sent, never as 0",
         {"2024-05-03", "07:34:00", "12345678", "QA Test", "OK", "n/a", "", "", "", "", "", "0"},
         Row("Outcome:", "OK") + Row("Result:", "n/a")},
    };
    for (const TCase &c : cases) {
        SCOPED_TRACE(c.name);
        const TLogRow row = MakeLogRow(c.columns);
        ASSERT_TRUE(row.IsValid());
        // Default options hold no device name, location or limit, and the expected page has no
        // rows for them. These types also get the title Log Report and the label Event Type in
        // place of Test Report and Test Type.
        THTMLLogReport report(row, TLogReportOptions(), THTMLReport::ImagesAsContentId);
        const QString expected = PageHead() + LogoTitleCid()
                                 + "<h2>Log Report</h2><table class=\"myClass\">"
                                 + Row("Date:", c.columns[0]) + Row("Time:", c.columns[1])
                                 + Row("UTC Offset:", " +0000") + Row("Serial No:", "12345678")
                                 + Row("Event Type:", c.columns[3]) + c.rows + kPageEnd;
        EXPECT_EQ(Render(report).text.toStdString(), expected.toStdString());
    }
}

TEST(HTMLLogReport, UtcOffsetComesFromTheRecordElseFromTheZoneAtItsLocalTime)
{
    struct TCase
    {
        const char *date;
        const char *offsetColumn;
        const char *zone;
        const char *expected;
    };
    // Offsets are in seconds: -12600 is minus three and a half hours, shown as -0330. New York
    // would give -0400 in May, so +1000 in the first case can only come from the record. With an
    // empty column the zone decides by the record's date, hence a winter and a summer case for
    // Berlin.
    const TCase cases[] = {
        {"2024-05-03", "36000", "America/New_York", " +1000"}, // the record's own offset wins
        {"2024-05-03", "-12600", "", " -0330"},
        {"2024-01-15", "", "Europe/Berlin", " +0100"},          // winter
        {"2024-07-15", "", "Europe/Berlin", " +0200"},          // summer
        {"2024-07-15", "", "", " +0000"},                       // no zone
    };
    for (const TCase &c : cases) {
        SCOPED_TRACE(std::string(c.date) + " " + c.offsetColumn + " " + c.zone);
        TLogReportOptions options;
        if (*c.zone)
            options.timeZone = QTimeZone(QByteArray(c.zone));
        const TLogRow row = MakeLogRow({c.date, "12:00:00", "12345678", "Turned On", "", "", "", "",
                                        "", "", "", c.offsetColumn});
        THTMLLogReport report(row, options, THTMLReport::ImagesAsContentId);
        EXPECT_TRUE(Render(report).text.contains(Row("UTC Offset:", c.expected)));
    }
}

TEST(HTMLLogReport, DeviceAndUserTextsAreShownAsTextNotMarkup)
{
    // Free text comes from two sides, the options and the record's name columns, and both must be
    // escaped. Double quotes become entities, the apostrophe stays.
    TLogReportOptions options = DoorOptions();
    options.deviceName = QStringLiteral("<b>Door</b> & \"Gate\"");
    options.locationName = QStringLiteral("Zürich <script>");
    options.message = QStringLiteral("Call <security> now");
    const TLogRow row = MakeLogRow({"2024-05-03", "14:07:09", "12345678", "Normal Test", "Test Failed",
                                    "0.052", "<img src=x onerror=alert(1)>", "O'Brien & Sons",
                                    "", "", "", "36000"});
    THTMLLogReport report(row, options, THTMLReport::ImagesAsContentId);
    const QString page = Render(report).text;
    EXPECT_TRUE(page.contains(Row("Device Name:", "&lt;b&gt;Door&lt;/b&gt; &amp; &quot;Gate&quot;")));
    EXPECT_TRUE(page.contains(Row("Location:", "Zürich &lt;script&gt;")));
    EXPECT_TRUE(page.contains("<p>Call &lt;security&gt; now</p>"));
    EXPECT_TRUE(page.contains("&lt;img src=x onerror=alert(1)&gt; O'Brien &amp; Sons</div>"));
    // The checks above could pass with a second, raw copy elsewhere on the page; these two rule
    // that out.
    EXPECT_FALSE(page.contains("<b>Door"));
    EXPECT_FALSE(page.contains("<script>"));
    ShowInBrowser(QStringLiteral("logreport-escaped-texts"), page,
                  {{THTMLReport::GetLogoFileName(), THTMLReport::ReadLogo()}}, 1);
}

TEST(HTMLLogReport, InvalidRecordWritesNothing)
{
    // A default record is not valid. The pieces count the writes, so 0 means that not even the
    // page head was produced.
    THTMLLogReport report(TLogRow(), DoorOptions(), THTMLReport::ImagesAsDataUri);
    const TRendered page = Render(report);
    EXPECT_EQ(page.pieces, 0);
}

TEST(HTMLLogReport, ModeWithoutImagesWritesNoImageTagAndAnEmptyTitle)
{
    // 2 is neither of the two picture modes, as the table in the next test shows. Picture cells
    // stay in place but empty, and so does the heading that otherwise holds the logo.
    THTMLLogReport report(NormalTest(3), DoorOptions(), 2);
    const QString page = Render(report).text;
    EXPECT_FALSE(page.contains("<img"));
    EXPECT_TRUE(page.contains("<h1></h1><h2>Test Report</h2>"));
    EXPECT_TRUE(page.contains("<tr><td style=\"padding-top:25px;\"></td>"));
}

TEST(HTMLReport, ImageTagsOfEachMode)
{
    const QByteArray bytes("\x01\x02\x03", 3);
    struct TCase
    {
        int mode;
        const char *attributes;
        const char *expected;
    };
    // Mode 0 embeds the bytes, 1 refers to the name, and the other numbers tried yield an empty
    // string. The bytes 1, 2, 3 are the bit groups 000000 010000 001000 000011, in base64 AQID.
    // Empty attributes leave two spaces after img.
    const TCase cases[] = {
        {0, "width=\"250\"", "<img width=\"250\" src=\"data:image;base64,AQID\" a.jpg />"},
        {1, "", "<img  src=\"cid:a.jpg\" a.jpg />"},
        {2, "", ""},
        {-1, "", ""},
    };
    for (const TCase &c : cases) {
        THTMLLogReport report(TLogRow(), TLogReportOptions(), c.mode);
        EXPECT_EQ(report.MakeImageTag("a.jpg", bytes, "a.jpg", c.attributes).toStdString(),
                  c.expected) << "mode " << c.mode;
    }
    // A name from a device cannot close the attribute it lands in.
    THTMLLogReport report(TLogRow(), TLogReportOptions(), 1);
    // The quote in the first argument becomes an entity, so the onerror text stays inside the src
    // value and does not become an attribute of its own.
    EXPECT_EQ(report.MakeImageTag("x\" onerror=\"y", bytes, "x", "").toStdString(),
              "<img  src=\"cid:x&quot; onerror=&quot;y\" x />");
}

TEST(HTMLReport, LogoIsAReadablePng)
{
    const QByteArray logo = THTMLReport::ReadLogo();
    ASSERT_FALSE(logo.isEmpty());
    // These are the first four bytes of the PNG signature; the hex escape ends before P, which is
    // no hex digit.
    EXPECT_TRUE(logo.startsWith("\x89PNG"));
    EXPECT_EQ(THTMLReport::GetLogoResourcePath().toStdString(), ":/resources/LogoWhite.png");
}
