// Environment for the web server tests: a scratch settings file shared as
// the process-wide settings (as the server object does), the toolkit clock
// driven by a pump, the program's socket operations, and a way to run
// blocking clients on their own threads while this thread turns the event
// loop that accepts their connections.
#pragma once

#include <QTemporaryDir>

#include <future>
#include <memory>

#include "foundation/qtnetops.h"
#include "foundation/servercontext.h"
#include "foundation/settings.h"
#include "tests/support/tickpump.h"
#include "tests/support/waituntil.h"

namespace QvTest {

class TWebTestEnv
{
public:
    TWebTestEnv()
    {
        Quorvel::InstallQtNetOps();
        settings = std::make_shared<Quorvel::Server::TQVSSettings>(dir.filePath(QStringLiteral("QuorvelServer.ini")));
        Quorvel::Database::TQKSQLSettings profile;
        profile.SetType(Quorvel::Database::TQKSQLSettings::SQLite);
        profile.SetConnectionName(QStringLiteral("Default"));
        profile.SetDatabaseName(dir.filePath(QStringLiteral("qvs.db")));
        settings->SetDb(profile);
        Quorvel::Server::SetServerSettings(settings);
    }
    ~TWebTestEnv() { Quorvel::Server::SetServerSettings(nullptr); }

    /** Runs work on a thread of its own and turns this thread's event loop
     *  until it has returned (at most timeoutMs). */
    template <typename F>
    auto RunClient(F work, int timeoutMs = 60000) -> decltype(work())
    {
        auto future = std::async(std::launch::async, work);
        QvTest::WaitUntil([&] {
            return future.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready;
        }, timeoutMs);
        return future.get();
    }

    void EnableAuthentication(const QList<Quorvel::TWebUser> &users)
    {
        settings->SetWebAuthAuthenticate(true);
        settings->SetWebAuthUsers(users);
    }

    QTemporaryDir dir;
    std::shared_ptr<Quorvel::Server::TQVSSettings> settings;
    TTickPump pump;
};

} // namespace QvTest
