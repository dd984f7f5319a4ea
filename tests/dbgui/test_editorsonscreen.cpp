// Every editor and the database manager with every record at its column's
// longest: each window fits a 1280x800 screen, an editor centred on an owner
// at the screen's edge stays on the screen, long list entries show cut with
// their whole text on hover. Screenshots of each are compared with reference
// images. And the device editor's New: typing a serial replaces the
// placeholder.
#include "data/schema.h"
#include "dbgui/dbconnectionform.h"
#include "dbgui/dbdeviceconfigform.h"
#include "dbgui/dbdeviceform.h"
#include "dbgui/dbemailconfigform.h"
#include "dbgui/dbhttpconfigform.h"
#include "dbgui/dblocationconfigform.h"
#include "dbgui/dbmanagerform.h"
#include "dbgui/guiutils.h"
#include "foundation/concentration.h"
#include "tests/dbgui/dbguitestenv.h"
#include "tests/support/waituntil.h"

#include <QAbstractItemView>
#include <QHelpEvent>
#include <QListWidget>
#include <QScreen>
#include <QToolTip>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

using namespace Quorvel;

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
    return Database::MakeSchemaColumn(QLatin1String(table), QLatin1String(column), Database::TSchemaContext())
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
        auto *list = dynamic_cast<TListComboBox *>(Find<QComboBox>(form, listName));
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

TEST_F(EditorsOnScreen, DeviceConfigEditorFitsWithLongNamesAndStaysOnScreenNearAnEdge)
{
    PlaceOwner(Qt::AlignLeft | Qt::AlignTop);
    TDBDeviceConfigForm form(&m_owner, m_db.get());
    RunOnScreen(form, QStringLiteral("deviceconfig_longest"), [&] {
        EXPECT_TRUE(CurrentText(&form).startsWith(QLatin1String("12345678 - Device Northern")));
        ExpectCutWithWholeTextOnHover(&form, "cbItems");
        ExpectCutWithWholeTextOnHover(&form, "cbLocation");
    });
    PlaceOwner(Qt::AlignRight | Qt::AlignBottom);
    TDBDeviceConfigForm again(&m_owner, m_db.get());
    RunOnScreen(again, QStringLiteral("deviceconfig_longest_bottomright"));
}

TEST_F(EditorsOnScreen, EveryOtherEditorFitsWithItsLongestRecordsNearEitherCorner)
{
    const TUnitOfMeasure unit(0);
    for (Qt::Alignment corner : {Qt::AlignLeft | Qt::AlignTop, Qt::AlignRight | Qt::AlignBottom}) {
        PlaceOwner(corner);
        const QString where = corner & Qt::AlignTop ? QString() : QStringLiteral("_bottomright");
        {
            TDBDeviceForm form(&m_owner, m_db.get());
            RunOnScreen(form, QStringLiteral("device_longest") + where);
        }
        {
            TDBLocationConfigForm form(&m_owner, m_db.get(), {QStringLiteral("Europe/Berlin")},
                                       QTimeZone(QByteArrayLiteral("Europe/Berlin")));
            RunOnScreen(form, QStringLiteral("location_longest") + where, [&] {
                // The long location is listed after the schema's default one.
                Find<QComboBox>(&form, "cbItems")->setCurrentIndex(Find<QComboBox>(&form, "cbItems")->count() - 1);
                QvTest::ServePostedEvents();
                ExpectCutWithWholeTextOnHover(&form, "cbItems");
            });
        }
        {
            TDBEmailConfigForm form(&m_owner, m_db.get(), unit);
            RunOnScreen(form, QStringLiteral("email_longest") + where, [&] {
                // An address wider than its list shows whole on hover.
                auto *to = Find<QListWidget>(&form, "lwTo");
                ASSERT_GT(to->count(), 0);
                const QPoint at = to->visualItemRect(to->item(0)).center();
                QHelpEvent hover(QEvent::ToolTip, at, to->viewport()->mapToGlobal(at));
                QApplication::sendEvent(to->viewport(), &hover);
                EXPECT_EQ(QToolTip::text(), to->item(0)->text());
                QToolTip::hideText();
            });
        }
        {
            TDBHTTPConfigForm form(&m_owner, m_db.get(), unit);
            RunOnScreen(form, QStringLiteral("http_longest") + where);
        }
        {
            Database::TQKSQLSettingsList profiles;
            profiles.append(SqliteProfile(LongText(QStringLiteral("Profile"), 100),
                                          QStringLiteral("/srv/") + LongText(QStringLiteral("data"), 250)
                                                                        .replace(QLatin1Char(' '), QLatin1Char('/'))
                                              + QStringLiteral("/qvs.db")));
            TDBConnectionForm form(&m_owner, &profiles, Path(QString()));
            RunOnScreen(form, QStringLiteral("connection_longest") + where);
        }
    }
}

TEST_F(EditorsOnScreen, DatabaseManagerFitsWithALongProfile)
{
    const Database::TQKSQLSettings profile =
        SqliteProfile(LongText(QStringLiteral("Profile"), 100), Path(QStringLiteral("qvs.db")));
    Database::TQKSQLSettingsList profiles;
    profiles.append(profile);
    Settings()->SetDbList(profiles);
    Settings()->SetDb(profile);
    Database::TQVSDBManagerForm form(nullptr, Settings());
    Run(form, [&] {
        EXPECT_LE(form.width(), kScreen.width());
        EXPECT_LE(form.height(), kScreen.height());
        EXPECT_LE(form.width(), QGuiApplication::primaryScreen()->availableGeometry().width());
        ExpectCutWithWholeTextOnHover(&form, "cbConnections");
        QvTest::ExpectMatchesGolden(&form, QvTest::GoldenDir(), QStringLiteral("manager_longest"));
    });
}

// Typing a serial after New replaced only part of the "00000000" shown, so
// 10000002 became 1000000000.
TEST_F(EditorsOnScreen, NewDeviceTypedSerialReplacesThePlaceholderAndSaves)
{
    TDBDeviceForm form(nullptr, m_db.get());
    Run(form, [&] {
        Click(&form, "pbNew");
        auto *serial = Find<QLineEdit>(&form, "leSerial");
        EXPECT_EQ(serial->text(), QStringLiteral("00000000"));
        EXPECT_EQ(serial->selectedText(), QStringLiteral("00000000"));
        EXPECT_EQ(form.focusWidget(), serial);
        QTest::keyClicks(serial, QStringLiteral("10000002"));
        EXPECT_EQ(serial->text(), QStringLiteral("10000002"));
        QTest::keyClick(serial, Qt::Key_Return);
        EXPECT_FALSE(form.IsEditing());
        EXPECT_EQ(CurrentText(&form), QStringLiteral("10000002"));
    });
    EXPECT_EQ(ReadBack(QStringLiteral("SELECT COUNT(*) FROM Devices WHERE serial = '10000002'")).toInt(), 1);
}

TEST(EditorScreenPlacement, KeepRectInsideMovesTheLeastAndCutsWhatIsTooLarge)
{
    const QRect screen(0, 0, 1280, 800);
    const struct {
        const char *label;
        QRect wanted;
        QRect kept;
    } rows[] = {
        {"inside stays", QRect(100, 100, 400, 300), QRect(100, 100, 400, 300)},
        {"above the top", QRect(200, -24, 500, 700), QRect(200, 0, 500, 700)},
        {"left of the edge", QRect(-203, 277, 1370, 246), QRect(0, 277, 1280, 246)},
        {"past the bottom right", QRect(1000, 700, 400, 300), QRect(880, 500, 400, 300)},
        {"larger than the screen", QRect(-50, -50, 1500, 900), QRect(0, 0, 1280, 800)},
    };
    for (const auto &row : rows)
        EXPECT_EQ(KeepRectInside(row.wanted, screen), row.kept) << row.label;
    EXPECT_EQ(KeepRectInside(QRect(10, 10, 50, 50), QRect(1280, 0, 1024, 768)), QRect(1280, 10, 50, 50))
        << "a second screen to the right";
}
