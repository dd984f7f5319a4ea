// The built-in web client in a real browser (Debian's chromium through
// python3-selenium) against the server program with simulated devices: the
// Devices page and the status badge follow two devices that connect, one that
// leaves, and the server stopping. Screenshots at 1280x800 go to
// <build>/screenshots/web (live-*.png).
#include "tests/server/serverprocess.h"
#include "tests/server/servertestenv.h"
#include "tests/support/simdeviceprocess.h"
#include "tests/support/testsupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <memory>

namespace {

TEST(WebClientLive, DevicesPageAndBadgeFollowSimulatedDevicesAndTheServer)
{
    QvTest::TServerTestEnv env;
    const quint16 devicePort = QvTest::FreeTcpPort();
    const quint16 webPort = QvTest::FreeTcpPort();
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
    QProcess browser;
    browser.setProcessChannelMode(QProcess::MergedChannels);
    browser.start("/usr/bin/python3", {QStringLiteral(QV_SOURCE_ROOT "/tests/web/browser/client_check.py"),
                                       QStringLiteral("http://127.0.0.1:%1").arg(webPort), shots, handshake.path(),
                                       QStringLiteral("live")});
    ASSERT_TRUE(browser.waitForStarted(10000));
    QElapsedTimer t;
    t.start();
    while (browser.state() != QProcess::NotRunning && t.elapsed() < 300000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        browser.waitForFinished(5);
        if (QFile::exists(handshake.filePath("stop-device")) && !QFile::exists(handshake.filePath("stop-device.done"))) {
            first.reset(); // the device's connection closes with its program
            QvTest::WriteFileBytes(handshake.filePath("stop-device.done"), "");
        }
        if (QFile::exists(handshake.filePath("stop")) && !QFile::exists(handshake.filePath("stop.done"))) {
            program->Signal(SIGTERM);
            EXPECT_EQ(program->WaitForExit(), 0) << program->Log().toStdString();
            QvTest::WriteFileBytes(handshake.filePath("stop.done"), "");
        }
    }
    if (browser.state() != QProcess::NotRunning) {
        browser.kill();
        browser.waitForFinished(5000);
    }
    const QByteArray output = browser.readAll();
    EXPECT_EQ(browser.exitCode(), 0) << output.constData() << program->Log().toStdString();
    EXPECT_TRUE(output.contains("all passed")) << output.constData();
    for (const char *name : {"live-devices-online", "live-devices-one-offline", "live-server-stopped"})
        EXPECT_EQ(QImage(shots + "/" + name + ".png").size(), QSize(1280, 800)) << name;
}

} // namespace
