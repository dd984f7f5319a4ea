// The built-in web client in a real browser (Debian's chromium through
// python3-selenium) against the server program with simulated devices: the
// Devices page and the status badge follow two devices that connect, one that
// leaves, and the server stopping. Screenshots at 1280x800 go to
// <build>/screenshots/web (live-*.png).
#include "tests/server/serverprocess.h"
#include "tests/server/servertestenv.h"
#include "tests/support/headlesschromium.h"
#include "tests/support/ports.h"
#include "tests/support/simdeviceprocess.h"
#include "tests/support/testsupport.h"

#include <QImage>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <memory>

namespace {

TEST(WebClientLive, DevicesPageAndBadgeFollowSimulatedDevicesAndTheServer)
{
    QvTest::TServerTestEnv env;
    // The server program reads its ports from the settings file.
    const QvTest::TReservedPort reservedDevicePort;
    const QvTest::TReservedPort reservedWebPort;
    const quint16 devicePort = reservedDevicePort.Port();
    const quint16 webPort = reservedWebPort.Port();
    env.Settings()->SetDevicePort(devicePort);
    env.Settings()->SetWebServerPort(webPort);
    env.Settings()->SetWebAuthAuthenticate(false);
    env.PublishSettingsForProgram();
    auto program = std::make_unique<QvTest::TServerProcess>();
    ASSERT_TRUE(program->Started() && program->WaitForLog("Server Started")) << program->Log().toStdString();

    const QString target = QStringLiteral("localhost:%1").arg(devicePort);
    auto first = std::make_unique<QvTest::TSimDeviceProcess>();
    QvTest::TSimDeviceProcess second;
    const auto device = [&](const char *serial) {
        return QStringList{"--connect", target, "--count", "1", "--serial", serial, "--reconnect-ms", "600000"};
    };
    ASSERT_TRUE(first->Start(device("20000001"))) << first->Error().toStdString();
    ASSERT_TRUE(second.Start(device("20000002"))) << second.Error().toStdString();

    const QString shots = QStringLiteral(QV_BINARY_ROOT "/screenshots/web");
    QTemporaryDir handshake;
    ASSERT_TRUE(handshake.isValid());
    int exitCode = -1;
    const QByteArray output = QvTest::RunBrowserScript(
        {QStringLiteral(QV_SOURCE_ROOT "/tests/web/browser/client_check.py"),
         QStringLiteral("http://127.0.0.1:%1").arg(webPort), shots, handshake.path(), QStringLiteral("live")},
        handshake.path(),
        {{QStringLiteral("stop-device"), [&] { first.reset(); }}, // its connection closes with its program
         {QStringLiteral("stop"),
          [&] {
              program->Signal(SIGTERM);
              EXPECT_EQ(program->WaitForExit(), 0) << program->Log().toStdString();
          }}},
        300000, &exitCode);
    EXPECT_EQ(exitCode, 0) << output.constData() << program->Log().toStdString();
    EXPECT_TRUE(output.contains("all passed")) << output.constData();
    for (const char *name : {"live-devices-online", "live-devices-one-offline", "live-server-stopped"})
        EXPECT_EQ(QImage(shots + "/" + name + ".png").size(), QSize(1280, 800)) << name;
}

} // namespace
