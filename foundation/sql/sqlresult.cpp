// Result record of the SQL layer.
#include "foundation/sql/sqlresult.h"

namespace Quorvel {
namespace Database {

// With flag false the call still counts as having run: GetSuccess is true while IsOk is false, so
// a caller can tell a negative answer from a failure.
TQKSQLResult TQKSQLResult::Success(bool flag)
{
    TQKSQLResult result;
    result.SetResult(flag);
    return result;
}

TQKSQLResult TQKSQLResult::Row(const QSqlRecord &record, bool flag)
{
    TQKSQLResult result;
    result.SetRecordResult(record, flag);
    return result;
}

TQKSQLResult TQKSQLResult::Failure(const QString &errorText, const QString &query)
{
    TQKSQLResult result;
    result.SetError(errorText, query);
    return result;
}

void TQKSQLResult::SetResult(bool flag)
{
    m_record.clear();
    m_success = true;
    m_result = flag;
    m_query.clear();
    m_errorText.clear();
}

void TQKSQLResult::SetRecordResult(const QSqlRecord &record, bool flag)
{
    m_record = record;
    m_success = true;
    m_result = flag;
    m_query.clear();
    m_errorText.clear();
}

void TQKSQLResult::SetError(const QString &errorText, const QString &query)
{
    m_record.clear();
    m_result = false;
    m_success = false;
    QString text = errorText;
    // Integer division leaves the joining blank of a doubled text outside both halves. For "ab ab"
    // the size is 5 and half is 2, both ends read "ab", and the chop leaves "ab" plus the blank. A
    // text of one character gives half 0 and is kept.
    const int half = text.size() / 2;
    if (half > 0 && text.leftRef(half) == text.rightRef(half))
        text.chop(half);
    m_errorText = text;
    m_query = query;
}

void TQKSQLResult::SetErrorText(const QString &text)
{
    if (!m_success)
        m_errorText = text;
}

} // namespace Database
} // namespace Quorvel
