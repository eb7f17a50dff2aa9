#include "util/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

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
    EXPECT_EQ(rx.try_recv().status, RecvStatus::Disconnected);
}

TEST(Channel, StaysConnectedWhileAnyCopyOfTheSenderLives) {
    auto [tx, rx] = make_channel<std::string>();
    auto copy = tx;
    { auto gone = std::move(tx); }
    EXPECT_EQ(rx.try_recv().status, RecvStatus::Empty);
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
    ASSERT_TRUE(tx.send(std::move(value)));
    { auto gone = std::move(rx); }
    EXPECT_TRUE(watch.expired());  // not kept alive by a sender that may live on for a long time
}

TEST(BackgroundThread, ExceptionBecomesMessage) {
    auto [tx, rx] = make_channel<std::string>();
    auto started = spawn_detached([] { throw std::runtime_error("boom"); },
                                  [tx = tx](std::string message) { tx.send(std::move(message)); });
    { auto gone = std::move(tx); }
    ASSERT_TRUE(started);
    RecvResult<std::string> r;
    while ((r = rx.try_recv()).status == RecvStatus::Empty) std::this_thread::yield();
    ASSERT_TRUE(r);
    EXPECT_EQ(*r.value, "后台任务异常结束：boom");
}

TEST(BackgroundThread, BodyThatEndsWithoutSendingLeavesChannelDisconnected) {
    auto [tx, rx] = make_channel<int>();
    ASSERT_TRUE(spawn_detached([tx = std::move(tx)] {}, nullptr));
    RecvResult<int> r;
    while ((r = rx.try_recv()).status == RecvStatus::Empty) std::this_thread::yield();
    EXPECT_EQ(r.status, RecvStatus::Disconnected);
}

TEST(BackgroundThread, CountsAWorkerUntilWhatItCapturedIsGone) {
    std::promise<void> go;
    std::shared_future<void> gate = go.get_future().share();
    auto captured = std::make_shared<int>(7);
    std::weak_ptr<int> watch = captured;
    ASSERT_TRUE(spawn_detached([gate, captured = std::move(captured)] { gate.wait(); }, nullptr));
    ASSERT_TRUE(watch.lock());
    EXPECT_GE(running_workers(), 1u);
    EXPECT_FALSE(wait_for_workers(std::chrono::milliseconds(50)));
    go.set_value();
    // Whoever waits may end the process at once: by then nothing of the body may be left.
    ASSERT_TRUE(wait_for_workers(std::chrono::seconds(60)));
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(running_workers(), 0u);
}

TEST(Format, FillsPlaceholdersInOrder) {
    EXPECT_EQ(format("已恢复 {} 个，{}", 3, std::string("完成")), "已恢复 3 个，完成");
    EXPECT_EQ(format("{} and {}", "a"), "a and {}");
    EXPECT_EQ(format("none", 1), "none");
}

}  // namespace
}  // namespace velto
