// binarysemaphore - a lock without an owner: one thread takes it, any thread releases it.
//
// A taken flag under a std::mutex with a condition variable. Unlike a mutex
// the thread that finishes a job may release what another thread took, and
// taking it again from the same thread simply waits. Built only from
// standard primitives, so ThreadSanitizer sees each hand-over.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace Quorvel {

class TBinarySemaphore
{
public:
    /** Takes the semaphore, waiting at most timeoutMs for it (a negative
     *  time waits as long as it takes); false when it stayed taken. */
    bool TryAcquire(int timeoutMs)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        const auto free = [this] { return !m_taken; };
        if (timeoutMs < 0)
            m_released.wait(lock, free);
        else if (!m_released.wait_for(lock, std::chrono::milliseconds(timeoutMs), free))
            return false;
        m_taken = true;
        return true;
    }

    /** Frees the semaphore for the next taker; harmless when it is free. */
    void Release()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_taken = false;
        }
        m_released.notify_one();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_released;
    bool m_taken = false;
};

} // namespace Quorvel
