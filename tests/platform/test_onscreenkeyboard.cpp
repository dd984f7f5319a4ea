// On-screen keyboard: which program counts as found, and that showing and
// hiding start the program once and then only send D-Bus methods.
#include "platform/onscreenkeyboard.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using Quorvel::TOnScreenKeyboard;

namespace {

// Makes a file that is only looked at, never run, because starting a program is a callback in
// these tests. Without the executable flag no execute bit is set at all, so the file does not
// count as executable even for root.
QString MakeProgram(const QTemporaryDir &dir, const QString &name, bool executable)
{
    const QString path = dir.filePath(name);
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    file.write("#!/bin/sh\n");
    file.close();
    QFile::Permissions permissions = QFile::ReadOwner | QFile::WriteOwner;
    if (executable)
        permissions |= QFile::ExeOwner;
    file.setPermissions(permissions);
    return path;
}

} // namespace

TEST(OnScreenKeyboard, LocateAcceptsOnlyAnAbsolutePathToAnExecutableFile)
{
    QTemporaryDir dir;
    const QString program = MakeProgram(dir, QStringLiteral("onboard"), true);
    const QString plain = MakeProgram(dir, QStringLiteral("plain"), false);
    const struct {
        QString answer;
        TOnScreenKeyboard::eKeyboard kind;
    } cases[] = {
        {program, TOnScreenKeyboard::Onboard},
        {QString(), TOnScreenKeyboard::None},
        {QStringLiteral("onboard"), TOnScreenKeyboard::None},        // relative
        {QStringLiteral("./onboard"), TOnScreenKeyboard::None},
        {plain, TOnScreenKeyboard::None},                            // not executable
        {dir.path(), TOnScreenKeyboard::None},                       // a folder
        {dir.filePath(QStringLiteral("missing")), TOnScreenKeyboard::None},
    };
    for (const auto &c : cases) {
        // Filled beforehand: when nothing usable is found, the output has to be emptied and not
        // left alone.
        QString found = QStringLiteral("stale");
        // The callback answers in place of a real search for the program. Locate still judges the
        // answer itself, and "onboard" is the one name it may ask for.
        const auto kind = TOnScreenKeyboard::Locate([&](const QString &name) {
            EXPECT_EQ(name, QStringLiteral("onboard"));
            return c.answer;
        }, &found);
        EXPECT_EQ(kind, c.kind) << c.answer.toStdString();
        EXPECT_EQ(found, c.kind == TOnScreenKeyboard::None ? QString() : c.answer);
    }
}

TEST(OnScreenKeyboard, StartsOnceThenShowsAndHidesOverTheBus)
{
    QTemporaryDir dir;
    const QString program = MakeProgram(dir, QStringLiteral("onboard"), true);
    QStringList calls;
    // The three callbacks are the lookup, the D-Bus call and the program start. The last two write
    // to the same list, so the order between a start and a method is checked too.
    TOnScreenKeyboard keyboard([&](const QString &) { return program; },
                               [&](const QString &method) { calls << method; return true; },
                               [&](const QString &path) { calls << QStringLiteral("start ") + path; return true; });
    ASSERT_TRUE(keyboard.IsAvailable());
    keyboard.HideOnScreenKeyboard(); // not started yet: nothing
    // The first show starts the program and sends no Show of its own; only the second one goes
    // over the bus. Together with the ignored hide, four calls leave three entries.
    keyboard.ShowOnScreenKeyboard();
    keyboard.ShowOnScreenKeyboard();
    keyboard.HideOnScreenKeyboard();
    EXPECT_EQ(calls, (QStringList{QStringLiteral("start ") + program, QStringLiteral("Show"),
                                  QStringLiteral("Hide")}));
}

TEST(OnScreenKeyboard, NoneDoesNothingAndAFailedStartIsTriedAgain)
{
    QStringList calls;
    // An empty lookup result makes the keyboard unavailable, and then neither a start nor a D-Bus
    // method may be tried.
    TOnScreenKeyboard none([](const QString &) { return QString(); },
                           [&](const QString &m) { calls << m; return true; },
                           [&](const QString &) { calls << QStringLiteral("start"); return true; });
    EXPECT_FALSE(none.IsAvailable());
    none.ShowOnScreenKeyboard();
    none.HideOnScreenKeyboard();
    EXPECT_TRUE(calls.isEmpty());

    QTemporaryDir dir;
    const QString program = MakeProgram(dir, QStringLiteral("onboard"), true);
    int starts = 0;
    // The first start fails, as 1 > 1 is false, and the second works, as 2 > 1 is true.
    TOnScreenKeyboard failing([&](const QString &) { return program; },
                              [&](const QString &m) { calls << m; return true; },
                              [&](const QString &) { return ++starts > 1; });
    // A failed start must not count as started. So the hide sends nothing, the second show starts
    // again and succeeds, and only the third sends Show: two starts, one method.
    failing.ShowOnScreenKeyboard();
    failing.HideOnScreenKeyboard(); // never started: no Hide
    failing.ShowOnScreenKeyboard();
    failing.ShowOnScreenKeyboard();
    EXPECT_EQ(starts, 2);
    EXPECT_EQ(calls, QStringList{QStringLiteral("Show")});
}
