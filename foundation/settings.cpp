#include "foundation/settings.h"

#include <QDateTime>
#include <QEvent>
#include <QVariant>

#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/datafolder.h"
#include "foundation/secrets.h"
#include "foundation/settingscopy.h"
#include "foundation/settingskeys.h"
#include "platform/nofollowfile.h"
#include "platform/systemfunctions.h"

Q_DECLARE_METATYPE(QTimeZone)

namespace Quorvel {
namespace Server {

namespace K = SettingsKeys;
using K::TSettingFill;
using K::TSettingKey;
using K::TSettingType;
using Database::TQKSQLSettings;
using Database::TQKSQLSettingsList;

namespace {

const QString kTimeFormat = QStringLiteral("HH:mm:ss");

const char *const kFactoryKeys[3] = {K::LoginFactoryMultiply, K::LoginFactoryAdd,
                                     K::LoginFactoryXor};
const char *const kPasswordKeys[3] = {K::LoginPasswordMultiply, K::LoginPasswordAdd,
                                      K::LoginPasswordXor};

// A 16-bit constant as typed: decimal or 0x hex.
bool ParseConstant(const QString &text, quint16 *value)
{
    const QString t = text.trimmed();
    bool ok = false;
    uint v = t.startsWith(QLatin1String("0x"), Qt::CaseInsensitive) ? t.mid(2).toUInt(&ok, 16)
                                                                    : t.toUInt(&ok, 10);
    if (!ok || v > 0xffff)
        return false;
    *value = quint16(v);
    return true;
}

bool IsTrueText(const char *text) { return std::strcmp(text, "true") == 0; }

QString Name(const char *key) { return QLatin1String(key); }

// Writes and reloads of every settings object of the program.
std::atomic<std::uint64_t> g_settingsWrites{1};

QString TextOf(const QVariant &v)
{
    // A hand-written value with unquoted commas reads as a list.
    if (v.type() == QVariant::StringList)
        return v.toStringList().join(QLatin1Char(','));
    return v.toString();
}

std::atomic<void (*)(const QString &)> g_copyMadeHook{nullptr};

void CopyMade(const TSettingsCopy &copy)
{
    if (const auto hook = g_copyMadeHook.load())
        hook(copy.Path());
}

// Lets look read bytes (a settings file's) as the store reads them, through
// a working copy of their own. Empty, or the words of why no copy could be
// made.
QString ViewOf(const QByteArray &bytes, const QString &realPath, const std::function<void(const QSettings &)> &look)
{
    TSettingsCopy viewCopy;
    const QString failure = viewCopy.Put(bytes, realPath);
    if (!failure.isEmpty())
        return failure;
    const QSettings view(viewCopy.Path(), QSettings::IniFormat);
    look(view);
    return QString();
}

} // namespace

void TQVSSettings::SetCopyMadeHook(void (*hook)(const QString &copyPath))
{
    g_copyMadeHook.store(hook);
}

int TQVSSettings::SaveWaitMs()
{
    // A save takes far less, so a program still holding the turn by then
    // is stuck.
    bool ok = false;
    const int ms = qgetenv("QUORVEL_SETTINGS_LOCK_WAIT_MS").trimmed().toInt(&ok);
    return ok && ms > 0 ? ms : 10000;
}

TQVSSettings::TCopyTicket TQVSSettings::TakeCopy(const QString &fileName)
{
    const QString folder = QFileInfo(fileName).absolutePath();
    if (!fileName.isEmpty() && !QFileInfo::exists(folder))
        KeepDataFolderPrivate(folder);
    TCopyTicket ticket;
    ticket.copy = std::make_shared<TSettingsCopy>();
    QByteArray bytes;
    bool exists = false;
    ticket.error = TSettingsCopy::ReadReal(fileName, FileModeFor(fileName), &bytes, &exists);
    // A file that cannot be taken in is never read as an empty one: the
    // store then gets no copy at all and holds defaults only.
    if (ticket.error.isEmpty())
        ticket.error = ViewOf(bytes, fileName, [&](const QSettings &file) { ticket.fileKeys = file.allKeys(); });
    if (ticket.error.isEmpty()) {
        ticket.error = ticket.copy->Put(bytes, fileName);
        CopyMade(*ticket.copy);
    }
    return ticket;
}

TQVSSettings::TQVSSettings(const QString &fileName) : TQVSSettings(fileName, TakeCopy(fileName)) {}

TQVSSettings::TQVSSettings(const QString &fileName, const TCopyTicket &ticket)
    : QSettings(ticket.copy->Path(), QSettings::IniFormat),
      m_fileName(fileName),
      m_loadError(ticket.error),
      m_copy(ticket.copy),
      m_refusal(ticket.error)
{
    Lock lock(m_mutex);
    // The store has read the copy: it is gone until the next save.
    m_copy->Remove();
    const QStringList read = allKeys();
    // A copy removed before the store read it (a cleaner of the temporary
    // folder) reads as an empty file: that is no reading of the file.
    if (m_loadError.isEmpty() && !KeepsEveryKey(ticket.fileKeys, read)) {
        m_loadError = QStringLiteral("The settings file %1 cannot be taken in: its working copy in the temporary "
                                     "folder was removed before it was read")
                          .arg(fileName);
        m_refusal = m_loadError;
    }
    // A file that could not be taken in gets no defaults either: nothing is
    // made for them (a machine key for a protected default, say), and no
    // save can write them over the file.
    if (m_loadError.isEmpty())
        SetDefaults();
    const QStringList filled = allKeys();
    m_defaulted = QSet<QString>(filled.cbegin(), filled.cend());
    for (const QString &key : read)
        m_defaulted.remove(key);
}

TQVSSettings::~TQVSSettings()
{
    Lock lock(m_mutex);
    if (m_unsaved && m_refusal.isEmpty())
        SyncToFile();
    // The store's own end would write what is still unsaved into a working
    // copy: it is written here, where no copy is, and removed.
    QSettings::sync();
    m_copy->Remove();
}

bool TQVSSettings::event(QEvent *e)
{
    if (e->type() != QEvent::UpdateRequest)
        return QSettings::event(e);
    return true;
}

void TQVSSettings::Changed(const QString &key)
{
    m_unsaved = true;
    if (!key.isEmpty()) {
        const QString prefix = group();
        m_defaulted.remove(prefix.isEmpty() ? key : prefix + QLatin1Char('/') + key);
    }
    ForgetCached();
}

void TQVSSettings::ForgetDefaultsUnder(const QString &group)
{
    const QString prefix = group + QLatin1Char('/');
    for (auto it = m_defaulted.begin(); it != m_defaulted.end();)
        it = it->startsWith(prefix) ? m_defaulted.erase(it) : std::next(it);
}

void TQVSSettings::Removed(const QString &key)
{
    const QString prefix = group();
    const QString full = prefix.isEmpty() ? key : key.isEmpty() ? prefix : prefix + QLatin1Char('/') + key;
    if (full.isEmpty())
        m_cleared = true;
    else
        m_removed.append(full);
}

void TQVSSettings::KeepWhatOthersWrote(const QSettings &file)
{
    for (const QString &key : qAsConst(m_defaulted)) {
        if (file.contains(key))
            QSettings::setValue(key, file.value(key));
    }
}

bool TQVSSettings::KeepsEveryKey(const QStringList &before, const QStringList &after) const
{
    if (m_cleared)
        return true;
    const QSet<QString> kept(after.cbegin(), after.cend());
    for (const QString &key : before) {
        if (kept.contains(key))
            continue;
        const bool removed = std::any_of(m_removed.cbegin(), m_removed.cend(), [&key](const QString &r) {
            return key == r || (key.startsWith(r) && key.at(r.size()) == QLatin1Char('/'));
        });
        if (!removed)
            return false;
    }
    return true;
}

void TQVSSettings::DiscardChanges()
{
    Lock lock(m_mutex);
    if (m_refusal.isEmpty())
        m_refusal = QStringLiteral("The changes to %1 were discarded: nothing was saved").arg(m_fileName);
}

QString TQVSSettings::SaveUnderTurn()
{
    QByteArray before;
    bool existed = false;
    QString failure = TSettingsCopy::ReadReal(m_fileName, 0, &before, &existed);
    QStringList beforeKeys;
    if (failure.isEmpty())
        failure = ViewOf(before, m_fileName, [&](const QSettings &file) {
            beforeKeys = file.allKeys();
            KeepWhatOthersWrote(file);
        });
    if (failure.isEmpty())
        failure = m_copy->Put(before, m_fileName);
    if (!failure.isEmpty())
        return failure;
    CopyMade(*m_copy);
    // The store reads the file's bytes as they are now and writes its own
    // changes over them, as QSettings does with its own file.
    QSettings::sync();
    ForgetCached(); // the sync read what other programs saved
    const bool written = QSettings::status() != QSettings::AccessError;
    QByteArray after;
    failure = m_copy->Take(&after, m_fileName);
    if (!written)
        return QStringLiteral("%1: the settings could not be written to their working copy").arg(m_fileName);
    QStringList afterKeys;
    if (failure.isEmpty())
        failure = ViewOf(after, m_fileName, [&](const QSettings &file) { afterKeys = file.allKeys(); });
    if (!failure.isEmpty())
        return failure;
    // A copy removed before the store read it (a cleaner of the temporary
    // folder) read as an empty file: what the store wrote back is its
    // defaults and this object's changes alone.
    if (!KeepsEveryKey(beforeKeys, afterKeys)) {
        // The store takes the file in again, so that what this object gives
        // from now on is what the file holds, not defaults.
        if (m_copy->Put(before, m_fileName).isEmpty()) {
            QSettings::sync();
            m_copy->Remove();
            ForgetCached();
        }
        return QStringLiteral("The settings file %1 was not saved: its working copy in the temporary folder was "
                              "removed before it was read, so the save would have lost its keys: nothing was saved")
            .arg(m_fileName);
    }
    if (existed && after == before)
        return QString();
    return Platform::ReplaceFileNoFollow(m_fileName, after, FileModeFor(m_fileName));
}

bool TQVSSettings::SyncToFile(QString *error, const std::function<void()> &onWait)
{
    Lock lock(m_mutex);
    QString failure = m_refusal;
    if (failure.isEmpty()) {
        // Programs saving the file take turns from reading it to replacing
        // it, or two saves at once each write the file without the other's
        // change.
        const Platform::TFolderSaveLock turn(m_fileName, SaveWaitMs(), onWait);
        failure = turn.IsHeld() ? SaveUnderTurn() : turn.Error();
        if (failure.isEmpty()) {
            m_unsaved = false;
            m_removed.clear();
            m_cleared = false;
        } else
            m_refusal = failure; // never written later
    }
    if (error)
        *error = failure;
    return failure.isEmpty();
}

QString TQVSSettings::LoadError() const
{
    return m_loadError;
}

void TQVSSettings::setValue(const QString &key, const QVariant &value)
{
    Lock lock(m_mutex);
    QSettings::setValue(key, value);
    Changed(key);
}

void TQVSSettings::remove(const QString &key)
{
    Lock lock(m_mutex);
    QSettings::remove(key);
    Removed(key);
    Changed(key);
}

void TQVSSettings::clear()
{
    Lock lock(m_mutex);
    QSettings::clear();
    m_cleared = true; // every key, whatever the group
    Changed();
}

void TQVSSettings::sync()
{
    SyncToFile();
}

template <typename T, typename Read, typename Keep>
T TQVSSettings::Cached(const char *key, Read read, Keep keep)
{
    const std::string_view name(key);
    // Every write and reload of any settings object counts: a value kept
    // from before the count last moved is read again.
    const std::uint64_t writes = g_settingsWrites.load(std::memory_order_acquire);
    {
        std::shared_lock<std::shared_mutex> lock(m_cacheLock);
        if (m_cachedAt == writes) {
            const auto kept = m_cache.find(name);
            if (kept != m_cache.end())
                return kept->second.value<T>();
        }
    }
    const T value = read();
    if (!keep(value))
        return value;
    // A write since the count above may have come before or after the
    // read: the value is not kept.
    std::lock_guard<std::shared_mutex> lock(m_cacheLock);
    if (g_settingsWrites.load(std::memory_order_acquire) == writes) {
        if (m_cachedAt != writes) {
            m_cache.clear();
            m_cachedAt = writes;
        }
        m_cache.emplace(name, QVariant::fromValue(value));
    }
    return value;
}

void TQVSSettings::ForgetCached()
{
    g_settingsWrites.fetch_add(1, std::memory_order_acq_rel);
    std::lock_guard<std::shared_mutex> lock(m_cacheLock);
    m_cache.clear();
}

bool TQVSSettings::CheckFileReadable(const QString &path, QString *reason)
{
    if (reason)
        reason->clear();
    const auto fail = [reason](int code) {
        if (reason)
            *reason = Platform::ErrorCodeText(code);
        return false;
    };
    const QByteArray native = QFile::encodeName(path);
    if (native.isEmpty())
        return fail(ENOENT);
    struct stat st;
    if (::lstat(native.constData(), &st) != 0)
        return errno == ENOENT ? true : fail(errno);
    // Another account may write the data folder: a link there is never
    // followed, whatever it names.
    if (S_ISLNK(st.st_mode)) {
        if (reason)
            *reason = QStringLiteral("A symbolic link that is never followed");
        return false;
    }
    if (S_ISDIR(st.st_mode))
        return fail(EISDIR);
    if (!S_ISREG(st.st_mode)) {
        if (reason)
            *reason = QStringLiteral("Not a regular file");
        return false;
    }
    // Opening and reading one byte asks the system itself: modes, access
    // lists and capabilities all have their say.
    const int fd = ::open(native.constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0)
        return errno == ENOENT ? true : fail(errno);
    char byte;
    ssize_t got;
    do {
        got = ::read(fd, &byte, 1);
    } while (got < 0 && errno == EINTR);
    const int readError = errno;
    ::close(fd);
    return got >= 0 || fail(readError);
}

unsigned TQVSSettings::FileModeFor(const QString &fileName)
{
    return DatabaseFileModeFor(QFileInfo(fileName).absolutePath());
}

/* Readers and the writer: each takes its key's row of the table, whose
   getter default an absent or unconvertible value gives. */

QString TQVSSettings::ReadText(const char *key)
{
    return Cached<QString>(key, [&] {
        Lock lock(m_mutex);
        if (!contains(Name(key)))
            return QString::fromUtf8(K::SettingKey(key).absent);
        return TextOf(value(Name(key)));
    });
}

bool TQVSSettings::ReadBool(const char *key)
{
    return Cached<bool>(key, [&] {
        Lock lock(m_mutex);
        const bool absent = IsTrueText(K::SettingKey(key).absent);
        if (!contains(Name(key)))
            return absent;
        const QVariant v = value(Name(key));
        if (v.type() == QVariant::Bool)
            return v.toBool();
        const QString t = v.toString().trimmed().toLower();
        if (t == QLatin1String("true"))
            return true;
        if (t == QLatin1String("false"))
            return false;
        bool ok = false;
        const int n = t.toInt(&ok);
        return ok ? n != 0 : absent;
    });
}

int TQVSSettings::ReadInt(const char *key)
{
    return Cached<int>(key, [&] {
        Lock lock(m_mutex);
        bool ok = false;
        const int n = contains(Name(key)) ? value(Name(key)).toString().trimmed().toInt(&ok) : 0;
        return ok ? n : std::atoi(K::SettingKey(key).absent);
    });
}

quint16 TQVSSettings::ReadPort(const char *key)
{
    return Cached<quint16>(key, [&] {
        Lock lock(m_mutex);
        bool ok = false;
        const uint n = value(Name(key)).toString().trimmed().toUInt(&ok);
        // A number outside the port range is unreadable, never another port.
        return ok && n <= 0xffff ? quint16(n) : quint16(std::atoi(K::SettingKey(key).absent));
    });
}

bool TQVSSettings::ReadSecret(const char *key, QString *plain)
{
    Lock lock(m_mutex);
    return TryUnprotectSecretText(ReadText(key), plain);
}

void TQVSSettings::Store(const char *key, const QVariant &value)
{
    Lock lock(m_mutex);
    if (K::SettingKey(key).secret)
        setValue(Name(key), ProtectSecretText(value.toString()));
    else
        setValue(Name(key), value); // ends the kept values
}

namespace {

// The row of a key the caller names, which must be of one of the types;
// stops the program otherwise, as SettingKey does for a name not in the
// table.
const TSettingKey &RowOfType(const char *key, std::initializer_list<TSettingType> types,
                             bool secretAllowed)
{
    const TSettingKey &row = K::SettingKey(key);
    if (std::find(types.begin(), types.end(), row.type) == types.end())
        qFatal("Settings key \"%s\" is not of the type its accessor reads", key);
    if (row.secret && !secretAllowed)
        qFatal("Settings key \"%s\" is a secret: read it with TryGetSecretSetting", key);
    return row;
}

} // namespace

// The row's own name goes on: kept values are filed under the table's
// static texts.
bool TQVSSettings::GetBoolSetting(const char *key)
{
    return ReadBool(RowOfType(key, {TSettingType::Bool}, false).name);
}

int TQVSSettings::GetIntSetting(const char *key)
{
    return ReadInt(RowOfType(key, {TSettingType::Int}, false).name);
}

quint16 TQVSSettings::GetPortSetting(const char *key)
{
    return ReadPort(RowOfType(key, {TSettingType::Port}, false).name);
}

QString TQVSSettings::GetTextSetting(const char *key)
{
    return ReadText(RowOfType(key, {TSettingType::Text}, false).name);
}

QVariant TQVSSettings::GetSetting(const char *key)
{
    using T = TSettingType;
    const TSettingKey &row = RowOfType(key, {T::Bool, T::Int, T::Port, T::Text}, false);
    switch (row.type) {
    case T::Bool: return ReadBool(row.name);
    case T::Int: return ReadInt(row.name);
    case T::Port: return int(ReadPort(row.name));
    default: return ReadText(row.name);
    }
}

void TQVSSettings::SetSetting(const char *key, const QVariant &value)
{
    using T = TSettingType;
    Store(RowOfType(key, {T::Bool, T::Int, T::Port, T::Text}, true).name, value);
}

bool TQVSSettings::TryGetSecretSetting(const QString &key, QString *plain)
{
    const QByteArray name = key.toLatin1();
    const TSettingKey *row = K::FindSettingKey(std::string_view(name.constData(), size_t(name.size())));
    if (!row || !row->secret)
        return false;
    return ReadSecret(row->name, plain);
}

bool TQVSSettings::SetSecretSetting(const QString &key, const QString &plain)
{
    const QByteArray name = key.toLatin1();
    const TSettingKey *row = K::FindSettingKey(std::string_view(name.constData(), size_t(name.size())));
    if (!row || !row->secret)
        return false;
    Store(row->name, plain);
    return true;
}

/* Defaults */

bool TQVSSettings::IsAbsent(const TSettingKey &key)
{
    if (key.type == TSettingType::ProfileList) {
        const int size = beginReadArray(Name(key.name));
        endArray();
        return size <= 0; // a non-empty list is never touched
    }
    return !contains(Name(key.writtenWhenAbsent ? key.writtenWhenAbsent : key.name));
}

void TQVSSettings::WriteComputedDefault(const TSettingKey &key)
{
    const std::string_view name = key.name;
    if (name == K::SystemTimezone) {
        SetSystemTimezone(QTimeZone::systemTimeZone());
    } else if (name == K::SettingsPath) {
        const int slash = m_fileName.lastIndexOf(QLatin1Char('/'));
        Store(key.name, slash < 0 ? QString() : m_fileName.left(slash + 1));
    } else if (name == K::ResultLimitUUM) {
        // 0.001 in the unit the file already names
        SetResultLimitUUM(TConcentration(0.001, GetUnitsOfMeasure()));
    } else if (name == K::Db) {
        TQKSQLSettings profile;
        profile.SetType(TQKSQLSettings::SQLite);
        profile.SetConnectionName(QStringLiteral("Server Default"));
        profile.SetDatabaseName(GetSettingsPath() + QStringLiteral("qvs.db"));
        profile.SetPort(0);
        SetDb(profile);
    } else if (name == K::DbList) {
        TQKSQLSettingsList list;
        list.append(GetDb());
        SetDbList(list);
    } else {
        qFatal("Settings key \"%s\" has no computed default", key.name);
    }
}

void TQVSSettings::SetDefaults()
{
    Lock lock(m_mutex);
    // Which keys are missing is decided before anything is written, so a
    // record is written whole even though its first key then exists.
    std::vector<const TSettingKey *> missing;
    for (const TSettingKey &key : K::kSettingKeys)
        if (key.fill != TSettingFill::Never && IsAbsent(key))
            missing.push_back(&key);

    for (const TSettingKey *key : missing) {
        if (key->fill == TSettingFill::Computed) {
            WriteComputedDefault(*key);
            continue;
        }
        switch (key->type) {
        case TSettingType::Bool:
            Store(key->name, IsTrueText(key->written));
            break;
        case TSettingType::Int:
        case TSettingType::Port:
            Store(key->name, std::atoi(key->written));
            break;
        default:
            Store(key->name, QString::fromUtf8(key->written));
            break;
        }
    }
}

/* Interface operations */

QString TQVSSettings::GetSettingsPath() { return ReadText(K::SettingsPath); }

TUnitOfMeasure TQVSSettings::GetUnitsOfMeasure() { return TUnitOfMeasure(ReadInt(K::UnitsOfMeasure)); }

void TQVSSettings::SetUnitsOfMeasure(TUnitOfMeasure unit) { Store(K::UnitsOfMeasure, unit.Index()); }

QStringList TQVSSettings::GetTimezones()
{
    return ReadText(K::Timezones).split(QLatin1Char(','), Qt::KeepEmptyParts, Qt::CaseSensitive);
}

void TQVSSettings::SetTimezones(const QStringList &zones) { Store(K::Timezones, zones.join(QLatin1Char(','))); }

QByteArray TQVSSettings::ZoneIdAsWritten()
{
    Lock lock(m_mutex);
    return value(Name(K::SystemTimezone)).toByteArray().trimmed();
}

QByteArray TQVSSettings::ReadZoneId()
{
    return Cached<QByteArray>(K::SystemTimezone, [&] { return ZoneIdAsWritten(); });
}

QTimeZone TQVSSettings::GetSystemTimezone()
{
    // Every device session asks at each step: the zone made from the id is
    // kept, read with the id in one step so a write between the two never
    // leaves a zone of the old id kept. Without an id (or with one this
    // machine does not know) the machine's own zone is asked for each time.
    static const char kZone[] = "systemTimezone as a zone";
    const QTimeZone zone = Cached<QTimeZone>(kZone, [&] {
        const QByteArray id = ZoneIdAsWritten();
        return !id.isEmpty() && QTimeZone::isTimeZoneIdAvailable(id) ? QTimeZone(id) : QTimeZone();
    });
    return zone.isValid() ? zone : TQVSettingsBase::GetSystemTimezone();
}

QByteArray TQVSSettings::GetSystemTimezoneId()
{
    const QByteArray id = ReadZoneId();
    return id.isEmpty() ? TQVSettingsBase::GetSystemTimezone().id() : id;
}

void TQVSSettings::SetSystemTimezone(const QTimeZone &zone) { Store(K::SystemTimezone, zone.id()); }

TQKSQLSettingsList TQVSSettings::GetDbList()
{
    Lock lock(m_mutex);
    TQKSQLSettingsList list = Database::ReadSQLSettingsList(*this, Name(K::DbList));
    for (TQKSQLSettings &profile : list)
        profile.SetHomeFolder(QFileInfo(m_fileName).absolutePath());
    return list;
}

void TQVSSettings::SetDbList(const TQKSQLSettingsList &list)
{
    Lock lock(m_mutex);
    Database::WriteSQLSettingsList(list, *this, Name(K::DbList));
    Removed(Name(K::DbList)); // the list is written anew
    ForgetDefaultsUnder(Name(K::DbList));
    Changed(); // written through the store's base, which keeps nothing
}

TQKSQLSettings TQVSSettings::GetDb()
{
    // Each web connection asks for it before it serves. A password this
    // machine could not read now is read again next time: the key may come.
    return Cached<TQKSQLSettings>(
        K::Db,
        [&] {
            Lock lock(m_mutex);
            TQKSQLSettings profile = Database::ReadSQLSettings(*this, Name(K::Db));
            profile.SetHomeFolder(QFileInfo(m_fileName).absolutePath());
            return profile;
        },
        [](const TQKSQLSettings &profile) { return !profile.IsPasswordUnreadable(); });
}

void TQVSSettings::SetDb(const TQKSQLSettings &profile)
{
    Lock lock(m_mutex);
    Database::WriteSQLSettings(profile, *this, Name(K::Db));
    ForgetDefaultsUnder(Name(K::Db));
    Changed(); // written through the store's base, which keeps nothing
}

QTime TQVSSettings::GetMaintenanceTimeLocal()
{
    Lock lock(m_mutex);
    const QTimeZone zone = GetSystemTimezone();
    const QDateTime now = QDateTime::currentDateTime().toTimeZone(zone);
    const QTime at = GetMaintenanceTime();
    if (!at.isValid())
        return QTime();
    return QDateTime(now.date(), at, zone).toLocalTime().time();
}

/* Result limit */

TConcentration TQVSSettings::GetResultLimitUUM()
{
    Lock lock(m_mutex);
    bool ok = false;
    double raw = ReadText(K::ResultLimitUUM).trimmed().toDouble(&ok);
    if (!ok)
        raw = std::atof(K::SettingKey(K::ResultLimitUUM).absent);
    return TConcentration::FromRaw(TConcentration::ClampRaw(raw), GetUnitsOfMeasure());
}

void TQVSSettings::SetResultLimitUUM(const TConcentration &limit)
{
    Store(K::ResultLimitUUM, qint64(std::trunc(TConcentration::ClampRaw(limit.Raw()))));
}

/* Device listener */

quint16 TQVSSettings::GetDevicePort() { return ReadPort(K::DevicePort); }
void TQVSSettings::SetDevicePort(quint16 port) { Store(K::DevicePort, uint(port)); }
bool TQVSSettings::GetDeviceServerEncrypted() { return ReadBool(K::DeviceServerEncrypted); }
void TQVSSettings::SetDeviceServerEncrypted(bool encrypted) { Store(K::DeviceServerEncrypted, encrypted); }
QString TQVSSettings::GetDeviceServerPrivateKeyPath() { return ReadText(K::DeviceServerPrivateKeyPath); }
void TQVSSettings::SetDeviceServerPrivateKeyPath(const QString &path) { Store(K::DeviceServerPrivateKeyPath, path); }
QString TQVSSettings::GetDeviceServerCertificatePath() { return ReadText(K::DeviceServerCertificatePath); }
void TQVSSettings::SetDeviceServerCertificatePath(const QString &path) { Store(K::DeviceServerCertificatePath, path); }

QString TQVSSettings::GetDeviceServerSharedKey()
{
    QString key;
    TryGetDeviceServerSharedKey(&key);
    return key;
}

bool TQVSSettings::TryGetDeviceServerSharedKey(QString *key) { return ReadSecret(K::DeviceServerSharedKey, key); }
void TQVSSettings::SetDeviceServerSharedKey(const QString &key) { Store(K::DeviceServerSharedKey, key); }

QString TQVSSettings::GetDevicePayloadKey()
{
    QString key;
    TryGetDevicePayloadKey(&key);
    return key;
}

bool TQVSSettings::TryGetDevicePayloadKey(QString *key) { return ReadSecret(K::DevicePayloadKey, key); }
void TQVSSettings::SetDevicePayloadKey(const QString &key) { Store(K::DevicePayloadKey, key); }

/* Login constants */

bool TQVSSettings::ReadLoginConstants(const char *const keys[3], TLoginAnswerConstants *constants)
{
    *constants = TLoginAnswerConstants();
    quint16 values[3] = {};
    bool configured = true;
    for (int i = 0; i < 3; ++i) {
        QString text;
        if (!ReadSecret(keys[i], &text))
            return false;
        if (!ParseConstant(text, &values[i]))
            configured = false;
        text.fill(QLatin1Char(' '));
    }
    if (configured) {
        constants->configured = true;
        constants->multiply = values[0];
        constants->add = values[1];
        constants->xorMask = values[2];
    }
    return true;
}

void TQVSSettings::WriteLoginConstants(const char *const keys[3],
                                       const TLoginAnswerConstants &constants)
{
    const quint16 values[3] = {constants.multiply, constants.add, constants.xorMask};
    for (int i = 0; i < 3; ++i)
        Store(keys[i], constants.configured ? QString::number(values[i]) : QString());
}

TLoginAnswerConstants TQVSSettings::GetFactoryLoginConstants()
{
    TLoginAnswerConstants c;
    TryGetFactoryLoginConstants(&c);
    return c;
}

bool TQVSSettings::TryGetFactoryLoginConstants(TLoginAnswerConstants *constants)
{
    Lock lock(m_mutex);
    return ReadLoginConstants(kFactoryKeys, constants);
}

void TQVSSettings::SetFactoryLoginConstants(const TLoginAnswerConstants &constants)
{
    Lock lock(m_mutex);
    WriteLoginConstants(kFactoryKeys, constants);
}

TLoginAnswerConstants TQVSSettings::GetPasswordLoginConstants()
{
    TLoginAnswerConstants c;
    TryGetPasswordLoginConstants(&c);
    return c;
}

bool TQVSSettings::TryGetPasswordLoginConstants(TLoginAnswerConstants *constants)
{
    Lock lock(m_mutex);
    return ReadLoginConstants(kPasswordKeys, constants);
}

void TQVSSettings::SetPasswordLoginConstants(const TLoginAnswerConstants &constants)
{
    Lock lock(m_mutex);
    WriteLoginConstants(kPasswordKeys, constants);
}

/* Web servers */

quint16 TQVSSettings::GetWebServerPort() { return ReadPort(K::WebServerPort); }
void TQVSSettings::SetWebServerPort(quint16 port) { Store(K::WebServerPort, uint(port)); }
quint16 TQVSSettings::GetWebServerEncryptedPort() { return ReadPort(K::WebServerEncryptedPort); }
void TQVSSettings::SetWebServerEncryptedPort(quint16 port) { Store(K::WebServerEncryptedPort, uint(port)); }
bool TQVSSettings::GetWebServerEnabled() { return ReadBool(K::WebServerEnabled); }
void TQVSSettings::SetWebServerEnabled(bool enabled) { Store(K::WebServerEnabled, enabled); }
bool TQVSSettings::GetWebServerEncryptedEnabled() { return ReadBool(K::WebServerEncryptedEnabled); }
void TQVSSettings::SetWebServerEncryptedEnabled(bool enabled) { Store(K::WebServerEncryptedEnabled, enabled); }
QString TQVSSettings::GetWebServerPrivateKeyPath() { return ReadText(K::WebServerPrivateKeyPath); }
void TQVSSettings::SetWebServerPrivateKeyPath(const QString &path) { Store(K::WebServerPrivateKeyPath, path); }
QString TQVSSettings::GetWebServerCertificatePath() { return ReadText(K::WebServerCertificatePath); }
void TQVSSettings::SetWebServerCertificatePath(const QString &path) { Store(K::WebServerCertificatePath, path); }
QString TQVSSettings::GetWebPagePath() { return ReadText(K::WebPagePath); }

/* Service and controller */

int TQVSSettings::GetCreatedDefaultRecoveryOptions() { return ReadInt(K::CreatedDefaultRecoveryOptions); }

bool TQVSSettings::HasCreatedDefaultRecoveryOptions()
{
    Lock lock(m_mutex);
    return contains(Name(K::CreatedDefaultRecoveryOptions));
}

void TQVSSettings::SetCreatedDefaultRecoveryOptions(int value) { Store(K::CreatedDefaultRecoveryOptions, value); }
QString TQVSSettings::GetServiceFilePath() { return ReadText(K::ServiceFilePath); }
void TQVSSettings::SetServiceFilePath(const QString &path) { Store(K::ServiceFilePath, path); }
bool TQVSSettings::GetAllowInstalling() { return ReadBool(K::AllowInstalling); }
QString TQVSSettings::GetInstanceName() { return ReadText(K::InstanceName); }
void TQVSSettings::SetInstanceName(const QString &name) { Store(K::InstanceName, name); }

/* E-mail */

bool TQVSSettings::GetEmailEnabled() { return ReadBool(K::EmailEnabled); }
void TQVSSettings::SetEmailEnabled(bool enabled) { Store(K::EmailEnabled, enabled); }
bool TQVSSettings::GetFollowUpEmailEnabled() { return ReadBool(K::FollowUpEmailEnabled); }
void TQVSSettings::SetFollowUpEmailEnabled(bool enabled) { Store(K::FollowUpEmailEnabled, enabled); }
int TQVSSettings::GetFollowUpEmailPeriod() { return ReadInt(K::FollowUpEmailPeriod); }
void TQVSSettings::SetFollowUpEmailPeriod(int hours) { Store(K::FollowUpEmailPeriod, hours); }

TSMTPConfig TQVSSettings::GetSMTPConfig()
{
    Lock lock(m_mutex);
    TSMTPConfig c;
    c.address = ReadText(K::SmtpAddress);
    c.port = ReadPort(K::SmtpPort);
    c.userName = ReadText(K::SmtpUsername);
    c.passwordUnreadable = !ReadSecret(K::SmtpPassword, &c.password);
    c.authenticate = ReadBool(K::SmtpAuthenticate);
    c.encryption = ReadInt(K::SmtpEncryption);
    c.fromAddress = ReadText(K::ErrorFromAddress);
    return c;
}

void TQVSSettings::SetSMTPConfig(const TSMTPConfig &config)
{
    Lock lock(m_mutex);
    Store(K::SmtpAddress, config.address);
    Store(K::SmtpPort, int(config.port));
    Store(K::SmtpUsername, config.userName);
    // An unreadable password that was not replaced stays as stored, so that
    // saving other fields does not destroy it.
    if (!(config.passwordUnreadable && config.password.isEmpty()))
        Store(K::SmtpPassword, config.password);
    Store(K::SmtpAuthenticate, config.authenticate);
    Store(K::SmtpEncryption, config.encryption);
    Store(K::ErrorFromAddress, config.fromAddress);
}

TServerEventEmailConfig TQVSSettings::GetServerEventEmailConfig()
{
    Lock lock(m_mutex);
    TServerEventEmailConfig c;
    c.eventLevel = TServerEventEmailConfig::NormalisedEventLevel(ReadInt(K::EventLevel));
    c.toAddresses = ReadText(K::ErrorToAddresses).split(QLatin1Char(','), Qt::KeepEmptyParts, Qt::CaseSensitive);
    c.subject = ReadText(K::EventSubject);
    return c;
}

void TQVSSettings::SetServerEventEmailConfig(const TServerEventEmailConfig &config)
{
    Lock lock(m_mutex);
    Store(K::EventLevel, config.eventLevel);
    Store(K::ErrorToAddresses, config.toAddresses.join(QLatin1Char(',')));
    Store(K::EventSubject, config.subject);
}

/* Daily maintenance */

QTime TQVSSettings::GetMaintenanceTime()
{
    return QTime::fromString(ReadText(K::MaintenanceTime).trimmed(), Qt::ISODate);
}

void TQVSSettings::SetMaintenanceTime(const QTime &time) { Store(K::MaintenanceTime, time.toString(kTimeFormat)); }
bool TQVSSettings::GetClearOldImages() { return ReadBool(K::ClearOldImages); }
void TQVSSettings::SetClearOldImages(bool clear) { Store(K::ClearOldImages, clear); }
int TQVSSettings::GetDaysToKeepImages() { return ReadInt(K::DaysToKeepImages); }
void TQVSSettings::SetDaysToKeepImages(int days) { Store(K::DaysToKeepImages, days); }
bool TQVSSettings::GetClearOldDeviceLogs() { return ReadBool(K::ClearOldDeviceLogs); }
void TQVSSettings::SetClearOldDeviceLogs(bool clear) { Store(K::ClearOldDeviceLogs, clear); }
int TQVSSettings::GetDaysToKeepDeviceLogs() { return ReadInt(K::DaysToKeepDeviceLogs); }
void TQVSSettings::SetDaysToKeepDeviceLogs(int days) { Store(K::DaysToKeepDeviceLogs, days); }
bool TQVSSettings::GetClearOldSystemEventLogs() { return ReadBool(K::ClearOldSystemEventLogs); }
void TQVSSettings::SetClearOldSystemEventLogs(bool clear) { Store(K::ClearOldSystemEventLogs, clear); }
int TQVSSettings::GetDaysToKeepSystemEventLogs() { return ReadInt(K::DaysToKeepSystemEventLogs); }
void TQVSSettings::SetDaysToKeepSystemEventLogs(int days) { Store(K::DaysToKeepSystemEventLogs, days); }
bool TQVSSettings::GetEmailServerStatus() { return ReadBool(K::EmailServerStatus); }
void TQVSSettings::SetEmailServerStatus(bool send) { Store(K::EmailServerStatus, send); }

/* Devices and web users */

bool TQVSSettings::GetDevicesAutoAdd() { return ReadBool(K::DevicesAutoAdd); }
void TQVSSettings::SetDevicesAutoAdd(bool autoAdd) { Store(K::DevicesAutoAdd, autoAdd); }
bool TQVSSettings::GetDevicesPhotoDownload() { return ReadBool(K::DevicesPhotoDownload); }
void TQVSSettings::SetDevicesPhotoDownload(bool download) { Store(K::DevicesPhotoDownload, download); }
bool TQVSSettings::GetWebAuthAuthenticate() { return ReadBool(K::WebAuthAuthenticate); }
void TQVSSettings::SetWebAuthAuthenticate(bool authenticate) { Store(K::WebAuthAuthenticate, authenticate); }

QList<TWebUser> TQVSSettings::GetWebAuthUsers()
{
    Lock lock(m_mutex);
    QList<TWebUser> users;
    const int size = beginReadArray(Name(K::WebAuthUsers));
    for (int i = 0; i < size; ++i) {
        setArrayIndex(i);
        const QString password = TextOf(value(QStringLiteral("password")));
        const QString name = TextOf(value(QStringLiteral("username")));
        const TWebUser user(name, password, true);
        if (user.IsValid())
            users.append(user);
    }
    endArray();
    return users;
}

void TQVSSettings::SetWebAuthUsers(const QList<TWebUser> &users)
{
    Lock lock(m_mutex);
    remove(Name(K::WebAuthUsers));
    beginWriteArray(Name(K::WebAuthUsers));
    for (int i = 0; i < users.size(); ++i) {
        setArrayIndex(i);
        setValue(QStringLiteral("username"), users.at(i).GetUserName());
        setValue(QStringLiteral("password"), users.at(i).GetPasswordHash());
    }
    endArray(); // the writes above ended the kept values
}

} // namespace Server
} // namespace Quorvel
