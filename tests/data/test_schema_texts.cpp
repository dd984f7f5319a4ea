// Statement texts of schema creation and upgrade in both dialects, pinned as
// golden files: the SQL Server texts cannot run here, so every change to them
// shows as a change of tests/data/fixtures/schema_<dialect>.sql.
#include "data/schema.h"
#include "foundation/sql/sqlite.h"
#include "foundation/sql/sqlms.h"
#include "tests/data/datafixtures.h"

#include <gtest/gtest.h>

#include <memory>

using namespace Quorvel::Database;

namespace {

// Turns the schema's operation lists into SQL text and compares it with stored files, using
// back-end objects that are constructed but not connected. Context fixes the inputs, RenderAll
// gathers creation, upgrade steps and support indexes in order, AppendOperations renders them, and
// ExpectGolden compares the lines. The dialect is given twice, to the back-end through Profile and
// to the operations through Context, and both must agree. The last two tests check the constraint
// switch and the bound zone id directly.
TQKSQLSettings Profile(int type)
{
    TQKSQLSettings profile;
    profile.SetType(type);
    profile.SetConnectionName(QStringLiteral("Golden"));
    profile.SetAddress(QStringLiteral("127.0.0.1"));
    profile.SetDatabaseName(QStringLiteral("qvs"));
    return profile;
}

// The date and time are constants, so text that depends on the current time or on the zone's
// offset is the same on every run.
TSchemaContext Context(int dialect, const QByteArray &zone = "Africa/Lagos")
{
    TSchemaContext context;
    context.dialect = dialect;
    context.zone = QTimeZone(zone);
    context.now = QDateTime(QDate(2024, 3, 1), QTime(11, 0, 0), Qt::UTC);
    return context;
}

void AppendOperations(QStringList &lines, TQKSQLBase &backend,
                      const QList<TSchemaOperation> &operations)
{
    for (const TSchemaOperation &operation : operations) {
        // This line is added besides whatever the operation renders, so the marking shows in the
        // text even if it yields no statement.
        if (operation.kind == TSchemaOperation::MarkDefaultLocation)
            lines << QStringLiteral("-- default location marked (first location by name, or a new one)");
        for (const QString &statement : RenderSchemaOperation(backend, operation)) {
            QString line = statement;
            // Bound values are not part of the statement, so a change in them would go unnoticed.
            // They are added as an SQL comment, for example "UPDATE Location SET Timezone = ?; --
            // bound: UTC+01:00".
            for (const QVariant &value : operation.values)
                line += QStringLiteral(" -- bound: ") + value.toString();
            lines << line;
        }
    }
}

// Creation of version 1 and every step with its version write.
QString RenderAll(TQKSQLBase &backend, const TSchemaContext &context)
{
    QStringList lines;
    lines << QStringLiteral("-- version 1");
    AppendOperations(lines, backend, MakeCreationOperations(context));
    // Starts at 2 because creation already gives version 1. Running up to kSchemaVersion means
    // that a new step changes the text without an edit here.
    for (int version = 2; version <= kSchemaVersion; ++version) {
        lines << QStringLiteral("-- version %1").arg(version);
        AppendOperations(lines, backend, MakeUpgradeOperations(version, context));
        // Follows the step's own operations, since the version may only be raised once its work is
        // done.
        lines << MakeSetDBVersionSQL(version);
    }
    lines << QStringLiteral("-- support indexes, on every open");
    AppendOperations(lines, backend, MakeSupportIndexOperations(context));
    return lines.join(QLatin1Char('\n')) + QLatin1Char('\n');
}

// QV_WRITE_GOLDEN_DIR=<folder> writes the texts produced there, for review
// before they replace a fixture.
void ExpectGolden(const QString &actual, const char *fixture)
{
    const QString outDir = qEnvironmentVariable("QV_WRITE_GOLDEN_DIR");
    // Written before the comparison, so the new text is available even when the test then fails.
    if (!outDir.isEmpty())
        QvTest::WriteFileBytes(outDir + QLatin1Char('/') + QString::fromLatin1(fixture), actual.toUtf8());
    const QString expected = QString::fromUtf8(QvTest::DataFixture(fixture));
    // A missing or empty fixture stops here with its name, instead of failing on the first line.
    ASSERT_FALSE(expected.isEmpty()) << fixture;
    const QStringList a = actual.split(QLatin1Char('\n'));
    const QStringList e = expected.split(QLatin1Char('\n'));
    // Runs to the longer list. value() gives an empty string past the end, so an added or lost
    // line of text shows as a difference and not as an access out of range. The first difference
    // ends the comparison.
    for (int i = 0; i < qMax(a.size(), e.size()); ++i) {
        ASSERT_EQ(a.value(i).toStdString(), e.value(i).toStdString())
            << fixture << " line " << (i + 1);
    }
}

} // namespace

TEST(SchemaTexts, SqlServerCreationAndUpgradeMatchTheGoldenText)
{
    TQKSQLMS backend(Profile(TQKSQLSettings::MSSqlServer));
    ExpectGolden(RenderAll(backend, Context(TQKSQLSettings::MSSqlServer)), "schema_mssql.sql");
}

TEST(SchemaTexts, SQLiteCreationAndUpgradeMatchTheGoldenText)
{
    TQKSQLite backend(Profile(TQKSQLSettings::SQLite));
    ExpectGolden(RenderAll(backend, Context(TQKSQLSettings::SQLite)), "schema_sqlite.sql");
}

TEST(SchemaTexts, SqlServerSwitchesConstraintsTableByTableOverEveryOwnTable)
{
    // The list also names Status, Diagnostics, LocationConfigs and DeviceLocations, which are gone
    // in version 14 but exist in older databases.
    EXPECT_EQ(TQKSQLMS::MakeConstraintSwitchSQL(false, SchemaConstraintTables()),
              (QStringList{
                  QStringLiteral("ALTER TABLE Devices NOCHECK CONSTRAINT ALL;"),
                  QStringLiteral("ALTER TABLE Status NOCHECK CONSTRAINT ALL;"),
                  QStringLiteral("ALTER TABLE Diagnostics NOCHECK CONSTRAINT ALL;"),
                  QStringLiteral("ALTER TABLE EventLog NOCHECK CONSTRAINT ALL;"),
                  QStringLiteral("ALTER TABLE DeviceLogs NOCHECK CONSTRAINT ALL;"),
                  QStringLiteral("ALTER TABLE DeviceImages NOCHECK CONSTRAINT ALL;"),
                  QStringLiteral("ALTER TABLE Info NOCHECK CONSTRAINT ALL;"),
                  QStringLiteral("ALTER TABLE Location NOCHECK CONSTRAINT ALL;"),
                  QStringLiteral("ALTER TABLE DeviceConfigs NOCHECK CONSTRAINT ALL;"),
                  QStringLiteral("ALTER TABLE EmailConfig NOCHECK CONSTRAINT ALL;"),
                  QStringLiteral("ALTER TABLE LocationConfigs NOCHECK CONSTRAINT ALL;"),
                  QStringLiteral("ALTER TABLE NotificationConfig NOCHECK CONSTRAINT ALL;"),
                  QStringLiteral("ALTER TABLE DeviceLocations NOCHECK CONSTRAINT ALL;"),
              }));
    // WITH CHECK makes SQL Server test the existing rows when a constraint is switched on again; a
    // plain CHECK CONSTRAINT would cover only later changes.
    for (const QString &statement : TQKSQLMS::MakeConstraintSwitchSQL(true, SchemaConstraintTables()))
        EXPECT_TRUE(statement.endsWith(QStringLiteral(" WITH CHECK CHECK CONSTRAINT ALL;")))
            << statement.toStdString();
}

TEST(SchemaTexts, ZoneIdThatCannotBeADefaultTravelsAsABoundValueInBothDialects)
{
    for (int dialect : {int(TQKSQLSettings::SQLite), int(TQKSQLSettings::MSSqlServer)}) {
        const QList<TSchemaOperation> operations =
            MakeUpgradeOperations(7, Context(dialect, "UTC+01:00"));
        ASSERT_FALSE(operations.isEmpty());
        const TSchemaOperation &last = operations.last();
        EXPECT_EQ(last.statement, QStringLiteral("UPDATE Location SET Timezone = ?;"));
        EXPECT_EQ(last.values, QVariantList{QStringLiteral("UTC+01:00")});
        // The column comes just before the update that fills it. The reverse order would name a
        // column that does not exist yet.
        const TSchemaOperation &timezone = operations.at(operations.size() - 2);
        EXPECT_EQ(timezone.column.GetName(), QStringLiteral("Timezone"));
        EXPECT_TRUE(timezone.column.GetDefaultValue().isEmpty());
    }
}
