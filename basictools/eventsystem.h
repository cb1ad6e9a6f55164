#pragma once

#include <set>

namespace Velmora
{
template <class T>
class IEventListener
{
public:
    virtual ~IEventListener() {}
    virtual void notify(const T& event) = 0;
};

// Synchronous publisher: Notify calls every listener on the calling thread,
// in increasing pointer order.
template <class T>
class EventSource
{
public:
    virtual ~EventSource() {}

    void AddListener(IEventListener<T>* listener) { mListeners.insert(listener); }
    void RemoveListener(IEventListener<T>* listener) { mListeners.erase(listener); }

    // Walks a copy, so that a listener may add or remove listeners from inside notify.
    // A listener removed during the walk is not called afterwards.
    void Notify(const T& event)
    {
        const std::set<IEventListener<T>*> snapshot = mListeners;
        for (IEventListener<T>* listener : snapshot)
        {
            if (listener != nullptr && mListeners.count(listener) != 0)
                listener->notify(event);
        }
    }

protected:
    std::set<IEventListener<T>*> mListeners;
};
} // namespace Velmora
