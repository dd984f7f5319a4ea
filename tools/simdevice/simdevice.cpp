/*
 * Plays one testing device in memory and answers its web requests with finished HTTP replies.
 * Handle splits the request target and passes the query to the method for that page, which reads
 * or changes the device state and wraps its answer with Page as XML or with Data as a chunked
 * download. AddLogRecords works outside the request path: it fills the log ring and puts photos
 * and daily CSV files into the same file map that the file pages serve. Switches such as
 * sdCardPresent and encryptData are read while a request is handled, so a change shows in the next
 * reply. The methods take no lock, so calls on one device must not overlap.
 */
#include "tools/simdevice/simdevice.h"

#include "foundation/qtutils.h"

#include <QBuffer>
#include <QColor>
#include <QImage>
#include <QRandomGenerator>

namespace QvSim {

namespace {

// AddLogRecords indexes both name tables with % 8, so each must keep eight entries unless that
// divisor changes too.
const char *const kFirstNames[] = {"Ann", "Ben", "Cara", "Dev", "Eli", "Fay", "Gus", "Hana"};
const char *const kLastNames[] = {"Smith", "Jones", "Brown", "Lee", "Khan", "Novak", "Rossi", "Walsh"};

/** Device values are written raw (the server escapes "&" itself); only the
 *  characters that would end an attribute or an element are kept out. */
QString Clean(QString text)
{
    for (QChar &c : text)
        if (c == QLatin1Char('"') || c == QLatin1Char('<') || c == QLatin1Char('>'))
            c = QLatin1Char(' ');
    return text;
}

QString Element(const char *name, const QString &value)
{
    // Both texts go into one arg call, which replaces them in a single pass, so a value that
    // itself contains "%1" is kept as it is.
    return QStringLiteral("<%1 value=\"%2\"/>\r\n").arg(QLatin1String(name), Clean(value));
}

QString Element(const char *name, qint64 value)
{
    return Element(name, QString::number(value));
}

// Splits at "&" and the first "=" before decoding, so an encoded %26 or %3D inside a value does
// not break it apart. "M=a&D=%00%26&E" gives M as "a", D as two characters and E as an empty text.
// Names are case-sensitive, and a repeated name keeps its last value.
QMap<QString, QString> ParseQuery(const QByteArray &query)
{
    QMap<QString, QString> map;
    for (const QByteArray &part : query.split('&')) {
        if (part.isEmpty())
            continue;
        const int eq = part.indexOf('=');
        if (eq < 0) {
            // A bare name becomes a key with an empty value; the page methods test such commands
            // with contains, not by value.
            map.insert(QString::fromLatin1(QByteArray::fromPercentEncoding(part)), QString());
            continue;
        }
        // Values keep their bytes (Latin-1, zero bytes too), so uploaded
        // data is exact.
        const QByteArray value = QByteArray::fromPercentEncoding(part.mid(eq + 1));
        // The size is passed because fromLatin1 would otherwise stop at the first zero byte and
        // cut an upload short.
        map.insert(QString::fromLatin1(QByteArray::fromPercentEncoding(part.left(eq))),
                   QString::fromLatin1(value.constData(), value.size()));
    }
    return map;
}

// Reads one byte of a packed decimal number, each half being one digit: for 0x240301, shift 16
// takes 0x24 and returns 2 * 10 + 4 = 24, shift 8 returns 3 and shift 0 returns 1.
int BcdDigits(quint32 value, int shift)
{
    const quint32 byte = (value >> shift) & 0xFF;
    return int((byte >> 4) * 10 + (byte & 0x0F));
}

} // namespace

TSimDevice::TSimDevice(const QString &serialNumber) : serial(serialNumber)
{
    m_config[6] = 10;     // result unit
    m_config[83] = 26000; // device port
    for (int i = 0; i < MessageCount; ++i)
        m_messages[i] = QStringLiteral("Message %1").arg(i);
    for (int i = 0; i < SSItemCount; ++i)
        m_ss[i] = quint16(i * 10);
    // The ring gets its full size in the first AddLogRecords, so a device without records holds no
    // room for them. Until then nothing may index it.
    m_ring.resize(0);
    PutFile(QStringLiteral("sd:\\userlist.txt"), QByteArray("1001,Ann,Smith,0\n1002,Ben,Jones,1\n"));
}

QDateTime TSimDevice::Now() const
{
    // The device clock is kept as an offset from the computer's clock, so it runs on by itself
    // after being set.
    return QDateTime::currentDateTime().addSecs(clockOffsetSecs);
}

/* Log ring */

int TSimDevice::LogOldest() const
{
    // With no records this is the number the next record will get. A full ring also yields m_next,
    // so only m_count tells the two cases apart.
    if (m_count == 0)
        return m_next;
    // RingSize is added before the remainder because the difference is negative once the log has
    // wrapped: with m_next 5 and 10 records the oldest is RingSize - 5.
    return (m_next - m_count + RingSize) % RingSize;
}

void TSimDevice::ResetLog(int next)
{
    m_ring.clear();
    // The set names records of the old log; their numbers can be used again, so it has to go
    // together with them.
    servedRecords.clear();
    m_count = 0;
    // Brings any start number into 0 to RingSize - 1, negative ones too: -1 becomes RingSize - 1,
    // where a plain % would leave -1 and index outside the ring.
    m_next = ((next % RingSize) + RingSize) % RingSize;
}

void TSimDevice::ClearLog()
{
    // Numbering goes on where it was, so the first record after a clear does not start again at 0.
    // The test and photo counters are untouched as well.
    ResetLog(m_next);
}

QString TSimDevice::PhotoPath(int n) const
{
    // Photo 12345 is IM012345.JPG. Firmware from 1.0800 on puts it in a folder per thousand, here
    // sd:/IMAGES/IF000012/, while older firmware uses IMAGES directly. The path follows the
    // firmware at the time of the call, so photos stored before a firmware change stay under their
    // old path.
    const QString name = QStringLiteral("IM%1.JPG").arg(n, 6, 10, QLatin1Char('0'));
    if (Quorvel::IsVersionAtLeast(firmware, QStringLiteral("1.0800")))
        return QStringLiteral("sd:/IMAGES/IF%1/").arg(n / 1000, 6, 10, QLatin1Char('0')) + name;
    return QStringLiteral("sd:/IMAGES/") + name;
}

QByteArray TSimDevice::MakePhoto(int n, bool truncated) const
{
    QImage image(32, 24, QImage::Format_RGB32);
    // Colour and the white dots depend on n alone, so the same photo number gives the same picture
    // and neighbouring numbers can be told apart.
    image.fill(QColor::fromHsv((n * 37) % 360, 200, 200));
    for (int x = 0; x < 32; x += 4)
        image.setPixel(x, (n + x) % 24, qRgb(255, 255, 255));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPG", 80);
    // Half of the bytes keep the JPEG start but lose its end, like a file whose writing was broken
    // off.
    if (truncated)
        bytes.truncate(bytes.size() / 2);
    return bytes;
}

void TSimDevice::AddLogRecords(int count, const TRecordOptions &options)
{
    const int photoEvery = options.photoEvery;
    const int truncatedEvery = options.truncatedEvery;
    // ResetLog empties the ring, so it is sized here again before the first write by index.
    if (m_ring.size() != RingSize)
        m_ring.resize(RingSize);
    const QDateTime now = Now().addSecs(-options.ageSecs);
    for (int i = 0; i < count; ++i) {
        TRecord record;
        // Records lie one second apart and end at the requested age: five records with age 0 are
        // 4, 3, 2, 1 and 0 seconds old.
        record.when = now.addSecs(-(count - 1 - i));
        record.first = QLatin1String(kFirstNames[(m_next + i) % 8]);
        record.last = QLatin1String(kLastNames[(m_next / 8 + i) % 8]);
        // Used only when no result text was given. Record 10 gets 70, which LogLine writes as
        // 0.070; the remainder keeps values below 0.120.
        record.resultMilli = (m_next * 7) % 120;
        record.resultText = options.result;
        if (!options.first.isEmpty())
            record.first = options.first;
        if (!options.last.isEmpty())
            record.last = options.last;
        ++m_testCount;
        // m_testCount runs on across calls, so with photoEvery 3 a first call for five tests puts
        // a photo on the third, and the next call puts one on its first, the sixth test overall.
        if (photoEvery > 0 && m_testCount % photoEvery == 0) {
            record.photo = m_nextPhoto++;
            // Counts only photos taken with tests, so truncatedEvery means every so many photos,
            // not tests; camera tests do not shift it.
            ++m_photoSerial;
            const bool truncated = truncatedEvery > 0 && m_photoSerial % truncatedEvery == 0;
            PutFile(PhotoPath(record.photo), MakePhoto(record.photo, truncated));
        }
        const int number = m_next;
        // The record must be in the ring before LogLine is called below, since that reads it back
        // by number. In a full ring this overwrites the oldest record, and m_count then stays at
        // RingSize.
        m_ring[number] = record;
        m_next = (m_next + 1) % RingSize;
        if (m_count < RingSize)
            ++m_count;
        if (sdCardPresent) {
            const QDate day = record.when.date();
            // One file per day, named by year and day of the year: 1 March 2024 is day 61 and goes
            // to 2024_061.CSV in folder 2024. The day comes from the record, so an aged record
            // lands in the file of its own date.
            const QString path = QStringLiteral("sd:\\SVCLOGS\\%1\\%1_%2.CSV")
                                     .arg(day.year())
                                     .arg(day.dayOfYear(), 3, 10, QLatin1Char('0'));
            AppendFile(path, LogLine(number, false).toLatin1() + '\n');
        }
    }
}

QString TSimDevice::LogLine(int recordNo, bool showIndex) const
{
    // The number must be inside the ring and the ring must be sized, which callers see to. A line
    // has 11 fields, or 12 with the record number in front; the empty ones hold their place so
    // that columns do not move.
    const TRecord &r = m_ring.at(recordNo);
    QStringList fields;
    if (showIndex)
        fields << QString::number(recordNo);
    fields << r.when.toString(QStringLiteral("dd/MM/yy")) << r.when.toString(QStringLiteral("HH:mm:ss"))
           << serial << QStringLiteral("Normal Test") << QStringLiteral("Test Successful")
           << (r.resultText.isEmpty()
                   ? QStringLiteral("%1.%2").arg(r.resultMilli / 1000).arg(r.resultMilli % 1000, 3, 10, QLatin1Char('0'))
                   : r.resultText)
           << r.first << r.last
           << (r.photo >= 0 ? QStringLiteral("IM%1.JPG").arg(r.photo, 6, 10, QLatin1Char('0')) : QString())
           << QString() << QString();
    return fields.join(QLatin1Char(','));
}

bool TSimDevice::SetConfigItem(int id, quint32 value)
{
    // Returns false and changes nothing for an id outside the table; the value itself is not
    // checked.
    if (id < 0 || id >= ConfigItemCount)
        return false;
    m_config[id] = value;
    return true;
}

/* SD card */

QString TSimDevice::Key(const QString &path)
{
    // Makes one lookup form of all spellings of a path: "sd:\Images\" and "SD:/IMAGES" both become
    // "SD:/IMAGES". Each access to m_files by path has to go through here, or the same file could
    // exist twice.
    QString key = path.toUpper();
    key.replace(QLatin1Char('\\'), QLatin1Char('/'));
    while (key.endsWith(QLatin1Char('/')))
        key.chop(1);
    return key;
}

void TSimDevice::PutFile(const QString &path, const QByteArray &bytes)
{
    TFile &file = m_files[Key(path)];
    // A new entry takes the given spelling for listings. Overwriting replaces the bytes but keeps
    // the first spelling.
    if (file.displayPath.isEmpty()) {
        file.displayPath = path;
        file.displayPath.replace(QLatin1Char('\\'), QLatin1Char('/'));
    }
    file.bytes = bytes;
}

void TSimDevice::AppendFile(const QString &path, const QByteArray &bytes)
{
    const auto it = m_files.find(Key(path));
    if (it == m_files.end())
        PutFile(path, bytes);
    else
        it->bytes.append(bytes);
}

bool TSimDevice::GetFile(const QString &path, QByteArray *bytes) const
{
    const auto it = m_files.constFind(Key(path));
    if (it == m_files.constEnd())
        return false;
    // A null pointer asks only whether the file exists. When it is missing, the caller's bytes
    // stay as they were.
    if (bytes)
        *bytes = it->bytes;
    return true;
}

bool TSimDevice::RemoveFile(const QString &path)
{
    return m_files.remove(Key(path)) > 0;
}

void TSimDevice::ListFolder(const QString &path, QStringList *folders, QStringList *files) const
{
    // The closing slash keeps a folder from matching a neighbour whose name merely begins the
    // same, such as IMAGES and IMAGES2.
    const QString prefix = Key(path) + QLatin1Char('/');
    for (auto it = m_files.constBegin(); it != m_files.constEnd(); ++it) {
        if (!it.key().startsWith(prefix))
            continue;
        // The prefix length of the key is used to cut the display path. That works because both
        // forms differ in case and slashes, not in length, so Key and PutFile must stay in step.
        const QString displayRest = it->displayPath.mid(prefix.size());
        const int slash = displayRest.indexOf(QLatin1Char('/'));
        if (slash < 0) {
            files->append(displayRest);
        } else {
            // Folders exist only as parts of file paths, so each is reported once however many
            // files it holds, and one without files never appears.
            const QString folder = displayRest.left(slash);
            if (!folders->contains(folder))
                folders->append(folder);
        }
    }
}

/* Replies */

TSimReply TSimDevice::Page(const QString &page, const QString &content, bool success, const QString &error) const
{
    // The content is inserted as it is, so callers must pass finished elements with cleaned
    // values. The success element is added here for each page.
    QString body = QStringLiteral("<%1>\r\n").arg(page) + content + Element("success", success ? 1 : 0);
    if (!error.isEmpty())
        body += Element("error", error);
    body += QStringLiteral("</%1>").arg(page);
    // The length in the header counts UTF-8 bytes, not characters, so it is taken after the
    // conversion; otherwise a name with an accent would leave the reader short.
    const QByteArray bytes = body.toUtf8();
    TSimReply reply;
    reply.bytes = "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: " + QByteArray::number(bytes.size())
                  + "\r\nConnection: keep-alive\r\n\r\n" + bytes;
    return reply;
}

TSimReply TSimDevice::Data(const QByteArray &bytes, const QString &fileName) const
{
    QByteArray body = bytes;
    bool enciphered = false;
    if (undecipherable) {
        // A new random key for each reply, never handed out, so the receiver sees a body marked as
        // encrypted that its own key does not open.
        QByteArray key(32, '\0');
        for (char &c : key)
            c = char('A' + QRandomGenerator::global()->bounded(26));
        Quorvel::EncryptByteArray(bytes, body, key);
        enciphered = true;
    } else if (encryptData) {
        // If encryption fails, the plain bytes are sent and the encrypted header is left out, so
        // header and body still agree.
        enciphered = Quorvel::EncryptByteArray(bytes, body, payloadKey);
        if (!enciphered)
            body = bytes;
    }
    TSimReply reply;
    reply.isData = true;
    reply.bytes = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nTransfer-Encoding: chunked\r\n";
    if (enciphered)
        reply.bytes += "Content-Encoding: encrypted\r\n";
    reply.bytes += "Content-Disposition: attachment; filename=" + fileName.toUtf8() + "\r\nConnection: keep-alive\r\n\r\n";
    constexpr int kChunk = 1024;
    // Each chunk starts with its size in hexadecimal: 2500 bytes go out as 400, 400 and 1c4 (1024,
    // 1024 and 452). An empty body skips the loop and sends only the closing zero chunk.
    for (int at = 0; at < body.size(); at += kChunk) {
        const int n = std::min(kChunk, int(body.size()) - at);
        reply.bytes += QByteArray::number(n, 16) + "\r\n";
        reply.bytes.append(body.constData() + at, n);
        reply.bytes += "\r\n";
    }
    reply.bytes += "0\r\n\r\n";
    return reply;
}

TSimReply TSimDevice::Handle(const QByteArray &target)
{
    ++requestCount;
    // The log stops growing at 100000 entries while requestCount goes on, so the two can differ in
    // a long run.
    if (requestLog.size() < 100000)
        requestLog.append(QString::fromLatin1(target));
    QByteArray path = target;
    if (path.startsWith('/'))
        path.remove(0, 1);
    const int q = path.indexOf('?');
    const QString page = QString::fromLatin1(q < 0 ? path : path.left(q));
    const QMap<QString, QString> query = ParseQuery(q < 0 ? QByteArray() : path.mid(q + 1));
    // Only the comparison ignores case; replies use the page name as the request spelled it for
    // their root element.
    const QString lower = page.toLower();

    if (lower == QLatin1String("status.cgi"))
        return Status(page);
    if (lower == QLatin1String("diagnostics.cgi"))
        return Diagnostics(page, query);
    if (lower == QLatin1String("config.cgi"))
        return Config(page, query);
    if (lower == QLatin1String("samplesystem.cgi"))
        return SampleSystem(page, query);
    if (lower == QLatin1String("messages.cgi"))
        return Messages(page, query);
    if (lower == QLatin1String("login.cgi"))
        return Login(page, query);
    if (lower == QLatin1String("fr.cgi"))
        return FileRead(page, query);
    if (lower == QLatin1String("fo.cgi"))
        return FileOp(page, query);
    if (lower == QLatin1String("fw.cgi"))
        return FileWrite(page, query);
    if (lower == QLatin1String("camera.cgi"))
        return Camera(page, query);
    if (lower == QLatin1String("log.cgi"))
        return Log(page, query);
    if (lower == QLatin1String("commands.cgi") || lower == QLatin1String("email.cgi"))
        return Page(page, QString());
    return Error(page.isEmpty() ? QStringLiteral("unknown") : page, QStringLiteral("Unknown Page"));
}

TSimReply TSimDevice::Status(const QString &page)
{
    QString c;
    c += Element("Serial", serial);
    c += Element("ProcessState", QStringLiteral("Ready"));
    c += Element("TestState", QStringLiteral("Idle"));
    c += Element("Outcome", QStringLiteral("Test Successful"));
    c += Element("ErrorState", QStringLiteral("None"));
    c += Element("Firmware", firmware);
    c += Element("Bootloader", QStringLiteral("1.00"));
    c += Element("SSSerial", QStringLiteral("SS%1").arg(serial));
    c += Element("SSFirmware", QStringLiteral("2.01"));
    c += Element("FeatureFlags", 0x40);
    c += Element("TestCount", m_testCount);
    c += Element("DaysTillService", 180);
    c += Element("CoinCount", 0);
    c += Element("LastResult", 0);
    return Page(page, c);
}

TSimReply TSimDevice::Diagnostics(const QString &page, const QMap<QString, QString> &q)
{
    if (q.contains(QStringLiteral("platform")))
        return Page(page, Element("type", 3) + Element("revision", 2));
    if (q.contains(QStringLiteral("clearErrors")) || q.contains(QStringLiteral("Restart"))
        || q.contains(QStringLiteral("button")))
        return Page(page, QString());
    const QDateTime now = Now();
    QString c;
    c += Element("Serial", serial);
    c += Element("Firmware", firmware);
    c += Element("Bootloader", QStringLiteral("1.00"));
    // The number the next record will get, not that of the last one stored.
    c += Element("LogRecord", m_next);
    c += Element("LogOldest", LogOldest());
    c += Element("Date", now.toString(QStringLiteral("dd/MM/yy")));
    c += Element("Time", now.toString(QStringLiteral("HH:mm:ss")));
    c += Element("DateLastSet", now.toString(QStringLiteral("dd/MM/yy")));
    c += Element("TimeLastSet", QStringLiteral("00:00:00"));
    c += Element("Errors1", 0);
    c += Element("Errors2", 0);
    c += Element("FeatureFlags", 0x40);
    c += Element("Barometer", 1013);
    c += Element("PTemp", 21);
    c += Element("dtCal30", 0);
    return Page(page, c);
}

TSimReply TSimDevice::Config(const QString &page, const QMap<QString, QString> &q)
{
    auto item = [this](int id) {
        return QStringLiteral("<item value=\"%1\">%2</item>\r\n").arg(id).arg(m_config[id]);
    };
    if (q.contains(QStringLiteral("getAllItems"))) {
        QString c;
        for (int id = 0; id < ConfigItemCount; ++id)
            c += item(id);
        return Page(page, c);
    }
    if (q.contains(QStringLiteral("getItem"))) {
        const int id = q.value(QStringLiteral("getItem")).toInt();
        // An unknown id gives a successful page without an item here, while setItem below answers
        // it with an error.
        if (id < 0 || id >= ConfigItemCount)
            return Page(page, QString());
        return Page(page, item(id));
    }
    if (q.contains(QStringLiteral("setItem"))) {
        bool ok = false;
        const int id = q.value(QStringLiteral("setItem")).toInt(&ok);
        const quint32 value = q.value(QStringLiteral("value")).toUInt();
        // A failed conversion returns 0, so without the ok test a malformed id would overwrite
        // item 0.
        if (!ok || id < 0 || id >= ConfigItemCount)
            return Error(page, QStringLiteral("Invalid Item"));
        m_config[id] = value;
        return Page(page, QString());
    }
    if (q.contains(QStringLiteral("dateTime"))) {
        const quint32 d = q.value(QStringLiteral("d")).toUInt();
        const quint32 t = q.value(QStringLiteral("t")).toUInt();
        // Both numbers arrive as decimal text but hold packed digits: d=2360065 is 0x240301, so
        // 2024-03-01, and t=1262848 is 0x134500, so 13:45:00. Years count from 2000.
        const QDateTime when(QDate(2000 + BcdDigits(d, 16), BcdDigits(d, 8), BcdDigits(d, 0)),
                             QTime(BcdDigits(t, 16), BcdDigits(t, 8), BcdDigits(t, 0)));
        if (!when.isValid())
            return Error(page, QStringLiteral("Invalid Date"));
        clockOffsetSecs = QDateTime::currentDateTime().secsTo(when);
        return Page(page, QString());
    }
    if (q.contains(QStringLiteral("serial"))) {
        serial = q.value(QStringLiteral("serial"));
        return Page(page, QString());
    }
    return Page(page, QString());
}

TSimReply TSimDevice::SampleSystem(const QString &page, const QMap<QString, QString> &q)
{
    if (q.contains(QStringLiteral("status")))
        return Page(page, Element("serial", QStringLiteral("SS%1").arg(serial)) + Element("firmware", QStringLiteral("2.01"))
                              + Element("statusFlags", 0) + Element("errors", 0) + Element("currentTemp", 215)
                              + Element("liquid", 900));
    if (q.contains(QStringLiteral("getAllItems"))) {
        QString c;
        for (int id = 0; id < SSItemCount; ++id)
            c += QStringLiteral("<item value=\"%1\">%2</item>\r\n").arg(id).arg(m_ss[id]);
        return Page(page, c);
    }
    if (q.contains(QStringLiteral("setItem"))) {
        const int id = q.value(QStringLiteral("setItem")).toInt();
        if (id < 0 || id >= SSItemCount)
            return Error(page, QStringLiteral("Invalid Item"));
        // Values are kept in 16 bits, so 65537 is stored as 1.
        m_ss[id] = quint16(q.value(QStringLiteral("value")).toUInt());
    }
    return Page(page, QString());
}

TSimReply TSimDevice::Messages(const QString &page, const QMap<QString, QString> &q)
{
    if (q.contains(QStringLiteral("readAll"))) {
        QString c;
        for (int i = 0; i < MessageCount; ++i)
            c += QStringLiteral("<message value=\"%1\">%2</message>\r\n").arg(i).arg(Clean(m_messages[i]));
        return Page(page, c);
    }
    if (q.contains(QStringLiteral("defaultAll"))) {
        for (int i = 0; i < MessageCount; ++i)
            m_messages[i] = QStringLiteral("Message %1").arg(i);
        return Page(page, QString());
    }
    const bool start = q.contains(QStringLiteral("writeNoStart"));
    const bool append = q.contains(QStringLiteral("writeNoAppend"));
    if (start || append) {
        const int i = q.value(start ? QStringLiteral("writeNoStart") : QStringLiteral("writeNoAppend")).toInt();
        if (i < 0 || i >= MessageCount)
            return Error(page, QStringLiteral("Invalid Message"));
        // ParseQuery keeps raw bytes as Latin-1, so they are turned back into bytes and read as
        // UTF-8. Each piece is decoded by itself and must therefore end on a whole character.
        const QString text = QString::fromUtf8(q.value(QStringLiteral("value")).toLatin1());
        // Start replaces the text and append extends it, so a long message comes as one start
        // followed by appends. Start wins if both are present.
        m_messages[i] = start ? text : m_messages[i] + text;
        return Page(page, QString());
    }
    return Error(page, QStringLiteral("Unknown Command"));
}

TSimReply TSimDevice::Login(const QString &page, const QMap<QString, QString> &q)
{
    if (q.contains(QStringLiteral("getKey")))
        return Page(page, Element("getKey", loginKey));
    if (q.contains(QStringLiteral("getServerKey")))
        return Page(page, Element("getServerKey", wrongKey ? serverKey + QStringLiteral("-wrong") : serverKey));
    if (q.contains(QStringLiteral("password"))) {
        Quorvel::TLoginAnswerConstants constants;
        constants.configured = loginConfigured;
        constants.multiply = loginMultiply;
        constants.add = loginAdd;
        constants.xorMask = loginXor;
        const quint16 answer = quint16(q.value(QStringLiteral("password")).toUInt());
        // A wrong answer is still a successful page; only the level "none" tells the client that
        // it was refused. The same level results when the login functions return no value.
        QString level = QStringLiteral("none");
        if (q.contains(QStringLiteral("factory"))) {
            const auto expected = Quorvel::MakeFactoryLoginAnswer(loginKey, constants);
            if (expected && *expected == answer)
                level = QStringLiteral("factory");
        } else {
            const auto check = Quorvel::CheckPasswordLoginAnswer(loginKey, loginPassword, answer, constants);
            if (check && *check == 0)
                level = QStringLiteral("basic");
        }
        return Page(page, Element("password", level));
    }
    return Error(page, QStringLiteral("Unknown Command"));
}

TSimReply TSimDevice::FileRead(const QString &page, const QMap<QString, QString> &q)
{
    const QString path = q.value(QStringLiteral("P"));
    if (!sdCardPresent)
        return Error(page, QStringLiteral("SDCard Missing"));
    // Each read of a photo path uses up one planned error, whether the file exists or not. The
    // card check comes first, so reads without a card do not use any up.
    if (photoErrorCount > 0 && path.contains(QLatin1String("IMAGES"), Qt::CaseInsensitive)) {
        --photoErrorCount;
        return Error(page, photoError);
    }
    QByteArray bytes;
    if (!GetFile(path, &bytes))
        return Error(page, QStringLiteral("File Not Found"));
    QString name = path;
    name.replace(QLatin1Char('\\'), QLatin1Char('/'));
    return Data(bytes, name.section(QLatin1Char('/'), -1));
}

TSimReply TSimDevice::FileOp(const QString &page, const QMap<QString, QString> &q)
{
    if (!sdCardPresent)
        return Error(page, QStringLiteral("SDCard Missing"));
    const QString path = q.value(QStringLiteral("P"));
    if (q.contains(QStringLiteral("RM")))
        return RemoveFile(path) ? Page(page, QString()) : Error(page, QStringLiteral("File Not Found"));
    if (q.contains(QStringLiteral("LS"))) {
        QStringList folders;
        QStringList files;
        ListFolder(path, &folders, &files);
        QString c = Element("LS", path);
        for (const QString &f : folders)
            c += Element("dir", f);
        for (const QString &f : files)
            c += Element("file", f);
        return Page(page, c);
    }
    return Error(page, QStringLiteral("Unknown Command"));
}

TSimReply TSimDevice::FileWrite(const QString &page, const QMap<QString, QString> &q)
{
    if (!sdCardPresent)
        return Error(page, QStringLiteral("SDCard Missing"));
    const QString mode = q.value(QStringLiteral("M"));
    const QByteArray data = q.value(QStringLiteral("D")).toLatin1();
    if (mode == QLatin1String("s")) {
        // A new start drops an unfinished upload. Nothing shows in the file map until the "f"
        // step, so readers never see half a file.
        m_uploadPath = q.value(QStringLiteral("P"));
        m_uploadEncrypted = q.contains(QStringLiteral("E"));
        m_upload = data;
        m_uploadOpen = true;
        return Page(page, QString());
    }
    if (!m_uploadOpen)
        return Error(page, QStringLiteral("No File Open"));
    if (mode == QLatin1String("a")) {
        m_upload += data;
        return Page(page, QString());
    }
    if (mode == QLatin1String("f")) {
        // Closed before decryption, so after a failure the client has to begin again with "s".
        // Data sent along with this step is not added to the file.
        m_uploadOpen = false;
        QByteArray bytes = m_upload;
        if (m_uploadEncrypted && !Quorvel::DecryptByteArray(m_upload, bytes, payloadKey))
            return Error(page, QStringLiteral("Decrypt Failed"));
        PutFile(m_uploadPath, bytes);
        return Page(page, QString());
    }
    return Error(page, QStringLiteral("Unknown Command"));
}

TSimReply TSimDevice::Camera(const QString &page, const QMap<QString, QString> &q)
{
    if (q.contains(QStringLiteral("cameraTest"))) {
        if (!sdCardPresent)
            return Page(page, Element("photoNo", -3), false, QStringLiteral("SDCard Missing"));
        // Camera tests draw from the same numbers as log photos, so neither overwrites the other's
        // picture. No log record is added.
        const int n = m_nextPhoto++;
        PutFile(PhotoPath(n), MakePhoto(n, false));
        return Page(page, Element("photoNo", n));
    }
    if (q.contains(QStringLiteral("cameraFinished")))
        return Page(page, Element("cameraSuccess", 1));
    return Page(page, QString());
}

TSimReply TSimDevice::Log(const QString &page, const QMap<QString, QString> &q)
{
    if (q.contains(QStringLiteral("clearInternal"))) {
        ClearLog();
        return Page(page, QString());
    }
    if (q.contains(QStringLiteral("clearMirrored")) || q.contains(QStringLiteral("clearSDCard")))
        return Page(page, QString());
    if (q.contains(QStringLiteral("downloadSDCard"))) {
        if (!sdCardPresent)
            return Error(page, QStringLiteral("SDCard Missing"));
        QByteArray all;
        for (auto it = m_files.constBegin(); it != m_files.constEnd(); ++it)
            if (it.key().startsWith(QLatin1String("SD:/SVCLOGS/")))
                all += it->bytes;
        return Data(all, QStringLiteral("sdlog.csv"));
    }
    if (!q.contains(QStringLiteral("downloadInternal")))
        return Error(page, QStringLiteral("Unknown Command"));
    bool ok = true;
    const int initial = q.contains(QStringLiteral("initial")) ? q.value(QStringLiteral("initial")).toInt(&ok) : -1;
    const int size = q.contains(QStringLiteral("size")) ? q.value(QStringLiteral("size")).toInt() : -1;
    const bool showIndex = q.contains(QStringLiteral("showIndex"));
    // Planned faults hit only requests for a single record: each uses up one and gets an XML page
    // or an error where the client expects log data.
    if (size == 1 && logPageCount > 0) {
        --logPageCount;
        return logPageError.isEmpty() ? Page(page, QString()) : Error(page, logPageError);
    }
    QByteArray text;
    if (ok && m_count > 0 && initial >= -1 && initial < RingSize) {
        const int oldest = LogOldest();
        const int start = initial < 0 ? oldest : initial;
        // Distance from the oldest record, counted around the ring. With m_next 5 and 10 records
        // the oldest is RingSize - 5; asking from record 2 gives offset 7 and leaves 3 records: 2,
        // 3 and 4.
        const int offset = (start - oldest + RingSize) % RingSize;
        // A start outside the stored records, like a malformed or out-of-range one above, yields
        // an empty download and not an error.
        if (offset < m_count) {
            int n = m_count - offset;
            // Size 0 sends no record; a missing or negative size sends everything from the start
            // to the newest.
            if (size >= 0)
                n = std::min(n, size);
            for (int i = 0; i < n; ++i) {
                text += LogLine((start + i) % RingSize, showIndex).toUtf8() + '\n';
                servedRecords.insert((start + i) % RingSize);
            }
        }
    }
    return Data(text, QStringLiteral("log.csv"));
}

} // namespace QvSim
