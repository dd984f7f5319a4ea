// Scratch environment of the server tests: the database test environment
// (own folder, settings file, SQLite profile) with the schema created, the
// settings published as the process-wide settings, and every service-log
// line captured in place of syslog.
#pragma once

#include "data/svsdatabase.h"
#include "foundation/datafolder.h"
#include "foundation/servercontext.h"
#include "platform/service.h"
#include "tests/data/databasetestenv.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <mutex>

namespace QvTest {

/** Collects the lines written to the service log, from any thread. */
class TServiceLogCapture
{
public:
    TServiceLogCapture()
    {
        m_previous = Quorvel::Platform::TServiceBase::InstallLogSink([this](const QString &text, int type) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_lines << QStringLiteral("%1 %2").arg(type).arg(text);
        });
    }
    ~TServiceLogCapture() { Quorvel::Platform::TServiceBase::InstallLogSink(m_previous); }

    /** Every line so far as "<type> <text>". */
    QStringList Lines() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lines;
    }
    /** How many lines contain text. */
    int Count(const QString &text) const { return Lines().filter(text).size(); }

private:
    mutable std::mutex m_mutex;
    QStringList m_lines;
    Quorvel::Platform::TServiceBase::TLogSink m_previous;
};

class TServerTestEnv : public TDatabaseTestEnv
{
public:
    TServerTestEnv()
    {
        Settings()->SetDb(Profile());
        Quorvel::Database::TQVSDatabase db(Settings(), Profile());
        EXPECT_TRUE(db.Initialise(true).IsOk());
        Quorvel::Server::SetServerSettings(Settings());
    }
    ~TServerTestEnv() { Quorvel::Server::SetServerSettings(nullptr); }

    /** A fresh connection to the test database. */
    std::unique_ptr<Quorvel::Database::TQVSDatabase> Connect() const
    {
        return std::make_unique<Quorvel::Database::TQVSDatabase>(Settings(), Profile());
    }

    /** Writes the settings out and copies them to where the server program
     *  looks for its settings file (under this test's PROGRAMDATA). */
    void PublishSettingsForProgram() const
    {
        Settings()->sync();
        const QString target = Quorvel::GetSettingsFilePath();
        QFile::remove(target);
        QDir().mkpath(QFileInfo(target).absolutePath());
        EXPECT_TRUE(QFile::copy(Settings()->fileName(), target)) << target.toStdString();
    }

    TServiceLogCapture log;
};

} // namespace QvTest
