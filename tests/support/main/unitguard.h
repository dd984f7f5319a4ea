// The guard of the unit programs: fails a test that starts a thread, a
// socket or a child program (unitguard.cpp says how it sees them).
#pragma once

namespace QvTest {

/** Watches every test from here on; call after InitGoogleTest, before the
 *  tests run. Only the unit programs link it. */
void InstallUnitGuard();

} // namespace QvTest
