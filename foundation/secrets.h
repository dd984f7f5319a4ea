// Secret values of the settings file: the only way they are stored and read.
//
// The device shared key, the SMTP password, the payload key, the device
// login constants and the password of every connection profile are written
// through ProtectSecretText and read through UnprotectSecretText (or the
// fail-closed TryUnprotectSecretText). The stored form is bound to this
// machine by the installed data protector (platform/dataprotection.h), so
// both programs on the machine read it and a copy on another machine does
// not. Nothing here logs a secret or reports one in an error text.
#pragma once

#include <QString>

namespace Quorvel {

/** Returns the text to store for a secret: the protected form, or the empty
 *  text for an empty secret. When no protector can encrypt (no machine key
 *  can be read or made) the result is the mark alone: never the plain text,
 *  and never the empty text (an empty secret), so that it reads back as
 *  unreadable. */
QString ProtectSecretText(const QString &plain);

/** Returns the plain text of a stored secret. A stored text without the
 *  protected form's mark is a hand-written plain value and comes back
 *  unchanged; a marked text that cannot be read gives the empty text.
 *  Callers that must tell "empty" from "unreadable" use
 *  TryUnprotectSecretText. */
QString UnprotectSecretText(const QString &stored);

/** Fail-closed form: returns false when the stored text carries the mark
 *  but cannot be decoded or decrypted on this machine (another machine's
 *  file, a lost or replaced key, a damaged value); *plain is then cleared.
 *  Returns true with the plain text otherwise (unmarked texts pass through,
 *  the empty text is an empty secret). plain may be null. */
bool TryUnprotectSecretText(const QString &stored, QString *plain);

/** True when the stored text carries the protected form's mark. */
bool IsProtectedSecretText(const QString &stored);

} // namespace Quorvel
