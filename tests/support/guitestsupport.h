// Helpers for widget tests (offscreen platform): the driver for modal
// dialogs and message boxes, a guard that turns Qt warnings about objects or
// database connections used from the wrong thread into test failures, and
// the screenshot comparison with committed reference images. Every widget
// test drives its dialogs and compares its screenshots with these two; a
// second driver or comparison elsewhere under tests/ fails the house-rules
// check (tests/layering/check_house_rules.py, rule gui-support).
//
// Header-only so that every widget test program can use it without linking
// Qt Widgets into the shared test support library.
#pragma once

#include <QAbstractButton>
#include <QApplication>
#include <QColor>
#include <QDir>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QLineEdit>
#include <QFileInfo>
#include <QImage>
#include <QList>
#include <QMessageBox>
#include <QPointer>
#include <QStringList>
#include <QTimer>
#include <QWidget>

#include <gtest/gtest.h>

#include "tests/support/waituntil.h"

#include <deque>
#include <functional>
#include <mutex>

namespace QvTest {

/** Drives modal dialogs and message boxes without ever blocking a test in
 *  exec(): each queued step runs once on the next modal widget that becomes
 *  active and has not been handled yet, in queue order. A step runs from the
 *  event loop (not from inside the poll), so it may itself open further
 *  modal widgets that later steps handle. A modal widget that stays open
 *  with no step working on it for the time limit (none queued for it, or
 *  its step has ended), or one still open when the driver goes, is
 *  rejected and the test fails; the limit counts from the driver's last
 *  progress, so a long test on a busy machine never reaches it. */
class TModalDriver : public QObject
{
public:
    using TStep = std::function<void(QWidget *modal)>;

    explicit TModalDriver(int limitMs = kDefaultWaitMs) : m_limitMs(limitMs)
    {
        m_clock.start();
        m_poll.setInterval(10);
        QObject::connect(&m_poll, &QTimer::timeout, this, [this] { Poll(); });
        m_poll.start();
    }

    ~TModalDriver() override
    {
        m_poll.stop();
        CloseAll();
        EXPECT_TRUE(m_steps.empty()) << m_steps.size() << " queued steps never ran";
    }

    /** Queues a step for the next new modal widget. */
    void Then(TStep step) { m_steps.push_back(std::move(step)); }

    /** Queues the answer to a message box; its title and text are recorded. */
    void Answer(QMessageBox::StandardButton button)
    {
        Then([this, button](QWidget *modal) {
            auto *box = qobject_cast<QMessageBox *>(modal);
            if (!box) {
                ADD_FAILURE() << "expected a message box, got " << modal->metaObject()->className();
                return;
            }
            m_boxes.append(box->windowTitle() + QStringLiteral(" | ") + box->text());
            if (QAbstractButton *b = box->button(button))
                b->click();
            else
                ADD_FAILURE() << "message box has no such button: " << box->text().toStdString();
        });
    }

    /** "title | text" of every message box answered so far, in order. */
    QStringList Boxes() const { return m_boxes; }
    /** The last of Boxes(), empty when no box was answered. */
    QString LastBox() const { return m_boxes.value(m_boxes.size() - 1); }
    bool AllStepsRun() const { return m_steps.empty() && m_running == 0; }

private:
    void Poll()
    {
        QWidget *modal = QApplication::activeModalWidget();
        // Progress: no modal widget open, a step about to run, or the
        // step of the widget on top still running.
        if (!modal || m_pending || (m_running > 0 && m_working.contains(modal))) {
            m_clock.restart();
            return;
        }
        bool handled = false;
        for (const QPointer<QWidget> &seen : m_handled)
            handled = handled || seen == modal;
        if (handled || m_steps.empty()) {
            if (m_clock.elapsed() > m_limitMs) {
                ADD_FAILURE() << "a modal widget stayed open with nothing to do for " << m_limitMs << " ms";
                CloseAll();
                m_clock.restart();
            }
            return;
        }
        m_clock.restart();
        m_handled.append(modal);
        TStep step = std::move(m_steps.front());
        m_steps.pop_front();
        m_pending = true;
        QPointer<QWidget> target(modal);
        QTimer::singleShot(0, this, [this, step, target] {
            m_pending = false;
            if (!target)
                return;
            ++m_running;
            m_working.append(target);
            step(target);
            m_working.removeOne(target);
            --m_running;
            m_clock.restart();
        });
    }

    void CloseAll()
    {
        for (int guard = 0; guard < 20; ++guard) {
            QWidget *modal = QApplication::activeModalWidget();
            if (!modal)
                return;
            ADD_FAILURE() << "a modal widget was left open: " << modal->windowTitle().toStdString();
            if (auto *dialog = qobject_cast<QDialog *>(modal))
                dialog->reject();
            else
                modal->close();
            QApplication::processEvents();
        }
    }

    std::deque<TStep> m_steps;
    QList<QPointer<QWidget>> m_handled;
    QStringList m_boxes;
    QTimer m_poll;
    QElapsedTimer m_clock;
    QList<QPointer<QWidget>> m_working; // widgets whose steps run (nested)
    int m_limitMs;
    bool m_pending = false;
    int m_running = 0;
};

/** Answers a file dialog with path (typed into its file name field, as a
 *  user would) and accepts it. */
inline void ChooseFile(QWidget *modal, const QString &path)
{
    auto *dialog = qobject_cast<QFileDialog *>(modal);
    if (!dialog) {
        ADD_FAILURE() << "expected a file dialog, got " << modal->metaObject()->className();
        return;
    }
    auto *name = dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
    if (!name) {
        ADD_FAILURE() << "file dialog without a file name field";
        return;
    }
    name->setText(path);
    static_cast<QDialog *>(dialog)->accept();
}

/** Runs action(receiver), on the GUI thread, each time target (with qApp:
 *  any object) receives an event of type, before the receiver handles it,
 *  while this object lives: for what a window shows only inside one call
 *  of its own, e.g. words shown while it blocks and hidden before it
 *  returns (a widget's QEvent::Show comes once it is visible, so a grab()
 *  then draws it). */
class TOnEvent : public QObject
{
public:
    TOnEvent(QObject *target, QEvent::Type type, std::function<void(QObject *receiver)> action)
        : m_target(target), m_type(type), m_action(std::move(action))
    {
        m_target->installEventFilter(this);
    }
    ~TOnEvent() override
    {
        if (m_target)
            m_target->removeEventFilter(this);
    }
protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if ((watched == m_target || m_target == QCoreApplication::instance()) && event->type() == m_type) {
            m_action(watched);
        }
        return false;
    }

private:
    QPointer<QObject> m_target;
    const QEvent::Type m_type;
    const std::function<void(QObject *)> m_action;
};

/** Collects Qt messages that signal misuse across threads while it lives
 *  (messages may arrive from any thread); Misuse() lists them. */
class TThreadMisuseGuard
{
public:
    TThreadMisuseGuard()
    {
        Instance() = this;
        m_previous = qInstallMessageHandler(&TThreadMisuseGuard::Handler);
    }
    ~TThreadMisuseGuard()
    {
        qInstallMessageHandler(m_previous);
        Instance() = nullptr;
    }

    QStringList Misuse()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_misuse;
    }

private:
    static TThreadMisuseGuard *&Instance()
    {
        static TThreadMisuseGuard *instance = nullptr;
        return instance;
    }

    static void Handler(QtMsgType type, const QMessageLogContext &context, const QString &text)
    {
        static const char *const patterns[] = {
            "does not belong to the calling thread",
            "QObject::connect: No such",
            "Cannot create children for a parent that is in a different thread",
            "Timers cannot be started from another thread",
            "QSqlDatabasePrivate::removeDatabase: connection",
        };
        TThreadMisuseGuard *self = Instance();
        if (self) {
            for (const char *pattern : patterns) {
                if (text.contains(QLatin1String(pattern))) {
                    std::lock_guard<std::mutex> lock(self->m_mutex);
                    self->m_misuse.append(text);
                }
            }
            if (self->m_previous)
                self->m_previous(type, context, text);
        }
    }

    QtMessageHandler m_previous = nullptr;
    std::mutex m_mutex;
    QStringList m_misuse;
};

/** Compares image with the reference image <goldenDir>/<name>.png. The
 *  image is saved as <QV_BINARY_ROOT>/test-screenshots/<name>.png; a pixel
 *  differs when a channel (alpha included) differs by more than 16, and more
 *  than 0.5 % differing pixels (or another size) fail, with a difference
 *  image <name>.diff.png (differing pixels red). UPDATE_GOLDEN=1 rewrites
 *  the reference instead. The one comparison of every widget test. */
inline void ExpectMatchesGolden(const QImage &image, const QString &goldenDir, const QString &name)
{
    const QImage actual = image.convertToFormat(QImage::Format_ARGB32);
    const QString outDir = QStringLiteral(QV_BINARY_ROOT "/test-screenshots");
    QDir().mkpath(outDir);
    const QString outPath = outDir + QLatin1Char('/') + name + QStringLiteral(".png");
    actual.save(outPath);
    const QString goldenPath = goldenDir + QLatin1Char('/') + name + QStringLiteral(".png");
    if (qEnvironmentVariableIntValue("UPDATE_GOLDEN") == 1) {
        QDir().mkpath(goldenDir);
        actual.save(goldenPath);
        return;
    }
    QImage golden(goldenPath);
    ASSERT_FALSE(golden.isNull()) << "no reference image " << goldenPath.toStdString()
                                  << " (rendering in " << outPath.toStdString() << ")";
    golden = golden.convertToFormat(QImage::Format_ARGB32);
    ASSERT_EQ(golden.size(), actual.size()) << name.toStdString() << ": see " << outPath.toStdString();
    QImage diff(actual.size(), QImage::Format_RGB32);
    qint64 differing = 0;
    for (int y = 0; y < actual.height(); ++y) {
        for (int x = 0; x < actual.width(); ++x) {
            const QRgb a = actual.pixel(x, y);
            const QRgb g = golden.pixel(x, y);
            const bool differs = qAbs(qRed(a) - qRed(g)) > 16 || qAbs(qGreen(a) - qGreen(g)) > 16
                                 || qAbs(qBlue(a) - qBlue(g)) > 16 || qAbs(qAlpha(a) - qAlpha(g)) > 16;
            if (differs)
                ++differing;
            diff.setPixel(x, y, differs ? qRgb(255, 0, 0) : qRgb(qGray(a), qGray(a), qGray(a)));
        }
    }
    const qint64 total = qint64(actual.width()) * actual.height();
    if (differing * 1000 > total * 5) {
        const QString diffPath = outDir + QLatin1Char('/') + name + QStringLiteral(".diff.png");
        diff.save(diffPath);
        ADD_FAILURE() << name.toStdString() << ": " << differing << " of " << total
                      << " pixels differ; see " << diffPath.toStdString();
    }
}

/** Compares a widget's rendering (opaque: what grab() draws over its
 *  background) with the reference image <goldenDir>/<name>.png, as above. */
inline void ExpectMatchesGolden(QWidget *widget, const QString &goldenDir, const QString &name)
{
    QApplication::processEvents();
    ExpectMatchesGolden(widget->grab().toImage().convertToFormat(QImage::Format_RGB32), goldenDir, name);
}

} // namespace QvTest
