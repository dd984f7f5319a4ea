// Dialect-independent table definitions.
#include "foundation/sql/sqltable.h"

namespace Quorvel {
namespace Database {

TQKSQLColumn::TQKSQLColumn(const QString &name, int type, int flags, int size,
                           const QString &defaultValue, const QString &extra)
    : m_name(name), m_type(type), m_size(size), m_flags(flags), m_extra(extra),
      m_defaultValue(defaultValue)
{
    Validate();
}

// Runs once at the end of construction. The class has no setters, so the flag stays in step with
// the fields. A column "name" of type 5 (VARCHAR) with size 0 is invalid, while the same column
// with size 50, or type 4 with size 0, is valid.
void TQKSQLColumn::Validate()
{
    m_valid = !m_name.isEmpty() && m_type != TypeInvalid
              && !(m_type == TypeVarchar && m_size == 0);
}

TQKSQLForeignKey::TQKSQLForeignKey(const QString &column, const QString &refTable,
                                   const QString &refColumn, int onDelete, int onUpdate)
    : m_column(column), m_refTable(refTable), m_refColumn(refColumn), m_onDelete(onDelete),
      m_onUpdate(onUpdate)
{
    Validate();
}

// Only emptiness is tested; the action codes are stored as given and don't affect the flag.
void TQKSQLForeignKey::Validate()
{
    m_valid = !m_column.isEmpty() && !m_refTable.isEmpty() && !m_refColumn.isEmpty();
}

} // namespace Database
} // namespace Quorvel
