// The environment every test program runs in, built into the program.
#pragma once

namespace QvTest {

/** Sets each variable of the test environment that the caller has not set
 *  (child processes inherit them). Call first thing in main. */
void ApplyTestEnvironment();

} // namespace QvTest
