// Result record of the SQL layer.
#include "foundation/sql/sqlresult.h"

namespace Quorvel {
namespace Database {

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
