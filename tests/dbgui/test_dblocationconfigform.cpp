// Location editor on a version-14 SQLite file: zones outside the selectable
// list kept on save (the schema's "Default Location" in "Etc/UTC" among
// them), the default rule, and references to e-mail and HTTP configurations.
#include "dbgui/dblocationconfigform.h"
#include "tests/dbgui/dbguitestenv.h"

#include <QCheckBox>
#include <QLineEdit>

#include <gtest/gtest.h>

using namespace Quorvel;

namespace {

// The selectable zones as the settings keep them by default: "Etc/UTC" is
// not among them.
const QStringList kZones{QStringLiteral("Australia/Adelaide"), QStringLiteral("Europe/Berlin"),
                         QStringLiteral("America/New_York")};

// Fixture for the location editor. Its tests drive the form through its widgets and then query the
// SQLite database directly, so what was stored is checked separately from what the form displays.
class DBLocationConfigForm : public QvTest::TEditorTest
{
protected:
    // Looks the stored zone up by exact name, so a location renamed in the form has to be asked
    // for under its new name.
    QString Zone(const QString &name)
    {
        return Value(QStringLiteral("SELECT Timezone FROM Location WHERE name = ?"), {name}).toString();
    }
};

} // namespace

TEST_F(DBLocationConfigForm, ZonesOutsideTheListAreKeptOnSave)
{
    // The machine's zone as Debian names it, outside the selectable list.
    Sql(QStringLiteral("UPDATE Location SET Timezone = 'Etc/UTC' WHERE name = 'Default Location'"));
    // With DefaultConfig 0 the list entry is plain "Yard", without the " (Default)" suffix;
    // selecting it by text further down depends on that.
    Sql(QStringLiteral("INSERT INTO Location (name, Timezone, DefaultConfig) VALUES ('Yard', 'Australia/Currie', 0)"));
    Sql(QStringLiteral("INSERT INTO EmailConfig (Name, toAddresses, resultLimit) VALUES ('Office', 'a@example.com', '0.05')"));
    // The machine's zone is passed in rather than read from the host, so the zone preset for a new
    // location is the same wherever the test runs.
    TDBLocationConfigForm form(nullptr, m_db.get(), kZones, QTimeZone(QByteArrayLiteral("Etc/UTC")));
    Run(form, [&] {
        EXPECT_EQ(form.windowTitle(), QStringLiteral("DB Location Config"));
        EXPECT_EQ(CurrentText(&form), QStringLiteral("Default Location (Default)"));
        auto *zones = Find<QComboBox>(&form, "cbTimezone");
        EXPECT_EQ(zones->currentText(), QStringLiteral("Etc/UTC"));
        QvTest::ExpectMatchesGolden(&form, QvTest::GoldenDir(), QStringLiteral("location_viewing"));

        // Attach an e-mail configuration to the default location: the zone stays.
        Click(&form, "pbSaveEdit");
        // pbSaveEdit serves both ends of an edit: the click above opened the record for editing
        // and the next one saves it.
        Find<QComboBox>(&form, "cbEmail")->setCurrentText(QStringLiteral("Office"));
        Click(&form, "pbSaveEdit");
        EXPECT_FALSE(form.IsEditing());
        EXPECT_EQ(CurrentText(&form), QStringLiteral("Default Location (Default)"));

        Find<QComboBox>(&form, "cbItems")->setCurrentText(QStringLiteral("Yard"));
        EXPECT_EQ(zones->currentText(), QStringLiteral("Australia/Currie"));
        Click(&form, "pbSaveEdit");
        // Only the name is edited here, so the save has to write the unlisted zone back unchanged.
        // The quotes and umlauts also show that the name reaches the database and the list intact.
        Find<QLineEdit>(&form, "leName")->setText(QStringLiteral("Hof \"Nord\" Größe"));
        Click(&form, "pbSaveEdit");
        EXPECT_EQ(CurrentText(&form), QStringLiteral("Hof \"Nord\" Größe"));

        Click(&form, "pbNew");
        EXPECT_EQ(Find<QComboBox>(&form, "cbEmail")->currentText(), QStringLiteral("None"));
        EXPECT_EQ(Find<QComboBox>(&form, "cbHTTP")->currentText(), QStringLiteral("None"));
        EXPECT_EQ(zones->currentText(), QStringLiteral("Etc/UTC")); // the fallback
        EXPECT_FALSE(Find<QCheckBox>(&form, "cbDefault")->isChecked());
        QvTest::ExpectMatchesGolden(&form, QvTest::GoldenDir(), QStringLiteral("location_editing_new"));
        // The new record is dropped unsaved; the golden image needed it only on screen.
        DropEdit(m_driver, &form);
    });
    EXPECT_EQ(Zone(QStringLiteral("Default Location")), QStringLiteral("Etc/UTC"));
    EXPECT_EQ(Zone(QStringLiteral("Hof \"Nord\" Größe")), QStringLiteral("Australia/Currie"));
    // Shows that the first save really wrote the row. Without it, the zone check on "Default
    // Location" would also pass if nothing had been saved.
    EXPECT_FALSE(Value(QStringLiteral("SELECT EmailConfigID FROM Location WHERE name = 'Default Location'")).isNull());
}

// Each rejected save must name one reason, and a record breaking two rules shows which is tested
// first: the second row repeats a name and claims the default, and only the default message
// appears.
TEST_F(DBLocationConfigForm, OneDefaultAndTheChecksInOrder)
{
    TDBLocationConfigForm form(nullptr, m_db.get(), kZones, QTimeZone(QByteArrayLiteral("Etc/UTC")));
    Run(form, [&] {
        const struct {
            const char *name;
            bool isDefault;
            const char *error;
        } cases[] = {
            {"Default Location", false, "A location with this name already exists"},
            {"Default Location", true, "Default Location is already set as default."}, // the default rule wins
            {"Second", true, "Default Location is already set as default."},
            {"", false, "Location name cannot be empty"},
        };
        // Each pass starts a new record and abandons it at the end, so no row inherits the name or
        // tick of the one before.
        for (const auto &c : cases) {
            Click(&form, "pbNew");
            Find<QLineEdit>(&form, "leName")->setText(QString::fromUtf8(c.name));
            Find<QCheckBox>(&form, "cbDefault")->setChecked(c.isDefault);
            // The answer is queued before the click because the message box is modal and holds the
            // click until it is closed.
            m_driver.Answer(QMessageBox::Ok);
            Click(&form, "pbSaveEdit");
            EXPECT_EQ(m_driver.LastBox(), QStringLiteral("Error Saving | Failed to save.\n") + QString::fromUtf8(c.error));
            DropEdit(m_driver, &form);
        }
        // Re-saving the default itself with the box ticked is fine.
        Click(&form, "pbSaveEdit");
        // The second click saves. Leaving edit mode shows that the default rule does not count the
        // record being saved as a rival to itself.
        Click(&form, "pbSaveEdit");
        EXPECT_FALSE(form.IsEditing());
    });
}

TEST_F(DBLocationConfigForm, TheFirstLocationBecomesDefaultAndALocationInUseIsNotDeleted)
{
    // The schema brings its own default location; the table is emptied so that "Depot" is the
    // first one saved.
    Sql(QStringLiteral("DELETE FROM Location"));
    const qint64 device = AddDevice(QStringLiteral("12345678"));
    const qint64 other = AddDevice(QStringLiteral("12345679"));
    TDBLocationConfigForm form(nullptr, m_db.get(), kZones, QTimeZone(QByteArrayLiteral("Etc/UTC")));
    Run(form, [&] {
        Click(&form, "pbNew");
        Find<QLineEdit>(&form, "leName")->setText(QStringLiteral("Depot"));
        Find<QComboBox>(&form, "cbTimezone")->setCurrentText(QStringLiteral("Europe/Berlin"));
        // cbDefault is not touched before this save, so the "(Default)" suffix expected next comes
        // from the form's own rule for a first location.
        Click(&form, "pbSaveEdit");
        EXPECT_EQ(CurrentText(&form), QStringLiteral("Depot (Default)"));
        const qint64 depot = Value(QStringLiteral("SELECT LocationID FROM Location WHERE name = 'Depot'")).toLongLong();
        const QString insert = QStringLiteral(
            "INSERT INTO DeviceConfigs (DevicesID, DeviceName, LocationID, Disabled) VALUES (?, ?, ?, 0)");
        Sql(insert, {device, QStringLiteral("A"), depot});
        Sql(insert, {other, QStringLiteral("B"), depot});

        // Deleting it would take both device configurations with it.
        m_driver.Answer(QMessageBox::Yes);
        // Two answers for one click: Yes confirms the deletion, Ok closes the error box that
        // follows.
        m_driver.Answer(QMessageBox::Ok);
        Click(&form, "pbDeleteCancel");
        // The 2 in the message is the number of DeviceConfigs rows inserted above with Depot's
        // LocationID.
        EXPECT_EQ(m_driver.LastBox(),
                  QStringLiteral("Error Deleting | Failed to delete.\nThis location is used by 2 device "
                                 "configurations; move them to another location before deleting it."));
        EXPECT_EQ(CurrentText(&form), QStringLiteral("Depot (Default)"));

        // Once nothing names it, it goes.
        Sql(QStringLiteral("UPDATE DeviceConfigs SET LocationID = NULL"));
        // A single answer is enough now, as a successful deletion shows no error box after the
        // confirmation.
        m_driver.Answer(QMessageBox::Yes);
        Click(&form, "pbDeleteCancel");
        EXPECT_EQ(Find<QComboBox>(&form, "cbItems")->count(), 0);
    });
    // Both device configurations outlive the location: they were detached by setting LocationID to
    // NULL, not removed.
    EXPECT_EQ(Value(QStringLiteral("SELECT COUNT(*) FROM DeviceConfigs")).toInt(), 2);
    EXPECT_EQ(Value(QStringLiteral("SELECT COUNT(*) FROM Location")).toInt(), 0);
}
