// Self-signed TLS material made with the openssl program for tests of the
// device and web listeners.
#pragma once

#include <QString>

namespace QvTest {

struct TestCertificate
{
    QString keyPath;         ///< RSA 2048 private key, PEM, no pass phrase
    QString certificatePath; ///< self-signed certificate for "localhost", PEM
};

/** Makes a key and certificate in folder (created when missing). Returns
 *  empty paths when openssl fails. */
TestCertificate MakeTestCertificate(const QString &folder);

} // namespace QvTest
