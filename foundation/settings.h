// The settings object over QuorvelServer.ini: one typed getter and setter per
// key, the e-mail records, the web users and the connection profiles.
//
// Each program builds one object on GetSettingsFilePath() (foundation/
// datafolder.h) and shares it by std::shared_ptr; the server reads it from
// every thread. Every public operation, including those reached through
// TQVSettingsBase, runs entirely under the object's recursive mutex, so an
// operation that enters a group or array of the store never prefixes another
// thread's keys. Use only these operations, never the QSettings base
// directly. Getters and setters report no errors: absent or unconvertible
// values give the getter defaults; SyncToFile says whether the file was
// written. The data folder is one the service account writes: the file is
// read and replaced without following a link (foundation/settingscopy.h).
// Secrets (the device shared key, the payload key, the login constants, the
// SMTP password and the profile passwords) are stored only in the protected
// form of foundation/secrets.h; each has a fail-closed Try form that tells
// an unreadable value from an empty one.
#pragma once

#include <QList>
#include <QSet>
#include <QSettings>
#include <QString>
#include <QStringList>
#include <QTime>
#include <QTimeZone>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <unordered_map>

#include "foundation/concentration.h"
#include "foundation/emailsettings.h"
#include "foundation/qtutils.h"
#include "foundation/settingsbase.h"
#include "foundation/sql/sqlsettings.h"
#include "foundation/webusers.h"

namespace Quorvel {
namespace SettingsKeys {
struct TSettingKey;
}
namespace Server {

class TSettingsCopy;

class TQVSSettings : public QSettings, public TQVSettingsBase
{
public:
    /** Opens the ini store on fileName (no parent object) and writes the
     *  default of every missing key. A file that exists and cannot be taken
     *  in leaves LoadError set: the object then holds defaults only and
     *  never writes the file. */
    explicit TQVSSettings(const QString &fileName);
    /** Saves what was changed and not yet saved, unless a save of this
     *  object failed or its changes were discarded. */
    ~TQVSSettings() override;

    TQVSSettings(const TQVSSettings &) = delete;
    TQVSSettings &operator=(const TQVSSettings &) = delete;

    /** The store's own writers and its reload, as QSettings has them, also
     *  ending the values the getters keep (a hand-written key, a test's
     *  value). */
    void setValue(const QString &key, const QVariant &value);
    void remove(const QString &key);
    void clear();
    void sync();

    /* TQVSettingsBase */
    void SetDefaults() override;
    QString GetSettingsPath() override;
    TUnitOfMeasure GetUnitsOfMeasure() override;
    void SetUnitsOfMeasure(TUnitOfMeasure unit) override;
    /** "timezones" split at every "," (empty parts kept). */
    QStringList GetTimezones() override;
    void SetTimezones(const QStringList &zones) override;
    /** The zone stored under "systemTimezone"; the machine's zone when none
     *  is stored or the id is not a known zone. */
    QTimeZone GetSystemTimezone() override;
    Database::TQKSQLSettingsList GetDbList() override;
    void SetDbList(const Database::TQKSQLSettingsList &list) override;
    Database::TQKSQLSettings GetDb() override;
    void SetDb(const Database::TQKSQLSettings &profile) override;

    /** Stores the zone's id. */
    void SetSystemTimezone(const QTimeZone &zone);
    /** The id stored under "systemTimezone" as written (trimmed), even when
     *  this machine does not list it; the machine's zone id when none is
     *  stored. The configuration dialog shows and keeps exactly this. */
    QByteArray GetSystemTimezoneId();

    /** Time of day, on the machine's clock, at which the daily job runs:
     *  today's maintenance time in the system zone, converted to the
     *  machine's zone. Invalid when the stored time is invalid. */
    QTime GetMaintenanceTimeLocal();

    /** Whether the settings file at path can be read before the store opens
     *  it: true when it is missing (a first start, with defaults) or can be
     *  read; false when it exists and cannot be read, or something other than
     *  a file stands in its place, with reason set to the system's plain text
     *  ("Permission denied", "Is a directory"). An unreadable file must never
     *  be taken for an empty one. */
    static bool CheckFileReadable(const QString &path, QString *reason);

    /** The mode the settings file is kept at: 0600, or 0660 when its folder
     *  carries the setgid bit of the service group's data folder, so the
     *  administrators of that group can save. */
    static unsigned FileModeFor(const QString &fileName);

    /** Reads the file again and writes this object's changes over what it
     *  holds now (otherwise this happens only when the object is
     *  destroyed: nothing is written on a timer). The file is replaced by a
     *  new one made in its folder, never written through a link. False,
     *  with error (when given) saying what failed and naming the file, when
     *  the file could not be read or written: a link in its place, no
     *  permission, a full disk or temporary folder, another program still
     *  saving it after 10 s (one wait), its working copy removed before the
     *  store read it (the save would have lost keys; the store then reads
     *  the file again, without this object's changes). Otherwise the values
     *  stay in memory then. Either way this object never writes the file
     *  again: what was said not saved is never saved later. onWait, if
     *  given, runs once on this thread (never using this object) before a
     *  wait for another program saving the file, and only then. */
    bool SyncToFile(QString *error = nullptr, const std::function<void()> &onWait = {});

    /** How long a save waits for another program saving the same file:
     *  10 s (tests shorten it with QUORVEL_SETTINGS_LOCK_WAIT_MS). */
    static int SaveWaitMs();

    /** Nothing this object holds is written from now on (its later saves
     *  fail saying so): for objects that only read, and changes the user
     *  discarded. */
    void DiscardChanges();

    /** Why the file could not be taken in when this object was built (a
     *  link in its place, unreadable, larger than any settings file, no
     *  working copy in the temporary folder, or the copy removed before the
     *  store read it); empty when it was read or is missing. */
    QString LoadError() const;

    /** The settings file this object is on (the store itself works on a
     *  private copy of it, see foundation/settingscopy.h). */
    QString fileName() const { return m_fileName; }

    /* Test seam */

    /** Called with the working copy's name each time one is made for the
     *  store to read (at construction and in each save), before the store
     *  reads it; nullptr for none. Tests use it to remove the copy there. */
    static void SetCopyMadeHook(void (*hook)(const QString &copyPath));

    /** A secret of the settings-key table by its key name (for tools that
     *  handle every secret alike); false for a key that is not a secret, or
     *  when the stored value cannot be read on this machine. */
    bool TryGetSecretSetting(const QString &key, QString *plain);
    /** Stores a secret of the table protected; false for any other key. */
    bool SetSecretSetting(const QString &key, const QString &plain);

    /* Any plain key of the settings-key table (foundation/settingskeys.h)
       by its name: a key added to the table is read and written through
       these, with its row's defaults, without a getter of its own. The key
       must be in the table, of the accessor's type and, for reading, not a
       secret (secrets: TryGetSecretSetting); otherwise the program stops at
       once, which the settings tests catch first. */
    /** A Bool row's value. */
    bool GetBoolSetting(const char *key);
    /** An Int row's value. */
    int GetIntSetting(const char *key);
    /** A Port row's value. */
    quint16 GetPortSetting(const char *key);
    /** A Text row's value. */
    QString GetTextSetting(const char *key);
    /** A Bool, Int, Port or Text row's value as its accessor above reads
     *  it (bool, int, the port as int, QString), for code that handles
     *  every plain key alike. */
    QVariant GetSetting(const char *key);
    /** Stores a Bool, Int, Port or Text row's value (a secret protected). */
    void SetSetting(const char *key, const QVariant &value);

    /* Result limit and units */
    /** Raw UUM value (clamped to 0..17600) shown in the configured unit. */
    TConcentration GetResultLimitUUM();
    /** Stores the raw value truncated toward zero. */
    void SetResultLimitUUM(const TConcentration &limit);

    /* Device listener */
    quint16 GetDevicePort();
    void SetDevicePort(quint16 port);
    bool GetDeviceServerEncrypted();
    void SetDeviceServerEncrypted(bool encrypted);
    QString GetDeviceServerPrivateKeyPath();
    void SetDeviceServerPrivateKeyPath(const QString &path);
    QString GetDeviceServerCertificatePath();
    void SetDeviceServerCertificatePath(const QString &path);

    /** The shared key devices must match; empty when unset or unreadable.
     *  Callers that check devices use TryGetDeviceServerSharedKey. */
    QString GetDeviceServerSharedKey();
    /** False when a key is stored but cannot be read on this machine: such a
     *  key must refuse every device, never mean "no key". */
    bool TryGetDeviceServerSharedKey(QString *key);
    void SetDeviceServerSharedKey(const QString &key);

    /** Key of the payload cipher shared with the devices ("devicePayloadKey",
     *  empty by default). */
    QString GetDevicePayloadKey();
    bool TryGetDevicePayloadKey(QString *key);
    void SetDevicePayloadKey(const QString &key);

    /** Constants of the devices' factory and password login answers
     *  ("deviceLogin/..."). Not configured (configured false) when any of the
     *  three is missing, not a 16-bit number (decimal or 0x hex) or
     *  unreadable; the Try forms return false for unreadable. Writing a set
     *  that is not configured clears the three keys. */
    TLoginAnswerConstants GetFactoryLoginConstants();
    bool TryGetFactoryLoginConstants(TLoginAnswerConstants *constants);
    void SetFactoryLoginConstants(const TLoginAnswerConstants &constants);
    TLoginAnswerConstants GetPasswordLoginConstants();
    bool TryGetPasswordLoginConstants(TLoginAnswerConstants *constants);
    void SetPasswordLoginConstants(const TLoginAnswerConstants &constants);

    /* Web servers */
    quint16 GetWebServerPort();
    void SetWebServerPort(quint16 port);
    quint16 GetWebServerEncryptedPort();
    void SetWebServerEncryptedPort(quint16 port);
    bool GetWebServerEnabled();
    void SetWebServerEnabled(bool enabled);
    bool GetWebServerEncryptedEnabled();
    void SetWebServerEncryptedEnabled(bool enabled);
    QString GetWebServerPrivateKeyPath();
    void SetWebServerPrivateKeyPath(const QString &path);
    QString GetWebServerCertificatePath();
    void SetWebServerCertificatePath(const QString &path);
    QString GetWebPagePath();

    /* Service and controller */
    int GetCreatedDefaultRecoveryOptions();
    bool HasCreatedDefaultRecoveryOptions();
    void SetCreatedDefaultRecoveryOptions(int value);
    QString GetServiceFilePath();
    void SetServiceFilePath(const QString &path);
    bool GetAllowInstalling();
    QString GetInstanceName();
    void SetInstanceName(const QString &name);

    /* E-mail */
    bool GetEmailEnabled();
    void SetEmailEnabled(bool enabled);
    bool GetFollowUpEmailEnabled();
    void SetFollowUpEmailEnabled(bool enabled);
    int GetFollowUpEmailPeriod();
    void SetFollowUpEmailPeriod(int hours);
    /** The seven "email/smtp..." keys; absent keys give empty text, 0 or
     *  false. passwordUnreadable is set when the stored password cannot be
     *  read on this machine. */
    TSMTPConfig GetSMTPConfig();
    /** Writes the seven keys; a record whose password was unreadable (and
     *  not replaced) leaves the stored password untouched. */
    void SetSMTPConfig(const TSMTPConfig &config);
    TServerEventEmailConfig GetServerEventEmailConfig();
    void SetServerEventEmailConfig(const TServerEventEmailConfig &config);

    /* Daily maintenance */
    /** "HH:mm:ss" (also "HH:mm"); 03:00:00 when absent, invalid when the
     *  text is no time of day. */
    QTime GetMaintenanceTime();
    void SetMaintenanceTime(const QTime &time);
    bool GetClearOldImages();
    void SetClearOldImages(bool clear);
    int GetDaysToKeepImages();
    void SetDaysToKeepImages(int days);
    bool GetClearOldDeviceLogs();
    void SetClearOldDeviceLogs(bool clear);
    int GetDaysToKeepDeviceLogs();
    void SetDaysToKeepDeviceLogs(int days);
    bool GetClearOldSystemEventLogs();
    void SetClearOldSystemEventLogs(bool clear);
    int GetDaysToKeepSystemEventLogs();
    void SetDaysToKeepSystemEventLogs(int days);
    bool GetEmailServerStatus();
    void SetEmailServerStatus(bool send);

    /* Devices and web users */
    bool GetDevicesAutoAdd();
    void SetDevicesAutoAdd(bool autoAdd);
    bool GetDevicesPhotoDownload();
    void SetDevicesPhotoDownload(bool download);
    bool GetWebAuthAuthenticate();
    void SetWebAuthAuthenticate(bool authenticate);
    /** The valid users of "webAuth/Users" in file order. */
    QList<TWebUser> GetWebAuthUsers();
    /** Replaces the whole list (removed users leave nothing behind). */
    void SetWebAuthUsers(const QList<TWebUser> &users);

protected:
    /** The store's deferred write is not made: a save is SyncToFile's. */
    bool event(QEvent *e) override;

private:
    using Lock = std::lock_guard<std::recursive_mutex>;

    // Readers and the writer of one key; the key's row of the settings-key
    // table gives its getter default and whether it is a secret.
    QString ReadText(const char *key);
    bool ReadBool(const char *key);
    int ReadInt(const char *key);
    quint16 ReadPort(const char *key);
    bool ReadSecret(const char *key, QString *plain);
    /** "systemTimezone" as written, without spaces; empty when unset. Read
     *  now, and as kept. */
    QByteArray ZoneIdAsWritten();
    QByteArray ReadZoneId();
    void Store(const char *key, const QVariant &value);
    bool IsAbsent(const SettingsKeys::TSettingKey &key);
    void WriteComputedDefault(const SettingsKeys::TSettingKey &key);
    bool ReadLoginConstants(const char *const keys[3], TLoginAnswerConstants *constants);
    void WriteLoginConstants(const char *const keys[3], const TLoginAnswerConstants &constants);

    /** The key's value as read last, or read now under the mutex and kept
     *  (when `keep` says so) until the next write or reload of the store. */
    template <typename T, typename Read, typename Keep = bool (*)(const T &)>
    T Cached(const char *key, Read read, Keep keep = [](const T &) { return true; });
    /** Forgets every kept value, this object's and every other settings
     *  object's in the program; after each write and each reload. */
    void ForgetCached();

    /** The working copy the store reads at its construction, filled from
     *  the file, and why the file could not be taken in, made before the
     *  store is. */
    struct TCopyTicket
    {
        std::shared_ptr<TSettingsCopy> copy;
        QString error;
        QStringList fileKeys; // the keys the file's bytes hold
    };
    static TCopyTicket TakeCopy(const QString &fileName);
    TQVSSettings(const QString &fileName, const TCopyTicket &ticket);
    /** The file's bytes through the copy into the store, this object's
     *  changes over them, and the result over the file. */
    QString SaveUnderTurn();
    /** Marks the store changed since its last save; key (with its group,
     *  empty for a whole record) is no longer a default. */
    void Changed(const QString &key = QString());
    void ForgetDefaultsUnder(const QString &group);
    /** Notes that key (with its group; empty: every key) and the keys under
     *  it were removed by this object, so a save may leave them out. */
    void Removed(const QString &key);
    /** Gives the default keys the values the file holds now (file, a view
     *  of its bytes), where it holds them. */
    void KeepWhatOthersWrote(const QSettings &file);
    /** Whether every key of before is in after, or removed by this object
     *  since its last save. */
    bool KeepsEveryKey(const QStringList &before, const QStringList &after) const;

    std::recursive_mutex m_mutex;
    QString m_fileName; // as given: the real file, and the default of "settingsPath"
    QString m_loadError;
    std::shared_ptr<TSettingsCopy> m_copy;
    bool m_unsaved = false;
    // Keys the defaults filled in that nothing has written since: a save
    // gives them the file's own values where another program wrote them
    // meanwhile, so a default never replaces a value this object never read.
    QSet<QString> m_defaulted;
    // Keys (and the keys under them) this object removed since its last
    // save; m_cleared when it removed every key.
    QStringList m_removed;
    bool m_cleared = false;
    // Set once a save failed or the changes were discarded: why this
    // object writes the file no more.
    QString m_refusal;
    // Values as their getters last read them: single keys, the time zone
    // made from its id, the database profile. The server's threads read a
    // few of them many times a second (every device session its time zone
    // at each step, every web connection the profile); readers of kept
    // values share this lock and never wait for one another, nor for a
    // reader that was preempted.
    std::shared_mutex m_cacheLock;
    std::unordered_map<std::string_view, QVariant> m_cache;
    std::uint64_t m_cachedAt = 0; // the program's write count the values were read at
};

} // namespace Server
} // namespace Quorvel
