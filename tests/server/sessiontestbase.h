// Base of the tests that run device sessions in this process: the scratch
// server environment, a device listener on a reserved port with the event
// logger and the device manager in the process-wide context, the simulated
// device as a child process, and reading the test database.
#pragma once

#include "server/devicecomms.h"
#include "server/devicemanager.h"
#include "server/deviceserver.h"
#include "server/ethernetserver.h"
#include "server/logpass.h"
#include "server/serverlogger.h"
#include "tests/server/servertestenv.h"
#include "tests/support/ports.h"
#include "tests/support/simdeviceprocess.h"
#include "tests/support/testcerts.h"
#include "tests/support/testsupport.h"
#include "tests/support/waituntil.h"

#include <QTest>

#include <gtest/gtest.h>

namespace QvTest {

class TSessionTestBase : public ::testing::Test
{
protected:
    static constexpr int kWaitMs = 60000;

    TSessionTestBase() { env.Settings()->SetDevicePort(port); }
    ~TSessionTestBase() override
    {
        sim.Stop();
        server.reset();
        Quorvel::Server::DeleteServerContext();
    }

    /** Starts the listener with a logger that e-mails nothing, a device
     *  manager on the given clocks and the given notification manager (none:
     *  every alert is refused). */
    void StartServer(bool tls = false, const TestCertificate &cert = {},
                     Quorvel::Server::TDeviceManager::TClocks clocks = {},
                     std::shared_ptr<Quorvel::Server::TNotificationManager> notifications = nullptr)
    {
        using namespace Quorvel::Server;
        Quorvel::TServerEventEmailConfig noMail;
        noMail.eventLevel = 0;
        CreateServerContext(std::move(notifications), std::make_shared<TServerLogger>(env.Profile(), noMail),
                            std::make_shared<TDeviceManager>(env.Profile(), std::move(clocks)));
        server = std::make_unique<TDeviceServer>(port, nullptr, tls, cert.keyPath, cert.certificatePath);
        // The sessions share read connections, photo failures and the log
        // pass's ledger as the server's do.
        if (!sessions.reads)
            sessions.reads = std::make_shared<Quorvel::Database::TReadConnectionPool>(env.Settings(), env.Profile());
        if (!sessions.photoFailures)
            sessions.photoFailures = std::make_shared<Quorvel::TCommsAPI::TPhotoFailures>();
        if (!sessions.ledger)
            sessions.ledger = std::make_shared<TLogPassLedger>();
        server->SetSessionSetup(sessions);
        ASSERT_TRUE(server->Start()) << server->GetServer()->GetErrors().join(", ").toStdString();
    }

    /** The single value of a one-row SELECT on the test database. */
    std::string Db(const QString &sql)
    {
        auto db = env.Connect();
        return Value(*db->GetBackend(), sql);
    }
    bool WaitDb(const QString &sql, const std::string &expected)
    {
        return QvTest::WaitUntil([&] { return Db(sql) == expected; }, kWaitMs);
    }

    TServerTestEnv env;
    // The simulated devices are told the port before the listener opens it
    // and reconnect to it, so it is held for the whole test.
    TReservedPort reservedPort;
    quint16 port = reservedPort.Port();
    /** What the sessions are made with; set before StartServer. */
    Quorvel::Server::TDeviceComms::TSetup sessions;
    std::unique_ptr<Quorvel::Server::TDeviceServer> server;
    TSimDeviceProcess sim;
};

} // namespace QvTest
