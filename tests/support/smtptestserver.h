// A real mail server for e-mail tests and the SMTP benchmark: Debian's
// aiosmtpd run by tools/smtpserver/smtpserver.py, plain, STARTTLS or TLS
// from the first byte, optionally requiring AUTH LOGIN, with a certificate
// for "localhost" that the caller trusts through Qt's default TLS
// configuration. Header-only so the benchmark can use it without the test
// library.
#pragma once

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include "tests/support/waituntil.h"

namespace QvTest {

/** A self-signed certificate and key for "localhost" and 127.0.0.1. */
class TLocalhostCertificate
{
public:
    /** Makes the pair with openssl; false (with the tool's output in
     *  *error) when that fails. */
    bool Make(QString *error = nullptr)
    {
        if (!m_dir.isValid())
            return false;
        QProcess openssl;
        openssl.setProcessChannelMode(QProcess::MergedChannels);
        openssl.start(QStringLiteral("openssl"),
                      {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                       "-keyout", KeyPath(), "-out", CertificatePath(), "-subj", "/CN=localhost", "-days", "2",
                       "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"});
        const bool ok = openssl.waitForFinished(30000) && openssl.exitStatus() == QProcess::NormalExit &&
                        openssl.exitCode() == 0;
        if (!ok && error)
            *error = QString::fromLocal8Bit(openssl.readAll());
        return ok;
    }

    /** Adds the certificate to the CA list of Qt's default TLS
     *  configuration, which every new socket of this process starts from. */
    void TrustInThisProcess() const
    {
        QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
        configuration.addCaCertificates(QSslCertificate::fromPath(CertificatePath()));
        QSslConfiguration::setDefaultConfiguration(configuration);
    }

    QString CertificatePath() const { return m_dir.filePath(QStringLiteral("localhost.crt")); }
    QString KeyPath() const { return m_dir.filePath(QStringLiteral("localhost.key")); }

private:
    QTemporaryDir m_dir;
};

/** The aiosmtpd server process; stopped when destroyed. */
class TSmtpTestServer
{
public:
    enum class Mode { Plain, StartTls, Tls };

    struct Options
    {
        Mode mode = Mode::Plain;
        const TLocalhostCertificate *certificate = nullptr; // for StartTls and Tls
        QString user;        // empty: no AUTH
        QByteArray password; // the bytes AUTH LOGIN must bring
        bool countOnly = false;
    };

    ~TSmtpTestServer() { Stop(); }

    /** Starts the server from the source tree at sourceRoot; false with the
     *  reason in *error when it did not come up within 30 s. */
    bool Start(const QString &sourceRoot, const Options &options, QString *error = nullptr)
    {
        if (!m_dir.isValid())
            return Fail(error, QStringLiteral("no scratch folder"));
        QStringList arguments{sourceRoot + QStringLiteral("/tools/smtpserver/smtpserver.py"), "--mode",
                              ModeName(options.mode), "--out", m_dir.path()};
        if (options.mode != Mode::Plain && options.certificate)
            arguments << "--cert" << options.certificate->CertificatePath() << "--key"
                      << options.certificate->KeyPath();
        if (!options.user.isEmpty()) {
            const QString passwordFile = m_dir.filePath(QStringLiteral("password"));
            QFile file(passwordFile);
            if (!file.open(QIODevice::WriteOnly) || file.write(options.password) != options.password.size())
                return Fail(error, QStringLiteral("cannot write the password file"));
            file.close();
            arguments << "--user" << options.user << "--password-file" << passwordFile;
        }
        if (options.countOnly)
            arguments << "--count-only";
        m_process.setProcessChannelMode(QProcess::SeparateChannels);
        // The server's log goes to a file: a pipe that nobody reads while a
        // caller sends without turning an event loop fills up and stops the
        // server in the middle of a dialogue.
        m_process.setStandardErrorFile(m_dir.filePath(QStringLiteral("server.log")));
        // Debian's interpreter: the aiosmtpd package lives in its dist-packages.
        m_process.start(QStringLiteral("/usr/bin/python3"), arguments);
        if (!m_process.waitForStarted(30000))
            return Fail(error, QStringLiteral("python3 did not start"));
        QByteArray output;
        QElapsedTimer waited;
        waited.start();
        while (!output.contains('\n')) {
            if (waited.hasExpired(30000) || m_process.state() != QProcess::Running)
                return Fail(error, QString::fromLocal8Bit(output + ServerLog()));
            m_process.waitForReadyRead(200);
            output += m_process.readAllStandardOutput();
        }
        const QList<QByteArray> words = output.trimmed().split(' ');
        if (words.size() != 2 || words[0] != "READY")
            return Fail(error, QString::fromLocal8Bit(output + ServerLog()));
        m_port = static_cast<quint16>(words[1].toUInt());
        return m_port != 0;
    }

    void Stop()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.closeWriteChannel();
        if (!m_process.waitForFinished(10000)) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }

    quint16 Port() const { return m_port; }

    /** Waits until message number n (from 1) has been stored. */
    bool WaitForMessage(int n, int timeoutMs = 30000) const
    {
        return WaitUntil([&] { return QFile::exists(MessagePath(n, "json")); }, timeoutMs);
    }

    /** The parsed form of message n (see smtpserver.py). */
    QJsonObject Message(int n) const
    {
        QFile file(MessagePath(n, "json"));
        if (!file.open(QIODevice::ReadOnly))
            return {};
        return QJsonDocument::fromJson(file.readAll()).object();
    }

    /** The bytes of message n as received, after dot-unstuffing. */
    QByteArray RawMessage(int n) const
    {
        QFile file(MessagePath(n, "eml"));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    /** Messages taken in count-only mode. */
    int Count() const
    {
        QFile file(m_dir.filePath(QStringLiteral("count")));
        return file.open(QIODevice::ReadOnly) ? file.readAll().trimmed().toInt() : 0;
    }

    /** Number of messages stored so far in the normal mode. */
    int StoredCount() const
    {
        return QDir(m_dir.path()).entryList({QStringLiteral("*.json")}, QDir::Files).size();
    }

private:
    static QString ModeName(Mode mode)
    {
        switch (mode) {
        case Mode::StartTls: return QStringLiteral("starttls");
        case Mode::Tls: return QStringLiteral("tls");
        default: return QStringLiteral("plain");
        }
    }
    QString MessagePath(int n, const char *extension) const
    {
        return m_dir.filePath(QStringLiteral("%1.%2").arg(n).arg(QLatin1String(extension)));
    }
    QByteArray ServerLog() const
    {
        QFile file(m_dir.filePath(QStringLiteral("server.log")));
        return file.open(QIODevice::ReadOnly) ? file.readAll().right(4000) : QByteArray();
    }
    static bool Fail(QString *error, const QString &text)
    {
        if (error)
            *error = text;
        return false;
    }

    QTemporaryDir m_dir;
    QProcess m_process;
    quint16 m_port = 0;
};

} // namespace QvTest
