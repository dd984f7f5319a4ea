// The database manager with a profile at its longest fits a 1280x800
// screen and shows the profile cut, whole on hover, as its reference image
// shows. In the threads program: the manager reads the database on a
// worker thread of its own and waits for it.
#include "dbgui/dbmanagerform.h"
#include "tests/dbgui/editorsonscreen.h"

#include <gtest/gtest.h>

using namespace Quorvel;

TEST_F(EditorsOnScreen, DatabaseManagerFitsWithALongProfile)
{
    const Database::TQKSQLSettings profile =
        SqliteProfile(LongText(QStringLiteral("Profile"), 100), Path(QStringLiteral("qvs.db")));
    Database::TQKSQLSettingsList profiles;
    profiles.append(profile);
    Settings()->SetDbList(profiles);
    Settings()->SetDb(profile);
    Database::TQVSDBManagerForm form(nullptr, Settings());
    Run(form, [&] {
        EXPECT_LE(form.width(), kScreen.width());
        EXPECT_LE(form.height(), kScreen.height());
        EXPECT_LE(form.width(), QGuiApplication::primaryScreen()->availableGeometry().width());
        ExpectCutWithWholeTextOnHover(&form, "cbConnections");
        QvTest::ExpectMatchesGolden(&form, QvTest::GoldenDir(), QStringLiteral("manager_longest"));
    });
}
