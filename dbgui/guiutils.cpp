/*
 * Styles the application and extends existing Qt widgets through event filters, scroller settings
 * and geometry changes. Functions that take a root search the widgets present at the time of the
 * call, so widgets created later need another call. The keyboard filter and the range-note filter
 * are one shared object apiece, created on first use, while a hover-tip filter belongs to its
 * view. Switching the keyboard on sets a shared flag and installs the filter; the filter then
 * reacts to focus without reading the flag. The file-dialog wrappers look at the flag their caller
 * passes in.
 */
#include "dbgui/guiutils.h"

#include "platform/onscreenkeyboard.h"

#include <QAbstractItemView>
#include <QAbstractSpinBox>
#include <QHelpEvent>
#include <QScreen>
#include <QApplication>
#include <QDateTimeEdit>
#include <QEvent>
#include <QFile>
#include <QFont>
#include <QFontDatabase>
#include <QKeyEvent>
#include <QLineEdit>
#include <QListWidget>
#include <QScrollArea>
#include <QScroller>
#include <QScrollerProperties>
#include <QSpinBox>
#include <QStyle>
#include <QTabWidget>
#include <QTableView>
#include <QTextEdit>
#include <QToolTip>

// Resources live in the static library; the consumer registers them once.
static void InitialiseResources()
{
    // The macro declares an external function, so it has to be expanded at global scope; inside
    // the namespace it would refer to a different symbol and fail to link.
    Q_INIT_RESOURCE(resources);
}

namespace Quorvel {

namespace {

// The bundled fonts. "Sans Serif" in the style sheets resolves to the first
// of them, so every machine draws the same glyphs whatever it has installed.
const char *const kFontFiles[] = {"DejaVuSans.ttf", "DejaVuSans-Bold.ttf"};
// Fonts are looked up by the family name stored inside the font file, so this must match that name
// and not the file name.
const char kFontFamily[] = "DejaVu Sans";
const int kApplicationPointSize = 9;

QString ReadResourceText(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return QString();
    return QString::fromUtf8(file.readAll());
}

struct TKeyboardState
{
    bool showKeyboard = false;
    TGUIUtilsEventFilter filter;
};

TKeyboardState &KeyboardState()
{
    // A static, because watched widgets keep a plain pointer to the filter inside. Qt also
    // requires a filter to live in the same thread as the widget it watches, so the first call
    // belongs on the GUI thread.
    static TKeyboardState state;
    return state;
}

bool IsKeyboardField(QWidget *widget)
{
    // The casts accept derived classes too. QPlainTextEdit does not derive from QTextEdit and
    // therefore does not count as a field here.
    return qobject_cast<QLineEdit *>(widget) || qobject_cast<QTextEdit *>(widget)
           || qobject_cast<QSpinBox *>(widget) || qobject_cast<QDoubleSpinBox *>(widget)
           || qobject_cast<QDateTimeEdit *>(widget); // also QTimeEdit and QDateEdit
}

// The limit as the box itself writes its values, prefix and suffix included.
QString SpinBoxLimitText(QAbstractSpinBox *box, bool largest)
{
    // QLocale is a value, so changing its options leaves the box alone. Without the option an
    // English box that shows 65535 would be described with 65,535.
    QLocale locale = box->locale();
    if (!box->isGroupSeparatorShown())
        locale.setNumberOptions(locale.numberOptions() | QLocale::OmitGroupSeparator);
    QString number;
    QString prefix;
    QString suffix;
    if (auto *spin = qobject_cast<QSpinBox *>(box)) {
        const int limit = largest ? spin->maximum() : spin->minimum();
        number = spin->displayIntegerBase() == 10 ? locale.toString(limit)
                                                  : QString::number(limit, spin->displayIntegerBase());
        prefix = spin->prefix();
        suffix = spin->suffix();
    } else if (auto *spin = qobject_cast<QDoubleSpinBox *>(box)) {
        // The box's own number of decimals is used: a maximum of 99.5 with two decimals reads
        // 99.50.
        number = locale.toString(largest ? spin->maximum() : spin->minimum(), 'f', spin->decimals());
        prefix = spin->prefix();
        suffix = spin->suffix();
    }
    // Only the outer blanks go: 500 with the suffix " ms" stays "500 ms". A box of neither kind
    // gives an empty text.
    return (prefix + number + suffix).trimmed();
}

TSpinBoxRangeNoteFilter &RangeNoteFilter()
{
    static TSpinBoxRangeNoteFilter filter;
    return filter;
}

} // namespace

void ApplyFontsAndStyle(bool touch)
{
    InitialiseResources();
    // Dropping the fonts of an earlier call first keeps repeated calls from piling up
    // registrations. The resources must already be initialised, since fonts and sheets are both
    // read from them.
    QFontDatabase::removeAllApplicationFonts();
    for (const char *file : kFontFiles)
        QFontDatabase::addApplicationFont(QStringLiteral(":/resources/") + QLatin1String(file));
    QFont::insertSubstitution(QStringLiteral("Sans Serif"), QLatin1String(kFontFamily));
    QApplication::setFont(QFont(QLatin1String(kFontFamily), kApplicationPointSize));

    QString sheet = ReadResourceText(QStringLiteral(":/resources/style.css"));
    if (touch)
        sheet += ReadResourceText(QStringLiteral(":/resources/styleTouch.css"));
    // This replaces the whole application sheet, so a later call without touch drops the touch
    // rules. The touch sheet comes second in the text so that its rules win over equally specific
    // ones.
    qApp->setStyleSheet(sheet);
}

bool &GetOnScreenKeyboardFlag()
{
    // Assigning through this reference changes the flag alone; filters are installed or removed by
    // SetOnScreenKeyboardEnabled.
    return KeyboardState().showKeyboard;
}

TOnScreenKeyboard &GetOnScreenKeyboard()
{
    static TOnScreenKeyboard keyboard;
    return keyboard;
}

QList<QWidget *> KeyboardFieldsUnder(QObject *root)
{
    QList<QWidget *> fields;
    if (!root)
        return fields;
    // The search is recursive but leaves out root itself, even when root is a field.
    const QList<QWidget *> widgets = root->findChildren<QWidget *>();
    for (QWidget *widget : widgets) {
        // Unnamed widgets and Qt's own parts (the line edit inside a spin
        // box) are left alone.
        const QString name = widget->objectName();
        if (name.isEmpty() || name.startsWith(QLatin1String("qt_")) || !IsKeyboardField(widget))
            continue;
        if (qobject_cast<QTextEdit *>(widget) && widget->objectName() == QLatin1String("tbAbout"))
            continue;
        fields.append(widget);
    }
    return fields;
}

void SetOnScreenKeyboardEnabled(QObject *root, bool enable)
{
    TKeyboardState &state = KeyboardState();
    state.showKeyboard = enable;
    const QList<QWidget *> fields = KeyboardFieldsUnder(root);
    // Repeated calls are harmless: installing the same filter again does not double it, and
    // removing one that is not installed does nothing. Fields outside root keep their filter when
    // the keyboard is switched off, and a null root changes just the flag.
    for (QWidget *field : fields) {
        if (enable)
            field->installEventFilter(&state.filter);
        else
            field->removeEventFilter(&state.filter);
    }
}

bool TGUIUtilsEventFilter::eventFilter(QObject *watched, QEvent *event)
{
    // Focus also arrives when a window becomes active again, so the request can repeat for the
    // same field.
    if (event->type() == QEvent::FocusIn)
        GetOnScreenKeyboard().ShowOnScreenKeyboard();
    return QObject::eventFilter(watched, event);
}

// Works out what the field would hold after the key, asks the box whether it would refuse that,
// and only then compares the number with the limits. With a range of 0 to 65535, a 9 typed after
// 6553 gives 65539, which is refused and above the maximum, so the note names 65535.
QString SpinBoxRangeNote(QAbstractSpinBox *box, const QString &key)
{
    double minimum = 0;
    double maximum = 0;
    QString prefix;
    QString suffix;
    if (auto *spin = qobject_cast<QSpinBox *>(box)) {
        // The number is parsed as decimal further down, which would misread digits of another
        // base.
        if (spin->displayIntegerBase() != 10)
            return QString();
        minimum = spin->minimum();
        maximum = spin->maximum();
        prefix = spin->prefix();
        suffix = spin->suffix();
    } else if (auto *spin = qobject_cast<QDoubleSpinBox *>(box)) {
        minimum = spin->minimum();
        maximum = spin->maximum();
        prefix = spin->prefix();
        suffix = spin->suffix();
    } else {
        return QString();
    }
    auto *edit = box->findChild<QLineEdit *>(QString(), Qt::FindDirectChildrenOnly);
    if (!edit || key.isEmpty() || box->isReadOnly())
        return QString();

    // The text the key would leave, as the line edit would make it.
    QString text = edit->text();
    // A typed key replaces the selection: "500" with "00" selected and the key 7 becomes "57".
    if (edit->hasSelectedText())
        text.replace(edit->selectionStart(), edit->selectedText().size(), key);
    else
        text.insert(edit->cursorPosition(), key);
    int position = text.size();
    // validate takes both arguments by reference, so it works on local copies and the field stays
    // as it is. A text that could still become valid is not Invalid: with a range of 10 to 100, a
    // first 5 gets no note because 50 may follow.
    if (box->validate(text, position) != QValidator::Invalid)
        return QString();

    // The field's text includes prefix and suffix, which must go before parsing: "65539 ms"
    // becomes "65539".
    QString number = text;
    if (!prefix.isEmpty() && number.startsWith(prefix))
        number.remove(0, prefix.size());
    if (!suffix.isEmpty() && number.endsWith(suffix))
        number.chop(suffix.size());
    number = number.trimmed();
    const QLocale locale = box->locale();
    // A lone minus does not parse as a number, so it is handled before the conversion. It breaks
    // the range only when the minimum is zero or more.
    if (number == locale.negativeSign() || number == QLatin1String("-"))
        return minimum >= 0 ? QObject::tr("The smallest value here is %1.").arg(SpinBoxLimitText(box, false))
                            : QString();
    // A key typed into a grouped number leaves the separators in the wrong places, as in 1,0005,
    // which the locale may refuse to parse.
    number.remove(locale.groupSeparator());
    bool ok = false;
    const double value = locale.toDouble(number, &ok);
    if (!ok)
        return QString();
    if (value > maximum)
        return QObject::tr("The largest value here is %1.").arg(SpinBoxLimitText(box, true));
    if (value < minimum)
        return QObject::tr("The smallest value here is %1.").arg(SpinBoxLimitText(box, false));
    // The number lies within the range, so the refusal had another cause, such as one decimal too
    // many.
    return QString();
}

void ExplainSpinBoxRanges(QObject *root)
{
    if (!root)
        return;
    QList<QAbstractSpinBox *> boxes = root->findChildren<QAbstractSpinBox *>();
    // findChildren does not return root, so a root that is itself a spin box is added by hand.
    if (auto *self = qobject_cast<QAbstractSpinBox *>(root))
        boxes.prepend(self);
    for (QAbstractSpinBox *box : boxes) {
        // Date and time edits are QAbstractSpinBox objects too, but have no numeric limits to
        // explain.
        if (qobject_cast<QSpinBox *>(box) || qobject_cast<QDoubleSpinBox *>(box))
            box->installEventFilter(&RangeNoteFilter()); // a second install replaces the first
    }
}

bool TSpinBoxRangeNoteFilter::eventFilter(QObject *watched, QEvent *event)
{
    auto *box = qobject_cast<QAbstractSpinBox *>(watched);
    if (box && (event->type() == QEvent::KeyPress || event->type() == QEvent::KeyRelease)) {
        const auto *key = static_cast<QKeyEvent *>(event);
        // The filter runs before the box handles the press, so the line edit still holds the old
        // text that SpinBoxRangeNote needs. By the release that moment has passed, hence the
        // stored note.
        if (event->type() == QEvent::KeyPress) {
            // Backspace and Enter carry control characters as their text, so a non-empty text
            // alone does not mean a typed character.
            const bool typed = !key->text().isEmpty() && key->text().at(0).isPrint()
                               && !(key->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier));
            m_pendingBox = box;
            m_pendingNote = typed ? SpinBoxRangeNote(box, key->text()) : QString();
        }
        if (m_pendingBox == box && !m_pendingNote.isEmpty())
            QToolTip::showText(box->mapToGlobal(QPoint(0, box->height())), m_pendingNote, box);
        // Forgetting the note after its second showing keeps a later release from bringing it
        // back.
        if (event->type() == QEvent::KeyRelease && m_pendingBox == box)
            m_pendingNote.clear();
    }
    return QObject::eventFilter(watched, event);
}

QString ShowDirectoryDialog(bool &showKeyboard, QWidget *parent, const QString &caption,
                            const QString &folder, QFileDialog::Options options)
{
    // The static dialog call returns only once the dialog is closed, so the keyboard has to be
    // requested before it.
    if (showKeyboard)
        GetOnScreenKeyboard().ShowOnScreenKeyboard();
    return QFileDialog::getExistingDirectory(parent, caption, folder, options);
}

QString ShowOpenFileDialog(bool &showKeyboard, QWidget *parent, const QString &caption,
                           const QString &folder, const QString &filter,
                           QString *selectedFilter, QFileDialog::Options options)
{
    if (showKeyboard)
        GetOnScreenKeyboard().ShowOnScreenKeyboard();
    return QFileDialog::getOpenFileName(parent, caption, folder, filter, selectedFilter, options);
}

QString ShowSaveFileDialog(bool &showKeyboard, QWidget *parent, const QString &caption,
                           const QString &folder, const QString &filter,
                           QString *selectedFilter, QFileDialog::Options options)
{
    if (showKeyboard)
        GetOnScreenKeyboard().ShowOnScreenKeyboard();
    return QFileDialog::getSaveFileName(parent, caption, folder, filter, selectedFilter, options);
}

void EnableKineticScrolling(QObject *widget)
{
    if (!widget)
        return;
    QScroller::grabGesture(widget, QScroller::LeftMouseButtonGesture);
    // scroller() creates a scroller on demand, whereas hasScroller only looks, so this tells
    // whether the grab really produced one.
    if (!QScroller::hasScroller(widget))
        return;
    QScroller *scroller = QScroller::scroller(widget);
    // The properties are a copy and take effect only when set back on the scroller.
    QScrollerProperties properties = scroller->scrollerProperties();
    properties.setScrollMetric(QScrollerProperties::HorizontalOvershootPolicy,
                               QVariant::fromValue(QScrollerProperties::OvershootAlwaysOff));
    scroller->setScrollerProperties(properties);
}

void DisableKineticScrolling(QObject *widget)
{
    if (widget && QScroller::hasScroller(widget))
        QScroller::ungrabGesture(widget);
}

void SetKineticScrolling(QObject *root, bool enable)
{
    if (!root)
        return;
    const QList<QWidget *> widgets = root->findChildren<QWidget *>();
    for (QWidget *widget : widgets) {
        if (widget->objectName().isEmpty())
            continue;
        // Both tests are needed, since QTableView does not derive from QScrollArea. List and tree
        // views match neither.
        if (!qobject_cast<QScrollArea *>(widget) && !qobject_cast<QTableView *>(widget))
            continue; // QTableWidget is a QTableView
        if (enable)
            EnableKineticScrolling(widget);
        else
            DisableKineticScrolling(widget);
    }
}

bool RemoveTabByText(QTabWidget *tabs, const QString &text)
{
    if (!tabs)
        return false;
    for (int i = 0; i < tabs->count(); ++i) {
        if (tabs->tabText(i) == text) {
            // The page widget is taken out of the tabs but not deleted. Later tabs move down by
            // one index, which does no harm because the loop ends here.
            tabs->removeTab(i);
            return true;
        }
    }
    return false;
}

void SetListItemEnabled(QListWidget *list, int row, bool enabled)
{
    // item() gives null for a row out of range, so one test covers a null list and a bad row.
    QListWidgetItem *item = list ? list->item(row) : nullptr;
    if (!item)
        return;
    item->setFlags(enabled ? item->flags() | Qt::ItemIsEnabled : item->flags() & ~Qt::ItemIsEnabled);
}

void EnableListItem(QListWidget *list, int row)
{
    SetListItemEnabled(list, row, true);
}

void DisableListItem(QListWidget *list, int row)
{
    SetListItemEnabled(list, row, false);
}

QString AppendWildcard(const QString &text)
{
    if (text.isEmpty() || text.endsWith(QLatin1Char('*')))
        return text;
    return text + QLatin1Char('*');
}

QRect KeepRectInside(const QRect &rect, const QRect &area)
{
    // Cutting the size first makes the four moves compatible; otherwise pulling in one edge could
    // push out the opposite one. In an area from 0 to 99, a rect at 80 with width 50 ends at 129
    // and is moved to start at 50.
    QRect kept(rect.topLeft(), rect.size().boundedTo(area.size()));
    if (kept.right() > area.right())
        kept.moveRight(area.right());
    if (kept.bottom() > area.bottom())
        kept.moveBottom(area.bottom());
    if (kept.left() < area.left())
        kept.moveLeft(area.left());
    if (kept.top() < area.top())
        kept.moveTop(area.top());
    return kept;
}

QRect UsableScreenArea(const QWidget *near)
{
    const QWidget *window = near ? near->window() : nullptr;
    QScreen *screen = nullptr;
    if (window) {
        // screenAt gives null when the window's centre lies off all screens; the screen Qt
        // associates with the window is the next choice.
        screen = QGuiApplication::screenAt(window->geometry().center());
        if (!screen)
            screen = window->screen();
    }
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    if (!screen)
        return QRect();
    QRect area = screen->availableGeometry();
    if (window && window->isVisible()) {
        const QRect frame = window->frameGeometry();
        const QRect inner = window->geometry();
        // setGeometry places the window without its frame, so the frame's thickness is taken off
        // the area. With borders of 8 and a title bar of 31, an area of 1920 by 1040 shrinks to
        // 1904 by 1001.
        area.adjust(inner.left() - frame.left(), inner.top() - frame.top(), inner.right() - frame.right(),
                    inner.bottom() - frame.bottom());
    }
    return area;
}

void KeepOnScreen(QWidget *window, const QWidget *near)
{
    const QRect area = UsableScreenArea(near ? near : window);
    // Without a screen the area is a null rectangle, and fitting to it would collapse the window.
    // Qt still honours the window's minimum size, which can keep it larger than the area.
    if (window && area.isValid())
        window->setGeometry(KeepRectInside(window->geometry(), area));
}

namespace {

// Tool tips with the whole text of entries that a view shows cut.
class TWholeTextTips : public QObject
{
public:
    explicit TWholeTextTips(QAbstractItemView *view) : QObject(view), m_view(view) {}

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() != QEvent::ToolTip || watched != m_view->viewport())
            return false;
        auto *help = static_cast<QHelpEvent *>(event);
        // The event's position is relative to the viewport, which is what indexAt expects.
        const QModelIndex index = m_view->indexAt(help->pos());
        if (!index.isValid() || index.data(Qt::ToolTipRole).isValid())
            return false; // an entry's own tip shows as usual
        const QString text = index.data(Qt::DisplayRole).toString();
        const QRect shown = m_view->visualRect(index).intersected(m_view->viewport()->rect());
        // The entry's text needs its width plus the item's margins.
        const int margins = 2 * m_view->style()->pixelMetric(QStyle::PM_FocusFrameHMargin) + 8;
        const int needed = m_view->fontMetrics().horizontalAdvance(text) + margins;
        // With a focus margin of 3, a text 120 wide needs 134, so 130 visible pixels count as cut.
        // For an entry that fits, the tip of a previous entry is hidden, and returning true keeps
        // the view from handling the event.
        if (text.isEmpty() || needed <= shown.width()) {
            QToolTip::hideText();
            event->ignore();
            return true;
        }
        // The rectangle, in viewport coordinates, makes the tip disappear once the pointer leaves
        // the entry.
        QToolTip::showText(help->globalPos(), text, m_view->viewport(), shown);
        return true;
    }

private:
    QAbstractItemView *m_view;
};

} // namespace

void ShowWholeTextOnHover(QAbstractItemView *view)
{
    // The view owns the filter and deletes it with itself. A further call adds another filter, so
    // one call per view is enough.
    if (view)
        view->viewport()->installEventFilter(new TWholeTextTips(view));
}

} // namespace Quorvel
