// Web users: the accounts accepted by the web interface's Basic
// authentication, kept in the settings file as a name and an MD5 digest.
//
// The web server builds a TWebUser from each request's credentials and
// accepts the request when it equals one of the configured users
// (TQVSSettings::GetWebAuthUsers); CheckBasicAuthorization does the whole
// check from the Authorization header value. The controller's configuration
// dialog writes the list. A plain password is never stored or kept: only its
// digest. Digests are compared in constant time.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

namespace Quorvel {

class TWebUser
{
public:
    TWebUser() = default;

    /** userName with a password: an empty password leaves the digest empty
     *  (the user is then not valid); with alreadyHashed the text is taken as
     *  the digest unchanged, otherwise it is hashed. */
    TWebUser(const QString &userName, const QString &password, bool alreadyHashed);

    /** The Base64 text of Basic credentials ("name:password"). Characters
     *  outside the Base64 alphabet are skipped; the decoded bytes up to the
     *  first zero byte are split at the first ":" (the password keeps any
     *  further colons) and the password bytes are hashed as received
     *  (UTF-8 from browsers). Without a ":" the user stays empty. */
    explicit TWebUser(const QByteArray &credentials);

    QString GetUserName() const { return m_userName; }
    void SetUserName(const QString &userName) { m_userName = userName; }

    QString GetPasswordHash() const { return m_passwordHash; }
    /** Takes a digest unchanged. */
    void SetPasswordHash(const QString &hash) { m_passwordHash = hash; }

    /** Stores the digest of a plain password (of the empty text too). */
    void SetPassword(const QString &password);

    /** Lower-case hexadecimal MD5 of the password's UTF-8 bytes. */
    static QString HashPassword(const QString &password);

    /** Both the name and the digest are non-empty. */
    bool IsValid() const;

    /** Equal names (case-sensitive) and equal digests; the digests are
     *  compared in constant time. */
    bool operator==(const TWebUser &other) const;
    bool operator!=(const TWebUser &other) const { return !(*this == other); }

private:
    QString m_userName;
    QString m_passwordHash; // 32 lower-case hex digits, or empty
};

/** True when the Authorization header value ("Basic <Base64>", scheme in any
 *  letter case) carries credentials of a valid user that equals one of
 *  users. Anything else (no value, another scheme, no colon, unknown name or
 *  wrong password) is false. */
bool CheckBasicAuthorization(const QByteArray &authorizationValue, const QList<TWebUser> &users);

} // namespace Quorvel
