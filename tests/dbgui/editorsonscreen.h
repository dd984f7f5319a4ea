// The fixture of the on-screen tests of the database GUI: a test database
// with a record of every kind at its columns' longest, an owner window
// placed in a corner of the screen, and the checks that a window fits the
// screen, matches its reference image and shows a cut list entry whole on
// hover. Starts nothing: the unit and the threads program both use it.
#pragma once

#include "data/schema.h"
#include "dbgui/editorbaseform.h"
#include "dbgui/guiutils.h"
#include "tests/dbgui/dbguitestenv.h"
#include "tests/support/guitestsupport.h"
#include "tests/support/waituntil.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QDialog>
#include <QGuiApplication>
#include <QHelpEvent>
#include <QScreen>
#include <QStyle>
#include <QToolTip>

#include <gtest/gtest.h>

#include <functional>

namespace {

// The screen the controller's windows must fit.
const QSize kScreen(1280, 800);

// Text of words, as long as the column holds.
QString LongText(const QString &start, int size)
{
    QString text = start + QStringLiteral(" Northern Regional Processing Centre Building Fourteen East Wing");
    while (text.size() < size)
        text += QStringLiteral(" Annex Wing");
    return text.left(size);
}

int ColumnSize(const char *table, const char *column)
{
    return Quorvel::Database::MakeSchemaColumn(QLatin1String(table), QLatin1String(column),
                                               Quorvel::Database::TSchemaContext())
        .GetSize();
}

// A valid e-mail address of length characters.
QString LongAddress(const QString &start, int length)
{
    const QString domain = QStringLiteral("@regional-processing-centre.example.org");
    return (start + QString(length, QLatin1Char('x'))).left(length - domain.size()) + domain;
}

class EditorsOnScreen : public QvTest::TEditorTest
{
protected:
    EditorsOnScreen()
    {
        const int name = ColumnSize("DeviceConfigs", "DeviceName");
        const int host = ColumnSize("DeviceConfigs", "HostName");
        const int location = ColumnSize("Location", "name");
        const int email = ColumnSize("EmailConfig", "Name");
        const int from = ColumnSize("EmailConfig", "fromAddress");
        const int http = ColumnSize("NotificationConfig", "name");
        const int url = ColumnSize("NotificationConfig", "url");
        EXPECT_EQ(name, 100);
        EXPECT_EQ(location, 100);

        const QString addresses = LongAddress(QStringLiteral("first."), 254) + QLatin1Char(',')
                                  + LongAddress(QStringLiteral("second."), 254);
        Sql(QStringLiteral("INSERT INTO EmailConfig (Name, fromAddress, toAddresses, SMSAddress, subject, message) "
                           "VALUES (?, ?, ?, ?, ?, ?)"),
            {LongText(QStringLiteral("E-mail"), email), LongAddress(QStringLiteral("sender."), from), addresses,
             addresses, LongText(QStringLiteral("Subject"), 400), LongText(QStringLiteral("Message"), 2000)});
        const QVariant emailId = Value(QStringLiteral("SELECT MAX(EmailConfigID) FROM EmailConfig"));
        const QString header = QStringLiteral("X-") + LongText(QStringLiteral("Header"), 60).remove(QLatin1Char(' '))
                               + QStringLiteral(": ") + LongText(QStringLiteral("Value"), 300);
        Sql(QStringLiteral("INSERT INTO NotificationConfig (name, url, method, headers, message, alwaysSend) "
                           "VALUES (?, ?, 'POST', ?, ?, 0)"),
            {LongText(QStringLiteral("HTTP"), http),
             (QStringLiteral("https://alerts.example.org/") + QString(url, QLatin1Char('p'))).left(url), header,
             LongText(QStringLiteral("Body"), 2000)});
        const QVariant httpId = Value(QStringLiteral("SELECT MAX(NotificationConfigID) FROM NotificationConfig"));
        Sql(QStringLiteral("INSERT INTO Location (name, Timezone, EmailConfigID, NotificationConfigID, DefaultConfig) "
                           "VALUES (?, 'Europe/Berlin', ?, ?, 0)"),
            {LongText(QStringLiteral("Location"), location), emailId, httpId});
        const QVariant locationId = Value(QStringLiteral("SELECT MAX(LocationID) FROM Location"));
        const qint64 device = AddDevice(QStringLiteral("12345678"));
        AddDevice(QStringLiteral("12345679"));
        QString hostName = LongText(QStringLiteral("breath-tester"), host).replace(QLatin1Char(' '), QLatin1Char('-'));
        Sql(QStringLiteral("INSERT INTO DeviceConfigs (DevicesID, LocationID, DeviceName, HostName, Disabled) "
                           "VALUES (?, ?, ?, ?, 0)"),
            {device, locationId, LongText(QStringLiteral("Device"), name), hostName});
        m_owner.setWindowTitle(QStringLiteral("Owner"));
    }

    /** Runs editor over the owner window: the editor opens fully on the
     *  screen, and body runs while it is shown. */
    void RunOnScreen(QDialog &editor, const QString &shot, const std::function<void()> &body = {})
    {
        // The window looks the same wherever it opens: one reference image
        // per editor, taken near the top left corner.
        const bool compare = !shot.endsWith(QLatin1String("_bottomright"));
        Run(editor, [&] {
            const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
            EXPECT_LE(editor.width(), kScreen.width()) << shot.toStdString();
            EXPECT_LE(editor.height(), kScreen.height()) << shot.toStdString();
            EXPECT_TRUE(screen.contains(editor.frameGeometry()))
                << shot.toStdString() << ": " << editor.frameGeometry().x() << "," << editor.frameGeometry().y() << " "
                << editor.width() << "x" << editor.height() << " on a screen of " << screen.width() << "x"
                << screen.height();
            // Every widget of the window lies inside it: nothing is cut off.
            for (QWidget *child : editor.findChildren<QWidget *>()) {
                if (!child->isVisibleTo(&editor) || child->isWindow())
                    continue;
                const QRect inWindow(child->mapTo(&editor, QPoint(0, 0)), child->size());
                EXPECT_TRUE(editor.rect().contains(inWindow))
                    << shot.toStdString() << ": " << child->objectName().toStdString() << " "
                    << child->metaObject()->className();
            }
            if (body)
                body();
            if (compare)
                QvTest::ExpectMatchesGolden(&editor, QvTest::GoldenDir(), shot);
        });
    }

    /** Places the owner window in a corner of the screen. */
    void PlaceOwner(Qt::Alignment corner)
    {
        const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
        m_owner.resize(320, 240);
        m_owner.setGeometry(QStyle::alignedRect(Qt::LeftToRight, corner, m_owner.size(), screen));
        m_owner.show();
        QvTest::ServePostedEvents();
    }

    /** The item list's current entry is shown cut, and whole on hover. */
    static void ExpectCutWithWholeTextOnHover(QWidget *form, const char *listName)
    {
        auto *list = dynamic_cast<Quorvel::TListComboBox *>(Find<QComboBox>(form, listName));
        ASSERT_NE(list, nullptr) << listName;
        const QString whole = list->currentText();
        EXPECT_NE(list->ShownText(), whole) << listName;
        EXPECT_TRUE(list->ShownText().endsWith(QChar(0x2026))) << list->ShownText().toStdString();
        QHelpEvent hover(QEvent::ToolTip, list->rect().center(), list->mapToGlobal(list->rect().center()));
        QApplication::sendEvent(list, &hover);
        EXPECT_EQ(QToolTip::text(), whole) << listName;
        QToolTip::hideText();
    }

    QWidget m_owner;
};

} // namespace
