// The ways a program can fail to take its settings file in, made for a
// test: the temporary folder full (a 64 KiB tmpfs, filled) or unwritable (a
// read-only tmpfs, or a folder without write permission when not root), as
// TMPDIR; or the settings file larger than any settings file. Each is undone
// when the object goes. Mounting needs root: where the machine cannot make
// a case, SkipReason says why.
#pragma once

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace QvTest {

enum class eIntakeFailure { FullTemporaryFolder, UnwritableTemporaryFolder, OversizedFile };

inline const char *IntakeFailureName(eIntakeFailure kind)
{
    switch (kind) {
    case eIntakeFailure::FullTemporaryFolder: return "temporary folder full";
    case eIntakeFailure::UnwritableTemporaryFolder: return "temporary folder unwritable";
    default: return "settings file oversized";
    }
}

class TIntakeFailure
{
public:
    /** Makes the case under scratch for the settings file iniFile (which
     *  must exist for the oversized case) and points TMPDIR at it. */
    TIntakeFailure(eIntakeFailure kind, const QString &scratch, const QString &iniFile)
        : m_kind(kind), m_temp(scratch + QStringLiteral("/intake-tmp")), m_oldTemp(qgetenv("TMPDIR")),
          m_hadTemp(qEnvironmentVariableIsSet("TMPDIR"))
    {
        QDir().mkpath(m_temp);
        const QByteArray temp = QFile::encodeName(m_temp);
        if (kind == eIntakeFailure::OversizedFile) {
            // The programs take in settings files of up to 64 MiB.
            if (::truncate(QFile::encodeName(iniFile).constData(), 64 * 1024 * 1024 + 1) != 0)
                m_skip = QStringLiteral("the settings file could not be made larger");
        } else if (::geteuid() == 0) {
            const bool full = kind == eIntakeFailure::FullTemporaryFolder;
            m_mounted = ::mount("tmpfs", temp.constData(), "tmpfs", full ? 0 : MS_RDONLY, "size=64k,mode=1777") == 0;
            if (!m_mounted)
                m_skip = QStringLiteral("a tmpfs could not be mounted here");
            else if (full)
                Fill();
        } else if (kind == eIntakeFailure::FullTemporaryFolder) {
            m_skip = QStringLiteral("only root can mount a small tmpfs");
        } else {
            ::chmod(temp.constData(), 0555);
        }
        qputenv("TMPDIR", temp);
    }
    ~TIntakeFailure()
    {
        if (m_hadTemp)
            qputenv("TMPDIR", m_oldTemp);
        else
            qunsetenv("TMPDIR");
        const QByteArray temp = QFile::encodeName(m_temp);
        if (m_mounted)
            ::umount2(temp.constData(), MNT_DETACH);
        ::chmod(temp.constData(), 0700);
    }
    TIntakeFailure(const TIntakeFailure &) = delete;
    TIntakeFailure &operator=(const TIntakeFailure &) = delete;

    QString SkipReason() const { return m_skip; }
    /** The temporary folder (TMPDIR) of the case. */
    QString TempDir() const { return m_temp; }

private:
    void Fill()
    {
        QFile filler(m_temp + QStringLiteral("/filler"));
        if (!filler.open(QIODevice::WriteOnly))
            return;
        const QByteArray block(1024, 'f');
        while (filler.write(block) == block.size() && filler.flush()) {
        }
    }

    eIntakeFailure m_kind;
    QString m_temp;
    QByteArray m_oldTemp;
    bool m_hadTemp;
    bool m_mounted = false;
    QString m_skip;
};

} // namespace QvTest
