// Scratch environment of the database manager and editor tests: a private
// folder with its own settings file and machine key, SQLite files made at a
// chosen schema version, a fixed look (Fusion style, the bundled font, the
// application style sheet) so screenshots match the reference images, and a
// guard that fails a test on Qt warnings about the wrong thread.
#pragma once

#include "data/database.h"
#include "dbgui/guiutils.h"
#include "foundation/settings.h"
#include "tests/support/testdatabase.h"
#include "tests/support/scratchenv.h"
#include "tests/support/guitestsupport.h"

#include <QApplication>
#include <QComboBox>
#include <QFile>
#include <QStyleFactory>
#include <QTimeZone>

#include <gtest/gtest.h>

#include <memory>

namespace QvTest {

/** How a fixture database file is made. */
enum class eDbFile {
    Empty,              // a file without tables
    Version13,          // the schema up to version 13
    Version14,          // the current schema
    Version15Usable,    // version 15 that still lets version-14 software in
    Version15TooNew,    // version 15 that demands newer software
    Restricted          // version 14 marked restricted by the server
};

inline const char *GoldenDir()
{
    return QV_TEST_SOURCE_DIR "/golden";
}

class TGuiTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
        Quorvel::ApplyFontsAndStyle(false);
    }

    TGuiTest()
        : m_settings(std::make_shared<Quorvel::Server::TQVSSettings>(m_scratch.IniFile()))
    {
    }

    void TearDown() override
    {
        EXPECT_TRUE(m_misuse.Misuse().isEmpty()) << m_misuse.Misuse().join(QLatin1Char('\n')).toStdString();
    }

    QString Path(const QString &name) const { return m_scratch.Path(name); }
    std::shared_ptr<Quorvel::Server::TQVSSettings> Settings() const { return m_settings; }

    static Quorvel::Database::TQKSQLSettings SqliteProfile(const QString &name, const QString &path)
    {
        Quorvel::Database::TQKSQLSettings profile;
        profile.SetType(Quorvel::Database::TQKSQLSettings::SQLite);
        profile.SetConnectionName(name);
        profile.SetDatabaseName(path);
        return profile;
    }

    /** Makes the SQLite file name in the scratch folder and returns its path. */
    QString MakeDbFile(const QString &name, eDbFile kind)
    {
        const QString path = Path(name);
        if (kind == eDbFile::Empty) {
            QFile file(path);
            EXPECT_TRUE(file.open(QIODevice::WriteOnly));
            return path;
        }
        TTestDatabase db(m_settings, SqliteProfile(QStringLiteral("Fixture"), path));
        EXPECT_TRUE(db.IsOpen());
        const int version = kind == eDbFile::Version13 ? 13 : 14;
        EXPECT_TRUE(db.RunSchemaRoutine(version, false).IsOk());
        auto exec = [&db](const QString &sql) {
            EXPECT_TRUE(db.GetBackend()->Exec(sql).IsOk()) << sql.toStdString();
        };
        if (kind == eDbFile::Version15Usable)
            exec(QStringLiteral("UPDATE Info SET dbVersion = 15, dbSoftwareMinimum = 14"));
        if (kind == eDbFile::Version15TooNew)
            exec(QStringLiteral("UPDATE Info SET dbVersion = 15, dbSoftwareMinimum = 15"));
        if (kind == eDbFile::Restricted) {
            EXPECT_TRUE(db.SetRestrictUtility(true).IsOk());
        }
        return path;
    }

    TScratchEnv m_scratch;
    TThreadMisuseGuard m_misuse;
    std::shared_ptr<Quorvel::Server::TQVSSettings> m_settings;
};

} // namespace QvTest

#include "data/svsdatabase.h"
#include "dbgui/editorbaseform.h"

#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTest>

#include <functional>

namespace QvTest {

/** Ends form's edit with its Cancel button, dropping what was typed:
 *  answers Discard when the form asks about unsaved changes. */
inline void DropEdit(TModalDriver &driver, Quorvel::TEditorBaseForm *form)
{
    ASSERT_TRUE(form->IsEditing());
    if (form->HasUnsavedChanges())
        driver.Answer(QMessageBox::Discard);
    QTest::mouseClick(form->findChild<QPushButton *>(QStringLiteral("pbDeleteCancel")), Qt::LeftButton);
    EXPECT_FALSE(form->IsEditing());
}

/** A record editor test on a version-14 SQLite file opened as the database
 *  manager opens it. */
class TEditorTest : public TGuiTest
{
protected:
    TEditorTest()
    {
        // The machine's zone as Debian reports it; the schema gives the
        // "Default Location" this zone.
        m_settings->SetSystemTimezone(QTimeZone(QByteArrayLiteral("Etc/UTC")));
        MakeDbFile(QStringLiteral("qvs.db"), eDbFile::Version14);
        m_db = std::make_unique<Quorvel::Database::TQVSDatabase>(
            m_settings, SqliteProfile(QStringLiteral("Test"), Path(QStringLiteral("qvs.db"))));
        EXPECT_TRUE(m_db->IsOpen());
    }

    /** Runs SQL on the test database; fails the test when it fails. */
    void Sql(const QString &statement, const QVariantList &values = QVariantList())
    {
        const auto result = m_db->GetBackend()->Exec(statement, values);
        EXPECT_TRUE(result.IsOk()) << statement.toStdString() << ": " << result.GetErrorText().toStdString();
    }
    /** The first column of the first row of a query, or an invalid value. */
    QVariant Value(const QString &statement, const QVariantList &values = QVariantList())
    {
        const auto result = m_db->GetBackend()->ExecFirst(statement, values);
        return result.IsOk() ? result.GetRecord().value(0) : QVariant();
    }
    /** The first column of the first row of a query, read through a
     *  connection of its own on the database file: what really is stored. */
    QVariant ReadBack(const QString &statement)
    {
        const QString name = QStringLiteral("readback");
        QVariant value;
        {
            QSqlDatabase file = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
            file.setDatabaseName(Path(QStringLiteral("qvs.db")));
            EXPECT_TRUE(file.open());
            QSqlQuery query(file);
            EXPECT_TRUE(query.exec(statement)) << statement.toStdString();
            if (query.next())
                value = query.value(0);
        }
        QSqlDatabase::removeDatabase(name);
        return value;
    }

    /** One bad input of an editor: what is typed, and the reason the save
     *  box gives after "Failed to save.\n". */
    struct TBadInput
    {
        const char *label;
        std::function<void()> fill;
        QString shown;
    };
    /** Starts a record with startButton for every row, fills it, saves and
     *  expects the row's message; then cancels. storedSql reads back the
     *  editor's table: it must read the same before and after. */
    void ExpectRefused(QWidget *form, const char *startButton, const QList<TBadInput> &rows,
                       const QString &storedSql)
    {
        const QVariant before = ReadBack(storedSql);
        for (const TBadInput &row : rows) {
            Click(form, startButton);
            row.fill();
            m_driver.Answer(QMessageBox::Ok);
            Click(form, "pbSaveEdit");
            EXPECT_EQ(m_driver.LastBox(),
                      QStringLiteral("Error Saving | Failed to save.\n") + row.shown)
                << row.label;
            EXPECT_FALSE(m_driver.LastBox().contains(QLatin1String("constraint"), Qt::CaseInsensitive));
            DropEdit(m_driver, qobject_cast<Quorvel::TEditorBaseForm *>(form));
        }
        EXPECT_EQ(ReadBack(storedSql), before) << storedSql.toStdString();
    }

    /** A field takes no more than its column holds: a longer text pasted
     *  leaves the column's size. */
    static void ExpectLimitedTo(QLineEdit *field, int size)
    {
        ASSERT_NE(field, nullptr);
        field->clear();
        field->insert(QString(size + 200, QLatin1Char('7')));
        EXPECT_EQ(field->text().size(), size) << field->objectName().toStdString();
        field->clear();
    }

    qint64 AddDevice(const QString &serial)
    {
        Sql(QStringLiteral("INSERT INTO Devices (serial, connected, state) VALUES (?, 0, 6)"), {serial});
        return Value(QStringLiteral("SELECT DevicesID FROM Devices WHERE serial = ?"), {serial}).toLongLong();
    }

    /** Runs editor; body runs once it is shown, then the editor closes. */
    void Run(QDialog &editor, const std::function<void()> &body)
    {
        m_driver.Then([&editor, body](QWidget *modal) {
            EXPECT_EQ(modal, &editor);
            body();
            editor.reject();
        });
        editor.exec();
        EXPECT_TRUE(m_driver.AllStepsRun());
    }

    template <typename T>
    static T *Find(QWidget *w, const char *name) { return w->findChild<T *>(QLatin1String(name)); }
    static void Click(QWidget *w, const char *button)
    {
        QPushButton *b = Find<QPushButton>(w, button);
        ASSERT_NE(b, nullptr) << button;
        QTest::mouseClick(b, Qt::LeftButton);
    }
    static QString CurrentText(QWidget *w)
    {
        return Find<QComboBox>(w, "cbItems")->currentText();
    }

    std::unique_ptr<Quorvel::Database::TQVSDatabase> m_db;
    TModalDriver m_driver;
};

} // namespace QvTest
