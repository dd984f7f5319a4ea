// User list: the people a device knows (test subjects and operators), in the device's "id,first,last,type" text form.
//
// The device keeps the list in a Latin-1 text file; the device
// communications read it with TUserList::FromText and write ToText back.
// The local file form uses the same codec both ways. The form has no
// quoting, so an id or name that holds a comma or a line break is not
// valid: written out it would shift the fields of its line.
#pragma once

#include <QList>
#include <QString>

namespace Quorvel {

class TUserListEntry
{
public:
    enum eType { Subject = 0, Operator = 1 };
    static constexpr int MaxIdLength = 20;
    static constexpr int MaxNameLength = 50;

    /** Not valid, empty, a subject. */
    TUserListEntry() = default;
    /** Fields set, then the validity rule. */
    TUserListEntry(const QString &id, const QString &firstName, const QString &lastName, int type);

    bool IsValid() const { return m_valid; }
    /** Valid when the id has 1..20 characters, a name is not empty and no
     *  field holds a comma or line break; names are then cut to 50. */
    bool Validate();

    QString GetId() const { return m_id; }
    QString GetFirstName() const { return m_firstName; }
    QString GetLastName() const { return m_lastName; }
    int GetType() const { return m_type; }
    /** "subject", "operator", or empty for another type. */
    QString GetTypeName() const;

    /** "id,first,last,type" without a line end; empty when not valid. */
    QString ToText() const;
    /** Reads one line; returns valid. Fewer than 4 fields change nothing. */
    bool FromText(const QString &line);

private:
    bool m_valid = false;
    QString m_id;
    QString m_firstName;
    QString m_lastName;
    int m_type = Subject;
};

class TUserList
{
public:
    bool IsEmpty() const { return m_entries.isEmpty(); }
    int Count() const { return m_entries.size(); }
    /** A copy, or a not-valid entry for an index outside the list. */
    TUserListEntry GetEntry(int index) const;
    const QList<TUserListEntry> &GetEntries() const { return m_entries; }
    /** Appends the entry as it is, valid or not. */
    void Add(const TUserListEntry &entry);
    /** Ascending by id, compared by UTF-16 code units. */
    void SortById();

    /** Every entry's line followed by "\n" (an invalid entry gives an empty line). */
    QString ToText() const;
    /** Replaces the list with the valid lines of the text; true when any
     *  entry was read, or for an empty text. */
    bool FromText(const QString &text);

    /** Reads a Latin-1 file. */
    bool LoadFile(const QString &path);
    /** Writes the list as Latin-1. False, writing nothing, when a character
     *  has no Latin-1 form or the file cannot be written. */
    bool SaveFile(const QString &path) const;

private:
    QList<TUserListEntry> m_entries;
};

} // namespace Quorvel
