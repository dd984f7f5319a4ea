// The ports the tests hand to server programs they start: reserved, not
// probed. A reservation lies outside the kernel's ephemeral range, is held
// against every other test process until it ends, and can be listened on.
#include "tests/support/ports.h"
#include "tests/support/testsupport.h"

#include <QFile>
#include <QTcpServer>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <set>

namespace {

std::pair<int, int> EphemeralRange()
{
    QFile f(QStringLiteral("/proc/sys/net/ipv4/ip_local_port_range"));
    if (!f.open(QIODevice::ReadOnly))
        return {32768, 60999};
    const QList<QByteArray> fields = f.readAll().simplified().split(' ');
    return {fields.value(0).toInt(), fields.value(1).toInt()};
}

// True when another open file description can take the port's lock now,
// as a second test process would try.
bool LockFree(quint16 port)
{
    const QByteArray path = "/tmp/quorvel-test-ports/" + QByteArray::number(port) + ".lock";
    const int fd = ::open(path.constData(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return free;
}

TEST(ReservedPort, DistinctListenablePortsOutsideTheEphemeralRangeHeldUntilReleased)
{
    const auto ephemeral = EphemeralRange();
    const auto range = QvTest::TReservedPort::Range();
    EXPECT_TRUE(range.second < ephemeral.first || range.first > ephemeral.second)
        << range.first << "-" << range.second << " against " << ephemeral.first << "-" << ephemeral.second;

    std::vector<std::unique_ptr<QvTest::TReservedPort>> held;
    std::set<quint16> ports;
    for (int i = 0; i < 6; ++i) {
        held.push_back(std::make_unique<QvTest::TReservedPort>());
        const quint16 port = held.back()->Port();
        ASSERT_NE(port, 0);
        EXPECT_GE(port, range.first);
        EXPECT_LE(port, range.second);
        EXPECT_TRUE(ports.insert(port).second) << port << " handed out twice";
        EXPECT_FALSE(LockFree(port)) << port;
    }
    // The server under test can listen on a reserved port, the way the
    // server program does (every address).
    QTcpServer server;
    EXPECT_TRUE(server.listen(QHostAddress::Any, held.front()->Port())) << server.errorString().toStdString();
    server.close();

    const quint16 released = held.back()->Port();
    held.pop_back();
    EXPECT_TRUE(LockFree(released));
}

TEST(ReservedPort, APortSomebodyListensOnIsNotHandedOut)
{
    // Take the port the next reservation would get, outside the lock files.
    quint16 taken = 0;
    {
        const QvTest::TReservedPort probe;
        taken = probe.Port();
    }
    ASSERT_NE(taken, 0);
    QTcpServer other;
    ASSERT_TRUE(other.listen(QHostAddress::Any, taken));
    const QvTest::TReservedPort reserved;
    EXPECT_NE(reserved.Port(), 0);
    EXPECT_NE(reserved.Port(), taken);
}

} // namespace
