/*
 * Exercises a FIFO of opaque pointers through its C interface: blocking pops, parked waiters,
 * batches, closing, a byte meter and what destroy does with leftovers. The fixture gives each of
 * its tests a fresh FIFO whose release callback appends to the fixture's vector, so a test can
 * assert what was released. Blocking pops run on a thread of their own and are watched through an
 * atomic flag. Parked waiters need no thread: a push or close reaches them through a callback, and
 * the test then claims, cancels or inspects them.
 */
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

// The release callback receives only the element, so its destination has to be a global. It is set
// only while a fixture test runs, and record_release dereferences it unchecked.
std::vector<void*>* g_released = nullptr;

void record_release(void* data) {
    g_released->push_back(data);
}

// Elements are opaque to the FIFO, so plain tags do as elements.
void* tag(uintptr_t n) {
    // The number is never used as an address. Tags start from 1 because tag(0) would be the null
    // pointer, which a pop returns for nothing.
    return reinterpret_cast<void*>(n);
}

// Polls `pred` until it holds or `limit` passes; true when it held.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 5000ms) {
    auto deadline = Clock::now() + limit;
    while (!pred()) {
        // The deadline is looked at only after the predicate has failed, so the predicate runs at
        // least once even with a limit of zero.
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
              // The release store pairs with the acquire load in done(): a thread that sees true
              // also sees the plain write to result_ made just before.
              done_.store(true, std::memory_order_release);
          }) {}
    ~Popper() {
        // The join lasts as long as the pop does, so a pop without a time limit must be ended by a
        // push, a close or a signal before the object leaves scope.
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    bool done() const { return done_.load(std::memory_order_acquire); }
    // Only valid once done() is true.
    void* result() const { return result_; }
    pthread_t native() { return thread_.native_handle(); }
    // A finished join also orders the write of result_ before the caller, so result() may be read
    // after it without asking done().
    void join() { thread_.join(); }

private:
    std::atomic<bool> done_{false};
    void* result_ = nullptr;
    // Declared last because members are initialised in declaration order: the thread starts at
    // once and writes the two members above, which must exist by then.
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
        // Destroy comes before the global is cleared, since leftovers are released through it. A
        // test that destroyed the FIFO itself leaves a null handle here, which is accepted.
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
    // Popped elements belong to the caller, so none of the four may have gone through the release
    // callback.
    EXPECT_TRUE(released.empty());
}

TEST_F(FifoTest, TimedPopOnEmptyFifoGivesUpAfterTheTimeout) {
    auto start = Clock::now();
    EXPECT_EQ(kelvo_fifo_pop(fifo, 1), nullptr);
    auto elapsed = Clock::now() - start;
    // The timeout counts seconds, so 1 should last about 1000 ms. The bounds tolerate a return 100
    // ms early and up to 4 s of scheduling delay.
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

// For kelvo_fifo_pop, zero and every negative value tried here wait without limit.
// kelvo_fifo_pop_many differs: there 0 returns at once.
INSTANTIATE_TEST_SUITE_P(Timeouts, FifoUnlimitedTest, ::testing::Values(0, -1, -100));

TEST_F(FifoTest, OnePushWakesExactlyOneOfTwoWaiters) {
    Popper first(fifo, 0);
    Popper second(fifo, 0);
    std::this_thread::sleep_for(100ms);
    ASSERT_EQ(kelvo_fifo_push(fifo, tag(1)), 0);
    ASSERT_TRUE(eventually([&] { return first.done() || second.done(); }));
    // Gives a second waiter, woken by mistake, time to finish and be noticed.
    std::this_thread::sleep_for(300ms);
    EXPECT_NE(first.done(), second.done()) << "exactly one waiter must have woken";
    // Release the one still waiting.
    ASSERT_EQ(kelvo_fifo_push(fifo, tag(2)), 0);
    ASSERT_TRUE(eventually([&] { return first.done() && second.done(); }));
    std::vector<void*> got = {first.result(), second.result()};
    // Which thread gets which element depends on which began waiting first, so only the set of
    // results is compared.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<void*>{tag(1), tag(2)}));
}

TEST_F(FifoTest, ManyProducersAndConsumersDeliverEachElementOnceInOrder) {
    constexpr uintptr_t kProducers = 3;
    constexpr uintptr_t kConsumers = 3;
    constexpr uintptr_t kPerProducer = 2000;
    // Cannot collide with a real tag, whose producer part is at most 2, nor with null, which a
    // consumer counts as a failure.
    constexpr uintptr_t kStop = UINTPTR_MAX;
    // Tag = producer * 2^20 + sequence number (from 1).
    auto make = [](uintptr_t producer, uintptr_t seq) { return tag((producer << 20) | seq); };

    // Each consumer appends only to its own inner vector and the outer one keeps its size, so no
    // lock is needed. The test reads them after joining.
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
        // One marker per consumer, because a consumer returns after taking its first and leaves
        // the others in the FIFO.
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
            // Undoes the packing: producer 2 with sequence 5 is 2 * 1048576 + 5 = 2097157; the
            // shift gives 2 and the mask 5. Sequences stop at 2000, well below 2^20, so they never
            // spill into the producer part.
            uintptr_t seq = value & ((1u << 20) - 1);
            ASSERT_LT(producer, kProducers);
            // Greater, not one more: other consumers may have taken the elements between. A
            // repeated element would fail.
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

// Has to be a real function even though it does nothing: the default action of SIGUSR1 ends the
// process, and an ignored signal would not interrupt the wait.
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
        // Restores the disposition saved by SetUp, so that later tests in this process do not
        // inherit the handler.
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
            // The handle stays valid after the thread function returns, because the popper is not
            // joined until later.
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

// Covers an unlimited and a timed wait. The 30 s are longer than the 10 s of signalling, so a null
// result cannot come from the timeout.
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
    // The popped block is the caller's to free; the other three are left for destroy to pass to
    // free.
    free(kelvo_fifo_pop(fifo, 1));
    kelvo_fifo_destroy(&fifo);
    EXPECT_EQ(fifo, nullptr);
}

// ---- waiters, batches, meters and closing ------------------------------------

// A parked waiter that records its notifications, as an event loop's would.
struct ParkedWaiter {
    explicit ParkedWaiter(size_t capacity = 0) : room(capacity) {
        // A lambda without captures converts to a C function pointer, so the object is reached
        // through context. Since the FIFO keeps a pointer to the waiter, it must stay in place
        // while parked.
        waiter.notify = [](kelvo_waiter_t* w) { static_cast<ParkedWaiter*>(w->context)->notified++; };
        waiter.context = this;
        // With capacity 0 no array is supplied, yet the tests read one element through this
        // pointer afterwards, so the FIFO has to set it.
        waiter.elements = capacity > 0 ? room.data() : nullptr;
        waiter.capacity = capacity;
    }
    kelvo_waiter_t waiter{};
    std::vector<void*> room;
    int notified = 0;
    std::vector<void*> held() const {
        return std::vector<void*>(waiter.elements, waiter.elements + waiter.count);
    }
};

TEST_F(FifoTest, WaitersAreHandedElementsInTheOrderTheyParked) {
    ParkedWaiter first, second;
    // Zero means parked. Other tests show 1 when stored elements were taken at once, and -1 with
    // errno set on a closed FIFO.
    ASSERT_EQ(kelvo_fifo_wait(fifo, &first.waiter), 0);
    ASSERT_EQ(kelvo_fifo_wait(fifo, &second.waiter), 0);
    ASSERT_EQ(kelvo_fifo_push(fifo, tag(1)), 0);
    ASSERT_EQ(kelvo_fifo_push(fifo, tag(2)), 0);
    ASSERT_EQ(kelvo_fifo_push(fifo, tag(3)), 0);
    EXPECT_EQ(first.notified, 1);
    EXPECT_EQ(second.notified, 1);
    EXPECT_EQ(kelvo_fifo_claim(fifo, &first.waiter), 1u);
    EXPECT_EQ(first.held(), std::vector<void*>{tag(1)});
    EXPECT_EQ(kelvo_fifo_claim(fifo, &second.waiter), 1u);
    EXPECT_EQ(second.held(), std::vector<void*>{tag(2)});
    // Each waiter was full after one element, so the third push found nobody to take it and was
    // stored.
    EXPECT_EQ(kelvo_fifo_size(fifo), 1u);
}

// A batch waiter handed its first element keeps collecting until claimed,
// so what it gets is a run of consecutive elements even when another
// consumer is in line behind it.
TEST_F(FifoTest, BatchWaiterCollectsAConsecutiveRunUntilClaimed) {
    ParkedWaiter batch(3), behind;
    ASSERT_EQ(kelvo_fifo_wait(fifo, &batch.waiter), 0);
    ASSERT_EQ(kelvo_fifo_wait(fifo, &behind.waiter), 0);
    ASSERT_EQ(kelvo_fifo_push(fifo, tag(1)), 0);
    ASSERT_EQ(kelvo_fifo_push(fifo, tag(2)), 0);
    EXPECT_EQ(batch.notified, 1) << "notified once, at its first element";
    EXPECT_EQ(behind.notified, 0);
    EXPECT_EQ(kelvo_fifo_claim(fifo, &batch.waiter), 2u);
    EXPECT_EQ(batch.held(), (std::vector<void*>{tag(1), tag(2)}));
    // The claim ended the batch with 2 of its 3 slots filled and took it out of line, so this
    // element goes to the waiter behind.
    ASSERT_EQ(kelvo_fifo_push(fifo, tag(3)), 0);
    EXPECT_EQ(behind.notified, 1);
    EXPECT_EQ(kelvo_fifo_claim(fifo, &behind.waiter), 1u);
    EXPECT_EQ(behind.held(), std::vector<void*>{tag(3)});
}

TEST_F(FifoTest, CancelTellsAnUntouchedWaiterFromAHandedOne) {
    ParkedWaiter untouched, handed;
    ASSERT_EQ(kelvo_fifo_wait(fifo, &untouched.waiter), 0);
    EXPECT_EQ(kelvo_fifo_cancel(fifo, &untouched.waiter), 1);
    ASSERT_EQ(kelvo_fifo_wait(fifo, &handed.waiter), 0);
    ASSERT_EQ(kelvo_fifo_push(fifo, tag(7)), 0);
    // Zero means the waiter already holds something, which the caller now has to deal with; 1
    // means it left empty-handed.
    EXPECT_EQ(kelvo_fifo_cancel(fifo, &handed.waiter), 0);
    EXPECT_EQ(handed.held(), std::vector<void*>{tag(7)});
    EXPECT_EQ(untouched.notified, 0);
}

TEST_F(FifoTest, WaitTakesWhatIsStoredWithoutParking) {
    for (uintptr_t i = 1; i <= 5; i++) {
        ASSERT_EQ(kelvo_fifo_push(fifo, tag(i)), 0);
    }
    ParkedWaiter batch(3);
    EXPECT_EQ(kelvo_fifo_wait(fifo, &batch.waiter), 1);
    EXPECT_EQ(batch.held(), (std::vector<void*>{tag(1), tag(2), tag(3)}));
    EXPECT_EQ(batch.notified, 0);
    EXPECT_EQ(kelvo_fifo_size(fifo), 2u);
}

TEST_F(FifoTest, CloseWakesEmptyWaitersAndRefusesNewWaits) {
    ParkedWaiter parked;
    ASSERT_EQ(kelvo_fifo_wait(fifo, &parked.waiter), 0);
    Popper thread(fifo, 0);
    ASSERT_TRUE(eventually([&] { return !thread.done(); }));
    std::this_thread::sleep_for(50ms);
    kelvo_fifo_close(fifo);
    EXPECT_EQ(parked.notified, 1);
    // A notification with a count of zero is how a waiter tells a close from a hand-off.
    EXPECT_EQ(parked.waiter.count, 0u);
    thread.join();
    EXPECT_EQ(thread.result(), nullptr);
    ParkedWaiter late;
    errno = 0;
    EXPECT_EQ(kelvo_fifo_wait(fifo, &late.waiter), -1);
    EXPECT_EQ(errno, ECANCELED);
    errno = 0;
    EXPECT_EQ(kelvo_fifo_pop_ms(fifo, 10000), nullptr);
    // ECANCELED rather than ETIMEDOUT shows that the pop was refused, not that its 10 s ran out.
    EXPECT_EQ(errno, ECANCELED);
    // Pushes are still taken, and what is stored can still be popped.
    ASSERT_EQ(kelvo_fifo_push(fifo, tag(9)), 0);
    EXPECT_EQ(kelvo_fifo_pop_ms(fifo, 0), tag(9));
}

TEST_F(FifoTest, PopManyTakesAConsecutiveRunAfterWaitingForTheFirst) {
    void* out[4] = {};
    std::thread pusher([this] {
        std::this_thread::sleep_for(100ms);
        void* batch[] = {tag(1), tag(2), tag(3)};
        ASSERT_EQ(kelvo_fifo_push_many(fifo, batch, 3), 0);
    });
    size_t taken = kelvo_fifo_pop_many(fifo, out, 4, 5000);
    // Joined before the assertion below, because a failed ASSERT returns and destroying a joinable
    // thread would terminate the process.
    pusher.join();
    ASSERT_EQ(taken, 3u);
    EXPECT_EQ(std::vector<void*>(out, out + 3), (std::vector<void*>{tag(1), tag(2), tag(3)}));
    errno = 0;
    EXPECT_EQ(kelvo_fifo_pop_many(fifo, out, 4, 0), 0u);
    EXPECT_EQ(errno, ETIMEDOUT);
}

// Competing batch consumers each get runs of consecutive elements of the
// one producer's sequence, and together every element exactly once.
TEST_F(FifoTest, CompetingBatchConsumersGetConsecutiveRunsExactlyOnce) {
    constexpr uintptr_t kElements = 20000;
    std::vector<std::vector<std::vector<uintptr_t>>> batches(3);
    std::atomic<size_t> total{0};
    std::vector<std::thread> consumers;
    for (size_t c = 0; c < batches.size(); ++c) {
        consumers.emplace_back([&, c] {
            void* out[64];
            while (total.load() < kElements) {
                // The three consumers ask for 1, 21 and 41 elements, all within the 64 slots. The
                // 50 ms limit lets an idle one look at the total again and stop.
                size_t taken = kelvo_fifo_pop_many(fifo, out, 1 + c * 20, 50);
                if (taken > 0) {
                    std::vector<uintptr_t> run;
                    for (size_t i = 0; i < taken; ++i) {
                        run.push_back(reinterpret_cast<uintptr_t>(out[i]));
                    }
                    batches[c].push_back(run);
                    total += taken;
                }
            }
        });
    }
    // The inner loop advances i. 20000 is 2857 groups of 7 plus 1, so the last round holds a
    // single element and takes the plain push.
    for (uintptr_t i = 1; i <= kElements;) {
        void* group[7];
        size_t n = 0;
        for (; n < 7 && i <= kElements; ++n, ++i) {
            group[n] = tag(i);
        }
        ASSERT_EQ(n == 1 ? kelvo_fifo_push(fifo, group[0]) : kelvo_fifo_push_many(fifo, group, n), 0);
    }
    for (auto& consumer : consumers) {
        consumer.join();
    }
    std::vector<int> seen(kElements + 1, 0);
    for (const auto& consumer : batches) {
        for (const auto& run : consumer) {
            for (size_t i = 0; i < run.size(); ++i) {
                seen[run[i]]++;
                if (i > 0) {
                    EXPECT_EQ(run[i], run[i - 1] + 1) << "a batch skipped an element";
                }
            }
        }
    }
    // Slot 0 is unused. A lost element leaves a 0 and a repeated one a 2 or more, and either
    // lowers the count of ones.
    EXPECT_EQ(std::count(seen.begin() + 1, seen.end(), 1), static_cast<long>(kElements));
}

// A tag's number doubles as its size, so tag(6) weighs 6 bytes on the meter.
size_t tag_size(void* element) {
    return reinterpret_cast<uintptr_t>(element);
}

TEST_F(FifoTest, MeterCountsStoredBytesAndRefusesPastItsLimit) {
    kelvo_meter_t meter{};
    meter.limit = 10;
    meter.size_of = tag_size;
    kelvo_fifo_set_meter(fifo, &meter);
    ASSERT_EQ(kelvo_fifo_push(fifo, tag(6)), 0);
    errno = 0;
    // 6 + 5 = 11 exceeds the limit of 10. The batch below also comes to 11, and is refused whole
    // although its first element would fit.
    EXPECT_EQ(kelvo_fifo_push(fifo, tag(5)), -1);
    EXPECT_EQ(errno, ENOBUFS);
    void* batch[] = {tag(2), tag(3)};
    EXPECT_EQ(kelvo_fifo_push_many(fifo, batch, 2), -1) << "all or nothing";
    EXPECT_EQ(kelvo_fifo_size(fifo), 1u);
    ASSERT_EQ(kelvo_fifo_push(fifo, tag(4)), 0);  // exactly at the limit
    EXPECT_EQ(meter.used, 10);
    EXPECT_EQ(kelvo_meter_stored(&meter), 2);
    EXPECT_EQ(kelvo_fifo_pop_ms(fifo, 0), tag(6));
    EXPECT_EQ(meter.used, 4);
    // Putting an element back at the front is never refused.
    ASSERT_EQ(kelvo_fifo_push_front(fifo, tag(6)), 0);
    ASSERT_EQ(kelvo_fifo_push_front(fifo, tag(9)), 0);
    // 4 + 6 + 9 = 19: elements put back still count, even past the limit of 10.
    EXPECT_EQ(meter.used, 19);
    // A waiter is handed an element whatever the limit.
    EXPECT_EQ(kelvo_fifo_pop_ms(fifo, 0), tag(9));
    EXPECT_EQ(kelvo_fifo_pop_ms(fifo, 0), tag(6));
    EXPECT_EQ(kelvo_fifo_pop_ms(fifo, 0), tag(4));
    ParkedWaiter parked;
    ASSERT_EQ(kelvo_fifo_wait(fifo, &parked.waiter), 0);
    ASSERT_EQ(kelvo_fifo_push(fifo, tag(100)), 0);
    EXPECT_EQ(kelvo_fifo_claim(fifo, &parked.waiter), 1u);
    EXPECT_EQ(meter.used, 0);
    // Refusals count calls, not elements: one single push and one batch of two make 2.
    EXPECT_EQ(meter.refused, 2);
    EXPECT_EQ(meter.pushes, meter.pops);
    // The meter is a local variable and TearDown destroys the FIFO after it is gone, so it is
    // detached first.
    kelvo_fifo_set_meter(fifo, nullptr);
}

}  // namespace
