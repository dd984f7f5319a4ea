// Stand-in SQL back-end for a profile that names no usable database.
//
// The database classes create it for any profile type other than SQLite and
// SQL Server. It never gets a driver: opening it and every statement fail
// with its set-up error ("No database selected" for an Unknown profile), and
// the dialect operations give empty texts or "Base class function does
// nothing". It never crashes and never touches a file.
#pragma once

#include "foundation/sql/sqlbase.h"

namespace Quorvel {
namespace Database {

class TQKSQLDummy : public TQKSQLBase
{
public:
    explicit TQKSQLDummy(const TQKSQLSettings &settings);
    ~TQKSQLDummy() override;

    /** Empty. */
    QString MakeCreateTableSQL(const TQKSQLTable &table) override;
    /** Empty. */
    QString GetColumnTypeName(int type, unsigned size) override;
    /** Empty. */
    QString GetConstraintKeyword(int flag) override;
};

} // namespace Database
} // namespace Quorvel
