#include "data/readpool.h"

#include "data/svsdatabase.h"

#include <algorithm>

namespace Quorvel {
namespace Database {

TReadConnectionPool::TLease::TLease(TLease &&other) noexcept
    : m_pool(other.m_pool), m_slot(other.m_slot), m_database(other.m_database)
{
    other.m_pool = nullptr;
}

TReadConnectionPool::TLease::~TLease()
{
    if (m_pool)
        m_pool->GiveBack(m_slot);
}

int TReadConnectionPool::DefaultCapacity()
{
    const int processors = static_cast<int>(std::thread::hardware_concurrency());
    return std::clamp(2 * processors, 4, 16);
}

TReadConnectionPool::TReadConnectionPool(std::shared_ptr<TQVSettingsBase> settings, const TQKSQLSettings &profile,
                                         int capacity)
    : m_settings(std::move(settings)), m_profile(profile), m_capacity(capacity < 1 ? 1 : capacity)
{
    m_slots.reserve(static_cast<size_t>(m_capacity));
}

TReadConnectionPool::~TReadConnectionPool() = default;

TReadConnectionPool::TLease TReadConnectionPool::Borrow()
{
    const std::thread::id self = std::this_thread::get_id();
    std::unique_lock<std::mutex> lock(m_mutex);
    ++m_leases;
    for (;;) {
        int free = -1;
        for (int i = 0; i < static_cast<int>(m_slots.size()); ++i) {
            TSlot &slot = m_slots[static_cast<size_t>(i)];
            if (slot.depth > 0 && slot.holder == self) {
                ++slot.depth;
                return TLease(this, i, slot.database.get());
            }
            // An open connection first; one that could not be opened (the
            // process at its open-file limit) is tried again only when no
            // open one is free.
            if (slot.depth == 0 && (free < 0 || (!IsOpen(m_slots[static_cast<size_t>(free)]) && IsOpen(slot))))
                free = i;
        }
        if (free >= 0 && IsOpen(m_slots[static_cast<size_t>(free)])) {
            TSlot &slot = m_slots[static_cast<size_t>(free)];
            slot.holder = self;
            slot.depth = 1;
            return TLease(this, free, slot.database.get());
        }
        // Connections are opened one at a time. The one being opened counts
        // as still to come while its open already holds some of its
        // descriptors, so those who count free descriptors see at most one
        // connection's counted twice, however many threads ask at once.
        int index = m_opening ? -1 : free;
        if (!m_opening && index < 0 && static_cast<int>(m_slots.size()) < m_capacity) {
            index = static_cast<int>(m_slots.size());
            m_slots.emplace_back();
        }
        if (index >= 0) {
            // Opened outside the lock: connecting may take a while (a server
            // across the network), and the other slots stay lendable.
            m_slots[static_cast<size_t>(index)].holder = self;
            m_slots[static_cast<size_t>(index)].depth = 1;
            m_opening = true;
            std::unique_ptr<TQVSDatabase> stale = std::move(m_slots[static_cast<size_t>(index)].database);
            lock.unlock();
            stale.reset();
            std::unique_ptr<TQVSDatabase> database;
            try {
                database = std::make_unique<TQVSDatabase>(m_settings, m_profile);
            } catch (...) {
                // Out of memory while opening: the slot is free again and
                // no longer being opened, or every later borrower would
                // wait for this open for ever.
                lock.lock();
                m_opening = false;
                m_slots[static_cast<size_t>(index)].holder = std::thread::id();
                m_slots[static_cast<size_t>(index)].depth = 0;
                lock.unlock();
                m_returned.notify_all();
                throw;
            }
            lock.lock();
            m_opening = false;
            TQVSDatabase *opened = database.get();
            m_slots[static_cast<size_t>(index)].database = std::move(database);
            lock.unlock();
            m_returned.notify_all(); // whoever waited for the open may open the next
            return TLease(this, index, opened);
        }
        m_returned.wait(lock);
    }
}

bool TReadConnectionPool::IsOpen(const TSlot &slot)
{
    return slot.database && slot.database->IsOpen();
}

void TReadConnectionPool::GiveBack(int index)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        TSlot &slot = m_slots[static_cast<size_t>(index)];
        if (--slot.depth > 0)
            return;
        slot.holder = std::thread::id();
    }
    m_returned.notify_one();
}

int TReadConnectionPool::GetOpenCount() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return static_cast<int>(m_slots.size());
}

int TReadConnectionPool::DescriptorsToCome() const
{
    constexpr int kDescriptorsPerConnection = 2;
    std::lock_guard<std::mutex> lock(m_mutex);
    int unopened = m_capacity - static_cast<int>(m_slots.size());
    for (const TSlot &slot : m_slots) {
        // A lent connection belongs to its borrower for now and counts as
        // open; the one being opened has no database yet.
        if (!slot.database || (slot.depth == 0 && !IsOpen(slot)))
            ++unopened;
    }
    return unopened * kDescriptorsPerConnection;
}

long long TReadConnectionPool::GetLeaseCount() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_leases;
}

} // namespace Database
} // namespace Quorvel
