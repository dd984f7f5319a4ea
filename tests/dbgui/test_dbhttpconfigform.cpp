// HTTP notification configuration editor on a version-14 SQLite file: the
// message template kept exactly, header values with colons kept whole,
// headers that would break the stored list or the request refused, a header
// added again under another case replacing the old one.
#include "dbgui/dbhttpconfigform.h"
#include "tests/dbgui/dbguitestenv.h"

#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QLineEdit>
#include <QListWidget>
#include <QTextEdit>

#include <gtest/gtest.h>

using namespace Quorvel;

namespace {

// The tests follow a header from the two entry fields into the lwHeaders list as "Name: value",
// from there into one comma-joined column on Save, and back into the list when another form opens
// on the same database. They act on widgets inside Run, with m_driver answering the boxes, and
// compare the column with what the form shows. pbSaveEdit starts an edit while viewing and saves
// while editing, so the order of clicks decides what each one does.
class DBHTTPConfigForm : public QvTest::TEditorTest
{
protected:
    // The texts come in display order, so comparing the result checks the sorting as well as the
    // content. An empty list widget gives an empty QStringList.
    QStringList Headers(QWidget *form)
    {
        QStringList texts;
        auto *list = Find<QListWidget>(form, "lwHeaders");
        for (int i = 0; i < list->count(); ++i)
            texts << list->item(i)->text();
        return texts;
    }
    // setText replaces whatever an earlier call left in the fields, so calls can follow one
    // another without clearing. Whether the header is accepted is left to the caller to check.
    void AddHeader(QWidget *form, const QString &name, const QString &value)
    {
        Find<QLineEdit>(form, "leHeaderName")->setText(name);
        Find<QLineEdit>(form, "leHeaderValue")->setText(value);
        Click(form, "pbAddHeader");
    }
};

// The template mixes real tags with escaped ones, so reading it as markup or decoding its entities
// would change it. The doubled blanks, the indented line and the empty line would be lost if
// whitespace were collapsed.
const QString kTemplate = QStringLiteral("<p>Alert  {{DeviceSerial}}</p>\n\n  &lt;b&gt;  two  blanks\n<b>x</b>");

} // namespace

TEST_F(DBHTTPConfigForm, TemplateAndHeadersAreSavedAndReadBackExactly)
{
    TDBHTTPConfigForm form(nullptr, m_db.get(), TUnitOfMeasure(10));
    Run(form, [&] {
        EXPECT_EQ(form.windowTitle(), QStringLiteral("DB HTTP Notification Config"));
        Click(&form, "pbNew");
        EXPECT_EQ(Find<QComboBox>(&form, "cbMethod")->currentText(), QStringLiteral("POST"));
        QvTest::ExpectMatchesGolden(&form, QvTest::GoldenDir(), QStringLiteral("http_editing_new"));
        Find<QLineEdit>(&form, "leName")->setText(QStringLiteral("Leitstelle \"Süd\""));
        Find<QLineEdit>(&form, "leURL")->setText(QStringLiteral("https://alerts.example.com/hook?a=1&b=2"));
        // Index 1 is PUT, as the second form confirms. Leaving the default POST would not show
        // that the choice is stored.
        Find<QComboBox>(&form, "cbMethod")->setCurrentIndex(1);
        AddHeader(&form, QStringLiteral("Content-Type"), QStringLiteral("application/json"));
        // The value holds a colon itself, so the stored text "X-Time: 12:30" must be split at the
        // first colon to come back whole.
        AddHeader(&form, QStringLiteral("X-Time"), QStringLiteral("12:30"));
        // Blanks around the name and the value are trimmed while the inner ones stay: the result
        // is "Authorization: Bearer a:b".
        AddHeader(&form, QStringLiteral("  Authorization "), QStringLiteral(" Bearer a:b "));
        // The same name in another case replaces the entry; the new case stays.
        AddHeader(&form, QStringLiteral("content-type"), QStringLiteral("text/plain"));
        // The list is ordered by character code, capitals before small letters: A is 65, X is 88
        // and c is 99. That is why the replaced content-type entry now comes last.
        EXPECT_EQ(Headers(&form), (QStringList{QStringLiteral("Authorization: Bearer a:b"),
                                               QStringLiteral("X-Time: 12:30"),
                                               QStringLiteral("content-type: text/plain")}));
        Find<QTextEdit>(&form, "teMessage")->setPlainText(kTemplate);
        Find<QDoubleSpinBox>(&form, "sbResultLimit")->setValue(0.08);
        Find<QCheckBox>(&form, "cbAlwaysSend")->setChecked(true);
        Click(&form, "pbSaveEdit");
        EXPECT_FALSE(form.IsEditing());
        EXPECT_EQ(CurrentText(&form), QStringLiteral("Leitstelle \"Süd\""));
    });
    // Reading the column directly separates saving from loading: if this passes and the second
    // form shows another text, the loading changed it.
    EXPECT_EQ(Value(QStringLiteral("SELECT message FROM NotificationConfig")).toString(), kTemplate);

    // A second form has to load everything from the database, so values still held by the first
    // form's widgets cannot satisfy the checks.
    TDBHTTPConfigForm again(nullptr, m_db.get(), TUnitOfMeasure(10));
    Run(again, [&] {
        EXPECT_EQ(Find<QTextEdit>(&again, "teMessage")->toPlainText(), kTemplate);
        EXPECT_EQ(Headers(&again), (QStringList{QStringLiteral("Authorization: Bearer a:b"),
                                                QStringLiteral("X-Time: 12:30"),
                                                QStringLiteral("content-type: text/plain")}));
        EXPECT_EQ(Find<QComboBox>(&again, "cbMethod")->currentText(), QStringLiteral("PUT"));
        EXPECT_TRUE(Find<QCheckBox>(&again, "cbAlwaysSend")->isChecked());
        EXPECT_DOUBLE_EQ(Find<QDoubleSpinBox>(&again, "sbResultLimit")->value(), 0.08);
        QvTest::ExpectMatchesGolden(&again, QvTest::GoldenDir(), QStringLiteral("http_viewing"));

        // Editing and saving unchanged rewrites nothing.
        Click(&again, "pbSaveEdit");
        // A double-click fills the fields with the whole value.
        auto *list = Find<QListWidget>(&again, "lwHeaders");
        // The signal is emitted directly, so this part needs no mouse position. Row 1 is "X-Time:
        // 12:30"; a split at the last colon would put only 30 into the value field.
        emit list->itemDoubleClicked(list->item(1));
        EXPECT_EQ(Find<QLineEdit>(&again, "leHeaderName")->text(), QStringLiteral("X-Time"));
        EXPECT_EQ(Find<QLineEdit>(&again, "leHeaderValue")->text(), QStringLiteral("12:30"));
        // X-Time is still in the entry fields at this save. It is added over the entry of the same
        // name, and the message must come through a second save unchanged.
        Click(&again, "pbSaveEdit");
    });
    EXPECT_EQ(Value(QStringLiteral("SELECT message FROM NotificationConfig")).toString(), kTemplate);
}

TEST_F(DBHTTPConfigForm, HeadersThatCannotBeStoredOrSentAreRefused)
{
    TDBHTTPConfigForm form(nullptr, m_db.get(), TUnitOfMeasure(10));
    Run(form, [&] {
        Click(&form, "pbNew");
        const QString both = QStringLiteral("Error | Must provide both a header \"Name\" and a header \"Value\"");
        // The stored column joins headers with commas, so a comma inside one would turn it into
        // two on loading. A line break would start another header line in the request.
        const QString separator =
            QStringLiteral("Error | A header name or value cannot contain \",\", line breaks or other control characters");
        // These are the characters HTTP allows in a header name, so a blank, a colon and "Ü" all
        // fall outside. A colon in the name would also make the split between name and value
        // ambiguous.
        const QString token = QStringLiteral("Error | A header name may hold only letters, digits and !#$%&'*+-.^_`|~");
        // Each case gives the box expected for it. A value of three blanks counts as missing
        // because it is trimmed first, and "X,Y" gets the separator message although a comma is no
        // legal name character either, so the separator check comes before the name check.
        const struct {
            QString name;
            QString value;
            QString box;
        } cases[] = {
            {QString(), QStringLiteral("v"), both},
            {QStringLiteral("X-A"), QStringLiteral("   "), both},
            {QStringLiteral("Accept"), QStringLiteral("text/html, text/plain"), separator},
            {QStringLiteral("X,Y"), QStringLiteral("1"), separator},
            {QStringLiteral("X-Evil"), QStringLiteral("v\r\nX-Injected: 1"), separator},
            {QStringLiteral("X-Tab"), QStringLiteral("a\tb"), separator},
            {QStringLiteral("X Space"), QStringLiteral("1"), token},
            {QStringLiteral("X:Colon"), QStringLiteral("1"), token},
            {QStringLiteral("Ümlaut"), QStringLiteral("1"), token},
        };
        // All cases run in one edit, and the list is checked after each, so a refused header that
        // slipped in would be noticed at once and not hidden by a later case.
        for (const auto &c : cases) {
            m_driver.Answer(QMessageBox::Ok);
            AddHeader(&form, c.name, c.value);
            EXPECT_EQ(m_driver.LastBox(), c.box) << c.name.toStdString() << " / " << c.value.toStdString();
            EXPECT_TRUE(Headers(&form).isEmpty());
        }
        // Values are less restricted than names: colons, semicolons, quotes and non-ASCII letters
        // are accepted. The name here uses a digit, an underscore, a dot and a tilde to show that
        // such signs pass.
        AddHeader(&form, QStringLiteral("X-Ok_1.2~"), QStringLiteral("ä:ö;\"q\""));
        EXPECT_EQ(Headers(&form), QStringList{QStringLiteral("X-Ok_1.2~: ä:ö;\"q\"")});
        // Remove works on the current row, so one has to be selected first.
        Find<QListWidget>(&form, "lwHeaders")->setCurrentRow(0);
        Click(&form, "pbRemoveHeader");
        EXPECT_TRUE(Headers(&form).isEmpty());
        DropEdit(m_driver, &form);
    });
}

TEST_F(DBHTTPConfigForm, NameChecksAndAConfigurationInUse)
{
    Sql(QStringLiteral("INSERT INTO NotificationConfig (name, url, method, headers, message, resultLimit, alwaysSend) "
                       "VALUES ('Hook', 'https://a.example.com', 'POST', '', '', '0.05', 0)"));
    // The update has no WHERE, so every location row refers to "Hook" and the delete below is
    // blocked. The subquery yields one id because the table holds a single configuration.
    Sql(QStringLiteral("UPDATE Location SET NotificationConfigID = (SELECT NotificationConfigID FROM NotificationConfig)"));
    TDBHTTPConfigForm form(nullptr, m_db.get(), TUnitOfMeasure(10));
    Run(form, [&] {
        const struct {
            const char *name;
            const char *error;
        } cases[] = {{"Hook", "A configuration with this name already exists"}, {"", "Config name cannot be empty"}};
        for (const auto &c : cases) {
            // Starting from a copy of a valid record leaves the name as the one field that has to
            // be changed to provoke a refusal.
            Click(&form, "pbDuplicate");
            Find<QLineEdit>(&form, "leName")->setText(QString::fromLatin1(c.name));
            m_driver.Answer(QMessageBox::Ok);
            Click(&form, "pbSaveEdit");
            EXPECT_EQ(m_driver.LastBox(), QStringLiteral("Error Saving | Failed to save.\n") + QLatin1String(c.error));
            DropEdit(m_driver, &form);
        }
        // The answers are given in the order the boxes appear: Yes confirms the deletion, then Ok
        // closes the message that refuses it.
        m_driver.Answer(QMessageBox::Yes);
        m_driver.Answer(QMessageBox::Ok);
        Click(&form, "pbDeleteCancel");
        EXPECT_EQ(m_driver.LastBox(),
                  QStringLiteral("Error Deleting | Failed to delete.\nThis configuration is used by a location; "
                                 "choose another one there first."));
        EXPECT_EQ(CurrentText(&form), QStringLiteral("Hook"));
    });
}

TEST_F(DBHTTPConfigForm, BadUrlsAndTakenNamesAreRefusedAndNothingIsStored)
{
    // Two records are needed: "Hook" is the taken name for a new configuration, and "Other" is the
    // one for the rename at the end.
    Sql(QStringLiteral("INSERT INTO NotificationConfig (name, url, method, headers, message, resultLimit, alwaysSend) "
                       "VALUES ('Hook', 'https://a.example.com', 'POST', '', '', '0.05', 0), "
                       "('Other', 'https://b.example.com', 'POST', '', '', '0.05', 0)"));
    TDBHTTPConfigForm form(nullptr, m_db.get(), TUnitOfMeasure(10));
    Run(form, [&] {
        auto *name = Find<QLineEdit>(&form, "leName");
        auto *url = Find<QLineEdit>(&form, "leURL");
        Click(&form, "pbNew");
        ExpectLimitedTo(name, 100); // NotificationConfig.name
        ExpectLimitedTo(url, 2048); // NotificationConfig.url
        DropEdit(m_driver, &form);
        const QString badUrl = QStringLiteral("URL must be a full http:// or https:// address with a valid host name");
        // The pointers are captured by copy, so the returned function stays usable after fill has
        // returned. The widgets belong to the form, which outlives the call to Run.
        auto fill = [=](const char *n, const char *u) {
            return [=] {
                name->setText(QString::fromUtf8(n));
                url->setText(QString::fromUtf8(u));
            };
        };
        ExpectRefused(&form, "pbNew",
                      {
                          {"not a URL", fill("New", "not a url at all"), badUrl},
                          {"empty URL", fill("New", ""), badUrl},
                          {"other scheme", fill("New", "ftp://files.example.com/x"), badUrl},
                          {"bad host", fill("New", "http://bad host!!/x"), badUrl},
                          {"no host", fill("New", "https:///x"), badUrl},
                          {"control character", fill("New", "https://a.example.com/\r\nX: y"), badUrl},
                          {"empty name", fill("", "https://a.example.com"),
                           QStringLiteral("Config name cannot be empty")},
                          {"name taken", fill("Hook", "https://a.example.com"),
                           QStringLiteral("A configuration with this name already exists")},
                      },
                      QStringLiteral("SELECT group_concat(name || '=' || url) FROM NotificationConfig"));
        // Renaming to another configuration's name is refused in words too.
        ExpectRefused(&form, "pbSaveEdit",
                      {{"renamed onto another", fill("Other", "https://a.example.com"),
                        QStringLiteral("A configuration with this name already exists")}},
                      QStringLiteral("SELECT group_concat(name || '=' || url) FROM NotificationConfig"));
    });
}

// Enter in the header name or value field adds the header and never saves
// the record without it; Save with a header still typed adds it first, or
// refuses in words when it cannot be added.
TEST_F(DBHTTPConfigForm, EnterInAHeaderFieldAddsItAndSaveNeverDropsATypedHeader)
{
    TDBHTTPConfigForm form(nullptr, m_db.get(), TUnitOfMeasure(10));
    Run(form, [&] {
        Click(&form, "pbNew");
        Find<QLineEdit>(&form, "leName")->setText(QStringLiteral("Hook"));
        Find<QLineEdit>(&form, "leURL")->setText(QStringLiteral("https://alerts.example.com/hook"));
        auto *name = Find<QLineEdit>(&form, "leHeaderName");
        auto *value = Find<QLineEdit>(&form, "leHeaderValue");
        // Enter is pressed once in each field: in the value field for Content-Type and in the name
        // field for X-Site, so both are shown to add the header.
        const struct
        {
            QLineEdit *enterIn;
            const char *name;
            const char *value;
        } rows[] = {{value, "Content-Type", "application/json"}, {name, "X-Site", "north"}};
        for (const auto &row : rows) {
            // keyClicks types at the cursor and does not replace the text, so the second row
            // depends on both fields having been emptied after the first.
            QTest::keyClicks(name, QString::fromLatin1(row.name));
            QTest::keyClicks(value, QString::fromLatin1(row.value));
            QTest::keyClick(row.enterIn, Qt::Key_Return);
            // Had Enter triggered Save, the form would have left editing here, since name and URL
            // are already valid.
            EXPECT_TRUE(form.IsEditing()) << row.name;
            EXPECT_TRUE(name->text().isEmpty() && value->text().isEmpty()) << row.name;
        }
        EXPECT_EQ(Headers(&form),
                  (QStringList{QStringLiteral("Content-Type: application/json"), QStringLiteral("X-Site: north")}));

        // A name without a value: Save refuses in words, nothing is stored.
        QTest::keyClicks(name, QStringLiteral("X-Token"));
        m_driver.Answer(QMessageBox::Ok);
        Click(&form, "pbSaveEdit");
        EXPECT_EQ(m_driver.Boxes().value(0),
                  QStringLiteral("Error Saving | Failed to save.\nThe header typed under \"Header Fields\" cannot be "
                                 "added: Must provide both a header \"Name\" and a header \"Value\""));
        EXPECT_TRUE(form.IsEditing());
        // The record is new, so a count of 0 shows that the refused save did not store the other
        // fields or the two good headers either.
        EXPECT_EQ(Value(QStringLiteral("SELECT COUNT(*) FROM NotificationConfig")).toInt(), 0);

        // With its value, Enter in the URL field adds it and saves.
        QTest::keyClicks(value, QStringLiteral("abc"));
        // "X-Token" is still in the name field after the refusal, so typing the value completes
        // the pair. Outside the header fields, Enter acts as Save.
        QTest::keyClick(Find<QLineEdit>(&form, "leURL"), Qt::Key_Return);
        EXPECT_FALSE(form.IsEditing());
    });
    // The column joins the entries with a bare comma in list order, including the header that was
    // never added by hand.
    EXPECT_EQ(ReadBack(QStringLiteral("SELECT headers FROM NotificationConfig WHERE name = 'Hook'")).toString(),
              QStringLiteral("Content-Type: application/json,X-Site: north,X-Token: abc"));
}

// Remove Header left the header's name and value in the entry fields (put
// there by a double-click), and Save added the removed header back. Then it
// cleared a value typed over the removed one as well, without a word: only
// the fields that still hold the removed header are cleared.
TEST_F(DBHTTPConfigForm, RemovingAHeaderClearsTheFieldsThatHoldItSoSaveNeverStoresItAgain)
{
    // This is the list text of the header to be removed, in the "Name: value" form that findItems
    // must match exactly.
    const QString revoked = QStringLiteral("X-Revoked-Token: token-1");
    TDBHTTPConfigForm form(nullptr, m_db.get(), TUnitOfMeasure(10));
    Run(form, [&] {
        Click(&form, "pbNew");
        Find<QLineEdit>(&form, "leName")->setText(QStringLiteral("Hook"));
        Find<QLineEdit>(&form, "leURL")->setText(QStringLiteral("https://alerts.example.com/hook"));
        AddHeader(&form, QStringLiteral("X-Revoked-Token"), QStringLiteral("token-1"));
        AddHeader(&form, QStringLiteral("X-Keep"), QStringLiteral("1"));
        Click(&form, "pbSaveEdit");
        EXPECT_FALSE(form.IsEditing());
    });
    const QString stored = QStringLiteral("SELECT headers FROM NotificationConfig WHERE name = 'Hook'");
    const QString both = QStringLiteral("X-Keep: 1,X-Revoked-Token: token-1");
    // The loop below writes this string back before each row, so the test stops here if Save joins
    // or orders the headers differently.
    ASSERT_EQ(ReadBack(stored).toString(), both);

    // Each row sets what the fields hold before Remove and what must be left in them. In the
    // second, X-Revoked-Token is cleared but the typed "token-2" stays. The third shows that names
    // are compared without regard to case, and the fourth that an unrelated header is kept and
    // then added by Save.
    const struct
    {
        const char *label;
        bool doubleClick;  // the removed header double-clicked into the fields first
        const char *name;  // then typed over the name field (nullptr: left)
        const char *value; // and over the value field
        const char *nameAfter;  // the fields after Remove
        const char *valueAfter;
        const char *headers;
    } rows[] = {
        {"double-clicked, then removed", true, nullptr, nullptr, "", "", "X-Keep: 1"},
        {"double-clicked, value typed over, then removed", true, nullptr, "token-2", "", "token-2", "X-Keep: 1"},
        {"its name typed in another case", false, "x-revoked-token", "token-3", "", "token-3", "X-Keep: 1"},
        {"another header typed", false, "X-Other", "9", "X-Other", "9", "X-Keep: 1,X-Other: 9"},
    };
    for (const auto &row : rows) {
        // The save at the end of a row drops the revoked header, so both headers are put back
        // before the next form loads the record.
        Sql(QStringLiteral("UPDATE NotificationConfig SET headers = ?"), {both});
        TDBHTTPConfigForm again(nullptr, m_db.get(), TUnitOfMeasure(10));
        Run(again, [&] {
            Click(&again, "pbSaveEdit");
            auto *list = Find<QListWidget>(&again, "lwHeaders");
            auto *name = Find<QLineEdit>(&again, "leHeaderName");
            auto *value = Find<QLineEdit>(&again, "leHeaderValue");
            const QList<QListWidgetItem *> found = list->findItems(revoked, Qt::MatchExactly);
            // found.first() needs a non-empty list, so a failed search has to leave the lambda
            // here.
            ASSERT_EQ(found.size(), 1) << row.label;
            if (row.doubleClick) {
                // visualItemRect gives viewport coordinates, so the mouse events go to the
                // viewport and not to the list widget itself.
                const QPoint at = list->visualItemRect(found.first()).center();
                // The view accepts a double-click only on an item that was pressed before, so a
                // single click on the same spot comes first.
                QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, at);
                QTest::mouseDClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, at);
                // Joining the fields again gives the list text, which proves that the double-click
                // filled both before anything is typed over them.
                EXPECT_EQ(name->text() + QStringLiteral(": ") + value->text(), revoked) << row.label;
            }
            // A null pointer leaves the field as the double-click filled it, or empty if there was
            // none.
            if (row.name)
                name->setText(QLatin1String(row.name));
            if (row.value)
                value->setText(QLatin1String(row.value));
            // Remove acts on the current item. Rows without a double-click have not selected one,
            // so it is set here for all of them.
            list->setCurrentItem(found.first());
            Click(&again, "pbRemoveHeader");
            EXPECT_EQ(Headers(&again), QStringList{QStringLiteral("X-Keep: 1")}) << row.label;
            EXPECT_EQ(name->text(), QLatin1String(row.nameAfter)) << row.label;
            EXPECT_EQ(value->text(), QLatin1String(row.valueAfter)) << row.label;
            // Only the first row meets this condition, so the picture is compared once, with both
            // entry fields empty.
            if (row.doubleClick && !row.value)
                QvTest::ExpectMatchesGolden(&again, QvTest::GoldenDir(), QStringLiteral("http_header_removed"));
            // A value without its name is no header to add: the user
            // takes it away before saving.
            if (name->text().isEmpty())
                value->clear();
            // For "X-Other" the fields are still filled, so this save adds the header first and
            // the column becomes "X-Keep: 1,X-Other: 9".
            Click(&again, "pbSaveEdit");
            EXPECT_FALSE(again.IsEditing()) << row.label;
        });
        EXPECT_EQ(ReadBack(stored).toString(), QLatin1String(row.headers)) << row.label;
    }
}

// Escape in a header entry field dropped the typed header, and the rest of
// the edit, without a word.
TEST_F(DBHTTPConfigForm, EscapeWithAHeaderTypedAsksBeforeDroppingIt)
{
    Sql(QStringLiteral("INSERT INTO NotificationConfig (name, url, method, headers, message, resultLimit, alwaysSend) "
                       "VALUES ('Hook', 'https://a.example.com', 'POST', 'X-Keep: 1', '', '0.05', 0)"));
    TDBHTTPConfigForm form(nullptr, m_db.get(), TUnitOfMeasure(10));
    Run(form, [&] {
        // The edit is started first, so the typed header counts as an unsaved change when Escape
        // is pressed.
        Click(&form, "pbSaveEdit");
        auto *name = Find<QLineEdit>(&form, "leHeaderName");
        auto *value = Find<QLineEdit>(&form, "leHeaderValue");
        QTest::keyClicks(name, QStringLiteral("X-Typed"));
        QTest::keyClicks(value, QStringLiteral("1"));
        // Cancel answers the question by going back to the edit, so the form must stay open with
        // the typed header untouched.
        m_driver.Answer(QMessageBox::Cancel);
        QTest::keyClick(value, Qt::Key_Escape);
        EXPECT_TRUE(form.isVisible());
        EXPECT_TRUE(form.IsEditing());
        EXPECT_EQ(name->text() + QStringLiteral(": ") + value->text(), QStringLiteral("X-Typed: 1"));
        // Discard ends the edit and empties both fields, so the typed header cannot turn up in a
        // later one.
        m_driver.Answer(QMessageBox::Discard);
        QTest::keyClick(value, Qt::Key_Escape);
        EXPECT_FALSE(form.IsEditing());
        EXPECT_TRUE(name->text().isEmpty() && value->text().isEmpty());
        const QString asked = QStringLiteral("DB HTTP Notification Config | The record has unsaved changes.\n"
                                             "Save them before cancelling?");
        // Two identical questions, one for each Escape, show that the first answer was not
        // remembered for the second.
        EXPECT_EQ(m_driver.Boxes(), (QStringList{asked, asked}));
    });
    // The column still holds just the header it started with, so neither answer stored the typed
    // one.
    EXPECT_EQ(ReadBack(QStringLiteral("SELECT headers FROM NotificationConfig")).toString(), QStringLiteral("X-Keep: 1"));
}
