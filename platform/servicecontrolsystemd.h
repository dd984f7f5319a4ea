// Service control through systemd: a unit file for the server program,
// systemctl for state, start and stop, and the service account whose group
// shares the machine key and the data folder with the administrators.
//
// The unit runs the server in the foreground ("-e") as the dedicated system
// account, restarts it on failure and lets it bind ports below 1024. The
// unit is written atomically and only from a checked path. The account is
// made here (its gid is needed, and tests see the calls); the data folder and
// the machine key are prepared by quorvel-prepare-service, the script the
// install runs too, so the preparation is written once. Every systemctl,
// account and script call goes through the command runner with an argument
// list and a time limit; tests pass their own runner, root folder and group
// lookup so that nothing touches the machine.
#pragma once

#include "platform/servicecontrol.h"

#include <sys/types.h>

namespace Quorvel {
namespace Platform {

struct TSystemdOptions
{
    /** Folder the unit file is written to. */
    QString unitFolder = QStringLiteral("/etc/systemd/system");
    /** Account and group the server runs as. */
    QString account = QStringLiteral("quorvel");
    /** The machine key: made when missing, then 0640 root:<account>; a link
     *  there, or a key that is not 32 bytes, is refused. Empty leaves it
     *  alone. */
    QString keyFilePath;
    /** The data folder: made when missing, then group <account>, 02770.
     *  Empty leaves it alone. */
    QString dataFolderPath;
    /** The service preparation that makes the two above
     *  (programs/server/quorvel-prepare-service.sh, the one the install runs
     *  too); empty: quorvel-prepare-service beside the program installed.
     *  It must be owned by root or this account and writable by no other,
     *  as must every folder from it up to "/"; it is checked and run
     *  through one descriptor. */
    QString prepareScript;
    /** Environment the unit passes to the server (NAME=value each), so that
     *  it finds the same settings and key as the controller. */
    QStringList environment;
    /** Programs, by absolute path. */
    QString systemctl = QStringLiteral("/bin/systemctl");
    QString groupadd = QStringLiteral("/usr/sbin/groupadd");
    QString useradd = QStringLiteral("/usr/sbin/useradd");
    /** Limit of each call; start and stop have their own, and so has the
     *  preparation, which walks every folder on its way one name at a time
     *  and may make the account. */
    int callTimeoutMs = 10000;
    int startStopTimeoutMs = 30000;
    int prepareTimeoutMs = 60000;
    TCommandRunner runner = RunCommand;
    /** Group id of a group name; false when there is no such group. */
    std::function<bool(const QString &name, gid_t *gid)> lookupGroup;
    /** Whether a user of that name exists. */
    std::function<bool(const QString &name)> lookupUser;
};

/** The text of the unit file for the server program at executablePath.
 *  The caller has checked the path (CheckExecutablePath); it is quoted and
 *  escaped for systemd here. */
QString MakeSystemdUnitText(const QString &executablePath, const TSystemdOptions &options);

/** Quotes one word of a systemd command line or Environment= value: the
 *  text in double quotes with "\" and "\"" escaped and "%" doubled
 *  (specifiers). "$" stays as it is: systemd expands no variable in a
 *  program's path or in Environment=, so a doubled one would stay doubled. */
QString QuoteSystemdWord(const QString &word);

/** Whether systemd takes path as a unit's program: it refuses one holding a
 *  quote or a backslash, however escaped. */
bool IsSystemdProgramPath(const QString &path);

class TSystemdServiceControl : public TServiceControl
{
public:
    TSystemdServiceControl(const QString &serviceName, TSystemdOptions options);

    QString ServiceName() const override { return m_name; }
    QString UnitName() const { return m_name + QStringLiteral(".service"); }
    QString UnitFilePath() const;

    bool IsInstalled() override;
    bool IsRunning() override;
    bool Start() override;
    bool Stop() override;
    bool Install(const QString &executablePath) override;
    bool Uninstall() override;

private:
    int Systemctl(const QStringList &arguments, int timeoutMs, QByteArray *output = nullptr);
    bool EnsureAccount(gid_t *gid);
    QString PrepareScriptFor(const QString &executablePath) const;
    /** Runs the service preparation for the folders and the key (the
     *  account is made by EnsureAccount before). */
    bool ShareWithGroup(const QString &executablePath, gid_t gid);

    QString m_name;
    TSystemdOptions m_options;
};

} // namespace Platform
} // namespace Quorvel
