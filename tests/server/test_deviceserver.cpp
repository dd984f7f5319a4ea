// TDeviceServer: connection threads for every accepted device, the TLS
// handshake limit, and a shutdown that closes every connection and returns
// only when every thread has gone.
#include "server/deviceserver.h"
#include "server/ethernetserver.h"
#include "tests/server/servertestenv.h"
#include "tests/support/testcerts.h"
#include "tests/support/testsupport.h"
#include "tests/support/waituntil.h"

#include <QSslSocket>
#include <QTcpSocket>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

using Quorvel::Server::TDeviceServer;

namespace {

constexpr int kWaitMs = 20000;

TEST(DeviceServer, ShutdownClosesEveryConnectionAndWaitsForItsThread)
{
    QvTest::TServerTestEnv env;
    auto server = std::make_unique<TDeviceServer>(0, nullptr, false, QString(), QString());
    ASSERT_TRUE(server->Start());
    const quint16 port = server->GetServer()->serverPort();
    std::vector<std::unique_ptr<QTcpSocket>> devices;
    for (int i = 0; i < 10; ++i) {
        devices.push_back(std::make_unique<QTcpSocket>());
        devices.back()->connectToHost(QHostAddress::LocalHost, port);
    }
    ASSERT_TRUE(QvTest::WaitUntil([&] { return server->GetClientCount() == 10; }, kWaitMs));

    server.reset(); // returns only once every thread has left
    for (auto &device : devices) {
        EXPECT_TRUE(QvTest::WaitUntil([&] { return device->state() == QAbstractSocket::UnconnectedState; },
                                    kWaitMs));
    }
    QTcpSocket late;
    late.connectToHost(QHostAddress::LocalHost, port);
    EXPECT_FALSE(late.waitForConnected(2000)); // the port is closed
}

TEST(DeviceServer, ConnectionThreadEndsWhenTheDeviceHangsUp)
{
    QvTest::TServerTestEnv env;
    TDeviceServer server(0, nullptr, false, QString(), QString());
    ASSERT_TRUE(server.Start());
    const quint16 port = server.GetServer()->serverPort();
    {
        QTcpSocket device;
        device.connectToHost(QHostAddress::LocalHost, port);
        ASSERT_TRUE(QvTest::WaitUntil([&] { return server.GetClientCount() == 1; }, kWaitMs));
    }
    EXPECT_TRUE(QvTest::WaitUntil([&] { return server.GetClientCount() == 0; }, kWaitMs));
}

TEST(DeviceServer, TlsClientThatNeverHandshakesIsClosedAtTheLimit)
{
    QvTest::TServerTestEnv env;
    const QvTest::TestCertificate cert = QvTest::MakeTestCertificate(env.Path("tls"));
    ASSERT_FALSE(cert.keyPath.isEmpty());
    TDeviceServer server(0, nullptr, true, cert.keyPath, cert.certificatePath);
    server.SetHandshakeTimeout(2000);
    ASSERT_TRUE(server.Start()) << server.GetServer()->GetErrors().join(", ").toStdString();
    const quint16 port = server.GetServer()->serverPort();

    QTcpSocket silent; // connects, never says a word
    silent.connectToHost(QHostAddress::LocalHost, port);
    ASSERT_TRUE(silent.waitForConnected(kWaitMs));
    EXPECT_TRUE(QvTest::WaitUntil([&] { return silent.state() == QAbstractSocket::UnconnectedState; }, kWaitMs));
    EXPECT_TRUE(QvTest::WaitUntil([&] { return server.GetClientCount() == 0; }, kWaitMs));

    QSslSocket device; // a TLS client completes the handshake and stays
    device.setPeerVerifyMode(QSslSocket::VerifyPeer);
    QSslConfiguration deviceTls = device.sslConfiguration();
    deviceTls.setCaCertificates({server.GetServer()->GetCertificate()});
    device.setSslConfiguration(deviceTls);
    device.connectToHostEncrypted(QStringLiteral("localhost"), port);
    // (wait with events running: the listener accepts on this thread)
    EXPECT_TRUE(QvTest::WaitUntil([&] { return device.isEncrypted(); }, kWaitMs))
        << device.errorString().toStdString();
    QvTest::HoldStill(2500); // past the handshake limit
    EXPECT_EQ(device.state(), QAbstractSocket::ConnectedState);
}

} // namespace
