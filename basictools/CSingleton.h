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
        if (T* instance = mPublished.load(std::memory_order_acquire))
            return instance;
        std::lock_guard<std::mutex> lock(mMutex);
        if (T* instance = mPublished.load(std::memory_order_relaxed))
            return instance;
        std::unique_ptr<T> created(new T());
        mPublished.store(created.get(), std::memory_order_release);
        // Once the owner is gone, an instance asked for by a later exit handler lives
        // until the process ends.
        if (mOwnerGone.load(std::memory_order_relaxed))
            return created.release();
        mSingleton.reset(created.release());
        return mSingleton.get();
    }

    static void DestroyInstance()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        T* published = mPublished.exchange(nullptr, std::memory_order_acq_rel);
        if (mOwnerGone.load(std::memory_order_relaxed))
            delete published;
        else
            mSingleton.reset();
    }

protected:
    CSingleton() = default;

private:
    // Owns the instance, and deletes one still present at exit. From then on the
    // instance must not be handed out, and the destroyed owner is not used again.
    struct Owner : std::unique_ptr<T>
    {
        ~Owner()
        {
            mPublished.store(nullptr, std::memory_order_release);
            mOwnerGone.store(true, std::memory_order_relaxed);
        }
    };

    static inline Owner mSingleton;
    static inline std::mutex mMutex;
    // Neither is ever destroyed (trivial destructors), so exit handlers may read them.
    static inline std::atomic<T*> mPublished{nullptr};
    static inline std::atomic<bool> mOwnerGone{false};
};
