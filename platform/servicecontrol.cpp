/*
 * Chooses how a service is controlled on this machine: CreateServiceControl asks
 * DefaultServiceBackend for a name, fills the matching options and hands the caller a systemd or
 * supervisor object to own. The environment is read afresh on each call. Two independent helpers
 * check a program path and run a command, the latter blocking the calling thread; both report
 * failure through the return value.
 */
#include "platform/servicecontrol.h"

#include "platform/servicecontrolsupervisor.h"
#include "platform/servicecontrolsystemd.h"
#include "platform/dataprotection.h"

#include <QFileInfo>
#include <QProcess>

#include <sys/stat.h>
#include <unistd.h>

namespace Quorvel {
namespace Platform {

TServiceControl::~TServiceControl() = default;

QString CheckExecutablePath(const QString &path)
{
    if (path.isEmpty())
        return QStringLiteral("No program path given.");
    // Checked before any message quotes the path, so a line break in it never reaches the returned
    // text.
    for (const QChar c : path) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            return QStringLiteral("The program path contains a control character.");
    }
    if (!path.startsWith(QLatin1Char('/')))
        return QStringLiteral("The program path is not absolute: %1").arg(path);
    struct stat st;
    const QByteArray native = QFile::encodeName(path);
    // stat follows links, so a link to a regular program passes.
    if (::stat(native.constData(), &st) != 0)
        return QStringLiteral("The program does not exist: %1").arg(path);
    if (!S_ISREG(st.st_mode))
        return QStringLiteral("The program path is not a regular file: %1").arg(path);
    if ((st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0 || ::access(native.constData(), X_OK) != 0)
        return QStringLiteral("The program is not executable: %1").arg(path);
    return QString();
}

int RunCommand(const QString &program, const QStringList &arguments, int timeoutMs,
               QByteArray *output)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.setProgram(program);
    process.setArguments(arguments);
    process.start(QIODevice::ReadOnly);
    // The limit applies to starting and finishing separately: with 5000 ms a call may take about
    // 10 s, plus up to 1 s after the kill.
    if (!process.waitForStarted(timeoutMs))
        return -1;
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished(1000);
        return -1;
    }
    if (output)
        *output = process.readAll();
    // A crash also gives -1, but output has been filled by then.
    if (process.exitStatus() != QProcess::NormalExit)
        return -1;
    return process.exitCode();
}

QString DefaultServiceBackend()
{
    const QByteArray chosen = qgetenv("QVS_SERVICE_BACKEND");
    // Any other value, such as "Systemd" with a capital, is ignored and the machine is probed
    // instead.
    if (chosen == "systemd" || chosen == "supervisor")
        return QString::fromLatin1(chosen);
    // sd_booted(): systemd runs the machine exactly when this folder exists.
    return QFileInfo(QStringLiteral("/run/systemd/system")).isDir() ? QStringLiteral("systemd")
                                                                    : QStringLiteral("supervisor");
}

std::unique_ptr<TServiceControl> CreateServiceControl(const QString &serviceName)
{
    if (DefaultServiceBackend() == QLatin1String("systemd")) {
        TSystemdOptions options;
        options.keyFilePath = DefaultMachineKeyFilePath();
        const QByteArray programData = qgetenv("PROGRAMDATA");
        options.dataFolderPath = programData.isEmpty()
                                     ? QStringLiteral("/var/lib/QuorvelServer")
                                     : QFile::decodeName(programData) + QStringLiteral("/QuorvelServer");
        // The same two variables shape the paths above, so those that are set are passed along as
        // NAME=value; PROGRAMDATA=/srv/data goes with the data folder /srv/data/QuorvelServer.
        for (const char *name : {"PROGRAMDATA", "QUORVEL_KEY_FILE"}) {
            const QByteArray value = qgetenv(name);
            if (!value.isEmpty())
                options.environment << QString::fromLatin1(name) + QLatin1Char('=') + QFile::decodeName(value);
        }
        return std::make_unique<TSystemdServiceControl>(serviceName, options);
    }
    TSupervisorOptions options;
    options.stateFolder = DefaultSupervisorStateFolder();
    return std::make_unique<TSupervisorServiceControl>(serviceName, options);
}

} // namespace Platform
} // namespace Quorvel
