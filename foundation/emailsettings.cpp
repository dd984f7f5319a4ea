#include "foundation/emailsettings.h"

namespace Quorvel {

namespace {

// Reserved names (RFC 2606), so an unedited file never reaches a real host.
const char kPlaceholderHost[] = "smtp.example.com";
const char kPlaceholderAccount[] = "server@example.com";
// Shows the expected form only; made up, never a working password.
const char kPlaceholderPassword[] = "Quillon5738";

} // namespace

TSMTPConfig TSMTPConfig::Placeholder()
{
    TSMTPConfig c;
    c.address = QString::fromLatin1(kPlaceholderHost);
    c.port = 465;
    c.userName = QString::fromLatin1(kPlaceholderAccount);
    c.password = QString::fromLatin1(kPlaceholderPassword);
    c.authenticate = true;
    c.encryption = EncryptionTls;
    c.fromAddress = QString::fromLatin1(kPlaceholderAccount);
    return c;
}

bool TSMTPConfig::IsPlaceholderAddress() const
{
    return address.trimmed().compare(QLatin1String(kPlaceholderHost), Qt::CaseInsensitive) == 0;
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
    c.eventLevel = 2;
    c.toAddresses = QStringList{QStringLiteral("admin@example.com"),
                                QStringLiteral("support@example.com")};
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
