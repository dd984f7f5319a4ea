// Device status record: the reply of a device's status.cgi page as a value, with its JSON and display forms.
#include "data/status.h"

#include "foundation/qtutils.h"

namespace Quorvel {

using RecordFields::eKind;

// The members in JSON and display-list order; a status reply names them by
// element, the JSON and the list by the same key.
const RecordFields::TTable<TStatus> &TStatus::Fields()
{
    // The table is built once, on the first call, and its row order is the order in which JSON and
    // list pairs are written. A row holds the reply element, the JSON key, the list key and the
    // member: the element ProcessState fills m_state, which is written as "state".
    static const RecordFields::TTable<TStatus> fields = {
        {"Serial", "serial", "serial", &TStatus::m_serial},
        {"ProcessState", "state", "state", &TStatus::m_state},
        {"TestState", "testState", "testState", &TStatus::m_testState},
        {"Outcome", "lastOutcome", "lastOutcome", &TStatus::m_lastOutcome},
        {"ErrorState", "errorState", "errorState", &TStatus::m_errorState},
        {"Firmware", "firmware", "firmware", &TStatus::m_firmware},
        {"Bootloader", "bootloader", "bootloader", &TStatus::m_bootloader},
        {"SSSerial", "ssSerial", "ssSerial", &TStatus::m_ssSerial},
        {"SSFirmware", "ssFirmware", "ssFirmware", &TStatus::m_ssFirmware},
        {"FeatureFlags", "featureFlags", "featureFlags", &TStatus::m_featureFlags, eKind::UnsignedInt},
        {"TestCount", "testCount", "testCount", &TStatus::m_testCount},
        {"DaysTillService", "daysTillService", "daysTillService", &TStatus::m_daysTillService},
        {"CoinCount", "coinCount", "coinCount", &TStatus::m_coinCount},
        {"LastResult", "lastResult", "lastResult", &TStatus::m_lastResult, eKind::UnsignedInt},
    };
    return fields;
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
    QJsonObject object;
    RecordFields::WriteJson(*this, Fields(), object);
    return object;
}

bool TStatus::FromJson(const QJsonObject &object)
{
    // m_valid has no row in the table, so it is not stored but worked out again from the serial
    // alone. A record from a reply that reported failure but held serial 12345678 is valid once
    // read back.
    RecordFields::ReadJson(*this, Fields(), object);
    return Validate();
}

bool TStatus::FromXml(const QByteArray &body)
{
    *this = TStatus();
    bool success = false;
    // The reader works directly on this record, so a failed read can leave some fields filled;
    // m_valid false tells callers not to rely on them.
    if (!RecordFields::ReadReply(*this, Fields(), body, success)) {
        m_valid = false;
        return false;
    }
    m_valid = success && IsValidSerialNumber(m_serial);
    return success;
}

TKeyValueList TStatus::ToKeyValueList() const
{
    TKeyValueList list;
    RecordFields::AppendList(*this, Fields(), list);
    return list;
}

bool TStatus::FromKeyValueList(const TKeyValueList &list)
{
    // Nothing is reset first, so fields whose keys are missing keep their values, and the serial
    // check runs on the merged record.
    for (const auto &pair : list)
        RecordFields::ReadListPair(*this, Fields(), pair.first, pair.second);
    return Validate();
}

bool TStatus::operator==(const TStatus &o) const
{
    // The validity flag takes part, so records with equal fields still differ when one is not
    // valid. Members are listed by hand: a new one needs a term here as well as a row in Fields.
    return m_serial == o.m_serial && m_state == o.m_state && m_testState == o.m_testState
        && m_lastOutcome == o.m_lastOutcome && m_errorState == o.m_errorState
        && m_firmware == o.m_firmware && m_bootloader == o.m_bootloader
        && m_ssSerial == o.m_ssSerial && m_ssFirmware == o.m_ssFirmware
        && m_featureFlags == o.m_featureFlags && m_testCount == o.m_testCount
        && m_daysTillService == o.m_daysTillService && m_coinCount == o.m_coinCount
        && m_lastResult == o.m_lastResult && m_valid == o.m_valid;
}

} // namespace Quorvel
