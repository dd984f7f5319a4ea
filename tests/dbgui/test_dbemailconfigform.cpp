// E-mail configuration editor on a version-14 SQLite file: addresses, the
// limit box bounded by the unit, control characters in the subject refused,
// texts saved and read back unchanged, and a configuration in use kept.
#include "dbgui/dbemailconfigform.h"
#include "tests/dbgui/dbguitestenv.h"

#include <QDoubleSpinBox>
#include <QLineEdit>
#include <QListWidget>

#include <gtest/gtest.h>

using namespace Quorvel;

namespace {

class DBEmailConfigForm : public QvTest::TEditorTest
{
};

const int kUnitG210L = 10; // g/210L: 3 decimals, maximum 0.400

} // namespace

TEST_F(DBEmailConfigForm, LimitBoxFollowsTheUnit)
{
    const struct {
        int unit;
        int decimals;
        double maximum;
    } units[] = {{kUnitG210L, 3, TUnitOfMeasure(kUnitG210L).MaxValue()}, {12, 0, 17600}};
    for (const auto &u : units) {
        TDBEmailConfigForm form(nullptr, m_db.get(), TUnitOfMeasure(u.unit));
        Run(form, [&] {
            auto *limit = Find<QDoubleSpinBox>(&form, "sbResultLimit");
            EXPECT_EQ(limit->decimals(), u.decimals);
            // The box keeps the maximum at its own decimals.
            EXPECT_NEAR(limit->maximum(), u.maximum, 1e-6);
            EXPECT_DOUBLE_EQ(limit->minimum(), 0.0);
            Click(&form, "pbNew");
            limit->setValue(999999);
            EXPECT_DOUBLE_EQ(limit->value(), limit->maximum());
        });
    }
    EXPECT_NEAR(TUnitOfMeasure(kUnitG210L).MaxValue(), 0.4, 0.001);
}

TEST_F(DBEmailConfigForm, SavesAddressesAndTextsAndRefusesBadInput)
{
    TDBEmailConfigForm form(nullptr, m_db.get(), TUnitOfMeasure(kUnitG210L));
    Run(form, [&] {
        EXPECT_EQ(form.windowTitle(), QStringLiteral("DB Email Config"));
        Click(&form, "pbNew");
        QvTest::ExpectMatchesGolden(&form, QvTest::GoldenDir(), QStringLiteral("email_editing_new"));
        Find<QLineEdit>(&form, "leName")->setText(QStringLiteral("Büro \"Ost\""));
        auto *to = Find<QLineEdit>(&form, "leTo");
        const struct {
            const char *address;
            bool accepted;
        } addresses[] = {{"ops@example.com", true}, {"desk@example.museum", true}, {"ops@example.com", true},
                         {"bad address@example.com", false}, {"nobody", false}};
        for (const auto &a : addresses) {
            to->setText(QString::fromLatin1(a.address));
            if (!a.accepted)
                m_driver.Answer(QMessageBox::Ok);
            Click(&form, "pbAddTo");
            EXPECT_EQ(to->text().isEmpty(), a.accepted) << a.address;
        }
        EXPECT_EQ(m_driver.Boxes(), (QStringList{QStringLiteral("Error | Invalid \"To\" Address"),
                                                 QStringLiteral("Error | Invalid \"To\" Address")}));
        to->clear(); // Save would otherwise refuse the address left typed
        Find<QLineEdit>(&form, "leSMS")->setText(QStringLiteral("0400111222@sms.example.com"));
        Click(&form, "pbAddSMS");
        // Remove without a selection does nothing, and never touches the other list.
        Click(&form, "pbRemoveSMS");
        Find<QListWidget>(&form, "lwTo")->setCurrentRow(2);
        Click(&form, "pbRemoveSMS");
        EXPECT_EQ(Find<QListWidget>(&form, "lwTo")->count(), 3);
        Click(&form, "pbRemoveTo");
        EXPECT_EQ(Find<QListWidget>(&form, "lwTo")->count(), 2);
        Find<QDoubleSpinBox>(&form, "sbResultLimit")->setValue(0.05);
        Find<QLineEdit>(&form, "leMessage")->setText(QStringLiteral("Grenzwert überschritten: \"{{DeviceSerial}}\""));

        const char *subjects[] = {"Alert\r\nBcc: x@example.com", "Tab\there", "Bell\x07"};
        for (const char *subject : subjects) {
            Find<QLineEdit>(&form, "leSubject")->setText(QString::fromLatin1(subject));
            m_driver.Answer(QMessageBox::Ok);
            Click(&form, "pbSaveEdit");
            EXPECT_TRUE(form.IsEditing());
            EXPECT_EQ(m_driver.LastBox(),
                      QStringLiteral("Error Saving | Failed to save.\nThe subject cannot contain line breaks or other control characters"));
        }
        Find<QLineEdit>(&form, "leSubject")->setText(QStringLiteral("Überschreitung – Gerät"));
        Click(&form, "pbSaveEdit");
        EXPECT_FALSE(form.IsEditing());
        EXPECT_EQ(CurrentText(&form), QStringLiteral("Büro \"Ost\""));
        QvTest::ExpectMatchesGolden(&form, QvTest::GoldenDir(), QStringLiteral("email_viewing"));

        // A new configuration under the same name is refused.
        Click(&form, "pbDuplicate");
        Find<QLineEdit>(&form, "leName")->setText(QStringLiteral("Büro \"Ost\""));
        m_driver.Answer(QMessageBox::Ok);
        Click(&form, "pbSaveEdit");
        EXPECT_EQ(m_driver.LastBox(),
                  QStringLiteral("Error Saving | Failed to save.\nAn email configuration with this name already exists"));
        DropEdit(m_driver, &form);
    });

    // Read back through a fresh editor.
    TDBEmailConfigForm again(nullptr, m_db.get(), TUnitOfMeasure(kUnitG210L));
    Run(again, [&] {
        EXPECT_EQ(Find<QLineEdit>(&again, "leName")->text(), QStringLiteral("Büro \"Ost\""));
        EXPECT_EQ(Find<QLineEdit>(&again, "leSubject")->text(), QStringLiteral("Überschreitung – Gerät"));
        EXPECT_EQ(Find<QLineEdit>(&again, "leMessage")->text(),
                  QStringLiteral("Grenzwert überschritten: \"{{DeviceSerial}}\""));
        EXPECT_EQ(Find<QListWidget>(&again, "lwTo")->count(), 2);
        EXPECT_EQ(Find<QListWidget>(&again, "lwSMS")->count(), 1);
        EXPECT_DOUBLE_EQ(Find<QDoubleSpinBox>(&again, "sbResultLimit")->value(), 0.05);
    });
}

TEST_F(DBEmailConfigForm, AConfigurationALocationUsesIsNotDeleted)
{
    Sql(QStringLiteral("INSERT INTO EmailConfig (Name, toAddresses, resultLimit) VALUES ('Office', 'a@example.com', '0.05')"));
    Sql(QStringLiteral("UPDATE Location SET EmailConfigID = (SELECT EmailConfigID FROM EmailConfig)"));
    TDBEmailConfigForm form(nullptr, m_db.get(), TUnitOfMeasure(kUnitG210L));
    Run(form, [&] {
        m_driver.Answer(QMessageBox::Yes);
        m_driver.Answer(QMessageBox::Ok);
        Click(&form, "pbDeleteCancel");
        EXPECT_TRUE(m_driver.LastBox().startsWith(QStringLiteral("Error Deleting | Failed to delete.\n")));
        EXPECT_EQ(CurrentText(&form), QStringLiteral("Office"));
    });
    EXPECT_EQ(Value(QStringLiteral("SELECT COUNT(*) FROM EmailConfig")).toInt(), 1);
}

// Enter in an address entry adds the address, never saves the record
// without it; Save with an address still typed adds it first, or refuses in
// words when it cannot be added; Cancel leaves no typed text behind.
TEST_F(DBEmailConfigForm, EnterInAnAddressEntryAddsItAndSaveNeverDropsATypedAddress)
{
    TDBEmailConfigForm form(nullptr, m_db.get(), TUnitOfMeasure(kUnitG210L));
    Run(form, [&] {
        Click(&form, "pbNew");
        Find<QLineEdit>(&form, "leName")->setText(QStringLiteral("Night"));
        auto *to = Find<QLineEdit>(&form, "leTo");
        QTest::keyClicks(to, QStringLiteral("night.manager@example.org"));
        QTest::keyClick(to, Qt::Key_Return);
        EXPECT_TRUE(form.IsEditing());
        EXPECT_TRUE(to->text().isEmpty());
        ASSERT_EQ(Find<QListWidget>(&form, "lwTo")->count(), 1);
        EXPECT_EQ(Find<QListWidget>(&form, "lwTo")->item(0)->text(), QStringLiteral("night.manager@example.org"));

        // A bad address and Enter: the entry's own message, still editing.
        QTest::keyClicks(to, QStringLiteral("night manager"));
        m_driver.Answer(QMessageBox::Ok);
        QTest::keyClick(to, Qt::Key_Return);
        EXPECT_EQ(m_driver.Boxes().value(0), QStringLiteral("Error | Invalid \"To\" Address"));
        EXPECT_TRUE(form.IsEditing());
        // Save with it still typed is refused in words; nothing is stored.
        m_driver.Answer(QMessageBox::Ok);
        Click(&form, "pbSaveEdit");
        EXPECT_EQ(m_driver.Boxes().value(1),
                  QStringLiteral("Error Saving | Failed to save.\nThe address typed under \"To Addresses\" cannot be "
                                 "added: Invalid \"To\" Address"));
        EXPECT_TRUE(form.IsEditing());
        EXPECT_EQ(Value(QStringLiteral("SELECT COUNT(*) FROM EmailConfig")).toInt(), 0);

        // A good SMS address typed, Enter in the subject: added, then saved.
        to->clear();
        QTest::keyClicks(Find<QLineEdit>(&form, "leSMS"), QStringLiteral("0400111222@sms.example.com"));
        QTest::keyClick(Find<QLineEdit>(&form, "leSubject"), Qt::Key_Return);
        EXPECT_FALSE(form.IsEditing());
        EXPECT_TRUE(Find<QLineEdit>(&form, "leSMS")->text().isEmpty());

        // Cancel, answered Discard, drops what was typed with the rest of the
        // edit.
        Click(&form, "pbSaveEdit");
        QTest::keyClicks(to, QStringLiteral("left@example.org"));
        m_driver.Answer(QMessageBox::Discard);
        Click(&form, "pbDeleteCancel");
        EXPECT_TRUE(to->text().isEmpty());
        EXPECT_EQ(Find<QListWidget>(&form, "lwTo")->count(), 1);
    });
    EXPECT_EQ(ReadBack(QStringLiteral("SELECT toAddresses FROM EmailConfig WHERE Name = 'Night'")).toString(),
              QStringLiteral("night.manager@example.org"));
    EXPECT_EQ(ReadBack(QStringLiteral("SELECT SMSAddress FROM EmailConfig WHERE Name = 'Night'")).toString(),
              QStringLiteral("0400111222@sms.example.com"));
}

// Removing a recipient while its address was still typed in the entry field
// let Save add the removed recipient back.
TEST_F(DBEmailConfigForm, RemovingAnAddressClearsTheEntryThatHoldsItSoSaveNeverStoresItAgain)
{
    const struct
    {
        const char *label;
        const char *entry;   // the entry field under the list
        const char *list;    // the list
        const char *remove;  // the button
        const char *typed;   // what the entry field holds
        const char *removed; // the entry removed
        bool entryKept;      // the entry field keeps its text
        const char *column;  // the list's column
        const char *stored;  // what the column holds after Save
    } rows[] = {
        {"the same address", "leTo", "lwTo", "pbRemoveTo", "gone@example.com", "gone@example.com", false,
         "toAddresses", "keep@example.com"},
        {"the address in another case", "leTo", "lwTo", "pbRemoveTo", " Gone@Example.com ", "gone@example.com", false,
         "toAddresses", "keep@example.com"},
        {"the same SMS address", "leSMS", "lwSMS", "pbRemoveSMS", "0400111222@sms.example.com",
         "0400111222@sms.example.com", false, "SMSAddress", ""},
        {"another address", "leTo", "lwTo", "pbRemoveTo", "new@example.com", "gone@example.com", true, "toAddresses",
         "keep@example.com,new@example.com"},
    };
    for (const auto &row : rows) {
        Sql(QStringLiteral("DELETE FROM EmailConfig"));
        Sql(QStringLiteral("INSERT INTO EmailConfig (Name, toAddresses, SMSAddress, resultLimit) VALUES ('Office', "
                           "'gone@example.com,keep@example.com', '0400111222@sms.example.com', '0.05')"));
        TDBEmailConfigForm form(nullptr, m_db.get(), TUnitOfMeasure(kUnitG210L));
        Run(form, [&] {
            Click(&form, "pbSaveEdit");
            auto *entry = Find<QLineEdit>(&form, row.entry);
            auto *list = Find<QListWidget>(&form, row.list);
            entry->setText(QLatin1String(row.typed));
            const QList<QListWidgetItem *> found = list->findItems(QLatin1String(row.removed), Qt::MatchExactly);
            ASSERT_EQ(found.size(), 1) << row.label;
            list->setCurrentItem(found.first());
            Click(&form, row.remove);
            EXPECT_TRUE(list->findItems(QLatin1String(row.removed), Qt::MatchExactly).isEmpty()) << row.label;
            EXPECT_EQ(entry->text(), row.entryKept ? QLatin1String(row.typed) : QLatin1String("")) << row.label;
            Click(&form, "pbSaveEdit");
            EXPECT_FALSE(form.IsEditing()) << row.label;
        });
        EXPECT_EQ(ReadBack(QStringLiteral("SELECT %1 FROM EmailConfig").arg(QLatin1String(row.column))).toString(),
                  QLatin1String(row.stored))
            << row.label;
    }
}
