// Scratch environment and helpers for the controller's widget tests: a
// private data folder, machine key and runtime folder per test, a driver for
// modal dialogs and message boxes, a recorder for opened addresses and the
// screenshot comparison with committed reference images.
#pragma once

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFont>
#include <QStyleFactory>
#include <QImage>
#include <QMessageBox>
#include <QPointer>
#include <QStringList>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrl>
#include <QWidget>

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <sys/stat.h>

#include "platform/dataprotection.h"

namespace QvControllerTest {

/** The same look on every machine: Fusion and DejaVu Sans at 9 pt. */
inline void UseFixedLook()
{
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPointSize(9);
    font.setHintingPreference(QFont::PreferNoHinting);
    QApplication::setFont(font);
}

/** PROGRAMDATA, QUORVEL_KEY_FILE and XDG_RUNTIME_DIR inside one temporary
 *  folder for the life of the object; the previous values come back after. */
class TControllerEnv
{
public:
    TControllerEnv()
    {
        Save("PROGRAMDATA");
        Save("QUORVEL_KEY_FILE");
        Save("XDG_RUNTIME_DIR");
        QDir().mkpath(Path(QStringLiteral("runtime")));
        ::chmod(QFile::encodeName(Path(QStringLiteral("runtime"))).constData(), 0700);
        qputenv("PROGRAMDATA", QFile::encodeName(Path(QStringLiteral("programdata"))));
        qputenv("QUORVEL_KEY_FILE", QFile::encodeName(Path(QStringLiteral("keys/machine.key"))));
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(Path(QStringLiteral("runtime"))));
        Quorvel::Platform::InstallDataProtector(
            std::make_shared<Quorvel::Platform::TMachineKeyProtector>(Path(QStringLiteral("keys/machine.key"))));
    }
    ~TControllerEnv()
    {
        for (const auto &v : m_saved) {
            if (v.had)
                qputenv(v.name, v.value);
            else
                qunsetenv(v.name);
        }
        Quorvel::Platform::InstallDataProtector(nullptr);
    }

    QString Path(const QString &name = QString()) const
    {
        return name.isEmpty() ? m_dir.path() : m_dir.filePath(name);
    }
    QString IniFile() const { return Path(QStringLiteral("programdata/QuorvelServer/QuorvelServer.ini")); }

private:
    struct TSaved
    {
        const char *name;
        bool had;
        QByteArray value;
    };
    void Save(const char *name) { m_saved.push_back({name, qEnvironmentVariableIsSet(name), qgetenv(name)}); }

    QTemporaryDir m_dir;
    std::vector<TSaved> m_saved;
};

/** Runs queued steps on the modal widgets that open, one step per new
 *  modal widget, from the event loop, so no test ever blocks in exec().
 *  Widgets still open when the driver goes are closed and fail the test. */
class TModalDriver : public QObject
{
public:
    using TStep = std::function<void(QWidget *modal)>;

    TModalDriver()
    {
        m_poll.setInterval(10);
        QObject::connect(&m_poll, &QTimer::timeout, this, [this] { Poll(); });
        m_poll.start();
    }
    ~TModalDriver() override
    {
        m_poll.stop();
        for (int guard = 0; guard < 10 && QApplication::activeModalWidget(); ++guard) {
            QWidget *modal = QApplication::activeModalWidget();
            ADD_FAILURE() << "left open: " << modal->windowTitle().toStdString();
            modal->close();
            QApplication::processEvents();
        }
        EXPECT_TRUE(m_steps.empty()) << m_steps.size() << " steps never ran";
    }

    void Then(TStep step) { m_steps.push_back(std::move(step)); }

    /** Answers the next message box with OK, recording "title | text". */
    void AnswerOk()
    {
        Then([this](QWidget *modal) {
            auto *box = qobject_cast<QMessageBox *>(modal);
            if (!box) {
                ADD_FAILURE() << "expected a message box, got " << modal->metaObject()->className();
                modal->close();
                return;
            }
            m_boxes << box->windowTitle() + QStringLiteral(" | ") + box->text();
            box->button(QMessageBox::Ok)->click();
        });
    }
    QStringList Boxes() const { return m_boxes; }
    bool Done() const { return m_steps.empty() && !m_busy; }

private:
    void Poll()
    {
        QWidget *modal = QApplication::activeModalWidget();
        if (!modal || m_steps.empty() || m_busy)
            return;
        for (const QPointer<QWidget> &seen : m_handled) {
            if (seen == modal)
                return;
        }
        m_handled << modal;
        TStep step = std::move(m_steps.front());
        m_steps.pop_front();
        m_busy = true;
        QPointer<QWidget> target(modal);
        QTimer::singleShot(0, this, [this, step, target] {
            if (target)
                step(target);
            m_busy = false;
        });
    }

    std::deque<TStep> m_steps;
    QList<QPointer<QWidget>> m_handled;
    QStringList m_boxes;
    QTimer m_poll;
    bool m_busy = false;
};

/** Compares an image with <source>/tests/controller/golden/<name>.png and
 *  saves it as <build>/test-screenshots/<name>.png. A pixel differs when a
 *  channel differs by more than 16; more than 0.5 % differing pixels (or
 *  another size) fail and write <name>.diff.png (differing pixels red).
 *  UPDATE_GOLDEN=1 rewrites the reference instead. */
inline void ExpectMatchesGolden(const QImage &image, const QString &name)
{
    const QImage actual = image.convertToFormat(QImage::Format_ARGB32);
    const QString outDir = QStringLiteral(QV_BINARY_ROOT "/test-screenshots");
    const QString goldenDir = QStringLiteral(QV_SOURCE_ROOT "/tests/controller/golden");
    QDir().mkpath(outDir);
    const QString outPath = outDir + QLatin1Char('/') + name + QStringLiteral(".png");
    actual.save(outPath);
    const QString goldenPath = goldenDir + QLatin1Char('/') + name + QStringLiteral(".png");
    if (qEnvironmentVariableIntValue("UPDATE_GOLDEN") == 1) {
        QDir().mkpath(goldenDir);
        actual.save(goldenPath);
        return;
    }
    const QImage golden = QImage(goldenPath).convertToFormat(QImage::Format_ARGB32);
    ASSERT_FALSE(golden.isNull()) << "no reference " << goldenPath.toStdString();
    ASSERT_EQ(golden.size(), actual.size()) << name.toStdString() << ": see " << outPath.toStdString();
    QImage diff(actual.size(), QImage::Format_RGB32);
    qint64 differing = 0;
    for (int y = 0; y < actual.height(); ++y) {
        for (int x = 0; x < actual.width(); ++x) {
            const QRgb a = actual.pixel(x, y), g = golden.pixel(x, y);
            const bool differs = qAbs(qRed(a) - qRed(g)) > 16 || qAbs(qGreen(a) - qGreen(g)) > 16 ||
                                 qAbs(qBlue(a) - qBlue(g)) > 16 || qAbs(qAlpha(a) - qAlpha(g)) > 16;
            differing += differs;
            diff.setPixel(x, y, differs ? qRgb(255, 0, 0) : qRgb(qGray(a), qGray(a), qGray(a)));
        }
    }
    const qint64 total = qint64(actual.width()) * actual.height();
    if (differing * 1000 > total * 5) {
        const QString diffPath = outDir + QLatin1Char('/') + name + QStringLiteral(".diff.png");
        diff.save(diffPath);
        ADD_FAILURE() << name.toStdString() << ": " << differing << " of " << total << " pixels differ; see "
                      << diffPath.toStdString();
    }
}

} // namespace QvControllerTest
