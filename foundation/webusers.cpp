/*
 * Turns a plain password or a Basic credentials text into a name and an MD5 hex digest, and
 * decides whether a request's credentials match a configured account. Both routes hash through the
 * same helper, so a digest made from a password equals one made from credentials carrying the same
 * UTF-8 bytes. The check parses the header into a temporary user, requires it to be valid, then
 * compares it with the configured users.
 */
#include "foundation/webusers.h"

#include <QCryptographicHash>

#include <openssl/crypto.h>

namespace Quorvel {

namespace {

QString Md5Hex(const QByteArray &bytes)
{
    return QString::fromLatin1(
        QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex());
}

bool EqualDigests(const QString &a, const QString &b)
{
    const QByteArray x = a.toUtf8();
    const QByteArray y = b.toUtf8();
    if (x.size() != y.size())
        return false;
    return CRYPTO_memcmp(x.constData(), y.constData(), size_t(x.size())) == 0;
}

} // namespace

TWebUser::TWebUser(const QString &userName, const QString &password, bool alreadyHashed)
    : m_userName(userName)
{
    if (password.isEmpty())
        return;
    m_passwordHash = alreadyHashed ? password : HashPassword(password);
}

TWebUser::TWebUser(const QByteArray &credentials)
{
    QByteArray decoded = QByteArray::fromBase64(credentials);
    const int zero = decoded.indexOf('\0');
    if (zero >= 0)
        decoded.truncate(zero);
    const int colon = decoded.indexOf(':');
    if (colon < 0)
        return;
    // "bob:a:b" gives the name "bob" and the digest of "a:b".
    m_userName = QString::fromUtf8(decoded.left(colon));
    m_passwordHash = Md5Hex(decoded.mid(colon + 1));
}

void TWebUser::SetPassword(const QString &password)
{
    m_passwordHash = HashPassword(password);
}

QString TWebUser::HashPassword(const QString &password)
{
    return Md5Hex(password.toUtf8());
}

bool TWebUser::IsValid() const
{
    return !m_userName.isEmpty() && !m_passwordHash.isEmpty();
}

bool TWebUser::operator==(const TWebUser &other) const
{
    // Computed before the name is looked at, so a wrong name doesn't skip the digest comparison.
    const bool digests = EqualDigests(m_passwordHash, other.m_passwordHash);
    return digests && m_userName == other.m_userName;
}

bool CheckBasicAuthorization(const QByteArray &authorizationValue, const QList<TWebUser> &users)
{
    const QByteArray value = authorizationValue.trimmed();
    const int space = value.indexOf(' ');
    if (space <= 0 || value.left(space).toLower() != "basic")
        return false;
    const TWebUser candidate(value.mid(space + 1).trimmed());
    // Credentials without a colon or with an empty name stop here.
    if (!candidate.IsValid())
        return false;
    bool found = false;
    // "|| found" stands last so that a match already made doesn't short-circuit the remaining
    // comparisons.
    for (const TWebUser &user : users) // no early exit: same work for every name
        found = (user.IsValid() && user == candidate) || found;
    return found;
}

} // namespace Quorvel
