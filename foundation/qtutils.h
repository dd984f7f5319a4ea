// Qt utilities: device texts, dates, firmware versions, login answers, payload cipher, photo check, hosts and files.
//
// Free functions over Qt types, linked into both programs. Device records and
// items check serial numbers here; the test log normalises device dates and
// checks photos; the device communications compare firmware versions, answer
// the login key, encipher payloads and resolve hosts; the controller's dialogs
// check e-mail addresses. Nothing here holds a key or a device constant: the
// payload key and the login constants are configuration and arrive as
// parameters. All functions may be called from any thread.
#pragma once

#include <QByteArray>
#include <QDate>
#include <QDateTime>
#include <QHostAddress>
#include <QString>
#include <QStringList>
#include <QTime>
#include <QtGlobal>

#include <optional>

#include "foundation/ctoolkit/cutil.h"

class QFile;
class QSettings;

namespace Quorvel {

/* Texts from devices and users */

/** True when the text is non-empty and is, as a whole, an e-mail address of
 *  the form name@domain.tld with a top-level part of 2 to 63 letters
 *  (.museum, .online and .company are as valid as .com). */
bool IsValidEmailAddress(const QString &text);

/** True when the text is exactly 8 decimal digits (no sign, no blanks). */
bool IsValidSerialNumber(const QString &text);

/** Firmware version comparison. Both texts are normalised: every "d" and "."
 *  is removed, every other non-digit becomes "0", and the rest is read as a
 *  decimal number (0 when it does not read). True when version >= minimum.
 *  So "1.0800" counts as 10800 and "1.09" as 109. */
bool IsVersionAtLeast(const QString &version, const QString &minimum);
/** The same against a number that is not normalised. */
bool IsVersionAtLeast(const QString &version, qint64 minimum);

/* Dates and times */

/** Date record of a packed device date. */
struct TDateRecord {
    quint16 year = 0;
    quint8 month = 0;
    quint8 day = 0;
};

/** A device date "d/MM/yy" (two-digit years are 2000 + yy) or an ISO 8601
 *  date, written as "yyyy-MM-dd"; an empty text when it reads as neither. */
QString DeviceDateToIsoDate(const QString &text);

/** A time read as ISO 8601, written back as "HH:mm:ss"; empty when it does
 *  not read. */
QString DeviceTimeToIsoTime(const QString &text);

/** The date as "dd/MM/yy" when valid, else "00/00/00". */
QString PackedDateToText(const TDateRecord &date);

/** Year in bits 0..15, month in bits 16..23, day in bits 24..31. */
quint32 PackDate(const QDate &date);

/** Hour, minute and second into out[0..2]. */
void PackTime(const QTime &time, quint8 out[3]);

/** The date-time's own calendar fields, no time-zone conversion. */
TQK_DateTime ToQkDateTime(const QDateTime &dateTime);

/* Device login answers */

/** One set of the 16-bit constants of a login answer. The devices define
 *  them; they come from the settings, and a set that was never configured
 *  gives no answer at all rather than an invented one. */
struct TLoginAnswerConstants {
    bool configured = false;
    quint16 multiply = 0;
    quint16 add = 0;
    quint16 xorMask = 0;
};

/** Answer to a login key at factory level: ((key * multiply) + add) XOR
 *  xorMask in 16 bits. Empty when the constants are not configured. */
std::optional<quint16> MakeFactoryLoginAnswer(quint16 key, const TLoginAnswerConstants &constants);

/** Answer to a login key for a numeric password: the key is first combined
 *  with the password's two 16-bit halves by XOR, then as the factory answer.
 *  Empty when the constants are not configured. */
std::optional<quint16> MakePasswordLoginAnswer(quint16 key, quint32 password,
                                               const TLoginAnswerConstants &constants);

/** The answer XOR the expected answer: 0 exactly when it matches. Empty when
 *  the constants are not configured. */
std::optional<quint16> CheckPasswordLoginAnswer(quint16 key, quint32 password, quint16 answer,
                                                const TLoginAnswerConstants &constants);

/* Payload cipher */

/** Enciphers in independent pieces of 128 bytes with XXTEA; the last piece is
 *  padded with zero bytes to a multiple of 4. The key text must be longer
 *  than 16 bytes. False, with the output cleared, when the key is refused. */
bool EncryptByteArray(const QByteArray &input, QByteArray &output, const QByteArray &key);
/** The inverse of EncryptByteArray (padding stays). */
bool DecryptByteArray(const QByteArray &input, QByteArray &output, const QByteArray &key);

/* Photo check */

/** Marks that the image decoder warned of corrupt JPEG data on the calling
 *  thread. The program's message handler calls it. */
void SetCorruptJpegSeen();

/** True for a message of the image decoder that reports corrupt JPEG data
 *  ("Corrupt JPEG data..." in any letter case). A message handler drops
 *  such a message and calls SetCorruptJpegSeen. */
bool IsCorruptJpegMessage(const QString &message);

/** True when the bytes decode as an image and the decoder raised no
 *  corrupt-JPEG warning on this thread while doing so. Needs a message
 *  handler that calls SetCorruptJpegSeen. */
bool IsValidImageData(const QByteArray &bytes);

/* Device error flags */

/** Names of the set bits, ascending; bits without a name give their own
 *  value as 16 lower-case hexadecimal digits. */
QStringList ErrorFlagsToNames(quint64 mask);

/** The text read as a hexadecimal 64-bit number, then ErrorFlagsToNames;
 *  an empty list when it does not read. */
QStringList ErrorFlagsTextToNames(const QString &text);

/* Hosts */

/** Splits "host:port". host takes the first part (the whole text without a
 *  ":"); true only when a second part read as a decimal port (0..65535).
 *  Otherwise port is left alone. */
bool SplitHostPort(const QString &text, QString &host, quint16 &port);

/** 0 for an empty text, 1 for a dotted IPv4 address (each number clamped to
 *  0..255, host rewritten), 2 for a host name. The port is written when one
 *  was read and port is not null. */
int NormalizeHostPort(const QString &text, QString &host, quint16 *port = nullptr);

/** The address of "host" or "host:port": a dotted IPv4 address at once,
 *  anything else through name resolution while this thread's events are
 *  processed. A null address when it cannot be found. */
QHostAddress ResolveHostAddress(const QString &text);

/* Paths and files */

/** The last element of a path split at "/" and "\\". */
QString GetFileNameFromPath(const QString &path);

/** Appends "/" and the path's file name to folder and returns the result. */
QString AppendFileNameToPath(QString &folder, const QString &path);

/** Renames every file "*.<oldExtension>" in the folder to the same base
 *  name with "." + newExtension. */
void RenameFilesWithExtension(const QString &folder, const QString &oldExtension,
                              const QString &newExtension);

/** Copies the whole content of source to destination, replacing it. */
bool CopyFile(const QString &sourcePath, const QString &destinationPath);
/** The same on two file objects that are not open yet. */
bool CopyDeviceContents(QFile &source, QFile &destination);

/* Miscellaneous */

/** One line per key, in key order: key, ": ", value ("..." when the key has
 *  no value). Secret values (passwords, keys, digests) are masked. */
QStringList ListSettingsValues(QSettings &settings);

/** 52, 11, 12 and 13 for 1, 2, 3 and 4; 53 for every other value. */
int IndexToCode(int index);

/** printf into a 2048-byte buffer (longer output is cut), one debug message. */
void DebugPrintf(const char *format, ...) Q_ATTRIBUTE_FORMAT_PRINTF(1, 2);

QString DocumentationBaseUrl();
QString DocumentationUrl();
QString FirmwareDocumentationUrl();
QString ServerDocumentationUrl();
QString UtilityDocumentationUrl();

} // namespace Quorvel
