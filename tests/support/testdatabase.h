// Scratch environment of the database tests (any test program that links the
// data library may use it): a private folder with its own
// settings file (system zone fixed per test), SQLite profiles on files in that
// folder, a database object that reaches the schema routine's version limit,
// and the schema of an SQLite file read back as plain lines for comparison.
#pragma once

#include "data/database.h"
#include "foundation/settings.h"
#include "foundation/sql/sqlbase.h"
#include "tests/support/scratchenv.h"
#include "tests/support/testsupport.h"

#include <QSqlQuery>
#include <QSqlRecord>
#include <QStringList>
#include <QTimeZone>
#include <QVariant>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace QvTest {

/** The database object with its schema routine's version limit reachable. */
class TTestDatabase : public Quorvel::Database::TQVDatabase
{
public:
    using TQVDatabase::TQVDatabase;
    using TQVDatabase::RunSchemaRoutine;
};

/** A test database on the back end TBackend, an SQLite back end that a test
 *  can make fail on request. */
template <typename TBackend>
class TTestDatabaseWithBackend : public TTestDatabase
{
public:
    using TTestDatabase::TTestDatabase;

protected:
    std::unique_ptr<Quorvel::Database::TQKSQLBase>
    CreateBackend(const Quorvel::Database::TQKSQLSettings &profile) override
    {
        return std::make_unique<TBackend>(profile);
    }
};

class TDatabaseTestEnv
{
public:
    /** The settings' system zone is zoneId (a zone one hour ahead of UTC
     *  without daylight saving by default). */
    explicit TDatabaseTestEnv(const QByteArray &zoneId = "Africa/Lagos")
        : m_settings(std::make_shared<Quorvel::Server::TQVSSettings>(m_scratch.IniFile()))
    {
        m_settings->SetSystemTimezone(QTimeZone(zoneId));
    }

    std::shared_ptr<Quorvel::Server::TQVSSettings> Settings() const { return m_settings; }
    QTimeZone Zone() const { return m_settings->GetSystemTimezone(); }
    QString Path(const QString &name) const { return m_scratch.Path(name); }

    Quorvel::Database::TQKSQLSettings Profile(const QString &fileName = QStringLiteral("qvs.db")) const
    {
        Quorvel::Database::TQKSQLSettings profile;
        profile.SetType(Quorvel::Database::TQKSQLSettings::SQLite);
        profile.SetConnectionName(QStringLiteral("Test"));
        profile.SetDatabaseName(Path(fileName));
        return profile;
    }

    std::unique_ptr<TTestDatabase> Open(const QString &fileName = QStringLiteral("qvs.db")) const
    {
        return std::make_unique<TTestDatabase>(m_settings, Profile(fileName));
    }

private:
    TScratchEnv m_scratch;
    std::shared_ptr<Quorvel::Server::TQVSSettings> m_settings;
};

/** Runs a statement with bound values; the test fails when it does not. */
inline void RunSql(Quorvel::Database::TQKSQLBase &backend, const QString &statement,
                   const QVariantList &values = QVariantList())
{
    const Quorvel::Database::TQKSQLResult result = backend.Exec(statement, values);
    ASSERT_TRUE(result.IsOk()) << statement.toStdString() << ": "
                               << result.GetErrorText().toStdString();
}

/** Runs the statements of the test folder's fixture file fixtures/<name>
 *  (one statement per ";" at a line end). */
inline void RunSqlFixture(Quorvel::Database::TQKSQLBase &backend, const char *name)
{
    const QString text = QString::fromUtf8(
        ReadFileBytes(QStringLiteral(QV_TEST_SOURCE_DIR "/fixtures/") + QString::fromLatin1(name)));
    ASSERT_FALSE(text.isEmpty()) << name;
    for (const QString &statement : text.split(QStringLiteral(";\n"), Qt::SkipEmptyParts)) {
        if (!statement.trimmed().isEmpty())
            RunSql(backend, statement.trimmed());
    }
}

/** Every row of a SELECT, each as its values joined with "|" (NULL as
 *  "<null>"). */
inline std::vector<std::string> Rows(Quorvel::Database::TQKSQLBase &backend,
                                     const QString &statement,
                                     const QVariantList &values = QVariantList())
{
    std::vector<std::string> rows;
    QSqlQuery query = backend.PrepareQuery(statement);
    for (const QVariant &value : values)
        query.addBindValue(value);
    if (!Quorvel::Database::TQKSQLBase::ExecQuery(query).IsOk()) {
        rows.push_back("<failed: " + statement.toStdString() + ">");
        return rows;
    }
    while (query.next()) {
        QStringList fields;
        const QSqlRecord record = query.record();
        for (int i = 0; i < record.count(); ++i)
            fields.append(query.value(i).isNull() ? QStringLiteral("<null>")
                                                  : query.value(i).toString());
        rows.push_back(fields.join(QLatin1Char('|')).toStdString());
    }
    return rows;
}

/** The single value of a one-row SELECT as text ("<none>" without a row). */
inline std::string Value(Quorvel::Database::TQKSQLBase &backend, const QString &statement,
                         const QVariantList &values = QVariantList())
{
    const std::vector<std::string> rows = Rows(backend, statement, values);
    return rows.empty() ? std::string("<none>") : rows.front();
}

/** The user tables of an SQLite database, sorted. */
inline std::vector<std::string> TableNames(Quorvel::Database::TQKSQLBase &backend);

/** Every row of every user table, as "Table: values", tables in name order
 *  and rows in rowid order. */
inline std::vector<std::string> DumpRows(Quorvel::Database::TQKSQLBase &backend)
{
    std::vector<std::string> lines;
    for (const std::string &table : TableNames(backend)) {
        const QString name = QString::fromStdString(table);
        for (const std::string &row :
             Rows(backend, QStringLiteral("SELECT * FROM ") + name + QStringLiteral(" ORDER BY rowid")))
            lines.push_back(table + ": " + row);
    }
    return lines;
}

/** The user tables of an SQLite database, sorted; virtual tables (the log's
 *  search index) and the tables that hold their data are not among them. */
inline std::vector<std::string> TableNames(Quorvel::Database::TQKSQLBase &backend)
{
    return Rows(backend, QStringLiteral("SELECT name FROM pragma_table_list WHERE schema = 'main' AND type = "
                                        "'table' AND name NOT LIKE 'sqlite_%' ORDER BY name"));
}

/** The schema of an SQLite database as lines, table by table in name order:
 *  "T col name TYPE nn=0|1 default=<text> pk=<n>" per column,
 *  "T fk from -> Table.to delete=ACTION update=ACTION" per foreign key,
 *  "T unique (cols)" per automatic unique index (UNIQUE and composite
 *  primary keys), "T index Name (cols)" per created index and
 *  "T trigger Name" per trigger; then "V virtual (cols)" per virtual
 *  table. */
inline std::vector<std::string> ReadSqliteSchema(Quorvel::Database::TQKSQLBase &backend)
{
    std::vector<std::string> lines;
    for (const std::string &tableText : TableNames(backend)) {
        const QString table = QString::fromStdString(tableText);
        for (const std::string &row :
             Rows(backend, QStringLiteral("SELECT name, type, \"notnull\", dflt_value, pk FROM "
                                          "pragma_table_info(?)"),
                  {table})) {
            const QStringList f = QString::fromStdString(row).split(QLatin1Char('|'));
            lines.push_back((table + QStringLiteral(" col ") + f[0] + QLatin1Char(' ') + f[1]
                             + QStringLiteral(" nn=") + f[2] + QStringLiteral(" default=") + f[3]
                             + QStringLiteral(" pk=") + f[4])
                                .toStdString());
        }
        for (const std::string &row :
             Rows(backend, QStringLiteral("SELECT \"from\", \"table\", \"to\", on_delete, on_update "
                                          "FROM pragma_foreign_key_list(?) ORDER BY \"from\""),
                  {table})) {
            const QStringList f = QString::fromStdString(row).split(QLatin1Char('|'));
            lines.push_back((table + QStringLiteral(" fk ") + f[0] + QStringLiteral(" -> ") + f[1]
                             + QLatin1Char('.') + f[2] + QStringLiteral(" delete=") + f[3]
                             + QStringLiteral(" update=") + f[4])
                                .toStdString());
        }
        std::vector<std::string> indexLines;
        for (const std::string &row :
             Rows(backend, QStringLiteral("SELECT name, \"unique\", origin FROM pragma_index_list(?)"),
                  {table})) {
            const QStringList f = QString::fromStdString(row).split(QLatin1Char('|'));
            QStringList columns;
            for (const std::string &column :
                 Rows(backend, QStringLiteral("SELECT name FROM pragma_index_info(?) ORDER BY seqno"),
                      {f[0]}))
                columns.append(QString::fromStdString(column));
            const QString columnText = QLatin1Char('(') + columns.join(QLatin1Char(',')) + QLatin1Char(')');
            if (f[2] == QLatin1String("c"))
                indexLines.push_back((table + QStringLiteral(" index ") + f[0]
                                      + (f[1] == QLatin1String("1") ? QStringLiteral(" unique ")
                                                                    : QStringLiteral(" "))
                                      + columnText)
                                         .toStdString());
            else
                indexLines.push_back((table + QStringLiteral(" unique ") + columnText).toStdString());
        }
        for (const std::string &row :
             Rows(backend, QStringLiteral("SELECT name FROM sqlite_master WHERE type = 'trigger' AND tbl_name = ?"),
                  {table}))
            indexLines.push_back(tableText + " trigger " + row);
        std::sort(indexLines.begin(), indexLines.end());
        lines.insert(lines.end(), indexLines.begin(), indexLines.end());
    }
    for (const std::string &table : Rows(backend, QStringLiteral("SELECT name FROM pragma_table_list WHERE schema = "
                                                                 "'main' AND type = 'virtual' ORDER BY name"))) {
        QStringList columns;
        for (const std::string &column :
             Rows(backend, QStringLiteral("SELECT name FROM pragma_table_info(?) ORDER BY cid"),
                  {QString::fromStdString(table)}))
            columns.append(QString::fromStdString(column));
        lines.push_back(table + " virtual (" + columns.join(QLatin1Char(',')).toStdString() + ")");
    }
    return lines;
}

} // namespace QvTest
