// Result record of every fallible SQL-layer call: the row produced, the answer
// flag, and on failure the statement and the error text.
//
// Nothing in the SQL layer throws; callers test IsOk. Results are small
// implicitly shared Qt values and are returned by value.
#pragma once

#include <QSqlRecord>
#include <QString>

namespace Quorvel {
namespace Database {

class TQKSQLResult
{
public:
    /** A fresh result: empty record, result false, success false, no texts. */
    TQKSQLResult() = default;

    /** A call that ran without error, with the answer flag. */
    static TQKSQLResult Success(bool flag = true);
    /** A call that ran without error and produced a row. */
    static TQKSQLResult Row(const QSqlRecord &record, bool flag = true);
    /** A failed call: its error text and, when a statement failed, the
     *  statement (the text is cleaned as SetError does). */
    static TQKSQLResult Failure(const QString &errorText, const QString &query = QString());

    /** True only when the call ran without error and its answer is true. */
    bool IsOk() const { return m_success && m_result; }

    /** Record emptied, success true, result = flag, texts emptied. */
    void SetResult(bool flag);
    /** Record = the given one, success true, result = flag, texts emptied. */
    void SetRecordResult(const QSqlRecord &record, bool flag);
    /** Record emptied, result and success false. When the text is one text
     *  repeated twice (the Qt SQL library reports some errors as the same
     *  text twice joined by a blank), the repeated second half is dropped. */
    void SetError(const QString &errorText, const QString &query);
    /** Replaces the error text, only while success is false. */
    void SetErrorText(const QString &text);

    const QSqlRecord &GetRecord() const { return m_record; }
    /** The answer: done, row found, rows affected, value exists. */
    bool GetResult() const { return m_result; }
    /** The statement text of a failed statement; empty otherwise. */
    QString GetQuery() const { return m_query; }
    bool GetSuccess() const { return m_success; }
    QString GetErrorText() const { return m_errorText; }

private:
    QSqlRecord m_record;
    bool m_result = false;
    QString m_query;
    bool m_success = false;
    QString m_errorText;
};

} // namespace Database
} // namespace Quorvel
