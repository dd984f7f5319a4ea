// Database schema: the table definitions of every schema version (1 to 14) and
// the operations that create version 1 and upgrade one version at a time.
//
// TQVDatabase::CreateOrUpgradeSchema (schema.cpp) runs these operations on
// its back-end, one transaction per version. The operations are plain values
// so that the same list can also be written out as the dialect's statement
// texts without a database (RenderSchemaOperation), which is how the SQL
// Server texts are checked. Every name written into a statement comes from
// the definitions here; the only outside texts (the system zone's id and UTC
// offset, the creation time stamp) are checked or formatted by this code, and
// a zone id that cannot be written safely travels as a bound value instead.
#pragma once

#include "foundation/sql/sqlbase.h"
#include "foundation/sql/sqltable.h"

#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>
#include <QTimeZone>
#include <QVariantList>

namespace Quorvel {
namespace Database {

/** The newest schema version that the operations here build. */
constexpr int kSchemaVersion = 14;

/** What the schema texts depend on besides the dialect. */
struct TSchemaContext
{
    /** Connection profile type (TQKSQLSettings::SQLite, MSSqlServer). */
    int dialect = 0;
    /** The system time zone: the creation time stamp, and the defaults of
     *  DeviceLogs.offsetFromUTC and Location.Timezone added by step 7. */
    QTimeZone zone;
    /** The moment the routine runs. */
    QDateTime now;
};

/** One operation of a creation or upgrade step. */
struct TSchemaOperation
{
    enum eKind {
        CreateTable,        // definition
        RenameTable,        // table -> newName
        AddColumn,          // table, column, key (key may be invalid)
        DropTable,          // table
        Statement,          // statement with its bound values
        MarkDefaultLocation // run by the database object (needs its items)
    };

    eKind kind = Statement;
    QString table;
    QString newName;
    TQKSQLTable definition;
    TQKSQLColumn column;
    TQKSQLForeignKey key;
    QString statement;
    QVariantList values;
};

/* Definitions */

/** The tables that exist at a schema version, in creation order for version
 *  1 (the link table is "DeviceLocations" at versions 1 and 3). */
QStringList SchemaTableNames(int version);
/** Every table the schema has ever had: the tables whose constraints SQL
 *  Server switches (the back-end skips those that do not exist). */
QStringList SchemaConstraintTables();
/** The table as it stands at the version: its columns of that version in
 *  order, its primary key and the foreign keys it has by then. An unknown
 *  name gives a table without columns. */
TQKSQLTable MakeSchemaTable(const QString &name, int version, const TSchemaContext &context);
/** One column's definition (with the default computed from the context
 *  where it has one); an invalid column for an unknown name. */
TQKSQLColumn MakeSchemaColumn(const QString &table, const QString &column,
                              const TSchemaContext &context);

/** The DEFAULT text for Location.Timezone: the zone's id in single quotes,
 *  or empty when the zone is not valid or its id has characters outside
 *  letters, digits, "/", "_", "+" and "-". */
QString MakeZoneIdDefault(const QTimeZone &zone);

/* Operations */

/** The tables of version 1 in creation order, then the Info row. */
QList<TSchemaOperation> MakeCreationOperations(const TSchemaContext &context);
/** The operations of the step that brings version-1 to version; empty for a
 *  version outside 2..14. The version write is not among them. */
QList<TSchemaOperation> MakeUpgradeOperations(int version, const TSchemaContext &context);

/** Indexes that no version of the schema has but the cascades and the
 *  maintenance deletes need: without an index on DeviceImages.DeviceLogsID
 *  every deleted log row scans the whole photo table. Each is created only
 *  when missing, so running them on every open is harmless. */
QList<TSchemaOperation> MakeSupportIndexOperations(const TSchemaContext &context);

/* The log's search index (SQLite) */

/** The full-text table that indexes the test log's own text columns by
 *  character triples (SQLite's FTS5 with its trigram tokenizer, the log as
 *  its content), so that a search word in the middle of a text finds its
 *  rows without reading every row. Three triggers keep it current with
 *  every insert, update and delete of a log row, by any program. */
extern const char kLogSearchTable[];
/** The columns it indexes, in its order. */
QStringList LogSearchColumns();
/** The statements that make it from nothing: the table, its triggers and
 *  the filling from the rows already stored. */
QStringList MakeLogSearchStatements();
/** Makes the search index on an SQLite database where it or one of its
 *  triggers is missing or differs from MakeLogSearchStatements (dropping
 *  what is left and filling it anew, in one transaction); reads only, and
 *  succeeds, when all of it is there. Succeeds without doing anything on
 *  other back-ends and where the SQLite library has no FTS5 trigram
 *  tokenizer (searches then read the rows). */
TQKSQLResult EnsureLogSearchIndex(TQKSQLBase &backend);
/** True when the search index and all its triggers are in the database. */
bool HasLogSearchIndex(TQKSQLBase &backend);

/** "UPDATE Info SET dbVersion='<version>';" */
QString MakeSetDBVersionSQL(int version);
TQKSQLResult SetDBVersion(TQKSQLBase &backend, int version);

/** The statement texts that running the operation sends, in order, in the
 *  back-end's dialect (no database is touched). MarkDefaultLocation gives
 *  none (the database object runs it with its own statements). */
QStringList RenderSchemaOperation(TQKSQLBase &backend, const TSchemaOperation &operation);
/** Runs one operation other than MarkDefaultLocation (which fails here). */
TQKSQLResult RunSchemaOperation(TQKSQLBase &backend, const TSchemaOperation &operation);

} // namespace Database
} // namespace Quorvel
