// Test-log text: device log lines into rows by their field count, and the comma-separated text the program writes.
#include "data/devicelog.h"

namespace Quorvel {

namespace {

constexpr int kMinimumFields = 8;

// Splits at commas; a "{" with a later "}" keeps everything up to that "}"
// in the field, braces included. The last field is trimmed (a CR of a CR LF
// line end goes with it).
QStringList SplitLogLine(const QString &line)
{
    QStringList fields;
    const int n = line.size();
    int start = 0;
    int i = 0;
    while (i < n) {
        const QChar c = line.at(i);
        if (c == QLatin1Char(',')) {
            fields << line.mid(start, i - start);
            start = ++i;
        } else if (c == QLatin1Char('{')) {
            const int close = line.indexOf(QLatin1Char('}'), i + 1);
            i = close >= 0 ? close + 1 : i + 1;
        } else {
            ++i;
        }
    }
    fields << line.mid(start).trimmed();
    return fields;
}

bool ReadsAsInteger(const QString &text, int &value)
{
    bool ok = false;
    value = text.toInt(&ok, 10);
    return ok;
}

} // namespace

bool TLogRow::FromCsvLine(const QString &line)
{
    if (line.isEmpty())
        return false;
    return FromFields(SplitLogLine(line));
}

bool TLogRow::FromFields(const QStringList &fields)
{
    m_valid = false;
    const int n = fields.size();
    if (n < kMinimumFields)
        return false;
    m_recordNo = TLogRecordNo::Invalid;
    int first = 0;
    if (n == 9 || n == 12) {
        int number = 0;
        if (ReadsAsInteger(fields.at(0).trimmed(), number)) {
            m_recordNo = TLogRecordNo(number).Get();
            first = 1;
        } else if (n == 9) {
            return false;
        }
        // Twelve fields that do not start with a number are the twelve
        // columns this program writes (ToCsvLine), so its own text reads back.
    }
    for (int column = 0; column < ColumnTotal; ++column) {
        const int field = first + column;
        m_columns[column] = field < n ? fields.at(field).trimmed() : QString();
    }
    return Validate();
}

QString TLogRow::ToCsvLine() const
{
    QString line;
    for (int column = 0; column < ColumnTotal; ++column) {
        if (column > 0)
            line += QLatin1Char(',');
        line += m_columns[column];
    }
    return line;
}

void TDeviceLog::ParseCsv(const QString &text)
{
    m_rows.clear();
    m_unreadRecordNumbers.clear();
    m_unreadLines.clear();
    const QStringList lines = text.split(QLatin1Char('\n'), Qt::KeepEmptyParts);
    for (const QString &line : lines) {
        TLogRow row(TLogRecordNo::Invalid);
        if (!row.FromCsvLine(line) || !row.IsValid()) {
            // Only the record number is taken from a line that does not
            // read: nothing else of it is guessed at.
            int number = 0;
            if (ReadsAsInteger(line.section(QLatin1Char(','), 0, 0).trimmed(), number)
                && TLogRecordNo::IsInRing(number) && line.contains(QLatin1Char(','))) {
                m_unreadRecordNumbers.append(number);
                m_unreadLines.append(line);
            }
            continue;
        }
        if (m_serial.isEmpty() && !row.GetSerial().isEmpty())
            m_serial = row.GetSerial();
        m_rows.append(row);
    }
}

QString TDeviceLog::ToCsv(const QList<int> &columns) const
{
    bool selected[TLogRow::ColumnTotal] = {};
    for (int column = 0; column < TLogRow::ColumnTotal; ++column)
        selected[column] = columns.isEmpty() || columns.contains(column);
    QString text;
    for (const TLogRow &row : m_rows) {
        bool firstColumn = true;
        for (int column = 0; column < TLogRow::ColumnTotal; ++column) {
            if (!selected[column])
                continue;
            if (!firstColumn)
                text += QLatin1Char(',');
            text += row.ColumnAt(column);
            firstColumn = false;
        }
        text += QLatin1Char('\n');
    }
    return text;
}

} // namespace Quorvel
