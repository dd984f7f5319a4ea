// The web query builder: the client's filter and sort items become SQL made
// only of the endpoint's own expressions, with every value bound.
#include <gtest/gtest.h>

#include "web/webquery.h"

namespace {

using namespace Quorvel::Server;

// Each entry gives the name a client may use, the SQL expression it stands for, and whether the
// value compares as a number; only result sets that flag, so its comparisons and sorts come out
// inside a CAST to REAL. Order matters to one test below, which reaches type by its position,
// index 2.
const TWebQueryFields kFields{
    {"date", "DeviceLogs.date", false},
    {"time", "DeviceLogs.time", false},
    {"type", "DeviceLogs.type", false},
    {"result", "DeviceLogs.result", true},
    {"locationName", "L.Name", false},
};

// Keeps the pairs in the given order and keeps repeated keys. Both matter, because the builder
// reads the items as a sequence of tokens, where "(" and "and" may occur many times.
TWebQueryItems Items(std::initializer_list<std::pair<const char *, const char *>> list)
{
    TWebQueryItems items;
    for (const auto &p : list)
        items << qMakePair(QString::fromUtf8(p.first), QString::fromUtf8(p.second));
    return items;
}

TEST(WebQuery, BuildsTheClientsFilterAndSortFromFixedExpressions)
{
    // A condition travels as one value of three comma-separated parts: field, operator, operand.
    // "type,NOT LIKE,%multi%" gives the expression for type, the operator and one placeholder,
    // while %multi% goes to the bound values.
    const TWebQueryResult filter = BuildWebQuerySql(
        Items({{"(", "type,NOT LIKE,%multi%"}, {")", ""}, {"and", ""}, {"(", "date,>=,2020-01-01"}, {")", ""}}),
        kWebQueryFilterMask, kFields);
    ASSERT_TRUE(filter.ok) << filter.error.toStdString();
    // The text starts and ends with a space, so a caller can append it to a statement without
    // adding separators.
    EXPECT_EQ(filter.sql, " ( DeviceLogs.type NOT LIKE ? ) AND ( DeviceLogs.date >= ? ) ");
    EXPECT_EQ(filter.bindValues, (QList<QVariant>{"%multi%", "2020-01-01"}));
    EXPECT_TRUE(filter.error.isEmpty());

    // orderand continues the list that orderby opens, and one item may carry several terms: "time
    // desc, result" adds two. The direction comes out in upper case, and a term without one gets
    // no keyword.
    const TWebQueryResult sort =
        BuildWebQuerySql(Items({{"orderby", "date DESC"}, {"orderand", "time desc, result"}}), kWebQuerySortMask, kFields);
    ASSERT_TRUE(sort.ok) << sort.error.toStdString();
    EXPECT_EQ(sort.sql, " ORDER BY DeviceLogs.date DESC, DeviceLogs.time DESC, CAST(DeviceLogs.result AS REAL) ");
    EXPECT_TRUE(sort.bindValues.isEmpty());

    // No items is a success with empty SQL, so a caller must look at ok, not at the text, to tell
    // "nothing asked for" from a refusal.
    const TWebQueryResult none = BuildWebQuerySql({}, kWebQueryFilterMask, kFields);
    EXPECT_TRUE(none.ok);
    EXPECT_TRUE(none.sql.isEmpty());
}

TEST(WebQuery, KeysAndOperatorsIgnoreLetterCaseAndNamesMapToTheirExpression)
{
    // A joining word can carry its own condition, as "OR" does here, so one pair of parentheses
    // holds two tests. The field, operator and joining word are each written in a different case
    // from the one expected in the output.
    const TWebQueryResult r =
        BuildWebQuerySql(Items({{"(", "LocationName,like,%North%"}, {"OR", "type,=,Manual Test"}, {")", ""}}),
                         kWebQueryFilterMask, kFields);
    ASSERT_TRUE(r.ok) << r.error.toStdString();
    EXPECT_EQ(r.sql, " ( L.Name LIKE ? OR DeviceLogs.type = ? ) ");
}

TEST(WebQuery, ResultComparesAsANumberInEveryUnit)
{
    // As text "100" sorts before "80"; as numbers it is over the limit.
    const TWebQueryResult r = BuildWebQuerySql(Items({{"(", "result,>=,80"}, {")", ""}}), kWebQueryFilterMask, kFields);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.sql, " ( CAST(DeviceLogs.result AS REAL) >= ? ) ");
    ASSERT_EQ(r.bindValues.size(), 1);
    EXPECT_EQ(r.bindValues[0].userType(), QMetaType::Double);
    EXPECT_DOUBLE_EQ(r.bindValues[0].toDouble(), 80.0);

    // An operand that is not a number is refused while the SQL is built, instead of being bound as
    // text and compared with a REAL.
    const TWebQueryResult text = BuildWebQuerySql(Items({{"(", "result,>=,eighty"}, {")", ""}}), kWebQueryFilterMask, kFields);
    EXPECT_FALSE(text.ok);
    EXPECT_EQ(text.error, "result must be compared with a number");
    // LIKE on the result still searches its text.
    const TWebQueryResult like = BuildWebQuerySql(Items({{"(", "result,LIKE,%0.0%"}, {")", ""}}), kWebQueryFilterMask, kFields);
    // %0.0% is no number, yet it passes: LIKE takes neither the cast nor the numeric check.
    EXPECT_EQ(like.sql, " ( DeviceLogs.result LIKE ? ) ");
}

TEST(WebQuery, RefusesWithTheMessagesClientsSee)
{
    // Each case pairs items with the command mask and the exact error text. Command names are
    // reported in lower case (LIMITX becomes limitx), while sort terms are quoted as typed.
    // Several conditions are left unclosed on purpose: their parameter or character error is the
    // one reported, not the missing parenthesis.
    const struct
    {
        TWebQueryItems items;
        // The mask decides which commands a section accepts: orderby passes under the sort mask
        // and is refused under the filter mask, and "and" the other way round.
        int mask;
        const char *error;
    } cases[] = {
        {Items({{"LIMITX", "1"}}), kWebQueryFilterMask, "Unknown SQL Command: limitx"},
        {Items({{"lim=it", "1"}}), kWebQueryFilterMask, "SQL Command lim=it contained an illegal character"},
        {Items({{"fields", ","}}), kWebQueryFilterMask, "SQL Command fields not allowed in this query"},
        {Items({{"(", "type,LIKE"}}), kWebQueryFilterMask, "( command doesn't contain enough parameters"},
        {Items({{"and", "a,b,c,d"}}), kWebQueryFilterMask, "and command doesn't contain enough parameters"},
        {Items({{"orderby", ""}}), kWebQuerySortMask, "orderby command doesn't contain enough parameters"},
        {Items({{"orderby", "date"}}), kWebQueryFilterMask, "SQL Command orderby not allowed in this query"},
        {Items({{"and", ""}}), kWebQuerySortMask, "SQL Command and not allowed in this query"},
        {Items({{"(", "ty pe,=,x"}}), kWebQueryFilterMask, "( command contained an illegal character"},
        {Items({{"(", "type',=,x"}}), kWebQueryFilterMask, "( command contained an illegal character"},
        {Items({{"(", "type,==,x"}}), kWebQueryFilterMask, "( command contained an illegal character"},
        {Items({{"(", "type,=,a/b"}}), kWebQueryFilterMask, "( command contained an illegal character"},
        {Items({{"(", "type,GLOB,x"}}), kWebQueryFilterMask, "( command contained an illegal character"},
        {Items({{"orderby", "date; x"}}), kWebQuerySortMask, "date; x contained an illegal character"},
        {Items({{"orderby", "date DOWN"}}), kWebQuerySortMask, "date DOWN contained an illegal character"},
        {Items({{"orderand", "date"}}), kWebQuerySortMask, "orderand command out of order"},
        {Items({{"(", "serial,=,1"}, {")", ""}}), kWebQueryFilterMask, "Unknown field: serial"},
        {Items({{"orderby", "sqlite_master"}}), kWebQuerySortMask, "Unknown field: sqlite_master"},
    };
    for (const auto &c : cases) {
        const TWebQueryResult r = BuildWebQuerySql(c.items, c.mask, kFields);
        EXPECT_FALSE(r.ok) << c.error;
        EXPECT_EQ(r.error.toStdString(), c.error);
        // A refusal leaves no partial SQL or bound values behind, even when the error comes late
        // in the items.
        EXPECT_TRUE(r.sql.isEmpty());
        EXPECT_TRUE(r.bindValues.isEmpty());
    }
}

TEST(WebQuery, ClientChosenSqlIsRefusedBeforeAnyStatement)
{
    const TWebQueryItems attacks[] = {
        // A UNION over the schema table through the field list.
        Items({{"fields", "1"}, {"fields", "UNION"}, {"fields", "SELECT"}, {"fields", "name,sql,type,tbl_name"},
               {"fields", "FROM"}, {"fields", "sqlite_master"}}),
        // A gigabyte allocation per request.
        Items({{"fields", "randomblob"}, {"(", ""}, {"fields", "1000000000"}, {")", ""}}),
        // Comma joins.
        Items({{"from", "Devices"}, {"fields", "x"}}),
        Items({{"select", ""}}),
        // Unbalanced parentheses and keyword chaining.
        Items({{"(", "type,=,a"}}),
        Items({{"(", "type,=,a"}, {")", ""}, {")", ""}}),
        Items({{"and", "type,=,a"}}),
        Items({{"(", "type,=,a"}, {"and", ""}, {"and", ""}, {"(", "date,=,b"}, {")", ""}, {")", ""}}),
        Items({{"(", "type,=,a"}, {"(", "date,=,b"}, {")", ""}, {")", ""}}),
        Items({{"(", ""}, {")", ""}}),
    };
    for (const TWebQueryItems &items : attacks) {
        // The mask admits the fields, from and select commands besides the filter ones, so these
        // lists must be refused even where a caller allows those commands.
        const TWebQueryResult r = BuildWebQuerySql(items, kWebQueryFilterMask | kWebQueryFields | kWebQueryFrom |
                                                              kWebQuerySelect, kFields);
        EXPECT_FALSE(r.ok) << items.first().first.toStdString() << " " << items.first().second.toStdString();
        EXPECT_FALSE(r.error.isEmpty());
    }
    // Quotes and SQL words in a value are only ever bound.
    const TWebQueryResult bound =
        BuildWebQuerySql(Items({{"(", "type,=,x' OR '1'='1"}, {")", ""}}), kWebQueryFilterMask, kFields);
    EXPECT_FALSE(bound.ok); // '=' is refused in values
    // A quote and "--" pass the character check, so this value is accepted. It changes nothing in
    // the SQL, which holds only a placeholder, and reaches the bound values unaltered.
    const TWebQueryResult quoted =
        BuildWebQuerySql(Items({{"(", "type,=,x' OR 1 --"}, {")", ""}}), kWebQueryFilterMask, kFields);
    ASSERT_TRUE(quoted.ok);
    EXPECT_EQ(quoted.sql, " ( DeviceLogs.type = ? ) ");
    EXPECT_EQ(quoted.bindValues, QList<QVariant>{"x' OR 1 --"});
}

TEST(WebQuery, ASearchFieldTestsEachOfItsColumnsWithTheSameWord)
{
    TWebQueryFields fields = kFields;
    // A search field has no expression of its own, only a list of columns to test.
    fields << TWebQueryField{"text", QString(), false, {"L.Name", "DeviceLogs.lastName"}};
    const TWebQueryResult any =
        BuildWebQuerySql(Items({{"where", "text,like,%Brown%"}, {"and", "text,NOT LIKE,%x%"}}), kWebQueryFilterMask, fields);
    ASSERT_TRUE(any.ok) << any.error.toStdString();
    // LIKE joins the columns with OR, NOT LIKE with AND: a row lacks the word only if every column
    // lacks it. With OR, a row holding the word in just one of the columns would still pass NOT
    // LIKE.
    EXPECT_EQ(any.sql, " (L.Name LIKE ? OR DeviceLogs.lastName LIKE ?) AND (L.Name NOT LIKE ? AND DeviceLogs.lastName NOT "
                       "LIKE ?) ");
    // One value is bound per placeholder, so two columns and two words give four values.
    EXPECT_EQ(any.bindValues, (QList<QVariant>{"%Brown%", "%Brown%", "%x%", "%x%"}));

    EXPECT_EQ(BuildWebQuerySql(Items({{"where", "text,=,Brown"}}), kWebQueryFilterMask, fields).error,
              "text can only be compared with LIKE or NOT LIKE");
    // Without a single expression there is nothing to sort by, so the field counts as unknown in
    // the sort section although the filter accepts it.
    EXPECT_EQ(BuildWebQuerySql(Items({{"orderby", "text DESC"}}), kWebQuerySortMask, fields).error,
              "Unknown field: text");
}

TEST(WebQuery, ASearchFieldWithAFunctionTestsItsPlainColumnsInOneCallAfterTheOthers)
{
    TWebQueryFields fields = kFields;
    // An entry containing %1 is a whole test, with the operator put in place of %1. Such an entry
    // cannot be passed to the function as a column, so it keeps its own placeholder.
    TWebQueryField text{"text", QString(), false,
                        {"DeviceLogs.type", "DeviceLogs.DevicesID IN (SELECT DevicesID FROM C WHERE Name %1 ?)",
                         "DeviceLogs.lastName"}};
    text.likeAnyFunction = "LikeAny";
    fields << text;
    const TWebQueryResult any = BuildWebQuerySql(
        Items({{"where", "text,like,%Brown%"}, {"and", "date,>=,2024"}, {"and", "text,NOT LIKE,%x%"}}),
        kWebQueryFilterMask, fields);
    ASSERT_TRUE(any.ok) << any.error.toStdString();
    // The subquery comes first although type is listed before it; the plain columns follow as
    // arguments of one LikeAny call. Under NOT LIKE the operator goes into the subquery and the
    // call gets NOT in front.
    EXPECT_EQ(any.sql, " (DeviceLogs.DevicesID IN (SELECT DevicesID FROM C WHERE Name LIKE ?) OR LikeAny(?, "
                       "DeviceLogs.type, DeviceLogs.lastName)) AND DeviceLogs.date >= ? AND (DeviceLogs.DevicesID IN "
                       "(SELECT DevicesID FROM C WHERE Name NOT LIKE ?) AND NOT LikeAny(?, DeviceLogs.type, "
                       "DeviceLogs.lastName)) ");
    // Each word is bound twice, once for the subquery and once for the call, not once for each of
    // the three columns. The date sits between the words because values must follow the order of
    // the placeholders.
    EXPECT_EQ(any.bindValues, (QList<QVariant>{"%Brown%", "%Brown%", "2024", "%x%", "%x%"}));
}

TEST(WebQuery, ASearchWordWithKnownValuesComparesThemAndKeepsItsOtherTests)
{
    const QString names = "DeviceLogs.DevicesID IN (SELECT DevicesID FROM C WHERE Name %1 ?)";
    TWebQueryField text{"text", QString(), false, {names, "DeviceLogs.type", "DeviceLogs.firstName", "DeviceLogs.lastName"}};
    text.likeAnyFunction = "LikeAny";
    TWebQueryFields fields = kFields;
    fields << text;
    // Parsing and rendering are separate steps here, so the known values can be filled in between
    // them.
    TWebQueryParse parse = ParseWebQuery(
        Items({{"where", "text,LIKE,%am%"}, {"and", "text,NOT LIKE,%x%"}, {"and", "text,LIKE,%zz%"}}),
        kWebQueryFilterMask, fields);
    ASSERT_TRUE(parse.ok) << parse.error.toStdString();
    // First word: no name holds it, two first names and no type do, the last
    // name keeps its test. The word under NOT LIKE keeps all its tests; the
    // last word is held by no column.
    parse.filter[0].field.matched = {{names, {}}, {"DeviceLogs.type", {}},
                                     {"DeviceLogs.firstName", {"Jamie", "Sam"}, true}};
    // The three conditions are at 0, 2 and 4, with the joining words between them. The second
    // condition gets the same known values as the first to show that NOT LIKE does not use them.
    parse.filter[2].field.matched = parse.filter[0].field.matched;
    // All four columns have an empty list, so no row can match. The condition becomes (0) and
    // binds nothing, not even %zz%.
    parse.filter[4].field.matched = {{names, {}}, {"DeviceLogs.type", {}}, {"DeviceLogs.firstName", {}},
                                     {"DeviceLogs.lastName", {}}};
    const struct
    {
        bool matchedIndexes;
        // In SQLite a unary plus before a column keeps that term from using an index; the option
        // drops the plus.
        const char *firstNames;
    } cases[] = {{false, "+DeviceLogs.firstName IN (?, ?)"}, {true, "DeviceLogs.firstName IN (?, ?)"}};
    for (const auto &c : cases) {
        TWebQueryOptions options;
        options.matchedIndexes = c.matchedIndexes;
        // The same parse is rendered once per case, so rendering must leave it unchanged.
        const TWebQueryResult rendered = RenderWebQuery(parse, options);
        ASSERT_TRUE(rendered.ok) << rendered.error.toStdString();
        EXPECT_EQ(rendered.sql, QString(" (") + c.firstNames +
                                    " OR LikeAny(?, DeviceLogs.lastName)) AND (DeviceLogs.DevicesID IN (SELECT "
                                    "DevicesID FROM C WHERE Name NOT LIKE ?) AND NOT LikeAny(?, DeviceLogs.type, "
                                    "DeviceLogs.firstName, DeviceLogs.lastName)) AND (0) ");
        // The first word binds its two known names, then %am% once for the last name, the only
        // column still tested by pattern.
        EXPECT_EQ(rendered.bindValues, (QList<QVariant>{"Jamie", "Sam", "%am%", "%x%", "%x%"}));
    }
}

TEST(WebQuery, AFieldWithAValueListIsTestedPerDistinctValueOnlyWhenAsked)
{
    TWebQueryFields fields = kFields;
    fields[2].valueList = "TypeMatch"; // type
    const TWebQueryItems items =
        Items({{"where", "type,NOT LIKE,%multi%"}, {"and", "result,>=,0.08"}, {"or", "type,=,Calibration"}});
    // Naming a value list changes nothing by itself; the plain form comes out until the options
    // ask for lists.
    const TWebQueryResult plain = BuildWebQuerySql(items, kWebQueryFilterMask, fields);
    EXPECT_EQ(plain.sql, " DeviceLogs.type NOT LIKE ? AND CAST(DeviceLogs.result AS REAL) >= ? OR DeviceLogs.type = ? ");
    EXPECT_TRUE(plain.valueTests.isEmpty());
    TWebQueryOptions options;
    options.valueLists = true;
    const TWebQueryResult listed = BuildWebQuerySql(items, kWebQueryFilterMask, fields, options);
    // Only conditions on the listed field take a number, so the result test between them does not
    // use up m2.
    EXPECT_EQ(listed.sql, " TypeMatch.m1 = 1 AND CAST(DeviceLogs.result AS REAL) >= ? OR TypeMatch.m2 = 1 ");
    EXPECT_EQ(listed.bindValues, QList<QVariant>{0.08});
    // The tests are written against a column called value, one output column each, and their
    // operands are kept apart from those of the main statement.
    EXPECT_EQ(listed.valueTests, (QStringList{"CASE WHEN value NOT LIKE ? THEN 1 ELSE 0 END AS m1",
                                              "CASE WHEN value = ? THEN 1 ELSE 0 END AS m2"}));
    EXPECT_EQ(listed.valueTestValues, (QList<QVariant>{"%multi%", "Calibration"}));
    // Only the value tests: every other condition is unknown and binds
    // nothing, so a value is ruled out only where no row can match.
    options.valueListOnly = true;
    const TWebQueryResult only = BuildWebQuerySql(items, kWebQueryFilterMask, fields, options);
    // NULL keeps the logic right: a type with m1 = 0 and m2 = 0 gives 0 AND NULL OR 0, which is
    // false, so it is ruled out. With m1 = 1 the outcome is NULL, still open, because the result
    // test could go either way.
    EXPECT_EQ(only.sql, " TypeMatch.m1 = 1 AND NULL OR TypeMatch.m2 = 1 ");
    EXPECT_TRUE(only.bindValues.isEmpty());
    EXPECT_EQ(only.valueTestValues, listed.valueTestValues);
    // The same refusals as the full form.
    EXPECT_EQ(BuildWebQuerySql(Items({{"where", "result,>=,abc"}}), kWebQueryFilterMask, fields, options).error,
              "result must be compared with a number");
}

TEST(WebQuery, SectionsHaveACapOnItems)
{
    TWebQueryItems many;
    // One item over the cap. A run of bare "and" items would be refused anyway, so the message is
    // checked to show that the count was the reason.
    for (int i = 0; i < kWebQueryMaxItems + 1; ++i)
        many << qMakePair(QStringLiteral("and"), QString());
    const TWebQueryResult r = BuildWebQuerySql(many, kWebQueryFilterMask, kFields);
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.error.startsWith("Too many query items"));
}

TEST(WebQuery, SectionsAreCutBetweenTheirMarkers)
{
    const TWebQueryItems items =
        Items({{"limit", "5"}, {"QWHERESTART", ""}, {"(", "a"}, {")", ""}, {"qWhereEnd", ""}, {"x", ""}});
    // Markers match in any letter case and are left out of the result, as are the items before the
    // start and after the end.
    EXPECT_EQ(GetQueryItemsBetween(items, "qWhereStart", "qWhereEnd"), Items({{"(", "a"}, {")", ""}}));
    EXPECT_TRUE(GetQueryItemsBetween(items, "qOrderByStart", "qOrderByEnd").isEmpty());
    // A missing end marker is no error: the section runs to the last item. A missing start marker
    // gives an empty section.
    EXPECT_EQ(GetQueryItemsBetween(Items({{"qOrderByStart", ""}, {"orderby", "date"}}), "qOrderByStart", "qOrderByEnd"),
              Items({{"orderby", "date"}}));
}

TEST(WebQuery, IdentifierCheckRefusesTheListedCharacters)
{
    for (const char *bad : {"a=b", "a>b", "a<b", "a!", "a@b", "a\\b", "a/b", "[a]", "{a}", "a,b", "a?"})
        EXPECT_FALSE(IsValidSqlIdentifier(QString::fromUtf8(bad))) << bad;
    // Empty text, spaces, quotes and dashes pass, so this check alone does not make a usable field
    // name: the builder refuses "ty pe" and "type'" by a stricter rule.
    for (const char *good : {"", "abc", "a b", "%multi%", "2020-01-01", "x' --"})
        EXPECT_TRUE(IsValidSqlIdentifier(QString::fromUtf8(good))) << good;
}

} // namespace
