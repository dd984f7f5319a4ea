// Every editor with every record at its column's longest (the database
// manager, which waits for a worker thread, is in test_manageronscreen.cpp):
// each window fits a 1280x800 screen, an editor centred on an owner at the
// screen's edge stays on the screen, long list entries show cut with their
// whole text on hover. Screenshots of each are compared with reference
// images. And the device editor's New: typing a serial replaces the
// placeholder.
#include "data/schema.h"
#include "dbgui/dbconnectionform.h"
#include "dbgui/dbdeviceconfigform.h"
#include "dbgui/dbdeviceform.h"
#include "dbgui/dbemailconfigform.h"
#include "dbgui/dbhttpconfigform.h"
#include "dbgui/dblocationconfigform.h"
#include "dbgui/guiutils.h"
#include "foundation/concentration.h"
#include "tests/dbgui/editorsonscreen.h"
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

// Each editor goes through the same sequence: PlaceOwner puts the fixture's owner window in a
// screen corner, the form is built on that owner, and RunOnScreen runs it under an image name of
// its own, with a lambda for checks that need the form while it is open. The tests share m_owner
// and m_db, so the owner must be placed before the form that is to be centred on it. The serial
// test uses Run with no owner, and the last test checks the arithmetic of KeepRectInside without a
// window.
TEST_F(EditorsOnScreen, DeviceConfigEditorFitsWithLongNamesAndStaysOnScreenNearAnEdge)
{
    PlaceOwner(Qt::AlignLeft | Qt::AlignTop);
    TDBDeviceConfigForm form(&m_owner, m_db.get());
    RunOnScreen(form, QStringLiteral("deviceconfig_longest"), [&] {
        EXPECT_TRUE(CurrentText(&form).startsWith(QLatin1String("12345678 - Device Northern")));
        ExpectCutWithWholeTextOnHover(&form, "cbItems");
        ExpectCutWithWholeTextOnHover(&form, "cbLocation");
    });
    // The opposite corner makes a centred window overflow to the right and below, so the
    // correction has to work in the other direction too.
    PlaceOwner(Qt::AlignRight | Qt::AlignBottom);
    TDBDeviceConfigForm again(&m_owner, m_db.get());
    RunOnScreen(again, QStringLiteral("deviceconfig_longest_bottomright"));
}

TEST_F(EditorsOnScreen, EveryOtherEditorFitsWithItsLongestRecordsNearEitherCorner)
{
    const TUnitOfMeasure unit(0);
    for (Qt::Alignment corner : {Qt::AlignLeft | Qt::AlignTop, Qt::AlignRight | Qt::AlignBottom}) {
        PlaceOwner(corner);
        // The top flag alone tells the two corners apart. Without the suffix both passes would use
        // the same image names.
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
                // Events left posted by the index change are delivered first, so the hover check
                // meets the newly chosen entry.
                QvTest::ServePostedEvents();
                ExpectCutWithWholeTextOnHover(&form, "cbItems");
            });
        }
        {
            TDBEmailConfigForm form(&m_owner, m_db.get(), unit);
            RunOnScreen(form, QStringLiteral("email_longest") + where, [&] {
                // An address wider than its list shows whole on hover.
                auto *to = Find<QListWidget>(&form, "lwTo");
                // An empty list has no item 0 to measure below. The assertion leaves only this
                // lambda, not the whole test.
                ASSERT_GT(to->count(), 0);
                // visualItemRect answers in viewport coordinates, so the event goes to the
                // viewport and its global position is mapped from there too.
                const QPoint at = to->visualItemRect(to->item(0)).center();
                QHelpEvent hover(QEvent::ToolTip, at, to->viewport()->mapToGlobal(at));
                QApplication::sendEvent(to->viewport(), &hover);
                EXPECT_EQ(QToolTip::text(), to->item(0)->text());
                // The tool tip is shared by the application, so it is hidden before the next
                // editor opens.
                QToolTip::hideText();
            });
        }
        {
            TDBHTTPConfigForm form(&m_owner, m_db.get(), unit);
            RunOnScreen(form, QStringLiteral("http_longest") + where);
        }
        {
            // The form receives the address of this list. Declared first, the list is destroyed
            // after the form.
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

// Typing a serial after New replaced only part of the "00000000" shown, so
// 10000002 became 1000000000.
TEST_F(EditorsOnScreen, NewDeviceTypedSerialReplacesThePlaceholderAndSaves)
{
    TDBDeviceForm form(nullptr, m_db.get());
    Run(form, [&] {
        Click(&form, "pbNew");
        auto *serial = Find<QLineEdit>(&form, "leSerial");
        EXPECT_EQ(serial->text(), QStringLiteral("00000000"));
        // The whole text must be selected for the first typed key to replace it.
        EXPECT_EQ(serial->selectedText(), QStringLiteral("00000000"));
        EXPECT_EQ(form.focusWidget(), serial);
        QTest::keyClicks(serial, QStringLiteral("10000002"));
        EXPECT_EQ(serial->text(), QStringLiteral("10000002"));
        QTest::keyClick(serial, Qt::Key_Return);
        EXPECT_FALSE(form.IsEditing());
        EXPECT_EQ(CurrentText(&form), QStringLiteral("10000002"));
    });
    // The row is counted in the database because the list text alone would not prove a save.
    // Exactly 1 also rules out a second insert.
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
    // Past the bottom right, 1000 + 400 is 120 beyond 1280 and 700 + 300 is 200 beyond 800, so the
    // corner moves to (880, 500) and the size stays. A width of 1370 cannot fit, so it is cut to
    // 1280 and x becomes 0, while y stays 277.
    for (const auto &row : rows)
        EXPECT_EQ(KeepRectInside(row.wanted, screen), row.kept) << row.label;
    // The limit is the screen's own left edge, not zero: x goes from 10 to 1280 and y, already
    // inside, stays 10.
    EXPECT_EQ(KeepRectInside(QRect(10, 10, 50, 50), QRect(1280, 0, 1024, 768)), QRect(1280, 10, 50, 50))
        << "a second screen to the right";
}
