// User list: the people a device knows (test subjects and operators), in the device's "id,first,last,type" text form.
#include "data/userlist.h"

#include <QFile>

#include <algorithm>

namespace Quorvel {

namespace {

bool HoldsSeparator(const QString &text)
{
    // An operator with the last name "Lee, Jr" would be written as "7,Ann,Lee, Jr,operator";
    // FromText would then take " Jr" as the type and read a subject.
    return text.contains(QLatin1Char(',')) || text.contains(QLatin1Char('\n'))
        || text.contains(QLatin1Char('\r'));
}

bool IsLatin1(const QString &text)
{
    for (const QChar c : text)
        if (c.unicode() > 0xFF)
            return false;
    return true;
}

} // namespace

/* TUserListEntry */

TUserListEntry::TUserListEntry(const QString &id, const QString &firstName, const QString &lastName, int type)
    : m_id(id), m_firstName(firstName), m_lastName(lastName), m_type(type)
{
    Validate();
}

bool TUserListEntry::Validate()
{
    // The type is not checked here. An id of 21 characters is refused, while a name of 60 passes
    // and is cut to 50; an entry that fails keeps its names uncut.
    m_valid = !m_id.isEmpty() && m_id.size() <= MaxIdLength
           && (!m_firstName.isEmpty() || !m_lastName.isEmpty())
           && !HoldsSeparator(m_id) && !HoldsSeparator(m_firstName) && !HoldsSeparator(m_lastName);
    if (m_valid) {
        m_firstName = m_firstName.left(MaxNameLength);
        m_lastName = m_lastName.left(MaxNameLength);
    }
    return m_valid;
}

QString TUserListEntry::GetTypeName() const
{
    switch (m_type) {
    case Subject: return QStringLiteral("subject");
    case Operator: return QStringLiteral("operator");
    default: return QString();
    }
}

QString TUserListEntry::ToText() const
{
    if (!m_valid)
        return QString();
    return m_id + QLatin1Char(',') + m_firstName + QLatin1Char(',') + m_lastName + QLatin1Char(',')
         + GetTypeName();
}

bool TUserListEntry::FromText(const QString &line)
{
    m_valid = false;
    // Empty parts are kept so that positions hold: "7,,Lee,subject" gives an empty first name
    // instead of a shifted line. A short line leaves the old fields in place, but the entry is
    // already marked not valid.
    const QStringList parts = line.split(QLatin1Char(','), Qt::KeepEmptyParts);
    if (parts.size() < 4)
        return false;
    m_id = parts.at(0).trimmed();
    m_firstName = parts.at(1).trimmed();
    m_lastName = parts.at(2).trimmed();
    // Searching inside the field tolerates spaces or a carriage return around the word; text
    // without a lower-case "operator" gives a subject.
    m_type = parts.at(3).contains(QLatin1String("operator")) ? Operator : Subject;
    return Validate();
}

/* TUserList */

TUserListEntry TUserList::GetEntry(int index) const
{
    return (index >= 0 && index < m_entries.size()) ? m_entries.at(index) : TUserListEntry();
}

void TUserList::Add(const TUserListEntry &entry)
{
    m_entries.append(entry);
}

void TUserList::SortById()
{
    // Ids compare as text, so "10" comes before "9"; entries with equal ids keep their present
    // order.
    std::stable_sort(m_entries.begin(), m_entries.end(),
                     [](const TUserListEntry &a, const TUserListEntry &b) { return a.GetId() < b.GetId(); });
}

QString TUserList::ToText() const
{
    QString text;
    for (const TUserListEntry &entry : m_entries) {
        text += entry.ToText();
        text += QLatin1Char('\n');
    }
    return text;
}

bool TUserList::FromText(const QString &text)
{
    m_entries.clear();
    if (text.isEmpty())
        return true;
    const QStringList lines = text.split(QLatin1Char('\n'), Qt::KeepEmptyParts);
    for (const QString &line : lines) {
        TUserListEntry entry;
        // The empty part after the last line break has too few fields and is dropped here, as are
        // the blank lines that ToText writes for invalid entries.
        if (entry.FromText(line))
            m_entries.append(entry);
    }
    return !m_entries.isEmpty();
}

bool TUserList::LoadFile(const QString &path)
{
    // The list is cleared before the open, so a file that cannot be read leaves it empty, not with
    // its old entries.
    m_entries.clear();
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return false;
    const QString content = QString::fromLatin1(file.readAll());
    file.close();
    return FromText(content);
}

bool TUserList::SaveFile(const QString &path) const
{
    const QString text = ToText();
    // Latin-1 is the device file's codec; a name it cannot hold would be
    // written as '?', so the list is refused instead.
    if (!IsLatin1(text))
        return false;
    const QByteArray bytes = text.toLatin1();
    QFile file(path);
    // Truncate empties the file, so the open must stay after the Latin-1 check: a refused list
    // leaves the old file untouched.
    if (!file.open(QIODevice::ReadWrite | QIODevice::Truncate | QIODevice::Text))
        return false;
    const qint64 written = file.write(bytes);
    file.close();
    // Latin-1 takes one byte per character, so the text's length is also the byte count to expect.
    return written == text.size();
}

} // namespace Quorvel
