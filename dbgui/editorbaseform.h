// Editor base form: the one dialog shape of every record editor of the
// controller (connection profiles, devices, device configurations, locations,
// e-mail and HTTP notification configurations).
//
// A combo box lists the records, the selected record's fields sit below it,
// and four buttons create, duplicate, edit/save and delete/cancel. The base
// owns the layout, the view/edit state machine, the confirmation and error
// boxes and the order of the calls; a concrete editor supplies the record
// list, the fields and the storage through the protected virtual operations.
// Save and delete report failure by returning an error text (empty on
// success). Lives on the GUI thread; created on the stack and run modally.
#pragma once

#include <QComboBox>
#include <QDialog>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <functional>

class QAbstractButton;
class QFrame;
class QGridLayout;
class QHBoxLayout;
class QLineEdit;
class QListWidget;
class QPushButton;
class QVBoxLayout;

namespace Quorvel {

/** Every input field's value under a root widget, by the field's name. */
using TFieldValues = QMap<QString, QString>;

/** Entry fields whose text joins a list only through their own Add button
 *  (an address under its list, a header's name and value). Enter in such a
 *  field presses its Add button and nothing else; before the record or the
 *  dialog is saved, AddPending adds what the fields still hold, or says why
 *  it cannot, so that nothing typed is dropped unseen. Removing an entry of
 *  the list empties the fields that still hold their part of it, so that a
 *  save never adds back what was just removed; text typed over it stays. */
class TEntryFields : public QObject
{
public:
    /** A list entry (the given entry text) as the entry fields show it: one
     *  text per field, in the fields' order. */
    using TParts = std::function<QStringList(const QString &entry)>;

    explicit TEntryFields(QObject *parent);

    /** fields feed add, which adds to list. problem says why their text
     *  cannot be added (empty when it can); what names the entry in a
     *  refusal, for example "The address typed under "To Addresses". parts
     *  splits an entry of list into the fields' texts; without it a single
     *  field shows an entry as its whole text. */
    void Add(const QList<QLineEdit *> &fields, QAbstractButton *add, std::function<QString()> problem,
             const QString &what, QListWidget *list = nullptr, TParts parts = TParts());
    /** Deletes the selected entries of list and empties each entry field
     *  that still holds its part of one of them (trimmed; the first field in
     *  any case, the others exactly): a field typed over keeps its text. */
    void RemoveSelected(QListWidget *list);
    /** Presses Add for every entry whose fields hold text. When one of them
     *  cannot be added, nothing is added and false is returned with
     *  *refusal saying which entry and why. */
    bool AddPending(QString *refusal);
    /** Empties every entry field. */
    void Clear();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    struct TEntry
    {
        QList<QLineEdit *> fields;
        QAbstractButton *add;
        std::function<QString()> problem;
        QString what;
        QListWidget *list;
        TParts parts;
    };
    bool HoldsText(const TEntry &entry) const;

    QList<TEntry> m_entries;
};

/** One entry of an editor's record list. */
struct TEditorItem
{
    /** Shown in the combo box; for most editors the record's key. */
    QString text;
    /** Combo entry data under Qt::UserRole: the record's id, or an invalid
     *  QVariant for "none". */
    QVariant id;
};

/** A combo box for long lists. Its width is that of the widest entry, as for
 *  a plain QComboBox, up to WidestEntryChars average characters: a longer
 *  entry is shown cut with "…", and its whole text shows on hover, in the
 *  box and in its list. The width is measured once per change of the
 *  entries instead of on every size query (each measure lays out every
 *  entry's text). */
class TListComboBox : public QComboBox
{
public:
    /** Widest the box grows for its entries, in average characters. */
    static constexpr int WidestEntryChars = 60;

    explicit TListComboBox(QWidget *parent = nullptr);

    QSize sizeHint() const override;
    /** Equal to sizeHint, as QComboBox's own is without a minimum contents
     *  length. */
    QSize minimumSizeHint() const override;
    /** The current entry's text as the box shows it: cut with "…" when it
     *  is wider than the box. */
    QString ShownText() const;

protected:
    bool event(QEvent *event) override;
    void changeEvent(QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    void OnEntriesChanged();
    /** Width the current entry's text may take in the box. */
    int TextRoom() const;

    mutable QSize m_sizeHint;
    // Entries changed since the hint was measured.
    mutable bool m_entriesChanged = false;
    bool m_shownOnce = false;
};

class TEditorBaseForm : public QDialog
{
    Q_OBJECT

public:
    explicit TEditorBaseForm(QWidget *parent = nullptr);
    ~TEditorBaseForm() override;

    /** Builds the editor's fields, fills the list, selects the initial record
     *  and runs the dialog. */
    int exec() override;

    /** True while a record that does not exist yet is edited (after New or
     *  Duplicate). */
    bool IsNewItem() const { return m_newItem; }
    bool IsEditing() const { return m_editing; }
    /** True while a record is edited and a field differs from what it
     *  showed when the edit began. */
    bool HasUnsavedChanges() const;
    /** The combo box's current entry; an empty item when none is current. */
    TEditorItem CurrentItem() const;
    int CurrentIndex() const;

    /** Switches between viewing and editing; see the state table in the
     *  source. */
    void SetEditMode(bool editing, bool isNew);
    /** Refills the list and selects item's text; with an empty text the
     *  current entry is loaded again. */
    void ReloadItems(const TEditorItem &item);

protected:
    /** Fills the area under the fields that stays usable while viewing;
     *  false (the default) hides it. */
    virtual bool BuildActiveUi(QGridLayout *layout);
    /** Builds the record's fields. */
    virtual void BuildUi(QGridLayout *layout) = 0;
    /** The records to list, in display order. */
    virtual QList<TEditorItem> FillItems() = 0;
    /** Shows the record of item (an empty item when the list is empty). */
    virtual void LoadItem(const TEditorItem &item) = 0;
    /** Fills the fields for a new record. */
    virtual void NewItem() = 0;
    /** Fills the fields for a copy of item; nothing by default. */
    virtual void DuplicateItem(TEditorItem item);
    /** Stores the fields; may set item's text to the stored key, which is
     *  then selected. Returns the error text, empty on success. */
    virtual QString SaveItem(TEditorItem &item) = 0;
    /** Deletes item's record; the error text, empty on success. */
    virtual QString DeleteItem(const TEditorItem &item) = 0;
    virtual QString WindowTitle() = 0;
    /** Text of the "Deletion" question. */
    virtual QString DeleteConfirmationText();
    /** The record to select first (only its text is used). */
    virtual TEditorItem InitialSelection();
    virtual bool CanCreate();
    virtual bool CanDuplicate();
    virtual bool CanDelete();
    virtual bool CanEdit();

    /** Enter saves and Escape cancels (as the Cancel button) while a record
     *  is edited. */
    void keyPressEvent(QKeyEvent *event) override;
    /** Closing with unsaved edits asks Save, Discard or Cancel (Cancel is
     *  the default); a save that fails keeps the dialog open. */
    void closeEvent(QCloseEvent *event) override;

    /** The record list, for editors that test or adjust it. */
    QComboBox *ItemList() const { return m_itemList; }
    /** The editor's entry fields with Add buttons: Save adds what they hold
     *  first, and leaving edit mode empties them. */
    TEntryFields *EntryFields() const { return m_entryFields; }

private:
    void OnCurrentIndexChanged(int index);
    void OnNewClicked();
    void OnDuplicateClicked();
    void OnSaveEditClicked();
    void OnDeleteCancelClicked();
    /** Once the fields show the record to edit: remembers their values and
     *  puts the focus in the first field that takes input. */
    void StartEditing();
    /** Ends the edit: at once when nothing was changed, otherwise after
     *  asking Save, Discard or Cancel (the default) with question under
     *  "The record has unsaved changes.". False when the edit goes on (Cancel,
     *  or a save that failed). */
    bool LeaveEditing(const QString &question);
    /** Ends the edit, dropping what was typed: the record is shown again. */
    void CancelEditing();
    /** The values of every field, to tell whether the user changed any. */
    TFieldValues FieldValues() const;
    /** Scrolls every text field back to its first character, so a text
     *  longer than its field shows its beginning. */
    void ShowFieldsFromTheStart();

    QVBoxLayout *m_mainLayout = nullptr;
    QFrame *m_activeSeparator = nullptr;
    QFrame *m_activeArea = nullptr;
    QGridLayout *m_activeGrid = nullptr;
    QFrame *m_customArea = nullptr;
    QGridLayout *m_customGrid = nullptr;
    QHBoxLayout *m_buttonRow = nullptr;
    QComboBox *m_itemList = nullptr;
    QPushButton *m_newButton = nullptr;
    QPushButton *m_duplicateButton = nullptr;
    QPushButton *m_saveEditButton = nullptr;
    QPushButton *m_deleteCancelButton = nullptr;
    bool m_newItem = false;
    bool m_editing = false;
    // Set while ReloadItems refills the list: the entry is loaded once, after.
    bool m_filling = false;
    // Entry shown before a new record was started; brought back on Cancel.
    int m_savedIndex = -1;
    TEntryFields *m_entryFields = nullptr;
    // Field values when editing began.
    TFieldValues m_shownValues;
};

/* Helpers for the editors' own combo boxes */

/** Appends items to combo in one insertion (one model signal, not one per
 *  entry); the entries are those addItem(text, id) would make. */
void AddComboItems(QComboBox *combo, const QList<TEditorItem> &items);
/** Makes the entry whose data equals id current. An invalid id, a negative
 *  number or no match selects a leading entry without data when there is
 *  one, otherwise no entry. */
void SelectComboItemByData(QComboBox *combo, const QVariant &id);
/** The current entry's Qt::UserRole data; invalid when no entry is current. */
QVariant GetComboCurrentData(const QComboBox *combo);
/** That data as a 64-bit id; -1 when no entry is current or it has no data. */
qint64 GetComboCurrentId(const QComboBox *combo);
/** An item's id as a 64-bit number; -1 when it has none. */
qint64 ItemIdOf(const TEditorItem &item);
/** The value of every input field under root (texts, choices, ticks,
 *  numbers, list entries), each under the field's name (the object names
 *  from root down to it): two readings differ exactly when the user changed
 *  a field in between, whatever order the fields' widgets are in by then
 *  (showing a tab page raises it among its siblings). */
TFieldValues FieldValuesOf(const QWidget *root);
/** Asks, under parent's title, whether to save unsaved changes before
 *  closing; the QMessageBox button chosen (Save, Discard or Cancel, Cancel
 *  being the default). */
int AskToSaveChanges(QWidget *parent, const QString &text);
/** A frame holding two widgets side by side, for an editor's grid. */
QFrame *MakeSideBySide(QWidget *parent, QWidget *left, QWidget *right);

} // namespace Quorvel
