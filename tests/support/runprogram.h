// Runs a program as a child of the test and collects its output: unit files
// never include this header.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace QvTest {

/** Runs a program (no shell) and returns its exit code, -1 when it could
 *  not start or did not end within timeoutMs. Output goes to *output. */
int RunProgram(const QString &program, const QStringList &arguments,
               QByteArray *output = nullptr, int timeoutMs = 30000);

} // namespace QvTest
