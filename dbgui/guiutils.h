// GUI utilities shared by the controller's windows: application fonts and
// style sheet, the file-dialog wrappers, on-screen keyboard support for touch
// screens, kinetic scrolling, the note a spin box shows when a keystroke is
// refused for its range, and small tab and list helpers.
//
// GUI thread only. The keyboard flag and the keyboard object are created on
// first use and live until the program ends; the controller never sets the
// flag, so the file dialogs never bring up a keyboard and no event filter is
// installed there.
#pragma once

#include <QFileDialog>
#include <QList>
#include <QObject>
#include <QString>

class QAbstractItemView;
class QAbstractSpinBox;
class QListWidget;
class QRect;
class QTabWidget;
class QWidget;

namespace Quorvel {

class TOnScreenKeyboard;

/** Registers the bundled fonts (replacing earlier application fonts) and sets
 *  the application style sheet: ":/resources/style.css", followed by
 *  ":/resources/styleTouch.css" when touch is true. A sheet that cannot be
 *  read adds nothing. */
void ApplyFontsAndStyle(bool touch);

/** The process-wide show-keyboard flag (false at start). */
bool &GetOnScreenKeyboardFlag();
/** The process-wide keyboard, located on first use. */
TOnScreenKeyboard &GetOnScreenKeyboard();
/** Sets the flag and installs (or removes) the keyboard filter on every named
 *  text, spin and date/time field under root; the text edit "tbAbout" and
 *  unnamed widgets are left alone. */
void SetOnScreenKeyboardEnabled(QObject *root, bool enable);
/** The widgets under root that SetOnScreenKeyboardEnabled watches. */
QList<QWidget *> KeyboardFieldsUnder(QObject *root);

/** Shows the keyboard when a watched field gets focus; never consumes the
 *  event. */
class TGUIUtilsEventFilter : public QObject
{
public:
    bool eventFilter(QObject *watched, QEvent *event) override;
};

/* Spin box range notes */

/** The note a spin box shows when a typed key is refused because the value
 *  would pass its maximum (or fall below its minimum), e.g. "The largest
 *  value here is 65535."; empty when the key is accepted or refused for
 *  another reason (a letter, say). key is the text the key types. */
QString SpinBoxRangeNote(QAbstractSpinBox *box, const QString &key);
/** Shows that note as a tool tip at the box whenever it applies, for every
 *  integer and decimal spin box under root (root included). Each box gets the
 *  filter once, however often this is called. */
void ExplainSpinBoxRanges(QObject *root);

/** The filter ExplainSpinBoxRanges installs; never consumes the event. The
 *  note is shown on the key press and again on its release, so that a tool
 *  tip which hides itself on key events still stays up. */
class TSpinBoxRangeNoteFilter : public QObject
{
public:
    using QObject::QObject;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    const QObject *m_pendingBox = nullptr; // compared, never used
    QString m_pendingNote;
};

/* File dialogs: the keyboard first when showKeyboard is true, then the Qt
 * dialog with the other arguments; an empty text when cancelled. */

QString ShowDirectoryDialog(bool &showKeyboard, QWidget *parent, const QString &caption,
                            const QString &folder,
                            QFileDialog::Options options = QFileDialog::ShowDirsOnly);
QString ShowOpenFileDialog(bool &showKeyboard, QWidget *parent, const QString &caption,
                           const QString &folder, const QString &filter,
                           QString *selectedFilter = nullptr,
                           QFileDialog::Options options = QFileDialog::Options());
QString ShowSaveFileDialog(bool &showKeyboard, QWidget *parent, const QString &caption,
                           const QString &folder, const QString &filter,
                           QString *selectedFilter = nullptr,
                           QFileDialog::Options options = QFileDialog::Options());

/* Kinetic scrolling */

/** Touch-drag scrolling with the left mouse button, without horizontal
 *  overshoot. */
void EnableKineticScrolling(QObject *widget);
void DisableKineticScrolling(QObject *widget);
/** Either of the two for every named scroll area, table widget and table view
 *  under root. */
void SetKineticScrolling(QObject *root, bool enable);

/* Tabs and lists */

/** Removes the first tab with that text; false when no tab has it. */
bool RemoveTabByText(QTabWidget *tabs, const QString &text);
/** Sets or clears Qt::ItemIsEnabled on the row's item (nothing for a row
 *  without an item). */
void SetListItemEnabled(QListWidget *list, int row, bool enabled);
void EnableListItem(QListWidget *list, int row);
void DisableListItem(QListWidget *list, int row);
/** The text with "*" appended, unless it is empty or already ends with "*". */
QString AppendWildcard(const QString &text);

/** rect moved the least so that it lies inside area; a rect larger than area
 *  is cut to area's size first (its top left corner then at area's). */
QRect KeepRectInside(const QRect &rect, const QRect &area);
/** Where a window may go on the screen that holds near (or the primary
 *  screen): that screen's available area, less room for the window frame as
 *  near has it (a window not yet shown has no frame to measure). */
QRect UsableScreenArea(const QWidget *near);
/** Moves and, if it must, cuts a top-level window to lie inside the usable
 *  area of the screen under near (see UsableScreenArea). */
void KeepOnScreen(QWidget *window, const QWidget *near);
/** Shows an entry's whole text as a tool tip when the pointer rests on an
 *  entry that the view shows cut (elided or wider than the view). */
void ShowWholeTextOnHover(QAbstractItemView *view);

} // namespace Quorvel
