// SQLite rows: stepping a lent statement and reading its columns.
#include "foundation/sql/sqliterows.h"

#include <QString>

#include <algorithm>

#include <sqlite3.h>

#include "foundation/sql/sqlite.h"

namespace Quorvel {
namespace Database {

// Walks a borrowed statement and turns its current row into Qt values or raw bytes. Next alone
// steps the statement; StepAhead goes through it and parks the outcome in m_ahead, and a failed
// step leaves its message in m_error for good. The column readers use the current row, so a step
// must have returned true first. Text tries PlainText and falls back to DriverValue.
TSQLiteRows::TSQLiteRows(const TSQLiteStatementLoan &loan) : m_statement(loan.Get()) {}

bool TSQLiteRows::Next()
{
    // A parked result is handed out once; the call after that steps again.
    if (m_ahead != TAhead::None) {
        const bool row = m_ahead == TAhead::Row;
        m_ahead = TAhead::None;
        return row;
    }
    // Stepping again after a failure could start the statement over and repeat rows.
    if (!m_error.isEmpty())
        return false;
    const int result = sqlite3_step(m_statement);
    if (result == SQLITE_ROW)
        return true;
    if (result != SQLITE_DONE) {
        m_error = QString::fromUtf8(sqlite3_errmsg(sqlite3_db_handle(m_statement)));
        // Failed() tests only for an empty message, so a failure must leave some text here.
        if (m_error.isEmpty())
            m_error = QString::fromUtf8(sqlite3_errstr(result));
    }
    return false;
}

bool TSQLiteRows::StepAhead()
{
    // Called twice in a row, this gets the parked result back and parks it again, so no row is
    // skipped.
    const bool row = Next();
    m_ahead = row ? TAhead::Row : TAhead::End;
    return row;
}

void TSQLiteRows::HideLastColumns(int count)
{
    m_hidden = count;
}

int TSQLiteRows::ColumnCount() const
{
    return std::max(0, sqlite3_column_count(m_statement) - m_hidden);
}

QByteArray TSQLiteRows::ColumnName(int column) const
{
    return QByteArray(sqlite3_column_name(m_statement, column));
}

QVariant TSQLiteRows::DriverValue(int column) const
{
    switch (sqlite3_column_type(m_statement, column)) {
    case SQLITE_BLOB:
        return QByteArray(static_cast<const char *>(sqlite3_column_blob(m_statement, column)),
                          sqlite3_column_bytes(m_statement, column));
    case SQLITE_INTEGER:
        return qlonglong(sqlite3_column_int64(m_statement, column));
    case SQLITE_FLOAT:
        return sqlite3_column_double(m_statement, column);
    case SQLITE_NULL:
        return QVariant(QVariant::String);
    default:
        // The size is in bytes: 10 bytes make 5 QChars.
        return QString(reinterpret_cast<const QChar *>(sqlite3_column_text16(m_statement, column)),
                       sqlite3_column_bytes16(m_statement, column) / int(sizeof(QChar)));
    }
}

const char *TSQLiteRows::PlainText(int column, int &size) const
{
    size = 0;
    const int type = sqlite3_column_type(m_statement, column);
    // Not nullptr, which would send Text to DriverValue.
    if (type == SQLITE_NULL)
        return "";
    if (type != SQLITE_TEXT && type != SQLITE_INTEGER)
        return nullptr;
    // Converts first, so the length counts this text: integer 42 gives "42", length 2.
    const auto *bytes = sqlite3_column_text(m_statement, column);
    const int length = sqlite3_column_bytes(m_statement, column);
    for (int i = 0; i < length; ++i) {
        if (bytes[i] == 0 || bytes[i] >= 0x80)
            return nullptr;
    }
    size = length;
    return reinterpret_cast<const char *>(bytes);
}

void TSQLiteRows::Text(int column, QByteArray &text) const
{
    int size = 0;
    if (const char *plain = PlainText(column, size)) {
        text.resize(0);
        text.append(plain, size);
    } else {
        text = DriverValue(column).toString().toUtf8();
    }
}

bool TSQLiteRows::Integer(int column, int &value) const
{
    // Text such as '42' is refused, not converted.
    if (sqlite3_column_type(m_statement, column) != SQLITE_INTEGER)
        return false;
    value = sqlite3_column_int(m_statement, column);
    return true;
}

} // namespace Database
} // namespace Quorvel
