// Test entry for non-GUI suites: one QCoreApplication for the whole run so
// Qt's event loop, timers, sockets and SQL drivers behave as in the server.
#include <QCoreApplication>
#include <gtest/gtest.h>

#include "testenvironment.h"
#ifdef QV_UNIT_GUARD
#include "unitguard.h"
#endif

int main(int argc, char **argv)
{
    QvTest::ApplyTestEnvironment();
    ::testing::InitGoogleTest(&argc, argv);
    QCoreApplication app(argc, argv);
#ifdef QV_UNIT_GUARD
    // After the application object: what Qt starts for itself until then
    // is no test's.
    QvTest::InstallUnitGuard();
#endif
    return RUN_ALL_TESTS();
}
