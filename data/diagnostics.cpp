// Device diagnostics record: the reply of a device's diagnostics.cgi page as a value, with its JSON and display forms.
#include "data/diagnostics.h"

#include <QJsonValue>
#include <QRegularExpression>
#include <QXmlStreamReader>

namespace Quorvel {

namespace {

template <typename T>
struct TField {
    const char *element;  // name in the device reply
    const char *jsonKey;
    const char *listKey;  // null: not in the display list
    T TDiagnostics::*member;
};

// Device dates come as "dd/MM/yy". The two-digit year is 2000 + yy, read as
// numbers so that 29/02/00 is the leap day of 2000.
QDate DeviceDate(const QString &text)
{
    static const QRegularExpression form(QStringLiteral("^([0-9]{1,2})/([0-9]{2})/([0-9]{2})$"));
    const QRegularExpressionMatch m = form.match(text);
    if (!m.hasMatch())
        return QDate();
    return QDate(2000 + m.captured(3).toInt(), m.captured(2).toInt(), m.captured(1).toInt());
}

QTime DeviceTime(const QString &text)
{
    return QTime::fromString(text, QStringLiteral("hh:mm:ss"));
}

QString DateText(const QDate &date)
{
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
    return DateText(date) + QLatin1Char('T') + (time.isValid() ? time : QTime(0, 0)).toString(QStringLiteral("HH:mm:ss"));
}

// A flag word is a JSON number while a double holds it exactly; above 2^53
// it is written as decimal text so that no error or status bit is lost.
constexpr quint64 kExactDoubleLimit = quint64(1) << 53;

QJsonValue FlagWordJson(quint64 word)
{
    if (word <= kExactDoubleLimit)
        return QJsonValue(double(word));
    return QJsonValue(QString::number(word));
}

quint64 FlagWordFromJson(const QJsonObject &object, const QString &key)
{
    const QJsonValue value = object.value(key);
    if (value.isString())
        return ReplyFields::ToUInt64(value.toString());
    return ReplyFields::JsonUInt64(object, key);
}

bool ListBool(const QString &text)
{
    return ReplyFields::ToInt32(text) != 0;
}

} // namespace

#define QV_DIAGNOSTICS_TABLES                                                                       \
    const TField<int> ints[] = {                                                                    \
        {"LogRecord", "logRecord", "logRecord", &TDiagnostics::m_logRecord},                        \
        {"LogOldest", "oldestLogRecord", "oldestLogRecord", &TDiagnostics::m_oldestLogRecord},      \
        {"FeatureFlags", "featureFlags", nullptr, &TDiagnostics::m_featureFlags},                   \
        {"Keypad", "keypadButton", "keypadButton", &TDiagnostics::m_keypadButton},                  \
        {"FuelCell", "fuelCell", "fuelCell", &TDiagnostics::m_fuelCell},                            \
        {"Pressure", "pressure", "pressure", &TDiagnostics::m_pressure},                            \
        {"USBVRG", "USBVRG", "USBVRG", &TDiagnostics::m_usbVrg},                                    \
        {"Barometer", "barometer", "barometer", &TDiagnostics::m_barometer},                        \
        {"Altitude", "altitude", "altitude", &TDiagnostics::m_altitude},                            \
        {"PTemp", "temperature", "temperature", &TDiagnostics::m_temperature},                      \
        {"Flow", "flow", "flow", &TDiagnostics::m_flow},                                            \
        {"Coins", "coinSum", "coinSum", &TDiagnostics::m_coinSum},                                  \
        {"dtCal30", "rtcCompensation", "rtcCompensation", &TDiagnostics::m_rtcCompensation},        \
    };                                                                                              \
    const TField<bool> bools[] = {                                                                  \
        {"FCShort", "fuelCellShort", "fuelCellShort", &TDiagnostics::m_fuelCellShort},              \
        {"Beeper", "beeper", "beeper", &TDiagnostics::m_beeper},                                    \
        {"Pump", "pump", "pump", &TDiagnostics::m_pump},                                            \
        {"AutoCalSol", "autoCal", nullptr, &TDiagnostics::m_autoCal},                               \
        {"SpareOut", "spareOut", "spareOut", &TDiagnostics::m_spareOut},                            \
        {"SpareIn1", "spareIn1", "spareIn1", &TDiagnostics::m_spareIn1},                            \
        {"SpareIn2", "spareIn2", "spareIn2", &TDiagnostics::m_spareIn2},                            \
        {"CoinEnabled", "coinEnabled", "coinEnabled", &TDiagnostics::m_coinEnabled},                \
        {"CoinInhibit", "coinInhibit", "coinInhibit", &TDiagnostics::m_coinInhibit},                \
    }

TDiagnostics::TDiagnostics(const QString &serial)
    : m_serial(serial)
{
}

TDiagnostics::TDiagnostics(const QByteArray &xml)
{
    FromXml(xml);
}

bool TDiagnostics::IsStatusFlagSet(int mask) const
{
    return (m_statusFlags & quint64(qint64(mask))) != 0;
}

QDateTime TDiagnostics::GetRtcDateTime() const
{
    return QDateTime(m_rtcDate, m_rtcTime, Qt::LocalTime);
}

QDateTime TDiagnostics::GetRtcDateTime(const QTimeZone &zone) const
{
    return QDateTime(m_rtcDate, m_rtcTime, zone);
}

bool TDiagnostics::Validate()
{
    m_valid = !m_serial.isEmpty();
    return m_valid;
}

QJsonObject TDiagnostics::ToJson() const
{
    QJsonObject o;
    o.insert(QStringLiteral("serial"), m_serial);
    o.insert(QStringLiteral("logRecord"), m_logRecord);
    o.insert(QStringLiteral("oldestLogRecord"), m_oldestLogRecord);
    o.insert(QStringLiteral("firmware"), m_firmware);
    o.insert(QStringLiteral("bootloader"), m_bootloader);
    o.insert(QStringLiteral("featureFlags"), m_featureFlags);
    o.insert(QStringLiteral("rtcDate"), DateText(m_rtcDate));
    o.insert(QStringLiteral("rtcTime"), TimeText(m_rtcTime));
    o.insert(QStringLiteral("rtcDateLastSet"), DateText(m_rtcDateLastSet));
    o.insert(QStringLiteral("rtcTimeLastSet"), TimeText(m_rtcTimeLastSet));
    o.insert(QStringLiteral("errorFlags"), FlagWordJson(m_errorFlags));
    o.insert(QStringLiteral("statusFlags"), FlagWordJson(m_statusFlags));
    o.insert(QStringLiteral("keypadButton"), m_keypadButton);
    o.insert(QStringLiteral("fuelCell"), m_fuelCell);
    o.insert(QStringLiteral("fuelCellShort"), m_fuelCellShort);
    o.insert(QStringLiteral("pressure"), m_pressure);
    o.insert(QStringLiteral("USBVRG"), m_usbVrg);
    o.insert(QStringLiteral("barometer"), m_barometer);
    o.insert(QStringLiteral("altitude"), m_altitude);
    o.insert(QStringLiteral("temperature"), m_temperature);
    o.insert(QStringLiteral("flow"), m_flow);
    o.insert(QStringLiteral("beeper"), m_beeper);
    o.insert(QStringLiteral("pump"), m_pump);
    o.insert(QStringLiteral("autoCal"), m_autoCal);
    o.insert(QStringLiteral("spareOut"), m_spareOut);
    o.insert(QStringLiteral("spareIn1"), m_spareIn1);
    o.insert(QStringLiteral("spareIn2"), m_spareIn2);
    o.insert(QStringLiteral("coinSum"), m_coinSum);
    o.insert(QStringLiteral("coinEnabled"), m_coinEnabled);
    o.insert(QStringLiteral("coinInhibit"), m_coinInhibit);
    o.insert(QStringLiteral("rtcCompensation"), m_rtcCompensation);
    return o;
}

bool TDiagnostics::FromJson(const QJsonObject &object)
{
    QV_DIAGNOSTICS_TABLES;
    m_serial = ReplyFields::JsonText(object, QStringLiteral("serial"));
    m_firmware = ReplyFields::JsonText(object, QStringLiteral("firmware"));
    m_bootloader = ReplyFields::JsonText(object, QStringLiteral("bootloader"));
    for (const auto &f : ints)
        this->*f.member = ReplyFields::JsonInt32(object, QLatin1String(f.jsonKey));
    for (const auto &f : bools)
        this->*f.member = ReplyFields::JsonBool(object, QLatin1String(f.jsonKey));
    m_rtcDate = QDate::fromString(ReplyFields::JsonText(object, QStringLiteral("rtcDate")), Qt::ISODate);
    m_rtcTime = QTime::fromString(ReplyFields::JsonText(object, QStringLiteral("rtcTime")), Qt::ISODate);
    m_rtcDateLastSet = QDate::fromString(ReplyFields::JsonText(object, QStringLiteral("rtcDateLastSet")), Qt::ISODate);
    m_rtcTimeLastSet = QTime::fromString(ReplyFields::JsonText(object, QStringLiteral("rtcTimeLastSet")), Qt::ISODate);
    m_errorFlags = FlagWordFromJson(object, QStringLiteral("errorFlags"));
    m_statusFlags = FlagWordFromJson(object, QStringLiteral("statusFlags"));
    return Validate();
}

bool TDiagnostics::FromXml(const QByteArray &body)
{
    QV_DIAGNOSTICS_TABLES;
    bool success = false;
    const bool wellFormed = ReplyFields::ForEachValueElement(body, [&](QXmlStreamReader &reader,
                                                                       const QString &value) {
        const QStringRef name = reader.name();
        if (name == QLatin1String("success")) {
            success = ReplyFields::ToInt32(value) == 1;
        } else if (name == QLatin1String("Serial")) {
            m_serial = value;
        } else if (name == QLatin1String("Firmware")) {
            m_firmware = value;
        } else if (name == QLatin1String("Bootloader")) {
            m_bootloader = value;
        } else if (name == QLatin1String("Date")) {
            m_rtcDate = DeviceDate(value);
        } else if (name == QLatin1String("Time")) {
            m_rtcTime = DeviceTime(value);
        } else if (name == QLatin1String("DateLastSet")) {
            m_rtcDateLastSet = DeviceDate(value);
        } else if (name == QLatin1String("TimeLastSet")) {
            m_rtcTimeLastSet = DeviceTime(value);
        } else if (name == QLatin1String("Errors1")) {
            const quint64 high = quint64(quint32(ReplyFields::ToInt32(value))) << 32;
            m_errorFlags = (m_errorFlags & 0xFFFFFFFFull) | high;
        } else if (name == QLatin1String("Errors2")) {
            const quint64 low = quint32(ReplyFields::ToInt32(value));
            m_errorFlags = (m_errorFlags & 0xFFFFFFFF00000000ull) | low;
        } else if (name == QLatin1String("StatusFlags")) {
            m_statusFlags = quint64(qint64(ReplyFields::ToInt32(value)));
        } else {
            for (const auto &f : ints) {
                if (name == QLatin1String(f.element)) {
                    this->*f.member = ReplyFields::ToInt32(value);
                    return;
                }
            }
            for (const auto &f : bools) {
                if (name == QLatin1String(f.element)) {
                    this->*f.member = ReplyFields::ToInt32(value) == 1;
                    return;
                }
            }
        }
    });
    if (!wellFormed) {
        m_valid = false;
        return false;
    }
    m_valid = success && !m_serial.isEmpty();
    return success;
}

TKeyValueList TDiagnostics::ToKeyValueList() const
{
    TKeyValueList list;
    auto add = [&list](const char *key, const QString &text) {
        list.append(qMakePair(QString::fromLatin1(key), text));
    };
    auto number = [](int v) { return QString::number(v); };
    auto flag = [](bool v) { return v ? QStringLiteral("1") : QStringLiteral("0"); };
    add("serial", m_serial);
    add("logRecord", number(m_logRecord));
    add("rtc", ClockText(m_rtcDate, m_rtcTime));
    add("rtcLastSet", ClockText(m_rtcDateLastSet, m_rtcTimeLastSet));
    add("errorFlags", QString::number(m_errorFlags));
    add("statusFlags", QString::number(m_statusFlags));
    add("keypadButton", number(m_keypadButton));
    add("fuelCell", number(m_fuelCell));
    add("fuelCellShort", flag(m_fuelCellShort));
    add("pressure", number(m_pressure));
    add("USBVRG", number(m_usbVrg));
    add("barometer", number(m_barometer));
    add("altitude", number(m_altitude));
    add("temperature", number(m_temperature));
    add("flow", number(m_flow));
    add("beeper", flag(m_beeper));
    add("pump", flag(m_pump));
    add("spareOut", flag(m_spareOut));
    add("spareIn1", flag(m_spareIn1));
    add("spareIn2", flag(m_spareIn2));
    add("coinSum", number(m_coinSum));
    add("coinEnabled", flag(m_coinEnabled));
    add("coinInhibit", flag(m_coinInhibit));
    add("rtcCompensation", number(m_rtcCompensation));
    add("oldestLogRecord", number(m_oldestLogRecord));
    return list;
}

void TDiagnostics::FromKeyValueList(const TKeyValueList &list)
{
    QV_DIAGNOSTICS_TABLES;
    *this = TDiagnostics();
    for (const auto &pair : list) {
        const QString &key = pair.first;
        const QString &text = pair.second;
        auto is = [&key](const char *name) {
            return key.compare(QLatin1String(name), Qt::CaseInsensitive) == 0;
        };
        if (is("serial")) {
            m_serial = text;
        } else if (is("rtc") || is("rtcLastSet")) {
            const QDateTime dt = QDateTime::fromString(text, Qt::ISODate);
            QDate &date = is("rtc") ? m_rtcDate : m_rtcDateLastSet;
            QTime &time = is("rtc") ? m_rtcTime : m_rtcTimeLastSet;
            date = dt.isValid() ? dt.date() : QDate();
            time = dt.isValid() ? dt.time() : QTime();
        } else if (is("errorFlags")) {
            m_errorFlags = ReplyFields::ToUInt64(text);
        } else if (is("statusFlags")) {
            m_statusFlags = ReplyFields::ToUInt64(text);
        } else {
            bool matched = false;
            for (const auto &f : ints) {
                if (f.listKey && is(f.listKey)) {
                    this->*f.member = ReplyFields::ToInt32(text);
                    matched = true;
                    break;
                }
            }
            if (matched)
                continue;
            for (const auto &f : bools) {
                if (f.listKey && is(f.listKey)) {
                    this->*f.member = ListBool(text);
                    break;
                }
            }
        }
    }
    Validate();
}

bool TDiagnostics::operator==(const TDiagnostics &o) const
{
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
