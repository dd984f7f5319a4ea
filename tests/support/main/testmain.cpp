// Test entry for non-GUI suites: one QCoreApplication for the whole run so
// Qt's event loop, timers, sockets and SQL drivers behave as in the server.
#include <QCoreApplication>
#include <gtest/gtest.h>

#include "testenvironment.h"

int main(int argc, char **argv)
{
    QvTest::ApplyTestEnvironment();
    ::testing::InitGoogleTest(&argc, argv);
    QCoreApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
