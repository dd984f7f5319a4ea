// Drives the toolkit's millisecond clock from a thread of its own while a
// test runs, as the server object does in the program: every few
// milliseconds it adds the real time that passed, multiplied by `speed`, so
// a test can let ten seconds of request time pass in one. Header-only, so
// only test programs that link the toolkit use it.
#pragma once

#include <atomic>
#include <chrono>
#include <thread>

#include "foundation/ctoolkit/tick.h"

namespace QvTest {

class TTickPump
{
public:
    explicit TTickPump(unsigned speed = 1) : m_speed(speed)
    {
        m_thread = std::thread([this] { Run(); });
    }
    ~TTickPump()
    {
        m_stop = true;
        m_thread.join();
    }
    TTickPump(const TTickPump &) = delete;
    TTickPump &operator=(const TTickPump &) = delete;

    void SetSpeed(unsigned speed) { m_speed = speed; }

private:
    void Run()
    {
        using Clock = std::chrono::steady_clock;
        auto last = Clock::now();
        while (!m_stop) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            const auto now = Clock::now();
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - last).count();
            if (ms > 0) {
                Tick_AddMs(static_cast<uint32_t>(ms) * m_speed);
                last += std::chrono::milliseconds(ms);
            }
        }
    }

    std::atomic<unsigned> m_speed;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

} // namespace QvTest
