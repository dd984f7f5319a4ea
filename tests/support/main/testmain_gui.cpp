// Test entry for widget suites (run under QT_QPA_PLATFORM=offscreen).
#include <QApplication>
#include <gtest/gtest.h>

#include "testenvironment.h"
#ifdef QV_UNIT_GUARD
#include "unitguard.h"
#endif

// Allocations that Qt's GUI libraries and platform plugins keep for the life
// of the process; added to any suppression file the environment names.
extern "C" const char *__lsan_default_suppressions()
{
    return "leak:libQt5Core.so\n"
           "leak:libQt5Gui.so\n"
           "leak:libQt5Widgets.so\n"
           "leak:libQt5DBus.so\n"
           "leak:libqoffscreen.so\n"
           "leak:libqsqlite.so\n"
           "leak:libqsqlodbc.so\n"
           "leak:libodbc.so\n"
           "leak:libtdsodbc.so\n"
           "leak:libfontconfig.so\n";
}

int main(int argc, char **argv)
{
    QvTest::ApplyTestEnvironment();
    ::testing::InitGoogleTest(&argc, argv);
    // Listing the tests (CTest's discovery) needs no application and loads
    // no plugin.
    if (::testing::GTEST_FLAG(list_tests))
        return RUN_ALL_TESTS();
    QApplication app(argc, argv);
#ifdef QV_UNIT_GUARD
    // After the application object: what Qt starts for itself until then
    // is no test's.
    QvTest::InstallUnitGuard();
#endif
    return RUN_ALL_TESTS();
}
