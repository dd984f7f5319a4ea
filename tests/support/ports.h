// Loopback ports for the tests that start servers: a port reserved for a
// server a test cannot ask to bind port 0, and a port that refuses every
// connection. Both hold a socket or a port lock: unit files never include
// this header.
#pragma once

#include <QtGlobal>

#include <utility>

namespace QvTest {

/** A TCP port held for one test for as long as this object lives, for a
 *  server the test cannot ask to bind port 0 (a program started as a child
 *  process that takes its port from the settings file). The port lies
 *  outside the kernel's ephemeral range, so no socket is ever given it
 *  automatically, and an exclusive lock on a per-port file in a folder all
 *  test processes share keeps every other test from taking it; it was not
 *  bound by anybody when it was handed out. Port() is 0 when none is left. */
class TReservedPort
{
public:
    TReservedPort();
    ~TReservedPort();
    TReservedPort(const TReservedPort &) = delete;
    TReservedPort &operator=(const TReservedPort &) = delete;

    quint16 Port() const { return m_port; }

    /** The first and last port handed out: the ports just below the
     *  kernel's ephemeral range, or just above it when too few lie below. */
    static std::pair<quint16, quint16> Range();

private:
    int m_lock = -1;
    quint16 m_port = 0;
};

/** A loopback TCP port that refuses every connection for as long as this
 *  object lives: a socket bound to it that never listens, so no other
 *  program can take the port meanwhile. Port() is 0 when no socket could
 *  be bound. */
class TClosedPort
{
public:
    TClosedPort();
    ~TClosedPort();
    TClosedPort(const TClosedPort &) = delete;
    TClosedPort &operator=(const TClosedPort &) = delete;

    quint16 Port() const { return m_port; }

private:
    int m_socket = -1;
    quint16 m_port = 0;
};

} // namespace QvTest
