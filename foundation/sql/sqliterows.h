// SQLite rows: the rows of a statement lent by TQKSQLite::LendStatement,
// read column by column through SQLite's own interface, as Qt's driver
// would give them, for a reply that streams them.
//
// The reader never copies a value that SQLite already holds in the form
// the caller writes (NULL, an integer, plain ASCII text); anything else
// comes as the driver's QVariant. It holds no lock and allocates nothing of
// its own; use it on the statement's own thread while the loan lasts.
#pragma once

#include <QByteArray>
#include <QString>
#include <QVariant>

struct sqlite3_stmt;

namespace Quorvel {
namespace Database {

class TSQLiteStatementLoan;

class TSQLiteRows
{
public:
    /** The rows of a loan that holds a statement (loan.Get() not null). */
    explicit TSQLiteRows(const TSQLiteStatementLoan &loan);

    /** Steps to the next row; false after the last one or on a failure,
     *  which Failed() then tells apart. */
    bool Next();
    /** Steps to the next row now, to read it before the rows are written:
     *  the following Next() stays on it and gives this result. */
    bool StepAhead();
    /** True once a step failed (a full disk or temporary folder, a file
     *  size limit, a lock...): the rows read so far are not all of them. */
    bool Failed() const { return !m_error.isEmpty(); }
    /** SQLite's message for the failed step; empty while none failed. */
    const QString &Error() const { return m_error; }

    /** Leaves the statement's last columns out of ColumnCount, for values
     *  read with the rows that are not written as columns (they are still
     *  read by their index). */
    void HideLastColumns(int count);

    /** The statement's number of columns and each one's name (UTF-8). */
    int ColumnCount() const;
    QByteArray ColumnName(int column) const;

    /** The value Qt's SQLite driver reads for a column of the current row. */
    QVariant DriverValue(int column) const;
    /** The column's text as SQLite holds it when that is the text
     *  QVariant::toString gives for the driver's value: NULL (no bytes),
     *  an integer, or ASCII text. Null for anything else. Valid until the
     *  next step. */
    const char *PlainText(int column, int &size) const;
    /** Sets text to the column's value as QVariant::toString gives it for
     *  the driver's value, in UTF-8 (empty for NULL). */
    void Text(int column, QByteArray &text) const;
    /** The column's value when SQLite holds it as an integer; false
     *  otherwise (value untouched). */
    bool Integer(int column, int &value) const;

private:
    sqlite3_stmt *m_statement;
    int m_hidden = 0;
    enum class TAhead { None, Row, End } m_ahead = TAhead::None;
    QString m_error;
};

} // namespace Database
} // namespace Quorvel
