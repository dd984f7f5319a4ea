/*
 * Runs the openssl command once to write a fresh key and self-signed certificate, and hands back
 * their two paths only after checking the outcome.
 */
#include "tests/support/runprogram.h"
#include "tests/support/testcerts.h"
#include "tests/support/testsupport.h"

#include <QDir>
#include <QFileInfo>

namespace QvTest {

TestCertificate MakeTestCertificate(const QString &folder)
{
    QDir().mkpath(folder);
    TestCertificate made{folder + QStringLiteral("/key.pem"),
                         folder + QStringLiteral("/cert.pem")};
    // Without -nodes openssl would ask for a pass phrase, which an unattended test run cannot
    // answer.
    const int rc = RunProgram(QStringLiteral("openssl"),
                              {QStringLiteral("req"), QStringLiteral("-x509"),
                               QStringLiteral("-newkey"), QStringLiteral("rsa:2048"),
                               QStringLiteral("-nodes"), QStringLiteral("-days"), QStringLiteral("2"),
                               QStringLiteral("-subj"), QStringLiteral("/CN=localhost"),
                               QStringLiteral("-keyout"), made.keyPath,
                               QStringLiteral("-out"), made.certificatePath});
    // Both files must exist besides a zero exit code; otherwise the caller gets two empty paths to
    // test for.
    if (rc != 0 || !QFileInfo::exists(made.keyPath) || !QFileInfo::exists(made.certificatePath))
        return {};
    return made;
}

} // namespace QvTest
