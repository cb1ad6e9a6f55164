#pragma once

#include <atomic>
#include <memory>
#include <mutex>

// Process-wide instance of T, created on first use. T derives publicly from
// CSingleton<T> and is default-constructible.
template <class T>
class CSingleton
{
public:
    virtual ~CSingleton() = default;

    static T* getInstance()
    {
        // Published with release after T is fully built, so the fast path needs no lock.
        if (T* instance = sPublished.load(std::memory_order_acquire))
            return instance;
        std::lock_guard<std::mutex> lock(mMutex);
        if (!m_pSingleton)
        {
            m_pSingleton.reset(new T());
            sPublished.store(m_pSingleton.get(), std::memory_order_release);
        }
        return m_pSingleton.get();
    }

    static void DestroyInstance()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        sPublished.store(nullptr, std::memory_order_release);
        std::unique_ptr<T> instance = std::move(m_pSingleton);
        instance.reset();
    }

protected:
    CSingleton() = default;

private:
    static inline std::unique_ptr<T> m_pSingleton;
    static inline std::mutex mMutex;
    static inline std::atomic<T*> sPublished{nullptr};
};
