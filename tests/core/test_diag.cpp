// Diagnostics that a peer can trigger: never on stdout, and rate-limited.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "utils.h"

namespace {

/* Sends fd 1 and fd 2 to temporary files until stop(), which returns what
 * each received. Anything stdio still buffered is flushed to the real
 * descriptors first, so the capture holds only what the code under test
 * wrote. */
class Capture {
public:
    Capture() {
        std::fflush(stdout);
        std::fflush(stderr);
        for (int fd : {1, 2}) {
            files_[fd - 1] = std::tmpfile();
            saved_[fd - 1] = dup(fd);
            if (files_[fd - 1] == nullptr || saved_[fd - 1] < 0 ||
                dup2(fileno(files_[fd - 1]), fd) < 0) {
                ADD_FAILURE() << "cannot redirect fd " << fd << ": " << std::strerror(errno);
            }
        }
    }
    ~Capture() { stop(); }
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    void stop() {
        if (stopped_) return;
        stopped_ = true;
        std::fflush(stdout);
        std::fflush(stderr);
        for (int i = 0; i < 2; i++) {
            if (saved_[i] >= 0) {
                dup2(saved_[i], i + 1);
                close(saved_[i]);
            }
            if (files_[i] == nullptr) continue;
            std::rewind(files_[i]);
            char buf[4096];
            size_t n;
            while ((n = std::fread(buf, 1, sizeof(buf), files_[i])) > 0) text_[i].append(buf, n);
            std::fclose(files_[i]);
        }
    }
    const std::string& out() { stop(); return text_[0]; }
    const std::string& err() { stop(); return text_[1]; }

private:
    std::FILE* files_[2] = {};
    int saved_[2] = {-1, -1};
    std::string text_[2];
    bool stopped_ = false;
};

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
        lines.push_back(text.substr(start, nl - start));
    }
    EXPECT_EQ(start, text.size()) << "output ends in a partial line";
    return lines;
}

/* N from "(N similar lines suppressed)", or -1 for any other line. */
long long suppressed_count(const std::string& line) {
    long long n = -1;
    char tail = 0;
    if (std::sscanf(line.c_str(), "(%lld similar lines suppressed%c", &n, &tail) == 2 && tail == ')' &&
        line.back() == ')') {
        return n;
    }
    return -1;
}

std::string system_error_lines(int err) {
    return std::string(std::strerror(err)) + "\nSystem error:" + std::to_string(err) + "-\n";
}

/* The limiter is process-wide and these tests share a process when the
 * binary runs on its own. A test that needs exact output must not meet a
 * spent budget or a pending "suppressed" report. While no more than five
 * events have been written since the limiter was fresh, neither can happen,
 * whatever the clock did; past that, settle() lets the window run out and
 * spends one line on flushing any pending report, which leaves four. */
class Diag : public ::testing::Test {
protected:
    void SetUp() override { settle(1); }
    /* For a test that writes more than the budget: the next one settles. */
    static void spend_all() { budget_ = 0; }

private:
    static void settle(int needed) {
        if (budget_ < needed) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1100));
            Capture discard;
            kelvo_diag_line("settle");
            budget_ = 4;
        }
        budget_ -= needed;
    }
    static inline int budget_ = 5;
};

struct ErrorCase {
    int err;
    bool prints;
};

void PrintTo(const ErrorCase& c, std::ostream* os) { *os << "errno " << c.err; }

class PrintSystemError : public Diag, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(PrintSystemError, WritesBothLinesToStderrOnly) {
    const ErrorCase c = GetParam();
    Capture capture;
    errno = c.err;
    print_system_error();
    const int after = errno;
    capture.stop();

    EXPECT_EQ(after, c.err) << "callers may still want errno";
    EXPECT_EQ(capture.out(), "");
    EXPECT_EQ(capture.err(), c.prints ? system_error_lines(c.err) : "");
}

INSTANTIATE_TEST_SUITE_P(Errnos, PrintSystemError,
                         ::testing::Values(ErrorCase{0, false}, ErrorCase{EAGAIN, false},
                                           ErrorCase{ENOMEM, true}, ErrorCase{EPIPE, true},
                                           ErrorCase{ECONNRESET, true}));

struct LineCase {
    const char* text;
    const char* written;
};

void PrintTo(const LineCase& c, std::ostream* os) {
    *os << (c.text == nullptr ? "NULL" : testing::PrintToString(std::string(c.text)));
}

class DiagLine : public Diag, public ::testing::WithParamInterface<LineCase> {};

TEST_P(DiagLine, EndsWithExactlyOneNewline) {
    const LineCase c = GetParam();
    Capture capture;
    errno = EPIPE;
    kelvo_diag_line(c.text);
    const int after = errno;
    capture.stop();
    EXPECT_EQ(after, EPIPE) << "callers may still want errno";
    EXPECT_EQ(capture.out(), "");
    EXPECT_EQ(capture.err(), c.written);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, DiagLine,
    ::testing::Values(LineCase{"!!!Can not allocate memory to receive content.",
                               "!!!Can not allocate memory to receive content.\n"},
                      LineCase{"ends already\n", "ends already\n"}, LineCase{"", "\n"},
                      LineCase{"two\nlines", "two\nlines\n"}, LineCase{nullptr, ""}));

/* Adds up a capture: lines written by events, and lines reported as held
 * back. Every report must be a whole line of its own. */
struct Tally {
    long long written = 0;
    long long suppressed = 0;
    long long reports = 0;
};

Tally tally(const std::string& err, const std::vector<std::string>& allowed) {
    Tally t;
    for (const std::string& line : lines_of(err)) {
        long long n = suppressed_count(line);
        if (n >= 0) {
            EXPECT_GT(n, 0) << "a report of nothing";
            t.suppressed += n;
            t.reports++;
            continue;
        }
        bool known = false;
        for (const std::string& a : allowed) known = known || line == a;
        EXPECT_TRUE(known) << "unexpected or torn line: " << line;
        t.written++;
    }
    return t;
}

TEST_F(Diag, BurstIsCutToAHandfulAndEveryLineIsAccountedFor) {
    spend_all();
    constexpr int calls = 1000;
    Capture burst;
    for (int i = 0; i < calls; i++) {
        errno = ENOMEM;
        print_system_error();
    }
    burst.stop();
    EXPECT_EQ(burst.out(), "");
    const std::vector<std::string> allowed = {std::strerror(ENOMEM), "System error:12-"};
    const Tally during = tally(burst.err(), allowed);
    // Five events a second; a burst that straddles a window boundary on a
    // slow machine may show two windows' worth, never more.
    EXPECT_GE(during.written, 2);
    EXPECT_LE(during.written + during.reports, 25) << burst.err();

    // The first line of the next window reports what the burst held back.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    Capture after;
    kelvo_diag_line("after the burst");
    after.stop();
    const Tally later = tally(after.err(), {"after the burst"});
    EXPECT_EQ(later.reports, 1) << after.err();
    EXPECT_EQ(later.written, 1) << after.err();
    EXPECT_EQ(during.written + during.suppressed + later.suppressed, 2 * calls);
}

TEST_F(Diag, ThreadsShareOneLimitAndNeverTearLines) {
    spend_all();
    constexpr int threads = 4, calls = 250;
    const std::string text(200, 'x');
    Capture burst;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; t++) {
        workers.emplace_back([&text] {
            for (int i = 0; i < calls; i++) kelvo_diag_line(text.c_str());
        });
    }
    for (auto& w : workers) w.join();
    burst.stop();
    EXPECT_EQ(burst.out(), "");
    const Tally during = tally(burst.err(), {text});
    EXPECT_LE(during.written + during.reports, 25);

    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    Capture after;
    kelvo_diag_line("after the threads");
    after.stop();
    const Tally later = tally(after.err(), {"after the threads"});
    EXPECT_EQ(during.written + during.suppressed + later.suppressed, threads * calls);
}

} // namespace
