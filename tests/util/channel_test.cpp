/*
 * Exercises the channel, the detached workers that report through it, the process-wide wake-up
 * hook and the small formatter. The channel tests close an end by moving it into a local of an
 * inner block, so it is destroyed at that brace and the next read or send sees the change. The
 * worker tests hold a thread at a gate built from a promise and a shared future, which makes its
 * running state observable without guessing at timing. Worker counts and the wake-up are shared by
 * the whole process, so a test waits for its workers and takes its hook away before it ends.
 */
#include "util/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <utility>

#include "util/format.h"
#include "util/thread.h"

namespace velto {
namespace {

TEST(Channel, QueuedValuesOutliveTheSendersThenDisconnects) {
    auto [tx, rx] = make_channel<int>();
    EXPECT_EQ(rx.try_recv().status, RecvStatus::Empty);
    tx.send(1);
    tx.send(2);
    { auto dropped = std::move(tx); }
    auto first = rx.try_recv();
    ASSERT_TRUE(first);
    EXPECT_EQ(*first.value, 1);
    EXPECT_EQ(*rx.try_recv().value, 2);
    // The queue held 1 and 2 and both are read, so only now does the missing sender show; before
    // that the values came first.
    EXPECT_EQ(rx.try_recv().status, RecvStatus::Disconnected);
}

TEST(Channel, StaysConnectedWhileAnyCopyOfTheSenderLives) {
    auto [tx, rx] = make_channel<std::string>();
    auto copy = tx;
    { auto gone = std::move(tx); }
    EXPECT_EQ(rx.try_recv().status, RecvStatus::Empty);
    // The thread's closure owns the last sender and is destroyed before join returns, so the reads
    // below find the value and then Disconnected, never Empty.
    std::thread([c = std::move(copy)] { c.send("done"); }).join();
    EXPECT_EQ(*rx.try_recv().value, "done");
    EXPECT_EQ(rx.try_recv().status, RecvStatus::Disconnected);
}

TEST(Channel, SendTellsTheSenderOnceNobodyListens) {
    auto [tx, rx] = make_channel<int>();
    EXPECT_TRUE(tx.send(1));
    auto second = rx;  // any copy of the receiving end keeps the channel listened to
    { auto gone = std::move(rx); }
    EXPECT_TRUE(tx.send(2));
    EXPECT_EQ(*second.try_recv().value, 1);
    { auto gone = std::move(second); }
    EXPECT_FALSE(tx.send(3));
}

TEST(Channel, UnreadValuesGoWithTheLastReceiver) {
    auto [tx, rx] = make_channel<std::shared_ptr<int>>();
    auto value = std::make_shared<int>(7);
    std::weak_ptr<int> watch = value;
    // Moved, not copied: the queue then holds the only strong reference, and `watch` can expire
    // only if the queue lets go of it while `tx` is still alive.
    ASSERT_TRUE(tx.send(std::move(value)));
    { auto gone = std::move(rx); }
    EXPECT_TRUE(watch.expired());  // not kept alive by a sender that may live on for a long time
}

TEST(BackgroundThread, ExceptionBecomesMessage) {
    auto [tx, rx] = make_channel<std::string>();
    auto started = spawn_detached(Work::Writes, [] { throw std::runtime_error("boom"); },
                                  [tx = tx](std::string message) { tx.send(std::move(message)); });
    { auto gone = std::move(tx); }
    ASSERT_TRUE(started);
    // With the test's own sender gone, a worker that ended without reporting would give
    // Disconnected, so the loop below ends in a failed assertion instead of spinning forever.
    RecvResult<std::string> r;
    while ((r = rx.try_recv()).status == RecvStatus::Empty) std::this_thread::yield();
    ASSERT_TRUE(r);
    EXPECT_EQ(*r.value, "后台任务异常结束：boom");
}

TEST(BackgroundThread, BodyThatEndsWithoutSendingLeavesChannelDisconnected) {
    auto [tx, rx] = make_channel<int>();
    // The closure holds the only sender, so destroying the body is what closes the channel.
    ASSERT_TRUE(spawn_detached(Work::Writes, [tx = std::move(tx)] {}, nullptr));
    RecvResult<int> r;
    while ((r = rx.try_recv()).status == RecvStatus::Empty) std::this_thread::yield();
    EXPECT_EQ(r.status, RecvStatus::Disconnected);
}

TEST(BackgroundThread, CountsAWorkerUntilWhatItCapturedIsGone) {
    std::promise<void> go;
    std::shared_future<void> gate = go.get_future().share();
    auto captured = std::make_shared<int>(7);
    std::weak_ptr<int> watch = captured;
    ASSERT_TRUE(spawn_detached(Work::Writes, [gate, captured = std::move(captured)] { gate.wait(); }, nullptr));
    ASSERT_TRUE(watch.lock());
    // At least one rather than exactly one: a worker of an earlier test may have closed its
    // channel and still be counted.
    EXPECT_GE(running_workers(Work::Writes), 1u);
    EXPECT_FALSE(wait_for_workers(Work::Writes, std::chrono::milliseconds(50)));
    go.set_value();
    // Whoever waits may end the process at once: by then nothing of the body may be left.
    ASSERT_TRUE(wait_for_workers(Work::Writes, std::nullopt));
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(running_workers(Work::Writes), 0u);
}

TEST(BackgroundThread, DoesTheWorkItWasStartedForAndCountsAmongItsKind) {
    struct Case {
        const char* name;
        Work work;
        Work other;
    } cases[] = {
        {"a read", Work::Reads, Work::Writes},
        {"a write", Work::Writes, Work::Reads},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts from no workers of this kind, so that the exact count of 1 further down can hold.
        ASSERT_TRUE(wait_for_workers(c.work, std::chrono::seconds(60)));
        std::promise<void> go;
        std::shared_future<void> gate = go.get_future().share();
        std::promise<std::pair<Work, Work>> seen;
        auto answer = seen.get_future();
        // The starter's own work is the other kind: the thread takes the one it was started for,
        // and so does a helper it starts beside itself.
        WorkScope starter(c.other);
        // `seen` is captured by reference, so the wait for the workers at the end of the row must
        // come before it goes out of scope.
        ASSERT_TRUE(spawn_detached(c.work, [&seen, gate] {
            Work beside = start_beside([] { return current_work(); }).get();
            seen.set_value({current_work(), beside});
            gate.wait();
        }, nullptr));
        const auto [own, beside] = answer.get();
        EXPECT_EQ(own, c.work);
        EXPECT_EQ(beside, c.work);
        EXPECT_EQ(current_work(), c.other);
        EXPECT_EQ(running_workers(c.work), 1u);
        // A zero limit asks for the state right now: the starter's WorkScope gives its thread a
        // kind but does not make it a counted worker.
        EXPECT_TRUE(wait_for_workers(c.other, std::chrono::seconds(0)));
        go.set_value();
        EXPECT_TRUE(wait_for_workers(c.work, std::nullopt));
    }
}

TEST(BackgroundThread, AThreadNobodyNamedCountsAsWriting) {
    std::promise<Work> seen;
    std::thread([&] { seen.set_value(current_work()); }).join();
    EXPECT_EQ(seen.get_future().get(), Work::Writes);
}

// The window takes its wake-up away before it ends the window system: a wake-up that is on its
// way in must be over by then, and none may start afterwards.
std::atomic<int> g_wakes{0};
// The hook is a plain function without captures, so it reaches the test's locals through these
// pointers; they must be set before it is installed.
std::promise<void>* g_wake_entered = nullptr;
std::shared_future<void>* g_wake_release = nullptr;
// Good for one call per promise: a second set_value on the same one would throw.
void slow_wake() {
    g_wake_entered->set_value();
    g_wake_release->wait();
    ++g_wakes;
}

TEST(ChannelWakeup, TakingItAwayWaitsForTheWakeUpOnItsWay) {
    std::promise<void> entered, release;
    std::shared_future<void> released = release.get_future().share();
    g_wake_entered = &entered;
    g_wake_release = &released;
    set_channel_wakeup(slow_wake);
    std::thread worker([] { channel_wakeup(); });
    entered.get_future().wait();
    // Runs on a thread of its own because the call blocks until the wake-up has returned, and that
    // needs the release made further down.
    auto taken = std::async(std::launch::async, [] { set_channel_wakeup(nullptr); });
    EXPECT_EQ(taken.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    release.set_value();
    taken.get();
    worker.join();
    EXPECT_EQ(g_wakes.load(), 1);
    channel_wakeup();  // reaches nothing now
    EXPECT_EQ(g_wakes.load(), 1);
}

TEST(Format, FillsPlaceholdersInOrder) {
    EXPECT_EQ(format("已恢复 {} 个，{}", 3, std::string("完成")), "已恢复 3 个，完成");
    // A placeholder without an argument stays as text, and in the next case a surplus argument is
    // dropped.
    EXPECT_EQ(format("{} and {}", "a"), "a and {}");
    EXPECT_EQ(format("none", 1), "none");
}

}  // namespace
}  // namespace velto
