// Device sessions against the simulated device over real connections, plain
// and TLS: identification with and without auto-add, the shared-key check,
// a second connection of the same device, a peer too slow to identify
// itself, the device stored offline when its connection ends, and many
// sessions sharing a few database connections.
#include "data/readpool.h"
#include "server/devicecomms.h"
#include "server/devicemanager.h"
#include "server/deviceserver.h"
#include "server/ethernetserver.h"
#include "server/serverlogger.h"
#include "tests/server/sessiontestbase.h"
#include "tests/server/servertestenv.h"
#include "tests/support/simdeviceprocess.h"
#include "tests/support/testcerts.h"
#include "tests/support/testsupport.h"
#include "tests/support/waituntil.h"

#include <QDir>
#include <QFileInfo>
#include <QTest>

#include <gtest/gtest.h>

using namespace Quorvel::Server;
using Quorvel::Database::TReadConnectionPool;

namespace {

// Descriptors this process holds open on the file.
int DescriptorsOn(const QString &file)
{
    const QString target = QFileInfo(file).canonicalFilePath();
    int count = 0;
    for (const QFileInfo &fd : QDir(QStringLiteral("/proc/self/fd")).entryInfoList(QDir::System | QDir::Files)) {
        if (fd.symLinkTarget() == target)
            ++count;
    }
    return count;
}

class DeviceSessionTest : public QvTest::TSessionTestBase
{
protected:
    DeviceSessionTest() { sessions.timings.unauthorisedCloseDelayMs = 200; }

    void StartDevices(QStringList extra = {})
    {
        QStringList args{"--connect", QStringLiteral("localhost:%1").arg(port), "--reconnect-ms", "600000"};
        ASSERT_TRUE(sim.Start(args + extra)) << sim.Error().toStdString();
    }
    bool WaitClients(int n)
    {
        return QvTest::WaitUntil([&] { return server->GetClientCount() == n; }, kWaitMs);
    }

};

TEST_F(DeviceSessionTest, UnknownDeviceIsAddedOnTheDefaultLocationAndGoesOnline)
{
    StartServer();
    StartDevices({"--count", "1", "--serial", "10000001"});
    EXPECT_TRUE(WaitDb("SELECT count(*) FROM DeviceConfigs C JOIN Devices D ON D.DevicesID = C.DevicesID "
                       "JOIN Location L ON L.LocationID = C.LocationID "
                       "WHERE D.serial = '10000001' AND L.DefaultConfig = 1",
                       "1"));
    ASSERT_TRUE(WaitDb("SELECT state FROM Devices WHERE serial = '10000001'", "1"));
    EXPECT_TRUE(QvTest::WaitUntil([] { return GetDeviceManager()->GetConnectedDeviceCount() == 1; }, kWaitMs));
    // No key is configured: the device is never asked for one.
    EXPECT_TRUE(sim.Requests().filter("getServerKey").isEmpty()) << sim.Requests().join(" ").toStdString();

    sim.Ok("drop all");
    EXPECT_TRUE(WaitDb("SELECT state FROM Devices WHERE serial = '10000001'", "0"));
    EXPECT_TRUE(WaitClients(0));
}

TEST_F(DeviceSessionTest, UnknownDeviceWithAutoAddOffIsDisconnectedAndNothingStored)
{
    env.Settings()->SetDevicesAutoAdd(false);
    StartServer();
    StartDevices({"--count", "1", "--serial", "10000001"});
    ASSERT_TRUE(QvTest::WaitUntil([&] { return sim.Ok("state #0").contains("connections=1"); }, kWaitMs));
    ASSERT_TRUE(QvTest::WaitUntil([&] { return sim.Ok("state #0").contains("connected=0"); }, kWaitMs))
        << sim.Ok("state #0").toStdString();
    EXPECT_EQ(Db("SELECT count(*) FROM Devices"), "0");
    EXPECT_EQ(Db("SELECT count(*) FROM DeviceConfigs"), "0");
}

TEST_F(DeviceSessionTest, InvalidSerialsAreDisconnectedWithNothingWrittenOrLogged)
{
    const QStringList invalid{"100000001", "1234567A", "1234567", QString(300, QLatin1Char('1'))};
    QStringList args{"--connect", QStringLiteral("localhost:%1").arg(port), "--reconnect-ms", "200",
                     "--count", QString::number(invalid.size() + 1), "--serial", "10000001"};
    ASSERT_TRUE(sim.Start(args)) << sim.Error().toStdString();
    for (int i = 0; i < invalid.size(); ++i)
        sim.Ok(QStringLiteral("set #%1 serial=%2").arg(i).arg(invalid[i]));
    const QString valid = QStringLiteral("%1").arg(10000001 + invalid.size());
    StartServer();

    ASSERT_TRUE(WaitDb(QStringLiteral("SELECT state FROM Devices WHERE serial = '%1'").arg(valid), "1"));
    for (int i = 0; i < invalid.size(); ++i) {
        // Each bad peer has been read and disconnected more than once.
        EXPECT_TRUE(QvTest::WaitUntil([&] {
            const QString state = sim.Ok(QStringLiteral("state #%1").arg(i));
            return state.section("connections=", 1).section(' ', 0, 0).toInt() >= 3 && state.contains("connected=0");
        }, kWaitMs)) << sim.Ok(QStringLiteral("state #%1").arg(i)).toStdString();
    }
    // The valid device's row is written first, then its configuration, and
    // only then is it counted connected.
    EXPECT_TRUE(QvTest::WaitUntil([&] { return GetDeviceManager()->GetConnectedDeviceCount() == 1; }, kWaitMs));
    EXPECT_EQ(Db("SELECT group_concat(serial) FROM Devices"), valid.toStdString());
    EXPECT_EQ(Db("SELECT count(*) FROM DeviceConfigs"), "1");
    for (const QString &line : env.log.Lines()) {
        for (const QString &bad : invalid)
            EXPECT_FALSE(line.contains(bad.left(20))) << line.toStdString();
    }
}

TEST_F(DeviceSessionTest, WrongSharedKeyIsLoggedWithTheSerialAndDisconnected)
{
    env.Settings()->SetDeviceServerSharedKey("s3cret-key");
    StartServer();
    StartDevices({"--count", "2", "--serial", "10000001"});
    sim.Ok("set #0 serverkey=s3cret-key");
    sim.Ok("set #1 serverkey=other-key");
    ASSERT_TRUE(WaitDb("SELECT state FROM Devices WHERE serial = '10000001'", "1"));
    ASSERT_TRUE(QvTest::WaitUntil([&] { return env.log.Count("Unauthorised access") == 1; }, kWaitMs));
    EXPECT_EQ(env.log.Lines().filter("Unauthorised").first(),
              "3 10000002: Unauthorised access; invalid shared key.");
    EXPECT_TRUE(QvTest::WaitUntil([&] { return sim.Ok("state #1").contains("connected=0"); }, kWaitMs));
    EXPECT_EQ(Db("SELECT count(*) FROM Devices WHERE serial = '10000002'"), "0");
    for (const QString &line : env.log.Lines())
        EXPECT_FALSE(line.contains("s3cret") || line.contains("other-key")) << line.toStdString();
}

TEST_F(DeviceSessionTest, SecondConnectionOfADeviceTakesOverWithoutMarkingItOffline)
{
    StartServer();
    StartDevices({"--count", "1", "--serial", "10000001"});
    ASSERT_TRUE(WaitDb("SELECT state FROM Devices WHERE serial = '10000001'", "1"));
    QvTest::TSimDeviceProcess second;
    ASSERT_TRUE(second.Start({"--connect", QStringLiteral("localhost:%1").arg(port), "--count", "1",
                              "--serial", "10000001", "--reconnect-ms", "600000"}));
    // The first connection is closed, the second stays and keeps the device online.
    ASSERT_TRUE(QvTest::WaitUntil([&] { return sim.Ok("state #0").contains("connected=0"); }, kWaitMs));
    QvTest::HoldStill(1000);
    EXPECT_TRUE(second.Ok("state #0").contains("connected=1"));
    EXPECT_EQ(Db("SELECT state FROM Devices WHERE serial = '10000001'"), "1");
    EXPECT_EQ(GetDeviceManager()->GetConnectedDeviceCount(), 1);
}

TEST_F(DeviceSessionTest, PeerThatDoesNotIdentifyInTimeIsDisconnected)
{
    sessions.timings.identificationLimitMs = 1500;
    StartServer();
    QStringList args{"--connect", QStringLiteral("localhost:%1").arg(port), "--reconnect-ms", "200",
                     "--count", "1", "--serial", "10000001"};
    ASSERT_TRUE(sim.Start(args)) << sim.Error().toStdString();
    ASSERT_TRUE(WaitDb("SELECT state FROM Devices WHERE serial = '10000001'", "1"));
    // One byte a second keeps every reply alive for far longer than the
    // limit (a reply may take up to a minute); the server must still let go
    // of each connection at the limit, so the device reconnects again and
    // again and never comes back online.
    sim.Ok("set #0 fault=trickle:1000");
    sim.Ok("drop #0");
    ASSERT_TRUE(QvTest::WaitUntil([&] { return sim.Ok("state #0").contains("connections=4"); }, 4 * kWaitMs))
        << sim.Ok("state #0").toStdString();
    sim.Ok("set #0 reconnect=off");
    EXPECT_TRUE(WaitClients(0));
    EXPECT_EQ(Db("SELECT state FROM Devices WHERE serial = '10000001'"), "0");
}

TEST_F(DeviceSessionTest, TlsDeviceIdentifiesOverTheEncryptedPort)
{
    const QvTest::TestCertificate cert = QvTest::MakeTestCertificate(env.Path("tls"));
    ASSERT_FALSE(cert.keyPath.isEmpty());
    StartServer(true, cert);
    StartDevices({"--count", "1", "--serial", "10000007", "--tls", "--ca", cert.certificatePath});
    ASSERT_TRUE(WaitDb("SELECT state FROM Devices WHERE serial = '10000007'", "1"));
}

// Sessions read through the connections they all share: seven more devices
// connecting open no database connection beyond the pool's, and each is
// identified and has its test log stored once.
TEST_F(DeviceSessionTest, ConnectedDevicesShareTheReadConnectionsAndEachStoresItsLogOnce)
{
    sessions.timings.defaultStepPeriodMs = 300;
    StartServer();
    StartDevices({"--count", "1", "--serial", "10000001"});
    sim.Ok("log #0 add 12");
    ASSERT_TRUE(WaitDb("SELECT count(*) FROM DeviceLogs", "12"));
    const std::shared_ptr<Quorvel::Database::TReadConnectionPool> pool = sessions.reads;
    const QString file = env.Settings()->GetDb().GetDatabaseName();
    const int openBefore = pool->GetOpenCount();
    const int descriptorsBefore = DescriptorsOn(file);
    ASSERT_GT(descriptorsBefore, 0) << file.toStdString();

    sim.Ok("add 7 serial=10000002");
    for (int i = 1; i <= 7; ++i)
        sim.Ok(QStringLiteral("log #%1 add 12").arg(i));
    ASSERT_TRUE(WaitDb("SELECT count(*) FROM Devices WHERE state = 1", "8"));
    ASSERT_TRUE(WaitDb("SELECT count(*) FROM DeviceLogs", "96"));
    EXPECT_EQ(Db("SELECT count(*) FROM (SELECT DISTINCT serial, recordNo FROM DeviceLogs)"), "96");
    EXPECT_EQ(GetDeviceManager()->GetConnectedDeviceCount(), 8);
    EXPECT_LE(pool->GetOpenCount(), pool->GetCapacity());
    EXPECT_LE(DescriptorsOn(file) - descriptorsBefore, pool->GetCapacity() - openBefore);
}

} // namespace
