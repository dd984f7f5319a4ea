/*
 * Renders the HTML status report in several server situations and compares the resulting text,
 * once as a whole page and otherwise by fragments. A test publishes server state and devices
 * through the fixture, builds a report and passes it to the shared render helper. The report is
 * never handed the fixture, so the published data reaches it through state they share, and
 * publishing has to come before rendering. The static text helpers for up time and state are also
 * checked directly with tables of values.
 */
#include "notify/htmlstatusreport.h"

#include "tests/notify/reportfixtures.h"
#include "tests/notify/statusreportfixture.h"

#include <gtest/gtest.h>

using Quorvel::Database::TDeviceState;
using Quorvel::Server::THTMLReport;
using Quorvel::Server::THTMLStatusReport;
using Quorvel::Server::TServerStatus;
using namespace QvTest;

namespace {

// Nothing is escaped here, so a caller passes the cell exactly as the HTML should hold it. The
// two-argument arg() fills both places in one pass, which keeps a percent sign in the label from
// being taken for a place marker.
QString Row(const QString &label, const QString &value)
{
    return QStringLiteral("<tr><td>%1</td><td>%2</td></tr>").arg(label, value);
}

// 2024-05-03 04:07:09 UTC is 14:07:09 in Brisbane (+1000 all year).
const QDateTime kNow = QDateTime(QDate(2024, 5, 3), QTime(4, 7, 9), Qt::UTC);

} // namespace

TEST(HTMLStatusReport, DescribesServerAndEveryDeviceOfARealDatabase)
{
    TStatusReportServer server;
    // The start lies 259205 seconds back, which is three whole days and five seconds; the rest is
    // dropped and the cell reads "3 days".
    server.Publish(TServerStatus::Running, kNow.addSecs(-(3 * 86400 + 5)));
    // Five devices are added below, yet the page shows "1 / 3", so that cell follows these
    // published counts and not the number of device rows.
    server.Counts(3, 1);
    server.AddDevice("10000001", TDeviceState::StateOnline, 0);
    server.AddDevice("10000002", TDeviceState::StateOnlineSyncingLog);
    server.AddDevice("10000003", TDeviceState::StateOffline, 0);
    // The 1 at the end turns this row into a plain "Disabled", without colour and without the
    // comms error it was given.
    server.AddDevice("10000004", TDeviceState::StateCommsError, 1);
    server.AddDevice("10000005", TDeviceState::StateCommsErrorUnrecoverable, 0);

    THTMLStatusReport report(THTMLReport::ImagesAsContentId);
    // Date, time and up time are worked out from this moment; a fixed value makes those cells
    // predictable.
    report.SetReportTime(kNow);
    const TRendered page = Render(report);
    const QString expected =
        PageHead() + LogoTitleCid() + "<h2>Server Status Report</h2><table class=\"myClass\">"
        + Row("Date:", "2024-05-03") + Row("Time:", "14:07:09") + Row("UTC Offset:", " +1000")
        + Row("Up Time:", "3 days") + Row("State:", "Some Quorvels are offline")
        + Row("Connected Devices:", "1 / 3") + Row("Server Version:", "9.8.7.6")
        + Row("Database Version:", "14")
        + "</table><h2>Device States</h2><table class=\"myClass\">"
        + Row("Serial 10000001", "<div style=\"color:#28a745\"><b>Online</b></div>")
        + Row("Serial 10000002", "<div style=\"color:#28a745\"><b>Online, Syncing Log</b></div>")
        + Row("Serial 10000003", "<div style=\"color:#dc3545\"><b>Offline</b></div>")
        + Row("Serial 10000004", "Disabled")
        + Row("Serial 10000005", "<div style=\"color:#dc3545\"><b>Comms Error, Unrecoverable</b></div>")
        + "</table></div></body></html>";
    EXPECT_EQ(page.text.toStdString(), expected.toStdString());
    // Streamed piece by piece, never as one assembled page.
    EXPECT_GT(page.pieces, 15);
    ShowInBrowser(QStringLiteral("statusreport"), page.text,
                  {{THTMLReport::GetLogoFileName(), THTMLReport::ReadLogo()}}, 1);
}

TEST(HTMLStatusReport, WebPageEmbedsTheLogoAsData)
{
    TStatusReportServer server;
    server.Publish(TServerStatus::Running, kNow.addSecs(-600));
    server.AddDevice("10000001", TDeviceState::StateOnline, 0);
    THTMLStatusReport report(THTMLReport::ImagesAsDataUri);
    const QString page = Render(report).text;
    EXPECT_TRUE(page.contains("<h1><img  src=\"data:image;base64,iVBORw0KGgo"));
}

TEST(HTMLStatusReport, UnreadableDatabaseStillGivesACompletePage)
{
    TStatusReportServer server(false);
    // The angle brackets in the detail must arrive as entities, while the line break between state
    // and detail stays real markup.
    server.Publish(TServerStatus::Error, kNow, TServerStatus::NoDatabaseConnection,
                   QStringLiteral("unable to open <file>"));
    THTMLStatusReport report(2);
    report.SetReportTime(kNow);
    const QString page = Render(report).text;
    EXPECT_TRUE(page.contains(Row("State:", "No Database Connection<br /> unable to open &lt;file&gt;")));
    EXPECT_TRUE(page.contains(Row("Database Version:", "-1")));
    EXPECT_TRUE(page.contains(Row("Connected Devices:", "0 / 0")));
    EXPECT_TRUE(page.endsWith("<h2>Device States</h2><table class=\"myClass\"></table></div></body></html>"));
}

TEST(HTMLStatusReport, WithoutServerSettingsThePageIsStillComplete)
{
    // No fixture exists here, so the report falls back to "Stopped" and version -1. The report
    // time can stay unset because no time cell is compared.
    THTMLStatusReport report(2);
    const QString page = Render(report).text;
    EXPECT_TRUE(page.contains(Row("Database Version:", "-1")));
    EXPECT_TRUE(page.contains(Row("State:", "Stopped")));
    EXPECT_TRUE(page.endsWith("</table></div></body></html>"));
}

TEST(HTMLStatusReport, UpTimeTexts)
{
    // Only the largest whole unit is shown, rounded down: 3599 seconds give 59 minutes, 86399 give
    // 23 hours. A start in the future counts as zero, and the unit stays plural even for one.
    const struct
    {
        qint64 seconds;
        const char *text;
    } cases[] = {
        {-3600, "0 minutes"}, {0, "0 minutes"}, {59, "0 minutes"}, {60, "1 minutes"},
        {3599, "59 minutes"}, {3600, "1 hours"}, {23 * 3600 + 59 * 60, "23 hours"},
        {86399, "23 hours"}, {86400, "1 days"}, {400 * 86400LL, "400 days"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(THTMLStatusReport::UpTimeText(c.seconds).toStdString(), c.text) << c.seconds;
}

TEST(HTMLStatusReport, StateTexts)
{
    // The counts matter only while running. Zero of zero reads as normal, so a server without
    // devices does not report them all offline, and an unknown state such as 9 gives an empty
    // text.
    const struct
    {
        int state;
        int enabled;
        int connected;
        const char *text;
    } cases[] = {
        {TServerStatus::Running, 3, 3, "All Systems Normal"},
        {TServerStatus::Running, 0, 0, "All Systems Normal"},
        {TServerStatus::Running, 3, 1, "Some Quorvels are offline"},
        {TServerStatus::Running, 3, 0, "All Quorvels are offline"},
        {TServerStatus::Stopped, 3, 0, "Stopped"},
        {TServerStatus::Starting, 3, 0, "Starting"},
        {TServerStatus::Stopping, 3, 0, "Stopping"},
        {9, 3, 3, ""},
    };
    for (const auto &c : cases) {
        TServerStatus status;
        status.state = c.state;
        EXPECT_EQ(THTMLStatusReport::StateCell(status, c.enabled, c.connected).toStdString(), c.text)
            << c.state << " " << c.enabled << "/" << c.connected;
    }
}

TEST(HTMLStatusReport, UpTimeIsMeasuredFromThePublishedStartTime)
{
    TStatusReportServer server;
    // 86340 seconds, one minute short of a day, so the page must still count in hours.
    server.Publish(TServerStatus::Running, kNow.addSecs(-(23 * 3600 + 59 * 60)));
    THTMLStatusReport report(2);
    report.SetReportTime(kNow);
    EXPECT_TRUE(Render(report).text.contains(Row("Up Time:", "23 hours")));
}
