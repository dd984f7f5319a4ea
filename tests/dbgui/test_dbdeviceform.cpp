// Device editor on a version-14 SQLite file: adding by serial with the
// serial rules, the unique serial, and deleting a device with its
// configuration while the event log stays.
#include "dbgui/dbdeviceform.h"
#include "tests/dbgui/dbguitestenv.h"

#include <QLineEdit>

#include <gtest/gtest.h>

using namespace Quorvel;

namespace {

// The tests insert their devices by SQL first and construct the form afterwards, then add, refuse
// or delete serials through its buttons inside Run. A refused save leaves an edit open, so it is
// dropped before pbNew starts the next one. Message boxes are answered and recorded by m_driver,
// and the tables are queried separately to show what was really stored or removed.
class DBDeviceForm : public QvTest::TEditorTest
{
};

} // namespace

TEST_F(DBDeviceForm, AddsOnlyEightDigitSerialsAndListsThemInOrder)
{
    // This serial is stored first but is larger than the 10000000 added later, so the list order
    // checked below can only come from sorting.
    AddDevice(QStringLiteral("20000000"));
    TDBDeviceForm form(nullptr, m_db.get());
    Run(form, [&] {
        EXPECT_EQ(form.windowTitle(), QStringLiteral("DB Device"));
        EXPECT_FALSE(Find<QPushButton>(&form, "pbDuplicate")->isVisible());
        // With the button disabled while viewing, a listed serial cannot be opened for editing the
        // way a configuration can.
        EXPECT_FALSE(Find<QPushButton>(&form, "pbSaveEdit")->isEnabled());
        EXPECT_EQ(Find<QLineEdit>(&form, "leSerial")->text(), QStringLiteral("20000000"));
        QvTest::ExpectMatchesGolden(&form, QvTest::GoldenDir(), QStringLiteral("device_viewing"));

        // Each entry breaks the rule in one way: seven or nine digits, a letter, a sign, a leading
        // blank, or eight full-width digits. The sign and the blank fill up to eight characters
        // and would pass a plain conversion to a number, so the characters themselves have to be
        // checked.
        const char *refused[] = {"1234567", "123456789", "1234567a", "+1234567", " 1234567", "１２３４５６７８"};
        for (const char *serial : refused) {
            Click(&form, "pbNew");
            Find<QLineEdit>(&form, "leSerial")->setText(QString::fromUtf8(serial));
            m_driver.Answer(QMessageBox::Ok);
            Click(&form, "pbSaveEdit");
            EXPECT_EQ(m_driver.LastBox(),
                      QStringLiteral("Error Saving | Failed to save.\nSerial number must be 8 digits long, numbers only"))
                << serial;
            DropEdit(m_driver, &form);
        }

        Click(&form, "pbNew");
        EXPECT_EQ(Find<QLineEdit>(&form, "leSerial")->text(), QStringLiteral("00000000"));
        QvTest::ExpectMatchesGolden(&form, QvTest::GoldenDir(), QStringLiteral("device_editing_new"));
        Find<QLineEdit>(&form, "leSerial")->setText(QStringLiteral("10000000"));
        Click(&form, "pbSaveEdit");
        // The saved device becomes the current item although it sorts to the top, which pushes
        // 20000000 to index 1.
        EXPECT_EQ(CurrentText(&form), QStringLiteral("10000000"));
        EXPECT_EQ(Find<QComboBox>(&form, "cbItems")->itemText(1), QStringLiteral("20000000"));

        EXPECT_EQ(Find<QComboBox>(&form, "cbItems")->count(), 2);
    });
    EXPECT_EQ(Value(QStringLiteral("SELECT state FROM Devices WHERE serial = '10000000'")).toInt(), 6);
    // lastUpdated must be a real NULL, not an empty text or a zero date.
    EXPECT_TRUE(Value(QStringLiteral("SELECT lastUpdated FROM Devices WHERE serial = '10000000'")).isNull());
}

TEST_F(DBDeviceForm, DeleteTakesTheConfigurationAlongAndLeavesTheEventLog)
{
    const qint64 id = AddDevice(QStringLiteral("12345678"));
    Sql(QStringLiteral("INSERT INTO DeviceConfigs (DevicesID, DeviceName, HostName, Disabled) VALUES (?, 'Lobby', '', 0)"), {id});
    // The log row names the device by its serial text, while the configuration row above refers to
    // it by id.
    Sql(QStringLiteral("INSERT INTO EventLog (timeStamp, serial, event, type) VALUES ('2026-01-01T00:00:00Z', '12345678', 'x', 'Info')"));
    TDBDeviceForm form(nullptr, m_db.get());
    Run(form, [&] {
        m_driver.Answer(QMessageBox::Yes);
        Click(&form, "pbDeleteCancel");
        // value(0) gives an empty string if no box was shown, so the comparison fails instead of
        // reading past the end of the list.
        EXPECT_EQ(m_driver.Boxes().value(0),
                  QStringLiteral("Deletion | Deleting a device will remove all associated database items, "
                                 "including log records.\n\nConfirm Deletion?"));
        EXPECT_EQ(Find<QComboBox>(&form, "cbItems")->count(), 0);
        // Nothing matches any more: the field keeps the deleted serial.
        EXPECT_EQ(Find<QLineEdit>(&form, "leSerial")->text(), QStringLiteral("12345678"));
        // Deleting with an empty list is no error.
        m_driver.Answer(QMessageBox::Yes);
        Click(&form, "pbDeleteCancel");
        // One confirmation for each click makes two; an error box for the second delete would make
        // three.
        EXPECT_EQ(m_driver.Boxes().size(), 2);
    });
    EXPECT_EQ(Value(QStringLiteral("SELECT COUNT(*) FROM DeviceConfigs")).toInt(), 0);
    EXPECT_EQ(Value(QStringLiteral("SELECT COUNT(*) FROM EventLog")).toInt(), 1);
}

TEST_F(DBDeviceForm, BadSerialsAreRefusedInWordsAndNothingIsStored)
{
    AddDevice(QStringLiteral("20000000"));
    TDBDeviceForm form(nullptr, m_db.get());
    Run(form, [&] {
        QLineEdit *serial = Find<QLineEdit>(&form, "leSerial");
        Click(&form, "pbNew");
        // The field takes ten characters, more than the eight a serial may have, so "1234567890"
        // below arrives uncut and is refused by the format check.
        ExpectLimitedTo(serial, 10); // Devices.serial
        DropEdit(m_driver, &form);
        const QString format = QStringLiteral("Serial number must be 8 digits long, numbers only");
        // The inner function keeps just the pointer to the text. That works because the callers
        // pass string literals, which outlive the deferred call.
        auto type = [serial](const char *text) { return [serial, text] { serial->setText(QString::fromUtf8(text)); }; };
        ExpectRefused(&form, "pbNew",
                      {
                          {"taken", type("20000000"), QStringLiteral("A device with serial 20000000 already exists.")},
                          {"empty", type(""), format},
                          {"too long", type("1234567890"), format},
                          {"non-ASCII digits", type("\xef\xbc\x91\xef\xbc\x92\xef\xbc\x93\xef\xbc\x94\xef\xbc\x95\xef\xbc\x96\xef\xbc\x97\xef\xbc\x98"), format},
                          {"letters", type("1234567a"), format},
                      },
                      QStringLiteral("SELECT group_concat(serial) FROM Devices"));
    });
}
