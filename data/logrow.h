// Test-log record: one record of a device's test log (TLogRow) with its photos (TLogImage) and its ring number (TLogRecordNo).
//
// The device communications fill rows from a device's log text, the
// database stores and reads them, the session and reports read single rows.
// A row is valid once validation has normalised its date and time (ISO
// 8601); every column change clears valid. Indexes out of range never fail:
// columns above 11 reach an empty spare text, images outside 0..2 are
// ignored, record numbers outside 0..7695 become -1. The row keeps the date
// and time the device gave it: a row dated two or more days ahead of this
// machine's clock is marked future-dated, never restamped, so the same
// device record read twice matches itself on record number, date and time.
// Plain values, no locking.
#pragma once

#include "foundation/concentration.h"

#include <QByteArray>
#include <QDate>
#include <QDateTime>
#include <QList>
#include <QRegExp>
#include <QString>
#include <QStringList>
#include <QTime>
#include <QTimeZone>

#include <array>

namespace Quorvel {

/** A number on the device's ring of 7696 log records, 0..7695, or -1. */
class TLogRecordNo
{
public:
    static constexpr int RingSize = 7696;
    static constexpr int Invalid = -1;

    /** Keeps 0..7695, else -1. */
    TLogRecordNo(int value = Invalid) : m_value(IsInRing(value) ? value : Invalid) {}

    bool IsValid() const { return IsInRing(m_value); }
    /** A value outside the ring becomes -1. */
    void Normalize() { if (!IsInRing(m_value)) m_value = Invalid; }
    int Get() const { return m_value; }

    bool operator==(const TLogRecordNo &o) const { return m_value == o.m_value; }
    bool operator!=(const TLogRecordNo &o) const { return m_value != o.m_value; }
    bool operator<(const TLogRecordNo &o) const { return m_value < o.m_value; }
    bool operator<=(const TLogRecordNo &o) const { return m_value <= o.m_value; }
    bool operator>(const TLogRecordNo &o) const { return m_value > o.m_value; }
    bool operator>=(const TLogRecordNo &o) const { return m_value >= o.m_value; }

    /** The next number: 7695 and every invalid value step to 0. */
    TLogRecordNo &operator++() { m_value = Next(m_value); return *this; }
    TLogRecordNo operator++(int) { TLogRecordNo previous = *this; m_value = Next(m_value); return previous; }
    static int Next(int value) { return (value >= 0 && value < RingSize - 1) ? value + 1 : 0; }

    static bool IsInRing(int value) { return value >= 0 && value < RingSize; }

private:
    int m_value;
};

/** A photo of a log record: its file name on the device and its JPEG bytes.
 *  Set whole: both parts non-empty, and valid only when the bytes decode
 *  without a corrupt-JPEG warning. */
class TLogImage
{
public:
    TLogImage() = default;
    TLogImage(const QString &filename, const QByteArray &data) { Set(filename, data); }

    /** Takes both when both are non-empty (else becomes empty); returns valid. */
    bool Set(const QString &filename, const QByteArray &data);
    bool IsValid() const { return m_valid; }
    QString GetFilename() const { return m_filename; }
    QByteArray GetData() const { return m_data; }

    /** Reads an image file; its name becomes the file name. Returns valid. */
    bool LoadFile(const QString &path);
    /** Writes the bytes to folder/<file name>, replacing a file there. False
     *  when the name is refused (see SafeFileName), the folder does not
     *  exist or the file does not open for writing. */
    bool SaveFile(const QString &folder) const;

    /** A device's photo name reduced to its base name; empty (refused) when
     *  that is empty, "." or "..", or holds a character outside
     *  [A-Za-z0-9_.-]. */
    static QString SafeFileName(const QString &name);
    /** folder/<SafeFileName(name)> when the folder exists and the path stays
     *  inside it (symbolic links resolved); empty otherwise. */
    static QString SafeFilePath(const QString &folder, const QString &name);

private:
    QString m_filename;
    QByteArray m_data;
    bool m_valid = false;
};

class TLogRow
{
public:
    enum eColumn {
        ColDate = 0, ColTime, ColSerial, ColType, ColOutcome, ColResult, ColFirstName,
        ColLastName, ColImageName1, ColImageName2, ColImageName3, ColOffsetFromUTC,
        ColumnTotal
    };
    /** The type index of a row that is not valid or has an unknown type. */
    static constexpr int UnknownType = 44;
    /** Unit index of a new row's result ("g/210L"). */
    static constexpr int DefaultResultUnit = 10;

    /** Empty, not valid, unit 10; record number kept when 0..7695, else -1. */
    explicit TLogRow(int recordNo = TLogRecordNo::Invalid);
    /** Record number -1, then the line read as by FromCsvLine. */
    explicit TLogRow(const QString &line);

    bool IsValid() const { return m_valid; }
    int GetRecordNo() const { return m_recordNo; }

    QString GetDateText() const { return m_columns[ColDate]; }
    QString GetTimeText() const { return m_columns[ColTime]; }
    QString GetSerial() const { return m_columns[ColSerial]; }
    QString GetType() const { return m_columns[ColType]; }
    QString GetOutcome() const { return m_columns[ColOutcome]; }
    QString GetResult() const { return m_columns[ColResult]; }
    QString GetFirstName() const { return m_columns[ColFirstName]; }
    QString GetLastName() const { return m_columns[ColLastName]; }
    QString GetImageName1() const { return m_columns[ColImageName1]; }
    QString GetImageName2() const { return m_columns[ColImageName2]; }
    QString GetImageName3() const { return m_columns[ColImageName3]; }
    QString GetOffsetFromUTCText() const { return m_columns[ColOffsetFromUTC]; }

    static int ColumnCount() { return ColumnTotal; }
    /** The DeviceLogs column name of an index ("date" .. "offsetFromUTC"),
     *  empty outside 0..11. */
    static QString ColumnName(int index);
    /** Column 0..11, or an empty spare text for any other index. Writing
     *  through the non-const form does not clear valid; SetColumn does. */
    const QString &ColumnAt(int index) const;
    QString &ColumnAt(int index);
    QString GetColumn(int index) const { return ColumnAt(index); }
    /** Sets column 0..11 and clears valid; other indexes are ignored. */
    void SetColumn(int index, const QString &text);

    /** Image 0..2; other indexes ignored (ImageAt gives image 0). */
    void SetImage(int i, const TLogImage &image);
    /** Image of column 8, 9 or 10; other columns ignored. */
    void SetImageForColumn(int column, const TLogImage &image);
    const TLogImage &ImageAt(int i) const;
    bool GetImageForColumn(int column, TLogImage &image) const;
    const std::array<TLogImage, 3> &Images() const { return m_images; }
    /** The valid images in the order 1, 2, 3. */
    QList<const TLogImage *> GetImages() const;

    int GetResultUnit() const { return m_resultUnit; }
    /** Sets the unit index; the result text is not touched. */
    void SetResultUnit(int unit) { m_resultUnit = unit; }
    /** The result in the row's unit; not valid when the text does not read
     *  as a number (it never counts as 0). */
    TConcentration GetResultValue() const;
    /** For result types other than "QA Test" and "Raw Test Values" the
     *  result text is converted to the unit and the row validated again; a
     *  result that does not read is left as it is. The unit is set always. */
    void ConvertResultUnit(int unit);

    /** Index 0..43 of the type name (case ignored, "MULTI" gives 2); 44 for
     *  a row that is not valid or an unknown type. */
    int GetTypeIndex() const;
    bool IsResultType() const;
    bool IsTest() const;
    bool IsCalibration() const;
    /** A subject test whose outcome is "Test Successful" (case ignored). */
    bool IsSuccessfulTest() const;

    static QRegExp TestTypeRegExp();
    static QRegExp CalibrationTypeRegExp();
    static QRegExp FormalOrCalibrationTypeRegExp();
    static QRegExp QATypeRegExp();

    /** Same record number when both have one, and equal date, time, type
     *  and outcome texts. */
    bool IsSameRecord(const TLogRow &other) const;

    /* Dates, times and UTC offsets */

    QDate GetDate() const;
    QTime GetTime() const;
    /** Date and time as local time. */
    QDateTime GetDateTime() const;
    QDateTime GetDateTime(const QTimeZone &zone) const;
    /** Date and time at the fixed offset of the offsetFromUTC column. */
    QDateTime GetDateTimeWithOffset() const;
    /** The offsetFromUTC column in seconds; 0 when it is not a number. */
    int GetOffsetFromUTC() const;
    /** Normalises date and time to ISO 8601; valid when both are non-empty. */
    bool Validate();
    /** True for a valid row dated two days or more ahead of the clock of
     *  this machine now. The date and time stay the device's. */
    bool IsFutureDated() const;
    /** Writes the row's offset from UTC in the zone (east positive, west
     *  negative); a date-time that cannot be placed in the zone leaves the
     *  column alone. Then validates; returns valid. */
    bool SetUtcOffset(const QTimeZone &zone);

    /* Text forms */

    /** Splits a device log line (commas between "{" and "}" do not split)
     *  and fills the row with FromFields. An empty line changes nothing. */
    bool FromCsvLine(const QString &line);
    /** Fills the row from 8 or more fields by their count; returns valid. */
    bool FromFields(const QStringList &fields);
    /** The twelve columns joined by ",", no record number, no line end. */
    QString ToCsvLine() const;
    /** Loads the photos named by image columns holding ".JPG" from a
     *  folder; false when one of them did not load (the others still do). */
    bool LoadImages(const QString &folder);

    bool operator==(const TLogRow &other) const;
    bool operator!=(const TLogRow &other) const { return !(*this == other); }

private:
    bool m_valid = false;
    int m_recordNo = TLogRecordNo::Invalid;
    std::array<TLogImage, 3> m_images;
    QString m_columns[ColumnTotal];
    QString m_spare;
    int m_resultUnit = DefaultResultUnit;
};

/** The offset from UTC in seconds of a local date and time in a zone; a
 *  time skipped by a daylight-saving change takes the offset one hour
 *  later; 0 when it cannot be placed. */
int UtcOffsetInZone(const QDate &date, const QTime &time, const QTimeZone &zone);
/** The date and time at a fixed offset from UTC. */
QDateTime MakeDateTimeWithOffset(const QDate &date, const QTime &time, int offsetSeconds);

} // namespace Quorvel
