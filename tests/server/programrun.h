// The server program started as a child process on a test's scratch
// environment and reserved ports, and the HTTP alert configuration the
// alert tests give its devices.
#pragma once

#include "data/svsdatabase.h"
#include "tests/server/serverprocess.h"
#include "tests/server/servertestenv.h"
#include "tests/support/ports.h"
#include "tests/support/testsupport.h"

#include <memory>
#include <string>

namespace QvTest {

// A scratch environment on reserved ports, and the program started on it.
struct TProgramRun
{
    TServerTestEnv env;
    const TReservedPort reservedDevicePort;
    const TReservedPort reservedWebPort;
    const quint16 devicePort = reservedDevicePort.Port();
    const quint16 webPort = reservedWebPort.Port();
    std::unique_ptr<TServerProcess> program;

    /** Publishes the settings (with the ports) and starts the program; true
     *  once its process runs. */
    bool Launch()
    {
        env.Settings()->SetDevicePort(devicePort);
        env.Settings()->SetWebServerPort(webPort);
        env.PublishSettingsForProgram();
        program = std::make_unique<TServerProcess>();
        return program->Started();
    }
    /** Launch, then true once the program has logged "Server Started". */
    bool Start() { return Launch() && program->WaitForLog("Server Started"); }
    std::string Log() const { return program ? program->Log().toStdString() : std::string(); }
};

// An HTTP alert to the receiver for every over-limit test (0.080 g/210L and
// above) of the default location's devices; its body names the test.
inline void AddHttpAlert(Quorvel::Database::TQKSQLBase &b, quint16 receiverPort)
{
    RunSql(b, "INSERT INTO NotificationConfig (name, url, method, headers, message, resultLimit, alwaysSend) "
              "VALUES ('hook', ?, 'POST', 'Content-Type: text/plain', "
              "'serial={{DeviceSerial}} t={{DTSecondsSinceEpochUTC}}', '0.080 g/210L', 0)",
           {QStringLiteral("http://127.0.0.1:%1/alert").arg(receiverPort)});
    RunSql(b, "UPDATE Location SET NotificationConfigID = (SELECT max(NotificationConfigID) "
              "FROM NotificationConfig) WHERE DefaultConfig = 1");
}

} // namespace QvTest
