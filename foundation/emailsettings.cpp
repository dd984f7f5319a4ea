#include "foundation/emailsettings.h"

#include <cstdlib>

#include "foundation/settingskeys.h"

namespace Quorvel {

namespace {

namespace K = SettingsKeys;

// The placeholders are the written defaults of the records' rows in the
// settings-key table: reserved example names (RFC 2606), so an unedited file
// never reaches a real host, and a made-up password that only shows the form.
QString Written(const char *key) { return QString::fromUtf8(K::SettingKey(key).written); }
int WrittenNumber(const char *key) { return std::atoi(K::SettingKey(key).written); }

} // namespace

TSMTPConfig TSMTPConfig::Placeholder()
{
    TSMTPConfig c;
    c.address = Written(K::SmtpAddress);
    c.port = quint16(WrittenNumber(K::SmtpPort));
    c.userName = Written(K::SmtpUsername);
    c.password = Written(K::SmtpPassword);
    c.authenticate = Written(K::SmtpAuthenticate) == QLatin1String("true");
    c.encryption = WrittenNumber(K::SmtpEncryption);
    c.fromAddress = Written(K::ErrorFromAddress);
    return c;
}

bool TSMTPConfig::IsPlaceholderAddress() const
{
    return address.trimmed().compare(Written(K::SmtpAddress), Qt::CaseInsensitive) == 0;
}

bool TSMTPConfig::operator==(const TSMTPConfig &o) const
{
    return address == o.address && port == o.port && userName == o.userName
           && password == o.password && authenticate == o.authenticate
           && encryption == o.encryption && fromAddress == o.fromAddress
           && passwordUnreadable == o.passwordUnreadable;
}

TServerEventEmailConfig TServerEventEmailConfig::Placeholder()
{
    TServerEventEmailConfig c;
    c.eventLevel = WrittenNumber(K::EventLevel);
    c.toAddresses = Written(K::ErrorToAddresses).split(QLatin1Char(','));
    c.subject = Written(K::EventSubject);
    return c;
}

int TServerEventEmailConfig::NormalisedEventLevel(int storedLevel)
{
    return (storedLevel < 0 || storedLevel > 3) ? 2 : storedLevel;
}

bool TServerEventEmailConfig::operator==(const TServerEventEmailConfig &o) const
{
    return toAddresses == o.toAddresses && subject == o.subject && eventLevel == o.eventLevel;
}

} // namespace Quorvel
