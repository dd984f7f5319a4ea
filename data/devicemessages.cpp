// Device messages: the 15 texts a device shows or prints, from its messages.cgi reply and in an INI file.
#include "data/devicemessages.h"

#include "data/replyfields.h"

#include <QSettings>

namespace Quorvel {

namespace {

// The position of a key is the message index, and the same index picks the default text in
// kDefaults, so both arrays need exactly Count entries in one order. Index 6 is
// InputInstructionMessage and 10 is ScrollingMessage1; swapping two keys would load existing INI
// files into the wrong messages.
const char *const kIniKeys[] = {
    "ResultMessage0", "ResultMessage1", "ResultMessage2", "ResultMessage3", "ResultMessage4",
    "ResultMessage5", "InputInstructionMessage", "PrintHeaderMessage", "FormalPrintHeaderMessage",
    "OutOfServiceMessage", "ScrollingMessage1", "ScrollingMessage2", "ScrollingMessage3",
    "ScrollingMessage4", "ScrollingMessage5",
};

// The double spaces are part of the texts the devices ship with.
const char *const kDefaults[] = {
    "You have no measurable Breath Alcohol in your body.",
    "Your reading is Low range.  You should Monitor Breath Alcohol Concentration (BrAC) if consuming additional Alcohol.",
    "Your reading is mid range.  You should retest yourself in 30 minutes.",
    "Warning...  Your BrAC may be increasing.  You are approaching the general BrAC limit for driving.  Retest yourself in 15 minutes.",
    "Danger...  You are over the general BrAC limit for driving.   Your Breath Alcohol Concentration (BrAC) can rise for 1 hour or more after your last drink.  Retest yourself in 30 minutes.",
    "DANGER!!!  You are in the HIGH range. At this level your Licence will be Suspended Immediately and you are more likely to cause death and injury.",
    "",
    "          Test Report",
    "          Formal Test",
    "Annual service due. Please contact Quorvel Service on 1300 000 000",
    "-- Quorvel -- Measures your Breath Alcohol Concentration (BrAC)",
    "Wait 10 minutes after drinking before testing",
    "-- Quorvel -- Think before you drink, a clear head keeps everyone safe",
    "",
    "Do you know the current road regulations within your state?",
};

QString Cut(const QString &text)
{
    // left() returns a shorter text unchanged, so only the excess is dropped: 300 characters
    // become the first 253. The count is in UTF-16 units, as QString measures length.
    return text.left(TDeviceMessages::MaxLength);
}

} // namespace

TDeviceMessages TDeviceMessages::Defaults()
{
    TDeviceMessages messages;
    messages.SetDefaults();
    return messages;
}

void TDeviceMessages::SetDefaults()
{
    for (int i = 0; i < Count; ++i)
        m_messages[i] = Cut(QString::fromLatin1(kDefaults[i]));
}

QString TDeviceMessages::GetMessage(unsigned index) const
{
    // The index is unsigned, so one comparison covers both ends: a caller's -1 arrives as
    // 4294967295 and gives the empty text.
    return index < unsigned(Count) ? m_messages[index] : QString();
}

void TDeviceMessages::SetMessage(unsigned index, const QString &text)
{
    if (index < unsigned(Count))
        m_messages[index] = Cut(text);
}

bool TDeviceMessages::IsEmpty() const
{
    for (const QString &m : m_messages)
        if (!m.isEmpty())
            return false;
    return true;
}

QString TDeviceMessages::IniKey(unsigned index)
{
    return index < unsigned(Count) ? QString::fromLatin1(kIniKeys[index]) : QString();
}

bool TDeviceMessages::FromXml(const QByteArray &body)
{
    // Tells a reply that carries messages from well-formed XML of some other kind, which would
    // otherwise count as a successful read.
    bool seen = false;
    const bool wellFormed = ReplyFields::ForEachValueElement(
        body,
        [&](QXmlStreamReader &reader, const QString &indexText) {
            if (reader.name() != QLatin1String("message"))
                return;
            const int index = ReplyFields::ToInt32(indexText);
            // IncludeChildElements adds the text of nested elements; the reader's default mode
            // would raise an XML error on the first child.
            const QString text = reader.readElementText(QXmlStreamReader::IncludeChildElements);
            // An index outside 0..14 is dropped, yet the element still counts as seen. Indexes the
            // reply leaves out keep their current text.
            if (index >= 0 && index < Count)
                m_messages[index] = Cut(text);
            seen = true;
        },
        "messages.cgi");
    // Texts are stored during the walk, so a false result after an XML error can leave the earlier
    // messages already replaced.
    return wellFormed && seen;
}

bool TDeviceMessages::ReadIni(const QString &path)
{
    QSettings ini(path, QSettings::IniFormat);
    // Checked before the loop so that a failed open leaves the record as it was. A file that does
    // not exist is no error to QSettings.
    if (ini.status() != QSettings::NoError)
        return false;
    for (int i = 0; i < Count; ++i) {
        // A key that is absent yields an invalid variant and so an empty text; the old text is not
        // kept.
        const QVariant value = ini.value(QLatin1String(kIniKeys[i]));
        // A hand-written value with unquoted commas comes back as a list.
        const QString text = value.type() == QVariant::StringList
                                 ? value.toStringList().join(QStringLiteral(", "))
                                 : value.toString();
        m_messages[i] = Cut(text);
    }
    return true;
}

bool TDeviceMessages::WriteIni(const QString &path) const
{
    QSettings ini(path, QSettings::IniFormat);
    for (int i = 0; i < Count; ++i)
        ini.setValue(QLatin1String(kIniKeys[i]), m_messages[i]);
    // QSettings writes lazily. Without sync() here the status would be read before the file is
    // written, and a failed write would go unreported.
    ini.sync();
    return ini.status() == QSettings::NoError;
}

bool TDeviceMessages::operator==(const TDeviceMessages &other) const
{
    for (int i = 0; i < Count; ++i)
        if (m_messages[i] != other.m_messages[i])
            return false;
    return true;
}

} // namespace Quorvel
