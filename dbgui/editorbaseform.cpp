/*
 * Runs a modal record editor as a two-state machine around one list of records. exec has the
 * concrete editor build its fields, fills the list and shows the first record; from then on each
 * button, key press or list change goes through SetEditMode, which sets the flags that the other
 * methods test. Showing a record runs from the list's index through CurrentItem to LoadItem, while
 * saving runs from the entry fields through AddPending to SaveItem and back into the list by
 * ReloadItems. StartEditing takes a snapshot of the field values, and leaving an edit compares
 * against it to decide whether to ask. The combo box, field reading and entry field helpers below
 * serve this cycle and the editors' own widgets.
 */
#include "dbgui/editorbaseform.h"

#include "dbgui/guiutils.h"

#include <QAbstractButton>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QKeyEvent>
#include <QListWidget>
#include <QTextEdit>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QEvent>
#include <QHelpEvent>
#include <QStandardItemModel>
#include <QStyle>
#include <QStylePainter>
#include <QToolTip>
#include <QVBoxLayout>

#include <climits>

namespace Quorvel {

namespace {

QFrame *MakeSeparator(QWidget *parent, const QString &name)
{
    auto *line = new QFrame(parent);
    line->setObjectName(name);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

} // namespace

// Builds only the shell that all editors share. The editor's own fields wait for exec, because a
// virtual call made from this constructor would not reach the derived class.
TEditorBaseForm::TEditorBaseForm(QWidget *parent)
    : QDialog(parent, Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint)
{
    setModal(true);
    m_mainLayout = new QVBoxLayout(this);

    m_itemList = new TListComboBox(this);
    m_itemList->setObjectName(QStringLiteral("cbItems"));
    m_mainLayout->addWidget(m_itemList);

    m_buttonRow = new QHBoxLayout;
    m_newButton = new QPushButton(tr("&New"), this);
    m_newButton->setObjectName(QStringLiteral("pbNew"));
    m_duplicateButton = new QPushButton(tr("D&uplicate"), this);
    m_duplicateButton->setObjectName(QStringLiteral("pbDuplicate"));
    m_saveEditButton = new QPushButton(tr("&Save"), this);
    m_saveEditButton->setObjectName(QStringLiteral("pbSaveEdit"));
    m_deleteCancelButton = new QPushButton(tr("&Delete"), this);
    m_deleteCancelButton->setObjectName(QStringLiteral("pbDeleteCancel"));
    for (QPushButton *button : {m_newButton, m_duplicateButton, m_saveEditButton, m_deleteCancelButton}) {
        // Push buttons in a QDialog are auto-default unless told otherwise, and the dialog would
        // then pick one of them for Enter. With that off, the setDefault call in SetEditMode alone
        // decides what Enter presses.
        button->setAutoDefault(false);
        m_buttonRow->addWidget(button);
    }
    m_mainLayout->addLayout(m_buttonRow);

    m_mainLayout->addWidget(MakeSeparator(this, QStringLiteral("fHLineCustom")));
    m_customArea = new QFrame(this);
    m_customArea->setObjectName(QStringLiteral("fCustom"));
    m_customGrid = new QGridLayout(m_customArea);
    m_mainLayout->addWidget(m_customArea);

    // Kept in a member, unlike the separator above, because exec may hide it together with its
    // area and SetEditMode disables it during an edit.
    m_activeSeparator = MakeSeparator(this, QStringLiteral("fHLineActive"));
    m_mainLayout->addWidget(m_activeSeparator);
    m_activeArea = new QFrame(this);
    m_activeArea->setObjectName(QStringLiteral("fActive"));
    m_activeGrid = new QGridLayout(m_activeArea);
    m_mainLayout->addWidget(m_activeArea);
    m_mainLayout->addStretch();
    // Has to exist before exec calls BuildUi, which is where an editor can register its entry
    // fields through EntryFields().
    m_entryFields = new TEntryFields(this);

    connect(m_itemList, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
            &TEditorBaseForm::OnCurrentIndexChanged);
    connect(m_newButton, &QPushButton::clicked, this, &TEditorBaseForm::OnNewClicked);
    connect(m_duplicateButton, &QPushButton::clicked, this, &TEditorBaseForm::OnDuplicateClicked);
    connect(m_saveEditButton, &QPushButton::clicked, this, &TEditorBaseForm::OnSaveEditClicked);
    connect(m_deleteCancelButton, &QPushButton::clicked, this, &TEditorBaseForm::OnDeleteCancelClicked);
}

TEditorBaseForm::~TEditorBaseForm() = default;

// Meant for one run per object: each call builds the fields into the same two grids again. The
// fields must be built before ReloadItems, since that already calls LoadItem to fill them.
int TEditorBaseForm::exec()
{
    setWindowTitle(WindowTitle());
    BuildUi(m_customGrid);
    if (!BuildActiveUi(m_activeGrid)) {
        m_activeSeparator->hide();
        m_activeArea->hide();
    }
    ExplainSpinBoxRanges(this);
    ReloadItems(InitialSelection());
    // ReloadItems has set the viewing state once, but before the record was loaded. This second
    // call asks CanEdit, CanDelete and the others again with the first record in place.
    SetEditMode(false, false);

    // The size has to be settled before the form is centred, as alignedRect below works from
    // size().
    adjustSize();
    if (QWidget *owner = parentWidget()) {
        // Centred on the owner, but never off the screen: an owner near the
        // screen's edge would otherwise push the list or the buttons out.
        setGeometry(QStyle::alignedRect(Qt::LeftToRight, Qt::AlignCenter, size(),
                                        owner->geometry()));
        KeepOnScreen(this, owner);
    }
    return QDialog::exec();
}

TEditorItem TEditorBaseForm::CurrentItem() const
{
    const int index = m_itemList->currentIndex();
    if (index < 0)
        return TEditorItem();
    return TEditorItem{m_itemList->itemText(index), m_itemList->itemData(index, Qt::UserRole)};
}

int TEditorBaseForm::CurrentIndex() const
{
    return m_itemList->currentIndex();
}

// State table:
//   Viewing           list enabled, fields disabled, active area enabled;
//                     New/Duplicate as allowed, Edit (CanEdit), Delete (CanDelete)
//   Editing existing  list disabled, fields enabled, active area disabled;
//                     New/Duplicate disabled, Save and Cancel
//   Editing new       as editing, and the list shows no entry
void TEditorBaseForm::SetEditMode(bool editing, bool isNew)
{
    // The flags are set before the list is touched. setCurrentIndex below emits its signal at
    // once, and OnCurrentIndexChanged looks at m_editing to decide whether to load a record.
    m_editing = editing;
    m_newItem = isNew;

    m_itemList->setEnabled(!editing);
    m_customArea->setEnabled(editing);
    m_activeSeparator->setEnabled(!editing);
    m_activeArea->setEnabled(!editing);

    m_newButton->setVisible(CanCreate());
    m_newButton->setEnabled(!editing);
    m_duplicateButton->setVisible(CanDuplicate());
    m_duplicateButton->setEnabled(!editing);

    // While a record is edited, Enter saves it; while viewing, Enter does
    // nothing.
    m_saveEditButton->setDefault(editing);
    if (editing) {
        m_saveEditButton->setText(tr("&Save"));
        m_saveEditButton->setEnabled(true);
        m_deleteCancelButton->setText(tr("&Cancel"));
        m_deleteCancelButton->setEnabled(true);
        if (isNew) {
            // Read before the list is cleared. Example: with the third record shown, New stores 2
            // and sets the index to -1; on Cancel the viewing branch finds -1 and selects 2 again.
            // That change signal re-enters SetEditMode, which now finds a valid index and stops
            // there.
            m_savedIndex = m_itemList->currentIndex();
            m_itemList->setCurrentIndex(-1);
        }
    } else {
        m_saveEditButton->setText(tr("&Edit"));
        m_saveEditButton->setEnabled(CanEdit());
        m_deleteCancelButton->setText(tr("&Delete"));
        m_deleteCancelButton->setEnabled(CanDelete());
        // What was typed into an entry field belongs to the edit just ended.
        m_entryFields->Clear();
        // A viewed record does not count as new, whatever isNew the caller passed.
        m_newItem = false;
        if (m_itemList->currentIndex() == -1)
            m_itemList->setCurrentIndex(m_savedIndex);
    }
}

// Clearing and refilling moves the current index several times, so m_filling mutes those signals
// and the one explicit call at the end loads the record. That call also covers a refill that ends
// on the same index as before, and an empty list, where LoadItem receives an empty item.
void TEditorBaseForm::ReloadItems(const TEditorItem &item)
{
    const QList<TEditorItem> items = FillItems();
    m_filling = true;
    m_itemList->clear();
    // Filling an empty combo box makes its first entry current. That entry stays selected when
    // item has no text or when its text is not found in the new list.
    AddComboItems(m_itemList, items);
    if (!item.text.isEmpty())
        m_itemList->setCurrentText(item.text);
    m_filling = false;
    OnCurrentIndexChanged(m_itemList->currentIndex());
}

void TEditorBaseForm::OnCurrentIndexChanged(int)
{
    // During an edit the index changes only to blank the list for a new record, and loading then
    // would overwrite the fields. During a refill ReloadItems does the loading itself.
    if (m_editing || m_filling)
        return;
    // CanEdit and CanDelete are asked here before LoadItem runs: CurrentItem already gives the new
    // entry, while the fields still show the previous record.
    SetEditMode(false, false);
    LoadItem(CurrentItem());
    ShowFieldsFromTheStart();
}

void TEditorBaseForm::OnNewClicked()
{
    // The order matters: the fields must be enabled before StartEditing looks for one that can
    // take the focus, and NewItem must have filled them before the snapshot is taken. An untouched
    // new record can thus be cancelled without a question.
    SetEditMode(true, true);
    NewItem();
    StartEditing();
    // What a new record shows in its first field is a placeholder: typing
    // replaces it.
    if (auto *field = qobject_cast<QLineEdit *>(focusWidget()))
        field->selectAll();
}

void TEditorBaseForm::OnDuplicateClicked()
{
    // Taken first, because SetEditMode sets the list to no entry for a new record and CurrentItem
    // would then return an empty item.
    const TEditorItem source = CurrentItem();
    SetEditMode(true, true);
    DuplicateItem(source);
    StartEditing();
}

void TEditorBaseForm::StartEditing()
{
    ShowFieldsFromTheStart();
    // Must follow the filling of the fields; any value set by code after this point would count as
    // a change made by the user.
    m_shownValues = FieldValues();
    // The first field that takes input, in the grid's reading order.
    QWidget *first = nullptr;
    int firstRow = INT_MAX, firstColumn = INT_MAX;
    // The layout counts its items in the order they were added, not by position, so every cell is
    // compared. Example: a field at row 1, column 0 is replaced by a later one at row 0, column 1,
    // and a further one at row 0, column 2 then loses on the column.
    for (int i = 0; i < m_customGrid->count(); ++i) {
        QLayoutItem *cell = m_customGrid->itemAt(i);
        // Spacers and nested layouts have no widget and are passed over, so a field placed through
        // a nested layout is not considered for the focus.
        QWidget *widget = cell ? cell->widget() : nullptr;
        if (!widget)
            continue;
        // A cell may hold a frame around several widgets, as MakeSideBySide builds. The frame
        // takes no Tab focus itself, so its first descendant that does stands for the cell; if
        // that one is disabled or hidden, the whole cell is skipped.
        QWidget *target = widget->focusPolicy() & Qt::TabFocus ? widget : nullptr;
        if (!target) {
            for (QWidget *child : widget->findChildren<QWidget *>()) {
                if (child->focusPolicy() & Qt::TabFocus) {
                    target = child;
                    break;
                }
            }
        }
        if (!target || !target->isEnabled() || target->isHidden())
            continue;
        int row = 0, column = 0, rowSpan = 0, columnSpan = 0;
        m_customGrid->getItemPosition(i, &row, &column, &rowSpan, &columnSpan);
        if (row < firstRow || (row == firstRow && column < firstColumn)) {
            first = target;
            firstRow = row;
            firstColumn = column;
        }
    }
    if (first)
        first->setFocus(Qt::OtherFocusReason);
}

TFieldValues TEditorBaseForm::FieldValues() const
{
    // The active area is left out because it is disabled during an edit, so the user cannot change
    // anything there meanwhile.
    return FieldValuesOf(m_customArea);
}

bool TEditorBaseForm::HasUnsavedChanges() const
{
    // Values are compared, not keystrokes: typing a letter and deleting it again leaves the record
    // unchanged, and leaving the edit then asks nothing.
    return m_editing && FieldValues() != m_shownValues;
}

void TEditorBaseForm::keyPressEvent(QKeyEvent *event)
{
    const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    // Enter on the keypad carries KeypadModifier and fails this test. It goes on to QDialog, which
    // presses the default button, and during an edit that is Save as well.
    if (m_editing && enter && event->modifiers() == Qt::NoModifier) {
        OnSaveEditClicked();
        return;
    }
    // QDialog would take Escape as a rejection and end the dialog in the middle of the edit. While
    // viewing, Escape is passed on and does just that.
    if (m_editing && event->key() == Qt::Key_Escape) {
        OnDeleteCancelClicked();
        return;
    }
    QDialog::keyPressEvent(event);
}

// OnSaveEditClicked returns nothing, so the outcome is read from m_editing: a successful save has
// switched to viewing, while a failed one has left the flag set.
bool TEditorBaseForm::LeaveEditing(const QString &question)
{
    if (!HasUnsavedChanges()) {
        CancelEditing();
        return true;
    }
    const int answer = AskToSaveChanges(this, tr("The record has unsaved changes.\n") + question);
    if (answer == QMessageBox::Save)
        OnSaveEditClicked();
    else if (answer == QMessageBox::Discard)
        CancelEditing();
    // Cancel, or a save that failed (its box has said why): the edit goes on.
    return !m_editing;
}

void TEditorBaseForm::CancelEditing()
{
    SetEditMode(false, false);
    // Needed for an existing record: its index did not change, so no signal reloads it and the
    // typed values would remain in the disabled fields. After a cancelled new record the restored
    // index has usually loaded it already, and this repeats the load.
    LoadItem(CurrentItem());
    ShowFieldsFromTheStart();
}

void TEditorBaseForm::closeEvent(QCloseEvent *event)
{
    // The m_editing test spares a plain close the reload that LeaveEditing would do through
    // CancelEditing.
    if (m_editing && !LeaveEditing(tr("Save them before closing?"))) {
        event->ignore();
        return;
    }
    QDialog::closeEvent(event);
}

// One button with two roles, told apart by m_editing. Edit needs no LoadItem, since the fields
// already show the current record.
void TEditorBaseForm::OnSaveEditClicked()
{
    if (!m_editing) {
        SetEditMode(true, false);
        StartEditing();
        return;
    }
    // An entry typed but not added yet joins its list first: the record is
    // never stored without it.
    QString error;
    // Runs before SaveItem so that the lists are complete when the editor reads them. On a refusal
    // nothing has been stored and the edit stays open.
    if (!m_entryFields->AddPending(&error)) {
        QMessageBox::warning(this, tr("Error Saving"), tr("Failed to save.\n") + error, QMessageBox::Ok);
        return;
    }
    // Empty for a new or duplicated record, as the list then shows no entry; an editor tells the
    // cases apart with IsNewItem(), which stays true until the save has succeeded.
    TEditorItem item = CurrentItem();
    error = SaveItem(item);
    if (!error.isEmpty()) {
        QMessageBox::warning(this, tr("Error Saving"), tr("Failed to save.\n") + error,
                             QMessageBox::Ok);
        return;
    }
    // Viewing has to come first: with m_editing still set, the load at the end of ReloadItems
    // would be skipped. Example of a rename from "A" to "B": if SaveItem sets item's text to "B",
    // that entry is selected; if it leaves "A", the text is not found and the first entry shows.
    SetEditMode(false, false);
    ReloadItems(item);
}

void TEditorBaseForm::OnDeleteCancelClicked()
{
    if (m_editing) {
        // Cancel and Escape drop what was typed only when told to.
        LeaveEditing(tr("Save them before cancelling?"));
        return;
    }
    const QMessageBox::StandardButton answer =
        QMessageBox::question(this, tr("Deletion"), DeleteConfirmationText(),
                              QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
    if (answer != QMessageBox::Yes)
        return;
    const QString error = DeleteItem(CurrentItem());
    if (!error.isEmpty()) {
        QMessageBox::warning(this, tr("Error Deleting"), tr("Failed to delete.\n") + error,
                             QMessageBox::Ok);
    }
    // Done after a failed deletion too, so the list again matches what FillItems returns. The
    // empty item leaves the first entry selected.
    ReloadItems(TEditorItem());
}

void TEditorBaseForm::ShowFieldsFromTheStart()
{
    // Setting a line edit's text leaves its cursor, and so its view, at the end.
    for (QLineEdit *field : m_customArea->findChildren<QLineEdit *>())
        field->setCursorPosition(0);
}

bool TEditorBaseForm::BuildActiveUi(QGridLayout *)
{
    return false;
}

// Doing nothing still yields a plain copy: the switch to a new record loads nothing, so the fields
// keep the values of the source.
void TEditorBaseForm::DuplicateItem(TEditorItem) {}

QString TEditorBaseForm::DeleteConfirmationText()
{
    return tr("Confirm Deletion?");
}

TEditorItem TEditorBaseForm::InitialSelection()
{
    return TEditorItem();
}

bool TEditorBaseForm::CanCreate()
{
    return true;
}

bool TEditorBaseForm::CanDuplicate()
{
    return true;
}

bool TEditorBaseForm::CanDelete()
{
    return true;
}

bool TEditorBaseForm::CanEdit()
{
    return true;
}

/* TListComboBox */

TListComboBox::TListComboBox(QWidget *parent)
    : QComboBox(parent)
{
    // The signals belong to the model the box has at this moment. After a later setModel, changes
    // of the new model's entries would not mark the width as outdated.
    QAbstractItemModel *entries = model();
    connect(entries, &QAbstractItemModel::rowsInserted, this, &TListComboBox::OnEntriesChanged);
    connect(entries, &QAbstractItemModel::rowsRemoved, this, &TListComboBox::OnEntriesChanged);
    connect(entries, &QAbstractItemModel::dataChanged, this, &TListComboBox::OnEntriesChanged);
    connect(entries, &QAbstractItemModel::modelReset, this, &TListComboBox::OnEntriesChanged);
    connect(entries, &QAbstractItemModel::layoutChanged, this, &TListComboBox::OnEntriesChanged);
    ShowWholeTextOnHover(view());
}

QSize TListComboBox::sizeHint() const
{
    // An invalid size means "not measured", which is how changeEvent and showEvent ask for a new
    // measure. The cap covers the whole box, frame and arrow included: at 7 pixels per average
    // character it is 420, so a hint of 900 becomes 420 and one of 200 stays.
    if (!m_sizeHint.isValid()) {
        m_sizeHint = QComboBox::sizeHint();
        m_sizeHint.setWidth(qMin(m_sizeHint.width(), fontMetrics().averageCharWidth() * WidestEntryChars));
        m_entriesChanged = false;
    }
    return m_sizeHint;
}

int TListComboBox::TextRoom() const
{
    QStyleOptionComboBox option;
    initStyleOption(&option);
    const QRect field = style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, this);
    // Example: an edit field 200 pixels wide leaves 196 for the text, and a 16 pixel icon with its
    // gap of 4 brings that down to 176.
    int room = field.width() - 4; // the label's own margins
    if (!option.currentIcon.isNull())
        room -= option.iconSize.width() + 4;
    return qMax(0, room);
}

QString TListComboBox::ShownText() const
{
    return fontMetrics().elidedText(currentText(), Qt::ElideRight, TextRoom());
}

void TListComboBox::paintEvent(QPaintEvent *)
{
    // As QComboBox draws itself, with the current text cut to the room.
    QStylePainter painter(this);
    painter.setPen(palette().color(QPalette::Text));
    QStyleOptionComboBox option;
    initStyleOption(&option);
    painter.drawComplexControl(QStyle::CC_ComboBox, option);
    if (currentIndex() < 0 && !placeholderText().isEmpty()) {
        option.palette.setBrush(QPalette::ButtonText, option.palette.brush(QPalette::PlaceholderText));
        option.currentText = placeholderText();
    }
    // Comes after the placeholder has replaced the text, so that a long placeholder is cut as
    // well.
    option.currentText = fontMetrics().elidedText(option.currentText, Qt::ElideRight, TextRoom());
    painter.drawControl(QStyle::CE_ComboBoxLabel, option);
}

bool TListComboBox::event(QEvent *event)
{
    // A tooltip set on the box itself takes precedence and is left to QComboBox. Otherwise the
    // text counts as cut when ShownText differs from it, since elidedText returns a fitting text
    // unchanged.
    if (event->type() == QEvent::ToolTip && toolTip().isEmpty()) {
        // A cut entry shows whole on hover.
        auto *help = static_cast<QHelpEvent *>(event);
        if (ShownText() != currentText())
            QToolTip::showText(help->globalPos(), currentText(), this);
        else
            QToolTip::hideText();
        return true;
    }
    return QComboBox::event(event);
}

QSize TListComboBox::minimumSizeHint() const
{
    return sizeHint();
}

void TListComboBox::OnEntriesChanged()
{
    // Like QComboBox, the width follows the entries until the box is first
    // shown and then stays.
    if (!m_shownOnce)
        m_entriesChanged = true;
}

void TListComboBox::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) {
        // Both the measured width and the cap depend on the font and style, so this applies even
        // after the box has been shown, unlike a change of entries.
        m_sizeHint = QSize();
        updateGeometry();
    }
    QComboBox::changeEvent(event);
}

void TListComboBox::showEvent(QShowEvent *event)
{
    // The hint may have been taken while the list was still shorter, and sizeHint keeps returning
    // that old value until this point. The test must precede the setting of m_shownOnce, which is
    // not reset afterwards.
    if (!m_shownOnce && m_entriesChanged) {
        m_sizeHint = QSize();
        updateGeometry();
    }
    m_shownOnce = true;
    m_entriesChanged = false;
    QComboBox::showEvent(event);
}

/* Combo helpers */

void AddComboItems(QComboBox *combo, const QList<TEditorItem> &items)
{
    auto *entries = qobject_cast<QStandardItemModel *>(combo->model());
    if (!entries) {
        for (const TEditorItem &item : items)
            combo->addItem(item.text, item.id);
        return;
    }
    QList<QStandardItem *> rows;
    rows.reserve(items.size());
    for (const TEditorItem &item : items) {
        auto *row = new QStandardItem(item.text);
        // An entry without an id keeps no data at all; SelectComboItemByData recognises a leading
        // "none" entry by exactly that.
        if (item.id.isValid())
            row->setData(item.id, Qt::UserRole);
        rows.append(row);
    }
    // The model takes ownership of the rows. Inserting them together makes a TListComboBox handle
    // one signal instead of one per entry.
    entries->invisibleRootItem()->appendRows(rows);
}

void SelectComboItemByData(QComboBox *combo, const QVariant &id)
{
    if (!combo)
        return;
    bool isNumber = false;
    const qint64 number = id.toLongLong(&isNumber);
    // Text that is not a number is searched for like any other id, so "abc" and 5 both reach the
    // loop, while -1 goes straight to the fallback even if some entry holds -1.
    if (id.isValid() && (!isNumber || number >= 0)) {
        bool matched = false;
        // The search runs on after a match, so among entries with equal data the last one ends up
        // current.
        for (int i = 0; i < combo->count(); ++i) {
            const QVariant data = combo->itemData(i, Qt::UserRole);
            if (data.isValid() && data == id) {
                combo->setCurrentIndex(i);
                matched = true;
            }
        }
        if (matched)
            return;
    }
    if (combo->count() > 0 && !combo->itemData(0, Qt::UserRole).isValid())
        combo->setCurrentIndex(0);
    else
        combo->setCurrentIndex(-1);
}

QVariant GetComboCurrentData(const QComboBox *combo)
{
    if (!combo || combo->currentIndex() < 0)
        return QVariant();
    return combo->itemData(combo->currentIndex(), Qt::UserRole);
}

namespace {

// Turns anything that is no number into -1: "12" gives 12, while "abc" or an invalid variant gives
// -1. SelectComboItemByData reads a negative id as "none", so the result can be passed back to it.
qint64 IdOf(const QVariant &data)
{
    bool ok = false;
    const qint64 id = data.toLongLong(&ok);
    return data.isValid() && ok ? id : -1;
}

} // namespace

qint64 GetComboCurrentId(const QComboBox *combo)
{
    return IdOf(GetComboCurrentData(combo));
}

qint64 ItemIdOf(const TEditorItem &item)
{
    return IdOf(item.id);
}

namespace {

/** A field's name: the object names from root down to it; a field without
 *  a name of its own is told apart by its address. */
QString FieldName(const QWidget *root, const QWidget *field)
{
    QStringList names;
    // Example: a field "edName" inside a frame "fBox" becomes "fBox/edName". Unnamed parents add
    // nothing, and root's own name is left out.
    for (const QObject *o = field; o && o != root; o = o->parent()) {
        if (!o->objectName().isEmpty())
            names.prepend(o->objectName());
    }
    // The address stays the same as long as the widget lives, so such names suit two readings of
    // the same form but not storage.
    if (field->objectName().isEmpty())
        names << QLatin1String(field->metaObject()->className()) + QLatin1Char('@')
                     + QString::number(quintptr(field), 16);
    return names.join(QLatin1Char('/'));
}

} // namespace

TFieldValues FieldValuesOf(const QWidget *root)
{
    // What the user can change, field by field, each under its name.
    TFieldValues values;
    for (QWidget *widget : root->findChildren<QWidget *>()) {
        QString value;
        if (auto *line = qobject_cast<QLineEdit *>(widget)) {
            // A spin box's or combo box's own line: read through its box.
            if (qobject_cast<QAbstractSpinBox *>(line->parent()) || qobject_cast<QComboBox *>(line->parent()))
                continue;
            value = line->text();
        } else if (auto *combo = qobject_cast<QComboBox *>(widget)) {
            value = combo->currentText();
        } else if (auto *button = qobject_cast<QAbstractButton *>(widget)) {
            // Check boxes and radio buttons are checkable and read as "1" or "0".
            if (!button->isCheckable())
                continue; // a button holds no value
            value = QString::number(button->isChecked());
        } else if (auto *spin = qobject_cast<QAbstractSpinBox *>(widget)) {
            value = spin->text();
        } else if (auto *text = qobject_cast<QTextEdit *>(widget)) {
            value = text->toPlainText();
        } else if (auto *list = qobject_cast<QListWidget *>(widget)) {
            // Example: the single entry "a\nb" reads as "1\na\nb", and the two entries "a" and "b"
            // as "2\na\nb"; without the count both would be equal.
            QStringList entries;
            for (int row = 0; row < list->count(); ++row)
                entries << list->item(row)->text();
            // The count first, so entries holding the separator cannot pass
            // for others.
            value = QString::number(entries.size()) + QLatin1Char('\n') + entries.join(QLatin1Char('\n'));
        } else {
            // Labels and frames end up here, but so does any input type without a branch above,
            // such as QSlider or QPlainTextEdit. Before an editor uses one, it needs a branch, or
            // its changes go unnoticed.
            continue;
        }
        QString name = FieldName(root, widget);
        // Fields that share a name are numbered in the order found: "x", "x#2", "x#3". Without
        // this, a later one would overwrite the value of an earlier one.
        for (int twin = 2; values.contains(name); ++twin)
            name = FieldName(root, widget) + QLatin1Char('#') + QString::number(twin);
        values.insert(name, value);
    }
    return values;
}

// parent must not be null, as its title is read. Closing the box with Escape counts as Cancel.
int AskToSaveChanges(QWidget *parent, const QString &text)
{
    QMessageBox box(QMessageBox::Question, parent->windowTitle(), text,
                    QMessageBox::Save | QMessageBox::Discard | QMessageBox::Cancel, parent);
    box.setDefaultButton(QMessageBox::Cancel);
    return box.exec();
}

/* TEntryFields */

TEntryFields::TEntryFields(QObject *parent) : QObject(parent) {}

void TEntryFields::Add(const QList<QLineEdit *> &fields, QAbstractButton *add, std::function<QString()> problem,
                       const QString &what, QListWidget *list, TParts parts)
{
    // Several fields without parts leave parts empty, and RemoveSelected then skips the entry
    // because it cannot tell which text belongs to which field.
    if (!parts && fields.size() == 1)
        parts = [](const QString &entry) { return QStringList{entry}; };
    // The widgets are kept as plain pointers and not owned, so they must live as long as this
    // object is used.
    m_entries.append(TEntry{fields, add, std::move(problem), what, list, std::move(parts)});
    for (QLineEdit *field : fields)
        field->installEventFilter(this);
}

void TEntryFields::RemoveSelected(QListWidget *list)
{
    const QList<QListWidgetItem *> removed = list->selectedItems();
    for (const TEntry &entry : m_entries) {
        if (entry.list != list || !entry.parts)
            continue;
        for (const QListWidgetItem *item : removed) {
            const QStringList parts = entry.parts(item->text());
            // Each field is judged by itself. If parts gives "X-Id" and "7" while the fields hold
            // "x-id" and "8", the first is emptied and the second keeps its text. The double bound
            // allows for parts returning fewer texts than there are fields.
            for (int i = 0; i < entry.fields.size() && i < parts.size(); ++i) {
                QLineEdit *field = entry.fields.at(i);
                const Qt::CaseSensitivity cs = i == 0 ? Qt::CaseInsensitive : Qt::CaseSensitive;
                if (!field->text().trimmed().isEmpty()
                    && field->text().trimmed().compare(parts.at(i).trimmed(), cs) == 0)
                    field->clear();
            }
        }
    }
    // Must come last, since the loop above still reads the items' texts. Deleting a
    // QListWidgetItem also takes it out of its list.
    qDeleteAll(removed);
}

bool TEntryFields::HoldsText(const TEntry &entry) const
{
    for (const QLineEdit *field : entry.fields) {
        // Spaces alone count as empty, so they neither block a save nor get added.
        if (!field->text().trimmed().isEmpty())
            return true;
    }
    return false;
}

bool TEntryFields::AddPending(QString *refusal)
{
    // All entries are checked before the first click. If the second of two pending entries is
    // refused, the first has not been added either. The pointers refer into m_entries, so no Add
    // may be called until the clicks are done.
    QList<const TEntry *> pending;
    for (const TEntry &entry : m_entries) {
        if (!HoldsText(entry))
            continue;
        const QString problem = entry.problem();
        if (!problem.isEmpty()) {
            *refusal = tr("%1 cannot be added: %2").arg(entry.what, problem);
            return false;
        }
        pending.append(&entry);
    }
    for (const TEntry *entry : pending)
        entry->add->click();
    return true;
}

void TEntryFields::Clear()
{
    for (const TEntry &entry : m_entries) {
        for (QLineEdit *field : entry.fields)
            field->clear();
    }
}

bool TEntryFields::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() != QEvent::KeyPress)
        return false;
    auto *key = static_cast<QKeyEvent *>(event);
    const bool enter = key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter;
    // The keypad flag is masked out so that both Enter keys work, while Shift+Enter and the like
    // pass on to the field.
    if (!enter || (key->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier)
        return false;
    for (const TEntry &entry : m_entries) {
        // The cast holds because Add installs this filter on line edits alone.
        if (entry.fields.contains(static_cast<QLineEdit *>(watched))) {
            // The entry joins its list; the dialog never sees this Enter.
            if (entry.add->isEnabled())
                entry.add->click();
            // Swallowed even when the Add button is disabled; passed on, the key would reach the
            // form and save the record.
            return true;
        }
    }
    return false;
}

// Adding the widgets to the layout makes the frame their parent, left before right, so
// StartEditing tries the left one first. Zero margins keep them in line with the other cells of
// the grid.
QFrame *MakeSideBySide(QWidget *parent, QWidget *left, QWidget *right)
{
    auto *frame = new QFrame(parent);
    auto *row = new QHBoxLayout(frame);
    row->setContentsMargins(0, 0, 0, 0);
    row->addWidget(left);
    row->addWidget(right);
    return frame;
}

} // namespace Quorvel
