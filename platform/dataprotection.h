// Data protection with machine scope: seals and opens secret bytes with a key
// bound to this machine.
//
// The settings layer (foundation/secrets.h) is the only caller. One protector
// is installed for the process, once at start-up; when none has been
// installed the first use installs the machine-key protector on the default
// key file. Tests install their own. A protector never logs the bytes it
// handles and never falls back to storing them in the clear.
#pragma once

#include <QByteArray>
#include <QString>

#include <memory>
#include <mutex>

namespace Quorvel {
namespace Platform {

/** Seals and opens byte strings with a machine-bound key. Implementations are
 *  safe to call from any thread. */
class TDataProtector
{
public:
    virtual ~TDataProtector();

    /** Seals plain; false (and *sealed cleared) when no key is usable. */
    virtual bool Protect(const QByteArray &plain, QByteArray *sealed) = 0;

    /** Opens what Protect sealed; false (and *plain cleared) when the bytes
     *  are damaged, were sealed with another key or no key can be read. */
    virtual bool Unprotect(const QByteArray &sealed, QByteArray *plain) = 0;
};

/** AES-256-GCM under a 32-byte key kept in a key file.
 *
 *  Sealed form: one version byte (1), a random 12-byte nonce, the ciphertext
 *  and the 16-byte tag; the version byte is also authenticated. The key file
 *  is made on the first Protect when it does not exist: 32 random bytes
 *  written to a private temporary file (mode 0600) that is then linked to
 *  the final name, so concurrent first uses by two processes agree on one
 *  key and no reader ever sees a partly written key. A key file of any other
 *  length is refused, never replaced. Unprotect never creates a key. */
class TMachineKeyProtector : public TDataProtector
{
public:
    explicit TMachineKeyProtector(const QString &keyFilePath);
    ~TMachineKeyProtector() override;

    bool Protect(const QByteArray &plain, QByteArray *sealed) override;
    bool Unprotect(const QByteArray &sealed, QByteArray *plain) override;

    QString KeyFilePath() const { return m_keyFilePath; }

    static constexpr int KeySize = 32;
    static constexpr int NonceSize = 12;
    static constexpr int TagSize = 16;
    static constexpr char FormatVersion = 1;

private:
    bool LoadKey(bool createWhenMissing);

    QString m_keyFilePath;
    std::mutex m_mutex;
    bool m_haveKey = false;
    unsigned char m_key[KeySize] = {};
};

/** "$QUORVEL_KEY_FILE" when that variable is set and not empty, else
 *  "/etc/QuorvelServer/machine.key". */
QString DefaultMachineKeyFilePath();

/** Installs the process's protector (replacing any earlier one; calls in
 *  flight keep the one they started with). An empty pointer makes the next
 *  use install the default again. */
void InstallDataProtector(std::shared_ptr<TDataProtector> protector);

/** The installed protector; installs a TMachineKeyProtector on
 *  DefaultMachineKeyFilePath() on first use when none was installed. */
std::shared_ptr<TDataProtector> GetDataProtector();

/** Creates a file with the given bytes only when no file of that name exists,
 *  atomically (private temporary file, then link). Returns true when this
 *  call created it; false when it existed already or could not be made
 *  (*existed tells which). Missing parent folders are made with mode 0700. */
bool CreateFileExclusive(const QString &path, const QByteArray &bytes,
                         bool *existed);

} // namespace Platform
} // namespace Quorvel
