// Device status record: the reply of a device's status.cgi page as a value, with its JSON and display forms.
#include "data/status.h"

#include "foundation/qtutils.h"

#include <QXmlStreamReader>

namespace Quorvel {

namespace {

enum class eKind { Text, Int, UnsignedInt };

struct TField {
    const char *element;  // name in the device reply
    const char *key;      // JSON and list key
    eKind kind;
    QString TStatus::*text;
    int TStatus::*number;
};

} // namespace

// Field table in JSON order; the member pointers need access, so the table
// is built inside a member.
#define QV_STATUS_FIELDS                                                                    \
    const TField fields[] = {                                                               \
        {"Serial", "serial", eKind::Text, &TStatus::m_serial, nullptr},                     \
        {"ProcessState", "state", eKind::Text, &TStatus::m_state, nullptr},                 \
        {"TestState", "testState", eKind::Text, &TStatus::m_testState, nullptr},            \
        {"Outcome", "lastOutcome", eKind::Text, &TStatus::m_lastOutcome, nullptr},          \
        {"ErrorState", "errorState", eKind::Text, &TStatus::m_errorState, nullptr},         \
        {"Firmware", "firmware", eKind::Text, &TStatus::m_firmware, nullptr},               \
        {"Bootloader", "bootloader", eKind::Text, &TStatus::m_bootloader, nullptr},         \
        {"SSSerial", "ssSerial", eKind::Text, &TStatus::m_ssSerial, nullptr},               \
        {"SSFirmware", "ssFirmware", eKind::Text, &TStatus::m_ssFirmware, nullptr},         \
        {"FeatureFlags", "featureFlags", eKind::UnsignedInt, nullptr, &TStatus::m_featureFlags}, \
        {"TestCount", "testCount", eKind::Int, nullptr, &TStatus::m_testCount},             \
        {"DaysTillService", "daysTillService", eKind::Int, nullptr, &TStatus::m_daysTillService}, \
        {"CoinCount", "coinCount", eKind::Int, nullptr, &TStatus::m_coinCount},             \
        {"LastResult", "lastResult", eKind::UnsignedInt, nullptr, &TStatus::m_lastResult},  \
    }

TStatus::TStatus(const QString &serial)
    : m_serial(serial)
{
    m_valid = IsValidSerialNumber(m_serial);
}

TStatus::TStatus(const QByteArray &xml)
{
    FromXml(xml);
}

bool TStatus::Validate()
{
    m_valid = IsValidSerialNumber(m_serial);
    return m_valid;
}

QJsonObject TStatus::ToJson() const
{
    QV_STATUS_FIELDS;
    QJsonObject object;
    for (const TField &f : fields) {
        if (f.kind == eKind::Text)
            object.insert(QLatin1String(f.key), this->*f.text);
        else
            object.insert(QLatin1String(f.key), this->*f.number);
    }
    return object;
}

bool TStatus::FromJson(const QJsonObject &object)
{
    QV_STATUS_FIELDS;
    for (const TField &f : fields) {
        const QString key = QLatin1String(f.key);
        if (f.kind == eKind::Text)
            this->*f.text = ReplyFields::JsonText(object, key);
        else
            this->*f.number = ReplyFields::JsonInt32(object, key);
    }
    return Validate();
}

bool TStatus::FromXml(const QByteArray &body)
{
    QV_STATUS_FIELDS;
    *this = TStatus();
    bool success = false;
    const bool wellFormed = ReplyFields::ForEachValueElement(body, [&](QXmlStreamReader &reader,
                                                                       const QString &value) {
        const QStringRef name = reader.name();
        if (name == QLatin1String("success")) {
            success = ReplyFields::ToInt32(value) == 1;
            return;
        }
        for (const TField &f : fields) {
            if (name != QLatin1String(f.element))
                continue;
            if (f.kind == eKind::Text)
                this->*f.text = value;
            else
                this->*f.number = ReplyFields::ToInt32(value);
            break;
        }
    });
    if (!wellFormed) {
        m_valid = false;
        return false;
    }
    m_valid = success && IsValidSerialNumber(m_serial);
    return success;
}

TKeyValueList TStatus::ToKeyValueList() const
{
    QV_STATUS_FIELDS;
    TKeyValueList list;
    for (const TField &f : fields) {
        QString text;
        switch (f.kind) {
        case eKind::Text: text = this->*f.text; break;
        case eKind::Int: text = QString::number(this->*f.number); break;
        case eKind::UnsignedInt: text = QString::number(quint32(this->*f.number)); break;
        }
        list.append(qMakePair(QString::fromLatin1(f.key), text));
    }
    return list;
}

bool TStatus::FromKeyValueList(const TKeyValueList &list)
{
    QV_STATUS_FIELDS;
    for (const auto &pair : list) {
        for (const TField &f : fields) {
            if (pair.first.compare(QLatin1String(f.key), Qt::CaseInsensitive) != 0)
                continue;
            switch (f.kind) {
            case eKind::Text: this->*f.text = pair.second; break;
            case eKind::Int: this->*f.number = ReplyFields::ToInt32(pair.second); break;
            case eKind::UnsignedInt:
                // Written unsigned; a signed text is read too.
                this->*f.number = ReplyFields::ToInt32Bits(pair.second);
                break;
            }
            break;
        }
    }
    return Validate();
}

bool TStatus::operator==(const TStatus &o) const
{
    return m_serial == o.m_serial && m_state == o.m_state && m_testState == o.m_testState
        && m_lastOutcome == o.m_lastOutcome && m_errorState == o.m_errorState
        && m_firmware == o.m_firmware && m_bootloader == o.m_bootloader
        && m_ssSerial == o.m_ssSerial && m_ssFirmware == o.m_ssFirmware
        && m_featureFlags == o.m_featureFlags && m_testCount == o.m_testCount
        && m_daysTillService == o.m_daysTillService && m_coinCount == o.m_coinCount
        && m_lastResult == o.m_lastResult && m_valid == o.m_valid;
}

} // namespace Quorvel
