// Device configuration editor on a version-14 SQLite file: item texts, only
// unconfigured devices offered for a new configuration, "None" stored as no
// location, the enabled flag, and names with quotes and non-ASCII letters.
#include "dbgui/dbdeviceconfigform.h"
#include "tests/dbgui/dbguitestenv.h"

#include <QCheckBox>
#include <QLineEdit>

#include <gtest/gtest.h>

using namespace Quorvel;

namespace {

// The tests open the form on the database in m_db and drive it inside Run, finding widgets by
// object name, while answers to message boxes are given to m_driver before the click that raises
// the box. The constructor seeds two devices and configures just the first, so a test starts with
// one list entry and one device still free. Stored rows are then checked with SQL after Run
// returns, independently of what the form displays.
class DBDeviceConfigForm : public QvTest::TEditorTest
{
protected:
    DBDeviceConfigForm()
    {
        m_lobbyDevice = AddDevice(QStringLiteral("12345678"));
        m_freeDevice = AddDevice(QStringLiteral("87654321"));
        Sql(QStringLiteral("INSERT INTO Location (name, Timezone, DefaultConfig) VALUES ('Depot', 'Etc/UTC', 0)"));
        // The database assigns LocationID, so it is looked up by name before the configuration row
        // can refer to it.
        m_depot = Value(QStringLiteral("SELECT LocationID FROM Location WHERE name = 'Depot'")).toLongLong();
        // Disabled is the inverse of cbEnabled: 0 here is why the box is expected to be checked,
        // and clearing the box in the form reads back as 1.
        Sql(QStringLiteral("INSERT INTO DeviceConfigs (DevicesID, DeviceName, HostName, LocationID, Disabled) "
                           "VALUES (?, 'Lobby', 'lobby.local', ?, 0)"),
            {m_lobbyDevice, m_depot});
    }

    qint64 m_lobbyDevice = -1;
    qint64 m_freeDevice = -1;
    qint64 m_depot = -1;
};

} // namespace

TEST_F(DBDeviceConfigForm, ListsConfigurationsWithSerialNameAndLocation)
{
    TDBDeviceConfigForm form(nullptr, m_db.get());
    Run(form, [&] {
        EXPECT_EQ(form.windowTitle(), QStringLiteral("DB Device Config"));
        // The text joins serial, name and location. The last part depends on a location being set:
        // the record saved further down with "None" ends after its name.
        EXPECT_EQ(CurrentText(&form), QStringLiteral("12345678 - Lobby - Location: Depot"));
        auto *serials = Find<QComboBox>(&form, "cbSerial");
        EXPECT_FALSE(serials->isEnabled());
        EXPECT_EQ(serials->currentText(), QStringLiteral("12345678"));
        EXPECT_EQ(Find<QComboBox>(&form, "cbLocation")->currentText(), QStringLiteral("Depot"));
        EXPECT_TRUE(Find<QCheckBox>(&form, "cbEnabled")->isChecked());
        QvTest::ExpectMatchesGolden(&form, QvTest::GoldenDir(), QStringLiteral("deviceconfig_viewing"));

        // Duplicate: the copy needs a device of its own, and only the
        // unconfigured one is offered.
        Click(&form, "pbDuplicate");
        EXPECT_EQ(Find<QLineEdit>(&form, "leName")->text(), QStringLiteral("Lobby_Copy"));
        EXPECT_TRUE(serials->isEnabled());
        EXPECT_EQ(serials->count(), 1);
        EXPECT_EQ(serials->itemText(0), QStringLiteral("87654321"));
        // The free device is offered but not chosen for the user, so a save straight after
        // Duplicate has no serial and is refused.
        EXPECT_EQ(serials->currentIndex(), -1);
        m_driver.Answer(QMessageBox::Ok);
        Click(&form, "pbSaveEdit");
        EXPECT_EQ(m_driver.LastBox(),
                  QStringLiteral("Error Saving | Failed to save.\nPlease select an existing device serial number."));
        DropEdit(m_driver, &form);

        Click(&form, "pbNew");
        QvTest::ExpectMatchesGolden(&form, QvTest::GoldenDir(), QStringLiteral("deviceconfig_editing_new"));
        serials->setCurrentIndex(0);
        Find<QLineEdit>(&form, "leName")->setText(QStringLiteral("Kassa \"Süd\" – Ōsaka"));
        Find<QLineEdit>(&form, "leHostname")->setText(QStringLiteral("kasse-süd"));
        Find<QCheckBox>(&form, "cbEnabled")->setChecked(false);
        Find<QComboBox>(&form, "cbLocation")->setCurrentIndex(0); // "None"
        Click(&form, "pbSaveEdit");
        EXPECT_FALSE(form.IsEditing());
        EXPECT_EQ(CurrentText(&form), QStringLiteral("87654321 - Kassa \"Süd\" – Ōsaka"));

        // Every device has a configuration now: nothing to offer.
        Click(&form, "pbNew");
        EXPECT_EQ(serials->count(), 0);
        m_driver.Answer(QMessageBox::Ok);
        Click(&form, "pbSaveEdit");
        DropEdit(m_driver, &form);
    });
    EXPECT_EQ(Value(QStringLiteral("SELECT DeviceName FROM DeviceConfigs WHERE DevicesID = ?"), {m_freeDevice}).toString(),
              QStringLiteral("Kassa \"Süd\" – Ōsaka"));
    // isNull tells a missing location from an id of 0 or an empty text, which comparing converted
    // values could mix up.
    EXPECT_TRUE(Value(QStringLiteral("SELECT LocationID FROM DeviceConfigs WHERE DevicesID = ?"), {m_freeDevice}).isNull());
    EXPECT_EQ(Value(QStringLiteral("SELECT Disabled FROM DeviceConfigs WHERE DevicesID = ?"), {m_freeDevice}).toInt(), 1);
}

TEST_F(DBDeviceConfigForm, EditKeepsTheDeviceAndDeleteLeavesIt)
{
    TDBDeviceConfigForm form(nullptr, m_db.get());
    Run(form, [&] {
        // pbSaveEdit has two roles: this click, while viewing, starts the edit, and the second one
        // stores it.
        Click(&form, "pbSaveEdit");
        // The serial stays locked here, unlike for New and Duplicate, so the edit cannot move the
        // configuration to another device.
        EXPECT_FALSE(Find<QComboBox>(&form, "cbSerial")->isEnabled());
        Find<QLineEdit>(&form, "leName")->setText(QStringLiteral("Front"));
        Click(&form, "pbSaveEdit");
        EXPECT_EQ(CurrentText(&form), QStringLiteral("12345678 - Front - Location: Depot"));
        m_driver.Answer(QMessageBox::Yes);
        Click(&form, "pbDeleteCancel");
        EXPECT_EQ(Find<QComboBox>(&form, "cbItems")->count(), 0);
    });
    EXPECT_EQ(Value(QStringLiteral("SELECT COUNT(*) FROM Devices")).toInt(), 2);
}

TEST_F(DBDeviceConfigForm, BadInputsAreRefusedNamingTheFieldAndNothingIsStored)
{
    TDBDeviceConfigForm form(nullptr, m_db.get());
    Run(form, [&] {
        auto *name = Find<QLineEdit>(&form, "leName");
        auto *host = Find<QLineEdit>(&form, "leHostname");
        auto *serials = Find<QComboBox>(&form, "cbSerial");
        Click(&form, "pbNew");
        ExpectLimitedTo(name, 100); // DeviceConfigs.DeviceName
        ExpectLimitedTo(host, 100); // DeviceConfigs.HostName
        DropEdit(m_driver, &form);
        // fill returns a function, so the fields are set when it is called and not while the table
        // of cases is built. It also picks the last device offered (one free device gives index
        // 0), which keeps a missing serial from being the reason for a refusal.
        auto fill = [=](const char *device, const char *hostName) {
            return [=] {
                serials->setCurrentIndex(serials->count() - 1);
                name->setText(QString::fromUtf8(device));
                host->setText(QString::fromUtf8(hostName));
            };
        };
        ExpectRefused(&form, "pbNew",
                      {
                          {"malformed host", fill("Hall", "bad host!! name"),
                           QStringLiteral("Hostname \"bad host!! name\" is not a valid host name or IP address")},
                          {"host with an underscore", fill("Hall", "hall_1.local"),
                           QStringLiteral("Hostname \"hall_1.local\" is not a valid host name or IP address")},
                          {"address out of range", fill("Hall", "999.1.1.1"),
                           QStringLiteral("Hostname \"999.1.1.1\" is not a valid host name or IP address")},
                          {"name taken", fill("Lobby", "hall.local"),
                           QStringLiteral("A device named \"Lobby\" is already configured.")},
                          {"no device chosen", [=] { serials->setCurrentIndex(-1); },
                           QStringLiteral("Please select an existing device serial number.")},
                      },
                      QStringLiteral("SELECT group_concat(DevicesID || ':' || DeviceName || ':' || HostName) "
                                     "FROM DeviceConfigs"));

        // A good host, an IPv6 address and a name in other scripts are kept.
        Click(&form, "pbNew");
        fill("Z\xc3\xbcrich \xe6\x9d\xb1", "fe80::1")();
        Click(&form, "pbSaveEdit");
        EXPECT_FALSE(form.IsEditing());
    });
    EXPECT_EQ(ReadBack(QStringLiteral("SELECT DeviceName FROM DeviceConfigs WHERE HostName = 'fe80::1'")).toString(),
              QStringLiteral("Z\u00fcrich \u6771"));
}
