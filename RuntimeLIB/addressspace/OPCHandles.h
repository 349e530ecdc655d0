// A table that hands out 32-bit keys for objects it owns, so that values which must fit in 32
// bits (branch and item references) never carry an address. Keys come from a counter, are
// never 0 and are not reused while their object lives. Its lock is a leaf lock.
#pragma once

#include "platform/base/critical_section.h"
#include "platform/com/alloc.h"
#include "platform/com/types.h"

#include <memory>
#include <new>
#include <unordered_map>

template <class T>
class COPCHandleTable
{
public:
    // 0 when the entry cannot be made (the object is destroyed then).
    DWORD Insert(std::unique_ptr<T> object)
    {
        if (!object || !zrl::AllocationAllowed())
            return 0;
        zrl::CriticalSectionLock lock(m_mutex);
        try {
            for (;;) {
                const DWORD key = ++m_next;
                if (key == 0 || m_entries.count(key) != 0)
                    continue;
                m_entries.emplace(key, std::move(object));
                return key;
            }
        } catch (const std::bad_alloc&) {
            return 0;
        }
    }

    // The object of the key, or null; it stays owned by the table.
    T* Find(DWORD key) const
    {
        zrl::CriticalSectionLock lock(m_mutex);
        const auto it = m_entries.find(key);
        return it == m_entries.end() ? nullptr : it->second.get();
    }

    // Takes the object out of the table (null for an unknown key).
    std::unique_ptr<T> Remove(DWORD key)
    {
        zrl::CriticalSectionLock lock(m_mutex);
        const auto it = m_entries.find(key);
        if (it == m_entries.end())
            return nullptr;
        std::unique_ptr<T> object = std::move(it->second);
        m_entries.erase(it);
        return object;
    }

    std::size_t Size() const
    {
        zrl::CriticalSectionLock lock(m_mutex);
        return m_entries.size();
    }

private:
    mutable CRITICAL_SECTION m_mutex;
    DWORD m_next = 0;
    std::unordered_map<DWORD, std::unique_ptr<T>> m_entries;
};
