// spinmutex - a mutex whose waiter retries for a moment before it sleeps.
//
// For a lock that thousands of threads each take for a few microseconds: a
// thread that finds it held almost always gets it within that moment, while
// sleeping on it and being woken costs two context switches and more time
// than the wait itself. After the moment it waits like any mutex. Built on
// std::mutex, so ThreadSanitizer sees each hand-over.
#pragma once

#include <mutex>

namespace Quorvel {

class TSpinMutex
{
public:
    void lock()
    {
        for (int i = 0; i < kSpins; ++i) {
            if (m_mutex.try_lock())
                return;
            Pause();
        }
        m_mutex.lock();
    }
    bool try_lock() { return m_mutex.try_lock(); }
    void unlock() { m_mutex.unlock(); }

private:
    // About as long as the locks it is meant for are held.
    static constexpr int kSpins = 128;

    static void Pause()
    {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#elif defined(__aarch64__)
        asm volatile("yield");
#endif
    }

    std::mutex m_mutex;
};

} // namespace Quorvel
