// Device diagnostics record: the reply of a device's diagnostics.cgi page as a value, with its JSON and display forms.
#include "data/diagnostics.h"

#include <QJsonValue>
#include <QRegularExpression>
#include <QXmlStreamReader>

namespace Quorvel {

namespace {

// Device dates come as "dd/MM/yy". The two-digit year is 2000 + yy, read as
// numbers so that 29/02/00 is the leap day of 2000.
QDate DeviceDate(const QString &text)
{
    // Built once and reused by later calls. The day may have one digit, but month and year need
    // two: "5/03/24" gives 2024-03-05, while "5/3/24" gives a null date.
    static const QRegularExpression form(QStringLiteral("^([0-9]{1,2})/([0-9]{2})/([0-9]{2})$"));
    const QRegularExpressionMatch m = form.match(text);
    if (!m.hasMatch())
        return QDate();
    // The pattern checks only the shape. A day that does not exist, such as 31/02/24, passes it
    // and becomes an invalid QDate here.
    return QDate(2000 + m.captured(3).toInt(), m.captured(2).toInt(), m.captured(1).toInt());
}

// Device times come as "hh:mm:ss", two digits each. Read by hand: Qt's
// format parser consults the machine's local time zone (a file check and a
// lock every thread shares) for every time it reads.
QTime DeviceTime(const QString &text)
{
    // The length test comes first and keeps the indexes below in bounds: the last round of the
    // loop reads positions 6 and 7.
    if (text.size() != 8 || text[2] != QLatin1Char(':') || text[5] != QLatin1Char(':'))
        return QTime();
    int fields[3];
    for (int i = 0; i < 3; ++i) {
        const QChar tens = text[3 * i];
        const QChar ones = text[3 * i + 1];
        // isDigit() also accepts digits of other scripts, whose codes lie above '9'. The second
        // test rejects them, since subtracting '0' from them would give a meaningless number.
        if (!tens.isDigit() || !ones.isDigit() || tens.unicode() > '9' || ones.unicode() > '9')
            return QTime();
        fields[i] = (tens.unicode() - '0') * 10 + (ones.unicode() - '0');
    }
    return QTime(fields[0], fields[1], fields[2]); // null when out of range
}

QString DateText(const QDate &date)
{
    // This is the form Qt::ISODate reads, so FromJson gets the same date back; a null date travels
    // as an empty text.
    return date.isValid() ? date.toString(QStringLiteral("yyyy-MM-dd")) : QString();
}

QString TimeText(const QTime &time)
{
    return time.isValid() ? time.toString(QStringLiteral("HH:mm:ss")) : QString();
}

// "rtc" and "rtcLastSet" of the display list: a local date-time without an
// offset, empty when the date is null.
QString ClockText(const QDate &date, const QTime &time)
{
    if (!date.isValid())
        return QString();
    // A known date with no valid time is shown as midnight, for example 2024-03-05T00:00:00. Read
    // back from the list, that time is then 00:00:00 and no longer null.
    return DateText(date) + QLatin1Char('T') + (time.isValid() ? time : QTime(0, 0)).toString(QStringLiteral("HH:mm:ss"));
}

// A flag word is a JSON number while a double holds it exactly; above 2^53
// it is written as decimal text so that no error or status bit is lost.
constexpr quint64 kExactDoubleLimit = quint64(1) << 53;

QJsonValue FlagWordJson(quint64 word)
{
    // The limit itself is still exact. One more, 9007199254740993, would be rounded to
    // 9007199254740992 as a double and lose its lowest bit, so it goes out as text.
    if (word <= kExactDoubleLimit)
        return QJsonValue(double(word));
    return QJsonValue(QString::number(word));
}

quint64 FlagWordFromJson(const QJsonObject &object, const QString &key)
{
    // The JSON type tells which of the two written forms this is, so the reader needs no knowledge
    // of the limit.
    const QJsonValue value = object.value(key);
    if (value.isString())
        return ReplyFields::ToUInt64(value.toString());
    return ReplyFields::JsonUInt64(object, key);
}

} // namespace

// The members read and written alike in every form, in display-list order;
// the ones without a list key come last. The device clock and the flag
// words have conversions of their own and are not in the table.
const RecordFields::TTable<TDiagnostics> &TDiagnostics::Fields()
{
    // Each row holds the XML element name, the JSON key, the display-list key (null for none) and
    // the member. The 25 rows plus six clock and flag entries make the 31 JSON members; the 21
    // rows with a list key plus four make the 25 list pairs. Serial and logRecord must stay the
    // first two rows, because ToKeyValueList inserts by position after them.
    static const RecordFields::TTable<TDiagnostics> fields = {
        {"Serial", "serial", "serial", &TDiagnostics::m_serial},
        {"LogRecord", "logRecord", "logRecord", &TDiagnostics::m_logRecord},
        {"Keypad", "keypadButton", "keypadButton", &TDiagnostics::m_keypadButton},
        {"FuelCell", "fuelCell", "fuelCell", &TDiagnostics::m_fuelCell},
        {"FCShort", "fuelCellShort", "fuelCellShort", &TDiagnostics::m_fuelCellShort},
        {"Pressure", "pressure", "pressure", &TDiagnostics::m_pressure},
        {"USBVRG", "USBVRG", "USBVRG", &TDiagnostics::m_usbVrg},
        {"Barometer", "barometer", "barometer", &TDiagnostics::m_barometer},
        {"Altitude", "altitude", "altitude", &TDiagnostics::m_altitude},
        {"PTemp", "temperature", "temperature", &TDiagnostics::m_temperature},
        {"Flow", "flow", "flow", &TDiagnostics::m_flow},
        {"Beeper", "beeper", "beeper", &TDiagnostics::m_beeper},
        {"Pump", "pump", "pump", &TDiagnostics::m_pump},
        {"SpareOut", "spareOut", "spareOut", &TDiagnostics::m_spareOut},
        {"SpareIn1", "spareIn1", "spareIn1", &TDiagnostics::m_spareIn1},
        {"SpareIn2", "spareIn2", "spareIn2", &TDiagnostics::m_spareIn2},
        {"Coins", "coinSum", "coinSum", &TDiagnostics::m_coinSum},
        {"CoinEnabled", "coinEnabled", "coinEnabled", &TDiagnostics::m_coinEnabled},
        {"CoinInhibit", "coinInhibit", "coinInhibit", &TDiagnostics::m_coinInhibit},
        {"dtCal30", "rtcCompensation", "rtcCompensation", &TDiagnostics::m_rtcCompensation},
        {"LogOldest", "oldestLogRecord", "oldestLogRecord", &TDiagnostics::m_oldestLogRecord},
        {"Firmware", "firmware", nullptr, &TDiagnostics::m_firmware},
        {"Bootloader", "bootloader", nullptr, &TDiagnostics::m_bootloader},
        {"FeatureFlags", "featureFlags", nullptr, &TDiagnostics::m_featureFlags},
        {"AutoCalSol", "autoCal", nullptr, &TDiagnostics::m_autoCal},
    };
    return fields;
}

TDiagnostics::TDiagnostics(const QString &serial)
    : m_serial(serial)
{
}

TDiagnostics::TDiagnostics(const QByteArray &xml)
{
    // Elements the reply lacks leave the in-class defaults, such as -1 for the log record. Since a
    // constructor returns nothing, IsValid() is the way to learn the outcome.
    FromXml(xml);
}

bool TDiagnostics::IsStatusFlagSet(int mask) const
{
    // Going through qint64 repeats the sign bit, so a mask with bit 31 set also tests bits 32 to
    // 63. FromXml widens StatusFlags in the same way, so in a word it has read those bits all
    // equal bit 31.
    return (m_statusFlags & quint64(qint64(mask))) != 0;
}

QDateTime TDiagnostics::GetRtcDateTime() const
{
    // The record keeps the clock as bare date and time without a zone. Both overloads take the
    // same digits and differ only in the zone they attach, so they may name different instants.
    return QDateTime(m_rtcDate, m_rtcTime, Qt::LocalTime);
}

QDateTime TDiagnostics::GetRtcDateTime(const QTimeZone &zone) const
{
    return QDateTime(m_rtcDate, m_rtcTime, zone);
}

bool TDiagnostics::Validate()
{
    // Looks at the serial alone, which suits the JSON and list forms, as they carry no success
    // flag. FromXml sets m_valid itself because it must also weigh the reply's outcome.
    m_valid = !m_serial.isEmpty();
    return m_valid;
}

QJsonObject TDiagnostics::ToJson() const
{
    QJsonObject o;
    RecordFields::WriteJson(*this, Fields(), o);
    o.insert(QStringLiteral("rtcDate"), DateText(m_rtcDate));
    o.insert(QStringLiteral("rtcTime"), TimeText(m_rtcTime));
    o.insert(QStringLiteral("rtcDateLastSet"), DateText(m_rtcDateLastSet));
    o.insert(QStringLiteral("rtcTimeLastSet"), TimeText(m_rtcTimeLastSet));
    // The flag words stay out of the table because a plain JSON number could drop bits of a 64-bit
    // value.
    o.insert(QStringLiteral("errorFlags"), FlagWordJson(m_errorFlags));
    o.insert(QStringLiteral("statusFlags"), FlagWordJson(m_statusFlags));
    return o;
}

bool TDiagnostics::FromJson(const QJsonObject &object)
{
    RecordFields::ReadJson(*this, Fields(), object);
    m_rtcDate = QDate::fromString(ReplyFields::JsonText(object, QStringLiteral("rtcDate")), Qt::ISODate);
    m_rtcTime = QTime::fromString(ReplyFields::JsonText(object, QStringLiteral("rtcTime")), Qt::ISODate);
    m_rtcDateLastSet = QDate::fromString(ReplyFields::JsonText(object, QStringLiteral("rtcDateLastSet")), Qt::ISODate);
    m_rtcTimeLastSet = QTime::fromString(ReplyFields::JsonText(object, QStringLiteral("rtcTimeLastSet")), Qt::ISODate);
    m_errorFlags = FlagWordFromJson(object, QStringLiteral("errorFlags"));
    m_statusFlags = FlagWordFromJson(object, QStringLiteral("statusFlags"));
    // The fields are replaced before this check, so a false result does not bring the old record
    // back.
    return Validate();
}

bool TDiagnostics::FromXml(const QByteArray &body)
{
    // The device clock and the flag words; the table takes the rest.
    const auto clockAndFlags = [this](const QStringRef &name, const QString &value) {
        if (name == QLatin1String("Date")) {
            m_rtcDate = DeviceDate(value);
        } else if (name == QLatin1String("Time")) {
            m_rtcTime = DeviceTime(value);
        } else if (name == QLatin1String("DateLastSet")) {
            m_rtcDateLastSet = DeviceDate(value);
        } else if (name == QLatin1String("TimeLastSet")) {
            m_rtcTimeLastSet = DeviceTime(value);
        } else if (name == QLatin1String("Errors1")) {
            // The cast to quint32 takes the 32 bits as they are, without sign: a value of -1
            // becomes 0xFFFFFFFF00000000.
            const quint64 high = quint64(quint32(ReplyFields::ToInt32(value))) << 32;
            // Each of the two error elements replaces its own half and keeps the other, so their
            // order in the reply does not matter. Errors1 = 1 and Errors2 = 2 give 0x100000002,
            // which is 4294967298.
            m_errorFlags = (m_errorFlags & 0xFFFFFFFFull) | high;
        } else if (name == QLatin1String("Errors2")) {
            // Without the cast to quint32 a negative value would be sign-extended and set all the
            // bits that belong to Errors1.
            const quint64 low = quint32(ReplyFields::ToInt32(value));
            m_errorFlags = (m_errorFlags & 0xFFFFFFFF00000000ull) | low;
        } else if (name == QLatin1String("StatusFlags")) {
            // Unlike the error halves, this value is widened with its sign: -2147483648 becomes
            // 0xFFFFFFFF80000000. Such a word is above 2^53 and so is written to JSON as text.
            m_statusFlags = quint64(qint64(ReplyFields::ToInt32(value)));
        } else {
            // False passes the element on to the field table; true marks it as handled here.
            return false;
        }
        return true;
    };
    bool success = false;
    if (!RecordFields::ReadReply(*this, Fields(), body, success, clockAndFlags)) {
        // Cleared explicitly because the record is reused between replies and could still be
        // marked valid from an earlier one.
        m_valid = false;
        return false;
    }
    // The return value and validity can differ: a successful reply gives true even when no serial
    // is known, but the record is then invalid. A serial kept from an earlier reply is enough.
    m_valid = success && !m_serial.isEmpty();
    return success;
}

TKeyValueList TDiagnostics::ToKeyValueList() const
{
    TKeyValueList list;
    RecordFields::AppendList(*this, Fields(), list);
    // The device clock and the flag words follow the serial and the log
    // record.
    const TKeyValueList clockAndFlags{
        {QStringLiteral("rtc"), ClockText(m_rtcDate, m_rtcTime)},
        {QStringLiteral("rtcLastSet"), ClockText(m_rtcDateLastSet, m_rtcTimeLastSet)},
        {QStringLiteral("errorFlags"), QString::number(m_errorFlags)},
        {QStringLiteral("statusFlags"), QString::number(m_statusFlags)},
    };
    // Positions 0 and 1 are serial and logRecord, so the four pairs land at 2 to 5 and
    // keypadButton moves to 6. Adding i keeps them in their own order; a fixed position would
    // reverse them.
    for (int i = 0; i < clockAndFlags.size(); ++i)
        list.insert(2 + i, clockAndFlags[i]);
    return list;
}

// Firmware, bootloader, featureFlags and autoCal have no list key, so after the reset they stay at
// their defaults: a trip through the list form loses them.
void TDiagnostics::FromKeyValueList(const TKeyValueList &list)
{
    *this = TDiagnostics();
    for (const auto &pair : list) {
        const QString &key = pair.first;
        const QString &text = pair.second;
        auto is = [&key](const char *name) {
            // The list keys are compared without regard to case, so "RTC" and "rtc" reach the same
            // branch.
            return key.compare(QLatin1String(name), Qt::CaseInsensitive) == 0;
        };
        if (is("rtc") || is("rtcLastSet")) {
            const QDateTime dt = QDateTime::fromString(text, Qt::ISODate);
            // References select the pair of members to fill, so the clock and its last-set time
            // share one parse.
            QDate &date = is("rtc") ? m_rtcDate : m_rtcDateLastSet;
            QTime &time = is("rtc") ? m_rtcTime : m_rtcTimeLastSet;
            // A text that is not a valid date-time, including the empty one ClockText writes for a
            // null date, clears both members together.
            date = dt.isValid() ? dt.date() : QDate();
            time = dt.isValid() ? dt.time() : QTime();
        } else if (is("errorFlags")) {
            // The list holds flag words as decimal text at every size, so the 2^53 rule of the
            // JSON form is not needed here.
            m_errorFlags = ReplyFields::ToUInt64(text);
        } else if (is("statusFlags")) {
            m_statusFlags = ReplyFields::ToUInt64(text);
        } else {
            RecordFields::ReadListPair(*this, Fields(), key, text);
        }
    }
    Validate();
}

bool TDiagnostics::operator==(const TDiagnostics &o) const
{
    // Compares the members by hand and not through Fields(), so a new member has to be added here
    // as well. Validity counts too: equal fields still compare unequal when only one of the
    // records is marked valid.
    return m_valid == o.m_valid && m_serial == o.m_serial && m_logRecord == o.m_logRecord
        && m_oldestLogRecord == o.m_oldestLogRecord && m_firmware == o.m_firmware
        && m_bootloader == o.m_bootloader && m_featureFlags == o.m_featureFlags
        && m_rtcDate == o.m_rtcDate && m_rtcTime == o.m_rtcTime
        && m_rtcDateLastSet == o.m_rtcDateLastSet && m_rtcTimeLastSet == o.m_rtcTimeLastSet
        && m_errorFlags == o.m_errorFlags && m_statusFlags == o.m_statusFlags
        && m_keypadButton == o.m_keypadButton && m_fuelCell == o.m_fuelCell
        && m_fuelCellShort == o.m_fuelCellShort && m_pressure == o.m_pressure
        && m_usbVrg == o.m_usbVrg && m_barometer == o.m_barometer && m_altitude == o.m_altitude
        && m_temperature == o.m_temperature && m_flow == o.m_flow && m_beeper == o.m_beeper
        && m_pump == o.m_pump && m_autoCal == o.m_autoCal && m_spareOut == o.m_spareOut
        && m_spareIn1 == o.m_spareIn1 && m_spareIn2 == o.m_spareIn2 && m_coinSum == o.m_coinSum
        && m_coinEnabled == o.m_coinEnabled && m_coinInhibit == o.m_coinInhibit
        && m_rtcCompensation == o.m_rtcCompensation;
}

} // namespace Quorvel
