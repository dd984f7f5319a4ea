/*
 * Installs a server program as a systemd unit and drives it through systemctl. Install first runs
 * checks that change nothing, then makes the account, has the preparation script share the key and
 * data folder with its group, writes the unit and has systemd load and enable it. It does not
 * start the service. Installed and running are asked of systemctl on each query rather than
 * remembered. The runner and the account lookups come from the options, so they can be replaced.
 */
#include "platform/servicecontrolsystemd.h"


#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QRegularExpression>
#include <QSaveFile>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/trustedpath.h"

namespace Quorvel {
namespace Platform {

namespace {

bool SystemGroupId(const QString &name, gid_t *gid)
{
    const QByteArray n = name.toLocal8Bit();
    struct group entry;
    struct group *found = nullptr;
    char buffer[4096];
    if (::getgrnam_r(n.constData(), &entry, buffer, sizeof buffer, &found) != 0 || !found)
        return false;
    *gid = found->gr_gid;
    return true;
}

// The account goes into the unit text unquoted, so a space, newline or "%" must not get through: 1
// to 32 characters of a-z, 0-9, "_" and "-" pass, while "Quorvel" fails on its capital.
bool IsPlainName(const QString &name)
{
    if (name.isEmpty() || name.size() > 32)
        return false;
    for (const QChar c : name) {
        const ushort u = c.unicode();
        const bool ok = (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '_' || u == '-';
        if (!ok)
            return false;
    }
    return true;
}

bool SystemUserExists(const QString &name)
{
    const QByteArray n = name.toLocal8Bit();
    struct passwd entry;
    struct passwd *found = nullptr;
    char buffer[4096];
    return ::getpwnam_r(n.constData(), &entry, buffer, sizeof buffer, &found) == 0 && found;
}

} // namespace

// Works through the input once, so an added backslash or percent sign is not escaped again: 50%"a
// becomes "50%%\"a". Control characters pass unchanged, which is why Install tests the environment
// values for them beforehand.
QString QuoteSystemdWord(const QString &word)
{
    QString out;
    out.reserve(word.size() + 2);
    out += QLatin1Char('"');
    for (const QChar c : word) {
        switch (c.unicode()) {
        case '\\': out += QLatin1String("\\\\"); break;
        case '"': out += QLatin1String("\\\""); break;
        case '%': out += QLatin1String("%%"); break;
        default: out += c; // "$" too: neither the program nor Environment= expands it
        }
    }
    out += QLatin1Char('"');
    return out;
}

bool IsSystemdProgramPath(const QString &path)
{
    for (const QChar c : path) {
        if (c == QLatin1Char('"') || c == QLatin1Char('\'') || c == QLatin1Char('\\'))
            return false;
    }
    return true;
}

QString MakeSystemdUnitText(const QString &executablePath, const TSystemdOptions &options)
{
    // The template the install fills too (programs/server/QuorvelServer.service.in).
    static const QString kTemplate = QString::fromUtf8(
#include "platform/systemdunittemplate.inc"
    );
    QStringList environment;
    for (const QString &assignment : options.environment)
        environment << QLatin1String("Environment=") + QuoteSystemdWord(assignment);
    const QHash<QString, QString> values = {
        {QStringLiteral("QV_SERVER_EXEC_START"), QuoteSystemdWord(executablePath)},
        {QStringLiteral("QV_SERVICE_ENVIRONMENT"), environment.join(QLatin1Char('\n'))},
        {QStringLiteral("QV_SERVICE_ACCOUNT"), options.account},
    };
    // One pass, as configure_file does: a value is never read for names.
    static const QRegularExpression name(QStringLiteral("@([A-Z_]+)@"));
    QString t;
    int done = 0;
    // Copies the text between matches and puts each value in place of its name. In
    // "User=@QV_SERVICE_ACCOUNT@" the match runs from 5 up to 25, so "User=" is copied, the
    // account follows and done becomes 25. A name absent from values is replaced by nothing.
    for (auto it = name.globalMatch(kTemplate); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        t += kTemplate.midRef(done, m.capturedStart() - done);
        t += values.value(m.captured(1));
        done = m.capturedEnd();
    }
    return t + kTemplate.midRef(done);
}

TSystemdServiceControl::TSystemdServiceControl(const QString &serviceName, TSystemdOptions options)
    : m_name(serviceName), m_options(std::move(options))
{
    if (!m_options.lookupGroup)
        m_options.lookupGroup = SystemGroupId;
    if (!m_options.lookupUser)
        m_options.lookupUser = SystemUserExists;
    // A caller can still set the runner to an empty function despite its default, and calling an
    // empty std::function throws.
    if (!m_options.runner)
        m_options.runner = RunCommand;
}

QString TSystemdServiceControl::UnitFilePath() const
{
    return QDir(m_options.unitFolder).filePath(UnitName());
}

int TSystemdServiceControl::Systemctl(const QStringList &arguments, int timeoutMs, QByteArray *output)
{
    return m_options.runner(m_options.systemctl, arguments, timeoutMs, output);
}

bool TSystemdServiceControl::IsInstalled()
{
    QByteArray out;
    // systemctl show exits with 0 for an unknown unit as well, so the exit code only tells whether
    // the question was answered; LoadState gives the answer. "loaded" counts as installed, and so
    // does another state such as "masked".
    const int rc = Systemctl({QStringLiteral("show"), QStringLiteral("--property=LoadState"),
                              QStringLiteral("--value"), UnitName()},
                             m_options.callTimeoutMs, &out);
    if (rc != 0)
        return Fail(QStringLiteral("systemctl show failed (%1).").arg(rc));
    const QByteArray state = out.trimmed();
    if (state.isEmpty() || state == "not-found")
        return Fail(QStringLiteral("%1 is not installed.").arg(UnitName()));
    return Succeed();
}

bool TSystemdServiceControl::IsRunning()
{
    // Only "active" counts: a unit that is still activating or already
    // deactivating reads as stopped.
    const int rc = Systemctl({QStringLiteral("is-active"), QStringLiteral("--quiet"), UnitName()},
                             m_options.callTimeoutMs);
    return rc == 0 ? Succeed() : Fail(QStringLiteral("%1 is not active.").arg(UnitName()));
}

bool TSystemdServiceControl::Start()
{
    const int rc = Systemctl({QStringLiteral("start"), UnitName()}, m_options.startStopTimeoutMs);
    return rc == 0 ? Succeed() : Fail(QStringLiteral("systemctl start failed (%1).").arg(rc));
}

bool TSystemdServiceControl::Stop()
{
    // systemctl stop returns once the unit has stopped (or its own stop time
    // has passed and it was killed).
    const int rc = Systemctl({QStringLiteral("stop"), UnitName()}, m_options.startStopTimeoutMs);
    if (rc != 0)
        return Fail(QStringLiteral("systemctl stop failed (%1).").arg(rc));
    if (IsRunning())
        return Fail(QStringLiteral("%1 is still active after the stop.").arg(UnitName()));
    // The IsRunning above returned false, as wanted here, but left its text in LastError; Succeed
    // clears it.
    return Succeed();
}

// The same account quorvel-prepare-service makes when it is run without
// --no-account (by the install); here it is made first for its group id.
// The group and the user are each made when missing (a group left by a
// removed user, or made first to let administrators join it, gets its user).
bool TSystemdServiceControl::EnsureAccount(gid_t *gid)
{
    const QString &account = m_options.account;
    if (!IsPlainName(account))
        return Fail(QStringLiteral("The service account name is not a plain name."));
    if (!m_options.lookupGroup(account, gid)) {
        const int rc = m_options.runner(m_options.groupadd, {QStringLiteral("--system"), account},
                                        m_options.callTimeoutMs, nullptr);
        // The second lookup decides, not the exit code: a groupadd that failed because another
        // process had just made the group still leaves a usable one. The lookup also fills *gid,
        // and rc serves only the message.
        if (!m_options.lookupGroup(account, gid))
            return Fail(QStringLiteral("Could not create the system group %1 (groupadd %2).").arg(account).arg(rc));
    }
    if (m_options.lookupUser(account))
        return true;
    // --gid puts the user in the group found or made above; without it useradd may try to create a
    // group of the same name, which already exists. The account gets no home folder and no login
    // shell.
    const int rc = m_options.runner(
        m_options.useradd,
        {QStringLiteral("--system"), QStringLiteral("--gid"), account, QStringLiteral("--home-dir"),
         QStringLiteral("/nonexistent"), QStringLiteral("--no-create-home"), QStringLiteral("--shell"),
         QStringLiteral("/usr/sbin/nologin"), account},
        m_options.callTimeoutMs, nullptr);
    if (!m_options.lookupUser(account))
        return Fail(QStringLiteral("Could not create the system user %1 (useradd %2): the service runs as %1.")
                        .arg(account)
                        .arg(rc));
    return true;
}

// With no script set, /opt/q/server gives /opt/q/quorvel-prepare-service.
QString TSystemdServiceControl::PrepareScriptFor(const QString &executablePath) const
{
    return m_options.prepareScript.isEmpty()
               ? QFileInfo(executablePath).absolutePath() + QStringLiteral("/quorvel-prepare-service")
               : m_options.prepareScript;
}

bool TSystemdServiceControl::ShareWithGroup(const QString &executablePath, gid_t gid)
{
    // The script runs as root: only one that no other account can change,
    // from / down, and the very file checked (through its descriptor), so
    // nothing can be put in its place between the check and the run.
    const QString script = PrepareScriptFor(executablePath);
    const QString unusable = CheckExecutablePath(script);
    if (!unusable.isEmpty())
        return Fail(QStringLiteral("The service preparation %1 cannot be run: %2").arg(script, unusable));
    QString why;
    const int fd = OpenTrustedProgram(script, &why);
    if (fd < 0)
        return Fail(QStringLiteral("The service preparation %1 is not safe to run: %2.").arg(script, why));
    QByteArray output;
    // The program path is made from fd, so the descriptor stays open until the runner has
    // returned. --no-account fits because EnsureAccount has already run, and the group goes in as
    // the number it found.
    const int rc = m_options.runner(ProgramOfDescriptor(fd),
                                    {QStringLiteral("--no-account"), QStringLiteral("--group"), QString::number(gid),
                                     QStringLiteral("--key"), m_options.keyFilePath, QStringLiteral("--data"),
                                     m_options.dataFolderPath},
                                    m_options.prepareTimeoutMs, &output);
    ::close(fd);
    if (rc != 0) {
        // The last line of the output becomes the error text: "checking\nkey is a link\n" gives
        // "key is a link". A silent failure is reported by its exit code instead.
        const QString said = QString::fromLocal8Bit(output).trimmed().section(QLatin1Char('\n'), -1);
        return Fail(said.isEmpty() ? QStringLiteral("%1 failed (%2).").arg(script).arg(rc) : said);
    }
    return true;
}

bool TSystemdServiceControl::Install(const QString &executablePath)
{
    const QString problem = CheckExecutablePath(executablePath);
    if (!problem.isEmpty())
        return Fail(problem);
    if (!IsSystemdProgramPath(executablePath))
        return Fail(QStringLiteral("The program path %1 holds a quote or a backslash, which systemd refuses in "
                                   "the program of a unit: install the programs under a folder without them.")
                        .arg(executablePath));
    // QuoteSystemdWord leaves control characters alone, and a newline in a value would end the
    // Environment= line and let the rest be read as another directive.
    for (const QString &assignment : m_options.environment) {
        for (const QChar c : assignment) {
            if (c.unicode() < 0x20 || c.unicode() == 0x7f)
                return Fail(QStringLiteral("An environment value contains a control character."));
        }
    }
    // Two questions, because a unit file can lie in the folder before systemd has loaded it, and
    // systemd can know a unit of this name from another folder.
    if (QFileInfo::exists(UnitFilePath()) || IsInstalled())
        return Fail(QStringLiteral("%1 is already installed.").arg(UnitName()));

    gid_t gid = 0;
    // Both helpers set LastError when they fail, so a plain false is enough. They come first so
    // that the unit is written only once the account and the preparation have succeeded; an
    // account they made stays if a later step fails, and the next Install finds it.
    if (!EnsureAccount(&gid))
        return false;
    if (!ShareWithGroup(executablePath, gid))
        return false;

    if (!QDir().mkpath(m_options.unitFolder))
        return Fail(QStringLiteral("Could not create %1.").arg(m_options.unitFolder));
    QSaveFile unit(UnitFilePath());
    if (!unit.open(QIODevice::WriteOnly))
        return Fail(QStringLiteral("Could not write %1: %2").arg(UnitFilePath(), unit.errorString()));
    // The result of write is not tested here, since a failed write makes commit return false. Mode
    // 0644 is set before commit, so the unit does not appear under its final name with other
    // permissions.
    unit.write(MakeSystemdUnitText(executablePath, m_options).toUtf8());
    unit.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup |
                        QFileDevice::ReadOther);
    if (!unit.commit())
        return Fail(QStringLiteral("Could not write %1: %2").arg(UnitFilePath(), unit.errorString()));

    // The reload comes first so that systemd reads the new file before enabling it. If either call
    // fails, the file is removed and systemd reloads again; a file left behind would make the next
    // Install answer "already installed".
    if (Systemctl({QStringLiteral("daemon-reload")}, m_options.callTimeoutMs) != 0 ||
        Systemctl({QStringLiteral("enable"), UnitName()}, m_options.callTimeoutMs) != 0) {
        QFile::remove(UnitFilePath());
        Systemctl({QStringLiteral("daemon-reload")}, m_options.callTimeoutMs);
        return Fail(QStringLiteral("systemd did not take the new unit %1.").arg(UnitName()));
    }
    return Succeed();
}

bool TSystemdServiceControl::Uninstall()
{
    if (!IsInstalled())
        return false;
    if (IsRunning() && !Stop())
        return Fail(QStringLiteral("%1 did not stop; nothing was removed.").arg(UnitName()));
    // Disabling comes while the unit file is still there, so that systemctl can find the unit and
    // remove its links. The result is ignored: the IsInstalled below decides.
    Systemctl({QStringLiteral("disable"), UnitName()}, m_options.callTimeoutMs);
    if (QFileInfo::exists(UnitFilePath()) && !QFile::remove(UnitFilePath()))
        return Fail(QStringLiteral("Could not remove %1.").arg(UnitFilePath()));
    Systemctl({QStringLiteral("daemon-reload")}, m_options.callTimeoutMs);
    // The reload makes systemd forget a unit whose only file was removed. One that it still knows
    // comes from another folder, such as /usr/lib/systemd/system, which this class does not touch.
    if (IsInstalled())
        return Fail(QStringLiteral("%1 is installed outside %2 and stays.").arg(UnitName(), m_options.unitFolder));
    return Succeed();
}

} // namespace Platform
} // namespace Quorvel
