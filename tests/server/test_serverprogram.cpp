// The server program run as a child process: it reaches Running on the
// test's settings, says where its ports are, and ends cleanly with exit code
// 0 on SIGTERM, SIGINT and SIGHUP; unknown switches print the usage. The
// installed systemd unit is checked as text.
#include "tests/server/serverprocess.h"
#include "tests/server/servertestenv.h"
#include "tests/support/testsupport.h"

#include <QFile>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include <csignal>

namespace {

TEST(ServerProgram, StopSignalsEndTheServerCleanlyWithExitCodeZero)
{
    for (int signo : {SIGTERM, SIGINT, SIGHUP}) {
        QvTest::TServerTestEnv env;
        const quint16 devicePort = QvTest::FreeTcpPort();
        const quint16 webPort = QvTest::FreeTcpPort();
        env.Settings()->SetDevicePort(devicePort);
        env.Settings()->SetWebServerPort(webPort);
        env.PublishSettingsForProgram();

        QvTest::TServerProcess server;
        ASSERT_TRUE(server.Started());
        ASSERT_TRUE(server.WaitForLog("Server Started")) << server.Log().toStdString();
        EXPECT_TRUE(server.Out().contains(QStringLiteral("Device port: %1 (plain)").arg(devicePort)))
            << server.Out().toStdString();
        EXPECT_TRUE(server.Out().contains(QStringLiteral("Web client: http://localhost:%1/").arg(webPort)));
        QTcpSocket probe;
        probe.connectToHost(QHostAddress::LocalHost, devicePort);
        EXPECT_TRUE(probe.waitForConnected(5000));

        server.Signal(signo);
        EXPECT_EQ(server.WaitForExit(), 0) << "signal " << signo << "\n" << server.Log().toStdString();
        EXPECT_TRUE(server.Log().contains("Server Shutdown")) << server.Log().toStdString();
        auto db = env.Connect();
        EXPECT_EQ(QvTest::Value(*db->GetBackend(), "SELECT ServerState FROM Info"), "Stopping");
    }
}

TEST(ServerProgram, UnknownSwitchPrintsUsageAndFails)
{
    QvTest::TServerTestEnv env;
    env.Settings()->SetWebServerPort(QvTest::FreeTcpPort());
    env.PublishSettingsForProgram();
    QvTest::TServerProcess server({QStringLiteral("-install")});
    ASSERT_TRUE(server.Started());
    EXPECT_EQ(server.WaitForExit(), 2);
    EXPECT_TRUE(server.Log().contains("Usage:")) << server.Log().toStdString();
}

TEST(ServerInstall, SystemdUnitRunsTheConsoleModeAsTheServiceAccount)
{
    QFile unit(QStringLiteral(QV_BINARY_ROOT "/QuorvelServer.service"));
    ASSERT_TRUE(unit.open(QIODevice::ReadOnly));
    const QStringList lines = QString::fromUtf8(unit.readAll()).split('\n');
    for (const char *expected : {"Type=simple", "User=quorvel", "Restart=on-failure",
                                 "AmbientCapabilities=CAP_NET_BIND_SERVICE", "WantedBy=multi-user.target"})
        EXPECT_TRUE(lines.contains(QLatin1String(expected))) << expected;
    const QStringList exec = lines.filter(QRegularExpression("^ExecStart="));
    ASSERT_EQ(exec.size(), 1);
    EXPECT_TRUE(QRegularExpression("^ExecStart=/\\S+/QuorvelServer -e$").match(exec[0]).hasMatch())
        << exec[0].toStdString();
}

} // namespace
