/*
 * Drives the server configuration dialog, and in a few tests the Database Manager dialog, through
 * their real widgets and compares what they show with what ends up in the settings file. A test
 * prepares the file through a TQVSSettings object, opens the dialog, edits widgets found by object
 * name, presses Save or Escape, and reads the file again through a fresh TQVSSettings or as raw
 * bytes. Message boxes run nested event loops, so their answers must be queued on a TModalDriver
 * before the click that opens them. Other tests replace, lock or spoil the settings file and check
 * that it is left alone, while layout tests compare sizes, tooltips and stored pictures.
 */
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QGroupBox>
#include <QGridLayout>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSpinBox>
#include <QStyleFactory>
#include <QTest>
#include <QWindow>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QHelpEvent>
#include <QKeySequence>
#include <QMessageBox>
#include <QMetaProperty>
#include <QTabWidget>
#include <QTimeEdit>
#include <QTimeZone>
#include <QTimer>
#include <QToolTip>

#include <cstdio>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "controller/dbguilink.h"
#include "controller/serverconfigform.h"
#include "foundation/concentration.h"
#include "foundation/datafolder.h"
#include "foundation/settings.h"
#include "foundation/webusers.h"
#include "tests/controller/controllertestenv.h"
#include "tests/support/runprogram.h"
#include "tests/support/testsupport.h"
#include "tests/support/guitestsupport.h"
#include "tests/support/settingsintake.h"
#include "tests/support/waituntil.h"

using namespace Quorvel;
using Quorvel::Server::TQVSSettings;
using Quorvel::Server::Controller::TQVSCServerConfigForm;

namespace {

// Builds the text the modal driver reports for a numbered save error: the box title, a separator,
// then the dialog's own message. Expected texts therefore follow the dialog's wording and do not
// repeat it here.
QString Message(int n)
{
    return QStringLiteral("Error | ") + TQVSCServerConfigForm::SaveMessage(n);
}

// Holds one scratch environment and at most one open dialog per test. Edits passed in as lambdas
// receive the fixture itself and reach the current dialog through W().
class ServerConfigForm : public ::testing::Test
{
public:
    void SetUp() override
    {
        // The look is fixed before a dialog exists, because sizes and grabbed pictures depend on
        // it.
        QvControllerTest::UseFixedLook();
        TQVSSettings defaults(GetSettingsFilePath()); // a complete settings file to start from
    }

    /** Opens the dialog on the current settings file (not modal). */
    TQVSCServerConfigForm &Open()
    {
        // The new dialog is built before the previous one is destroyed by the assignment. Pointers
        // obtained from W() belong to the old dialog and dangle afterwards, so a test that calls
        // Open() again must look its widgets up again.
        m_form = std::make_unique<TQVSCServerConfigForm>();
        m_form->show();
        return *m_form;
    }

    // Finds a widget by object name and type anywhere below the dialog. A name that does not
    // exist, or exists with another type, records a failure that prints the name and returns null;
    // ASSERT_NE cannot be used here because the function returns a value.
    template <typename T>
    T *W(const char *name)
    {
        T *w = m_form->findChild<T *>(QLatin1String(name));
        EXPECT_NE(w, nullptr) << name;
        return w;
    }

    /** Presses Save, answering every error box; returns the boxes' texts. */
    QStringList Save(int expectedBoxes)
    {
        // The answers are queued before the click since click() does not return while a message
        // box is open. With expectedBoxes at 0 nothing is queued, and a box that opens anyway
        // counts as a failure in the driver.
        QvTest::TModalDriver driver;
        for (int i = 0; i < expectedBoxes; ++i)
            driver.Answer(QMessageBox::Ok);
        W<QPushButton>("pbSave")->click();
        // Waits until the queued answers are used up, so a save that shows fewer boxes than
        // expected fails here as well as in the caller's comparison.
        EXPECT_TRUE(QvTest::WaitUntil([&] { return driver.AllStepsRun(); }));
        return driver.Boxes();
    }

    // Raw bytes of the settings file, for comparing before and after a refused save. Reading
    // through TQVSSettings instead would only show the keys a test asks for.
    QByteArray IniBytes() const { return QvTest::ReadFileBytes(m_env.IniFile()); }

    /** Types into a line edit as a user would (replacing its text). */
    static void Type(QLineEdit *edit, const QString &text)
    {
        // Goes through the line edit's editing calls, because setText() does not emit textEdited
        // and would look to the dialog like a change made by the program. An empty text leaves the
        // field empty.
        edit->selectAll();
        edit->del();
        edit->insert(text);
    }

    // Declared before the dialog, so it is destroyed after it: the dialog's destructor still finds
    // the settings folder and the environment in place.
    QvControllerTest::TControllerEnv m_env;
    std::unique_ptr<TQVSCServerConfigForm> m_form;
};

// Runs one table of bad inputs through Save. Each row makes its edits on a fresh dialog over the
// unchanged defaults file and lists the message numbers expected, in the order the boxes must
// appear.
TEST_F(ServerConfigForm, SaveRunsEveryCheckInOrderAndWritesNothingWhenOneFails)
{
    QTemporaryDir files;
    // One file that really exists, so the encryption row can pair a good path with a missing one.
    const QString existing = files.filePath(QStringLiteral("key.pem"));
    ASSERT_TRUE(QvTest::WriteFileBytes(existing, "x"));

    struct Case
    {
        const char *label;
        std::function<void(ServerConfigForm &)> edit;
        QList<int> messages;
    } cases[] = {
        {"empty SMTP address and a bad sender",
         [](ServerConfigForm &t) {
             // click() flips the check box, which is off in the defaults file, so this switches
             // e-mail on. With e-mail off the SMTP checks would not run at all.
             t.W<QCheckBox>("cbEmailEnable")->click();
             Type(t.W<QLineEdit>("leSMTPAddress"), QString());
             Type(t.W<QLineEdit>("leSMTPFrom"), QStringLiteral("not an address"));
         },
         {1, 2}},
        {"authentication without a password",
         [](ServerConfigForm &t) {
             // Only message 1 is expected, so the default SMTP address and sender must pass; the
             // empty password alone makes the SMTP check fail.
             t.W<QCheckBox>("cbEmailEnable")->click();
             t.W<QCheckBox>("cbSMTPAuthenticate")->setChecked(true);
             Type(t.W<QLineEdit>("leSMTPPassword"), QString());
         },
         {1}},
        {"level Error without recipients",
         [](ServerConfigForm &t) {
             t.W<QCheckBox>("cbEmailEnable")->click();
             // Index 1 is a level that needs somebody to send to. Level 0 saves with an empty
             // list, which the host and port test relies on.
             t.W<QComboBox>("cbEventLogEmailLevel")->setCurrentIndex(1);
             t.W<QListWidget>("lwEventLogToAddresses")->clear();
         },
         {3}},
        {"both web ports 80, both servers off",
         [](ServerConfigForm &t) {
             // The two web ports are compared even when neither server is on, so a clash cannot
             // lie stored until somebody enables them.
             t.W<QCheckBox>("cbWebServerEnabled")->setChecked(false);
             t.W<QSpinBox>("sbWebServerPortNo")->setValue(80);
             t.W<QSpinBox>("sbWebServerSSLPortNo")->setValue(80);
         },
         {4}},
        {"device port equal to both web ports",
         [](ServerConfigForm &t) {
             // With all three ports at 8080 two separate checks fail: the web ports against each
             // other (4), then the device port against the web ports (5).
             for (const char *name : {"sbWebServerPortNo", "sbWebServerSSLPortNo", "sbDeviceServerPortNo"})
                 t.W<QSpinBox>(name)->setValue(8080);
         },
         {4, 5}},
        {"device port equal to the HTTPS port only",
         [](ServerConfigForm &t) { t.W<QSpinBox>("sbDeviceServerPortNo")->setValue(443); }, {5}},
        {"web authentication without a user",
         [](ServerConfigForm &t) {
             // The password is filled in so that the missing user name is the only reason for
             // message 6.
             t.W<QCheckBox>("cbHTTPAuthenticate")->setChecked(true);
             Type(t.W<QLineEdit>("leHTTPUsername"), QString());
             Type(t.W<QLineEdit>("leHTTPPassword"), QStringLiteral("pw"));
         },
         {6}},
        {"web authentication with a user but no password and none stored",
         [](ServerConfigForm &t) {
             // An empty password field normally means the stored one is kept. The defaults file
             // has no stored user, so there is nothing to keep and the save is refused.
             t.W<QCheckBox>("cbHTTPAuthenticate")->setChecked(true);
             Type(t.W<QLineEdit>("leHTTPUsername"), QStringLiteral("admin"));
         },
         {6}},
        {"encrypted device server with one file missing",
         [existing](ServerConfigForm &t) {
             // One good path does not make up for the other: the key exists, the certificate does
             // not, and message 7 appears once.
             t.W<QCheckBox>("cbDeviceServerEncrypted")->setChecked(true);
             Type(t.W<QLineEdit>("leDevicePrivateKey"), existing);
             Type(t.W<QLineEdit>("leDeviceCertificate"), existing + QStringLiteral(".missing"));
         },
         {7}},
        {"a line break pasted into the subject",
         [](ServerConfigForm &t) { t.W<QLineEdit>("leEventSubject")->insert(QStringLiteral("Alert\r\nBcc: x@y.com")); },
         {9}},
        {"HTTPS without files after every other failure",
         [](ServerConfigForm &t) {
             // Breaks every check of this table at once. The expected order is 1, 2, 3, 9, 4, 5,
             // 6, 7, 8: the subject check, number 9, runs with the e-mail checks, so the numbers
             // are identifiers and not positions. A new check has to be placed in this list where
             // it really runs.
             t.W<QCheckBox>("cbEmailEnable")->click();
             Type(t.W<QLineEdit>("leSMTPAddress"), QString());
             Type(t.W<QLineEdit>("leSMTPFrom"), QString());
             t.W<QComboBox>("cbEventLogEmailLevel")->setCurrentIndex(2);
             t.W<QListWidget>("lwEventLogToAddresses")->clear();
             t.W<QLineEdit>("leEventSubject")->insert(QStringLiteral("Alert\tnow"));
             for (const char *name : {"sbWebServerPortNo", "sbWebServerSSLPortNo", "sbDeviceServerPortNo"})
                 t.W<QSpinBox>(name)->setValue(9000);
             t.W<QCheckBox>("cbHTTPAuthenticate")->setChecked(true);
             t.W<QCheckBox>("cbDeviceServerEncrypted")->setChecked(true);
             t.W<QCheckBox>("cbWebServerSSLEnabled")->setChecked(true);
         },
         {1, 2, 3, 9, 4, 5, 6, 7, 8}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        // Taken anew for each row, before the dialog opens, so a write made while opening or
        // closing it would be noticed too.
        const QByteArray before = IniBytes();
        Open();
        c.edit(*this);
        const QStringList shown = Save(c.messages.size());
        // Must stop the test on a mismatch, because the loop below uses the positions of shown to
        // index messages.
        ASSERT_EQ(shown.size(), c.messages.size());
        // Each box opens with the message of its check; the SMTP one goes on
        // to name the field.
        for (int i = 0; i < shown.size(); ++i)
            EXPECT_TRUE(shown[i].startsWith(Message(c.messages[i]))) << shown[i].toStdString();
        EXPECT_TRUE(m_form->isVisible()); // stays open with what was entered
        // IsChanged() tells whether a save went through, not whether fields were edited: the
        // fields here were edited and it is still false, while it is true after a successful save.
        EXPECT_FALSE(m_form->IsChanged());
        EXPECT_EQ(IniBytes(), before);
        m_form.reset();
    }
}

// Fills in fields on every page, saves once and reads the values through the getters of a new
// settings object. That object knows nothing of the dialog, so a value can only arrive by way of
// the file.
TEST_F(ServerConfigForm, SavedValuesAreWhatTheServerReads)
{
    QTemporaryDir files;
    const QString key = files.filePath(QStringLiteral("key.pem"));
    const QString cert = files.filePath(QStringLiteral("cert.pem"));
    // The files must exist, since Save refuses an encrypted server whose key or certificate is
    // missing.
    ASSERT_TRUE(QvTest::WriteFileBytes(key, "k") && QvTest::WriteFileBytes(cert, "c"));
    Open();
    W<QSpinBox>("sbDeviceServerPortNo")->setValue(27001);
    W<QCheckBox>("cbDeviceServerEncrypted")->setChecked(true);
    Type(W<QLineEdit>("leDevicePrivateKey"), key);
    Type(W<QLineEdit>("leDeviceCertificate"), cert);
    Type(W<QLineEdit>("leSharedKey"), QStringLiteral("fleet-key"));
    W<QCheckBox>("cbAutoAddDevices")->setChecked(true);
    W<QCheckBox>("cbWebServerSSLEnabled")->setChecked(true);
    W<QSpinBox>("sbWebServerSSLPortNo")->setValue(8443);
    Type(W<QLineEdit>("leHTTPPrivateKey"), key);
    Type(W<QLineEdit>("leHTTPCertificate"), cert);
    W<QCheckBox>("cbEmailEnable")->click();
    Type(W<QLineEdit>("leSMTPAddress"), QStringLiteral("smtp.quorvel.test"));
    W<QSpinBox>("sbSMTPPortNo")->setValue(2525);
    Type(W<QLineEdit>("leSMTPUsername"), QStringLiteral("mailer"));
    Type(W<QLineEdit>("leSMTPPassword"), QStringLiteral("mail-pw"));
    Type(W<QLineEdit>("leSMTPFrom"), QStringLiteral("server@quorvel.company"));
    W<QComboBox>("cbSMTPEncryption")->setCurrentIndex(2);
    W<QComboBox>("cbEventLogEmailLevel")->setCurrentIndex(1);
    // Starts from an empty list so the final comparison holds exactly the address added below.
    W<QListWidget>("lwEventLogToAddresses")->clear();
    Type(W<QLineEdit>("leToAddressInput"), QStringLiteral("ops@quorvel.online"));
    W<QPushButton>("pbAddToAddress")->click();
    // A successful add empties the entry field. Text left there would be taken up again by Save as
    // a recipient still to be added.
    EXPECT_TRUE(W<QLineEdit>("leToAddressInput")->text().isEmpty());
    W<QListWidget>("lwTimezones")->clear();
    W<QComboBox>("cbTimezoneList")->setCurrentText(QStringLiteral("Europe/Berlin"));
    W<QPushButton>("pbAddTimezone")->click();
    W<QPushButton>("pbAddTimezone")->click(); // listed twice, as chosen
    W<QTimeEdit>("teMaintenanceTime")->setTime(QTime(4, 30));
    W<QCheckBox>("cbHTTPAuthenticate")->setChecked(true);
    Type(W<QLineEdit>("leHTTPUsername"), QStringLiteral("admin"));
    Type(W<QLineEdit>("leHTTPPassword"), QStringLiteral("web-pw"));
    W<QComboBox>("cbSystemTimezone")->setCurrentText(QStringLiteral("Europe/Berlin"));

    int waits = 0; // nobody else saving: the save says nothing of waiting
    {
        // Watches the label's Show events for the length of this block only. The same label does
        // appear when the settings folder is locked by another program, as a later test shows.
        QvTest::TOnEvent onShow(W<QLabel>("lSaving"), QEvent::Show, [&](QObject *) { ++waits; });
        EXPECT_TRUE(Save(0).isEmpty());
    }
    EXPECT_EQ(waits, 0);
    EXPECT_TRUE(m_form->IsChanged());
    EXPECT_FALSE(m_form->isVisible());

    // The dialog is hidden but still alive here, so the file must have been written by Save itself
    // and not by the dialog's destructor.
    TQVSSettings s(GetSettingsFilePath());
    EXPECT_EQ(s.GetDevicePort(), 27001);
    EXPECT_TRUE(s.GetDeviceServerEncrypted());
    EXPECT_EQ(s.GetDeviceServerPrivateKeyPath(), key);
    EXPECT_EQ(s.GetDeviceServerSharedKey(), QStringLiteral("fleet-key"));
    EXPECT_TRUE(s.GetDevicesAutoAdd());
    EXPECT_TRUE(s.GetWebServerEncryptedEnabled());
    EXPECT_EQ(s.GetWebServerEncryptedPort(), 8443);
    EXPECT_TRUE(s.GetEmailEnabled());
    const TSMTPConfig smtp = s.GetSMTPConfig();
    EXPECT_EQ(smtp.address, QStringLiteral("smtp.quorvel.test"));
    EXPECT_EQ(smtp.port, 2525);
    EXPECT_EQ(smtp.password, QStringLiteral("mail-pw"));
    EXPECT_EQ(smtp.fromAddress, QStringLiteral("server@quorvel.company"));
    EXPECT_EQ(smtp.encryption, 2);
    const TServerEventEmailConfig events = s.GetServerEventEmailConfig();
    EXPECT_EQ(events.eventLevel, 1);
    EXPECT_EQ(events.toAddresses, QStringList{QStringLiteral("ops@quorvel.online")});
    // The two clicks on Add gave two equal entries, and both come back: the list is stored as it
    // stands, with duplicates and in order.
    EXPECT_EQ(s.GetTimezones(), (QStringList{QStringLiteral("Europe/Berlin"), QStringLiteral("Europe/Berlin")}));
    EXPECT_EQ(s.GetMaintenanceTime(), QTime(4, 30));
    EXPECT_TRUE(s.GetWebAuthAuthenticate());
    ASSERT_EQ(s.GetWebAuthUsers().size(), 1);
    // The expected user is built from the plain password and compared with the stored user as a
    // whole, so name and password are both covered.
    EXPECT_EQ(s.GetWebAuthUsers().first(), TWebUser(QStringLiteral("admin"), QStringLiteral("web-pw"), false));
    EXPECT_EQ(s.GetSystemTimezone().id(), QByteArray("Europe/Berlin"));
}

// The same empty address and malformed sender that give messages 1 and 2 with e-mail on are
// accepted with e-mail off, and still stored, so half-finished settings survive until e-mail is
// enabled.
TEST_F(ServerConfigForm, EmailOffSkipsItsChecksAndWritesTheGreyedValues)
{
    Open();
    EXPECT_FALSE(W<QCheckBox>("cbEmailEnable")->isChecked());
    EXPECT_FALSE(W<QLineEdit>("leSMTPAddress")->isEnabled());
    // A disabled field refuses the keyboard but not calls from code, so the bad values can be put
    // in without switching e-mail on.
    Type(W<QLineEdit>("leSMTPAddress"), QString());
    Type(W<QLineEdit>("leSMTPFrom"), QStringLiteral("nonsense"));
    EXPECT_TRUE(Save(0).isEmpty());
    TQVSSettings s(GetSettingsFilePath());
    EXPECT_FALSE(s.GetEmailEnabled());
    EXPECT_EQ(s.GetSMTPConfig().fromAddress, QStringLiteral("nonsense"));
    EXPECT_TRUE(s.GetSMTPConfig().address.isEmpty());
}

// Follows one pair of stored users through four dialogs in a row. Each step starts from what the
// previous save left in the file, so the order of the steps matters.
TEST_F(ServerConfigForm, TheWebPasswordIsNeverShownAndEveryUserIsKept)
{
    const TWebUser alice(QStringLiteral("alice"), QStringLiteral("s3cret"), false);
    const TWebUser bob(QStringLiteral("bob"), QStringLiteral("other"), false);
    {
        // The block ends the settings object before the dialog opens, so its changes are in the
        // file when the dialog reads it.
        TQVSSettings s(GetSettingsFilePath());
        s.SetWebAuthUsers({alice, bob});
        s.SetWebAuthAuthenticate(true);
        s.SetWebServerEncryptedEnabled(false);
    }
    Open();
    EXPECT_EQ(W<QLineEdit>("leHTTPUsername")->text(), QStringLiteral("alice"));
    // The field stays empty although a password is stored; the placeholder is the only sign of it.
    // The save below must read the empty field as "keep".
    EXPECT_TRUE(W<QLineEdit>("leHTTPPassword")->text().isEmpty());
    EXPECT_TRUE(W<QLineEdit>("leHTTPPassword")->placeholderText().contains(QLatin1String("unchanged")));
    // isHidden() asks only whether the label itself was hidden, while isVisible() also needs its
    // page and window to be showing. It therefore gives the right answer whichever tab is in
    // front.
    EXPECT_FALSE(W<QLabel>("lHTTPAuthWarning")->isHidden()); // authentication over plain HTTP
    EXPECT_TRUE(Save(0).isEmpty());
    EXPECT_EQ(TQVSSettings(GetSettingsFilePath()).GetWebAuthUsers(), (QList<TWebUser>{alice, bob}));

    // A typed password replaces the first user's digest only.
    Open();
    Type(W<QLineEdit>("leHTTPPassword"), QStringLiteral("new-pw"));
    EXPECT_TRUE(Save(0).isEmpty());
    const TWebUser alice2(QStringLiteral("alice"), QStringLiteral("new-pw"), false);
    EXPECT_EQ(TQVSSettings(GetSettingsFilePath()).GetWebAuthUsers(), (QList<TWebUser>{alice2, bob}));

    // An empty user name leaves the users alone (authentication off).
    Open();
    W<QCheckBox>("cbHTTPAuthenticate")->setChecked(false);
    EXPECT_FALSE(W<QLabel>("lHTTPAuthWarning")->isVisible());
    // With authentication on, an empty user name would be refused with message 6. With it off the
    // save goes through and must not turn the empty name into a user or drop the two that exist.
    Type(W<QLineEdit>("leHTTPUsername"), QString());
    EXPECT_TRUE(Save(0).isEmpty());
    EXPECT_EQ(TQVSSettings(GetSettingsFilePath()).GetWebAuthUsers(), (QList<TWebUser>{alice2, bob}));

    // HTTPS on: no warning.
    Open();
    // The save above stored authentication as off, so it has to be switched on again. HTTPS is
    // still off, which brings the warning back until the next line but one removes its cause.
    W<QCheckBox>("cbHTTPAuthenticate")->setChecked(true);
    EXPECT_FALSE(W<QLabel>("lHTTPAuthWarning")->isHidden());
    W<QCheckBox>("cbWebServerSSLEnabled")->setChecked(true);
    EXPECT_TRUE(W<QLabel>("lHTTPAuthWarning")->isHidden());
}

// Every key the dialog shows as stored, each away from its default: it shows
// in its own field (not a neighbour's), and a save without an edit writes
// it back as it was.
TEST_F(ServerConfigForm, EachPlainKeyShowsInItsOwnFieldAndIsSavedBackAsStored)
{
    QTemporaryDir files;
    QStringList paths;
    for (const char *name : {"device.key", "device.pem", "web.key", "web.pem"}) {
        paths << files.filePath(QLatin1String(name));
        ASSERT_TRUE(QvTest::WriteFileBytes(paths.last(), "pem"));
    }
    // The values are strings because both the stored keys and the fields are compared as text,
    // booleans as true or false and numbers in decimal. Together they must also pass Save's
    // checks: three different ports, existing key files, and a web user added below.
    const struct
    {
        const char *key;
        const char *field;
        QString stored;
    } rows[] = {
        {"devicePort", "sbDeviceServerPortNo", QStringLiteral("27123")},
        {"deviceServerEncrypted", "cbDeviceServerEncrypted", QStringLiteral("true")},
        {"deviceServerPrivateKeyPath", "leDevicePrivateKey", paths[0]},
        {"deviceServerCertificatePath", "leDeviceCertificate", paths[1]},
        {"devices/autoAdd", "cbAutoAddDevices", QStringLiteral("false")},
        {"devices/photoDownload", "cbDownloadPhotos", QStringLiteral("false")},
        {"webServerEnabled", "cbWebServerEnabled", QStringLiteral("false")},
        {"webServerPort", "sbWebServerPortNo", QStringLiteral("8080")},
        {"webServerEncryptedEnabled", "cbWebServerSSLEnabled", QStringLiteral("true")},
        {"webServerEncryptedPort", "sbWebServerSSLPortNo", QStringLiteral("8443")},
        {"webServerPrivateKeyPath", "leHTTPPrivateKey", paths[2]},
        {"webServerCertificatePath", "leHTTPCertificate", paths[3]},
        {"webAuth/authenticate", "cbHTTPAuthenticate", QStringLiteral("true")},
        {"email/enabled", "cbEmailEnable", QStringLiteral("true")},
        {"followUpEmailEnabled", "cbFollowUpEmailEnable", QStringLiteral("true")},
        {"followUpEmailPeriod", "sbFollowUpEmailPeriod", QStringLiteral("5")},
        {"maintenance/emailServerStatus", "cbEmailStatus", QStringLiteral("false")},
        {"maintenance/clearOldImages", "cbRemoveOldImages", QStringLiteral("true")},
        {"maintenance/clearOldDeviceLogs", "cbRemoveOldDeviceLogs", QStringLiteral("true")},
        {"maintenance/clearOldSystemEventLogs", "cbRemoveOldSystemEventLogs", QStringLiteral("false")},
        {"maintenance/daysToKeepImages", "sbDaysToKeepImages", QStringLiteral("41")},
        {"maintenance/daysToKeepDeviceLogs", "sbDaysToKeepDeviceLogs", QStringLiteral("42")},
        {"maintenance/daysToKeepSystemEventLogs", "sbDaysToKeepSystemEventLogs", QStringLiteral("43")},
    };
    {
        TQVSSettings s(GetSettingsFilePath());
        for (const auto &row : rows) {
            // Guards the table itself. A row whose value equals the default would pass even if the
            // dialog never read the key, so changing a default to one of these values has to fail
            // here.
            ASSERT_NE(s.value(QLatin1String(row.key)).toString(), row.stored) << row.key << " is at its default";
            s.setValue(QLatin1String(row.key), row.stored);
        }
        // Authentication on needs a user to save.
        s.SetWebAuthUsers({TWebUser(QStringLiteral("admin"), QStringLiteral("pw"), false)});
    }
    Open();
    for (const auto &row : rows) {
        // Asks for the base class QWidget, so one lookup serves check boxes, spin boxes and line
        // edits.
        QWidget *field = W<QWidget>(row.field);
        ASSERT_NE(field, nullptr);
        // The user property is the one Qt marks as a widget's main value: checked for a check box,
        // value for a spin box, text for a line edit. For devicePort this reads 27123 from the
        // spin box and compares "27123".
        EXPECT_EQ(field->metaObject()->userProperty().read(field).toString(), row.stored) << row.field;
    }
    EXPECT_TRUE(Save(0).isEmpty());
    TQVSSettings s(GetSettingsFilePath());
    for (const auto &row : rows)
        EXPECT_EQ(s.value(QLatin1String(row.key)).toString(), row.stored) << row.key;
}

// Stores values the dialog would not accept or offer by itself and checks that opening and saving
// does not tidy them up. Only a field that is really changed may be written differently.
TEST_F(ServerConfigForm, WhatTheDialogCannotShowIsKeptAsStored)
{
    {
        TQVSSettings s(GetSettingsFilePath());
        TServerEventEmailConfig events = s.GetServerEventEmailConfig();
        // The leading blank makes the first address invalid by the dialog's rules. It is shown
        // with a tooltip and saved with its blank, not trimmed or dropped.
        events.toAddresses = QStringList{QStringLiteral(" ops@example.com"), QStringLiteral("it@example.com")};
        s.SetServerEventEmailConfig(events);
        // An alias of America/New_York in the time zone database. It has to come back under the
        // name it was stored with, not under the other name of the same zone.
        s.SetSystemTimezone(QTimeZone("US/Eastern"));
        s.SetDaysToKeepDeviceLogs(365);
        s.SetDaysToKeepSystemEventLogs(365);
        s.SetDaysToKeepImages(200);
    }
    Open();
    QListWidget *to = W<QListWidget>("lwEventLogToAddresses");
    ASSERT_EQ(to->count(), 2);
    EXPECT_FALSE(to->item(0)->toolTip().isEmpty()); // flagged as invalid
    EXPECT_TRUE(to->item(1)->toolTip().isEmpty());
    EXPECT_EQ(W<QComboBox>("cbSystemTimezone")->currentText(), QStringLiteral("US/Eastern"));
    EXPECT_EQ(W<QSpinBox>("sbDaysToKeepDeviceLogs")->value(), 365);
    // The machine's own zone must be among the choices too; findText() gives -1 when it is not.
    EXPECT_GE(W<QComboBox>("cbSystemTimezone")->findText(QString::fromUtf8(QTimeZone::systemTimeZoneId())), 0);

    EXPECT_TRUE(Save(0).isEmpty());
    {
        TQVSSettings s(GetSettingsFilePath());
        EXPECT_EQ(s.GetServerEventEmailConfig().toAddresses,
                  (QStringList{QStringLiteral(" ops@example.com"), QStringLiteral("it@example.com")}));
        // Compares the stored identifier and not a QTimeZone, so a replacement by an equivalent
        // zone would be seen.
        EXPECT_EQ(s.GetSystemTimezoneId(), QByteArray("US/Eastern")); // kept, never replaced
        EXPECT_EQ(s.GetDaysToKeepDeviceLogs(), 365);
        EXPECT_EQ(s.GetDaysToKeepSystemEventLogs(), 365);
        EXPECT_EQ(s.GetDaysToKeepImages(), 200);
    }

    // A box the administrator changes is saved in its own range.
    Open();
    // One of the two values of 365 is changed to 45. The other must stay at 365, so saving one box
    // does not pull its neighbours into a range.
    W<QSpinBox>("sbDaysToKeepSystemEventLogs")->setValue(45);
    EXPECT_TRUE(Save(0).isEmpty());
    TQVSSettings s(GetSettingsFilePath());
    EXPECT_EQ(s.GetDaysToKeepSystemEventLogs(), 45);
    EXPECT_EQ(s.GetDaysToKeepDeviceLogs(), 365);
}

// An empty shared key field can mean that no key is set or that the stored one cannot be opened.
// In the second case Save must leave the stored value as it is, or the key would be lost for good.
TEST_F(ServerConfigForm, AStoredSharedKeyThisMachineCannotReadIsNeverErased)
{
    {
        TQVSSettings s(GetSettingsFilePath());
        s.SetDeviceServerSharedKey(QStringLiteral("fleet-key"));
    }
    // Reads the raw protected value and not the decoded key, because after the machine key is
    // swapped only the raw bytes can still be compared.
    const QByteArray stored = TQVSSettings(GetSettingsFilePath()).value(QStringLiteral("deviceServerSharedKey")).toByteArray();
    // Another machine's key: the stored value can no longer be opened.
    ASSERT_TRUE(QvTest::WriteFileBytes(m_env.Path(QStringLiteral("keys/machine.key")), QByteArray(32, 'z')));
    // Installed after the key file is overwritten, so the dialog and the settings objects created
    // below work with the new machine key.
    Platform::InstallDataProtector(std::make_shared<Platform::TMachineKeyProtector>(
        m_env.Path(QStringLiteral("keys/machine.key"))));
    Open();
    EXPECT_TRUE(W<QLineEdit>("leSharedKey")->text().isEmpty());
    EXPECT_TRUE(Save(0).isEmpty());
    EXPECT_EQ(TQVSSettings(GetSettingsFilePath()).value(QStringLiteral("deviceServerSharedKey")).toByteArray(), stored);
}

// The limit is a plain number beside a unit: choosing another unit keeps the number and changes
// only how many decimals and how large a value the box allows.
TEST_F(ServerConfigForm, TheLimitStaysANumberInTheChosenUnitWithinItsRange)
{
    Open();
    QComboBox *units = W<QComboBox>("cbUnitsOfMeasure");
    QDoubleSpinBox *limit = W<QDoubleSpinBox>("sbResultLimit");
    ASSERT_EQ(units->count(), 13);
    EXPECT_EQ(units->itemText(12), QStringLiteral("UUM"));
    units->setCurrentIndex(0);
    // The box rounds its maximum to its number of decimals, so it may differ from the unit's own
    // maximum by up to one step of the unit.
    EXPECT_NEAR(limit->maximum(), TUnitOfMeasure(0).MaxValue(), TUnitOfMeasure(0).Resolution());
    limit->setValue(0.05);
    units->setCurrentIndex(10); // the number is not converted
    // 0.05 stays 0.05 when going from unit 0 to unit 10, so unit 10 must have enough decimals to
    // hold it; with a single decimal the box would round it.
    EXPECT_DOUBLE_EQ(limit->value(), 0.05);
    EXPECT_EQ(limit->decimals(), TUnitOfMeasure(10).Decimals());
    // setValue() does not refuse a number out of range but sets the nearest allowed one, so the
    // box ends up at its maximum.
    limit->setValue(999999); // bounded by what the unit can express
    EXPECT_DOUBLE_EQ(limit->value(), limit->maximum());
    // Put back after the range check, since the save below stores whatever the box holds.
    limit->setValue(0.05);
    EXPECT_TRUE(Save(0).isEmpty());
    TQVSSettings s(GetSettingsFilePath());
    EXPECT_EQ(s.GetUnitsOfMeasure().Index(), 10);
    // Compared to within one resolution step, as the stored limit can only be as fine as its unit.
    EXPECT_NEAR(s.GetResultLimitUUM().Value(), 0.05, TUnitOfMeasure(10).Resolution());
}

// Covers the buttons beside the lists and the check boxes that enable a number field; nothing is
// saved here.
TEST_F(ServerConfigForm, ListsAddAndRemoveEntries)
{
    Open();
    // Save() cannot be used because the box comes from the Add button, so the driver is set up by
    // hand and again before the click.
    QvTest::TModalDriver driver;
    driver.Answer(QMessageBox::Ok);
    Type(W<QLineEdit>("leToAddressInput"), QStringLiteral("not-an-address"));
    W<QPushButton>("pbAddToAddress")->click();
    ASSERT_TRUE(QvTest::WaitUntil([&] { return driver.AllStepsRun(); }, 10000));
    EXPECT_EQ(driver.Boxes(), QStringList{QStringLiteral("Error | Invalid \"To\" Address")});
    // The refused text stays in the entry field, where it can be corrected; only an accepted
    // address clears it.
    EXPECT_EQ(W<QLineEdit>("leToAddressInput")->text(), QStringLiteral("not-an-address"));

    QListWidget *zones = W<QListWidget>("lwTimezones");
    const int before = zones->count();
    ASSERT_GT(before, 1);
    // Both rows must stay selected together, so the list has to allow several selections. A single
    // press of Remove then takes two entries, for example from 5 to 3.
    zones->item(0)->setSelected(true);
    zones->item(1)->setSelected(true);
    W<QPushButton>("pbRemoveTimezone")->click();
    EXPECT_EQ(zones->count(), before - 2);

    // Compares the number field with the check box after the click instead of expecting on or off,
    // so the check does not depend on the default state.
    W<QCheckBox>("cbFollowUpEmailEnable")->click();
    EXPECT_EQ(W<QSpinBox>("sbFollowUpEmailPeriod")->isEnabled(), W<QCheckBox>("cbFollowUpEmailEnable")->isChecked());
    W<QCheckBox>("cbRemoveOldImages")->click();
    EXPECT_EQ(W<QSpinBox>("sbDaysToKeepImages")->isEnabled(), W<QCheckBox>("cbRemoveOldImages")->isChecked());
}

// Remove Address left the removed address typed in its entry field, and
// Save then added it back.
TEST_F(ServerConfigForm, ARemovedAddressStillTypedIsNotSavedBack)
{
    const QString gone = QStringLiteral("gone@example.org");
    const QString stays = QStringLiteral("stays@example.org");
    Open();
    W<QListWidget>("lwEventLogToAddresses")->clear();
    // The first dialog stores both addresses, in the order they were added, to give the second one
    // something to remove.
    for (const QString &address : {gone, stays}) {
        Type(W<QLineEdit>("leToAddressInput"), address);
        W<QPushButton>("pbAddToAddress")->click();
    }
    EXPECT_TRUE(Save(0).isEmpty());
    EXPECT_EQ(TQVSSettings(GetSettingsFilePath()).GetServerEventEmailConfig().toAddresses, (QStringList{gone, stays}));

    Open();
    auto *list = W<QListWidget>("lwEventLogToAddresses");
    const QList<QListWidgetItem *> found = list->findItems(gone, Qt::MatchExactly);
    ASSERT_EQ(found.size(), 1);
    list->setCurrentItem(found.first());
    // Differs from the removed address by a leading blank and by capitals. The entry is still
    // recognised as the same recipient and emptied, so Save finds nothing left to add.
    Type(W<QLineEdit>("leToAddressInput"), QStringLiteral(" GONE@example.org"));
    W<QPushButton>("pbRemoveToAddress")->click();
    EXPECT_TRUE(W<QLineEdit>("leToAddressInput")->text().isEmpty());
    EXPECT_TRUE(Save(0).isEmpty());
    EXPECT_EQ(TQVSSettings(GetSettingsFilePath()).GetServerEventEmailConfig().toAddresses, QStringList{stays});
}

// Long values do not widen the dialog past its size: fields scroll, lists
// scroll and show a cut entry whole on hover.
TEST_F(ServerConfigForm, LongSettingsKeepTheDialogAt888x773)
{
    // Fonts and style decide how wide widgets want to be, so they are applied before the dialog is
    // built and measured.
    Quorvel::Server::Controller::ApplyControllerFontsAndStyle();
    const QString path = QStringLiteral("/srv/") + QString(400, QLatin1Char('p')) + QStringLiteral("/key.pem");
    // 64 + 1 + 180 + 12 characters make an address of 257, far wider than any field of the dialog.
    const QString address = QString(64, QLatin1Char('a')) + QLatin1Char('@') + QString(180, QLatin1Char('d'))
                            + QStringLiteral(".example.org");
    {
        TQVSSettings s(GetSettingsFilePath());
        s.SetDeviceServerPrivateKeyPath(path);
        s.SetWebServerCertificatePath(path);
        TSMTPConfig smtp = s.GetSMTPConfig();
        smtp.address = QString(250, QLatin1Char('s')) + QStringLiteral(".example.org");
        smtp.fromAddress = address;
        smtp.userName = address;
        s.SetSMTPConfig(smtp);
        TServerEventEmailConfig events = s.GetServerEventEmailConfig();
        events.subject = QString(300, QLatin1Char('S'));
        events.toAddresses = QStringList{address, address};
        s.SetServerEventEmailConfig(events);
        s.SetWebAuthUsers({TWebUser(QString(200, QLatin1Char('u')), QStringLiteral("pw"), false)});
    }
    Open();
    auto *pages = W<QTabWidget>("twPages");
    for (int page = 0; page < pages->count(); ++page) {
        pages->setCurrentIndex(page);
        // Layout changes after a page switch arrive as posted events. Without serving them the
        // size read below would still be that of the previous page.
        QvTest::ServePostedEvents();
        EXPECT_EQ(m_form->size(), QSize(888, 773)) << page;
        // The minimum size counts as well as the present one: a dialog that looks right now but
        // demands more than 1280x800 would be pushed larger on a small screen.
        EXPECT_LE(m_form->minimumSizeHint().width(), 1280) << page;
        EXPECT_LE(m_form->minimumSizeHint().height(), 800) << page;
    }
    auto *to = W<QListWidget>("lwEventLogToAddresses");
    ASSERT_EQ(to->count(), 2);
    // The recipients list is on this page. It must be shown and laid out before the position of
    // its first row means anything.
    pages->setCurrentIndex(1);
    QvTest::ServePostedEvents();
    const QPoint at = to->visualItemRect(to->item(0)).center();
    // Sends the tooltip event straight to the viewport, because item rectangles are in viewport
    // coordinates, and so needs neither a real pointer nor the hover delay.
    QHelpEvent hover(QEvent::ToolTip, at, to->viewport()->mapToGlobal(at));
    QApplication::sendEvent(to->viewport(), &hover);
    EXPECT_EQ(QToolTip::text(), address);
    // The application has one tooltip for all widgets, so it is put away and does not show up in a
    // later test.
    QToolTip::hideText();
}

// The pages once held one group each, mostly empty at 888x773, with the
// labels left on some pages and right on others.
TEST_F(ServerConfigForm, EachPageLinesUpItsLabelsOnTheLeftAndUsesItsRoom)
{
    Quorvel::Server::Controller::ApplyControllerFontsAndStyle();
    Open();
    auto *pages = W<QTabWidget>("twPages");
    EXPECT_LE(pages->count(), 3);
    QStringList seen;
    for (int page = 0; page < pages->count(); ++page) {
        pages->setCurrentIndex(page);
        QvTest::ServePostedEvents();
        QWidget *shown = pages->currentWidget();
        const QList<QGroupBox *> groups = shown->findChildren<QGroupBox *>();
        ASSERT_FALSE(groups.isEmpty()) << page;
        // fieldsStart is -1 until the first field of the page sets the line for the others; it
        // starts over on the next page, so pages need not agree with each other.
        int fieldsStart = -1, used = 0;
        for (QGroupBox *group : groups) {
            seen << group->objectName();
            used += group->height();
            // Where each row's label and field start, in page coordinates.
            QList<QPair<QWidget *, QWidget *>> rows;
            if (auto *form = qobject_cast<QFormLayout *>(group->layout())) {
                EXPECT_TRUE(form->labelAlignment() & Qt::AlignLeft) << group->objectName().toStdString();
                for (int row = 0; row < form->rowCount(); ++row) {
                    QLayoutItem *label = form->itemAt(row, QFormLayout::LabelRole);
                    QLayoutItem *field = form->itemAt(row, QFormLayout::FieldRole);
                    // Rows without both a label and a field widget, such as a spanning row or a
                    // nested layout, have nothing to line up and are passed over.
                    if (label && label->widget() && field && field->widget())
                        rows.append(qMakePair(label->widget(), field->widget()));
                }
            } else if (auto *grid = qobject_cast<QGridLayout *>(group->layout())) {
                for (int row = 0; row < grid->rowCount(); ++row) {
                    QLayoutItem *label = grid->itemAtPosition(row, 0);
                    // Takes the field from column 1, or from column 2 when column 1 is empty in
                    // that row.
                    QLayoutItem *field = grid->itemAtPosition(row, 1) ? grid->itemAtPosition(row, 1)
                                                                      : grid->itemAtPosition(row, 2);
                    // A widget that spans columns is returned for each cell it covers. When label
                    // and field are the same item, the row is one wide widget and is left out.
                    if (label && label->widget() && field && field->widget() && label != field)
                        rows.append(qMakePair(label->widget(), field->widget()));
                }
            }
            for (const auto &row : rows) {
                if (auto *label = qobject_cast<QLabel *>(row.first)) {
                    EXPECT_TRUE(label->alignment() & Qt::AlignLeft) << label->text().toStdString();
                }
                // A check box can stand in the label column, in front of the number it enables, so
                // its field has to line up like the others.
                if (qobject_cast<QLabel *>(row.first) || qobject_cast<QCheckBox *>(row.first)) {
                    // Converted to page coordinates, since a plain x() is relative to the group
                    // box and would hide a difference between two groups.
                    const int x = row.second->mapTo(shown, QPoint(0, 0)).x();
                    if (fieldsStart < 0)
                        fieldsStart = x;
                    // Fields of a page start on one line.
                    EXPECT_NEAR(x, fieldsStart, 2) << group->objectName().toStdString() << " on page " << page;
                }
            }
        }
        // The groups together must fill at least half of the page height; on a page 700 pixels
        // high they need 350.
        EXPECT_GE(used * 2, shown->height()) << "page " << page << " is mostly empty";
        // The first two pages have their pictures compared in the test that opens the dialog at
        // its full size.
        if (page == 2)
            QvTest::ExpectMatchesGolden(m_form->grab().toImage(), QvControllerTest::GoldenDir(),
                                        QStringLiteral("server_config_misc"));
    }
    // Sorted, so moving a group to another page is allowed while losing, adding or doubling one is
    // not.
    seen.sort();
    EXPECT_EQ(seen, (QStringList{QStringLiteral("gbDeviceServer"), QStringLiteral("gbEventLog"),
                                 QStringLiteral("gbMisc"), QStringLiteral("gbSMTP"), QStringLiteral("gbWebServer"),
                                 QStringLiteral("groupBox")}));
}

// Checks the dialog as it first appears and again with its optional parts shown, page by page. The
// size must not follow the contents, and both buttons must stay within reach.
TEST_F(ServerConfigForm, OpensAt888x773AndFitsA1280x800ScreenWithEverySectionShown)
{
    Quorvel::Server::Controller::ApplyControllerFontsAndStyle(); // as the tray program shows it
    {
        TQVSSettings s(GetSettingsFilePath());
        // A stored user makes the password field show its "unchanged" hint, which is measured and
        // pictured further down.
        s.SetWebAuthUsers({TWebUser(QStringLiteral("admin"), QStringLiteral("pw"), false)});
    }
    Open();
    EXPECT_EQ(m_form->windowTitle(), QStringLiteral("Server Configuration"));
    EXPECT_EQ(m_form->size(), QSize(888, 773));
    QvTest::ExpectMatchesGolden(m_form->grab().toImage(), QvControllerTest::GoldenDir(),
                                QStringLiteral("server_config_defaults"));

    // Every optional part shown: e-mail on, authentication over plain HTTP
    // (its warning), each page in turn.
    W<QCheckBox>("cbEmailEnable")->click();
    W<QCheckBox>("cbWebServerEnabled")->setChecked(true);
    W<QCheckBox>("cbWebServerSSLEnabled")->setChecked(false);
    W<QCheckBox>("cbHTTPAuthenticate")->setChecked(true);
    auto *pages = W<QTabWidget>("twPages");
    // The dialog is taken to sit at the top left of the screen, so a button's position inside the
    // dialog is also its position on the screen.
    const QRect screen(0, 0, 1280, 800);
    for (int page = 0; page < pages->count(); ++page) {
        pages->setCurrentIndex(page);
        QvTest::ServePostedEvents();
        EXPECT_EQ(m_form->size(), QSize(888, 773)) << page;
        EXPECT_LE(m_form->minimumSizeHint().height(), 773) << page;
        for (const char *button : {"pbSave", "pbCancel"}) {
            QPushButton *b = W<QPushButton>(button);
            EXPECT_TRUE(b->isVisible());
            const QRect onScreen(b->mapTo(m_form.get(), QPoint(0, 0)), b->size());
            EXPECT_TRUE(screen.contains(onScreen)) << button << " on page " << page;
        }
    }
    pages->setCurrentIndex(0);
    // isVisible() works here because page 0, which holds the label, has just been brought to the
    // front.
    EXPECT_TRUE(W<QLabel>("lHTTPAuthWarning")->isVisible());
    // The web password hint shows whole.
    QLineEdit *password = W<QLineEdit>("leHTTPPassword");
    EXPECT_EQ(password->placeholderText(), QStringLiteral("Password (unchanged)"));
    // Compares the field's width with the drawn width of the hint in the field's own font, so a
    // wider font or a longer hint fails here before it is cut off.
    EXPECT_GE(password->width(), password->fontMetrics().horizontalAdvance(password->placeholderText()));
    QvTest::ExpectMatchesGolden(m_form->grab().toImage(), QvControllerTest::GoldenDir(),
                                QStringLiteral("server_config_web_auth_warning"));
    pages->setCurrentIndex(1);
    QvTest::ExpectMatchesGolden(m_form->grab().toImage(), QvControllerTest::GoldenDir(),
                                QStringLiteral("server_config_email_auth"));
    // Both buttons need a letter marked with an ampersand in their text, so they can be pressed
    // with Alt from the keyboard.
    for (const char *button : {"pbSave", "pbCancel"})
        EXPECT_FALSE(QKeySequence::mnemonic(W<QPushButton>(button)->text()).isEmpty()) << button;
}

// Takes the payload key through refusal, storing and keeping. The field never shows a stored key,
// so its placeholder has to tell whether one is set.
TEST_F(ServerConfigForm, ThePayloadKeyIsStoredProtectedAndAnEmptyFieldKeepsIt)
{
    const QString key = QStringLiteral("fleet-payload-key-2026");
    Open();
    QLineEdit *field = W<QLineEdit>("lePayloadKey");
    EXPECT_NE(field->echoMode(), QLineEdit::Normal);
    EXPECT_EQ(field->placeholderText(), QStringLiteral("Not set"));

    // Too short for the devices' cipher: refused, nothing written.
    const QByteArray before = IniBytes();
    Type(field, QStringLiteral("short"));
    // Compares the whole list of boxes, so a second message after number 13 would fail as well.
    EXPECT_EQ(Save(1), QStringList{Message(13)});
    EXPECT_EQ(IniBytes(), before);

    Type(field, key);
    EXPECT_TRUE(Save(0).isEmpty());
    // Searches the raw file for the key as typed. Reading it through the settings object would not
    // do, since that opens the protected value.
    EXPECT_FALSE(IniBytes().contains(key.toUtf8())); // protected, never in clear
    QString stored;
    // The return value says whether the stored key could be read, which is a separate matter from
    // its contents.
    EXPECT_TRUE(TQVSSettings(GetSettingsFilePath()).TryGetDevicePayloadKey(&stored));
    EXPECT_EQ(stored, key);

    // Shown empty with the hint; saving the empty field keeps the key.
    Open();
    // The earlier pointer belonged to the dialog that Open() just replaced.
    field = W<QLineEdit>("lePayloadKey");
    EXPECT_TRUE(field->text().isEmpty());
    EXPECT_EQ(field->placeholderText(), QStringLiteral("Key (unchanged)"));
    EXPECT_GE(field->width(), field->fontMetrics().horizontalAdvance(field->placeholderText()));
    // Changes something else so that the save has a reason to write. The key is then known to
    // survive a real write, and the new port proves that the write took place.
    W<QSpinBox>("sbDeviceServerPortNo")->setValue(27002);
    EXPECT_TRUE(Save(0).isEmpty());
    QString kept;
    TQVSSettings after(GetSettingsFilePath());
    EXPECT_TRUE(after.TryGetDevicePayloadKey(&kept));
    EXPECT_EQ(kept, key);
    EXPECT_EQ(after.GetDevicePort(), 27002);
}

// Each row spoils one value of an otherwise complete e-mail setup and gives the exact text of the
// only box. For SMTP errors the text is message 1 followed by a line naming the field and, for a
// host, quoting what was typed.
TEST_F(ServerConfigForm, BadHostsAndPortsAreRefusedNamingTheField)
{
    const struct
    {
        const char *label;
        std::function<void(ServerConfigForm &)> edit;
        QString shown;
    } cases[] = {
        {"SMTP host with blanks",
         [](ServerConfigForm &t) { Type(t.W<QLineEdit>("leSMTPAddress"), QStringLiteral("bad host!! name")); },
         Message(1) + QStringLiteral("\nSMTP Address \"bad host!! name\" is not a valid host name or IP address.")},
        {"SMTP address out of range",
         [](ServerConfigForm &t) { Type(t.W<QLineEdit>("leSMTPAddress"), QStringLiteral("999.1.1.1")); },
         Message(1) + QStringLiteral("\nSMTP Address \"999.1.1.1\" is not a valid host name or IP address.")},
        {"SMTP port 0", [](ServerConfigForm &t) { t.W<QSpinBox>("sbSMTPPortNo")->setValue(0); },
         Message(1) + QStringLiteral("\nSMTP Port must be between 1 and 65535.")},
        {"device port 0", [](ServerConfigForm &t) { t.W<QSpinBox>("sbDeviceServerPortNo")->setValue(0); },
         Message(10)},
        {"HTTP on port 0",
         [](ServerConfigForm &t) {
             // The server is switched on explicitly, so the row does not depend on its default
             // state.
             t.W<QCheckBox>("cbWebServerEnabled")->setChecked(true);
             t.W<QSpinBox>("sbWebServerPortNo")->setValue(0);
         },
         Message(11)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        const QByteArray before = IniBytes();
        Open();
        // Sets up mail settings that would pass, before the row's edit: a valid host, port and
        // sender, no authentication and so no password, and level 0, which needs no recipients.
        // Anything refused afterwards comes from the edit.
        W<QCheckBox>("cbEmailEnable")->click();
        Type(W<QLineEdit>("leSMTPAddress"), QStringLiteral("smtp.quorvel.test"));
        W<QSpinBox>("sbSMTPPortNo")->setValue(25);
        Type(W<QLineEdit>("leSMTPFrom"), QStringLiteral("server@quorvel.company"));
        W<QCheckBox>("cbSMTPAuthenticate")->setChecked(false);
        W<QComboBox>("cbEventLogEmailLevel")->setCurrentIndex(0);
        c.edit(*this);
        EXPECT_EQ(Save(1), QStringList{c.shown});
        EXPECT_EQ(IniBytes(), before);
        m_form.reset();
    }
}


// Root's controller, opened and closed with Escape over a settings file the
// service account had replaced by a link, once made the file the link named
// 0640 and wrote the settings into it, and a link planted while the dialog
// was open took the save: the link is named, the save refused in words with
// the dialog open and what was typed kept, and what it names stays as it was.
TEST_F(ServerConfigForm, ALinkAtTheSettingsFileIsNamedAndWhatItNamesIsNeverWritten)
{
    const QString ini = m_env.IniFile();
    const QvTest::TOutsideFile outside(m_env.Path(QStringLiteral("passwd")));

    outside.PlantAt(ini);
    Open();
    auto *unreadable = W<QLabel>("lUnreadable");
    EXPECT_TRUE(unreadable->isVisible());
    EXPECT_TRUE(unreadable->text().contains(QDir::toNativeSeparators(ini)) &&
                unreadable->text().contains(QLatin1String("symbolic link")))
        << unreadable->text().toStdString();
    QTest::keyClick(m_form.get(), Qt::Key_Escape);
    EXPECT_FALSE(m_form->isVisible());
    // The dialog is destroyed before the outside file is checked, so a write from its destructor
    // would be caught too.
    m_form.reset();
    outside.ExpectUnchanged("after the dialog's Escape");

    // Removes the link itself and not the file behind it, which makes room for a real settings
    // file.
    ASSERT_TRUE(QFile::remove(ini));
    TQVSSettings(GetSettingsFilePath()).SetDevicePort(26001);
    Open();
    W<QSpinBox>("sbDeviceServerPortNo")->setValue(26555);
    // The dialog has already read a good file by now, so it can only notice the link when it
    // saves.
    outside.PlantAt(ini);
    const QStringList boxes = Save(1);
    // Stops here when no box came, because the text of the first one is read next.
    ASSERT_EQ(boxes.size(), 1);
    EXPECT_TRUE(boxes[0].contains(QLatin1String("nothing was saved")) && boxes[0].contains(ini) &&
                boxes[0].contains(QLatin1String("symbolic link")))
        << boxes[0].toStdString();
    EXPECT_TRUE(m_form->isVisible());
    EXPECT_FALSE(m_form->IsChanged());
    EXPECT_EQ(W<QSpinBox>("sbDeviceServerPortNo")->value(), 26555);
    m_form.reset();
    outside.ExpectUnchanged("after the dialog's Save");
}

// Closing the Database Manager once wrote its [dbList] through the link:
// the tray's settings object, built before the link was planted, refuses
// the write and the manager, opened after, says why it cannot run.
TEST_F(ServerConfigForm, TheDatabaseManagersProfilesAreNeverWrittenThroughALink)
{
    const QString ini = m_env.IniFile();
    const QvTest::TOutsideFile outside(m_env.Path(QStringLiteral("passwd")));
    auto tray = std::make_shared<TQVSSettings>(ini);
    outside.PlantAt(ini);
    QvTest::TModalDriver driver;
    driver.Answer(QMessageBox::Ok);
    // Returns false here because the manager does not run; it shows one box with the reason.
    EXPECT_FALSE(Server::Controller::RunDatabaseManagerDialog(nullptr, tray));
    ASSERT_TRUE(QvTest::WaitUntil([&] { return driver.AllStepsRun(); }));
    EXPECT_TRUE(driver.LastBox().contains(QLatin1String("symbolic link"))) << driver.LastBox().toStdString();
    // Alters the profile list so the object really has something to write; without a change a sync
    // might have nothing to do.
    Database::TQKSQLSettings profile = tray->GetDb();
    profile.SetConnectionName(QStringLiteral("Planted"));
    Database::TQKSQLSettingsList profiles;
    profiles.append(profile);
    tray->SetDbList(profiles);
    QString error;
    EXPECT_FALSE(tray->SyncToFile(&error));
    EXPECT_TRUE(error.contains(ini)) << error.toStdString();
    // Destroying the object is one more moment at which it could write its pending list, so the
    // outside file is checked only after this.
    tray.reset();
    outside.ExpectUnchanged("after the Database Manager and the tray closed");
}

// Closing the Database Manager showed its "waiting" window for a moment
// every time, whether or not another program was saving the settings
// file; it is for a save that has to wait, and shows all the while.
TEST_F(ServerConfigForm, TheDatabaseManagersWaitingWindowShowsOnlyWhileItsSaveWaits)
{
    // Sets the wait for the lock to 300 ms. The variable belongs to the whole process and is
    // removed again at the end of the test.
    qputenv("QUORVEL_SETTINGS_LOCK_WAIT_MS", "300");
    const QString folder = QFileInfo(GetSettingsFilePath()).absolutePath();
    for (const bool held : {false, true}) {
        SCOPED_TRACE(held ? "another program saving" : "nobody else saving");
        // The lock is taken on the folder, not on the settings file. It works within one process
        // because flock() locks belong to the open file description, and this separate open()
        // conflicts with the one made by the save.
        const int other = held ? ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
        if (held) {
            ASSERT_GE(other, 0);
            ASSERT_EQ(::flock(other, LOCK_EX), 0);
        }
        int shows = 0;
        QImage window;
        // Listens on the application object, which sees the events of its widgets, because the
        // waiting window does not exist yet and cannot be watched directly. Other windows are
        // sorted out by object name.
        QvTest::TOnEvent onShow(qApp, QEvent::Show, [&](QObject *receiver) {
            if (receiver->objectName() != QLatin1String("lSavingConnections"))
                return;
            ++shows;
            // Grabbed at the moment it appears, since the window is gone again when the dialog
            // call returns.
            window = static_cast<QWidget *>(receiver)->grab().toImage();
        });
        QvTest::TModalDriver driver;
        // The first step closes the manager. Only with the folder locked does a box follow, saying
        // the connections were not saved, so only then is an answer queued.
        driver.Then([](QWidget *manager) { static_cast<QDialog *>(manager)->reject(); });
        if (held)
            driver.Answer(QMessageBox::Ok);
        EXPECT_FALSE(Server::Controller::RunDatabaseManagerDialog(
            nullptr, std::make_shared<TQVSSettings>(GetSettingsFilePath())));
        ASSERT_TRUE(QvTest::WaitUntil([&] { return driver.AllStepsRun(); }));
        EXPECT_EQ(shows, held ? 1 : 0);
        if (held) {
            EXPECT_TRUE(driver.LastBox().contains(QLatin1String("database connections were not saved")))
                << driver.LastBox().toStdString();
            QvTest::ExpectMatchesGolden(window, QvControllerTest::GoldenDir(),
                                        QStringLiteral("database_manager_save_waits"));
            ::close(other);
        }
    }
    qunsetenv("QUORVEL_SETTINGS_LOCK_WAIT_MS");
}

// Run by the test below as an administrator in the service group, never
// on its own: types a port and presses Save, then says what the dialog
// showed. The save is stored, so no box is expected: one that opens fails
// this run through the driver's limit.
TEST(ServerConfigFormAsGroupMember, DISABLED_TypesAPortAndSaves)
{
    TQVSCServerConfigForm form;
    form.show();
    form.findChild<QSpinBox *>(QStringLiteral("sbDeviceServerPortNo"))->setValue(26555);
    QvTest::TModalDriver driver;
    form.findChild<QPushButton *>(QStringLiteral("pbSave"))->click();
    // The parent test searches the output for exactly this line, so a change in the wording has to
    // be made in both places.
    std::printf("dialog %s; boxes: %s\n", form.isVisible() ? "open" : "closed",
                driver.Boxes().join(QLatin1Char('|')).toUtf8().constData());
}

// An administrator in the group saved, was told it was saved, and nothing
// was written: the file was 0640 in the group's folder. The save is stored
// now (the file is replaced in the folder the group writes, at 0660).
TEST_F(ServerConfigForm, AnAdministratorInTheServiceGroupSavesAndIsToldOnlyWhatHappened)
{
    // Changing owners and starting a process under another account both need root.
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root can run the controller as another account";
    constexpr uid_t kAdministrator = 64101;
    constexpr gid_t kGroup = 64102;
    const QString ini = m_env.IniFile();
    QByteArray sealed;
    // The sealed bytes are not used. Protecting something once puts the machine key file in place,
    // whose owner and mode are set below.
    ASSERT_TRUE(Platform::GetDataProtector()->Protect("made", &sealed));
    // The install's layout, with the settings file at the mode an earlier
    // install left.
    const QString key = m_env.Path(QStringLiteral("keys/machine.key"));
    // The settings folder is 02770: the group may create and rename files in it, and new files
    // take the folder's group. That is what lets a group member replace a file of mode 0640 that
    // he may not write to directly.
    for (const auto &entry : {std::make_pair(m_env.Path(), 0755), std::make_pair(m_env.Path(QStringLiteral("programdata")), 0755),
                              std::make_pair(QFileInfo(ini).absolutePath(), 02770), std::make_pair(ini, 0640),
                              std::make_pair(QFileInfo(key).absolutePath(), 0750), std::make_pair(key, 0640)}) {
        const QByteArray native = QFile::encodeName(entry.first);
        ASSERT_EQ(::chown(native.constData(), 0, kGroup), 0) << native.constData();
        ASSERT_EQ(::chmod(native.constData(), mode_t(entry.second)), 0) << native.constData();
    }
    // The other account gets a home folder it owns, so whatever the toolkit puts under HOME does
    // not fail for lack of rights.
    const QString home = m_env.Path(QStringLiteral("home"));
    ASSERT_TRUE(QDir().mkpath(home));
    ASSERT_EQ(::chown(QFile::encodeName(home).constData(), kAdministrator, kGroup), 0);
    const QByteArray oldHome = qgetenv("HOME");
    qputenv("HOME", QFile::encodeName(home));
    QByteArray output;
    // Starts this same test program again under the other user and group, with a filter that picks
    // just the disabled test above. Tests with the DISABLED_ prefix are skipped unless the extra
    // option asks for them.
    const int code = QvTest::RunProgram(
        QStringLiteral("setpriv"),
        {QStringLiteral("--reuid=%1").arg(kAdministrator), QStringLiteral("--regid=%1").arg(kGroup),
         QStringLiteral("--groups=%1").arg(kGroup), QStringLiteral("--"), QCoreApplication::applicationFilePath(),
         QStringLiteral("--gtest_also_run_disabled_tests"),
         QStringLiteral("--gtest_filter=ServerConfigFormAsGroupMember.DISABLED_TypesAPortAndSaves")},
        &output, 120000);
    // Restored before the exit code is asserted, so a failed run does not leave the changed HOME
    // to later tests.
    qputenv("HOME", oldHome);
    ASSERT_EQ(code, 0) << output.constData();
    EXPECT_EQ(TQVSSettings(ini).GetDevicePort(), 26555) << output.constData();
    // Nothing may stand between "boxes: " and the line end: the dialog closed and no message was
    // shown.
    EXPECT_TRUE(output.contains("dialog closed; boxes: \n")) << output.constData();
    // The file began at 0640, so 0660 shows that it was replaced and not written in place.
    EXPECT_EQ(QvTest::FileMode(ini), 0660u);
}

// Each row names the button pressed, whether the dialog stays open, and the port stored
// afterwards. Only Save may store 27003; Cancel keeps the dialog and Discard closes it, both
// leaving 26001.
TEST_F(ServerConfigForm, ClosingWithUnsavedChangesAsksSaveDiscardOrCancel)
{
    const struct
    {
        QMessageBox::StandardButton answer;
        bool open;
        int storedPort;
    } rows[] = {{QMessageBox::Cancel, true, 26001}, {QMessageBox::Discard, false, 26001}, {QMessageBox::Save, false, 27003}};
    TQVSSettings(GetSettingsFilePath()).SetDevicePort(26001);
    for (const auto &row : rows) {
        Open();
        // Nothing changed: Cancel closes at once.
        W<QPushButton>("pbCancel")->click();
        EXPECT_FALSE(m_form->isVisible());
        Open();
        W<QSpinBox>("sbDeviceServerPortNo")->setValue(27003);
        QvTest::TModalDriver driver;
        QString question;
        QMessageBox::StandardButton defaultButton = QMessageBox::NoButton;
        // The question runs its own event loop inside the key press, so text and default button
        // are copied out before a button closes the box. The ASSERT in this lambda leaves only the
        // lambda, not the test.
        driver.Then([&](QWidget *modal) {
            auto *box = qobject_cast<QMessageBox *>(modal);
            ASSERT_NE(box, nullptr);
            question = box->text();
            defaultButton = box->standardButton(box->defaultButton());
            box->button(row.answer)->click();
        });
        QTest::keyClick(m_form.get(), Qt::Key_Escape);
        ASSERT_TRUE(QvTest::WaitUntil([&] { return driver.AllStepsRun(); }));
        EXPECT_EQ(question, QStringLiteral("The server configuration has unsaved changes.\nSave them before closing?"));
        // With Cancel as default, an Enter pressed by mistake neither saves nor throws anything
        // away.
        EXPECT_EQ(defaultButton, QMessageBox::Cancel);
        EXPECT_EQ(m_form->isVisible(), row.open) << int(row.answer);
        EXPECT_EQ(TQVSSettings(GetSettingsFilePath()).GetDevicePort(), row.storedPort) << int(row.answer);
        m_form.reset();
        // The Save row leaves 27003 behind, so the port is put back for whichever row comes next.
        TQVSSettings(GetSettingsFilePath()).SetDevicePort(26001);
    }
}

// Looking at another page changes no field: Escape then closes without a
// question (showing a page once reordered the fields' widgets, which read
// as a change).
TEST_F(ServerConfigForm, EscapeAfterOnlyLookingAtEveryPageAsksNothing)
{
    Open();
    auto *pages = W<QTabWidget>("twPages");
    // Ends on a page that was already shown once, so both a first look and a return are covered.
    for (int page : {1, 2, 0, 2})
        pages->setCurrentIndex(page);
    // A question would have nothing to answer it: it fails the test and is
    // closed.
    QvTest::TModalDriver unexpected;
    QTest::keyClick(m_form.get(), Qt::Key_Escape);
    EXPECT_TRUE(unexpected.Boxes().isEmpty());
    EXPECT_FALSE(m_form->isVisible());
    EXPECT_FALSE(m_form->IsChanged());
    m_form.reset();
}

// Enter in a text field saves (Save is the default button) and never opens a
// file chooser; Enter in the recipient entry adds the recipient; Save with a
// recipient still typed adds it, or refuses in words and writes nothing.
TEST_F(ServerConfigForm, EnterSavesAddsTheTypedRecipientAndNeverOpensAChooser)
{
    // A modal widget no step below expects (a file chooser) fails the test
    // and is closed.
    QvTest::TModalDriver unexpected;
    Open();
    EXPECT_TRUE(W<QPushButton>("pbSave")->isDefault());
    // Qt makes push buttons in a dialog autoDefault, and Enter could then press one of them
    // instead of Save. Every other button must have it off, including any added later.
    for (QPushButton *button : m_form->findChildren<QPushButton *>()) {
        if (button != W<QPushButton>("pbSave")) {
            EXPECT_FALSE(button->isDefault() || button->autoDefault()) << button->objectName().toStdString();
        }
    }

    // Enter in the recipient entry: the address joins the list, no save.
    auto *list = W<QListWidget>("lwEventLogToAddresses");
    list->clear();
    auto *input = W<QLineEdit>("leToAddressInput");
    QTest::keyClicks(input, QStringLiteral("night.manager@example.org"));
    QTest::keyClick(input, Qt::Key_Return);
    EXPECT_TRUE(m_form->isVisible());
    EXPECT_TRUE(input->text().isEmpty());
    ASSERT_EQ(list->count(), 1);
    EXPECT_EQ(list->item(0)->text(), QStringLiteral("night.manager@example.org"));

    // Enter in a text field runs Save's checks: their box, never a chooser.
    const QByteArray before = IniBytes();
    // Equal web ports are an easy way to make Save refuse with message 4, which proves that Enter
    // reached Save.
    W<QSpinBox>("sbWebServerSSLPortNo")->setValue(W<QSpinBox>("sbWebServerPortNo")->value());
    {
        QvTest::TModalDriver driver;
        QString seen;
        // Notes the class of the window before closing it. If a file chooser opened instead of the
        // message box, the comparison below would print its class and title.
        driver.Then([&seen](QWidget *modal) {
            seen = QString::fromLatin1(modal->metaObject()->className()) + QStringLiteral(" | ")
                   + (qobject_cast<QMessageBox *>(modal) ? qobject_cast<QMessageBox *>(modal)->text()
                                                          : modal->windowTitle());
            modal->close();
        });
        QTest::keyClick(W<QLineEdit>("leDevicePrivateKey"), Qt::Key_Return);
        ASSERT_TRUE(QvTest::WaitUntil([&] { return driver.AllStepsRun(); }));
        ASSERT_EQ(seen, QStringLiteral("QMessageBox | ") + TQVSCServerConfigForm::SaveMessage(4));
    }
    EXPECT_EQ(IniBytes(), before);

    // A bad recipient still typed: Save refuses in words, nothing is written.
    W<QSpinBox>("sbWebServerSSLPortNo")->setValue(W<QSpinBox>("sbWebServerPortNo")->value() + 1);
    QTest::keyClicks(input, QStringLiteral("night manager"));
    EXPECT_EQ(Save(1), QStringList{QStringLiteral(
                           "Error | The address typed under \"To Addresses\" cannot be added: Invalid \"To\" Address")});
    EXPECT_EQ(IniBytes(), before);
    EXPECT_TRUE(m_form->isVisible());

    // A good one still typed and Enter in the subject: added and saved.
    Type(input, QStringLiteral("day.manager@example.org"));
    QTest::keyClick(W<QLineEdit>("leEventSubject"), Qt::Key_Return);
    EXPECT_FALSE(m_form->isVisible());
    EXPECT_TRUE(m_form->IsChanged());
    // The first address was added with Enter, the second by Save itself, and they are stored in
    // that order.
    EXPECT_EQ(TQVSSettings(GetSettingsFilePath()).GetServerEventEmailConfig().toAddresses,
              (QStringList{QStringLiteral("night.manager@example.org"), QStringLiteral("day.manager@example.org")}));
    m_form.reset();
}

// A long SMTP host name shows its beginning in the greyed field.
TEST_F(ServerConfigForm, ALongSmtpHostNameShowsItsBeginning)
{
    TSMTPConfig smtp = TQVSSettings(GetSettingsFilePath()).GetSMTPConfig();
    smtp.address = QStringLiteral(
        "mail-relay-primary.northern-regional-processing-centre-building-fourteen.example-corporate-network.internal");
    TQVSSettings(GetSettingsFilePath()).SetSMTPConfig(smtp);
    Open();
    auto *address = W<QLineEdit>("leSMTPAddress");
    EXPECT_FALSE(address->isEnabled());
    // A line edit scrolls to keep its cursor in view, and setting a text puts the cursor at the
    // end. At position 0 the start of the name shows, and a disabled field gives the user no way
    // to scroll there.
    EXPECT_EQ(address->cursorPosition(), 0);
    W<QTabWidget>("twPages")->setCurrentIndex(1);
    // Waits until the window system really shows the window, so the picture is taken of a laid-out
    // page.
    ASSERT_TRUE(QvTest::WaitUntil([&] { return m_form->windowHandle() && m_form->windowHandle()->isExposed(); }));
    const QString dir = QStringLiteral(QV_BINARY_ROOT "/test-screenshots");
    QDir().mkpath(dir);
    m_form->grab().save(dir + QStringLiteral("/serverconfig_email_long_host.png"));
    m_form.reset();
}

TEST_F(ServerConfigForm, AnUnreadableSettingsFileIsSaidAndNothingIsSaved)
{
    // A folder where the file should be: it exists and cannot be read as a
    // file, whoever runs the test (root reads a mode-000 file).
    QFile::remove(GetSettingsFilePath());
    ASSERT_TRUE(QDir().mkpath(GetSettingsFilePath()));
    Open();
    QLabel *notice = W<QLabel>("lUnreadable");
    EXPECT_TRUE(notice->isVisible());
    EXPECT_TRUE(notice->text().startsWith(QStringLiteral("The settings file cannot be read")) &&
                notice->text().contains(QDir::toNativeSeparators(GetSettingsFilePath())))
        << notice->text().toStdString();
    // The fields are put away altogether, since the values in them would not come from the file.
    EXPECT_FALSE(W<QTabWidget>("twPages")->isVisible());
    EXPECT_FALSE(W<QPushButton>("pbSave")->isEnabled());
    W<QPushButton>("pbCancel")->click();
    EXPECT_FALSE(m_form->isVisible());
    EXPECT_TRUE(QFileInfo(GetSettingsFilePath()).isDir()); // nothing written over it
    m_form.reset();
    // Done after the dialog is gone; the folder in place of the file would otherwise stand in the
    // way when the environment is cleaned up.
    QDir(GetSettingsFilePath()).removeRecursively();
}

} // namespace

// Every whole-number box of the dialog (ports, days, hours) says its largest
// value when a typed digit would pass it, and keeps the last value it took.
TEST_F(ServerConfigForm, ATypedDigitPastABoxMaximumShowsTheMaximum)
{
    Open();
    ASSERT_TRUE(QvTest::WaitUntil([&] { return m_form->windowHandle() && m_form->windowHandle()->isExposed(); }));
    const QList<QSpinBox *> boxes = m_form->findChildren<QSpinBox *>();
    // Makes sure the loop has work to do; an empty list would let the test pass without checking a
    // box.
    ASSERT_GE(boxes.size(), 8);
    for (QSpinBox *box : boxes) {
        SCOPED_TRACE(box->objectName().toStdString());
        box->setEnabled(true); // some follow a check box
        // Starts at the minimum, so the value typed next has to come from the keys.
        box->setValue(box->minimum());
        QToolTip::hideText();
        // The tooltip does not go away at once when asked to, so the test waits; otherwise the
        // note of the previous box could be taken for one from this box.
        ASSERT_TRUE(QvTest::WaitUntil([] { return !QToolTip::isVisible(); }));
        box->selectAll();
        QTest::keyClicks(box, QString::number(box->maximum()));
        EXPECT_EQ(box->value(), box->maximum());
        EXPECT_FALSE(QToolTip::isVisible()) << QToolTip::text().toStdString();

        // For a port this would make 655359 out of 65535. The digit is refused, the value stays
        // and the note appears.
        QTest::keyClicks(box, QStringLiteral("9"));
        EXPECT_EQ(box->value(), box->maximum());
        ASSERT_TRUE(QToolTip::isVisible());
        // Prefix and suffix are part of the expected number, so a box counting in days names its
        // unit; trimmed() removes the blanks when one side is empty.
        EXPECT_EQ(QToolTip::text(), QStringLiteral("The largest value here is %1.")
                                        .arg((box->prefix() + QString::number(box->maximum()) + box->suffix()).trimmed()));
    }

    QSpinBox *port = W<QSpinBox>("sbDeviceServerPortNo");
    port->selectAll();
    QTest::keyClicks(port, QStringLiteral("999999"));
    // The first four digits give 9999. A fifth would make 99999, above 65535, so it and the sixth
    // are dropped and the box does not jump to its maximum.
    EXPECT_EQ(port->value(), 9999);
    ASSERT_TRUE(QToolTip::isVisible());
    EXPECT_EQ(QToolTip::text(), QStringLiteral("The largest value here is 65535."));
    for (QWidget *top : QApplication::topLevelWidgets()) {
        // Qt's tooltip window has a private class, so it can only be recognised by its class name
        // among the top-level windows.
        if (top->inherits("QTipLabel") && top->isVisible()) {
            const QString dir = QStringLiteral(QV_BINARY_ROOT "/test-screenshots");
            QDir().mkpath(dir);
            top->grab().save(dir + QStringLiteral("/serverconfig_port_range_note.png"));
        }
    }
    QToolTip::hideText();
}

// A settings file the controller could not take in (temporary folder full
// or unwritable, a file larger than any settings file) was shown as the
// defaults, and saving them replaced the administrator's settings.
TEST_F(ServerConfigForm, AFileThatCannotBeTakenInIsSaidAndNoDialogOpensOnDefaults)
{
    const QString ini = m_env.IniFile();
    int made = 0;
    for (const QvTest::eIntakeFailure kind :
         {QvTest::eIntakeFailure::FullTemporaryFolder, QvTest::eIntakeFailure::UnwritableTemporaryFolder,
          QvTest::eIntakeFailure::OversizedFile}) {
        SCOPED_TRACE(QvTest::IntakeFailureName(kind));
        // A port different from the default, written while the file can still be read, so defaults
        // shown by mistake would stand out.
        TQVSSettings(GetSettingsFilePath()).SetDevicePort(31234);
        // The failure lasts as long as this object, until the end of the pass, so it covers both
        // the dialog and the Database Manager.
        const QvTest::TIntakeFailure failure(kind, m_env.Path(), ini);
        if (!failure.SkipReason().isEmpty()) {
            std::printf("not made here: %s (%s)\n", QvTest::IntakeFailureName(kind),
                        failure.SkipReason().toUtf8().constData());
            continue;
        }
        // Counts the cases that could be produced on this machine. When none could, the test ends
        // as skipped and does not pass without having checked anything.
        ++made;
        // Size and first 4096 bytes stand for the whole file, which may be very large in the
        // oversized case.
        const qint64 size = QFileInfo(ini).size();
        const QByteArray head = QvTest::ReadFileBytes(ini).left(4096);
        Open();
        auto *unreadable = W<QLabel>("lUnreadable");
        EXPECT_TRUE(unreadable->isVisible());
        EXPECT_TRUE(unreadable->text().contains(QDir::toNativeSeparators(ini))) << unreadable->text().toStdString();
        EXPECT_FALSE(W<QPushButton>("pbSave")->isEnabled());
        EXPECT_NE(W<QSpinBox>("sbDeviceServerPortNo")->value(), 26001); // never the default shown
        EXPECT_FALSE(W<QTabWidget>("twPages")->isVisible()); // no field shown at all
        // The scratch folder's name differs from run to run: the picture
        // shows one name for it.
        unreadable->setText(unreadable->text().replace(m_env.Path(), QStringLiteral("/tmp/scratch")));
        QvTest::ExpectMatchesGolden(m_form->grab().toImage(), QvControllerTest::GoldenDir(),
                                    QStringLiteral("server_config_unreadable_%1")
                                        .arg(QString::fromLatin1(QvTest::IntakeFailureName(kind)).replace(' ', '_')));
        QTest::keyClick(m_form.get(), Qt::Key_Escape);
        EXPECT_FALSE(m_form->isVisible());
        m_form.reset();

        QvTest::TModalDriver driver;
        driver.Answer(QMessageBox::Ok);
        // Takes a settings object built while the failure is in force, so the manager meets the
        // same unreadable file and must name it in its box.
        EXPECT_FALSE(Server::Controller::RunDatabaseManagerDialog(nullptr, std::make_shared<TQVSSettings>(ini)));
        ASSERT_TRUE(QvTest::WaitUntil([&] { return driver.AllStepsRun(); }));
        EXPECT_TRUE(driver.LastBox().contains(ini)) << driver.LastBox().toStdString();
        EXPECT_EQ(QFileInfo(ini).size(), size);
        EXPECT_EQ(QvTest::ReadFileBytes(ini).left(4096), head);
        if (kind == QvTest::eIntakeFailure::OversizedFile) {
            ASSERT_EQ(::truncate(QFile::encodeName(ini).constData(), 0), 0);
        }
    }
    if (made == 0)
        GTEST_SKIP() << "none of the cases can be made here";
}

// The server configuration's Save failed while another program held the
// settings folder's turn, the administrator chose Discard, and once the
// turn was free the tray's own settings object wrote the discarded port at
// the controller's end.
TEST_F(ServerConfigForm, ASaveRefusedForAHeldTurnThenDiscardedIsNeverWritten)
{
    qputenv("QUORVEL_SETTINGS_LOCK_WAIT_MS", "300");
    TQVSSettings(GetSettingsFilePath()).SetDevicePort(26001);
    const QString folder = QFileInfo(GetSettingsFilePath()).absolutePath();
    {
        auto tray = std::make_shared<TQVSSettings>(GetSettingsFilePath()); // the tray's object
        // A lock on the settings folder through a descriptor of its own, which keeps the dialog's
        // save waiting although it runs in the same process.
        const int held = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(held, 0);
        ASSERT_EQ(::flock(held, LOCK_EX), 0);
        Open();
        // The words the window shows while the save waits for the turn.
        QImage waiting;
        // The picture is taken when the label appears, because the test gets control back only
        // after the save has given up and its box is answered.
        QvTest::TOnEvent onShow(W<QLabel>("lSaving"), QEvent::Show,
                                      [&](QObject *) { waiting = m_form->grab().toImage(); });
        W<QSpinBox>("sbDeviceServerPortNo")->setValue(26777);
        const QStringList boxes = Save(1);
        ASSERT_FALSE(waiting.isNull()) << "the window never said it waits";
        QvTest::ExpectMatchesGolden(waiting, QvControllerTest::GoldenDir(), QStringLiteral("server_config_save_waits"));
        ASSERT_EQ(boxes.size(), 1);
        EXPECT_TRUE(boxes[0].contains(QLatin1String("was not saved")) && boxes[0].contains(QLatin1String("Another program")))
            << boxes[0].toStdString();
        EXPECT_TRUE(m_form->isVisible());
        // A failed save keeps the typed port in the field, so it can be tried again or discarded.
        EXPECT_EQ(W<QSpinBox>("sbDeviceServerPortNo")->value(), 26777);
        QvTest::TModalDriver driver;
        driver.Answer(QMessageBox::Discard);
        QTest::keyClick(m_form.get(), Qt::Key_Escape);
        ASSERT_TRUE(QvTest::WaitUntil([&] { return driver.AllStepsRun(); }));
        EXPECT_FALSE(m_form->isVisible());
        m_form.reset();
        ::close(held); // the other program is done
        // Gives work that was put off a chance to run now that the lock is free and the tray's
        // object still exists.
        QvTest::ServePostedEvents();
        EXPECT_EQ(TQVSSettings(GetSettingsFilePath()).GetDevicePort(), 26001);
    } // the controller quits
    qunsetenv("QUORVEL_SETTINGS_LOCK_WAIT_MS");
    // Read again because the tray's object has ended with the block; a value it still held would
    // have been written at that point.
    EXPECT_EQ(TQVSSettings(GetSettingsFilePath()).GetDevicePort(), 26001);
}
