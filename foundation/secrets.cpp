#include "foundation/secrets.h"

#include "platform/dataprotection.h"

#include <QByteArray>
#include <QtGlobal>

namespace Quorvel {

namespace {

// Chosen so that no typed password plausibly begins with it; changing it
// makes every stored secret read as plain text.
const QString &SecretMark()
{
    static const QString mark = QStringLiteral("{qvsecret}");
    return mark;
}

constexpr auto kBase64Options = QByteArray::Base64Encoding | QByteArray::OmitTrailingEquals;

} // namespace

bool IsProtectedSecretText(const QString &stored)
{
    return stored.startsWith(SecretMark());
}

QString ProtectSecretText(const QString &plain)
{
    if (plain.isEmpty())
        return QString();
    const auto protector = Platform::GetDataProtector();
    QByteArray sealed;
    if (!protector || !protector->Protect(plain.toUtf8(), &sealed)) {
        // Never the plain text, and never the empty text either: stored
        // empty, a device shared key would read back as "no key" and turn
        // device authentication off. The mark alone reads back as
        // unreadable, so every reader fails closed until the secret is
        // entered again.
        qWarning("Could not protect a secret setting: the machine key is not available");
        return SecretMark();
    }
    return SecretMark() + QString::fromLatin1(sealed.toBase64(kBase64Options));
}

bool TryUnprotectSecretText(const QString &stored, QString *plain)
{
    if (plain)
        plain->clear();
    if (!IsProtectedSecretText(stored)) {
        if (plain)
            *plain = stored;
        return true;
    }

    const auto decoded = QByteArray::fromBase64Encoding(
        stored.mid(SecretMark().size()).toLatin1(),
        kBase64Options | QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return false;
    const QByteArray &sealed = decoded.decoded;
    const auto protector = Platform::GetDataProtector();
    QByteArray bytes;
    if (!protector || !protector->Unprotect(sealed, &bytes))
        return false;
    if (plain)
        *plain = QString::fromUtf8(bytes);
    return true;
}

QString UnprotectSecretText(const QString &stored)
{
    QString plain;
    if (!TryUnprotectSecretText(stored, &plain))
        return QString();
    return plain;
}

} // namespace Quorvel
