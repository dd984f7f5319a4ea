// Device log: the test-log rows of one device, with unit conversion, filters, sorting, text and file forms.
//
// The device communications fill a TDeviceLog from a device's log text and
// attach the photos; the database layer sorts it by record, removes rows it
// already holds and stores the rest. Sorting copes with any set of rows:
// the record order is not transitive (a device whose record numbers run up
// while its clock runs back), so the sort never relies on it. An index
// outside the rows gives the null row. Plain value, no locking.
#pragma once

#include "data/logrow.h"

#include <QDate>
#include <QList>
#include <QString>
#include <QStringList>
#include <QTimeZone>
#include <QVector>

namespace Quorvel {

class TDeviceLog
{
public:
    using TRows = QVector<TLogRow>;

    explicit TDeviceLog(const QString &serial = QString());
    /** As above, then ParseCsv when the text is not empty. */
    TDeviceLog(const QString &serial, const QString &csvText);

    QString GetSerial() const { return m_serial; }
    int GetRowCount() const { return m_rows.size(); }
    /** The row at 0..count-1, else the null row (record -1, not valid). */
    const TLogRow &GetRow(int index) const;
    /** The row at 0..count-1 for changing in place; null outside. */
    TLogRow *RowAt(int index);
    /** The last row, or the null row. */
    const TLogRow &GetLastRow() const;

    TRows::const_iterator Begin() const { return m_rows.cbegin(); }
    TRows::const_iterator End() const { return m_rows.cend(); }
    TRows::iterator Begin() { return m_rows.begin(); }
    TRows::iterator End() { return m_rows.end(); }
    TRows::const_iterator begin() const { return m_rows.cbegin(); }
    TRows::const_iterator end() const { return m_rows.cend(); }
    TRows::iterator begin() { return m_rows.begin(); }
    TRows::iterator end() { return m_rows.end(); }

    void ClearRows() { m_rows.clear(); }
    void AppendRow(const TLogRow &row) { m_rows.append(row); }
    void InsertRowAtFront(const TLogRow &row) { m_rows.prepend(row); }
    /** Appends the other log's rows; an empty serial takes the other's. */
    void Append(const TDeviceLog &other);
    /** Inserts the other log's rows before the first row. */
    void Prepend(const TDeviceLog &other);

    static int ColumnCount() { return TLogRow::ColumnCount(); }

    int GetResultUnit() const { return m_resultUnit; }
    /** Sets the unit of every row and of the log; no text is converted. */
    void SetResultUnit(int unit);
    /** Converts every row's result to the unit, then sets the log's unit. */
    void ConvertResultUnit(int unit);

    /** Removes every row whose type contains "MULTI" (case ignored). */
    void RemoveMultiRows();
    /** Removes rows dated before from or after to (both kept), and rows
     *  whose date does not read. */
    void RemoveRowsOutsideDates(const QDate &from, const QDate &to);
    /** By local date and time; equal times by record number. Stable. */
    void SortByDateTime(bool ascending);
    /** By record number where neighbours are within 719 records and 7199
     *  seconds of each other, by local date and time otherwise. */
    void SortByRecord();

    /** SetUtcOffset on every row. */
    void SetUtcOffsets(const QTimeZone &zone);

    /** Replaces the rows by the valid rows of a log text; a log without a
     *  serial takes the first row's. A line that does not give a valid row
     *  is dropped; when it begins with a record number (the device's
     *  showIndex form), that number is kept in GetUnreadRecordNumbers. */
    void ParseCsv(const QString &text);
    /** Record numbers of the lines the last ParseCsv dropped, in the
     *  order of the text. */
    const QList<int> &GetUnreadRecordNumbers() const { return m_unreadRecordNumbers; }
    /** The lines themselves, in the same order: what tells one unreadable
     *  record from another of the same number. */
    const QStringList &GetUnreadLines() const { return m_unreadLines; }
    /** CSV text of all rows: the listed columns in index order (all twelve
     *  for an empty list), one line per row ending with "\n". */
    QString ToCsv(const QList<int> &columns = QList<int>()) const;
    /** Removes the rows that the other log holds: same record number and
     *  the same local date and time; a row without a record number on
     *  either side (the SD-card form) matches by date, time, type and
     *  names instead. */
    void RemoveKnownRows(const TDeviceLog &other);

    /** Reads a log file, then the rows' photos from the image folder when
     *  one is given; true when the file opened. */
    bool LoadFile(const QString &path, const QString &imageFolder = QString());
    /** Writes the log as CSV and, when an image folder is given, the valid
     *  photos into it; true on full success. */
    bool SaveFile(const QString &path, const QString &imageFolder = QString(),
                  const QList<int> &columns = QList<int>()) const;

private:
    QString m_serial;
    TRows m_rows;
    QList<int> m_unreadRecordNumbers;
    QStringList m_unreadLines;
    TLogRow m_nullRow;
    int m_resultUnit = TLogRow::DefaultResultUnit;
};

} // namespace Quorvel
