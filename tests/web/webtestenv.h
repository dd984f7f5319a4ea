// Environment for the web server tests: a scratch settings file shared as
// the process-wide settings (as the server object does), the toolkit clock
// driven by a pump, the program's socket operations, and a way to run
// blocking clients on their own threads while this thread turns the event
// loop that accepts their connections.
#pragma once

#include <QByteArray>
#include <QTemporaryDir>

#include <future>
#include <memory>

#include "data/svsdatabase.h"
#include "foundation/qtnetops.h"
#include "foundation/servercontext.h"
#include "foundation/settings.h"
#include "tests/support/tickpump.h"
#include "tests/support/waituntil.h"

namespace QvTest {

// The body of a chunked reply; ok only when its last chunk arrived.
inline QByteArray Dechunk(const QByteArray &raw, bool *ok)
{
    *ok = false;
    int at = raw.indexOf("\r\n\r\n");
    if (at < 0)
        return {};
    at += 4;
    QByteArray body;
    for (;;) {
        const int eol = raw.indexOf("\r\n", at);
        if (eol < 0)
            return body;
        bool sized = false;
        const int size = raw.mid(at, eol - at).toInt(&sized, 16);
        if (!sized || raw.size() < eol + 2 + size + 2)
            return body;
        if (size == 0) {
            *ok = raw.mid(eol, 4) == "\r\n\r\n" && raw.size() == eol + 4;
            return body;
        }
        body += raw.mid(eol + 2, size);
        at = eol + 2 + size + 2;
    }
}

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
     *  until it has returned (at most timeoutMs, then waits for it without
     *  turning the loop). The web server's waiting and held connections live
     *  on this loop: a client still reading when it stops waits in vain, so
     *  the default is the hang bound, never a guess at the machine's speed. */
    template <typename F>
    auto RunClient(F work, int timeoutMs = QvTest::kHangMs) -> decltype(work())
    {
        auto future = std::async(std::launch::async, work);
        EXPECT_TRUE(QvTest::WaitUntil([&] {
            return future.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready;
        }, timeoutMs)) << "the client still ran after " << timeoutMs << " ms";
        return future.get();
    }

    /** A new log database with one device and `rows` short log rows (row i:
     *  record number and result i); the error text, empty when done. */
    QString MakeShortLogRows(int rows)
    {
        Quorvel::Database::TQVSDatabase database(settings, settings->GetDb());
        if (!database.Initialise(true).IsOk())
            return QStringLiteral("the database cannot be made");
        auto made = database.GetBackend()->Exec(
            QStringLiteral("INSERT INTO Devices (DevicesID, serial, connected, State) VALUES (1, '1', 0, 0)"));
        if (made.IsOk())
            made = database.GetBackend()->Exec(
                QStringLiteral("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < %1) "
                               "INSERT INTO DeviceLogs (DevicesID, recordNo, date, time, serial, type, outcome, "
                               "result, offsetFromUTC) SELECT 1, i, '2024-03-05', '03:04:05', '1', 'N', 'O', i, "
                               "0 FROM n")
                    .arg(rows));
        return made.IsOk() ? QString() : made.GetErrorText();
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
