#include "queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Reads up to the first zero byte, so the record must hold terminated text. A zero-size record
// with null content must not be passed here.
std::string text_of(const kelvo_message_t* message) {
    return std::string(static_cast<const char*>(message->content));
}

// Pops with a timeout and returns the text, or "<none>"; destroys the record.
std::string pop_text(kelvo_queue_t* queue, const char* topic, int timeout) {
    kelvo_message_t* message = kelvo_queue_pop(queue, topic, timeout);
    if (message == nullptr) {
        return "<none>";
    }
    // The text is copied out first because the content belongs to the record destroyed on the next
    // line.
    std::string text = text_of(message);
    kelvo_message_destroy(&message);
    return text;
}

class QueueTest : public ::testing::Test {
protected:
    // A failed assertion here skips the test body, but TearDown still runs and then passes a
    // pointer to null, a case QueueLifecycle covers.
    void SetUp() override {
        queue = kelvo_queue_create("orders");
        ASSERT_NE(queue, nullptr);
    }
    void TearDown() override { kelvo_queue_destroy(&queue); }

    // A failed assertion returns from this helper alone; the calling test goes on and fails at its
    // own later checks. After a successful push the record must not be touched or destroyed here.
    void push_text(kelvo_queue_t* target, const char* topic, const char* text) {
        kelvo_message_t* message = kelvo_message_create(text);
        ASSERT_NE(message, nullptr);
        ASSERT_EQ(kelvo_queue_push(target, topic, message), 0);
    }

    kelvo_queue_t* queue = nullptr;
};

TEST_F(QueueTest, PushThenPopReturnsTheSameRecord) {
    kelvo_message_t* message = kelvo_message_create("hello");
    ASSERT_NE(message, nullptr);
    ASSERT_EQ(kelvo_queue_push(queue, "news", message), 0);
    kelvo_message_t* popped = kelvo_queue_pop(queue, "news", 1);
    // Comparing pointers, not text, shows that the queue stores the record itself and makes no
    // copy.
    EXPECT_EQ(popped, message);
    kelvo_message_destroy(&popped);
    // The topic stays after its last message has gone.
    kelvo_fifo_t* fifo = kelvo_queue_remove_topic(queue, "news");
    EXPECT_NE(fifo, nullptr);
    kelvo_fifo_destroy(&fifo);
}

TEST_F(QueueTest, MessagesOfOneTopicLeaveInPushOrder) {
    for (const char* text : {"one", "two", "three"}) {
        push_text(queue, "t", text);
    }
    EXPECT_EQ(pop_text(queue, "t", 1), "one");
    EXPECT_EQ(pop_text(queue, "t", 1), "two");
    EXPECT_EQ(pop_text(queue, "t", 1), "three");
}

TEST_F(QueueTest, TopicsAndQueuesAreIsolated) {
    kelvo_queue_t* other = kelvo_queue_create("orders");  // same name, still its own queue
    ASSERT_NE(other, nullptr);
    push_text(queue, "a", "for queue a");
    // Both timed pops run at once to keep the test short.
    auto start = Clock::now();
    // std::launch::async forces a thread for each pop. A deferred task would run inside get(), one
    // after the other.
    auto other_topic = std::async(std::launch::async, [&] { return pop_text(queue, "b", 1); });
    auto other_queue = std::async(std::launch::async, [&] { return pop_text(other, "a", 1); });
    EXPECT_EQ(other_topic.get(), "<none>");
    EXPECT_EQ(other_queue.get(), "<none>");
    auto elapsed = Clock::now() - start;
    // The lower bound leaves 100 ms of slack under the one-second timeout; the upper one is loose
    // so that a busy machine does not fail the test.
    EXPECT_GE(elapsed, 900ms);
    EXPECT_LT(elapsed, 5s);
    // The message is still there, so neither of the timed-out pops took it from its own topic and
    // queue.
    EXPECT_EQ(pop_text(queue, "a", 1), "for queue a");
    // The pop that timed out still created its topic.
    kelvo_fifo_t* fifo = kelvo_queue_remove_topic(queue, "b");
    EXPECT_NE(fifo, nullptr);
    kelvo_fifo_destroy(&fifo);
    kelvo_queue_destroy(&other);
}

TEST_F(QueueTest, TopicsCompareByContentAndAreCopied) {
    // The array holds six characters and a terminator, and "stocks" has the same length, so it can
    // be overwritten in place.
    char topic[] = "prices";
    push_text(queue, topic, "first");
    // Reusing the caller's buffer must not rename the stored topic.
    strcpy(topic, "stocks");
    push_text(queue, topic, "second");
    // A string at another address with equal text: a lookup comparing pointers would not find the
    // topic.
    std::string same_text("prices");
    EXPECT_EQ(pop_text(queue, same_text.c_str(), 1), "first");
    EXPECT_EQ(pop_text(queue, "stocks", 1), "second");
}

TEST_F(QueueTest, WaitingPopOnANewTopicGetsALaterPush) {
    std::atomic<bool> done{false};
    std::string got;
    std::thread waiter([&] {
        got = pop_text(queue, "late", 0);
        done.store(true);
    });
    // Gives the waiter time to enter the pop while the topic does not exist yet, so the push has
    // to reach a waiter that came first.
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(done.load());
    push_text(queue, "late", "arrived");
    // The join orders the waiter's write to got before the read below; got itself has no lock.
    waiter.join();
    EXPECT_EQ(got, "arrived");
}

TEST_F(QueueTest, WaitingConsumerDoesNotBlockOtherTopics) {
    std::thread waiter([&] { EXPECT_EQ(pop_text(queue, "idle", 0), "wake"); });
    std::this_thread::sleep_for(100ms);
    // Run on a helper thread so that a queue lock held across the wait fails
    // the test instead of hanging it.
    std::atomic<bool> finished{false};
    std::thread busy([&] {
        for (int i = 0; i < 3; i++) {
            std::string topic = "busy" + std::to_string(i);
            push_text(queue, topic.c_str(), "x");
            EXPECT_EQ(pop_text(queue, topic.c_str(), 1), "x");
        }
        finished.store(true);
    });
    auto deadline = Clock::now() + 5s;
    // Polls a flag with a deadline because a join has no timeout and could not report a blocked
    // helper.
    while (!finished.load() && Clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(finished.load()) << "other topics were blocked by a waiting consumer";
    // The idle pop has no time limit, so this push is what lets the waiter return and be joined.
    push_text(queue, "idle", "wake");
    waiter.join();
    busy.join();
}

TEST_F(QueueTest, RemoveTopicHandsOverTheFifoWithItsMessages) {
    EXPECT_EQ(kelvo_queue_remove_topic(queue, "absent"), nullptr);
    push_text(queue, "jobs", "m1");
    push_text(queue, "jobs", "m2");
    push_text(queue, "other", "kept");
    kelvo_fifo_t* removed = kelvo_queue_remove_topic(queue, "jobs");
    ASSERT_NE(removed, nullptr);
    EXPECT_EQ(kelvo_queue_remove_topic(queue, "jobs"), nullptr);

    // A later push creates a fresh, empty FIFO for the topic.
    push_text(queue, "jobs", "m3");
    EXPECT_EQ(pop_text(queue, "jobs", 1), "m3");
    EXPECT_EQ(pop_text(queue, "other", 1), "kept");

    // A FIFO hands out untyped pointers, so the record type is restored here. The removed FIFO
    // belongs to the test and no longer to the queue.
    auto* first = static_cast<kelvo_message_t*>(kelvo_fifo_pop(removed, 1));
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(text_of(first), "m1");
    kelvo_message_destroy(&first);
    // m2 is still inside: destroying the FIFO destroys it (ASan checks).
    kelvo_fifo_destroy(&removed);
    EXPECT_EQ(removed, nullptr);
}

TEST(QueueLifecycle, DestroyReleasesEveryTopicAndMessage) {
    kelvo_queue_t* queue = kelvo_queue_create("bulk");
    ASSERT_NE(queue, nullptr);
    // Enough topics to make the topic map grow several times.
    for (int t = 0; t < 50; t++) {
        std::string topic = "topic-" + std::to_string(t);
        // Topics get one to four messages: t = 0 gives one, t = 7 gives four. Over 50 topics that
        // makes 123.
        for (int m = 0; m <= t % 4; m++) {
            kelvo_message_t* message = kelvo_message_create(topic.c_str());
            ASSERT_NE(message, nullptr);
            ASSERT_EQ(kelvo_queue_push(queue, topic.c_str(), message), 0);
        }
    }
    // Zero-size records go through the same release path.
    kelvo_message_t* empty = kelvo_message_create_ex(0, nullptr, 0);
    ASSERT_NE(empty, nullptr);
    ASSERT_EQ(kelvo_queue_push(queue, "topic-0", empty), 0);
    // One of the four messages of topic-7 leaves here, so the destroy below meets a partly drained
    // topic.
    EXPECT_EQ(pop_text(queue, "topic-7", 1), "topic-7");
    kelvo_queue_destroy(&queue);
    EXPECT_EQ(queue, nullptr);
    // The first destroy set the pointer to null, so this call and the next cover a pointer to null
    // and a null argument.
    kelvo_queue_destroy(&queue);
    kelvo_queue_destroy(nullptr);
}

TEST(QueueLifecycle, ReleaseAdaptersDestroyTheirObjects) {
    // ASan reports a leak if either adapter skips its destroy.
    release_message(kelvo_message_create("loose"));
    kelvo_fifo_t* fifo = kelvo_fifo_create(release_message);
    ASSERT_NE(fifo, nullptr);
    // The FIFO was created with release_message, so releasing the FIFO must also release the
    // record inside it.
    ASSERT_EQ(kelvo_fifo_push(fifo, kelvo_message_create("inside")), 0);
    release_fifo(fifo);
}

// Producers create the topics concurrently: two FIFOs for one topic would
// strand messages, and the consumers would then miss some.
TEST_F(QueueTest, ConcurrentProducersAndConsumersAcrossTopics) {
    constexpr int kTopics = 4;
    constexpr int kProducers = 3;
    constexpr int kPerTopic = 300;
    std::vector<std::thread> threads;
    // Sized before any thread starts. Each consumer appends to its own element, so the outer
    // vector never moves and needs no lock.
    std::vector<std::vector<std::string>> received(kTopics);
    for (int t = 0; t < kTopics; t++) {
        threads.emplace_back([&, t] {
            std::string topic = "t" + std::to_string(t);
            for (int i = 0; i < kProducers * kPerTopic; i++) {
                std::string text = pop_text(queue, topic.c_str(), 30);
                received[t].push_back(text);
                if (text == "<none>") {
                    return;
                }
            }
        });
    }
    for (int p = 0; p < kProducers; p++) {
        threads.emplace_back([&, p] {
            for (int i = 0; i < kPerTopic; i++) {
                for (int t = 0; t < kTopics; t++) {
                    std::string topic = "t" + std::to_string(t);
                    std::string text = topic + "/" + std::to_string(p) + "/" + std::to_string(i);
                    push_text(queue, topic.c_str(), text.c_str());
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    for (int t = 0; t < kTopics; t++) {
        ASSERT_EQ(received[t].size(), static_cast<size_t>(kProducers * kPerTopic)) << "topic " << t;
        // Producers may interleave freely within a topic, so order is checked per producer:
        // next[p] is the sequence number expected from p, starting at 0.
        std::vector<int> next(kProducers, 0);
        for (const std::string& text : received[t]) {
            // "t<topic>/<producer>/<seq>", in each producer's order.
            int topic = -1, producer = -1, seq = -1;
            ASSERT_EQ(sscanf(text.c_str(), "t%d/%d/%d", &topic, &producer, &seq), 3) << text;
            EXPECT_EQ(topic, t);
            ASSERT_GE(producer, 0);
            ASSERT_LT(producer, kProducers);
            EXPECT_EQ(seq, next[producer]) << text;
            next[producer] = seq + 1;
        }
    }
}

}  // namespace
