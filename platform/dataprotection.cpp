/*
 * Seals byte arrays with AES-256-GCM under one key kept in a file, and opens them again. Protect
 * and Unprotect both take the protector's mutex and go through LoadKey, which keeps the key in
 * memory once it has been read; only Protect may create the file. Creation goes through
 * CreateFileExclusive, so when several processes start together one key wins and the others read
 * it. GetDataProtector hands out the process-wide protector, which InstallDataProtector can
 * replace.
 */
#include "platform/dataprotection.h"

#include "platform/nofollowfile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Quorvel {
namespace Platform {

TDataProtector::~TDataProtector() = default;

namespace {

// Frees the context on every return path; ctx is null when allocation failed, so users test it
// first.
struct CipherCtx
{
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

bool WriteAll(int fd, const char *data, qint64 size)
{
    // A write may take fewer bytes than asked: if 6 of 32 go out, the next round starts at byte 6
    // with 26 left.
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size_t(size));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += n;
        size -= n;
    }
    return true;
}

bool MakeParentFolders(const QString &path)
{
    const QString parent = QFileInfo(path).absolutePath();
    if (QFileInfo::exists(parent))
        return true;
    // Made one level at a time so that every new level is private.
    QStringList missing;
    QString p = parent;
    // Walks up to the nearest existing folder. For /a/b/c/key with only /a present, the list
    // becomes /a/b, /a/b/c, so parents are made before children. The root is its own parent, which
    // ends the walk.
    while (!p.isEmpty() && !QFileInfo::exists(p)) {
        missing.prepend(p);
        const QString up = QFileInfo(p).absolutePath();
        if (up == p)
            break;
        p = up;
    }
    for (const QString &dir : missing) {
        const QByteArray native = QFile::encodeName(dir);
        // EEXIST means someone else made the folder since the check above, which serves as well.
        if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST)
            return false;
    }
    return true;
}

} // namespace

// Returns true only when this call made the file. existed, when given, tells a file that was
// already there from a real failure.
bool CreateFileExclusive(const QString &path, const QByteArray &bytes,
                         bool *existed)
{
    if (existed)
        *existed = false;
    const QByteArray target = QFile::encodeName(QFileInfo(path).absoluteFilePath());
    if (!MakeParentFolders(path))
        return false;

    // The temporary file sits beside the target because a hard link cannot cross file systems.
    QByteArray tmpl = target + ".tmp-XXXXXX";
    const int fd = ::mkstemp(tmpl.data()); // mode 0600
    if (fd < 0)
        return false;
    // The bytes are flushed before the final name exists, so the name never stands for a
    // half-written file.
    const bool written = WriteAll(fd, bytes.constData(), bytes.size())
                         && ::fsync(fd) == 0;
    ::close(fd);
    bool created = false;
    if (written) {
        // link fails when the target exists, where rename would replace it; this is what keeps a
        // key already in use from being overwritten.
        if (::link(tmpl.constData(), target.constData()) == 0)
            created = true;
        else if (errno == EEXIST && existed)
            *existed = true;
    }
    ::unlink(tmpl.constData());
    return created;
}

TMachineKeyProtector::TMachineKeyProtector(const QString &keyFilePath)
    : m_keyFilePath(keyFilePath)
{
}

TMachineKeyProtector::~TMachineKeyProtector()
{
    OPENSSL_cleanse(m_key, sizeof m_key);
}

// The caller holds m_mutex, which guards m_key and m_haveKey. A failure is not remembered, so the
// next call tries the file again.
bool TMachineKeyProtector::LoadKey(bool createWhenMissing)
{
    if (m_haveKey)
        return true;
    if (m_keyFilePath.isEmpty())
        return false;

    // With no file yet, the first round creates it and the second reads it back, so the key used
    // is the one on disk even when another process created it first.
    for (int attempt = 0; attempt < 2; ++attempt) {
        // The key's path may lie in a folder another account writes: a
        // link there is never followed.
        QByteArray key;
        QString error;
        const eNoFollowRead read = ReadFileNoFollow(m_keyFilePath, KeySize, &key, &error);
        if (read == eNoFollowRead::Refused)
            return false;
        if (read == eNoFollowRead::Read) {
            const bool whole = key.size() == KeySize;
            if (whole) {
                std::memcpy(m_key, key.constData(), KeySize);
                m_haveKey = true;
            }
            OPENSSL_cleanse(key.data(), size_t(key.size()));
            return whole; // a damaged key is kept for inspection, never replaced
        }
        if (!createWhenMissing)
            return false;

        QByteArray fresh(KeySize, '\0');
        if (RAND_bytes(reinterpret_cast<unsigned char *>(fresh.data()), KeySize) != 1)
            return false;
        bool existed = false;
        const bool created = CreateFileExclusive(m_keyFilePath, fresh, &existed);
        OPENSSL_cleanse(fresh.data(), size_t(fresh.size()));
        if (!created && !existed)
            return false;
        // Either way the file now holds the one key of this machine: read it.
    }
    return false;
}

bool TMachineKeyProtector::Protect(const QByteArray &plain, QByteArray *sealed)
{
    if (!sealed)
        return false;
    sealed->clear();
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!LoadKey(true))
        return false;

    unsigned char nonce[NonceSize];
    // GCM needs a new nonce for each message: repeating one under the same key would break both
    // secrecy and the tag.
    if (RAND_bytes(nonce, NonceSize) != 1)
        return false;

    CipherCtx c;
    if (!c.ctx)
        return false;
    const unsigned char version = FormatVersion;
    // Layout: version byte, nonce, ciphertext, tag. The ciphertext is as long as the text, so 10
    // bytes of text take 11 + NonceSize + TagSize.
    QByteArray out(1 + NonceSize + plain.size() + TagSize, '\0');
    auto *o = reinterpret_cast<unsigned char *>(out.data());
    o[0] = version;
    std::memcpy(o + 1, nonce, NonceSize);
    int len = 0, fin = 0;
    // The nonce length must be set before the nonce is passed in. The version byte goes in without
    // an output buffer, so it is covered by the tag but not encrypted.
    if (EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1
        || EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, NonceSize, nullptr) != 1
        || EVP_EncryptInit_ex(c.ctx, nullptr, nullptr, m_key, nonce) != 1
        || EVP_EncryptUpdate(c.ctx, nullptr, &len, &version, 1) != 1)
        return false;
    if (!plain.isEmpty()
        && EVP_EncryptUpdate(c.ctx, o + 1 + NonceSize, &len,
                             reinterpret_cast<const unsigned char *>(plain.constData()),
                             plain.size()) != 1)
        return false;
    if (EVP_EncryptFinal_ex(c.ctx, o + 1 + NonceSize + len, &fin) != 1
        || EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, TagSize,
                               o + 1 + NonceSize + plain.size()) != 1)
        return false;
    *sealed = out;
    return true;
}

bool TMachineKeyProtector::Unprotect(const QByteArray &sealed, QByteArray *plain)
{
    if (!plain)
        return false;
    plain->clear();
    // The shortest valid input is a sealed empty text; the check also keeps textSize below from
    // going negative.
    if (sealed.size() < 1 + NonceSize + TagSize || sealed.at(0) != FormatVersion)
        return false;
    std::lock_guard<std::mutex> lock(m_mutex);
    // Never creates a key here: a new one could not open data sealed under another.
    if (!LoadKey(false))
        return false;

    const auto *s = reinterpret_cast<const unsigned char *>(sealed.constData());
    const int textSize = sealed.size() - 1 - NonceSize - TagSize;
    QByteArray out(textSize, '\0');
    auto *o = reinterpret_cast<unsigned char *>(out.data());
    unsigned char tag[TagSize];
    std::memcpy(tag, s + 1 + NonceSize + textSize, TagSize);

    CipherCtx c;
    if (!c.ctx)
        return false;
    int len = 0, fin = 0;
    if (EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1
        || EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, NonceSize, nullptr) != 1
        || EVP_DecryptInit_ex(c.ctx, nullptr, nullptr, m_key, s + 1) != 1
        || EVP_DecryptUpdate(c.ctx, nullptr, &len, s, 1) != 1)
        return false;
    if (textSize > 0
        && EVP_DecryptUpdate(c.ctx, o, &len, s + 1 + NonceSize, textSize) != 1)
        return false;
    // Decrypted bytes count for nothing until the final call has matched the tag. On a mismatch
    // they are wiped and plain stays empty.
    if (EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, TagSize, tag) != 1
        || EVP_DecryptFinal_ex(c.ctx, o + len, &fin) != 1) {
        OPENSSL_cleanse(o, size_t(out.size()));
        return false;
    }
    *plain = out;
    return true;
}

QString DefaultMachineKeyFilePath()
{
    // An empty variable counts as unset.
    const QByteArray env = qgetenv("QUORVEL_KEY_FILE");
    if (!env.isEmpty())
        return QFile::decodeName(env);
    return QStringLiteral("/etc/QuorvelServer/machine.key");
}

namespace {

std::mutex g_protectorMutex;
std::shared_ptr<TDataProtector> g_protector;

} // namespace

void InstallDataProtector(std::shared_ptr<TDataProtector> protector)
{
    std::shared_ptr<TDataProtector> old; // ends after the lock is released
    std::lock_guard<std::mutex> lock(g_protectorMutex);
    old.swap(g_protector);
    g_protector = std::move(protector);
}

std::shared_ptr<TDataProtector> GetDataProtector()
{
    std::lock_guard<std::mutex> lock(g_protectorMutex);
    // Created under the lock, so concurrent first callers share one protector. After an empty
    // pointer is installed, the next call makes the default again.
    if (!g_protector)
        g_protector = std::make_shared<TMachineKeyProtector>(DefaultMachineKeyFilePath());
    return g_protector;
}

} // namespace Platform
} // namespace Quorvel
