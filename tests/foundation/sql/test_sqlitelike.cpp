// LikeAny against SQLite's own LIKE on a real database file, through the
// program's Qt connection: every pattern and pair of values of a table of
// awkward cases and of many generated ones must give what the OR (and the
// AND of NOT LIKE) of LIKE tests gives, NULL included; the connection's
// native handle is given out only while it is open.
#include "foundation/sql/sqlite.h"
#include "foundation/sql/sqlitelike.h"
#include "tests/foundation/sql/sqltestenv.h"

#include <QSqlQuery>
#include <QSqlError>
#include <QVariant>

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <memory>
#include <random>

using namespace Quorvel::Database;

namespace {

class LikeAnyFile : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_db = std::make_unique<TQKSQLite>(m_env.SQLiteProfile());
        ASSERT_TRUE(m_db->Open().IsOk());
        for (const char *s : {"CREATE TABLE P (p)", "CREATE TABLE V (v)"})
            ASSERT_TRUE(m_db->Exec(QString::fromLatin1(s)).IsOk());
    }

    // Stores the SQL expressions (literals) as patterns and as values.
    void Add(const char *table, const QStringList &expressions)
    {
        for (const QString &e : expressions) {
            const auto r = m_db->Exec(QStringLiteral("INSERT INTO %1 VALUES (%2)").arg(QLatin1String(table), e));
            ASSERT_TRUE(r.IsOk()) << e.toStdString() << " " << r.GetErrorText().toStdString();
        }
    }

    // Every pattern with every pair of values: the rows where LikeAny and
    // the LIKE tests disagree (none expected), and how many were compared.
    void ExpectSameAsLike()
    {
        QSqlQuery q = m_db->PrepareQuery(QStringLiteral(
            "SELECT quote(p), quote(a.v), quote(b.v), a.v LIKE p OR b.v LIKE p, LikeAny(p, a.v, b.v), "
            "a.v NOT LIKE p AND b.v NOT LIKE p, NOT LikeAny(p, a.v, b.v), a.v LIKE p, LikeAny(p, a.v) "
            "FROM P, V a, V b"));
        ASSERT_TRUE(q.exec()) << q.lastError().text().toStdString();
        int compared = 0;
        int wrong = 0;
        while (q.next()) {
            ++compared;
            const bool same = q.value(3) == q.value(4) && q.value(3).isNull() == q.value(4).isNull() &&
                              q.value(5) == q.value(6) && q.value(5).isNull() == q.value(6).isNull() &&
                              q.value(7) == q.value(8) && q.value(7).isNull() == q.value(8).isNull();
            if (!same && ++wrong <= 10) {
                ADD_FAILURE() << "pattern " << q.value(0).toString().toStdString() << " values "
                              << q.value(1).toString().toStdString() << ", " << q.value(2).toString().toStdString()
                              << ": LIKE " << q.value(3).toString().toStdString() << " / "
                              << q.value(7).toString().toStdString() << ", LikeAny "
                              << q.value(4).toString().toStdString() << " / " << q.value(8).toString().toStdString();
            }
        }
        EXPECT_EQ(wrong, 0);
        EXPECT_GT(compared, 0);
    }

    TSqlTestEnv m_env;
    std::unique_ptr<TQKSQLite> m_db;
};

TEST_F(LikeAnyFile, AnswersAsLikeForAwkwardPatternsAndValues)
{
    // Plain words, LIKE's wildcards, quotes, case, non-ASCII letters whose
    // case LIKE does not fold, broken UTF-8 (a lone lead byte, a stray
    // continuation byte, an overlong form, a surrogate), a NUL inside the
    // text, numbers, blobs and NULL.
    Add("P", {"'%jamie%'", "'%JAMIE%'", "'%Jam_e%'", "'%Bro%n%'", "'%%%'", "'%'", "''", "'_'", "'%_'",
              "'%O''B%'", "'%''Ar%'", "'%mül%'", "'%MÜL%'", "'%élo%'", "'Élodie'", "'%é_%'", "'%_é%'",
              "'%0.05%'", "'%5'", "'%1%'", "'%' || CAST(x'c3' AS TEXT) || '%'", "'%' || CAST(x'80' AS TEXT) || '%'",
              "'%' || CAST(x'efbfbd' AS TEXT) || '%'", "'a_c'", "'a%c'", "'%a%b%c%'", "'%_%_%_%_%'", "'%x%'",
              "NULL", "x'6a616d6965'", "17"});
    Add("V", {"'Jamie'", "'jamie brown'", "'JAMIE'", "'Jam e'", "'Brown'", "'Bro'", "''", "'O''Brien, Sr.'",
              "'d''Arcy'", "'Müller'", "'MÜLLER'", "'Élodie'", "'élodie'", "'éé'", "'a'", "'abc'", "'aXc'",
              "'a%c'", "'a_c'", "'Test Successful'", "CAST(x'c3' AS TEXT)", "CAST(x'4a61c3' AS TEXT)",
              "CAST(x'80' AS TEXT)", "CAST(x'c080' AS TEXT)", "CAST(x'eda080' AS TEXT)", "CAST(x'efbfbd' AS TEXT)",
              "CAST(x'6a616d0069' AS TEXT)", "CAST(x'6a616d69650078' AS TEXT)", "0.05", "5", "17", "x'6a616d6965'",
              "NULL"});
    ExpectSameAsLike();
}

TEST_F(LikeAnyFile, AnswersAsLikeForGeneratedPatternsAndValues)
{
    // Short texts from a few pieces that the matcher treats differently.
    const QStringList pieces{"'a'", "'A'", "'b'", "'%'", "'_'", "'é'", "'É'", "CAST(x'c3' AS TEXT)",
                             "CAST(x'80' AS TEXT)", "' '"};
    std::mt19937 random(30);
    const auto make = [&](int most) {
        QStringList parts;
        const int n = int(random() % unsigned(most + 1));
        for (int i = 0; i < n; ++i)
            parts << pieces[int(random() % unsigned(pieces.size()))];
        return parts.isEmpty() ? QStringLiteral("''") : parts.join(QStringLiteral(" || "));
    };
    QStringList patterns, values;
    for (int i = 0; i < 60; ++i)
        patterns << make(5);
    for (int i = 0; i < 25; ++i)
        values << make(6);
    Add("P", patterns);
    Add("V", values);
    ExpectSameAsLike();
}

TEST_F(LikeAnyFile, APatternOverTheConnectionsLimitFailsAsLikeDoes)
{
    sqlite3 *handle = m_db->GetNativeHandle();
    ASSERT_NE(handle, nullptr);
    sqlite3_limit(handle, SQLITE_LIMIT_LIKE_PATTERN_LENGTH, 10);
    for (const char *statement : {"SELECT 'a' LIKE '%abcdefghij%'", "SELECT LikeAny('%abcdefghij%', 'a', 'b')"}) {
        const auto r = m_db->ExecFirst(QString::fromLatin1(statement));
        EXPECT_FALSE(r.IsOk()) << statement;
        EXPECT_TRUE(r.GetErrorText().contains(QStringLiteral("pattern too complex"))) << r.GetErrorText().toStdString();
    }
    EXPECT_EQ(m_db->ExecFirst(QStringLiteral("SELECT LikeAny('%abcdefgh%', 'xabcdefghx')")).GetRecord().value(0).toInt(), 1);
}

TEST_F(LikeAnyFile, TheNativeHandleIsTheOpenConnectionsOwn)
{
    sqlite3 *handle = m_db->GetNativeHandle();
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(QString::fromUtf8(sqlite3_db_filename(handle, "main")), m_env.Path(QStringLiteral("qvs.db")));
    // A row written through Qt is read through the handle.
    ASSERT_TRUE(m_db->Exec(QStringLiteral("INSERT INTO V VALUES ('through Qt')")).IsOk());
    sqlite3_stmt *statement = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(handle, "SELECT v FROM V", -1, &statement, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char *>(sqlite3_column_text(statement, 0)), "through Qt");
    sqlite3_finalize(statement);
    m_db->Close();
    EXPECT_EQ(m_db->GetNativeHandle(), nullptr);
}

TEST(SQLiteLikeMatch, TakesUnderscoreAsOneUtf8Character)
{
    const struct
    {
        const char *pattern;
        const char *text;
        bool match;
    } cases[] = {
        {"_", "\xc3\xa9", true},       // é is one character
        {"__", "\xc3\xa9", false},
        {"%\xc3\xa9", "xx\xc3\xa9", true},
        {"\xc3\x89", "\xc3\xa9", false}, // É is not é: no case folding beyond ASCII
        {"ABC", "abc", true},
        {"a%", "", false},
        {"%", "", true},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(SQLiteLike_Match(reinterpret_cast<const unsigned char *>(c.pattern),
                                   reinterpret_cast<const unsigned char *>(c.text)),
                  c.match)
            << c.pattern << " / " << c.text;
    }
}

} // namespace
