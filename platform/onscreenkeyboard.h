// On-screen keyboard: finds a keyboard program for touch screens and shows or
// hides it.
//
// On Linux the only keyboard looked for is Onboard, found by absolute path
// through the executable search (never a path taken from the environment as
// it stands). It is started once, directly and without a shell; after that it
// is shown and hidden over the session's D-Bus. The controller never switches
// keyboard support on, so in these programs the object is normally never
// built. GUI thread only.
#pragma once

#include <QString>

#include <functional>


namespace Quorvel {

class TOnScreenKeyboard
{
public:
    /** Which keyboard program was found; the codes match the other
     *  platforms' (Osk and TabTip are never found on Linux). */
    enum eKeyboard {
        None = 0,
        Osk = 1,
        TabTip = 2,
        Onboard = 3
    };

    /** Finds the program for a bare name; QStandardPaths::findExecutable by
     *  default. */
    using TFinder = std::function<QString(const QString &name)>;
    /** Sends one method ("Show" or "Hide") to the running keyboard; false
     *  when it could not be sent. The default is a D-Bus call. */
    using TMethodCaller = std::function<bool(const QString &method)>;
    /** Starts the program detached; false when it could not start. */
    using TStarter = std::function<bool(const QString &program)>;

    /** Looks for a keyboard program with the default finder. */
    TOnScreenKeyboard();
    /** Looks for one with finder; caller and starter replace the D-Bus call
     *  and the process start (tests). */
    TOnScreenKeyboard(const TFinder &finder, TMethodCaller caller = TMethodCaller(),
                      TStarter starter = TStarter());
    ~TOnScreenKeyboard();

    TOnScreenKeyboard(const TOnScreenKeyboard &) = delete;
    TOnScreenKeyboard &operator=(const TOnScreenKeyboard &) = delete;

    /** The kind and absolute path of the keyboard program that finder finds:
     *  Onboard when it answers an absolute path to an executable file,
     *  otherwise None with an empty path. */
    static eKeyboard Locate(const TFinder &finder, QString *program);

    eKeyboard Kind() const { return m_kind; }
    QString Program() const { return m_program; }
    bool IsAvailable() const { return m_kind != None; }

    /** Starts the keyboard the first time, shows it on later calls; nothing
     *  for None. */
    void ShowOnScreenKeyboard();
    /** Hides the keyboard when this object started it; nothing otherwise. */
    void HideOnScreenKeyboard();

private:
    eKeyboard m_kind = None;
    QString m_program;
    // The program was started once; later showings go over D-Bus.
    bool m_started = false;
    TMethodCaller m_caller;
    TStarter m_starter;
};

} // namespace Quorvel
