// Runs a piece of a test in a forked child, so that it meets the scenes' run-long
// state (scroll offsets, star arrays, the rand sequence) as a fresh program does.
// The child hands back numbers and recorded GL frames; the parent makes the checks.
#pragma once
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <vector>

#include "gl_record.h"

struct fresh_result {
    std::vector<double> values;
    std::vector<std::vector<gl_call>> frames;
};

// What the child fills in.
struct fresh_child {
    fresh_result out;
    // Keeps the calls recorded since the last keep (or the start) as one frame.
    void keep_frame()
    {
        out.frames.emplace_back(gl_calls, gl_calls + gl_call_count);
        gl_record_clear();
    }
};

namespace fresh_detail {
inline void put(int fd, const void* p, size_t n)
{
    const char* c = static_cast<const char*>(p);
    while (n > 0) {
        ssize_t w = write(fd, c, n);
        if (w <= 0)
            _exit(3);
        c += w;
        n -= (size_t)w;
    }
}
inline bool get(int fd, void* p, size_t n)
{
    char* c = static_cast<char*>(p);
    while (n > 0) {
        ssize_t r = read(fd, c, n);
        if (r <= 0)
            return false;
        c += r;
        n -= (size_t)r;
    }
    return true;
}
}  // namespace fresh_detail

inline fresh_result in_fresh_process(const std::function<void(fresh_child&)>& body)
{
    using namespace fresh_detail;
    int fds[2];
    fresh_result result;
    if (pipe(fds) != 0) {
        ADD_FAILURE() << "pipe failed";
        return result;
    }
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        fresh_child child;
        gl_record_reset();
        body(child);
        size_t n = child.out.values.size();
        put(fds[1], &n, sizeof n);
        put(fds[1], child.out.values.data(), n * sizeof(double));
        n = child.out.frames.size();
        put(fds[1], &n, sizeof n);
        for (const std::vector<gl_call>& f : child.out.frames) {
            size_t m = f.size();
            put(fds[1], &m, sizeof m);
            put(fds[1], f.data(), m * sizeof(gl_call));
        }
        close(fds[1]);
        _exit(0);
    }
    close(fds[1]);
    size_t n = 0;
    bool ok = get(fds[0], &n, sizeof n);
    if (ok) {
        result.values.resize(n);
        ok = get(fds[0], result.values.data(), n * sizeof(double));
    }
    size_t frames = 0;
    ok = ok && get(fds[0], &frames, sizeof frames);
    for (size_t i = 0; ok && i < frames; i++) {
        size_t m = 0;
        ok = get(fds[0], &m, sizeof m);
        std::vector<gl_call> f(m);
        ok = ok && get(fds[0], f.data(), m * sizeof(gl_call));
        result.frames.push_back(std::move(f));
    }
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(ok) << "the child's report was cut short";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    return result;
}
