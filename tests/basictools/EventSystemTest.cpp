#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "basictools/eventsystem.h"

using Velmora::EventSource;
using Velmora::IEventListener;

namespace
{
struct Event
{
    int value = 0;
};

struct Recorder : IEventListener<Event>
{
    Recorder(std::vector<const Recorder*>& calls) : mCalls(calls) {}
    void notify(const Event&) override
    {
        mCalls.push_back(this);
        if (mOnNotify)
            mOnNotify();
    }
    std::vector<const Recorder*>& mCalls;
    std::function<void()> mOnNotify;
};
} // namespace

TEST(EventSystemTest, ListenersAreCalledOnceInAddressOrder)
{
    std::vector<const Recorder*> calls;
    Recorder pair[2] = {Recorder(calls), Recorder(calls)};
    EventSource<Event> source;
    source.Notify(Event{});
    EXPECT_TRUE(calls.empty());

    source.AddListener(&pair[1]);
    source.AddListener(&pair[0]);
    source.AddListener(&pair[1]);
    source.Notify(Event{1});
    EXPECT_EQ(calls, (std::vector<const Recorder*>{&pair[0], &pair[1]}));
}

TEST(EventSystemTest, RemovalAndAbsentListeners)
{
    std::vector<const Recorder*> calls;
    Recorder a(calls), b(calls);
    EventSource<Event> source;
    source.AddListener(&a);
    source.RemoveListener(&b);
    source.Notify(Event{});
    EXPECT_EQ(calls, std::vector<const Recorder*>{&a});

    calls.clear();
    source.RemoveListener(&a);
    source.Notify(Event{});
    EXPECT_TRUE(calls.empty());
}

TEST(EventSystemTest, ListenerMayChangeListenersFromNotify)
{
    std::vector<const Recorder*> calls;
    Recorder first[2] = {Recorder(calls), Recorder(calls)};
    Recorder late(calls);
    EventSource<Event> source;
    source.AddListener(&first[0]);
    source.AddListener(&first[1]);
    // The lower one removes the higher one and adds a new listener.
    first[0].mOnNotify = [&] {
        source.RemoveListener(&first[1]);
        source.AddListener(&late);
    };
    source.Notify(Event{});
    EXPECT_EQ(calls, std::vector<const Recorder*>{&first[0]});

    calls.clear();
    first[0].mOnNotify = nullptr;
    source.Notify(Event{});
    EXPECT_EQ(calls.size(), 2u);
}

TEST(EventSystemTest, DestroyingASourceDoesNotCallListeners)
{
    std::vector<const Recorder*> calls;
    Recorder a(calls);
    {
        EventSource<Event> source;
        source.AddListener(&a);
    }
    EXPECT_TRUE(calls.empty());
}
