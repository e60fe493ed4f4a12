#include "fifo.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::vector<void*>* g_released = nullptr;

void record_release(void* data) {
    g_released->push_back(data);
}

// Elements are opaque to the FIFO, so plain tags do as elements.
void* tag(uintptr_t n) {
    return reinterpret_cast<void*>(n);
}

// Polls `pred` until it holds or `limit` passes; true when it held.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 5000ms) {
    auto deadline = Clock::now() + limit;
    while (!pred()) {
        if (Clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// One thread blocked in kelvo_fifo_pop, observable from the test thread.
class Popper {
public:
    Popper(kelvo_fifo_t* fifo, int timeout)
        : thread_([this, fifo, timeout] {
              result_ = kelvo_fifo_pop(fifo, timeout);
              done_.store(true, std::memory_order_release);
          }) {}
    ~Popper() {
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    bool done() const { return done_.load(std::memory_order_acquire); }
    // Only valid once done() is true.
    void* result() const { return result_; }
    pthread_t native() { return thread_.native_handle(); }
    void join() { thread_.join(); }

private:
    std::atomic<bool> done_{false};
    void* result_ = nullptr;
    std::thread thread_;
};

class FifoTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_released = &released;
        fifo = kelvo_fifo_create(record_release);
        ASSERT_NE(fifo, nullptr);
    }
    void TearDown() override {
        kelvo_fifo_destroy(&fifo);
        g_released = nullptr;
    }

    std::vector<void*> released;
    kelvo_fifo_t* fifo = nullptr;
};

TEST_F(FifoTest, ElementsLeaveInPushOrder) {
    for (uintptr_t i = 1; i <= 3; i++) {
        ASSERT_EQ(kelvo_fifo_push(fifo, tag(i)), 0);
    }
    // Elements already there come back at once, whatever the timeout.
    EXPECT_EQ(kelvo_fifo_pop(fifo, 1), tag(1));
    EXPECT_EQ(kelvo_fifo_pop(fifo, 0), tag(2));
    EXPECT_EQ(kelvo_fifo_pop(fifo, -1), tag(3));
    ASSERT_EQ(kelvo_fifo_push(fifo, tag(4)), 0);
    EXPECT_EQ(kelvo_fifo_pop(fifo, 1), tag(4));
    EXPECT_TRUE(released.empty());
}

TEST_F(FifoTest, TimedPopOnEmptyFifoGivesUpAfterTheTimeout) {
    auto start = Clock::now();
    EXPECT_EQ(kelvo_fifo_pop(fifo, 1), nullptr);
    auto elapsed = Clock::now() - start;
    EXPECT_GE(elapsed, 900ms);
    EXPECT_LT(elapsed, 5s);
    // The expired wait took nothing: the next element is served normally.
    ASSERT_EQ(kelvo_fifo_push(fifo, tag(7)), 0);
    EXPECT_EQ(kelvo_fifo_pop(fifo, 1), tag(7));
}

class FifoUnlimitedTest : public FifoTest, public ::testing::WithParamInterface<int> {};

TEST_P(FifoUnlimitedTest, ZeroOrNegativeTimeoutWaitsForAPush) {
    Popper popper(fifo, GetParam());
    // Not a poll: the popper is still waiting well after it started.
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(popper.done());
    ASSERT_EQ(kelvo_fifo_push(fifo, tag(42)), 0);
    ASSERT_TRUE(eventually([&] { return popper.done(); }));
    EXPECT_EQ(popper.result(), tag(42));
}

INSTANTIATE_TEST_SUITE_P(Timeouts, FifoUnlimitedTest, ::testing::Values(0, -1, -100));

TEST_F(FifoTest, OnePushWakesExactlyOneOfTwoWaiters) {
    Popper first(fifo, 0);
    Popper second(fifo, 0);
    std::this_thread::sleep_for(100ms);
    ASSERT_EQ(kelvo_fifo_push(fifo, tag(1)), 0);
    ASSERT_TRUE(eventually([&] { return first.done() || second.done(); }));
    std::this_thread::sleep_for(300ms);
    EXPECT_NE(first.done(), second.done()) << "exactly one waiter must have woken";
    // Release the one still waiting.
    ASSERT_EQ(kelvo_fifo_push(fifo, tag(2)), 0);
    ASSERT_TRUE(eventually([&] { return first.done() && second.done(); }));
    std::vector<void*> got = {first.result(), second.result()};
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<void*>{tag(1), tag(2)}));
}

TEST_F(FifoTest, ManyProducersAndConsumersDeliverEachElementOnceInOrder) {
    constexpr uintptr_t kProducers = 3;
    constexpr uintptr_t kConsumers = 3;
    constexpr uintptr_t kPerProducer = 2000;
    constexpr uintptr_t kStop = UINTPTR_MAX;
    // Tag = producer * 2^20 + sequence number (from 1).
    auto make = [](uintptr_t producer, uintptr_t seq) { return tag((producer << 20) | seq); };

    std::vector<std::vector<void*>> seen(kConsumers);
    std::atomic<int> failures{0};
    std::vector<std::thread> consumers;
    for (uintptr_t c = 0; c < kConsumers; c++) {
        consumers.emplace_back([&, c] {
            for (;;) {
                // A generous limit, so a lost element fails the test instead of hanging it.
                void* data = kelvo_fifo_pop(fifo, 30);
                if (data == nullptr) {
                    failures++;
                    return;
                }
                if (data == tag(kStop)) {
                    return;
                }
                seen[c].push_back(data);
            }
        });
    }
    std::vector<std::thread> producers;
    for (uintptr_t p = 0; p < kProducers; p++) {
        producers.emplace_back([&, p] {
            for (uintptr_t seq = 1; seq <= kPerProducer; seq++) {
                if (kelvo_fifo_push(fifo, make(p, seq)) != 0) {
                    failures++;
                }
            }
        });
    }
    for (auto& t : producers) {
        t.join();
    }
    // Stop markers go in after every element, so they come out after them too.
    for (uintptr_t c = 0; c < kConsumers; c++) {
        ASSERT_EQ(kelvo_fifo_push(fifo, tag(kStop)), 0);
    }
    for (auto& t : consumers) {
        t.join();
    }
    EXPECT_EQ(failures.load(), 0);

    std::vector<void*> all;
    for (const auto& items : seen) {
        // Each consumer sees every producer's elements in push order.
        std::vector<uintptr_t> last(kProducers, 0);
        for (void* data : items) {
            auto value = reinterpret_cast<uintptr_t>(data);
            uintptr_t producer = value >> 20;
            uintptr_t seq = value & ((1u << 20) - 1);
            ASSERT_LT(producer, kProducers);
            EXPECT_GT(seq, last[producer]) << "producer " << producer << " out of order";
            last[producer] = seq;
        }
        all.insert(all.end(), items.begin(), items.end());
    }
    std::vector<void*> expected;
    for (uintptr_t p = 0; p < kProducers; p++) {
        for (uintptr_t seq = 1; seq <= kPerProducer; seq++) {
            expected.push_back(make(p, seq));
        }
    }
    std::sort(all.begin(), all.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(all, expected) << "every element must be delivered exactly once";
}

void ignore_signal(int) {}

class FifoSignalTest : public FifoTest, public ::testing::WithParamInterface<int> {
protected:
    void SetUp() override {
        FifoTest::SetUp();
        struct sigaction action = {};
        action.sa_handler = ignore_signal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;  // no SA_RESTART: the handler interrupts the wait
        ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
    }
    void TearDown() override {
        sigaction(SIGUSR1, &previous, nullptr);
        FifoTest::TearDown();
    }

    struct sigaction previous = {};
};

TEST_P(FifoSignalTest, SignalHandledOnTheWaiterEndsThePop) {
    Popper popper(fifo, GetParam());
    // The thread may not be waiting yet when a signal lands, so keep
    // signalling until the pop returns.
    bool returned = eventually(
        [&] {
            if (popper.done()) {
                return true;
            }
            // ESRCH only if the thread has just finished on its own.
            int rc = pthread_kill(popper.native(), SIGUSR1);
            EXPECT_TRUE(rc == 0 || rc == ESRCH) << rc;
            std::this_thread::sleep_for(20ms);
            return popper.done();
        },
        10000ms);
    if (!returned) {
        // Unblock the thread so the test can end, then fail.
        kelvo_fifo_push(fifo, tag(99));
        popper.join();
        FAIL() << "the signal did not end the pop";
    }
    EXPECT_EQ(popper.result(), nullptr);
    // The interrupted pop claimed nothing.
    ASSERT_EQ(kelvo_fifo_push(fifo, tag(5)), 0);
    EXPECT_EQ(kelvo_fifo_pop(fifo, 1), tag(5));
}

INSTANTIATE_TEST_SUITE_P(Timeouts, FifoSignalTest, ::testing::Values(0, 30));

TEST_F(FifoTest, DestroyReleasesLeftoversOldestFirst) {
    for (uintptr_t i = 1; i <= 3; i++) {
        ASSERT_EQ(kelvo_fifo_push(fifo, tag(i)), 0);
    }
    kelvo_fifo_destroy(&fifo);
    EXPECT_EQ(fifo, nullptr);
    EXPECT_EQ(released, (std::vector<void*>{tag(1), tag(2), tag(3)}));
    kelvo_fifo_destroy(&fifo);  // cleared handle: no-op
    kelvo_fifo_destroy(nullptr);
    EXPECT_EQ(released.size(), 3u);
}

TEST(FifoOwnership, HeapElementsLeftInsideAreFreedByTheReleaseFunction) {
    // ASan reports a leak if destroy skips the release function.
    kelvo_fifo_t* fifo = kelvo_fifo_create(free);
    ASSERT_NE(fifo, nullptr);
    for (int i = 0; i < 4; i++) {
        ASSERT_EQ(kelvo_fifo_push(fifo, malloc(16)), 0);
    }
    free(kelvo_fifo_pop(fifo, 1));
    kelvo_fifo_destroy(&fifo);
    EXPECT_EQ(fifo, nullptr);
}

}  // namespace
