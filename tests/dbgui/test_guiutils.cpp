// GUI utilities: style sheet and fonts from the resources, the keyboard
// filter's choice of widgets, the file-dialog wrappers with the keyboard off,
// the tab, list and wildcard helpers, and the tests' guard against a
// database used from the wrong thread.
#include "dbgui/guiutils.h"
#include "tests/support/guitestsupport.h"
#include "tests/support/waituntil.h"

#include <QApplication>
#include <QFileDialog>
#include <QFocusEvent>
#include <QFontInfo>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QScroller>
#include <QSpinBox>
#include <QSqlDatabase>
#include <QTabWidget>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTextEdit>
#include <QTimeEdit>
#include <QToolTip>
#include <QWindow>
#include <QtTest>

#include <algorithm>
#include <thread>

#include <gtest/gtest.h>

using namespace Quorvel;

// The helpers run on small widgets built inside each test, and the results are read back from Qt
// itself. The style sheet, the keyboard flag and the tool tip belong to the whole application, so
// a test that changes one puts it back before it ends. File dialogs block their caller, so the
// steps that answer them are queued in a TModalDriver before the call. The spin box tests type
// real keys first and then look at the value and the tip or note.
TEST(GuiUtils, StyleSheetAndBundledFontAreApplied)
{
    ApplyFontsAndStyle(false);
    const QString base = qApp->styleSheet();
    EXPECT_TRUE(base.contains(QStringLiteral("QLabel#lBanner"))) << base.toStdString();
    EXPECT_TRUE(base.contains(QStringLiteral("rgb(16, 74, 124)")));
    EXPECT_FALSE(base.contains(QStringLiteral("2.5em")));
    // "Sans Serif" of the style sheet is the bundled font on any machine.
    QLabel label(QStringLiteral("x"));
    label.setFont(QFont(QStringLiteral("Sans Serif"), 10));
    // QFontInfo reports the font really used. label.font() would only repeat the family that was
    // asked for.
    EXPECT_EQ(QFontInfo(label.font()).family(), QStringLiteral("DejaVu Sans"));

    ApplyFontsAndStyle(true);
    EXPECT_TRUE(qApp->styleSheet().startsWith(base));
    EXPECT_TRUE(qApp->styleSheet().contains(QStringLiteral("2.5em")));
    // Switching off must give the first text back exactly, so nothing may pile up from one call to
    // the next.
    ApplyFontsAndStyle(false);
    EXPECT_EQ(qApp->styleSheet(), base);
}

// Both text edits are editable, yet only teNotes is expected, so the object name decides as well
// as the type. The line edits inside the spin and time boxes must not be listed beside their
// boxes.
TEST(GuiUtils, KeyboardFilterGoesOnlyOnNamedEditableFields)
{
    QWidget root;
    auto *named = new QLineEdit(&root);
    named->setObjectName(QStringLiteral("leName"));
    new QLineEdit(&root); // no object name
    auto *about = new QTextEdit(&root);
    about->setObjectName(QStringLiteral("tbAbout"));
    auto *notes = new QTextEdit(&root);
    notes->setObjectName(QStringLiteral("teNotes"));
    auto *spin = new QSpinBox(&root);
    spin->setObjectName(QStringLiteral("sbPort"));
    auto *time = new QTimeEdit(&root);
    time->setObjectName(QStringLiteral("teTime"));
    auto *label = new QLabel(&root);
    label->setObjectName(QStringLiteral("lText"));

    QList<QWidget *> fields = KeyboardFieldsUnder(&root);
    // Both lists are sorted by address, so the comparison ignores the order in which the fields
    // are found.
    std::sort(fields.begin(), fields.end());
    QList<QWidget *> expected{named, notes, spin, time};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(fields, expected);

    // The filter never consumes focus events: a filter installed before it
    // (so called after it) still sees them.
    struct TProbe : QObject
    {
        bool eventFilter(QObject *, QEvent *event) override
        {
            focus += event->type() == QEvent::FocusIn;
            return false;
        }
        int focus = 0;
    } probe;
    named->installEventFilter(&probe);
    SetOnScreenKeyboardEnabled(&root, true);
    EXPECT_TRUE(GetOnScreenKeyboardFlag());
    QFocusEvent focusIn(QEvent::FocusIn);
    // sendEvent delivers at once, so the count can be read on the next line and the window need
    // not be shown.
    QApplication::sendEvent(named, &focusIn);
    EXPECT_EQ(probe.focus, 1);
    SetOnScreenKeyboardEnabled(&root, false);
    EXPECT_FALSE(GetOnScreenKeyboardFlag());
}

TEST(GuiUtils, SaveFileDialogWithTheKeyboardOffIsThePlainDialog)
{
    QTemporaryDir dir;
    const QString chosen = dir.filePath(QStringLiteral("new.db"));
    // Steps are answered in order: the first dialog gets a file chosen, the second is rejected.
    QvTest::TModalDriver driver;
    QString caption;
    driver.Then([&](QWidget *modal) {
        auto *dialog = qobject_cast<QFileDialog *>(modal);
        ASSERT_NE(dialog, nullptr);
        caption = dialog->windowTitle();
        EXPECT_EQ(dialog->acceptMode(), QFileDialog::AcceptSave);
        EXPECT_EQ(dialog->nameFilters(), QStringList{QStringLiteral("SQLite Files (*.db)")});
        QvTest::ChooseFile(dialog, chosen);
    });
    driver.Then([](QWidget *modal) { static_cast<QDialog *>(modal)->reject(); });
    bool flag = false;
    EXPECT_EQ(ShowSaveFileDialog(flag, nullptr, QStringLiteral("Open SQLite File"), dir.path(),
                                 QStringLiteral("SQLite Files (*.db)")),
              chosen);
    EXPECT_EQ(caption, QStringLiteral("Open SQLite File"));
    // Cancelled: an empty text.
    EXPECT_EQ(ShowOpenFileDialog(flag, nullptr, QStringLiteral("Open"), dir.path(), QString()),
              QString());
    // A step still waiting here would mean that a dialog never opened, and the checks inside that
    // step would have been skipped silently.
    EXPECT_TRUE(driver.AllStepsRun());
}

TEST(GuiUtils, TabListAndWildcardHelpers)
{
    QTabWidget tabs;
    tabs.addTab(new QWidget, QStringLiteral("One"));
    tabs.addTab(new QWidget, QStringLiteral("Two"));
    // The repeated title shows that one call removes one tab: of One, Two, Two there remain One,
    // Two.
    tabs.addTab(new QWidget, QStringLiteral("Two"));
    EXPECT_FALSE(RemoveTabByText(&tabs, QStringLiteral("Three")));
    EXPECT_EQ(tabs.count(), 3);
    EXPECT_TRUE(RemoveTabByText(&tabs, QStringLiteral("Two")));
    EXPECT_EQ(tabs.count(), 2);
    EXPECT_EQ(tabs.tabText(1), QStringLiteral("Two"));

    QListWidget list;
    list.addItems({QStringLiteral("a"), QStringLiteral("b")});
    DisableListItem(&list, 1);
    EXPECT_FALSE(list.item(1)->flags() & Qt::ItemIsEnabled);
    EXPECT_TRUE(list.item(0)->flags() & Qt::ItemIsEnabled);
    EnableListItem(&list, 1);
    EXPECT_TRUE(list.item(1)->flags() & Qt::ItemIsEnabled);
    SetListItemEnabled(&list, 7, false); // no such row: nothing

    // A star is added only to text that is not empty and does not already end in one. A star in
    // the middle does not count, so a*b becomes a*b*.
    const struct {
        const char *in;
        const char *out;
    } wildcards[] = {{"", ""}, {"a*", "a*"}, {"a", "a*"}, {"*", "*"}, {"a*b", "a*b*"}};
    for (const auto &w : wildcards)
        EXPECT_EQ(AppendWildcard(QString::fromLatin1(w.in)), QString::fromLatin1(w.out)) << w.in;
}

TEST(GuiUtils, KineticScrollingOnlyOnNamedScrollableWidgets)
{
    QWidget root;
    auto *table = new QTableWidget(&root);
    table->setObjectName(QStringLiteral("twLog"));
    auto *unnamed = new QTableWidget(&root);
    SetKineticScrolling(&root, true);
    EXPECT_TRUE(QScroller::hasScroller(table));
    EXPECT_FALSE(QScroller::hasScroller(unnamed));
    // QScroller::scroller creates a scroller where there is none, so the hasScroller checks have
    // to come before it.
    EXPECT_EQ(QScroller::scroller(table)->scrollerProperties()
                  .scrollMetric(QScrollerProperties::HorizontalOvershootPolicy)
                  .value<QScrollerProperties::OvershootPolicy>(),
              QScrollerProperties::OvershootAlwaysOff);
}

// The widget tests' guard turns Qt's complaint about a database connection
// reached from another thread into a failure (the fixtures check Misuse()
// when each test ends); ordinary warnings pass.
TEST(GuiTestSupport, ADatabaseUsedFromTheWrongThreadIsCaught)
{
    const QString name = QStringLiteral("guard-check");
    {
        // The inner block ends the local database handle while the connection stays registered
        // under its name, ready for the other thread to ask for.
        QvTest::TThreadMisuseGuard guard;
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
            db.setDatabaseName(QStringLiteral(":memory:"));
            ASSERT_TRUE(db.open());
        }
        qWarning("an ordinary warning");
        EXPECT_TRUE(guard.Misuse().isEmpty());

        // It starts as true, so false afterwards proves that the thread ran and its lookup was
        // refused. The join comes before the result is read, so the two threads never touch it
        // together.
        bool valid = true;
        std::thread([&] { valid = QSqlDatabase::database(name).isValid(); }).join();
        EXPECT_FALSE(valid);
        ASSERT_EQ(guard.Misuse().size(), 1);
        EXPECT_TRUE(guard.Misuse().first().contains(QLatin1String("does not belong to the calling thread")))
            << guard.Misuse().first().toStdString();
    }
    // The connection is removed by the thread that opened it, once no handle to it is left.
    // Otherwise Qt warns that it is still in use.
    QSqlDatabase::removeDatabase(name);
}

// A typed key the box refuses for its range shows the limit at once as a tool
// tip; a key it takes, or refuses for another reason, shows nothing.
TEST(GuiUtils, SpinBoxExplainsAKeyRefusedForItsRange)
{
    // The value is what the box holds after all the keys, and an empty note means that no tip may
    // show.
    struct TCase
    {
        const char *name;
        int minimum;
        int maximum;
        const char *keys;
        int value;
        const char *note;
    };
    // With 999 and a maximum of 120, the first two keys give 99 and the third is refused because
    // 999 is too large. In the same way 70000 stops at 7000. A lone minus is refused where the
    // minimum is 10, but allowed where it is -5, so there it is the 9 that brings the tip.
    const TCase cases[] = {
        {"past the maximum", 0, 120, "999", 99, "The largest value here is 120."},
        {"in range", 0, 120, "120", 120, ""},
        {"a letter", 0, 120, "7x", 7, ""},
        {"minus below a minimum of 10", 10, 120, "-", 10, "The smallest value here is 10."},
        {"a port past 65535", 0, 65535, "70000", 7000, "The largest value here is 65535."},
        {"below a negative minimum", -5, 5, "-9", -5, "The smallest value here is -5."},
    };
    for (const TCase &c : cases) {
        SCOPED_TRACE(c.name);
        QWidget root;
        auto *box = new QSpinBox(&root);
        box->setRange(c.minimum, c.maximum);
        box->setValue(c.minimum);
        ExplainSpinBoxRanges(&root);
        ExplainSpinBoxRanges(&root); // installing twice changes nothing
        root.show();
        ASSERT_TRUE(QvTest::WaitUntil([&] { return root.windowHandle() && root.windowHandle()->isExposed(); }));
        QToolTip::hideText();
        // Hiding a tip can take effect with a delay, so a tip from the previous case could
        // otherwise be taken for one from this case.
        ASSERT_TRUE(QvTest::WaitUntil([] { return !QToolTip::isVisible(); }));

        // With everything selected the first key replaces the starting value instead of being
        // added to it.
        box->selectAll();
        QTest::keyClicks(box, QString::fromLatin1(c.keys));
        EXPECT_EQ(box->value(), c.value);
        EXPECT_GE(box->value(), c.minimum);
        EXPECT_LE(box->value(), c.maximum);
        if (*c.note) {
            EXPECT_TRUE(QToolTip::isVisible());
            EXPECT_EQ(QToolTip::text().toStdString(), c.note);
        } else {
            EXPECT_FALSE(QToolTip::isVisible()) << QToolTip::text().toStdString();
        }
    }
    QToolTip::hideText();
}

// Decimal boxes, prefixes and suffixes: the note writes the limit as the box
// writes its values.
TEST(GuiUtils, SpinBoxRangeNoteWritesTheLimitAsTheBoxDoes)
{
    QDoubleSpinBox limit;
    limit.setRange(0, 2);
    limit.setDecimals(3);
    // The key is judged as replacing the selected text: 5 is above 2, and the limit is written
    // with three decimals as 2.000, while 1 is in range and gives no note.
    limit.selectAll();
    EXPECT_EQ(SpinBoxRangeNote(&limit, QStringLiteral("5")), QStringLiteral("The largest value here is 2.000."));
    EXPECT_EQ(SpinBoxRangeNote(&limit, QStringLiteral("1")), QString());

    QSpinBox days;
    days.setRange(1, 3650);
    days.setSuffix(QStringLiteral(" days"));
    days.setValue(365);
    days.selectAll();
    // The box takes 400 and refuses the last 0, since 4000 is above 3650. The cursor stays behind
    // 400, so asking about another 0 below names the limit, suffix included.
    QTest::keyClicks(&days, QStringLiteral("4000"));
    EXPECT_EQ(days.value(), 400);
    EXPECT_EQ(SpinBoxRangeNote(&days, QStringLiteral("0")), QStringLiteral("The largest value here is 3650 days."));
    EXPECT_EQ(SpinBoxRangeNote(&days, QStringLiteral("q")), QString());
    // A read-only box takes no keys, so the same 0 that gave a note before now gives none.
    days.setReadOnly(true);
    EXPECT_EQ(SpinBoxRangeNote(&days, QStringLiteral("0")), QString());
}
