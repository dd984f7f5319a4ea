/*
 * Looks for the keyboard once, at construction, and keeps the kind and path found for the object's
 * life. The first show starts that program through the starter; from then on shows and hides are
 * sent as method names through the caller, with m_started deciding between the two.
 */
#include "platform/onscreenkeyboard.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

namespace Quorvel {

namespace {

const char kOnboardService[] = "org.onboard.Onboard";
const char kOnboardPath[] = "/org/onboard/Onboard/Keyboard";
const char kOnboardInterface[] = "org.onboard.Onboard.Keyboard";

bool CallOnboard(const QString &method)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return false;
    const QDBusMessage message = QDBusMessage::createMethodCall(
        QLatin1String(kOnboardService), QLatin1String(kOnboardPath),
        QLatin1String(kOnboardInterface), method);
    // send only queues the message and waits for no reply, so true does not mean the keyboard
    // acted on it.
    return bus.send(message);
}

bool StartDetached(const QString &program)
{
    return QProcess::startDetached(program, QStringList());
}

QString FindExecutable(const QString &name)
{
    return QStandardPaths::findExecutable(name);
}

} // namespace

TOnScreenKeyboard::TOnScreenKeyboard() : TOnScreenKeyboard(TFinder(FindExecutable)) {}

TOnScreenKeyboard::TOnScreenKeyboard(const TFinder &finder, TMethodCaller caller, TStarter starter)
    : m_caller(caller ? std::move(caller) : TMethodCaller(CallOnboard)),
      m_starter(starter ? std::move(starter) : TStarter(StartDetached))
{
    m_kind = Locate(finder, &m_program);
}

TOnScreenKeyboard::~TOnScreenKeyboard() = default;

TOnScreenKeyboard::eKeyboard TOnScreenKeyboard::Locate(const TFinder &finder, QString *program)
{
    program->clear();
    if (!finder)
        return None;
    const QString found = finder(QStringLiteral("onboard"));
    const QFileInfo info(found);
    // A relative answer would depend on the current folder, so it counts as nothing found.
    if (found.isEmpty() || !QDir::isAbsolutePath(found) || !info.isFile() || !info.isExecutable())
        return None;
    *program = info.absoluteFilePath();
    return Onboard;
}

void TOnScreenKeyboard::ShowOnScreenKeyboard()
{
    if (m_kind != Onboard)
        return;
    if (!m_started) {
        // A failed start leaves m_started false, so the next show tries the start again instead of
        // D-Bus.
        m_started = m_starter(m_program);
        return;
    }
    m_caller(QStringLiteral("Show"));
}

void TOnScreenKeyboard::HideOnScreenKeyboard()
{
    if (m_kind == Onboard && m_started)
        m_caller(QStringLiteral("Hide"));
}

} // namespace Quorvel
