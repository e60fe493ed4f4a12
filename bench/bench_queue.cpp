// Push/pop cost of the topic queue and the FIFO, each next to a plain
// mutex + condition variable + deque queue doing the same job.
//
// The uncontended benchmarks reuse one message record on both sides: what is
// measured is the trip through the queue, not the record's allocation. The
// argument is the pop timeout: 0 waits without limit (no clock read on either
// side), 1 is a timed pop (the baseline's wait_for reads the clock each time;
// the FIFO only when it actually has to wait).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "fifo.h"
#include "queue.h"

namespace {

class BaselineQueue {
public:
    void push(void* data) {
        {
            std::lock_guard<std::mutex> guard(lock_);
            items_.push_back(data);
        }
        ready_.notify_one();
    }

    // Waits like a kelvo pop: without limit when `timeout` <= 0, else up to
    // `timeout` seconds; nullptr on expiry.
    void* pop(int timeout) {
        std::unique_lock<std::mutex> guard(lock_);
        auto ready = [this] { return !items_.empty(); };
        if (timeout <= 0) {
            ready_.wait(guard, ready);
        } else if (!ready_.wait_for(guard, std::chrono::seconds(timeout), ready)) {
            return nullptr;
        }
        void* data = items_.front();
        items_.pop_front();
        return data;
    }

private:
    std::mutex lock_;
    std::condition_variable ready_;
    std::deque<void*> items_;
};

void BM_KelvoQueuePushPop(benchmark::State& state) {
    kelvo_queue_t* queue = kelvo_queue_create("bench");
    kelvo_message_t* message = kelvo_message_create("payload");
    for (auto _ : state) {
        if (kelvo_queue_push(queue, "prices", message) != 0) {
            state.SkipWithError("push failed");
            break;
        }
        message = kelvo_queue_pop(queue, "prices", static_cast<int>(state.range(0)));
        benchmark::DoNotOptimize(message);
    }
    kelvo_message_destroy(&message);
    kelvo_queue_destroy(&queue);
}
BENCHMARK(BM_KelvoQueuePushPop)->ArgName("timeout")->Arg(0)->Arg(1);

// The same without the topic lookup, to separate map cost from FIFO cost.
void BM_KelvoFifoPushPop(benchmark::State& state) {
    kelvo_fifo_t* fifo = kelvo_fifo_create(release_message);
    kelvo_message_t* message = kelvo_message_create("payload");
    for (auto _ : state) {
        if (kelvo_fifo_push(fifo, message) != 0) {
            state.SkipWithError("push failed");
            break;
        }
        message = static_cast<kelvo_message_t*>(kelvo_fifo_pop(fifo, static_cast<int>(state.range(0))));
        benchmark::DoNotOptimize(message);
    }
    kelvo_message_destroy(&message);
    kelvo_fifo_destroy(&fifo);
}
BENCHMARK(BM_KelvoFifoPushPop)->ArgName("timeout")->Arg(0)->Arg(1);

void BM_BaselinePushPop(benchmark::State& state) {
    BaselineQueue queue;
    kelvo_message_t* message = kelvo_message_create("payload");
    for (auto _ : state) {
        queue.push(message);
        message = static_cast<kelvo_message_t*>(queue.pop(static_cast<int>(state.range(0))));
        benchmark::DoNotOptimize(message);
    }
    kelvo_message_destroy(&message);
}
BENCHMARK(BM_BaselinePushPop)->ArgName("timeout")->Arg(0)->Arg(1);

// One producer thread and one consumer (the benchmark thread) through one
// channel; each iteration moves kItems elements.
constexpr int kItems = 100000;

void* item(int i) {
    return reinterpret_cast<void*>(static_cast<uintptr_t>(i) + 1);
}

void BM_KelvoFifoProducerConsumer(benchmark::State& state) {
    kelvo_fifo_t* fifo = kelvo_fifo_create(nullptr);
    for (auto _ : state) {
        std::thread producer([fifo] {
            for (int i = 0; i < kItems; i++) {
                kelvo_fifo_push(fifo, item(i));
            }
        });
        for (int i = 0; i < kItems; i++) {
            if (kelvo_fifo_pop(fifo, 5) != item(i)) {
                state.SkipWithError("lost or reordered element");
                break;
            }
        }
        producer.join();
    }
    state.SetItemsProcessed(state.iterations() * kItems);
    kelvo_fifo_destroy(&fifo);
}
BENCHMARK(BM_KelvoFifoProducerConsumer)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BaselineProducerConsumer(benchmark::State& state) {
    BaselineQueue queue;
    for (auto _ : state) {
        std::thread producer([&queue] {
            for (int i = 0; i < kItems; i++) {
                queue.push(item(i));
            }
        });
        for (int i = 0; i < kItems; i++) {
            if (queue.pop(5) != item(i)) {
                state.SkipWithError("lost or reordered element");
                break;
            }
        }
        producer.join();
    }
    state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(BM_BaselineProducerConsumer)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
