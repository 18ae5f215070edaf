#include "bench_task.h"
#include "task.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>

namespace bench {

namespace {

struct Outcome {
    std::atomic<bool> ended{false};
    std::atomic<long> used{0};
};

class BenchTask : public Task {
public:
    BenchTask(std::function<void()> fn, bool measure, std::shared_ptr<Outcome> out)
        : Task("Notify"), fn_(std::move(fn)), measure_(measure), out_(std::move(out))
    {
    }
    ~BenchTask() override { out_->ended = true; }
    void run() override
    {
        if (!measure_) {
            fn_();
            return;
        }
        pthread_attr_t a;
        void* low = nullptr;
        size_t size = 0;
        pthread_getattr_np(pthread_self(), &a);
        pthread_attr_getstack(&a, &low, &size);
        pthread_attr_destroy(&a);
        // Below this frame, keeping a margin for the calls to come.
        char* top = reinterpret_cast<char*>(reinterpret_cast<uintptr_t>(__builtin_frame_address(0)) - 1024);
        // Only the part a mail can reach: painting all of a large default
        // stack would make it resident and spoil the RSS figures.
        char* bottom = std::max(static_cast<char*>(low) + 4096, top - (256 << 10));
        paint(bottom, top);
        fn_();
        char* p = bottom;
        while (p < top && *p == kPaint)
            ++p;
        out_->used = (static_cast<char*>(low) + size) - p;
    }

private:
    __attribute__((noinline)) static void paint(char* from, char* to)
    {
        for (volatile char* p = from; p < to; ++p)
            *p = kPaint;
    }
    static constexpr char kPaint = char(0xa5);
    std::function<void()> fn_;
    bool measure_;
    std::shared_ptr<Outcome> out_;
};

}  // namespace

long inTask(std::function<void()> fn, int stackBytes, bool measureStack)
{
    auto out = std::make_shared<Outcome>();
    // A started task deletes itself when it ends.
    BenchTask* t = new BenchTask(std::move(fn), measureStack, out);
    if (t->start(stackBytes) < 0) {
        delete t;
        return -1;
    }
    while (!out->ended.load())
        usleep(200);
    return out->used.load();
}

}  // namespace bench
