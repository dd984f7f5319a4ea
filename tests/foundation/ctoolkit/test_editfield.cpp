// Front-panel edit field: the stepping table, range validation, moving over
// fixed characters and editing.
#include "foundation/ctoolkit/editfield.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Chooses the init call for a row: a number edited digit by digit, the same in hex, a number
// stepped as a whole, or free text.
enum eKind { eDigits, eHexDigits, eWhole, eText };

// One step on one field. max stands before min, in the order the init calls take them. Where
// expectedResult is false, the rows expect the text unchanged.
struct TStepCase {
    const char *name;
    eKind kind;
    const char *text;
    int32_t max;
    int32_t min;
    bool clamp;
    uint8_t position;
    int direction;
    bool expectedResult;
    const char *expectedText;
};

class EditFieldStep : public ::testing::TestWithParam<TStepCase> {};

TEST_P(EditFieldStep, StepsAsTheTableSays)
{
    const TStepCase &c = GetParam();
    TQK_EditField field;
    // The last two arguments of InitNumber select whole-number stepping and hex digits. Text
    // fields get no limits, so max and min are unused for them.
    switch (c.kind) {
    case eDigits: EditField_InitNumber(&field, c.text, c.max, c.min, false, false); break;
    case eHexDigits: EditField_InitNumber(&field, c.text, c.max, c.min, false, true); break;
    case eWhole: EditField_InitNumber(&field, c.text, c.max, c.min, true, false); break;
    case eText: EditField_Init(&field, c.text, nullptr); break;
    }
    // Flags and position are set after the init call, because that call sets both itself and would
    // undo them.
    if (c.clamp)
        field.flags |= TQK_EDITFIELD_CLAMP;
    field.position = c.position;

    const bool result = c.direction == TQK_EDITFIELD_UP ? EditField_Increment(&field) : EditField_Decrement(&field);
    EXPECT_EQ(result, c.expectedResult);
    EXPECT_STREQ(field.text, c.expectedText);
}

constexpr int UP = TQK_EDITFIELD_UP;
constexpr int DOWN = TQK_EDITFIELD_DOWN;

// Row names become part of the test names, so they must be unique and use only letters and digits.
// Two traces: "19" with max 25, stepped up at position 0, tries 29 to 99, all too large, and
// settles on "09". "50" with max 55 and clamping would become 60 and takes the limit "55" instead.
INSTANTIATE_TEST_SUITE_P(
    Table, EditFieldStep,
    ::testing::Values(
        // Decimal digits
        TStepCase { "DigitUp", eDigits, "05", 99, 0, false, 1, UP, true, "06" },
        TStepCase { "DigitUpWrapsNineToZero", eDigits, "09", 99, 0, false, 1, UP, true, "00" },
        TStepCase { "DigitUpClampRefusesTheWrap", eDigits, "09", 99, 0, true, 1, UP, false, "09" },
        TStepCase { "DigitDown", eDigits, "07", 99, 0, false, 1, DOWN, true, "06" },
        TStepCase { "DigitDownWrapsZeroToNine", eDigits, "00", 99, 0, false, 1, DOWN, true, "09" },
        TStepCase { "DigitDownClampRefusesTheWrap", eDigits, "00", 99, 0, true, 1, DOWN, false, "00" },
        // The validator is asked after each change; refused digits are passed over.
        TStepCase { "DigitUpSkipsOutOfRangeDigits", eDigits, "12", 12, 0, false, 1, UP, true, "10" },
        TStepCase { "DigitUpTensSkipsToZero", eDigits, "19", 25, 0, false, 0, UP, true, "09" },
        TStepCase { "DigitDownSkipsOutOfRangeDigits", eDigits, "20", 29, 15, false, 1, DOWN, true, "29" },
        TStepCase { "DigitFullTurnRefuses", eDigits, "5", 5, 5, false, 0, UP, false, "5" },
        // Clamp with the range validator: the crossed limit replaces the text.
        TStepCase { "DigitUpClampedToMax", eDigits, "50", 55, 0, true, 0, UP, true, "55" },
        TStepCase { "DigitDownClampedToMin", eDigits, "110", 999, 105, true, 1, DOWN, true, "105" },
        // Hex digits
        TStepCase { "HexUpNineToA", eHexDigits, "09", 0xFF, 0, false, 1, UP, true, "0A" },
        TStepCase { "HexUpFWrapsToZero", eHexDigits, "0F", 0xFF, 0, false, 1, UP, true, "00" },
        TStepCase { "HexUpFClampRefuses", eHexDigits, "0F", 0xFF, 0, true, 1, UP, false, "0F" },
        TStepCase { "HexDownAToNine", eHexDigits, "0A", 0xFF, 0, false, 1, DOWN, true, "09" },
        TStepCase { "HexDownZeroWrapsToF", eHexDigits, "00", 0xFF, 0, false, 1, DOWN, true, "0F" },
        // Hex limits compare unsigned: max -1 is 0xFFFFFFFF.
        TStepCase { "HexLimitsAreUnsigned", eHexDigits, "FFFFFFFE", -1, 0, false, 7, UP, true, "FFFFFFFF" },
        TStepCase { "HexClampWritesLimitWithSameDigitCount", eHexDigits, "1F0", 0x1FF, 0, true, 0, UP, true, "1FF" },
        // Whole numbers
        TStepCase { "WholeUp", eWhole, "41", 42, 0, false, 0, UP, true, "42" },
        TStepCase { "WholeUpRefusedAboveMax", eWhole, "42", 42, 0, false, 0, UP, false, "42" },
        TStepCase { "WholeUpGrowsTheText", eWhole, "9", 100, 0, false, 0, UP, true, "10" },
        TStepCase { "WholeDownBelowZero", eWhole, "0", 10, -3, false, 0, DOWN, true, "-1" },
        TStepCase { "WholeDownRefusedBelowMin", eWhole, "-3", 10, -3, false, 1, DOWN, false, "-3" },
        TStepCase { "WholeUpAtInt32MaxRefused", eWhole, "2147483647", INT32_MAX, 0, false, 0, UP, false, "2147483647" },
        // Text characters: up wraps '}' to ' ', down maps anything below '!' to '}'.
        TStepCase { "TextUp", eText, "a", 0, 0, false, 0, UP, true, "b" },
        TStepCase { "TextUpAfterBraceIsBlank", eText, "x}", 0, 0, false, 1, UP, true, "x " },
        TStepCase { "TextUpTildeIsBlank", eText, "~", 0, 0, false, 0, UP, true, " " },
        TStepCase { "TextDown", eText, "b", 0, 0, false, 0, DOWN, true, "a" },
        TStepCase { "TextDownExclamationIsBrace", eText, "!", 0, 0, false, 0, DOWN, true, "}" },
        TStepCase { "TextDownBlankIsBrace", eText, " ", 0, 0, false, 0, DOWN, true, "}" },
        TStepCase { "TextEmptyRefuses", eText, "", 0, 0, false, 0, UP, false, "" }),
    [](const ::testing::TestParamInfo<TStepCase> &info) { return std::string(info.param.name); });

// Called with the new character already in the text, it judges only the one at the current
// position. Returning true accepts the change.
bool RejectVowels(TQK_EditField *field, int)
{
    return std::string("aeiou").find(field->text[field->position]) == std::string::npos;
}

TEST(EditField, TextStepRefusedByTheValidatorKeepsTheOldTextAndCountsAsDone)
{
    TQK_EditField field;
    EditField_Init(&field, "d", nullptr);
    // Set after EditField_Init, which clears the validator.
    field.validator = RejectVowels;
    EXPECT_TRUE(EditField_Increment(&field));  // 'e' refused
    EXPECT_STREQ(field.text, "d");
    // The step starts from the restored 'd', not from the refused 'e', so it reaches 'c'.
    EXPECT_TRUE(EditField_Decrement(&field));
    EXPECT_STREQ(field.text, "c");
}

TEST(EditField, ValidateRangeClampsToTheCrossedLimitWithTheTextsWidth)
{
    TQK_EditField field;
    // The value 7 is below the minimum of 10. Without the clamp flag the check only refuses; with
    // it the text becomes the limit, padded to the old three characters.
    EditField_InitNumber(&field, "007", 200, 10, false, false);
    EXPECT_FALSE(EditField_ValidateRange(&field, UP));
    EXPECT_STREQ(field.text, "007");
    field.flags |= TQK_EDITFIELD_CLAMP;
    EXPECT_TRUE(EditField_ValidateRange(&field, UP));
    EXPECT_STREQ(field.text, "010");

    // The sign counts towards the width: "-50" has three characters, so the limit -9 is written as
    // "-09".
    EditField_InitNumber(&field, "-50", 9, -9, false, false);
    field.flags |= TQK_EDITFIELD_CLAMP;
    EXPECT_TRUE(EditField_ValidateRange(&field, DOWN));
    EXPECT_STREQ(field.text, "-09");

    EditField_InitNumber(&field, "1a", 99, 0, false, false);
    field.flags |= TQK_EDITFIELD_CLAMP;
    EXPECT_FALSE(EditField_ValidateRange(&field, UP));  // not a number: refused, never clamped
    EXPECT_STREQ(field.text, "1a");
}

TEST(EditField, InitFormsSetTextFlagsAndFirstEditablePosition)
{
    TQK_EditField field;
    // The position starts at 1 because the minus sign in front is not editable.
    EditField_InitDecimal(&field, -12, 100, -100);
    EXPECT_STREQ(field.text, "-12");
    EXPECT_EQ(field.position, 1);
    EXPECT_EQ(field.flags, TQK_EDITFIELD_NUMERIC | TQK_EDITFIELD_WHOLE_NUMBER);
    EXPECT_EQ(field.validator, EditField_ValidateRange);

    // Only the low byte is used, written with two digits. Unlike InitDecimal, this form edits
    // single digits, so the whole-number flag stays off.
    EditField_InitBcd2(&field, 0x0107, 99, 0);  // low byte 7
    EXPECT_STREQ(field.text, "07");
    EXPECT_EQ(field.flags, TQK_EDITFIELD_NUMERIC);

    // With no digit to stand on, the position ends on the last character, index 2.
    EditField_InitNumber(&field, "xyz", 9, 0, false, false);  // nothing editable
    EXPECT_EQ(field.position, 2);

    // The text holds 40 characters and longer input is cut. The field was numeric before, so the
    // zero flags and the null validator also show that nothing of the earlier setup remains.
    const std::string longText(50, 'q');
    EditField_Init(&field, longText.c_str(), "::");
    EXPECT_EQ(std::string(field.text), std::string(40, 'q'));
    EXPECT_EQ(field.flags, 0);
    EXPECT_EQ(field.validator, nullptr);
}

TEST(EditField, NextAndPrevSkipFixedCharacters)
{
    TQK_EditField field;
    // Positions 0, 1, 3 and 4 can be edited, and the ':' at 2 is passed over in both directions.
    // At either end a further move returns false and leaves the position alone.
    EditField_Init(&field, "12:34", ":");
    EXPECT_TRUE(EditField_AtStart(&field));
    EXPECT_TRUE(EditField_Next(&field));
    EXPECT_EQ(field.position, 1);
    EXPECT_TRUE(EditField_Next(&field));
    EXPECT_EQ(field.position, 3);
    EXPECT_TRUE(EditField_Next(&field));
    EXPECT_EQ(field.position, 4);
    EXPECT_TRUE(EditField_AtEnd(&field));
    EXPECT_FALSE(EditField_Next(&field));
    EXPECT_EQ(field.position, 4);

    EXPECT_TRUE(EditField_Prev(&field));
    EXPECT_EQ(field.position, 3);
    EXPECT_TRUE(EditField_Prev(&field));
    EXPECT_EQ(field.position, 1);
    EXPECT_TRUE(EditField_Prev(&field));
    EXPECT_EQ(field.position, 0);
    EXPECT_FALSE(EditField_Prev(&field));
    EXPECT_EQ(field.position, 0);

    EditField_Init(&field, ":1:", ":");
    field.position = 1;
    EXPECT_FALSE(EditField_Next(&field));  // nothing editable after: left on the last character
    EXPECT_EQ(field.position, 2);
    // Even from a fixed character, moving back finds the editable one before it.
    EXPECT_TRUE(EditField_Prev(&field));
    EXPECT_EQ(field.position, 1);
}

TEST(EditField, DeleteAndInsertKeepThePositionOnTheText)
{
    TQK_EditField field;
    EditField_Init(&field, "abc", nullptr);
    // The position is on the last character. Deleting it would leave the position behind the text,
    // so it moves back to 1. The return value is the new length.
    field.position = 2;
    EXPECT_EQ(EditField_DeleteChar(&field), 2u);
    EXPECT_STREQ(field.text, "ab");
    EXPECT_EQ(field.position, 1);
    EXPECT_EQ(EditField_DeleteChar(&field), 1u);
    EXPECT_EQ(EditField_DeleteChar(&field), 0u);
    EXPECT_STREQ(field.text, "");
    EXPECT_EQ(field.position, 0);
    EXPECT_TRUE(EditField_AtEnd(&field));
    EXPECT_EQ(EditField_DeleteChar(&field), 0u);

    // In an empty field the character goes to position 0. Otherwise it goes in behind the current
    // one and the position follows it: with the position on 'x' in "xy", inserting 'z' gives
    // "xzy".
    EXPECT_TRUE(EditField_InsertChar(&field, 'x'));
    EXPECT_STREQ(field.text, "x");
    EXPECT_EQ(field.position, 0);
    EXPECT_TRUE(EditField_InsertChar(&field, 'y'));
    EXPECT_STREQ(field.text, "xy");
    EXPECT_EQ(field.position, 1);
    field.position = 0;
    EXPECT_TRUE(EditField_InsertChar(&field, 'z'));
    EXPECT_STREQ(field.text, "xzy");
    EXPECT_EQ(field.position, 1);
    // A NUL would end the text at that point, so it is refused.
    EXPECT_FALSE(EditField_InsertChar(&field, '\0'));

    // At the full 40 characters an insert is refused and does not push out the last character.
    EditField_Init(&field, std::string(40, 'a').c_str(), nullptr);
    EXPECT_FALSE(EditField_InsertChar(&field, 'b'));
    EXPECT_EQ(std::string(field.text), std::string(40, 'a'));
}

// Regression: the embedded buffer pointed into the original after a struct copy.
TEST(EditField, ACopiedFieldEditsOnlyItsOwnText)
{
    TQK_EditField original;
    EditField_InitDecimal(&original, 5, 100, 0);
    // A plain struct copy has to be enough for an independent field. The step on the copy must
    // therefore work on the copy's own text and leave the original at "5".
    TQK_EditField copy = original;
    EXPECT_TRUE(EditField_Increment(&copy));
    EXPECT_STREQ(copy.text, "6");
    EXPECT_STREQ(original.text, "5");
}

} // namespace
