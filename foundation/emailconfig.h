// E-mail records of the settings file: the SMTP account every e-mail goes out
// through, and who receives server-event e-mails.
//
// Plain values, read and written as a whole by TQVSSettings (GetSMTPConfig,
// SetSMTPConfig, GetServerEventEmailConfig, SetServerEventEmailConfig). The
// e-mail sender copies a TSMTPConfig into its message; the event logger and
// the daily status report read TServerEventEmailConfig; the controller's
// configuration dialog loads and saves both. The records validate nothing:
// the dialog checks addresses and ports before saving.
#pragma once

#include <QString>
#include <QStringList>

namespace Quorvel {

struct TSMTPConfig
{
    QString address;          // SMTP server host
    quint16 port = 0;
    QString userName;
    QString password;         // plain text in memory; stored protected
    bool authenticate = true; // log in (AUTH LOGIN) before sending
    int encryption = 0;       // 0 none, 1 TLS from the first byte, 2 STARTTLS
    QString fromAddress;      // sender of every e-mail
    // True when the stored password exists but cannot be read on this
    // machine (password is then empty). Such a record must not be used to
    // log in; writing it back keeps the stored password as it is.
    bool passwordUnreadable = false;

    enum eEncryption { EncryptionNone = 0, EncryptionTls = 1, EncryptionStartTls = 2 };

    /** The record a new settings file receives: placeholders under the
     *  reserved example.com domain that show the administrator the form. */
    static TSMTPConfig Placeholder();

    /** True while the server address is still the placeholder host, so that
     *  nothing is sent before an administrator has set a real account. */
    bool IsPlaceholderAddress() const;

    bool operator==(const TSMTPConfig &o) const;
    bool operator!=(const TSMTPConfig &o) const { return !(*this == o); }
};

struct TServerEventEmailConfig
{
    QStringList toAddresses; // recipients of event and status e-mails
    QString subject;         // subject of server-event e-mails
    // Highest event level that is e-mailed: 0 None, 1 Error, 2 Warning,
    // 3 Information; an event of level 1..3 is sent when level <= eventLevel.
    int eventLevel = 1;

    /** The record a new settings file receives: level 2 (Warning), two
     *  placeholder recipients, no subject. */
    static TServerEventEmailConfig Placeholder();

    /** Level stored in the file mapped to 0..3: anything else reads as 2. */
    static int NormalisedEventLevel(int storedLevel);

    /** True when an event of this level is e-mailed: level 1, 2 or 3 and at
     *  most eventLevel. */
    bool IncludesLevel(int level) const { return level >= 1 && level <= 3 && level <= eventLevel; }

    bool operator==(const TServerEventEmailConfig &o) const;
    bool operator!=(const TServerEventEmailConfig &o) const { return !(*this == o); }
};

} // namespace Quorvel
