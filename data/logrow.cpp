// Test-log record: one record of a device's test log (TLogRow) with its photos (TLogImage) and its ring number (TLogRecordNo).
#include "data/logrow.h"

#include "foundation/ctoolkit/devnames.h"
#include "foundation/qtutils.h"

#include <QRegularExpression>

namespace Quorvel {

namespace {

// ColumnName indexes this table with the same numbers that index m_columns, so the order here must
// follow the column constants.
const char *const kColumnNames[TLogRow::ColumnTotal] = {
    "date", "time", "serial", "type", "outcome", "result", "firstName", "lastName",
    "imageName1", "imageName2", "imageName3", "offsetFromUTC",
};

const QString &EmptyText()
{
    // The static object lets ColumnAt return a reference that stays valid after the call.
    static const QString empty;
    return empty;
}

// The number part of a result text as the concentration parser reads it:
// digits and points up to the first other character.
bool ResultReads(const QString &text)
{
    // For " 0.52 mg/L" the first other character of the trimmed text is at 4, leaving "0.52",
    // which reads. "-0.1" stops at 0 and leaves nothing, and "1.2.3" passes the pattern but fails
    // as a number.
    static const QRegularExpression other(QStringLiteral("[^0-9.]"));
    const QString trimmed = text.trimmed();
    const int end = trimmed.indexOf(other);
    const QString number = end < 0 ? trimmed : trimmed.left(end);
    if (number.isEmpty())
        return false;
    bool ok = false;
    number.toDouble(&ok);
    return ok;
}

} // namespace

/* TLogImage */

bool TLogImage::Set(const QString &filename, const QByteArray &data)
{
    // An image needs both a name and data; if either is missing, the earlier content is dropped as
    // well.
    if (filename.isEmpty() || data.isEmpty()) {
        *this = TLogImage();
        return false;
    }
    m_filename = filename;
    m_data = data;
    m_valid = IsValidImageData(data);
    return m_valid;
}

/* TLogRow */

TLogRow::TLogRow(int recordNo)
    : m_recordNo(TLogRecordNo(recordNo).Get())
{
}

TLogRow::TLogRow(const QString &line)
{
    FromCsvLine(line);
}

QString TLogRow::ColumnName(int index)
{
    return (index >= 0 && index < ColumnTotal) ? QString::fromLatin1(kColumnNames[index]) : QString();
}

const QString &TLogRow::ColumnAt(int index) const
{
    return (index >= 0 && index < ColumnTotal) ? m_columns[index] : EmptyText();
}

QString &TLogRow::ColumnAt(int index)
{
    if (index >= 0 && index < ColumnTotal)
        return m_columns[index];
    // An index out of range gets a scratch text, so the caller may write to it without touching a
    // column. It is emptied on each call, so no earlier text shows up.
    m_spare.clear();
    return m_spare;
}

void TLogRow::SetColumn(int index, const QString &text)
{
    if (index < 0 || index >= ColumnTotal)
        return;
    m_columns[index] = text;
    // The earlier check no longer covers the new text. Until the row is validated again,
    // GetTypeIndex answers UnknownType and the type tests built on it follow that.
    m_valid = false;
}

void TLogRow::SetImage(int i, const TLogImage &image)
{
    if (i >= 0 && i < 3)
        m_images[size_t(i)] = image;
}

void TLogRow::SetImageForColumn(int column, const TLogImage &image)
{
    // The distance from the first image column is the slot: ColImageName1 + 2 gives slot 2. Other
    // columns fall outside 0 to 2 and SetImage ignores them.
    SetImage(column - ColImageName1, image);
}

const TLogImage &TLogRow::ImageAt(int i) const
{
    // A reference must refer to something, so a bad index yields the first image;
    // GetImageForColumn reports a bad column instead.
    return (i >= 0 && i < 3) ? m_images[size_t(i)] : m_images[0];
}

bool TLogRow::GetImageForColumn(int column, TLogImage &image) const
{
    const int i = column - ColImageName1;
    if (i < 0 || i >= 3)
        return false;
    image = m_images[size_t(i)];
    return true;
}

QList<const TLogImage *> TLogRow::GetImages() const
{
    // The pointers lead into this row's own image slots: they must not be used after the row is
    // gone, and replacing an image changes what they show.
    QList<const TLogImage *> images;
    for (const TLogImage &image : m_images)
        if (image.IsValid())
            images.append(&image);
    return images;
}

TConcentration TLogRow::GetResultValue() const
{
    const QString &text = m_columns[ColResult];
    // A text with no leading number yields a value that carries only the unit, so it is not passed
    // on to FromString with its 0.0 argument.
    if (!ResultReads(text)) {
        TConcentration unreadable;
        unreadable.SetUnit(m_resultUnit);
        return unreadable;
    }
    return TConcentration::FromString(text, 0.0, TUnitOfMeasure(m_resultUnit));
}

void TLogRow::ConvertResultUnit(int unit)
{
    // The type is taken before the result text changes, because clearing the valid flag would make
    // it unknown.
    const int type = GetTypeIndex();
    // QA tests and raw values are written by the device in its own terms.
    if (DevNames_IsResultType(type) && type != 1 && type != 29) {
        const TConcentration value = GetResultValue();
        if (value.IsValid()) {
            m_columns[ColResult] = value.InUnit(unit).ToString(0);
            m_valid = false;
            // The row is checked again with the rewritten text; otherwise it would stay invalid
            // and lose its type.
            Validate();
        }
    }
    // The unit changes last, since GetResultValue above interprets the old text in the old unit.
    m_resultUnit = unit;
}

int TLogRow::GetTypeIndex() const
{
    if (!m_valid)
        return UnknownType;
    const QString &type = m_columns[ColType];
    for (int i = 0; i < DEVNAMES_LOG_TYPE_COUNT; ++i) {
        // The whole name must match, apart from case; the index returned is the position in the
        // device name table.
        if (type.compare(QLatin1String(DevNames_LogTypeName(i)), Qt::CaseInsensitive) == 0)
            return i;
    }
    return UnknownType;
}

bool TLogRow::IsResultType() const
{
    return DevNames_IsResultType(GetTypeIndex());
}

bool TLogRow::IsTest() const
{
    return DevNames_IsSubjectTestType(GetTypeIndex());
}

bool TLogRow::IsCalibration() const
{
    return DevNames_IsCalibrationType(GetTypeIndex());
}

bool TLogRow::IsSuccessfulTest() const
{
    return IsTest()
        && m_columns[ColOutcome].compare(QLatin1String("Test Successful"), Qt::CaseInsensitive) == 0;
}

QRegExp TLogRow::TestTypeRegExp()
{
    // The lookaheads refuse a type that contains calibration, qa or raw anywhere: "Formal Test"
    // matches, "QA Test" does not.
    return QRegExp(QStringLiteral("^(?!.*calibration)(?!.*qa)(?!.*raw).*test.*$"), Qt::CaseInsensitive);
}

QRegExp TLogRow::CalibrationTypeRegExp()
{
    return QRegExp(QStringLiteral("calibration"), Qt::CaseInsensitive);
}

QRegExp TLogRow::FormalOrCalibrationTypeRegExp()
{
    return QRegExp(QStringLiteral("formal test|calibration"), Qt::CaseInsensitive);
}

QRegExp TLogRow::QATypeRegExp()
{
    return QRegExp(QStringLiteral("QA"), Qt::CaseInsensitive);
}

bool TLogRow::IsSameRecord(const TLogRow &other) const
{
    // Numbers can tell records apart only when both are known; a row without one, such as -1, is
    // judged by its texts alone.
    if (m_recordNo >= 0 && other.m_recordNo >= 0 && m_recordNo != other.m_recordNo)
        return false;
    // The result text is left out, so a row still counts as the same record after
    // ConvertResultUnit has rewritten its result.
    return m_columns[ColDate] == other.m_columns[ColDate] && m_columns[ColTime] == other.m_columns[ColTime]
        && m_columns[ColType] == other.m_columns[ColType]
        && m_columns[ColOutcome] == other.m_columns[ColOutcome];
}

bool TLogRow::operator==(const TLogRow &o) const
{
    // Unlike IsSameRecord, equality covers the whole state: flag, number, unit, every column and
    // the photos' bytes. The cheap comparisons run first.
    if (m_valid != o.m_valid || m_recordNo != o.m_recordNo || m_resultUnit != o.m_resultUnit)
        return false;
    for (int i = 0; i < ColumnTotal; ++i)
        if (m_columns[i] != o.m_columns[i])
            return false;
    for (size_t i = 0; i < 3; ++i) {
        const TLogImage &a = m_images[i];
        const TLogImage &b = o.m_images[i];
        if (a.IsValid() != b.IsValid() || a.GetFilename() != b.GetFilename() || a.GetData() != b.GetData())
            return false;
    }
    return true;
}

} // namespace Quorvel
