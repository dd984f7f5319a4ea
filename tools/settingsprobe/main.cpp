// qv_settings_probe: opens a settings file as a second program would and
// prints or writes its secret values, for the settings tests.
//
//   qv_settings_probe <ini> read
//       prints one line per value, "name=ok:<plain text>" or "name=unreadable":
//       every secret of the settings-key table under its key name, then the
//       passwords of the "db" profile and of each "dbList" profile
//   qv_settings_probe <ini> write <devicePort> <secret>
//       stores the port, and the secret as every secret of the table and the
//       password of the "db" profile and of every "dbList" profile, then
//       writes the file; what failed goes to stderr
//   qv_settings_probe <ini> set <key> <value>
//       stores one plain value under key and writes the file; what failed
//       goes to stderr
//
// The machine key comes from QUORVEL_KEY_FILE like in the programs. Exit
// code 0 on success, 1 when the file was not written, 2 on a usage error.
#include <QCoreApplication>
#include <QTextStream>

#include "foundation/settings.h"
#include "foundation/settingskeys.h"

using Quorvel::Server::TQVSSettings;

namespace {

QString Show(bool readable, const QString &plain)
{
    return readable ? QStringLiteral("ok:") + plain : QStringLiteral("unreadable");
}

// Writes the file: 0, or 1 with what failed on stderr.
int Save(TQVSSettings &settings)
{
    QString error;
    if (settings.SyncToFile(&error))
        return 0;
    QTextStream(stderr) << error << '\n';
    return 1;
}

int Read(TQVSSettings &settings)
{
    QTextStream out(stdout);
    out.setCodec("UTF-8");
    out << "devicePort=" << settings.GetDevicePort() << '\n';
    for (const auto &key : Quorvel::SettingsKeys::kSettingKeys) {
        if (!key.secret)
            continue;
        QString text;
        const bool readable = settings.TryGetSecretSetting(QLatin1String(key.name), &text);
        out << key.name << '=' << Show(readable, text) << '\n';
    }
    const auto db = settings.GetDb();
    out << "dbPassword=" << Show(!db.IsPasswordUnreadable(), db.GetPassword()) << '\n';
    const auto list = settings.GetDbList();
    for (int i = 0; i < list.size(); ++i)
        out << "dbList" << i << "Password="
            << Show(!list.at(i).IsPasswordUnreadable(), list.at(i).GetPassword()) << '\n';
    return 0;
}

int Write(TQVSSettings &settings, const QString &port, const QString &secret)
{
    bool ok = false;
    const uint p = port.toUInt(&ok);
    if (!ok || p > 0xffff)
        return 2;
    settings.SetDevicePort(quint16(p));
    for (const auto &key : Quorvel::SettingsKeys::kSettingKeys)
        if (key.secret)
            settings.SetSecretSetting(QLatin1String(key.name), secret);
    auto db = settings.GetDb();
    db.SetPassword(secret);
    settings.SetDb(db);
    auto list = settings.GetDbList();
    for (auto &profile : list)
        profile.SetPassword(secret);
    settings.SetDbList(list);
    return Save(settings);
}

int Set(TQVSSettings &settings, const QString &key, const QString &value)
{
    settings.setValue(key, value);
    return Save(settings);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 3)
        return 2;
    TQVSSettings settings(args.at(1));
    if (args.at(2) == QLatin1String("read"))
        return Read(settings);
    if (args.at(2) == QLatin1String("write") && args.size() == 5)
        return Write(settings, args.at(3), args.at(4));
    if (args.at(2) == QLatin1String("set") && args.size() == 5)
        return Set(settings, args.at(3), args.at(4));
    return 2;
}
