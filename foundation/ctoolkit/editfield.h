/* editfield - a front-panel edit field stepped with up and down keys.
 *
 * Device-style user interfaces edit one character (or a whole number) at a
 * time: the position picks the character, Increment and Decrement step it,
 * Next and Prev move to the next editable character. A numeric field steps
 * digits (or the whole number) within max and min; a text field steps
 * printable characters and skips the fixed characters (separators). A
 * validator can refuse or mend each step. The field owns its text storage
 * (40 characters); the embedded TQK_StrBuf is re-pointed at it on every
 * call, so a copied field stays sound. Nothing here allocates.
 */
#ifndef QV_CTOOLKIT_EDITFIELD_H
#define QV_CTOOLKIT_EDITFIELD_H

#include <stdbool.h>
#include <stdint.h>

#include "foundation/ctoolkit/strbuf.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TQK_EDITFIELD_TEXT_MAX 40

/* TQK_EditField.flags */
#define TQK_EDITFIELD_WHOLE_NUMBER 0x01u /* step the whole number, not one digit */
#define TQK_EDITFIELD_NUMERIC 0x02u
#define TQK_EDITFIELD_HEX 0x04u          /* 'A'-'F' are digits too */
#define TQK_EDITFIELD_CLAMP 0x08u        /* stop at the limits instead of wrapping */

#define TQK_EDITFIELD_UP 1
#define TQK_EDITFIELD_DOWN 0

typedef struct TQK_EditField TQK_EditField;

/* Asked after each step with TQK_EDITFIELD_UP or _DOWN; returns true when the
 * new text is acceptable (it may rewrite the text, as the clamp does). */
typedef bool (*TQK_EditFieldValidator)(TQK_EditField *field, int direction);

struct TQK_EditField {
    TQK_StrBuf buf; /* over text, limit TQK_EDITFIELD_TEXT_MAX + 1 */
    char text[TQK_EDITFIELD_TEXT_MAX + 1];
    /* Characters of a text field that the position skips. */
    char fixed[TQK_EDITFIELD_TEXT_MAX + 1];
    uint8_t position;
    /* Limits of numeric fields: unsigned for hex fields, signed otherwise. */
    int32_t max;
    int32_t min;
    TQK_EditFieldValidator validator;
    uint8_t flags;
};

/* Set-up */

/* Copies both texts (40 characters at most each; NULL is empty), clears the
 * flags, no validator, position 0. */
void EditField_Init(TQK_EditField *field, const char *text, const char *fixed);
/* A numeric field over text with EditField_ValidateRange as validator; the
 * position moves to the first digit. */
void EditField_InitNumber(TQK_EditField *field, const char *text, int32_t max, int32_t min, bool wholeNumber,
                          bool hex);
/* Decimal, whole-number stepping; text = value in decimal. */
void EditField_InitDecimal(TQK_EditField *field, int32_t value, int32_t max, int32_t min);
/* Decimal, digit stepping; text = the low byte of value as two decimal
 * digits (its last two). */
void EditField_InitBcd2(TQK_EditField *field, uint32_t value, int32_t max, int32_t min);

/* Tests */

/* Numeric: a digit (or 'A'-'F' when hex) at the position; text: a character
 * that is not one of the fixed characters. */
bool EditField_IsEditableAt(const TQK_EditField *field);
/* Validator of numeric fields: the text read as hex (hex fields, compared
 * unsigned) or signed decimal lies within min and max. Outside: with the
 * clamp flag the text becomes the limit it crossed (same number of digits,
 * zero-padded) and the result is true; else false. Text that is not a
 * number is refused. */
bool EditField_ValidateRange(TQK_EditField *field, int direction);
bool EditField_AtStart(const TQK_EditField *field);
/* The text is empty or the position is on its last character. */
bool EditField_AtEnd(const TQK_EditField *field);

/* Moving and editing */

/* Moves right to the next editable character (true); false when none, the
 * position then on the last character. */
bool EditField_Next(TQK_EditField *field);
/* Moves left to the previous editable character (true); false when none,
 * the position then 0. */
bool EditField_Prev(TQK_EditField *field);
/* Steps the field up or down (see editfield.c for the stepping table).
 * False when the step was refused; the text is then as before. */
bool EditField_Increment(TQK_EditField *field);
bool EditField_Decrement(TQK_EditField *field);
/* Deletes the character at the position, keeps the position on the text;
 * returns the new length. */
uint32_t EditField_DeleteChar(TQK_EditField *field);
/* Inserts c after the position and moves onto it (into an empty text, c
 * becomes the text). False, nothing changed, when the text is full or c is
 * NUL. */
bool EditField_InsertChar(TQK_EditField *field, char c);

#ifdef __cplusplus
}
#endif

#endif
