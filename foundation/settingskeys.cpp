/*
 * Turns key names into rows of the key table, ending the program on an unknown one, and decides by
 * last part, row and hint words whether a value is hidden.
 */
#include "foundation/settingskeys.h"

#include <QtGlobal>

namespace Quorvel {
namespace SettingsKeys {

const TSettingKey &SettingKey(const char *name)
{
    const TSettingKey *key = FindSettingKey(name);
    if (!key)
        qFatal("Settings key \"%s\" is not in the table of keys", name);
    return *key;
}

bool IsSecretSettingsKey(const QString &key)
{
    const QString last = key.section(QLatin1Char('/'), -1);
    if (last == QLatin1String("password"))
        return true; // profile passwords and web-user digests
    const QByteArray name = key.toLatin1();
    // A row's answer is final: "deviceServerPrivateKeyPath" contains "key" but is not hidden.
    if (const TSettingKey *row = FindSettingKey(std::string_view(name.constData(), size_t(name.size()))))
        return row->secret;
    const QString lower = last.toLower();
    for (const char *hint : {"password", "key", "secret", "login", "digest"})
        if (lower.contains(QLatin1String(hint)))
            return true;
    return false;
}

} // namespace SettingsKeys
} // namespace Quorvel
