// Sample-system status and platform information: two small records read from device replies.
#include "data/samplesystem.h"

#include "data/replyfields.h"

#include <QXmlStreamReader>

namespace Quorvel {

// Fills two small records from device XML replies by matching element names in a callback run by
// ForEachValueElement. Values go into the members while the reply is still being read, and
// validity is settled only after the walk. A failed parse can therefore leave new values beside
// older ones, so callers need the returned flag or IsValid().
bool TSampleSystemStatus::FromXml(const QByteArray &body)
{
    bool serialSeen = false;
    const bool wellFormed = ReplyFields::ForEachValueElement(body, [&](QXmlStreamReader &reader,
                                                                       const QString &value) {
        const QStringRef name = reader.name();
        if (name == QLatin1String("serial")) {
            m_serial = value;
            serialSeen = true;
        } else if (name == QLatin1String("firmware")) {
            m_firmware = value;
        } else if (name == QLatin1String("statusFlags")) {
            // The cast keeps the low 16 bits: "65537" gives 1 and "-1" gives 65535.
            m_statusFlags = quint16(ReplyFields::ToInt32(value));
        } else if (name == QLatin1String("errors")) {
            m_errors = quint16(ReplyFields::ToInt32(value));
        } else if (name == QLatin1String("currentTemp")) {
            // Dividing by 10.0 keeps the tenth: "215" gives 21.5.
            m_currentTemp = ReplyFields::ToInt32(value) / 10.0;
        } else if (name == QLatin1String("liquid")) {
            m_liquid = ReplyFields::ToUInt32(value);
        }
    });
    m_valid = serialSeen && wellFormed;
    return m_valid;
}

bool TPlatformInfo::FromXml(const QByteArray &body)
{
    bool success = false;
    const bool wellFormed = ReplyFields::ForEachValueElement(body, [&](QXmlStreamReader &reader,
                                                                       const QString &value) {
        const QStringRef name = reader.name();
        // Only a number equal to 1 counts; the text "true" reads as 0 and so as failure.
        if (name == QLatin1String("success"))
            success = ReplyFields::ToInt32(value) == 1;
        else if (name == QLatin1String("type"))
            m_type = ReplyFields::ToInt32(value);
        else if (name == QLatin1String("revision"))
            m_revision = ReplyFields::ToInt32(value);
    });
    // Type and revision may have been stored even when this comes out false.
    m_valid = success && wellFormed;
    return m_valid;
}

} // namespace Quorvel
