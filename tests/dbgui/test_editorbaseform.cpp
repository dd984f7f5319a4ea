// Editor base form: the view/edit/new state machine, save and delete with
// their boxes, cancel, the selection rules and the combo helpers, driven
// through a small editor over an in-memory record list with 64-bit ids.
#include "dbgui/editorbaseform.h"
#include "tests/dbgui/dbguitestenv.h"
#include "tests/support/waituntil.h"

#include <QComboBox>
#include <QFrame>
#include <QGridLayout>
#include <QLineEdit>
#include <QMap>
#include <QPushButton>
#include <QTest>
#include <QWindow>
#include <QVBoxLayout>
#include <QKeySequence>
#include <QMessageBox>

#include <gtest/gtest.h>

using namespace Quorvel;

namespace {

// Ids beyond 32 bits, as an SQL Server identity column hands out.
const qint64 kBigId = Q_INT64_C(5000000001);

// Stands in for a real editor: the virtual hooks work on a QMap and log each load, new, duplicate,
// save and delete in calls, so a test can check both the stored records and the order in which the
// form called its hooks. The flags and error texts are plain members, which lets a test set them
// without subclassing again.
class TMemoryEditor : public TEditorBaseForm
{
public:
    QMap<qint64, QString> records;   // id -> name
    // One entry per data hook call, in call order. The text logged is the one the item had on
    // entry, so a rename from Bravo to Zulu shows as "save Bravo" and then "load Zulu".
    QStringList calls;
    QString saveError;               // returned by SaveItem when not empty
    // Read on each delete, so a test can set it while the form is open and make only the later
    // deletes fail.
    QString deleteError;
    bool canCreate = true;
    bool canDuplicate = true;
    bool canEdit = true;
    bool canDelete = true;
    // Read by BuildActiveUi, so it has to be set before the form builds its widgets.
    bool activeArea = false;
    QString initial;
    // Null until BuildUi has run. The tests use it only from inside a driver step, when the form
    // is already up.
    QLineEdit *field = nullptr;
    // Starts at 5000000011, above the fixture's 5000000001 and 5000000002, so a new record can't
    // overwrite one of them.
    qint64 nextId = kBigId + 10;

    QComboBox *List() const { return ItemList(); }
    // Looks the button up by object name. The callers use the result unchecked, so the name must
    // be one the form really has.
    QPushButton *Button(const char *name) const { return findChild<QPushButton *>(QLatin1String(name)); }

protected:
    // The result tells the form whether anything was put in the active area. With false the tests
    // expect its separator line hidden, with true its frame visible.
    bool BuildActiveUi(QGridLayout *layout) override
    {
        if (activeArea)
            layout->addWidget(new QLineEdit(this), 0, 0);
        return activeArea;
    }
    void BuildUi(QGridLayout *layout) override
    {
        field = new QLineEdit(this);
        field->setObjectName(QStringLiteral("leRecord"));
        layout->addWidget(field, 0, 0);
    }
    QList<TEditorItem> FillItems() override
    {
        QList<TEditorItem> items;
        for (auto it = records.cbegin(); it != records.cend(); ++it)
            items.append(TEditorItem{it.value(), it.key()});
        // The map runs in id order, which for the fixture is Charlie (3), Bravo, Alpha. Sorting by
        // name makes it Alpha, Bravo, Charlie, and the tests rely on this when they take index 0
        // to be Alpha.
        std::sort(items.begin(), items.end(),
                  [](const TEditorItem &a, const TEditorItem &b) { return a.text < b.text; });
        return items;
    }
    void LoadItem(const TEditorItem &item) override
    {
        calls << QStringLiteral("load ") + item.text;
        // With no record to show, the form passes an item without an id, and the field must then
        // be emptied rather than keep the previous text. An id that is not in the map gives an
        // empty text too.
        field->setText(item.id.isValid() ? records.value(item.id.toLongLong()) : QString());
    }
    void NewItem() override
    {
        calls << QStringLiteral("new");
        field->clear();
    }
    void DuplicateItem(TEditorItem item) override
    {
        calls << QStringLiteral("duplicate ") + item.text;
        // Only fills the field. Nothing is stored until SaveItem runs, and the new id is drawn
        // there.
        field->setText(item.text + QStringLiteral("_Copy"));
    }
    QString SaveItem(TEditorItem &item) override
    {
        calls << QStringLiteral("save ") + item.text;
        // Returns before anything is changed, so a failed save leaves records, nextId and the item
        // as they were.
        if (!saveError.isEmpty())
            return saveError;
        // A duplicate counts as a new item as well, so it draws a fresh id here. Only a plain edit
        // goes back under the id it was loaded with.
        const qint64 id = IsNewItem() ? nextId++ : item.id.toLongLong();
        records[id] = field->text();
        // The item is passed by reference, and this is how the form learns the name to select
        // afterwards. The id is not written back, so after saving a new record the text is all the
        // caller has to find it by.
        item.text = field->text();
        return QString();
    }
    QString DeleteItem(const TEditorItem &item) override
    {
        calls << QStringLiteral("delete ") + item.text;
        // As in SaveItem, the error leaves before the record is touched, but after the call has
        // been logged.
        if (!deleteError.isEmpty())
            return deleteError;
        records.remove(item.id.toLongLong());
        return QString();
    }
    QString WindowTitle() override { return QStringLiteral("Memory Editor"); }
    // Carries a name and no id, so the form has to find the starting entry by its text.
    TEditorItem InitialSelection() override { return TEditorItem{initial, QVariant()}; }
    bool CanCreate() override { return canCreate; }
    bool CanDuplicate() override { return canDuplicate; }
    bool CanEdit() override { return canEdit; }
    bool CanDelete() override { return canDelete; }
};

// Holds one editor with three records and the driver that acts on modal windows while exec()
// blocks. A test sets up the editor first and then passes its checks to Run.
class EditorBaseForm : public QvTest::TGuiTest
{
protected:
    EditorBaseForm()
    {
        // Two ids lie beyond 32 bits and one is small. Id order and name order differ on purpose
        // of the checks: Alpha has the largest id but comes first in the list.
        editor.records = {{kBigId, QStringLiteral("Bravo")}, {kBigId + 1, QStringLiteral("Alpha")},
                          {3, QStringLiteral("Charlie")}};
    }

    /** Runs the editor; body runs once it is shown, then the editor closes. */
    void Run(const std::function<void()> &body)
    {
        // The step must be queued before exec(), which does not return until the editor closes.
        // Capturing body by reference is fine for the same reason: Run is still on the stack when
        // the step runs.
        driver.Then([&](QWidget *modal) {
            EXPECT_EQ(modal, &editor);
            body();
            // Ends exec(). A failed ASSERT in body leaves only body, so this line is still reached
            // and the test does not hang.
            editor.reject();
        });
        editor.exec();
        // If the step had never run, none of the checks in body would have run either, and the
        // test would pass without testing anything.
        EXPECT_TRUE(driver.AllStepsRun());
    }

    // Sends real mouse events, so a disabled button does not react as it would to click(). When
    // the click opens a message box, the call returns only once the box is closed, so the answer
    // has to be queued with the driver beforehand.
    void Click(const char *button) { QTest::mouseClick(editor.Button(button), Qt::LeftButton); }
    /** A button's caption without its accelerator mark. */
    QString Caption(const char *button) { return editor.Button(button)->text().remove(QLatin1Char('&')); }

    QvTest::TModalDriver driver;
    TMemoryEditor editor;
};

} // namespace

TEST_F(EditorBaseForm, ViewingShowsTheInitialRecordWithBigIdsIntact)
{
    editor.initial = QStringLiteral("Bravo");
    Run([&] {
        // Filling the list loads only the entry finally selected.
        EXPECT_EQ(editor.calls, QStringList{QStringLiteral("load Bravo")});
        EXPECT_EQ(editor.windowTitle(), QStringLiteral("Memory Editor"));
        EXPECT_EQ(editor.CurrentItem().text, QStringLiteral("Bravo"));
        // Cut to 32 bits, 5000000001 would come back as 705032705, so this and the next check fail
        // if the id passes through an int on its way into the list or out of it.
        EXPECT_EQ(editor.CurrentItem().id.toLongLong(), kBigId);
        EXPECT_EQ(GetComboCurrentId(editor.List()), kBigId);
        EXPECT_EQ(editor.field->text(), QStringLiteral("Bravo"));
        EXPECT_FALSE(editor.IsEditing());
        EXPECT_TRUE(editor.List()->isEnabled());
        // While viewing, the whole frame around the fields is disabled, not each field by itself.
        EXPECT_FALSE(editor.findChild<QFrame *>(QStringLiteral("fCustom"))->isEnabled());
        EXPECT_FALSE(editor.findChild<QFrame *>(QStringLiteral("fHLineActive"))->isVisible());
        // Two buttons serve both states: pbSaveEdit reads Edit while viewing and Save while
        // editing, and pbDeleteCancel reads Delete and then Cancel. Captions are therefore part of
        // the state being checked.
        EXPECT_EQ(Caption("pbSaveEdit"), QStringLiteral("Edit"));
        EXPECT_EQ(Caption("pbDeleteCancel"), QStringLiteral("Delete"));

        editor.List()->setCurrentIndex(0);
        EXPECT_EQ(editor.field->text(), QStringLiteral("Alpha"));
        EXPECT_EQ(editor.calls.last(), QStringLiteral("load Alpha"));
        // A loaded text shows from its first character, however long.
        EXPECT_EQ(editor.field->cursorPosition(), 0);
    });
}

TEST_F(EditorBaseForm, EditThenSaveStoresUnderTheSameBigIdAndSelectsTheNewKey)
{
    editor.initial = QStringLiteral("Bravo");
    Run([&] {
        Click("pbSaveEdit");
        EXPECT_TRUE(editor.IsEditing());
        EXPECT_FALSE(editor.IsNewItem());
        // The list is locked during an edit, so the selection can't move to another record while
        // the fields hold unsaved text.
        EXPECT_FALSE(editor.List()->isEnabled());
        EXPECT_FALSE(editor.Button("pbNew")->isEnabled());
        EXPECT_FALSE(editor.Button("pbDuplicate")->isEnabled());
        EXPECT_EQ(Caption("pbSaveEdit"), QStringLiteral("Save"));
        EXPECT_EQ(Caption("pbDeleteCancel"), QStringLiteral("Cancel"));
        EXPECT_EQ(editor.CurrentItem().text, QStringLiteral("Bravo")); // still shown

        editor.field->setText(QStringLiteral("Zulu"));
        // Drops the load from opening the form, so that the next comparison can cover the complete
        // list of calls.
        editor.calls.clear();
        Click("pbSaveEdit");
        // Saving refills the list, and Bravo at index 1 becomes Zulu at index 2, behind Alpha and
        // Charlie. Exactly one load may follow the save: a load of some other entry during the
        // refill would show up here.
        EXPECT_EQ(editor.calls, (QStringList{QStringLiteral("save Bravo"), QStringLiteral("load Zulu")}));
        EXPECT_FALSE(editor.IsEditing());
        EXPECT_EQ(editor.records.value(kBigId), QStringLiteral("Zulu"));
        // Still three, so the rename replaced the record under its id and did not add a second
        // one.
        EXPECT_EQ(editor.records.size(), 3);
        EXPECT_EQ(editor.CurrentItem().text, QStringLiteral("Zulu"));
        EXPECT_EQ(GetComboCurrentId(editor.List()), kBigId);
    });
}

TEST_F(EditorBaseForm, NewThenCancelBringsBackTheShownRecord)
{
    editor.initial = QStringLiteral("Charlie");
    Run([&] {
        Click("pbNew");
        EXPECT_TRUE(editor.IsNewItem());
        // No list entry is selected while a new record is typed, so the form itself has to
        // remember that Charlie was shown for Cancel to bring it back.
        EXPECT_EQ(editor.CurrentIndex(), -1);
        EXPECT_EQ(editor.calls.last(), QStringLiteral("new"));
        editor.field->setText(QStringLiteral("Delta"));
        // The typed text counts as an unsaved change, so Cancel opens a question. Its answer is
        // queued before the click that raises it.
        driver.Answer(QMessageBox::Discard);
        Click("pbDeleteCancel");
        EXPECT_FALSE(editor.IsEditing());
        EXPECT_FALSE(editor.IsNewItem());
        EXPECT_EQ(editor.CurrentItem().text, QStringLiteral("Charlie"));
        EXPECT_EQ(editor.field->text(), QStringLiteral("Charlie"));
        EXPECT_EQ(editor.records.size(), 3);
    });
}

TEST_F(EditorBaseForm, NewAndDuplicateSaveAsNewRecords)
{
    editor.initial = QStringLiteral("Alpha");
    Run([&] {
        Click("pbNew");
        editor.field->setText(QStringLiteral("Echo"));
        Click("pbSaveEdit");
        EXPECT_TRUE(editor.calls.contains(QStringLiteral("save "))); // a new record has no text yet
        EXPECT_EQ(editor.CurrentItem().text, QStringLiteral("Echo"));
        // Echo was stored under 5000000011. The duplicate below gets 5000000012, which makes five
        // records.
        EXPECT_EQ(editor.records.size(), 4);

        // Works from the entry just saved, which shows that the save left Echo selected and the
        // form back in viewing.
        Click("pbDuplicate");
        EXPECT_EQ(editor.calls.last(), QStringLiteral("duplicate Echo"));
        EXPECT_EQ(editor.field->text(), QStringLiteral("Echo_Copy"));
        Click("pbSaveEdit");
        EXPECT_EQ(editor.CurrentItem().text, QStringLiteral("Echo_Copy"));
        EXPECT_EQ(editor.records.size(), 5);
    });
}

TEST_F(EditorBaseForm, FailedSaveKeepsEditingWithTheFieldsAsTyped)
{
    editor.saveError = QStringLiteral("Name taken");
    Run([&] {
        Click("pbNew");
        editor.field->setText(QStringLiteral("Foxtrot"));
        // Closes the error box. The click below does not return until that has happened.
        driver.Answer(QMessageBox::Ok);
        Click("pbSaveEdit");
        EXPECT_EQ(driver.Boxes(), QStringList{QStringLiteral("Error Saving | Failed to save.\nName taken")});
        EXPECT_TRUE(editor.IsEditing());
        // The failed save must not turn the new record into an ordinary edit, or a second try
        // would save under an existing id instead of drawing a new one.
        EXPECT_TRUE(editor.IsNewItem());
        EXPECT_EQ(editor.field->text(), QStringLiteral("Foxtrot"));
        EXPECT_EQ(editor.records.size(), 3);
    });
}

TEST_F(EditorBaseForm, DeleteAsksAndOnlyYesDeletes)
{
    editor.initial = QStringLiteral("Bravo");
    Run([&] {
        // The answers are queued one at a time, each ahead of its click: No keeps Bravo, Yes
        // removes it, and the last Yes is followed by Ok for the error box.
        driver.Answer(QMessageBox::No);
        Click("pbDeleteCancel");
        EXPECT_EQ(editor.records.size(), 3);
        EXPECT_EQ(editor.CurrentItem().text, QStringLiteral("Bravo"));

        driver.Answer(QMessageBox::Yes);
        Click("pbDeleteCancel");
        EXPECT_FALSE(editor.records.contains(kBigId));
        // The list is reloaded and its first entry loaded.
        EXPECT_EQ(editor.CurrentItem().text, QStringLiteral("Alpha"));
        EXPECT_EQ(editor.field->text(), QStringLiteral("Alpha"));

        // From here on the current record is Alpha, so the failing delete is aimed at Alpha, and
        // the count stays at two.
        editor.deleteError = QStringLiteral("In use");
        driver.Answer(QMessageBox::Yes);
        driver.Answer(QMessageBox::Ok);
        Click("pbDeleteCancel");
        // Boxes() covers the whole test so far: one question for each of the three clicks, then
        // the error of the last one.
        EXPECT_EQ(driver.Boxes(), (QStringList{QStringLiteral("Deletion | Confirm Deletion?"),
                                               QStringLiteral("Deletion | Confirm Deletion?"),
                                               QStringLiteral("Deletion | Confirm Deletion?"),
                                               QStringLiteral("Error Deleting | Failed to delete.\nIn use")}));
        EXPECT_EQ(editor.records.size(), 2);
    });
}

TEST_F(EditorBaseForm, EmptyListAndPermissionsDecideTheButtons)
{
    editor.records.clear();
    editor.canCreate = false;
    // Left on while creating is off and the list is empty, to show that the visibility of
    // Duplicate depends on neither of them.
    editor.canDuplicate = true;
    editor.canEdit = false;
    editor.canDelete = false;
    editor.activeArea = true;
    Run([&] {
        EXPECT_EQ(editor.List()->count(), 0);
        EXPECT_EQ(editor.calls.last(), QStringLiteral("load ")); // an empty item
        EXPECT_FALSE(editor.Button("pbNew")->isVisible());       // hidden, not disabled
        EXPECT_TRUE(editor.Button("pbDuplicate")->isVisible());
        EXPECT_FALSE(editor.Button("pbSaveEdit")->isEnabled());
        EXPECT_FALSE(editor.Button("pbDeleteCancel")->isEnabled());
        EXPECT_TRUE(editor.findChild<QFrame *>(QStringLiteral("fActive"))->isVisible());
        // The active area stays usable while viewing, unlike the fCustom frame, which is disabled
        // in that state.
        EXPECT_TRUE(editor.findChild<QFrame *>(QStringLiteral("fActive"))->isEnabled());
    });
}

TEST(EditorComboHelpers, SelectByDataAndCurrentId)
{
    QComboBox withNone;
    // Added without data, so its id is an invalid QVariant. This is what makes it the "none" entry
    // that the cases below fall back to.
    withNone.addItem(QStringLiteral("None"));
    withNone.addItem(QStringLiteral("A"), kBigId);
    withNone.addItem(QStringLiteral("B"), QVariant(qint64(7)));
    withNone.addItem(QStringLiteral("B again"), QVariant(qint64(7)));
    withNone.addItem(QStringLiteral("Key"), QStringLiteral("SQLite"));

    QComboBox plain;
    plain.addItem(QStringLiteral("A"), QVariant(qint64(1)));

    // Each row gives the id to select, the index expected and the id read back. An id that isn't
    // found selects the leading entry without data, as 99 does in withNone. The plain box has no
    // such entry, so there 2 leaves nothing selected (-1). The id read back is -1 when the entry
    // has no data or its data is not a number.
    const struct {
        QComboBox *combo;
        QVariant id;
        int index;
        qint64 currentId;
    } cases[] = {
        {&withNone, kBigId, 1, kBigId},
        {&withNone, qint64(7), 3, 7},          // the last equal entry wins
        {&withNone, qint64(-1), 0, -1},        // the leading "none" entry
        {&withNone, QVariant(), 0, -1},
        {&withNone, qint64(99), 0, -1},
        {&withNone, QStringLiteral("SQLite"), 4, -1}, // not a number: compared as data
        {&plain, qint64(-1), -1, -1},
        {&plain, qint64(1), 0, 1},
        {&plain, qint64(2), -1, -1},
    };
    for (const auto &c : cases) {
        // Starts from the last entry, so a fallback to 0 or -1 has to be an actual change and
        // can't be left over from the previous row.
        c.combo->setCurrentIndex(c.combo->count() - 1);
        SelectComboItemByData(c.combo, c.id);
        EXPECT_EQ(c.combo->currentIndex(), c.index) << c.id.toString().toStdString();
        EXPECT_EQ(GetComboCurrentId(c.combo), c.currentId) << c.id.toString().toStdString();
    }
    // With nothing selected there is no data to return, and the helper must give an invalid
    // QVariant.
    plain.setCurrentIndex(-1);
    EXPECT_FALSE(GetComboCurrentData(&plain).isValid());
}

// The list box adds its entries in one go and measures them once, yet looks
// exactly like a combo box filled entry by entry: same entries, same size,
// and like it keeps its width once shown.
TEST(EditorComboHelpers, ListComboBoxMatchesAPlainComboBox)
{
    // Covers a big id, a long text with accented letters that sets the width, an entry without an
    // id and an entry with an empty text.
    const QList<TEditorItem> items = {
        {QStringLiteral("10000001 - Lobby"), kBigId},
        {QStringLiteral("10000002 - A much longer name - Location: Depot \u00e9\u00e8"), qint64(2)},
        {QStringLiteral("None"), QVariant()},
        {QString(), qint64(4)},
    };
    QWidget window;
    auto *layout = new QVBoxLayout(&window);
    auto *plain = new QComboBox(&window);
    auto *list = new TListComboBox(&window);
    layout->addWidget(plain);
    layout->addWidget(list);
    EXPECT_EQ(list->sizeHint(), plain->sizeHint()); // both empty

    for (const TEditorItem &item : items)
        plain->addItem(item.text, item.id);
    AddComboItems(list, items);
    ASSERT_EQ(list->count(), plain->count());
    for (int i = 0; i < plain->count(); ++i) {
        EXPECT_EQ(list->itemText(i), plain->itemText(i));
        EXPECT_EQ(list->itemData(i, Qt::UserRole), plain->itemData(i, Qt::UserRole));
        EXPECT_EQ(list->itemIcon(i).isNull(), plain->itemIcon(i).isNull());
    }
    // A QComboBox selects its first entry when an empty one is filled, and filling in one go must
    // end up at the same index.
    EXPECT_EQ(list->currentIndex(), plain->currentIndex());

    window.show();
    // The native window exists and is exposed only some time after show(), so the sizes are
    // compared once it is. There is no point in going on without it, hence the ASSERT.
    ASSERT_TRUE(QvTest::WaitUntil([&] { return window.windowHandle() && window.windowHandle()->isExposed(); }));
    EXPECT_EQ(list->sizeHint(), plain->sizeHint());
    EXPECT_EQ(list->minimumSizeHint(), plain->minimumSizeHint());
    EXPECT_EQ(list->size(), plain->size());

    // 120 wide letters exceed every entry so far. By default a QComboBox adjusts to its contents
    // on first show only, so the plain box keeps its width, and the list box has to do the same.
    const QString wider(120, QLatin1Char('W'));
    plain->addItem(wider);
    AddComboItems(list, {TEditorItem{wider, QVariant()}});
    EXPECT_EQ(list->sizeHint(), plain->sizeHint());
}

TEST_F(EditorBaseForm, DeletionDefaultsToNoSoEnterDeletesNothing)
{
    editor.initial = QStringLiteral("Bravo");
    Run([&] {
        // Queued ahead of the click below, which blocks while the question is open.
        driver.Then([](QWidget *modal) {
            auto *box = qobject_cast<QMessageBox *>(modal);
            ASSERT_NE(box, nullptr);
            EXPECT_EQ(box->windowTitle(), QStringLiteral("Deletion"));
            ASSERT_NE(box->defaultButton(), nullptr);
            EXPECT_EQ(box->defaultButton(), box->button(QMessageBox::No));
            // Enter takes the default.
            QTest::keyClick(box, Qt::Key_Return);
        });
        Click("pbDeleteCancel");
        EXPECT_EQ(editor.records.size(), 3);
        // DeleteItem logs before it does anything else, so a missing entry proves it was never
        // called.
        EXPECT_FALSE(editor.calls.contains(QStringLiteral("delete Bravo")));
    });
}

TEST_F(EditorBaseForm, KeyboardFocusesTheFirstFieldEnterSavesEscapeCancels)
{
    editor.initial = QStringLiteral("Bravo");
    Run([&] {
        for (const char *name : {"pbNew", "pbDuplicate", "pbSaveEdit", "pbDeleteCancel"})
            EXPECT_FALSE(QKeySequence::mnemonic(editor.Button(name)->text()).isEmpty()) << name;

        Click("pbNew");
        // focusWidget() gives the child that holds the focus within the form even when its window
        // is not the active one, so the check does not depend on the desktop's window activation.
        EXPECT_EQ(editor.focusWidget(), editor.field);
        QTest::keyClicks(editor.field, QStringLiteral("Delta"));
        QTest::keyClick(editor.field, Qt::Key_Return);
        EXPECT_FALSE(editor.IsEditing());
        EXPECT_EQ(editor.CurrentItem().text, QStringLiteral("Delta"));
        EXPECT_EQ(editor.records.size(), 4);

        Click("pbSaveEdit");
        EXPECT_TRUE(editor.IsEditing());
        EXPECT_EQ(editor.focusWidget(), editor.field);
        // Nothing changed: Escape ends the edit without a question.
        QTest::keyClick(editor.field, Qt::Key_Escape);
        EXPECT_FALSE(editor.IsEditing());
        // In a plain QDialog, Escape closes the dialog. During an edit it must end only the edit.
        EXPECT_TRUE(editor.isVisible());
        EXPECT_EQ(editor.field->text(), QStringLiteral("Delta"));
        // Holds for the whole test: neither saving with Enter nor leaving an unchanged edit may
        // raise a box.
        EXPECT_TRUE(driver.Boxes().isEmpty());
    });
}

// Escape and Cancel dropped what was typed without a word, where closing
// the window asked.
TEST_F(EditorBaseForm, EscapeOrCancelWithUnsavedEditsAsksSaveDiscardOrCancel)
{
    // Three answers, each reached by Escape and by the Cancel button, and both ways must give the
    // same outcome. Only Save changes the stored record, and only Cancel keeps the edit open.
    const struct
    {
        bool escape; // Escape typed, or Cancel pressed
        QMessageBox::StandardButton answer;
        bool editing;       // the edit goes on
        const char *shown;  // the field afterwards
        const char *stored; // the record afterwards
    } rows[] = {
        {true, QMessageBox::Cancel, true, "BravoEcho", "Bravo"},
        {true, QMessageBox::Discard, false, "Bravo", "Bravo"},
        {true, QMessageBox::Save, false, "BravoEcho", "BravoEcho"},
        {false, QMessageBox::Cancel, true, "BravoEcho", "Bravo"},
        {false, QMessageBox::Discard, false, "Bravo", "Bravo"},
        {false, QMessageBox::Save, false, "BravoEcho", "BravoEcho"},
    };
    for (const auto &row : rows) {
        const std::string label = std::string(row.escape ? "Escape" : "Cancel") + " answered " +
                                  std::to_string(int(row.answer));
        // Each row gets its own form and driver, since a Save row changes the record and the
        // queued steps must not carry over. The fixture's own editor and driver are not used here.
        TMemoryEditor form;
        form.records = {{kBigId, QStringLiteral("Bravo")}};
        form.initial = QStringLiteral("Bravo");
        QvTest::TModalDriver local;
        QString asked;
        local.Then([&](QWidget *) {
            QTest::mouseClick(form.Button("pbSaveEdit"), Qt::LeftButton);
            // A loaded text has its cursor at the start, so the End key comes first to make the
            // typing append: Bravo becomes BravoEcho.
            QTest::keyClick(form.field, Qt::Key_End);
            QTest::keyClicks(form.field, QStringLiteral("Echo"));
            // Queued from within the running step, because the key or click below opens the box
            // and returns only after this inner step has answered it.
            local.Then([&](QWidget *modal) {
                auto *box = qobject_cast<QMessageBox *>(modal);
                ASSERT_NE(box, nullptr);
                // Kept for the outer step to compare. If no box appears, asked stays empty and
                // that comparison fails.
                asked = box->windowTitle() + QStringLiteral(" | ") + box->text();
                // What drops or stores the record is never the default.
                EXPECT_EQ(box->defaultButton(), box->button(QMessageBox::Cancel));
                // The picture is compared in one row only, as the box is the same in the others,
                // and before the click that closes it.
                if (row.escape && row.answer == QMessageBox::Cancel)
                    QvTest::ExpectMatchesGolden(box, QvTest::GoldenDir(), QStringLiteral("editor_cancel_question"));
                box->button(row.answer)->click();
            });
            if (row.escape)
                QTest::keyClick(form.field, Qt::Key_Escape);
            else
                QTest::mouseClick(form.Button("pbDeleteCancel"), Qt::LeftButton);
            EXPECT_EQ(asked, QStringLiteral("Memory Editor | The record has unsaved changes.\n"
                                            "Save them before cancelling?"))
                << label;
            EXPECT_TRUE(form.isVisible()) << label;
            EXPECT_EQ(form.IsEditing(), row.editing) << label;
            EXPECT_EQ(form.field->text(), QLatin1String(row.shown)) << label;
            // Only the Cancel rows are still editing here. The edit is dropped without being
            // stored, so the record must still read Bravo after the form closes.
            if (form.IsEditing())
                QvTest::DropEdit(local, &form);
            form.reject();
        });
        form.exec();
        EXPECT_TRUE(local.AllStepsRun()) << label;
        EXPECT_EQ(form.records.value(kBigId), QLatin1String(row.stored)) << label;
    }
}

TEST_F(EditorBaseForm, ClosingWithUnsavedEditsAsksSaveDiscardOrCancel)
{
    const struct
    {
        QMessageBox::StandardButton answer;
        bool closed;
        const char *stored; // Bravo's record afterwards
    } rows[] = {
        {QMessageBox::Cancel, false, "Bravo"},
        {QMessageBox::Discard, true, "Bravo"},
        {QMessageBox::Save, true, "Zulu"},
    };
    for (const auto &row : rows) {
        TMemoryEditor form;
        form.records = {{kBigId, QStringLiteral("Bravo")}};
        form.initial = QStringLiteral("Bravo");
        QvTest::TModalDriver local;
        local.Then([&](QWidget *) {
            // Unchanged fields close without a question.
            QTest::mouseClick(form.Button("pbSaveEdit"), Qt::LeftButton);
            EXPECT_FALSE(FieldValuesOf(&form).isEmpty());
            form.field->setText(QStringLiteral("Zulu"));
            // close() raises the question and returns only when it has been answered, so the
            // answer is queued first.
            local.Answer(row.answer);
            form.close();
            // value(0) gives an empty string when no box came up, so the check fails cleanly
            // instead of reading past the end of the list.
            EXPECT_EQ(local.Boxes().value(0),
                      QStringLiteral("Memory Editor | The record has unsaved changes.\nSave them before closing?"));
            EXPECT_EQ(form.isVisible(), !row.closed) << int(row.answer);
            // Only the Cancel row gets here, with the edit and the typed text intact. The form has
            // to be closed a second time, or exec() would never return.
            if (form.isVisible()) {
                EXPECT_TRUE(form.IsEditing());
                EXPECT_EQ(form.field->text(), QStringLiteral("Zulu"));
                QvTest::DropEdit(local, &form);
                form.close(); // nothing unsaved any more: no question
            }
        });
        form.exec();
        EXPECT_TRUE(local.AllStepsRun());
        // Zulu must be found under Bravo's own id after Save. Cancel leaves Bravo too, since the
        // typed text was dropped before the second close.
        EXPECT_EQ(form.records.value(kBigId), QLatin1String(row.stored)) << int(row.answer);
    }
}
