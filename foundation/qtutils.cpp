// Qt utilities: device texts, dates, firmware versions, login answers, payload cipher, photo check, hosts and files.
#include "foundation/qtutils.h"

#include "foundation/ctoolkit/xxtea.h"
#include "foundation/settingskeys.h"

#include <QAbstractEventDispatcher>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QHostInfo>
#include <QImage>
#include <QPointer>
#include <QRegExp>
#include <QRegularExpression>
#include <QSettings>
#include <QtDebug>

#include <cstdarg>
#include <cstdio>
#include <memory>

namespace Quorvel {

namespace {

// The decoder's warnings arrive through the message handler on the thread
// that decodes, so each thread keeps its own flag: a warning about one
// thread's photo never fails another thread's check.
thread_local bool t_corruptJpegSeen = false;

// The index is the bit number in the mask, so an entry moved or inserted renames other bits; the
// size check below does not notice a swap.
const char *const kErrorFlagNames[] = {
    "ERROR_INPUTS_INIT", "ERROR_DISPLAYINIT", "ERROR_MQX_INIT", "ERROR_CONFIGWRITE",
    "ERROR_CONFIGREAD", "ERROR_RTC_INIT", "ERROR_RTC_RESET", "ERROR_MQXTSKCREAT",
    "ERROR_CONFIGACCES", "ERROR_CONFIG_INIT", "ERROR_SERIAL_INIT", "ERROR_CAMERA_IF",
    "ERROR_SS_INIT", "ERROR_SS_TIMEOUT", "ERROR_SS_ACCESS", "ERROR_SS_PORT",
    "ERROR_PROC_INIT", "ERROR_PROC_ACCESS", "ERROR_ADC_INIT", "ERROR_ADC_ACCESS",
    "ERROR_ADC_TIMEOUT", "ERROR_I2C_INIT", "ERROR_I2C_ACCESS", "ERROR_I2C_RW",
    "ERROR_FC_TIMEOUT", "ERROR_SPARE_2", "ERROR_CAL_FAILED", "ERROR_CAL_PERIOD",
    "ERROR_LIQ_DETECT", "ERROR_LIQ_RECOVER", "ERROR_LOG_INIT", "ERROR_LOG_ACCESS",
    "ERROR_LOG_POINTER", "ERROR_VBAT_RESET", "ERROR_MSG_RESET", "ERROR_ALTITUDE",
    "ERROR_SS_SETFAIL", "ERROR_SS_GETFAIL", "ERROR_PURGE", "ERROR_USER_BLOW",
    "ERROR_BAD_SERIAL", "ERROR_SS_RESET", "ERROR_PRINT_REPLY", "ERROR_SD_INIT",
    "ERROR_SD_LOGFILE", "ERROR_HTTP_SERVER", "ERROR_EMAIL", "ERROR_EMAIL_ACCESS",
    "ERROR_EMAIL_FAIL", "ERROR_SPARE_3", "ERROR_SPARE_4", "ERROR_COIN_ALARM",
    "ERROR_LOW_RAM", "ERROR_TASK_STACK", "ERROR_CAMERA", "ERROR_MAC_ADDRESS",
    "ERROR_ETHERNET", "ERROR_FIRMWARE", "ERROR_OLD_IMAGES",
};
constexpr int kErrorFlagNameCount = int(sizeof(kErrorFlagNames) / sizeof(kErrorFlagNames[0]));
static_assert(kErrorFlagNameCount == 59, "bits 0..58 of the device error mask have names");

// XXTEA works on whole blocks; the devices encipher each 128-byte piece of a
// payload as a block of its own, so the piece size is part of the protocol.
constexpr int kCipherPieceBytes = 128;

// Reduces a version text to one number: dots and the letter d are dropped, then each other
// non-digit becomes 0, so "2.05d" gives 205 and "2.05b" gives 2050. Replacing first would turn the
// dots into zeros too. Empty text or a number beyond 64 bits gives 0.
qint64 NormalizedVersion(QString text)
{
    static const QRegularExpression dropped(QStringLiteral("[d.]"));
    static const QRegularExpression nonDigit(QStringLiteral("[\\D]"));
    text.remove(dropped);
    text.replace(nonDigit, QStringLiteral("0"));
    bool ok = false;
    const qint64 value = text.toLongLong(&ok, 10);
    return ok ? value : 0;
}

// The product and the result are cut to 16 bits. With multiply 3, add 5 and xorMask 0xFF, 30000
// gives 90000, cut to 24464, then 24469, then 24426.
quint16 LoginArithmetic(quint16 value, const TLoginAnswerConstants &c)
{
    return quint16((quint16(value * c.multiply) + c.add) ^ c.xorMask);
}

// The result is gathered apart and assigned only when every piece has succeeded; a failing piece
// leaves output empty, not half done. Empty input succeeds with empty output.
bool CipherPieces(const QByteArray &input, QByteArray &output, const QByteArray &key, bool encrypt)
{
    // The toolkit takes a NUL-terminated key text.
    const QByteArray keyText(key.constData(), key.size());
    QByteArray collected;
    collected.reserve(input.size() + 3);
    for (int offset = 0; offset < input.size(); offset += kCipherPieceBytes) {
        const int length = qMin(kCipherPieceBytes, input.size() - offset);
        // Zeroed afresh for each piece: 300 bytes make pieces of 128, 128 and 44, and what follows
        // the 44 must not be left over from the piece before.
        uint8_t piece[kCipherPieceBytes + 4] = {0};
        memcpy(piece, input.constData() + offset, size_t(length));
        size_t pieceLength = size_t(length);
        const bool ok = encrypt ? Xxtea_EncryptBytes(piece, &pieceLength, keyText.constData())
                                : Xxtea_DecryptBytes(piece, &pieceLength, keyText.constData());
        if (!ok) {
            output.clear();
            return false;
        }
        collected.append(reinterpret_cast<const char *>(piece), int(pieceLength));
    }
    output = collected;
    return true;
}

} // namespace

/* Texts from devices and users */

bool IsValidEmailAddress(const QString &text)
{
    if (text.isEmpty())
        return false;
    static const QRegularExpression pattern(
        QStringLiteral("\\A\\b[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\\.[A-Za-z]{2,63}\\b\\z"));
    return pattern.match(text).hasMatch();
}

bool IsValidSerialNumber(const QString &text)
{
    if (text.size() != 8)
        return false;
    for (const QChar c : text) {
        // Compared by range because QChar::isDigit also accepts the digits of other scripts.
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
    }
    return true;
}

// Both texts are reduced alike, so "3.10" against "3.09" compares 310 with 309. An unreadable
// version counts as 0.
bool IsVersionAtLeast(const QString &version, const QString &minimum)
{
    return NormalizedVersion(version) >= NormalizedVersion(minimum);
}

// Here minimum must already be in the reduced form, such as 310 for "3.10".
bool IsVersionAtLeast(const QString &version, qint64 minimum)
{
    return NormalizedVersion(version) >= minimum;
}

/* Dates and times */

QString DeviceDateToIsoDate(const QString &text)
{
    // Devices write "d/MM/yy". The two-digit year is read as 2000 + yy
    // directly, so 29/02/00 is the leap day of 2000 and not an invalid 1900.
    static const QRegularExpression deviceForm(
        QStringLiteral("^([0-9]{1,2})/([0-9]{2})/([0-9]{2})$"));
    // "5/03/24" becomes "2024-03-05". A text of this form that is no real day, such as "31/02/24",
    // falls through to the ISO reading, fails there too and gives empty text.
    const QRegularExpressionMatch m = deviceForm.match(text);
    if (m.hasMatch()) {
        const QDate date(2000 + m.captured(3).toInt(), m.captured(2).toInt(), m.captured(1).toInt());
        if (date.isValid())
            return date.toString(QStringLiteral("yyyy-MM-dd"));
    }
    const QDate iso = QDate::fromString(text, Qt::ISODate);
    return iso.isValid() ? iso.toString(QStringLiteral("yyyy-MM-dd")) : QString();
}

QString DeviceTimeToIsoTime(const QString &text)
{
    const QTime time = QTime::fromString(text, Qt::ISODate);
    return time.isValid() ? time.toString(QStringLiteral("HH:mm:ss")) : QString();
}

// A record that is no calendar day, such as one with month 0, shows as "00/00/00".
QString PackedDateToText(const TDateRecord &date)
{
    const QDate d(date.year, date.month, date.day);
    return d.isValid() ? d.toString(QStringLiteral("dd/MM/yy")) : QStringLiteral("00/00/00");
}

// Year in the low 16 bits, month in the next 8, day in the top 8: 5 March 2024 is 0x050307E8. An
// invalid date packs to 0.
quint32 PackDate(const QDate &date)
{
    return (quint32(quint16(date.year())) & 0xFFFFu) | (quint32(quint8(date.month())) << 16)
         | (quint32(quint8(date.day())) << 24);
}

void PackTime(const QTime &time, quint8 out[3])
{
    // An invalid QTime reports -1 for each part, which is stored as 255.
    out[0] = quint8(time.hour());
    out[1] = quint8(time.minute());
    out[2] = quint8(time.second());
}

TQK_DateTime ToQkDateTime(const QDateTime &dateTime)
{
    TQK_DateTime out;
    memset(&out, 0, sizeof out);
    const QDate d = dateTime.date();
    const QTime t = dateTime.time();
    out.year = uint16_t(d.year());
    out.month = uint8_t(d.month());
    out.day = uint8_t(d.day());
    out.hour = uint8_t(t.hour());
    out.minute = uint8_t(t.minute());
    out.second = uint8_t(t.second());
    return out;
}

/* Device login answers */

std::optional<quint16> MakeFactoryLoginAnswer(quint16 key, const TLoginAnswerConstants &constants)
{
    if (!constants.configured)
        return std::nullopt;
    return LoginArithmetic(key, constants);
}

std::optional<quint16> MakePasswordLoginAnswer(quint16 key, quint32 password,
                                               const TLoginAnswerConstants &constants)
{
    if (!constants.configured)
        return std::nullopt;
    // Folds both halves of the password into the key: key 0x1234 with password 0x00056789 gives
    // 0x1234 ^ 0x6789 ^ 0x0005 = 0x75B8. Password 0 leaves the key unchanged, so the answer equals
    // the factory one.
    const quint16 mixed = quint16(key ^ quint16(password & 0xFFFFu) ^ quint16(password >> 16));
    return LoginArithmetic(mixed, constants);
}

// A result that holds a value is not yet a match: 0 means the answer was right, anything else is
// the bits that differ. No value means the constants are not configured.
std::optional<quint16> CheckPasswordLoginAnswer(quint16 key, quint32 password, quint16 answer,
                                                const TLoginAnswerConstants &constants)
{
    const std::optional<quint16> expected = MakePasswordLoginAnswer(key, password, constants);
    if (!expected)
        return std::nullopt;
    return quint16(answer ^ *expected);
}

/* Payload cipher */

bool EncryptByteArray(const QByteArray &input, QByteArray &output, const QByteArray &key)
{
    return CipherPieces(input, output, key, true);
}

bool DecryptByteArray(const QByteArray &input, QByteArray &output, const QByteArray &key)
{
    return CipherPieces(input, output, key, false);
}

/* Photo check */

void SetCorruptJpegSeen()
{
    // Must run on the thread that decodes the photo, since IsValidImageData reads its own thread's
    // flag.
    t_corruptJpegSeen = true;
}

bool IsCorruptJpegMessage(const QString &message)
{
    return message.startsWith(QLatin1String("Corrupt JPEG data"), Qt::CaseInsensitive);
}

// A damaged JPEG can still decode to a picture with nothing but a warning. The check therefore
// relies on a message handler that calls SetCorruptJpegSeen for such warnings while loadFromData
// runs.
bool IsValidImageData(const QByteArray &bytes)
{
    // A flag left by an earlier decode on this thread would fail a good photo.
    t_corruptJpegSeen = false;
    if (bytes.isEmpty())
        return false;
    QImage image;
    const bool decoded = image.loadFromData(bytes) && !image.isNull();
    const bool corrupt = t_corruptJpegSeen;
    t_corruptJpegSeen = false;
    return decoded && !corrupt;
}

/* Device error flags */

QStringList ErrorFlagsToNames(quint64 mask)
{
    QStringList names;
    for (int bit = 0; bit < 64; ++bit) {
        // Widened before the shift, because shifting an int by 32 or more is undefined.
        const quint64 value = quint64(1) << bit;
        if (!(mask & value))
            continue;
        // A bit without a name is listed as its value in 16 hex digits: bit 59 gives
        // "0800000000000000".
        if (bit < kErrorFlagNameCount)
            names << QString::fromLatin1(kErrorFlagNames[bit]);
        else
            names << QStringLiteral("%1").arg(value, 16, 16, QLatin1Char('0'));
    }
    return names;
}

// The text is hexadecimal: "10" is 16, so bit 4, ERROR_CONFIGREAD. Unreadable text gives an empty
// list, just as mask 0 does.
QStringList ErrorFlagsTextToNames(const QString &text)
{
    bool ok = false;
    const quint64 mask = text.toULongLong(&ok, 16);
    return ok ? ErrorFlagsToNames(mask) : QStringList();
}

/* Hosts */

bool SplitHostPort(const QString &text, QString &host, quint16 &port)
{
    // False means no usable port was read, and port then keeps the caller's value; host is set
    // either way.
    const QStringList parts = text.split(QLatin1Char(':'), Qt::KeepEmptyParts);
    if (parts.size() < 2) {
        host = text;
        return false;
    }
    host = parts.at(0);
    // A number outside 0..65535 is no port: kept in 16 bits, "70000" would
    // connect to 4464 and "-1" to 65535.
    bool ok = false;
    const int value = parts.at(1).toInt(&ok, 10);
    if (!ok || value < 0 || value > 65535)
        return false;
    port = quint16(value);
    return true;
}

int NormalizeHostPort(const QString &text, QString &host, quint16 *port)
{
    if (text.isEmpty())
        return 0;
    quint16 readPort = 0;
    // The split stands first because it also sets host, which is needed even when port is null.
    if (SplitHostPort(text, host, readPort) && port)
        *port = readPort;
    const QStringList parts = host.split(QLatin1Char('.'), Qt::KeepEmptyParts);
    if (parts.size() != 4)
        return 2;
    QStringList numbers;
    for (const QString &part : parts) {
        bool ok = false;
        const int value = part.toInt(&ok, 10);
        if (!ok)
            return 2;
        numbers << QString::number(qBound(0, value, 255));
    }
    host = numbers.join(QLatin1Char('.'));
    return 1;
}

QHostAddress ResolveHostAddress(const QString &text)
{
    if (text.isEmpty())
        return QHostAddress();
    QString host;
    if (NormalizeHostPort(text, host) == 1)
        return QHostAddress(host);
    if (host.isEmpty())
        return QHostAddress();

    QHostInfo answer;
    if (!QAbstractEventDispatcher::instance()) {
        // A thread without an event loop cannot receive the asynchronous
        // answer; it waits for the blocking lookup instead.
        answer = QHostInfo::fromName(host);
    } else {
        QEventLoop loop;
        bool done = false;
        // Ties the callback to this call: it writes to locals, and is not delivered once context
        // is destroyed.
        QObject context;
        QHostInfo::lookupHost(host, &context, [&](const QHostInfo &info) {
            answer = info;
            done = true;
            loop.quit();
        });
        // Had the answer come before exec, its quit() would have ended nothing and exec would wait
        // on. Timers and other events still run during the wait, so callers may be re-entered.
        if (!done)
            loop.exec(QEventLoop::ExcludeUserInputEvents);
    }
    if (answer.error() != QHostInfo::NoError || answer.addresses().isEmpty())
        return QHostAddress();
    return answer.addresses().first();
}

/* Paths and files */

QString GetFileNameFromPath(const QString &path)
{
    static const QRegularExpression separators(QStringLiteral("[/\\\\]"));
    // Both separators count on every platform. A path ending in one gives an empty name, and with
    // empty parts kept last() has an element even for empty text.
    return path.split(separators, Qt::KeepEmptyParts).last();
}

QString AppendFileNameToPath(QString &folder, const QString &path)
{
    folder += QLatin1Char('/');
    folder += GetFileNameFromPath(path);
    return folder;
}

void RenameFilesWithExtension(const QString &folder, const QString &oldExtension,
                              const QString &newExtension)
{
    QDir dir(folder);
    if (!dir.exists())
        return;
    const QFileInfoList files =
        dir.entryInfoList(QStringList() << (QStringLiteral("*.") + oldExtension), QDir::Files);
    for (const QFileInfo &info : files) {
        // Only the last extension changes: with newExtension "old", "a.b.log" becomes "a.b.old".
        // QDir::rename does not overwrite, so a file whose new name is taken keeps its old one.
        const QString target = info.completeBaseName() + QLatin1Char('.') + newExtension;
        dir.rename(info.fileName(), target);
    }
}

bool CopyDeviceContents(QFile &source, QFile &destination)
{
    // Opened before the destination is truncated, so an unreadable source leaves the destination
    // as it was.
    if (!source.open(QIODevice::ReadOnly))
        return false;
    if (!destination.open(QIODevice::ReadWrite | QIODevice::Truncate)) {
        source.close();
        return false;
    }
    const QByteArray content = source.readAll();
    const qint64 written = destination.write(content);
    // Measured against the source's size, not the content's, so a short read fails the copy as
    // well as a short write.
    bool ok = written == source.size();
    if (ok)
        ok = destination.resize(source.size());
    destination.close();
    source.close();
    return ok;
}

bool CopyFile(const QString &sourcePath, const QString &destinationPath)
{
    QFile source(sourcePath);
    QFile destination(destinationPath);
    return CopyDeviceContents(source, destination);
}

/* Miscellaneous */

QStringList ListSettingsValues(QSettings &settings)
{
    QStringList lines;
    const QStringList keys = settings.allKeys();
    for (const QString &key : keys) {
        // Values of secret keys are replaced by a fixed text before they are turned into a line,
        // so a new secret must be known to IsSecretSettingsKey or it is listed openly.
        const QVariant value = settings.value(key);
        QString text;
        if (!value.isValid())
            text = QStringLiteral("...");
        else if (SettingsKeys::IsSecretSettingsKey(key))
            text = QStringLiteral("(hidden)");
        else if (value.type() == QVariant::StringList)
            text = value.toStringList().join(QStringLiteral(", "));
        else
            text = value.toString();
        lines << key + QStringLiteral(": ") + text;
    }
    return lines;
}

// An index outside 1 to 4, 0 and negatives included, gives 53.
int IndexToCode(int index)
{
    switch (index) {
    case 1: return 52;
    case 2: return 11;
    case 3: return 12;
    case 4: return 13;
    default: return 53;
    }
}

void DebugPrintf(const char *format, ...)
{
    char buffer[2048];
    va_list args;
    va_start(args, format);
    vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    // Passed as an argument, since a percent sign in the finished text would otherwise be read as
    // a format.
    qDebug("%s", buffer);
}

QString DocumentationBaseUrl()
{
    // Has no slash at the end, because the functions below append paths that start with one.
    return QStringLiteral("https://docs.quorvel.example.com");
}

QString DocumentationUrl()
{
    return DocumentationBaseUrl() + QStringLiteral("/documentation");
}

QString FirmwareDocumentationUrl()
{
    return DocumentationBaseUrl() + QStringLiteral("/firmware");
}

QString ServerDocumentationUrl()
{
    return DocumentationBaseUrl() + QStringLiteral("/server");
}

QString UtilityDocumentationUrl()
{
    return DocumentationBaseUrl() + QStringLiteral("/utility");
}

} // namespace Quorvel
