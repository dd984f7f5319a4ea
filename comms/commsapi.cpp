/*
 * Sends device commands in four ways: ready-made text through SendFixed, a read and parse through
 * ReadRecord, parameters added one by one to a command from Make, and a callback handed to
 * SendCommand. Setters that have a rule for their value check it first, so a refused value costs
 * no exchange with the device. Some setters add a write parameter to their own request, while
 * SetConfigItems sends its items without it and finishes with one WriteConfig. Nothing is
 * remembered between calls here; GetStatusIfChanged keeps the previous page in the caller's
 * variable.
 */
#include "comms/commsapi.h"

#include "foundation/ctoolkit/cutil.h"

namespace Quorvel {

TCommsAPI::TCommsAPI(QObject *parent) : TCommsManager(parent) {}

TCommsAPI::TCommsAPI(QObject *parent, QTcpSocket *socket) : TCommsManager(parent, socket) {}

TCommsAPI::~TCommsAPI() = default;

// The text already holds the page and its query, so no parameters are added and the reply is
// returned unparsed.
TCommsManagerResult TCommsAPI::SendFixed(const QString &text)
{
    return SendCommandBlocking(Make(text));
}


/* Fixed commands */

TCommsManagerResult TCommsAPI::ClearInternalLog() { return SendFixed(QStringLiteral("log.cgi?clearInternal")); }
TCommsManagerResult TCommsAPI::ClearMirroredLog() { return SendFixed(QStringLiteral("log.cgi?clearMirrored")); }
TCommsManagerResult TCommsAPI::ClearSDCardLog() { return SendFixed(QStringLiteral("log.cgi?clearSDCard")); }
TCommsManagerResult TCommsAPI::ClearImages() { return SendFixed(QStringLiteral("camera.cgi?clearImages")); }
TCommsManagerResult TCommsAPI::Calibrate() { return SendFixed(QStringLiteral("commands.cgi?calibrate")); }
TCommsManagerResult TCommsAPI::TestSDCard() { return SendFixed(QStringLiteral("commands.cgi?testSD")); }
TCommsManagerResult TCommsAPI::TestPrinter() { return SendFixed(QStringLiteral("commands.cgi?testPrinter")); }
TCommsManagerResult TCommsAPI::ClearErrors() { return SendFixed(QStringLiteral("diagnostics.cgi?clearErrors")); }
TCommsManagerResult TCommsAPI::RestartDevice() { return SendFixed(QStringLiteral("diagnostics.cgi?Restart")); }
// Also the closing step of SetConfigItems, which sends its items without the write parameter.
TCommsManagerResult TCommsAPI::WriteConfig() { return SendFixed(QStringLiteral("config.cgi?write")); }
TCommsManagerResult TCommsAPI::SetSampleSystemDefaults() { return SendFixed(QStringLiteral("sampleSystem.cgi?default")); }
TCommsManagerResult TCommsAPI::ReloadEmailSettings() { return SendFixed(QStringLiteral("email.cgi?reload")); }
TCommsManagerResult TCommsAPI::SetEmailDefaults() { return SendFixed(QStringLiteral("email.cgi?default")); }
TCommsManagerResult TCommsAPI::SendEmailLMT() { return SendFixed(QStringLiteral("email.cgi?LMT")); }
TCommsManagerResult TCommsAPI::SendEmailLOG() { return SendFixed(QStringLiteral("email.cgi?LOG")); }
TCommsManagerResult TCommsAPI::SendEmailFML() { return SendFixed(QStringLiteral("email.cgi?FML")); }
TCommsManagerResult TCommsAPI::SendEmailLastResult() { return SendFixed(QStringLiteral("email.cgi?lastResult")); }
TCommsManagerResult TCommsAPI::SendConfigCdDefault() { return SendFixed(QStringLiteral("config.cgi?cdDefault")); }
TCommsManagerResult TCommsAPI::SendConfigCdTestValid() { return SendFixed(QStringLiteral("config.cgi?cdTestValid")); }
TCommsManagerResult TCommsAPI::SendConfigCdTestError() { return SendFixed(QStringLiteral("config.cgi?cdTestError")); }

// Differs from SendSampleSystemCommand3 only in the setCommand value; size and data are the same
// constants in both.
TCommsManagerResult TCommsAPI::SendSampleSystemCommand2()
{
    TCommsCommand command = Make(QStringLiteral("sampleSystem.cgi"));
    command.AddParameter(QStringLiteral("setCommand"), QStringLiteral("2"));
    command.AddParameter(QStringLiteral("size"), QStringLiteral("0"));
    command.AddParameter(QStringLiteral("data"), QStringLiteral("00"));
    return SendCommandBlocking(command);
}

TCommsManagerResult TCommsAPI::SendSampleSystemCommand3()
{
    TCommsCommand command = Make(QStringLiteral("sampleSystem.cgi"));
    command.AddParameter(QStringLiteral("setCommand"), QStringLiteral("3"));
    command.AddParameter(QStringLiteral("size"), QStringLiteral("0"));
    command.AddParameter(QStringLiteral("data"), QStringLiteral("00"));
    return SendCommandBlocking(command);
}

/* Reading commands */

TCommsManagerResult TCommsAPI::GetStatus(TStatus &status)
{
    return ReadRecord(QStringLiteral("status.cgi"), status, QStringLiteral("Failed to parse status"));
}

// The held page acts as the cache key for status, so the caller must pass the same pair on each
// poll and change neither in between. A failed send returns with both untouched and changed false.
TCommsManagerResult TCommsAPI::GetStatusIfChanged(TStatus &status, QByteArray &page, bool &changed)
{
    changed = false;
    TCommsManagerResult result = SendCommandBlocking(Make(QStringLiteral("status.cgi")));
    // The null test matters because an empty reply compares equal to a null QByteArray; without it
    // such a reply would pass for unchanged before any page was held.
    if (!result.IsSuccess() || (!page.isNull() && result.GetData() == page))
        return result;
    // Set before parsing, so it is also true when the page turns out not to parse; callers must
    // look at the result as well.
    changed = true;
    if (!status.FromXml(result.GetData())) {
        // Dropping the page makes the next poll parse again even if the device sends the very same
        // bytes; otherwise a bad page would count as unchanged and succeed.
        page = QByteArray();
        result.SetResult(false, QStringLiteral("Failed to parse status"));
        return result;
    }
    page = result.GetData();
    return result;
}

TCommsManagerResult TCommsAPI::GetDiagnostics(TDiagnostics &diagnostics)
{
    return ReadRecord(QStringLiteral("diagnostics.cgi"), diagnostics,
                      QStringLiteral("Failed to parse diagnostics"));
}

// Same page as GetDiagnostics, but the query selects a different record.
TCommsManagerResult TCommsAPI::GetPlatform(TPlatformInfo &platform)
{
    return ReadRecord(QStringLiteral("diagnostics.cgi?platform"), platform,
                      QStringLiteral("Failed to parse platform"));
}

// The reply is parsed as a list even though one item was asked for, and the item is then picked by
// id. The caller's item is not assigned when the send or the parse fails.
TCommsManagerResult TCommsAPI::GetConfigItem(int id, TConfigItem &item)
{
    TCommsCommand command = Make(QStringLiteral("config.cgi"));
    command.AddParameter(QStringLiteral("getItem"), QString::number(id));
    TCommsManagerResult result = SendCommandBlocking(command);
    if (!result.IsSuccess())
        return result;
    TConfigItems items;
    if (!items.FromXml(result.GetData())) {
        result.SetResult(false, QStringLiteral("Failed to parse config items"));
        return result;
    }
    item = items.GetItem(id);
    return result;
}

TCommsManagerResult TCommsAPI::GetAllConfigItems(TConfigItems &items)
{
    return ReadRecord(QStringLiteral("config.cgi?getAllItems"), items,
                      QStringLiteral("Failed to parse config items"));
}

TCommsManagerResult TCommsAPI::GetSampleSystemStatus(TSampleSystemStatus &status)
{
    return ReadRecord(QStringLiteral("sampleSystem.cgi?status"), status,
                      QStringLiteral("Failed to parse Sample System Status"));
}

TCommsManagerResult TCommsAPI::GetAllSampleSystemItems(TSSConfigItems &items)
{
    return ReadRecord(QStringLiteral("sampleSystem.cgi?getAllItems"), items,
                      QStringLiteral("Failed to parse SS config items"));
}

/* Setting commands */

TCommsManagerResult TCommsAPI::SetConfigItem(TConfigItem item, bool write, bool maskFlags)
{
    if (!item.IsValid())
        return TCommsManagerResult(false, QStringLiteral("Invalid Config Item: %1 - %2")
                                              .arg(item.GetId())
                                              .arg(item.GetValue()));
    // Flags are merged with the device's current ones, which costs an extra read; if that read
    // fails, nothing is set.
    if (item.GetId() == TConfigItems::FlagsItem && maskFlags) {
        TConfigItem current;
        const TCommsManagerResult read = GetConfigItem(TConfigItems::FlagsItem, current);
        if (!read.IsSuccess())
            return read;
        const quint32 mask = TConfigItems::ChangeableFlagsMask(GetConfig().GetAccessLevel());
        // Bits outside the mask keep the device's value and bits inside take the caller's: current
        // 0xF0, wanted 0x0F and mask 0x03 give 0xF0 | 0x03 = 0xF3.
        const quint32 merged = (current.GetValue() & ~mask) | (item.GetValue() & mask);
        item.SetValue(merged);
    }
    TCommsCommand command = Make(QStringLiteral("config.cgi"));
    command.AddParameter(QStringLiteral("setItem"), QString::number(item.GetId()));
    command.AddParameter(QStringLiteral("value"), QString::number(item.GetValue()));
    if (write)
        command.AddParameter(QString(), QStringLiteral("write"));
    return SendCommandBlocking(command);
}

// Stops at the first failure, when earlier items have already been sent but WriteConfig has not.
// Flags are always masked here, and an empty list still sends WriteConfig.
TCommsManagerResult TCommsAPI::SetConfigItems(const QList<TConfigItem> &items)
{
    for (const TConfigItem &item : items) {
        const TCommsManagerResult result = SetConfigItem(item, false, true);
        if (!result.IsSuccess())
            return result;
    }
    return WriteConfig();
}

// The value is not range-checked here; the setting and the write go in one request.
TCommsManagerResult TCommsAPI::SetBarometer(int value)
{
    TCommsCommand command = Make(QStringLiteral("config.cgi"));
    command.AddParameter(QStringLiteral("barometer"), QString::number(value));
    command.AddParameter(QString(), QStringLiteral("write"));
    return SendCommandBlocking(command);
}

TCommsManagerResult TCommsAPI::SetSerialNumber(const QString &serial)
{
    bool ok = false;
    const int number = serial.toInt(&ok, 10);
    // The cast lets one comparison refuse both ends: -1 becomes 4294967295, and 100000000 has nine
    // digits. Empty or non-numeric text is already caught by ok.
    if (!ok || quint32(number) >= 100000000u)
        return TCommsManagerResult(false, QStringLiteral("Invalid serial number"));
    TCommsCommand command = Make(QStringLiteral("config.cgi"));
    // Padded with zeros to eight digits, so "1234" is sent as 00001234.
    command.AddParameter(QStringLiteral("serial"), QStringLiteral("%1").arg(number, 8, 10, QLatin1Char('0')));
    return SendCommandBlocking(command);
}

TCommsManagerResult TCommsAPI::SetDateTime(const QDateTime &when, bool calibrate)
{
    const TQK_DateTime fields = ToQkDateTime(when);
    // Both checks must pass before the converted fields are used: Qt's own validity and the
    // toolkit's rule for the fields.
    if (!when.isValid() || !CUtil_IsValidDateTime(&fields))
        return TCommsManagerResult(false, QStringLiteral("Date/Time is invalid"));
    TCommsCommand command = Make(QStringLiteral("config.cgi"));
    command.AddParameter(QString(), QStringLiteral("dateTime"));
    // The packed BCD number is written out in decimal, so a BCD byte of 0x59 would read as 89.
    command.AddParameter(QStringLiteral("d"), QString::number(CUtil_DateToBcd(&fields)));
    command.AddParameter(QStringLiteral("t"), QString::number(CUtil_TimeToBcd(&fields)));
    if (calibrate)
        command.AddParameter(QString(), QStringLiteral("dtCal"));
    command.AddParameter(QString(), QStringLiteral("write"));
    return SendCommandBlocking(command);
}

TCommsManagerResult TCommsAPI::SetRtcCompensation(int value)
{
    TCommsCommand command = Make(QStringLiteral("config.cgi"));
    command.AddParameter(QStringLiteral("dtCal30"), QString::number(value));
    command.AddParameter(QString(), QStringLiteral("write"));
    return SendCommandBlocking(command);
}

// Unlike SetConfigItem, this adds no write parameter and merges nothing with the device's current
// value.
TCommsManagerResult TCommsAPI::SetSampleSystemItem(TSSConfigItem item)
{
    if (!item.IsValid())
        return TCommsManagerResult(false, QStringLiteral("Invalid SS Config Item: %1 - %2")
                                              .arg(item.GetId())
                                              .arg(item.GetValue()));
    TCommsCommand command = Make(QStringLiteral("sampleSystem.cgi"));
    command.AddParameter(QStringLiteral("setItem"), QString::number(item.GetId()));
    command.AddParameter(QStringLiteral("value"), QString::number(item.GetValue()));
    return SendCommandBlocking(command);
}

// Each arrow key maps to one letter, with c for left and e for right; Key_Left with upperCase
// sends button=C. Other keys are refused without a request.
TCommsManagerResult TCommsAPI::PressKey(int key, bool upperCase)
{
    QChar letter;
    switch (key) {
    case Qt::Key_Left: letter = QLatin1Char('c'); break;
    case Qt::Key_Up: letter = QLatin1Char('u'); break;
    case Qt::Key_Right: letter = QLatin1Char('e'); break;
    case Qt::Key_Down: letter = QLatin1Char('d'); break;
    default: return TCommsManagerResult(false, QStringLiteral("Invalid key"));
    }
    if (upperCase)
        letter = letter.toUpper();
    TCommsCommand command = Make(QStringLiteral("diagnostics.cgi"));
    command.AddParameter(QStringLiteral("button"), QString(letter));
    return SendCommandBlocking(command);
}

// The callback gets the raw reply, so a caller wanting a TStatus must check the result and parse
// it, as GetStatus does through ReadRecord.
void TCommsAPI::GetStatusAsync(TCommsManagerCompleteCallback callback)
{
    SendCommand(Make(QStringLiteral("status.cgi")), std::move(callback));
}

void TCommsAPI::GetDiagnosticsAsync(TCommsManagerCompleteCallback callback)
{
    SendCommand(Make(QStringLiteral("diagnostics.cgi")), std::move(callback));
}

} // namespace Quorvel
