// Fixtures of the report and e-mail tests: log records built from their
// twelve columns, the pieces a report writes, and the page a mail client
// would show for a report whose images are e-mail attachments.
#pragma once

#include "data/logrow.h"
#include "notify/htmlreport.h"
#include "tests/support/headlesschromium.h"
#include "tests/support/testimages.h"
#include "tests/support/testsupport.h"

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

namespace QvTest {

/** A record from its twelve columns (date, time, serial, type, outcome,
 *  result, first name, last name, three image names, offset). */
inline Quorvel::TLogRow MakeLogRow(const QStringList &columns)
{
    Quorvel::TLogRow row;
    row.FromFields(columns);
    return row;
}

/** Everything a report writes, and how many pieces it took. */
struct TRendered
{
    QString text;
    int pieces = 0;
};

inline TRendered Render(Quorvel::Server::THTMLReport &report)
{
    TRendered rendered;
    report.WriteHTML([&rendered](const QString &piece) {
        rendered.text += piece;
        ++rendered.pieces;
    });
    return rendered;
}

/** The page head every report starts with, and the logo title as an
 *  attachment reference. */
inline QString PageHead()
{
    return QStringLiteral(
        "<!DOCTYPE html><html><head><style>.myClass {  font-family: Helvetica, Tahoma, Geneva, "
        "sans-serif;}table.myClass td {  padding: 0px 20px 6px 0px;}</style></head><body "
        "style=\"width:510; margin-left:20px;margin-top:20px;\" class=\"myClass\"><div>");
}
inline QString LogoTitleCid()
{
    return QStringLiteral("<h1><img  src=\"cid:LogoWhite.png\" Quorvel /></h1>");
}

typedef QList<QPair<QString, QByteArray>> TAttachmentList;

/** Writes the page as a mail client shows it: each "cid:" reference
 *  resolved to the attachment of that name, saved beside the page. Then
 *  saves a screenshot as <name>.png in the test output folder and checks
 *  that the page has the expected number of images and none is broken. */
inline void ShowInBrowser(const QString &name, const QString &html,
                          const TAttachmentList &attachments, int expectedImages)
{
    if (ChromiumPath().isEmpty())
        GTEST_SKIP() << "chromium is not installed (scripts/install-deps.sh installs it)";
    const QString folder = TestOutputFolder(QStringLiteral("notify/") + name);
    for (const auto &attachment : attachments)
        ASSERT_TRUE(WriteFileBytes(folder + QLatin1Char('/') + attachment.first, attachment.second));
    QString page = html;
    page.replace(QStringLiteral("src=\"cid:"), QStringLiteral("src=\""));
    const QString htmlFile = folder + QStringLiteral("/page.html");
    // The byte-order mark tells the browser the file is UTF-8, as the
    // message or the reply header would.
    ASSERT_TRUE(WriteFileBytes(htmlFile, QByteArray("\xEF\xBB\xBF") + page.toUtf8()));

    QString error;
    int total = -1;
    int broken = -1;
    ASSERT_TRUE(ChromiumCountImages(htmlFile, &total, &broken, &error)) << error.toStdString();
    EXPECT_EQ(total, expectedImages);
    EXPECT_EQ(broken, 0) << "broken images in " << htmlFile.toStdString();
    const QString png = TestOutputFolder(QStringLiteral("notify")) + QLatin1Char('/') + name
                        + QStringLiteral(".png");
    ASSERT_TRUE(ChromiumScreenshot(htmlFile, png, 800, 1000, &error)) << error.toStdString();
}

} // namespace QvTest
