// Start-up work done once per process, on the first call that needs it: the
// calls after it see a flag set and go on, without std::call_once's
// thread-local bookkeeping (a call into the TLS resolver from a shared
// library) on every request that checks it.
#pragma once

#include <atomic>
#include <mutex>

namespace ke {

class RunOnce {
public:
    template <typename Work>
    void operator()(Work&& work) {
        if (done_.load(std::memory_order_acquire)) [[likely]]
            return;
        std::call_once(once_, [&] {
            work();
            done_.store(true, std::memory_order_release);
        });
    }

private:
    std::atomic<bool> done_{false};
    std::once_flag once_;
};

} // namespace ke
