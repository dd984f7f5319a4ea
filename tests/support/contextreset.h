// Clears the process-wide server context and settings pointer when made and
// again when it goes, so a test that builds a context (or a server that does)
// leaves none behind for the next test in the same process. Use it as a
// member of a test fixture, or on the stack of a single test.
#pragma once

#include "foundation/servercontext.h"

namespace QvTest {

class TServerContextReset
{
public:
    TServerContextReset() { Reset(); }
    ~TServerContextReset() { Reset(); }
    TServerContextReset(const TServerContextReset &) = delete;
    TServerContextReset &operator=(const TServerContextReset &) = delete;

    static void Reset()
    {
        Quorvel::Server::DeleteServerContext();
        Quorvel::Server::SetServerSettings(nullptr);
    }
};

} // namespace QvTest
