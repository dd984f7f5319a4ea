#include "dbgui/guiutils.h"

#include "platform/onscreenkeyboard.h"

#include <QAbstractSpinBox>
#include <QApplication>
#include <QDateTimeEdit>
#include <QEvent>
#include <QFile>
#include <QFont>
#include <QFontDatabase>
#include <QLineEdit>
#include <QListWidget>
#include <QScrollArea>
#include <QScroller>
#include <QScrollerProperties>
#include <QSpinBox>
#include <QTabWidget>
#include <QTableView>
#include <QTextEdit>

// Resources live in the static library; the consumer registers them once.
static void InitialiseResources()
{
    Q_INIT_RESOURCE(resources);
}

namespace Quorvel {

namespace {

// The bundled fonts. "Sans Serif" in the style sheets resolves to the first
// of them, so every machine draws the same glyphs whatever it has installed.
const char *const kFontFiles[] = {"DejaVuSans.ttf", "DejaVuSans-Bold.ttf"};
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
    static TKeyboardState state;
    return state;
}

bool IsKeyboardField(QWidget *widget)
{
    return qobject_cast<QLineEdit *>(widget) || qobject_cast<QTextEdit *>(widget)
           || qobject_cast<QSpinBox *>(widget) || qobject_cast<QDoubleSpinBox *>(widget)
           || qobject_cast<QDateTimeEdit *>(widget); // also QTimeEdit and QDateEdit
}

} // namespace

void ApplyFontsAndStyle(bool touch)
{
    InitialiseResources();
    QFontDatabase::removeAllApplicationFonts();
    for (const char *file : kFontFiles)
        QFontDatabase::addApplicationFont(QStringLiteral(":/resources/") + QLatin1String(file));
    QFont::insertSubstitution(QStringLiteral("Sans Serif"), QLatin1String(kFontFamily));
    QApplication::setFont(QFont(QLatin1String(kFontFamily), kApplicationPointSize));

    QString sheet = ReadResourceText(QStringLiteral(":/resources/style.css"));
    if (touch)
        sheet += ReadResourceText(QStringLiteral(":/resources/styleTouch.css"));
    qApp->setStyleSheet(sheet);
}

bool &GetOnScreenKeyboardFlag()
{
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
    for (QWidget *field : fields) {
        if (enable)
            field->installEventFilter(&state.filter);
        else
            field->removeEventFilter(&state.filter);
    }
}

bool TGUIUtilsEventFilter::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::FocusIn)
        GetOnScreenKeyboard().ShowOnScreenKeyboard();
    return QObject::eventFilter(watched, event);
}

QString ShowDirectoryDialog(bool &showKeyboard, QWidget *parent, const QString &caption,
                            const QString &folder, QFileDialog::Options options)
{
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
    if (!QScroller::hasScroller(widget))
        return;
    QScroller *scroller = QScroller::scroller(widget);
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
            tabs->removeTab(i);
            return true;
        }
    }
    return false;
}

void SetListItemEnabled(QListWidget *list, int row, bool enabled)
{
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

} // namespace Quorvel
