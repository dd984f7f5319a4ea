// Connection profile editor: the field rows for both types, the type change
// rule, new/duplicate/edit/delete on the caller's list with its name checks,
// the file dialog for an SQLite path, and passwords that are never shown in
// clear and survive an edit when this machine cannot read them.
#include "dbgui/dbconnectionform.h"
#include "tests/dbgui/dbguitestenv.h"
#include "tests/support/testsupport.h"
#include "tests/support/waituntil.h"

#include <QComboBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QSpinBox>
#include <QTest>
#include <QToolTip>

#include <gtest/gtest.h>

using namespace Quorvel;
using Database::TQKSQLSettings;
using Database::TQKSQLSettingsList;

namespace {

// A complete server profile with every field set. Tests compare against these values as literals,
// such as port 1433 and the text "s3cret", and the duplicate test builds its expected result here,
// so a changed value must be changed there too.
TQKSQLSettings ServerProfile(const QString &name)
{
    TQKSQLSettings p;
    p.SetType(TQKSQLSettings::MSSqlServer);
    p.SetConnectionName(name);
    p.SetAddress(QStringLiteral("db.example.test"));
    p.SetPort(1433);
    p.SetDatabaseName(QStringLiteral("Quorvel"));
    p.SetUserName(QStringLiteral("qvs"));
    p.SetPassword(QStringLiteral("s3cret-Pa55"));
    return p;
}

// Each test starts with the same three profiles in a list in memory and needs no database. The
// form gets a pointer to that list, so a save or delete in the form shows at once in profiles.
class DBConnectionForm : public QvTest::TGuiTest
{
protected:
    DBConnectionForm()
    {
        // The profiles go in unsorted. Opening the form reorders this same list by character code:
        // Archive, Main, local, because capitals come before small letters.
        profiles << SqliteProfile(QStringLiteral("local"), QStringLiteral("/data/qvs.db"))
                 << ServerProfile(QStringLiteral("Main"))
                 << SqliteProfile(QStringLiteral("Archive"), QStringLiteral("/data/archive.db"));
    }

    // Finds a widget of the form by type and object name. It gives null when either does not
    // match, and it needs the form that Run creates.
    template <typename T>
    T *Field(const char *name) { return form->findChild<T *>(QLatin1String(name)); }
    QPushButton *Button(const char *name) { return Field<QPushButton>(name); }
    void Click(const char *name) { QTest::mouseClick(Button(name), Qt::LeftButton); }
    // Reads the names from the caller's list, not from the widgets, so it shows the order the form
    // left in the list itself.
    QStringList Names() const
    {
        QStringList names;
        for (const TQKSQLSettings &p : profiles)
            names << p.GetConnectionName();
        return names;
    }

    // Opens the form on profiles and runs body while it is shown. The form stays alive until the
    // next Run or the end of the test, but checks of visibility or layout belong inside body.
    void Run(const TQKSQLSettings &application, const std::function<void()> &body)
    {
        form = std::make_unique<TDBConnectionForm>(nullptr, &profiles, Path(QStringLiteral("start")));
        form->SetApplicationConnection(application);
        // The step is queued before exec, which returns only once the form is closed. A failed
        // ASSERT inside body leaves body alone, so reject still runs and the form still closes.
        driver.Then([&](QWidget *) {
            body();
            form->reject();
        });
        form->exec();
        // Without this check, a form that never appeared would skip every expectation in body and
        // the test would still pass.
        EXPECT_TRUE(driver.AllStepsRun());
    }

    TQKSQLSettingsList profiles;
    // Declared after profiles because it holds a pointer to that list: members are destroyed in
    // reverse order, so the form goes first.
    std::unique_ptr<TDBConnectionForm> form;
    QvTest::TModalDriver driver;
};

} // namespace

TEST_F(DBConnectionForm, ShowsTheApplicationProfileAndTheFieldsOfItsType)
{
    Run(ServerProfile(QStringLiteral("Main")), [&] {
        EXPECT_EQ(form->windowTitle(), QStringLiteral("DB Connection Config"));
        // Sorted by name, capitals first; the application profile selected.
        EXPECT_EQ(Names(), (QStringList{QStringLiteral("Archive"), QStringLiteral("Main"), QStringLiteral("local")}));
        EXPECT_EQ(form->CurrentItem().text, QStringLiteral("Main (Microsoft SQL Server)"));
        EXPECT_EQ(Field<QLineEdit>("leName")->text(), QStringLiteral("Main"));
        EXPECT_EQ(Field<QComboBox>("cbType")->currentText(), QStringLiteral("Microsoft SQL Server"));
        EXPECT_EQ(Field<QComboBox>("cbType")->count(), 2);
        EXPECT_EQ(Field<QLineEdit>("leAddress")->text(), QStringLiteral("db.example.test"));
        EXPECT_EQ(Field<QSpinBox>("sbPort")->value(), 1433);
        EXPECT_EQ(Field<QSpinBox>("sbPort")->maximum(), 65535);
        // Zero can be entered in the box. A saved SQLite profile has port 0, while a server
        // profile with port 0 is refused only when it is saved.
        EXPECT_EQ(Field<QSpinBox>("sbPort")->minimum(), 0);
        // The password is masked wherever it is shown.
        EXPECT_EQ(Field<QLineEdit>("lePassword")->echoMode(), QLineEdit::Password);
        // displayText is what the field paints, mask characters in this echo mode, whereas text
        // would still return the real password.
        EXPECT_EQ(Field<QLineEdit>("lePassword")->displayText().contains(QStringLiteral("s3cret")), false);
        QvTest::ExpectMatchesGolden(form.get(), QvTest::GoldenDir(), QStringLiteral("connection_viewing"));

        Click("pbNew");
        QvTest::ExpectMatchesGolden(form.get(), QvTest::GoldenDir(), QStringLiteral("connection_editing_new"));
    });
}

TEST_F(DBConnectionForm, TypeDecidesTheDatabaseLabelAndWhichFieldsAreOpen)
{
    // An empty profile is not valid, so the form does not add it and the list keeps its three
    // entries.
    Run(TQKSQLSettings(), [&] {
        Click("pbNew");
        // Index 1 is the server type and 0 is SQLite. Going server, SQLite, server checks the
        // change in both directions, including that the server fields open again.
        const struct {
            int index;
            const char *label;
            bool sqlite;
        } rows[] = {{1, "DB Name", false}, {0, "DB Path", true}, {1, "DB Name", false}};
        for (const auto &row : rows) {
            Field<QComboBox>("cbType")->setCurrentIndex(row.index);
            EXPECT_EQ(Field<QLabel>("lDatabase")->text(), QLatin1String(row.label));
            EXPECT_EQ(Button("pbSelect")->isEnabled(), row.sqlite);
            for (const char *name : {"leAddress", "sbPort", "leUser", "lePassword"}) {
                EXPECT_EQ(Field<QWidget>(name)->isEnabled(), !row.sqlite) << name;
                // Fields that do not apply are disabled but stay in place.
                EXPECT_TRUE(Field<QWidget>(name)->isVisible()) << name;
            }
        }
    });
}

TEST_F(DBConnectionForm, NewProfileNameChecks)
{
    Run(TQKSQLSettings(), [&] {
        const struct {
            const char *name;
            const char *error;
        } cases[] = {
            {"", "Connection requires a name"},
            {"MAIN", "Connection name already exists"},   // letter case ignored
            {"archive", "Connection name already exists"},
        };
        for (const auto &c : cases) {
            Click("pbNew");
            Field<QLineEdit>("leName")->setText(QLatin1String(c.name));
            // A path is filled in so that the name is the only thing wrong with the record.
            Field<QLineEdit>("leDatabase")->setText(QStringLiteral("/data/x.db"));
            // The answer must be queued before the click, because the click opens a modal box and
            // returns only after that box is closed.
            driver.Answer(QMessageBox::Ok);
            Click("pbSaveEdit");
            EXPECT_EQ(driver.LastBox(), QStringLiteral("Error Saving | Failed to save.\n") + QLatin1String(c.error));
            EXPECT_TRUE(form->IsEditing());
            // A refused save leaves the form in editing. The typed path counts as an unsaved
            // change, so it is discarded here before the next case presses pbNew.
            QvTest::DropEdit(driver, form.get());
        }
        EXPECT_EQ(profiles.size(), 3);

        Click("pbNew");
        Field<QLineEdit>("leName")->setText(QStringLiteral("Zeta Ärchiv \"q\""));
        Field<QLineEdit>("leDatabase")->setText(Path(QStringLiteral("zeta.db")));
        Click("pbSaveEdit");
        EXPECT_FALSE(form->IsEditing());
        // The type box was never touched, so this also shows that a new profile starts as SQLite.
        EXPECT_EQ(form->CurrentItem().text, QStringLiteral("Zeta Ärchiv \"q\" (SQLite)"));
        ASSERT_EQ(profiles.size(), 4);
        // The new entry is sorted in, not appended: Archive, Main, Zeta, local puts it at index 2,
        // since capital Z comes before small l.
        EXPECT_EQ(profiles.at(2).GetConnectionName(), QStringLiteral("Zeta Ärchiv \"q\""));
        EXPECT_EQ(profiles.at(2).GetDatabaseName(), Path(QStringLiteral("zeta.db")));
        EXPECT_FALSE(Field<QLineEdit>("leName")->isEnabled()); // an existing name is fixed
    });
}

TEST_F(DBConnectionForm, SwitchingAServerProfileToSqliteDropsTheServerFields)
{
    Run(ServerProfile(QStringLiteral("Main")), [&] {
        // pbSaveEdit has two roles: while viewing it starts the edit, and while editing it saves.
        // The same button is therefore clicked twice in this test.
        Click("pbSaveEdit");
        // The name of an existing profile stays locked during an edit too; only new and duplicated
        // profiles have an open name field.
        EXPECT_FALSE(Field<QLineEdit>("leName")->isEnabled());
        Field<QComboBox>("cbType")->setCurrentIndex(0);
        Field<QLineEdit>("leDatabase")->setText(QStringLiteral("/data/main.db"));
        Click("pbSaveEdit");
        EXPECT_EQ(form->CurrentItem().text, QStringLiteral("Main (SQLite)"));
        const TQKSQLSettings &saved = profiles.at(profiles.IndexOf(QStringLiteral("Main")));
        EXPECT_EQ(saved.GetType(), int(TQKSQLSettings::SQLite));
        EXPECT_EQ(saved.GetDatabaseName(), QStringLiteral("/data/main.db"));
        // The server values were loaded into the form and never cleared by the test, so it is the
        // save as SQLite that must drop them.
        EXPECT_EQ(saved.GetAddress(), QString());
        EXPECT_EQ(saved.GetPort(), 0);
        EXPECT_EQ(saved.GetUserName(), QString());
        EXPECT_EQ(saved.GetPassword(), QString());
    });
}

TEST_F(DBConnectionForm, DuplicateCopiesEveryFieldUnderANewName)
{
    Run(ServerProfile(QStringLiteral("Main")), [&] {
        Click("pbDuplicate");
        EXPECT_EQ(Field<QLineEdit>("leName")->text(), QStringLiteral("Main_Copy"));
        EXPECT_TRUE(Field<QLineEdit>("leName")->isEnabled());
        Click("pbSaveEdit");
        const int copy = profiles.IndexOf(QStringLiteral("Main_Copy"));
        // IndexOf gives -1 for an unknown name, so the test stops here before at() is called with
        // it.
        ASSERT_GE(copy, 0);
        TQKSQLSettings expected = ServerProfile(QStringLiteral("Main_Copy"));
        // Only the name differs from the source profile, so a field lost in copying makes the
        // comparison fail.
        EXPECT_TRUE(profiles.at(copy) == expected);
    });
}

TEST_F(DBConnectionForm, SelectAsksForAFileAndCancelKeepsThePath)
{
    const QString chosen = Path(QStringLiteral("picked/new.db"));
    // Only the folder is created here, not new.db.
    QDir().mkpath(Path(QStringLiteral("picked")));
    Run(SqliteProfile(QStringLiteral("local"), QStringLiteral("/data/qvs.db")), [&] {
        Click("pbSaveEdit");
        QString caption;
        QString startFolder;
        // Queued before pbSelect is clicked, since that click blocks while the file dialog is
        // open. The title is copied out because it is checked after the dialog has closed.
        driver.Then([&](QWidget *modal) {
            auto *dialog = qobject_cast<QFileDialog *>(modal);
            ASSERT_NE(dialog, nullptr);
            caption = dialog->windowTitle();
            startFolder = dialog->directory().absolutePath();
            EXPECT_EQ(dialog->nameFilters(), QStringList{QStringLiteral("SQLite Files (*.db)")});
            QvTest::ChooseFile(dialog, chosen);
        });
        Click("pbSelect");
        EXPECT_EQ(caption, QStringLiteral("Open SQLite File"));
        EXPECT_EQ(Field<QLineEdit>("leDatabase")->text(), chosen);

        // The second dialog is cancelled. The field must keep the path from the first one, and the
        // save below then writes that path to the list.
        driver.Then([](QWidget *modal) { static_cast<QDialog *>(modal)->reject(); });
        Click("pbSelect");
        EXPECT_EQ(Field<QLineEdit>("leDatabase")->text(), chosen);
        Click("pbSaveEdit");
        EXPECT_EQ(profiles.at(profiles.IndexOf(QStringLiteral("local"))).GetDatabaseName(), chosen);
    });
}

TEST_F(DBConnectionForm, DeleteEveryProfileLeavesAnEmptyList)
{
    Run(TQKSQLSettings(), [&] {
        for (int i = 0; i < 3; ++i) {
            // While viewing, pbDeleteCancel deletes the current profile after a Yes. Three clicks
            // in a row work only because the form selects a remaining profile after each delete.
            driver.Answer(QMessageBox::Yes);
            Click("pbDeleteCancel");
        }
        EXPECT_TRUE(profiles.isEmpty());
        EXPECT_EQ(form->CurrentIndex(), -1);
    });
}

TEST_F(DBConnectionForm, ApplicationProfileIsAddedOnlyWhenValidAndAbsent)
{
    const struct {
        TQKSQLSettings profile;
        int size;
    } cases[] = {
        {SqliteProfile(QStringLiteral("Fresh"), QStringLiteral("/data/fresh.db")), 4},
        {SqliteProfile(QStringLiteral("MAIN"), QStringLiteral("/other.db")), 3}, // name taken, any case
        {SqliteProfile(QStringLiteral("NoFile"), QString()), 3},                 // not valid
        {TQKSQLSettings(), 3},
    };
    for (const auto &c : cases) {
        // Every case works on its own copy, so each starts from three profiles. The form is never
        // shown: SetApplicationConnection alone adds the profile to the list.
        TQKSQLSettingsList list = profiles;
        TDBConnectionForm editor(nullptr, &list, QString());
        editor.SetApplicationConnection(c.profile);
        EXPECT_EQ(list.size(), c.size) << c.profile.GetConnectionName().toStdString();
    }
}

TEST_F(DBConnectionForm, AnUnreadableStoredPasswordSurvivesAnEdit)
{
    // A profile written on another machine: its password is unreadable here.
    {
        // The inner scope matters: QSettings writes its pending changes to the file when it is
        // destroyed, before the file is opened again below.
        QSettings ini(Path(QStringLiteral("other.ini")), QSettings::IniFormat);
        ServerProfile(QStringLiteral("Main")).Save(ini, QStringLiteral("db"));
    }
    // The key is swapped between Save and Load. The password was stored under the old key, so
    // loading it under this one leaves it unreadable.
    QvTest::WriteFileBytes(m_scratch.KeyFile(), QByteArray(32, 'k')); // another machine key
    TScratchEnv::UseKeyFile(m_scratch.KeyFile());
    QSettings ini(Path(QStringLiteral("other.ini")), QSettings::IniFormat);
    TQKSQLSettings unreadable;
    unreadable.Load(ini, QStringLiteral("db"));
    ASSERT_TRUE(unreadable.IsPasswordUnreadable());
    profiles.clear();
    // The same profile is also passed to Run as the application profile. Its name is already
    // taken, so the list keeps one entry and at(0) is the edited one.
    profiles << unreadable;

    Run(unreadable, [&] {
        EXPECT_EQ(Field<QLineEdit>("lePassword")->text(), QString());
        Click("pbSaveEdit");
        Field<QLineEdit>("leAddress")->setText(QStringLiteral("db2.example.test"));
        Click("pbSaveEdit");
    });
    EXPECT_EQ(profiles.at(0).GetAddress(), QStringLiteral("db2.example.test"));
    // The password field was empty during the edit. The mark surviving the save shows that the
    // untouched empty field was not taken as a new, empty password.
    EXPECT_TRUE(profiles.at(0).IsPasswordUnreadable());
}

TEST_F(DBConnectionForm, BadServerFieldsAreRefusedNamingTheFieldAndTheListIsUnchanged)
{
    Run(TQKSQLSettings(), [&] {
        // Returns a closure that fills the form later, once pbNew has started a record. It copies
        // the pointers, not the text, which is fine for string literals because they live as long
        // as the program.
        auto fill = [this](const char *type, const char *database, const char *address, int port) {
            return [=] {
                Field<QLineEdit>("leName")->setText(QStringLiteral("Remote"));
                Field<QComboBox>("cbType")->setCurrentIndex(Field<QComboBox>("cbType")->findData(QLatin1String(type)));
                Field<QLineEdit>("leDatabase")->setText(QString::fromUtf8(database));
                Field<QLineEdit>("leAddress")->setText(QString::fromUtf8(address));
                Field<QSpinBox>("sbPort")->setValue(port);
            };
        };
        // Each row has one fault, so the message is certain: 999 is above the 255 an address part
        // allows, and two spaces count as an empty path. The SQLite row also has no address and
        // port 0, yet only its path is reported.
        const struct
        {
            const char *label;
            std::function<void()> fill;
            QString shown;
        } rows[] = {
            {"malformed address", fill("MSSqlServer", "Quorvel", "not an ip!! 999.1.1.1", 1433),
             QStringLiteral("Address \"not an ip!! 999.1.1.1\" is not a valid host name or IP address")},
            {"address out of range", fill("MSSqlServer", "Quorvel", "999.1.1.1", 1433),
             QStringLiteral("Address \"999.1.1.1\" is not a valid host name or IP address")},
            {"label ending in a hyphen", fill("MSSqlServer", "Quorvel", "db-.example", 1433),
             QStringLiteral("Address \"db-.example\" is not a valid host name or IP address")},
            {"empty address", fill("MSSqlServer", "Quorvel", "", 1433),
             QStringLiteral("Address \"\" is not a valid host name or IP address")},
            {"no database name", fill("MSSqlServer", "", "db.example.test", 1433),
             QStringLiteral("DB Name cannot be empty")},
            {"port 0", fill("MSSqlServer", "Quorvel", "db.example.test", 0),
             QStringLiteral("Port must be between 1 and 65535")},
            {"no database file", fill("SQLite", "  ", "", 0), QStringLiteral("DB Path cannot be empty")},
        };
        // A copy taken before the first row, so the comparison after the loop catches a changed or
        // reordered profile as well as an added one.
        const TQKSQLSettingsList before = profiles;
        for (const auto &row : rows) {
            Click("pbNew");
            row.fill();
            driver.Answer(QMessageBox::Ok);
            Click("pbSaveEdit");
            EXPECT_EQ(driver.LastBox(), QStringLiteral("Error Saving | Failed to save.\n") + row.shown) << row.label;
            QvTest::DropEdit(driver, form.get());
        }
        EXPECT_EQ(profiles, before);

        // The editor shows a long path whole.
        Click("pbNew");
        const QString longPath = QStringLiteral("/srv/quorvel/databases/regional-office-north/qvs-production.db");
        Field<QLineEdit>("leName")->setText(QStringLiteral("Long"));
        Field<QLineEdit>("leDatabase")->setText(longPath);
        Click("pbSaveEdit");
        EXPECT_FALSE(form->IsEditing());
        // Layout changes arrive as posted events, so they are handled before the width is
        // measured.
        QvTest::ServePostedEvents();
        auto *database = Field<QLineEdit>("leDatabase");
        EXPECT_GE(database->width(), database->fontMetrics().horizontalAdvance(longPath)) << database->width();
        QvTest::ExpectMatchesGolden(form.get(), QvTest::GoldenDir(), QStringLiteral("connection_long_path"));
    });
}

TEST_F(DBConnectionForm, APortTypedPast65535SaysTheLargestPort)
{
    Run(TQKSQLSettings(), [&] {
        Click("pbNew");
        // The port box is open only for the server type, and typed keys would not reach a disabled
        // box.
        Field<QComboBox>("cbType")->setCurrentIndex(Field<QComboBox>("cbType")->findData(QLatin1String("MSSqlServer")));
        QSpinBox *port = Field<QSpinBox>("sbPort");
        ASSERT_TRUE(port->isEnabled());
        QToolTip::hideText();
        // hideText does not take effect at once, and the tooltip is shared by the whole
        // application. One still fading would spoil the check after 1433.
        ASSERT_TRUE(QvTest::WaitUntil([] { return !QToolTip::isVisible(); }));
        port->selectAll();
        // A port within range comes first, to show that ordinary typing brings up no tooltip.
        QTest::keyClicks(port, QStringLiteral("1433"));
        EXPECT_EQ(port->value(), 1433);
        EXPECT_FALSE(QToolTip::isVisible()) << QToolTip::text().toStdString();
        port->selectAll();
        QTest::keyClicks(port, QStringLiteral("99999"));
        // The first four digits give 9999, which is allowed. The fifth would make 99999, above
        // 65535, so that key is refused, the value stays and the tooltip appears.
        EXPECT_EQ(port->value(), 9999);
        ASSERT_TRUE(QToolTip::isVisible());
        EXPECT_EQ(QToolTip::text(), QStringLiteral("The largest value here is 65535."));
        QToolTip::hideText();
    });
}
