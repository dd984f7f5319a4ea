// Database manager: every row of the schema-state table against SQLite files
// at those versions (with screenshots), creating and upgrading a real file,
// "Use Selected" comparing whole profiles and the restart notice, the profile
// editor's list written back, the editors opened only on a live connection,
// and an unreachable SQL Server whose connection attempt animates while the
// GUI thread waits without spinning.
#include "dbgui/dbmanagerform.h"

#include "data/svsdatabase.h"
#include "tests/dbgui/dbguitestenv.h"
#include "tests/support/odbcdriverenv.h"
#include "tests/support/testsupport.h"

#include <QComboBox>
#include <QDir>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <time.h>

#include <sys/stat.h>

using namespace Quorvel;
using namespace Quorvel::Database;
using QvTest::eDbFile;

namespace {

// The server's manager with its editors recorded instead of run and every
// connection attempt counted.
class TRecordingManager : public TQVSDBManagerForm
{
public:
    using TQVSDBManagerForm::TQVSDBManagerForm;
    using TQVSDBManagerForm::GetDatabase;

    // Editors in the order they were requested, so a test can compare both which ones were asked
    // for and their sequence.
    QList<eEditor> editors;
    // Shared with each database this manager creates, so the count runs on across all of them and
    // stays readable after a database is gone. It is atomic so that an increment may come from a
    // thread other than the GUI's.
    std::shared_ptr<std::atomic<int>> connects = std::make_shared<std::atomic<int>>(0);

protected:
    // Counts at the point where a backend is created for a profile, which lets tests tell one
    // connection attempt from several without looking at the connection itself.
    class TCountingDatabase : public TQVSDatabase
    {
    public:
        TCountingDatabase(std::shared_ptr<TQVSettingsBase> settings,
                          std::shared_ptr<std::atomic<int>> counter)
            : TQVSDatabase(std::move(settings), TQKSQLSettings()), m_counter(std::move(counter))
        {
        }

    protected:
        // A profile of type Unknown is not counted, as it describes no connection to try. The real
        // backend is still created by the base class, so connecting works as usual.
        std::unique_ptr<TQKSQLBase> CreateBackend(const TQKSQLSettings &profile) override
        {
            if (profile.GetType() != TQKSQLSettings::Unknown)
                ++*m_counter;
            return TQVSDatabase::CreateBackend(profile);
        }

    private:
        std::shared_ptr<std::atomic<int>> m_counter;
    };

    // Uses connects, which is initialised only after the base class has been constructed. A call
    // from the base constructor would not reach this override, so the database has to be created
    // later than that.
    std::unique_ptr<TQVDatabase> CreateDatabase(std::shared_ptr<TQVSettingsBase> settings) override
    {
        return std::make_unique<TCountingDatabase>(std::move(settings), connects);
    }
    // Returns at once instead of running a modal dialog, so tests using this manager queue no
    // driver step for a record editor.
    void RunEditor(eEditor editor) override { editors.append(editor); }
};

// Fixture for the manager tests. Profiles are put into the settings before a form is built, and
// all modal interaction goes through the one driver, whose steps are queued before the action that
// opens the dialog.
class DBManagerForm : public QvTest::TGuiTest
{
protected:
    // Gives null when no child has that name and type. The state table relies on this to show that
    // a button does not exist; other callers dereference the result directly.
    template <typename T>
    static T *Find(QWidget *form, const char *name) { return form->findChild<T *>(QLatin1String(name)); }

    /** Stores the profiles and the application profile in the settings file. */
    void UseProfiles(const QList<TQKSQLSettings> &list, const TQKSQLSettings &application)
    {
        // The list and the application profile are stored separately, so a test may set an
        // application profile that matches no list entry.
        TQKSQLSettingsList profiles;
        profiles.append(list);
        Settings()->SetDbList(profiles);
        Settings()->SetDb(application);
    }

    /** Runs form; body runs once it is shown, then the form closes. */
    void Run(QDialog &form, const std::function<void()> &body)
    {
        // The step has to be queued first because exec() blocks. A failed ASSERT inside body
        // returns from body only, so reject() still runs and the dialog does not hang the test.
        driver.Then([&form, body](QWidget *modal) {
            EXPECT_EQ(modal, &form);
            body();
            form.reject();
        });
        form.exec();
        // A step still queued here means that an expected dialog or message box never opened.
        EXPECT_TRUE(driver.AllStepsRun());
    }

    // Serves steps and answers in the order they were queued and keeps the text of the message
    // boxes, which Boxes() returns for the whole test.
    QvTest::TModalDriver driver;
};

// One schema state: the file and manager to start from, then the texts and widget states expected
// once the form is shown.
struct TStateRow
{
    // Used both as the suffix of the test's name and in the golden image's name, so it must be
    // unique and hold only letters, digits and underscores.
    const char *name;
    eDbFile file;
    bool missingFolder;      // the profile points into a folder that does not exist
    bool serverManager;      // TQVSDBManagerForm (else the plain manager)
    // Compared as a prefix, because a failed connection appends a reason from the database layer;
    // version is compared in full.
    const char *status;
    const char *version;
    // Whether the Upgrade button is visible. It is independent of manage: a usable newer database
    // has both, an incompatible one has neither.
    bool upgrade;
    bool manage;
    bool screenshot;
};

// The same restricted file appears twice: the plain manager refuses it, while the server's manager
// treats it as a normal version-14 database. Against library version 14, a version-13 file must be
// upgraded before anything can be managed, and version 15 is either usable or incompatible
// depending on the file.
const TStateRow kStateRows[] = {
    {"no_connection", eDbFile::Empty, true, true,
     "Unable to connect to: Test (SQLite) - ", "", false, false, true},
    {"restricted", eDbFile::Restricted, false, false, "Connected to: Test (SQLite)",
     "This database is restricted for use with Quorvel Server.", false, false, true},
    {"restricted_allowed", eDbFile::Restricted, false, true, "Connected to: Test (SQLite)",
     "Database Version 14, Software Library Version 14.", false, true, false},
    {"without_tables", eDbFile::Empty, false, true, "Connected to: Test (SQLite)",
     "This database does not yet exist. Press \"Upgrade\" to create it.", true, false, true},
    {"current", eDbFile::Version14, false, true, "Connected to: Test (SQLite)",
     "Database Version 14, Software Library Version 14.", false, true, true},
    {"newer_usable", eDbFile::Version15Usable, false, true, "Connected to: Test (SQLite)",
     "Database Version 15, Software Library Version 14. This database can be upgraded.", true, true, true},
    {"older", eDbFile::Version13, false, true, "Connected to: Test (SQLite)",
     "Database Version 13, Software Library Version 14. This database must be upgraded before continuing.",
     true, false, true},
    {"newer_incompatible", eDbFile::Version15TooNew, false, true, "Connected to: Test (SQLite)",
     "Database Version 15, Software Library Version 14. This database is not compatible.", false, false, true},
};

} // namespace

// Joins the manager fixture with gtest's parameter interface, so each table row gets its own
// fixture and settings.
class DBManagerStates : public DBManagerForm, public ::testing::WithParamInterface<TStateRow>
{
};

TEST_P(DBManagerStates, ShowsTheRowsTextsAndEnablesWhatItSays)
{
    const TStateRow &row = GetParam();
    QString path = MakeDbFile(QStringLiteral("qvs.db"), row.file);
    // The file made above is left unused in this case; the profile points into a folder that was
    // not created, so the connection has to fail.
    if (row.missingFolder)
        path = Path(QStringLiteral("missing/qvs.db"));
    const TQKSQLSettings profile = SqliteProfile(QStringLiteral("Test"), path);
    // The profile is both the only list entry and the application's own, which is why "Use
    // Selected" is expected to be disabled in each row.
    UseProfiles({profile}, profile);

    // Both branches are held through the plain manager's type, so the same checks run on either
    // class.
    std::unique_ptr<TDBManagerForm> form =
        row.serverManager ? std::make_unique<TQVSDBManagerForm>(nullptr, Settings())
                          : std::make_unique<TDBManagerForm>(nullptr, Settings());
    form->SetLogo(Database::MakeProductBanner());
    Run(*form, [&] {
        EXPECT_EQ(form->windowTitle(), QStringLiteral("Database Manager"));
        EXPECT_TRUE(Find<QLabel>(form.get(), "lBanner")->isVisible());
        EXPECT_TRUE(Find<QLabel>(form.get(), "lStatus")->text().startsWith(QLatin1String(row.status)))
            << Find<QLabel>(form.get(), "lStatus")->text().toStdString();
        EXPECT_EQ(Find<QLabel>(form.get(), "lApplicationConnection")->text(),
                  QStringLiteral("Application Connection: Test (SQLite)"));
        EXPECT_EQ(Find<QLabel>(form.get(), "lVersion")->text(), QString::fromUtf8(row.version));
        // The version sentence stays on one line.
        auto *version = Find<QLabel>(form.get(), "lVersion");
        // Measured against the short version-14 sentence in each row, whatever the row's own text.
        // Rows that add a second sentence may therefore still need more width than this demands.
        EXPECT_GE(version->contentsRect().width(),
                  version->fontMetrics().horizontalAdvance(QStringLiteral("Database Version 14, Software Library Version 14.")));
        EXPECT_EQ(Find<QPushButton>(form.get(), "pbUpgrade")->isVisible(), row.upgrade);
        EXPECT_EQ(Find<QFrame>(form.get(), "fManage")->isEnabled(), row.manage);
        EXPECT_FALSE(Find<QPushButton>(form.get(), "pbUseSelected")->isEnabled());
        // Tests whether the button exists rather than whether it is visible: the e-mail and HTTP
        // buttons are found only in the server's manager.
        EXPECT_EQ(Find<QPushButton>(form.get(), "pbManageEmailConfigs") != nullptr, row.serverManager);
        EXPECT_EQ(Find<QPushButton>(form.get(), "pbManageHTTPConfigs") != nullptr, row.serverManager);
        if (row.screenshot)
            QvTest::ExpectMatchesGolden(form.get(), QvTest::GoldenDir(),
                                        QStringLiteral("manager_") + QLatin1String(row.name));
    });
}

// Names each test after its row, so a failure reads as, for example, "older" instead of an index.
INSTANTIATE_TEST_SUITE_P(Rows, DBManagerStates, ::testing::ValuesIn(kStateRows),
                         [](const ::testing::TestParamInfo<TStateRow> &info) {
                             return std::string(info.param.name);
                         });

TEST_F(DBManagerForm, EmptyProfileListTriesNothing)
{
    // A default-constructed profile stands for an application that has no connection set.
    UseProfiles({}, TQKSQLSettings());
    TRecordingManager form(nullptr, Settings());
    Run(form, [&] {
        EXPECT_EQ(Find<QComboBox>(&form, "cbConnections")->count(), 0);
        EXPECT_EQ(Find<QLabel>(&form, "lVersion")->text(), QString());
        EXPECT_FALSE(Find<QPushButton>(&form, "pbUpgrade")->isVisible());
        EXPECT_FALSE(Find<QFrame>(&form, "fManage")->isEnabled());
        EXPECT_FALSE(Find<QLabel>(&form, "lBanner")->isVisible());
    });
    // Read after the form has closed, so opening, showing and closing it are all covered by the
    // zero.
    EXPECT_EQ(*form.connects, 0);
}

TEST_F(DBManagerForm, UpgradeCreatesTheSchemaOnlyOnYes)
{
    // In the data folder, beside the settings file.
    const TQKSQLSettings fresh =
        SqliteProfile(QStringLiteral("Fresh"), MakeDbFile(QStringLiteral("QuorvelServer/fresh.db"), eDbFile::Empty));
    const TQKSQLSettings older =
        SqliteProfile(QStringLiteral("Older"), MakeDbFile(QStringLiteral("QuorvelServer/older.db"), eDbFile::Version13));
    // The application profile decides what is selected on opening, so the form starts on the empty
    // file and the version-13 one waits at index 1.
    UseProfiles({fresh, older}, fresh);
    TRecordingManager form(nullptr, Settings());
    Run(form, [&] {
        auto *upgrade = Find<QPushButton>(&form, "pbUpgrade");
        driver.Answer(QMessageBox::No);
        QTest::mouseClick(upgrade, Qt::LeftButton);
        // -1 is the version reported for a file without a schema, so declining must have left the
        // file without one.
        EXPECT_EQ(form.GetDatabase()->GetDBVersion(), -1);
        EXPECT_TRUE(upgrade->isVisible());

        driver.Answer(QMessageBox::Yes);
        // The same click now creates the schema, and the labels and buttons must follow without
        // the profile being selected again.
        QTest::mouseClick(upgrade, Qt::LeftButton);
        EXPECT_EQ(Find<QLabel>(&form, "lVersion")->text(),
                  QStringLiteral("Database Version 14, Software Library Version 14."));
        EXPECT_FALSE(upgrade->isVisible());
        EXPECT_TRUE(Find<QFrame>(&form, "fManage")->isEnabled());

        // The version-13 file: manage stays off until it is upgraded.
        Find<QComboBox>(&form, "cbConnections")->setCurrentIndex(1);
        EXPECT_FALSE(Find<QFrame>(&form, "fManage")->isEnabled());
        driver.Answer(QMessageBox::Yes);
        QTest::mouseClick(upgrade, Qt::LeftButton);
        EXPECT_TRUE(Find<QFrame>(&form, "fManage")->isEnabled());
        // Box 0 is the question that was answered No. value() gives an empty string when no box
        // was shown, so that case fails the comparison instead of reading past the list.
        EXPECT_EQ(driver.Boxes().value(0),
                  QStringLiteral("Upgrade Database | Once upgraded the database cannot be reverted and will no "
                                 "longer work with some older versions of Quorvel software.\nWould you like to upgrade now?"));
    });
    // Real files at version 14 afterwards.
    for (const TQKSQLSettings &p : {fresh, older}) {
        // A separate database object is opened once the form is gone, so the version comes from
        // the file and not from state kept by the form.
        QvTest::TTestDatabase db(Settings(), p);
        EXPECT_EQ(db.GetDBVersion(), 14) << p.GetConnectionName().toStdString();
    }
}

// The settings file is one the service account writes. A profile naming a
// file outside its folder once had root's manager, as it opened, narrow an
// existing file to 0600 and make a missing one (/etc/nologin would refuse
// every login), then offer to write a schema into it. The file is opened as
// it is, a missing one is named and not made, and Upgrade names the file
// and asks first.
TEST_F(DBManagerForm, AFileNamedOutsideTheDataFolderIsOpenedAsItIsNeverMadeAndUpgradeAsks)
{
    // A temporary folder apart from the test's data folder; it and its contents are removed when
    // the test ends.
    QTemporaryDir elsewhere;
    const QString existing = elsewhere.filePath(QStringLiteral("root-file"));
    const QByteArray bytes("root's own text\n");
    ASSERT_TRUE(QvTest::WriteFileBytes(existing, bytes));
    // The mode is set explicitly because the umask could have produced another one at creation,
    // and the end of the test compares with exactly 0644.
    ASSERT_EQ(::chmod(QFile::encodeName(existing).constData(), 0644), 0);
    const QString missing = elsewhere.filePath(QStringLiteral("nologin"));
    const QString empty = elsewhere.filePath(QStringLiteral("empty.db"));
    ASSERT_TRUE(QvTest::WriteFileBytes(empty, QByteArray()));
    ASSERT_EQ(::chmod(QFile::encodeName(empty).constData(), 0644), 0);
    const TQKSQLSettings missingProfile = SqliteProfile(QStringLiteral("Missing"), missing);
    // The missing file is the application profile and is therefore tried as the form opens. The
    // other two are tried only when they are selected below.
    UseProfiles({SqliteProfile(QStringLiteral("Empty"), empty), SqliteProfile(QStringLiteral("Existing"), existing),
                 missingProfile},
                missingProfile);
    TRecordingManager form(nullptr, Settings());
    Run(form, [&] {
        const QString status = Find<QLabel>(&form, "lStatus")->text();
        EXPECT_EQ(status, QStringLiteral("Unable to connect to: Missing (SQLite) - unable to open database file: it "
                                         "does not exist, and outside the data folder it is not made"));
        EXPECT_FALSE(Find<QPushButton>(&form, "pbUpgrade")->isVisible());
        auto *combo = Find<QComboBox>(&form, "cbConnections");
        // Nothing is expected on screen for the plain text file. Selecting it triggers the
        // attempt, and the mode and bytes compared after the form closes show whether the attempt
        // changed it.
        combo->setCurrentIndex(combo->findText(QStringLiteral("Existing (SQLite)")));
        combo->setCurrentIndex(combo->findText(QStringLiteral("Empty (SQLite)")));
        auto *upgrade = Find<QPushButton>(&form, "pbUpgrade");
        // SQLite accepts a zero-byte file as an empty database, so this profile connects and the
        // upgrade is offered.
        ASSERT_TRUE(upgrade->isVisible());
        driver.Answer(QMessageBox::No);
        QTest::mouseClick(upgrade, Qt::LeftButton);
        EXPECT_TRUE(driver.Boxes().value(0).contains(QStringLiteral("The database file %1 is outside the data folder")
                                                        .arg(empty)))
            << driver.Boxes().value(0).toStdString();
        EXPECT_EQ(form.GetDatabase()->GetDBVersion(), -1);
    });
    // The files are inspected once the form has closed, so a change made while disconnecting would
    // show up as well.
    EXPECT_FALSE(QFileInfo::exists(missing));
    EXPECT_EQ(QvTest::FileMode(existing), mode_t(0644));
    EXPECT_EQ(QvTest::ReadFileBytes(existing), bytes);
    EXPECT_EQ(QvTest::FileMode(empty), mode_t(0644));
    // Still zero bytes: neither opening the file nor the declined upgrade wrote a header or schema
    // into it.
    EXPECT_EQ(QFileInfo(empty).size(), 0);
}

TEST_F(DBManagerForm, UseSelectedStoresTheProfileAndTheRestartNoticeFollows)
{
    const TQKSQLSettings a = SqliteProfile(QStringLiteral("A"), MakeDbFile(QStringLiteral("a.db"), eDbFile::Version14));
    const TQKSQLSettings b = SqliteProfile(QStringLiteral("B"), MakeDbFile(QStringLiteral("b.db"), eDbFile::Version14));
    UseProfiles({a, b}, a);

    // RunDatabaseManager builds and runs the manager itself, so the step is queued directly and
    // works on the modal widget it is handed, not on a form of the test's own.
    driver.Then([&](QWidget *modal) {
        auto *combo = Find<QComboBox>(modal, "cbConnections");
        auto *use = Find<QPushButton>(modal, "pbUseSelected");
        EXPECT_EQ(combo->currentText(), QStringLiteral("A (SQLite)"));
        EXPECT_FALSE(use->isEnabled());
        // Selecting another entry only enables the button; the application's profile changes with
        // the click on it.
        combo->setCurrentIndex(1);
        EXPECT_TRUE(use->isEnabled());
        QTest::mouseClick(use, Qt::LeftButton);
        EXPECT_FALSE(use->isEnabled());
        EXPECT_EQ(Find<QLabel>(modal, "lApplicationConnection")->text(),
                  QStringLiteral("Application Connection: B (SQLite)"));
        static_cast<QDialog *>(modal)->reject();
    });
    // Queued after the manager's step because the restart notice appears once the manager has
    // closed.
    driver.Answer(QMessageBox::Ok);
    EXPECT_TRUE(RunDatabaseManager(nullptr, Settings(), QPixmap()));
    EXPECT_EQ(driver.Boxes(),
              QStringList{QStringLiteral("Restart Required | The server database connection has changed.\nThe "
                                         "server will need to be restarted in order for any changes to take effect.")});
    EXPECT_TRUE(Settings()->GetDb() == b);

    // Closing without a change: no notice.
    driver.Then([](QWidget *modal) { static_cast<QDialog *>(modal)->reject(); });
    EXPECT_FALSE(RunDatabaseManager(nullptr, Settings(), QPixmap()));
    // Boxes() also holds those of the first run, so a size of 1 means that the second run added
    // none.
    EXPECT_EQ(driver.Boxes().size(), 1);
}

TEST_F(DBManagerForm, UseSelectedComparesTheWholeProfile)
{
    const QString path = MakeDbFile(QStringLiteral("qvs.db"), eDbFile::Version14);
    const TQKSQLSettings listed = SqliteProfile(QStringLiteral("Main"), path);
    // Each function alters one field and leaves the rest equal to the listed profile, so a
    // comparison that ignored that field would leave the button disabled.
    const std::function<void(TQKSQLSettings &)> changes[] = {
        [](TQKSQLSettings &p) { p.SetDatabaseName(p.GetDatabaseName() + QStringLiteral(".old")); },
        [](TQKSQLSettings &p) { p.SetAddress(QStringLiteral("db.example.test")); },
        [](TQKSQLSettings &p) { p.SetPort(1433); },
        [](TQKSQLSettings &p) { p.SetUserName(QStringLiteral("qvs")); },
        [](TQKSQLSettings &p) { p.SetPassword(QStringLiteral("other")); },
        [](TQKSQLSettings &p) { p.SetConnectionName(QStringLiteral("Main2")); },
        [](TQKSQLSettings &p) { p.SetType(TQKSQLSettings::MSSqlServer); },
    };
    // Printed on failure to tell which change was active: 0 is the database name, 2 the port and 6
    // the type.
    int field = 0;
    for (const auto &change : changes) {
        // Starts from a fresh copy on each pass, so changes do not pile up and the application
        // differs from the list in one field at a time.
        TQKSQLSettings application = listed;
        change(application);
        UseProfiles({listed}, application);
        TRecordingManager form(nullptr, Settings());
        Run(form, [&] {
            auto *use = Find<QPushButton>(&form, "pbUseSelected");
            EXPECT_TRUE(use->isEnabled()) << "field " << field;
            QTest::mouseClick(use, Qt::LeftButton);
            EXPECT_FALSE(use->isEnabled()) << "field " << field;
        });
        EXPECT_TRUE(form.IsConnectionChanged());
        // The click must store the listed profile whole. After the port change, for instance, the
        // stored port is the listed one again and not 1433.
        EXPECT_TRUE(Settings()->GetDb() == listed) << "field " << field;
        ++field;
    }
}

// The counter is followed through the test: 1 on opening, 3 after two editor runs, 4 after the
// third and 5 after one change of selection.
TEST_F(DBManagerForm, ManageConnectionsWritesTheListBackAndConnectsOncePerChange)
{
    const TQKSQLSettings a = SqliteProfile(QStringLiteral("A"), MakeDbFile(QStringLiteral("a.db"), eDbFile::Version14));
    const TQKSQLSettings b = SqliteProfile(QStringLiteral("B"), MakeDbFile(QStringLiteral("b.db"), eDbFile::Version14));
    UseProfiles({a, b}, a);
    TRecordingManager form(nullptr, Settings());
    Run(form, [&] {
        EXPECT_EQ(*form.connects, 1);
        auto *manage = Find<QPushButton>(&form, "pbManageConnections");
        // Twice without a change: the list is written back, one reconnect each.
        for (int i = 0; i < 2; ++i) {
            // Queued before the click, since mouseClick does not return until the editor has been
            // closed.
            driver.Then([](QWidget *editor) { static_cast<QDialog *>(editor)->reject(); });
            QTest::mouseClick(manage, Qt::LeftButton);
        }
        EXPECT_EQ(*form.connects, 3);

        // A new server profile with a password.
        driver.Then([&](QWidget *editor) {
            EXPECT_EQ(editor->windowTitle(), QStringLiteral("DB Connection Config"));
            QTest::mouseClick(Find<QPushButton>(editor, "pbNew"), Qt::LeftButton);
            Find<QLineEdit>(editor, "leName")->setText(QStringLiteral("Server"));
            Find<QComboBox>(editor, "cbType")->setCurrentIndex(1);
            Find<QLineEdit>(editor, "leDatabase")->setText(QStringLiteral("Quorvel"));
            Find<QLineEdit>(editor, "leAddress")->setText(QStringLiteral("127.0.0.1"));
            Find<QSpinBox>(editor, "sbPort")->setValue(1433);
            Find<QLineEdit>(editor, "lePassword")->setText(QStringLiteral("Pl4in-Secret"));
            // The profile is saved inside the editor before it is closed; reject() only ends the
            // dialog and must not lose the saved profile.
            QTest::mouseClick(Find<QPushButton>(editor, "pbSaveEdit"), Qt::LeftButton);
            static_cast<QDialog *>(editor)->reject();
        });
        QTest::mouseClick(manage, Qt::LeftButton);
        EXPECT_EQ(*form.connects, 4);
        auto *combo = Find<QComboBox>(&form, "cbConnections");
        EXPECT_EQ(combo->count(), 3);
        // The list was refilled with a third entry, yet the selection has to stay on the profile
        // that was current before.
        EXPECT_EQ(combo->currentText(), QStringLiteral("A (SQLite)"));

        // One attempt per selection, however often the editor ran.
        combo->setCurrentIndex(0);
        // Index 0 was already current, so Qt signals no change for it and only this line adds an
        // attempt: 4 + 1 = 5. A signal connected again on each editor run would push the count
        // higher.
        combo->setCurrentIndex(1);
        EXPECT_EQ(*form.connects, 5);
    });
    const TQKSQLSettingsList stored = Settings()->GetDbList();
    ASSERT_EQ(stored.size(), 3);
    // The password comes back in clear through the settings, so what the file holds can be
    // reversed by them and is not merely dropped.
    EXPECT_EQ(stored.at(2).GetPassword(), QStringLiteral("Pl4in-Secret"));
    // Pending changes are flushed first; otherwise the bytes read next could predate the new
    // profile.
    Settings()->sync();
    const QByteArray ini = QvTest::ReadFileBytes(m_scratch.IniFile());
    // Guards the next line: an empty or stale file would lack the password too.
    EXPECT_TRUE(ini.contains("Server"));
    EXPECT_FALSE(ini.contains("Pl4in-Secret")); // stored protected only
}

TEST_F(DBManagerForm, EditorsOpenOnlyOnALiveConnection)
{
    const TQKSQLSettings a = SqliteProfile(QStringLiteral("A"), MakeDbFile(QStringLiteral("a.db"), eDbFile::Version14));
    UseProfiles({a}, a);
    TRecordingManager form(nullptr, Settings());
    Run(form, [&] {
        const char *buttons[] = {"pbManageDevices", "pbManageDeviceConfigs", "pbManageLocationConfigs",
                                 "pbManageEmailConfigs", "pbManageHTTPConfigs"};
        for (const char *name : buttons)
            QTest::mouseClick(Find<QPushButton>(&form, name), Qt::LeftButton);
        using E = TDBManagerForm::eEditor;
        // One entry per button in click order, so a button wired to the wrong editor shows up as
        // well as a dead one.
        EXPECT_EQ(form.editors, (QList<E>{E::Devices, E::DeviceConfigs, E::LocationConfigs, E::EmailConfigs,
                                          E::HTTPNotificationConfigs}));
        EXPECT_EQ(Find<QLabel>(&form, "lStatus")->text(), QStringLiteral("Connected to: A (SQLite)"));

        // The file is replaced by a folder: the re-check cannot reopen it
        // and no editor opens.
        form.GetDatabase()->Close();
        // The connection was closed just before because a deleted file stays usable on Linux
        // through an open handle, and the re-check could then have succeeded. The folder in its
        // place cannot be opened as a database.
        ASSERT_TRUE(QFile::remove(Path(QStringLiteral("a.db"))));
        ASSERT_TRUE(QDir().mkdir(Path(QStringLiteral("a.db"))));
        QTest::mouseClick(Find<QPushButton>(&form, "pbManageDevices"), Qt::LeftButton);
        EXPECT_TRUE(Find<QLabel>(&form, "lStatus")->text().startsWith(QStringLiteral("Lost connection to: A (SQLite) - ")))
            << Find<QLabel>(&form, "lStatus")->text().toStdString();
        // Still the five from before, so the failed re-check stopped the sixth request ahead of
        // RunEditor.
        EXPECT_EQ(form.editors.size(), 5);
        // The form must accept input again after the failed attempt, or the user could not pick
        // another connection.
        EXPECT_TRUE(form.isEnabled());
    });
}

/* An unreachable SQL Server */

namespace {

// A loopback listener that accepts and never answers until released; then
// it drops every connection and stops listening, so the client fails.
class TSilentListener
{
public:
    // Returns only when the port is known: the thread fulfils the promise after listen(), and
    // get() waits for it. Port() can therefore be used as soon as the object exists.
    TSilentListener()
    {
        std::promise<quint16> port;
        std::future<quint16> ready = port.get_future();
        // The promise is moved in because it cannot be copied, and the lambda is mutable because
        // set_value() changes it. The server and its sockets are created, used and destroyed in
        // this one thread, as Qt's socket classes require.
        m_thread = std::thread([this, p = std::move(port)]() mutable {
            QTcpServer server;
            server.listen(QHostAddress::LocalHost, 0);
            p.set_value(server.serverPort());
            QList<QTcpSocket *> held;
            // Each wait lasts at most 20 ms, so a release is noticed within about that time even
            // when no client connects.
            while (!m_release) {
                if (server.waitForNewConnection(20))
                    held.append(server.nextPendingConnection());
            }
            // Listening stops before the held sockets are dropped, so a client that retries is
            // refused instead of being left waiting again.
            server.close();
            for (QTcpSocket *socket : held) {
                // abort() closes the socket at once. Deleting it also detaches it from the server
                // that is its parent, so the server's destructor does not delete it a second time.
                socket->abort();
                delete socket;
            }
        });
        m_port = ready.get();
    }
    // Covers a test that leaves early: destroying a std::thread that is still joinable would
    // terminate the process.
    ~TSilentListener() { Release(); }
    quint16 Port() const { return m_port; }
    // Blocks until the thread has ended. It may be called repeatedly, as the sampler does on each
    // tick past its limit and the destructor does again; after the first join, joinable() is
    // false.
    void Release()
    {
        m_release = true;
        if (m_thread.joinable())
            m_thread.join();
    }

private:
    // Started in the constructor's body, when m_release and m_port already have their initial
    // values, so the loop reads an initialised flag despite the order of declaration.
    std::thread m_thread;
    std::atomic<bool> m_release{false};
    quint16 m_port = 0;
};

// CPU time of the calling thread alone. Both readings must be taken on the GUI thread, and the
// work of a connecting thread or the listener does not enter the difference.
double ThreadCpuSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

} // namespace

TEST_F(DBManagerForm, UnreachableServerAnimatesWhileTheGuiWaitsWithoutSpinning)
{
    QvTest::TOdbcDriverEnv odbc;
    TSilentListener listener;
    TQKSQLSettings server;
    server.SetType(TQKSQLSettings::MSSqlServer);
    server.SetConnectionName(QStringLiteral("Far"));
    server.SetAddress(QStringLiteral("127.0.0.1"));
    // The system chose this port for the listener, so the client reaches a socket that accepts it
    // and then stays silent.
    server.SetPort(listener.Port());
    server.SetDatabaseName(QStringLiteral("Quorvel"));
    server.SetUserName(QStringLiteral("qvs"));
    server.SetPassword(QStringLiteral("pw"));

    TQVSDBManagerForm form(nullptr, Settings());
    TQVSDatabase database(Settings(), TQKSQLSettings());
    QLabel label;

    // Record every text the label shows, and keep the GUI thread busy with a
    // timer of its own to prove it stays responsive.
    QElapsedTimer clock;
    clock.start();
    QList<QPair<qint64, QString>> shown;
    int ticks = 0;
    QTimer sampler;
    sampler.setInterval(10);
    QObject::connect(&sampler, &QTimer::timeout, [&] {
        ++ticks;
        // Stores a text only when it differs from the last one, so each entry marks the time at
        // which a change was first seen.
        if (shown.isEmpty() || shown.last().second != label.text())
            shown.append({clock.elapsed(), label.text()});
        // Ends the silence after 2.6 s, long enough to see several animation steps. The connection
        // then fails because the listener drops it.
        if (clock.elapsed() > 2600)
            listener.Release();
    });
    sampler.start();

    const double cpuBefore = ThreadCpuSeconds();
    // Does not return until the attempt is over. The release comes from the sampler, which fires
    // only if this call keeps processing events in the meantime.
    const bool connected = form.ConnectToDatabase(server, &database, &label);
    // Taken directly after the call, before the texts are examined, so it covers the wait alone.
    // For a wait of 2600 ms the limit below works out at 0.65 s.
    const double cpu = ThreadCpuSeconds() - cpuBefore;
    const qint64 wall = clock.elapsed();
    sampler.stop();

    EXPECT_FALSE(connected);
    EXPECT_TRUE(label.text().startsWith(QStringLiteral("Unable to connect to: Far (Microsoft SQL Server) - ")))
        << label.text().toStdString();
    // An attempt that ended before the release would have failed for another reason and left too
    // few steps to judge, so the test stops here in that case.
    ASSERT_GE(wall, 2600) << label.text().toStdString();
    // One tick per 10 ms would give about 260 in 2600 ms; asking for 50 leaves room for a slow
    // machine.
    EXPECT_GE(ticks, 50) << "the GUI thread stopped processing events";
    // Waiting in an event loop costs next to nothing; a polling loop would
    // burn the whole wait.
    EXPECT_LT(cpu, 0.25 * wall / 1000.0) << "GUI thread CPU " << cpu << " s in " << wall << " ms";

    // "Connecting", then one more dot per step.
    QList<qint64> steps;
    // Starts at -1 so that the first text has to be "Connecting" without dots: a count of 0 equals
    // dots + 1.
    int dots = -1;
    for (const auto &entry : shown) {
        // Leaves out the label's text from before the attempt and the failure text at its end.
        if (!entry.second.startsWith(QStringLiteral("Connecting")))
            continue;
        // "Connecting..." has 13 characters, less 10 for the word gives 3 dots.
        const int count = entry.second.size() - int(qstrlen("Connecting"));
        EXPECT_EQ(entry.second.mid(10), QString(count, QLatin1Char('.')));
        // The count grows by one each time and returns to 0 after 11 dots. A skipped step, such as
        // 3 to 5, fails here.
        EXPECT_TRUE(count == dots + 1 || (count == 0 && dots == 11)) << entry.second.toStdString();
        dots = count;
        steps.append(entry.first);
    }
    // Six steps give at least five gaps, enough for the median to mean something.
    ASSERT_GE(steps.size(), 6);
    QList<qint64> gaps;
    for (int i = 1; i < steps.size(); ++i)
        gaps.append(steps[i] - steps[i - 1]);
    std::sort(gaps.begin(), gaps.end());
    // The middle gap, or the upper of the two middle ones for an even number: with 5 gaps index 2,
    // with 6 index 3. One gap distorted by a late tick does not decide the result.
    const qint64 median = gaps[gaps.size() / 2];
    // A step comes no sooner than the animation's period, never with every
    // event. The sampler sees a change up to one late tick after it, so a
    // gap looks shorter by that much; on a busy machine a step may also come
    // late, so no upper bound is drawn.
    EXPECT_GE(median, 200);
}

// Needs neither a form nor a settings file, because the function is static and works from its two
// numbers alone.
TEST(DBManagerTexts, VersionText)
{
    EXPECT_EQ(TDBManagerForm::MakeVersionText(13, 14),
              QStringLiteral("Database Version 13, Software Library Version 14."));
    // -1 is printed like any other number. The sentence about a database that does not yet exist,
    // as the state table expects it, is therefore not made here.
    EXPECT_EQ(TDBManagerForm::MakeVersionText(-1, 14),
              QStringLiteral("Database Version -1, Software Library Version 14."));
}

// Uses the real manager rather than the recording one, so each click runs an actual editor and
// needs a driver step to close it.
TEST_F(DBManagerForm, ManageButtonsOpenTheRecordEditorsOnTheOpenDatabase)
{
    const TQKSQLSettings a = SqliteProfile(QStringLiteral("A"), MakeDbFile(QStringLiteral("a.db"), eDbFile::Version14));
    UseProfiles({a}, a);
    TQVSDBManagerForm form(nullptr, Settings());
    Run(form, [&] {
        const struct {
            const char *button;
            const char *title;
        } editors[] = {
            {"pbManageDevices", "DB Device"},
            {"pbManageDeviceConfigs", "DB Device Config"},
            {"pbManageLocationConfigs", "DB Location Config"},
            {"pbManageEmailConfigs", "DB Email Config"},
            {"pbManageHTTPConfigs", "DB HTTP Notification Config"},
        };
        QStringList titles;
        QString firstLocation;
        for (const auto &e : editors) {
            // Capturing by reference works because the step runs inside the click below, while
            // titles and firstLocation are still in scope.
            driver.Then([&](QWidget *editor) {
                // Appended before the size is tested, so a size of 3 means that the third editor,
                // the one for locations, is open.
                titles << editor->windowTitle();
                if (auto *items = editor->findChild<QComboBox *>(QStringLiteral("cbItems")))
                    if (titles.size() == 3)
                        firstLocation = items->currentText();
                // Closes the editor so that the click returns and the loop can go on to the next
                // button.
                static_cast<QDialog *>(editor)->reject();
            });
            QTest::mouseClick(Find<QPushButton>(&form, e.button), Qt::LeftButton);
        }
        QStringList expected;
        for (const auto &e : editors)
            expected << QLatin1String(e.title);
        // Compares the whole list, so a wrong title, a wrong order and an editor that did not open
        // all fail here.
        EXPECT_EQ(titles, expected);
        // This row comes from the schema in a.db, so seeing it shows that the editor works on the
        // database the manager has open.
        EXPECT_EQ(firstLocation, QStringLiteral("Default Location (Default)"));
    });
}
