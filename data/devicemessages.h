// Device messages: the 15 texts a device shows or prints, from its messages.cgi reply and in an INI file.
//
// The device communications read all messages with FromXml and write them
// back one at a time; the record can be kept in an INI file. Every text is
// cut to 253 characters wherever it enters, the devices' own limit.
#pragma once

#include <QByteArray>
#include <QString>

namespace Quorvel {

class TDeviceMessages
{
public:
    static constexpr int MaxLength = 253;

    /** 15 empty texts. */
    TDeviceMessages() = default;

    /** A record holding the built-in texts. */
    static TDeviceMessages Defaults();
    void SetDefaults();
    static int MessageCount() { return Count; }

    /** The text at index 0..14; empty for any other index. */
    QString GetMessage(unsigned index) const;
    /** Stores the text, cut to 253 characters; other indexes are ignored. */
    void SetMessage(unsigned index, const QString &text);
    bool IsEmpty() const;

    /** Reads "message" elements (index in "value", text as content) over the
     *  current texts. True when any such element was seen and the XML had
     *  no error. */
    bool FromXml(const QByteArray &body);

    /** Reads the 15 top-level keys; a missing file gives 15 empty texts.
     *  False, with nothing changed, when the file cannot be read. */
    bool ReadIni(const QString &path);
    /** Writes the 15 top-level keys; false when the file cannot be written. */
    bool WriteIni(const QString &path) const;

    /** The INI key of an index; empty outside 0..14. */
    static QString IniKey(unsigned index);

    bool operator==(const TDeviceMessages &other) const;

private:
    static constexpr int Count = 15;
    QString m_messages[Count];
};

} // namespace Quorvel
