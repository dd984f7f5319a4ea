/* editfield - a front-panel edit field stepped with up and down keys.
 *
 * Stepping table:
 *   numeric, digit     up:   0..8 -> +1, 9 -> A (hex) or 0, A..E -> +1, F -> 0
 *                      down: 1..9 -> -1, 0 -> F (hex) or 9, A -> 9, B..F -> -1
 *                      With the clamp flag the wrap to 0 (up) or from 0
 *                      (down) refuses the step. The validator is asked after
 *                      each change; the first accepted digit ends the step, a
 *                      full turn back to the old digit refuses it.
 *   numeric, whole     up: value + 1, refused above max; down: value - 1,
 *                      refused below min (signed decimal).
 *   text               up: next character code, after '}' comes ' ';
 *                      down: previous code, anything below '!' becomes '}'.
 *                      A validator that refuses puts the old text back, and
 *                      the step still counts as done.
 */
#include "foundation/ctoolkit/editfield.h"

#include <stddef.h>
#include <string.h>

/* Counts 40 characters plus the NUL, 41 bytes. It is both the limit given to the string buffer and
   the size of the copies that the step functions save and restore, so each memcpy covers the whole
   text array and no more. */
#define TEXT_LIMIT (TQK_EDITFIELD_TEXT_MAX + 1)

/* Cuts a longer source after 40 characters and always ends the copy with a NUL; bytes behind that
   NUL keep their old content. */
static void CopyText(char *destination, const char *source)
{
    uint32_t n = 0;
    if (source != NULL) {
        while (n < TQK_EDITFIELD_TEXT_MAX && source[n] != '\0') {
            destination[n] = source[n];
            ++n;
        }
    }
    destination[n] = '\0';
}

/* The scan stops at 40 even when no NUL was found, so the result is a valid index for the
   terminator. */
static uint32_t Length(const TQK_EditField *field)
{
    uint32_t n = 0;
    while (n < TQK_EDITFIELD_TEXT_MAX && field->text[n] != '\0')
        ++n;
    return n;
}

/* Points the buffer at this field's own storage, cleared for a new text. */
static TQK_StrBuf *RewriteText(TQK_EditField *field)
{
    field->text[TQK_EDITFIELD_TEXT_MAX] = '\0';
    return StrBuf_Init(&field->buf, field->text, TEXT_LIMIT);
}

/* Needed after each change that can shorten the text. With "10" and position 1, a step down to "9"
   leaves position 1 behind the end, and it is pulled back to 0. */
static void KeepPositionOnText(TQK_EditField *field)
{
    uint32_t length = Length(field);
    if (length == 0)
        field->position = 0;
    else if (field->position >= length)
        field->position = (uint8_t)(length - 1);
}

static bool IsDecimalDigit(char c) { return c >= '0' && c <= '9'; }
static bool IsUpperHexLetter(char c) { return c >= 'A' && c <= 'F'; }

/* Whole text as optional '-' and 1-10 decimal digits within int32. */
static bool ParseSigned(const char *text, int32_t *out)
{
    /* The limits passed to the parser are those of int32, so the later cast from 64 bits cannot
       lose anything. The output is written only on success. */
    int64_t value;
    if (!CUtil_ParseDecimal(text, true, INT32_MIN, INT32_MAX, &value))
        return false;
    *out = (int32_t)value;
    return true;
}

/* Whole text as 1-8 hex digits of either case. */
static bool ParseHex(const char *text, uint32_t *out)
{
    uint32_t value = 0;
    uint32_t digits = 0;
    for (; *text != '\0'; ++text) {
        char c = *text;
        uint32_t digit;
        if (IsDecimalDigit(c))
            digit = (uint32_t)(c - '0');
        else if (IsUpperHexLetter(c))
            digit = (uint32_t)(c - 'A' + 10);
        else if (c >= 'a' && c <= 'f')
            digit = (uint32_t)(c - 'a' + 10);
        else
            return false;
        /* Counted before the shift: eight digits fill the 32 bits exactly, and a ninth would push
           the first one out. Leading zeros count as digits too. */
        if (++digits > 8)
            return false;
        value = (value << 4) | digit;
    }
    if (digits == 0)
        return false;
    *out = value;
    return true;
}

/* Set-up */

void EditField_Init(TQK_EditField *field, const char *text, const char *fixed)
{
    if (field == NULL)
        return;
    CopyText(field->text, text);
    CopyText(field->fixed, fixed);
    /* Attached rather than initialised, because the text was copied in just before and has to
       stay. */
    StrBuf_Attach(&field->buf, field->text, TEXT_LIMIT);
    field->position = 0;
    field->max = 0;
    field->min = 0;
    field->validator = NULL;
    field->flags = 0;
}

void EditField_InitNumber(TQK_EditField *field, const char *text, int32_t max, int32_t min, bool wholeNumber,
                          bool hex)
{
    if (field == NULL)
        return;
    /* Has to run first, since it resets flags, limits and validator. For the same reason a caller
       that wants the clamp flag adds it after this set-up. */
    EditField_Init(field, text, NULL);
    field->flags = TQK_EDITFIELD_NUMERIC;
    if (wholeNumber)
        field->flags |= TQK_EDITFIELD_WHOLE_NUMBER;
    if (hex)
        field->flags |= TQK_EDITFIELD_HEX;
    field->max = max;
    field->min = min;
    /* The validator is only stored, not run, so a starting text outside the limits stays as it is
       until a step changes it. */
    field->validator = EditField_ValidateRange;
    /* The text may begin with something that cannot be stepped: "-5" starts at position 1. Without
       any digit the position ends on the last character. */
    if (!EditField_IsEditableAt(field))
        EditField_Next(field);
}

void EditField_InitDecimal(TQK_EditField *field, int32_t value, int32_t max, int32_t min)
{
    /* The longest value, "-2147483648", takes 11 characters and a NUL. The local storage may go
       away afterwards because the field copies the text. */
    char storage[16];
    TQK_StrBuf text;
    StrBuf_Init(&text, storage, sizeof storage);
    StrBuf_AppendInt(&text, value);
    EditField_InitNumber(field, storage, max, min, true, false);
}

void EditField_InitBcd2(TQK_EditField *field, uint32_t value, int32_t max, int32_t min)
{
    char storage[4];
    TQK_StrBuf text;
    StrBuf_Init(&text, storage, sizeof storage);
    StrBuf_AppendDec2(&text, value);
    /* Steps single digits instead of the whole number, so the text keeps its two places. */
    EditField_InitNumber(field, storage, max, min, false, false);
}

/* Tests */

bool EditField_IsEditableAt(const TQK_EditField *field)
{
    if (field == NULL || field->position >= Length(field))
        return false;
    char c = field->text[field->position];
    /* Lower-case hex letters are not editable although ParseHex reads them, so StepDigit only ever
       starts from 0-9 or A-F. */
    if (field->flags & TQK_EDITFIELD_NUMERIC)
        return IsDecimalDigit(c) || ((field->flags & TQK_EDITFIELD_HEX) && IsUpperHexLetter(c));
    return memchr(field->fixed, c, strlen(field->fixed)) == NULL;
}

bool EditField_ValidateRange(TQK_EditField *field, int direction)
{
    (void)direction;
    if (field == NULL)
        return false;
    /* Taken before any rewrite, because RewriteText clears the text and the clamp has to fill the
       same number of places. */
    uint32_t length = Length(field);
    bool clamp = (field->flags & TQK_EDITFIELD_CLAMP) != 0;

    if (field->flags & TQK_EDITFIELD_HEX) {
        uint32_t value;
        if (!ParseHex(field->text, &value))
            return false;
        /* The signed limits are reinterpreted for hex fields: a max of -1 stands for FFFFFFFF. */
        uint32_t max = (uint32_t)field->max, min = (uint32_t)field->min;
        if (value >= min && value <= max)
            return true;
        if (!clamp)
            return false;
        StrBuf_AppendHexN(RewriteText(field), value < min ? min : max, length);
        KeepPositionOnText(field);
        return true;
    }

    int32_t value;
    if (!ParseSigned(field->text, &value))
        return false;
    if (value >= field->min && value <= field->max)
        return true;
    if (!clamp)
        return false;
    int32_t limit = value < field->min ? field->min : field->max;
    TQK_StrBuf *text = RewriteText(field);
    uint32_t width = length;
    /* The sign uses up one of the old places. For "-99" with min -50, the width drops from 3 to 2
       and the result is "-50". */
    if (limit < 0) {
        StrBuf_AppendChar(text, '-');
        width = width > 0 ? width - 1 : 0;
    }
    /* A one-character text that meets a negative limit would leave no place for a digit: "0" with
       max -5 becomes "-5". */
    if (width == 0)
        width = 1;
    /* Negated as unsigned, since INT32_MIN has no positive counterpart in int32; this yields
       2147483648. */
    uint32_t magnitude = limit < 0 ? (uint32_t)0 - (uint32_t)limit : (uint32_t)limit;
    StrBuf_AppendUIntFormatted(text, magnitude, width, '0', 0, 0, '.');
    KeepPositionOnText(field);
    return true;
}

bool EditField_AtStart(const TQK_EditField *field)
{
    return field != NULL && field->position == 0;
}

bool EditField_AtEnd(const TQK_EditField *field)
{
    /* A NULL field counts as being at its end, so a loop that moves until the end stops. */
    if (field == NULL)
        return true;
    uint32_t length = Length(field);
    return length == 0 || field->position + 1u >= length;
}

/* Moving */

bool EditField_Next(TQK_EditField *field)
{
    if (field == NULL)
        return false;
    uint32_t length = Length(field);
    KeepPositionOnText(field);
    /* Adding 1 on the left avoids length - 1, which would wrap to a huge number for an empty text. */
    while (field->position + 1u < length) {
        ++field->position;
        if (EditField_IsEditableAt(field))
            return true;
    }
    return false;
}

bool EditField_Prev(TQK_EditField *field)
{
    if (field == NULL)
        return false;
    KeepPositionOnText(field);
    /* Position 0 is itself tested before the search gives up; if it is not editable, the position
       stays there. */
    while (field->position > 0) {
        --field->position;
        if (EditField_IsEditableAt(field))
            return true;
    }
    return false;
}

/* Stepping */

static bool StepDigit(TQK_EditField *field, int direction)
{
    if (!EditField_IsEditableAt(field))
        return false;
    /* Kept because the validator may rewrite the whole text, not just the digit at the position. */
    char saved[TEXT_LIMIT];
    memcpy(saved, field->text, TEXT_LIMIT);
    bool hex = (field->flags & TQK_EDITFIELD_HEX) != 0;
    bool clamp = (field->flags & TQK_EDITFIELD_CLAMP) != 0;
    char old = field->text[field->position];
    char c = old;

    /* Tries one digit after another until the validator accepts. With "19", max 23, min 0 and
       position 0, a step up tries 29, 39 and so on to 99, then wraps to "09", which is accepted.
       With the clamp flag, EditField_ValidateRange turns the first try, 29, into 23 and the step
       ends there. */
    for (;;) {
        if (direction == TQK_EDITFIELD_UP) {
            if (c == '9' && hex) {
                c = 'A';
            } else if (c == '9' || c == 'F') {
                if (clamp)
                    break;
                c = '0';
            } else {
                ++c;
            }
        } else {
            if (c == '0') {
                if (clamp)
                    break;
                c = hex ? 'F' : '9';
            } else if (c == 'A') {
                c = '9';
            } else {
                --c;
            }
        }
        if (c == old)
            break;
        field->text[field->position] = c;
        if (field->validator == NULL || field->validator(field, direction))
            return true;
        /* Each new try starts from the original text; c alone remembers how far the turn has got. */
        memcpy(field->text, saved, TEXT_LIMIT);
    }
    memcpy(field->text, saved, TEXT_LIMIT);
    return false;
}

static bool StepWholeNumber(TQK_EditField *field, int direction)
{
    int32_t value;
    if (!ParseSigned(field->text, &value))
        return false;
    /* Computed in 64 bits, so a step beyond either end of int32 does not overflow and the limit
       test can refuse it. */
    int64_t next = (int64_t)value + (direction == TQK_EDITFIELD_UP ? 1 : -1);
    /* Only the limit in the direction of the step is tested, so a value outside the range can walk
       back: 120 with max 100 steps down to 119. The validator is not asked here. */
    if (direction == TQK_EDITFIELD_UP ? next > field->max : next < field->min)
        return false;
    StrBuf_AppendInt(RewriteText(field), (int32_t)next);
    KeepPositionOnText(field);
    return true;
}

static bool StepTextChar(TQK_EditField *field, int direction)
{
    if (field->position >= Length(field))
        return false;
    char saved[TEXT_LIMIT];
    memcpy(saved, field->text, TEXT_LIMIT);
    /* Read as unsigned so that bytes above 127 stay positive and the wrap tests compare them
       correctly. */
    int c = (unsigned char)field->text[field->position];
    if (direction == TQK_EDITFIELD_UP) {
        c = c + 1;
        if (c > '}')
            c = ' ';
    } else {
        c = c - 1;
        if (c < '!')
            c = '}';
    }
    field->text[field->position] = (char)c;
    if (field->validator != NULL && !field->validator(field, direction))
        memcpy(field->text, saved, TEXT_LIMIT);
    return true;
}

static bool Step(TQK_EditField *field, int direction)
{
    if (field == NULL)
        return false;
    /* A field copied by assignment still has a buffer that points at the text of its source; this
       ties it to its own text before a validator or a rewrite uses it. */
    StrBuf_Attach(&field->buf, field->text, TEXT_LIMIT);
    if (!(field->flags & TQK_EDITFIELD_NUMERIC))
        return StepTextChar(field, direction);
    /* This choice comes before digit stepping and reads the text as signed decimal, whatever the
       hex flag says. */
    if (field->flags & TQK_EDITFIELD_WHOLE_NUMBER)
        return StepWholeNumber(field, direction);
    return StepDigit(field, direction);
}

bool EditField_Increment(TQK_EditField *field)
{
    return Step(field, TQK_EDITFIELD_UP);
}

bool EditField_Decrement(TQK_EditField *field)
{
    return Step(field, TQK_EDITFIELD_DOWN);
}

/* Editing */

uint32_t EditField_DeleteChar(TQK_EditField *field)
{
    if (field == NULL)
        return 0;
    uint32_t length = Length(field);
    if (field->position < length) {
        /* The count includes the NUL. For "ABC" at position 1, two bytes move ('C' and the NUL),
           giving "AC". The validator is not asked. */
        memmove(field->text + field->position, field->text + field->position + 1, length - field->position);
        --length;
    }
    KeepPositionOnText(field);
    return length;
}

bool EditField_InsertChar(TQK_EditField *field, char c)
{
    if (field == NULL || c == '\0')
        return false;
    uint32_t length = Length(field);
    /* With at most 39 characters present, the shifted NUL lands at index 40 or lower, inside the
       array. */
    if (length >= TQK_EDITFIELD_TEXT_MAX)
        return false;
    if (length == 0) {
        field->text[0] = c;
        field->text[1] = '\0';
        field->position = 0;
        return true;
    }
    uint32_t at = field->position < length ? field->position + 1u : length;
    /* The tail moves together with its NUL before the new character is written. Inserting 'B' into
       "AC" at position 0 gives at = 1, moves two bytes and leaves "ABC" with position 1. */
    memmove(field->text + at + 1, field->text + at, length - at + 1);
    field->text[at] = c;
    field->position = (uint8_t)at;
    return true;
}
