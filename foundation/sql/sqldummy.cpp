// Stand-in SQL back-end for a profile that names no usable database.
#include "foundation/sql/sqldummy.h"

namespace Quorvel {
namespace Database {

TQKSQLDummy::TQKSQLDummy(const TQKSQLSettings &settings) : TQKSQLBase(settings)
{
    // Even a profile that names a database gets no driver here.
    if (GetSetupError().isEmpty())
        SetSetupError(QStringLiteral("No database selected"));
}

TQKSQLDummy::~TQKSQLDummy() = default;

QString TQKSQLDummy::MakeCreateTableSQL(const TQKSQLTable &)
{
    return QString();
}

QString TQKSQLDummy::GetColumnTypeName(int, unsigned)
{
    return QString();
}

QString TQKSQLDummy::GetConstraintKeyword(int)
{
    return QString();
}

} // namespace Database
} // namespace Quorvel
