#include "runtime.hpp"

#include <glib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <memory>
#include <thread>

namespace shell::rt {
namespace {

// A queue of jobs served by threads. The worker pool has a fixed size; the blocking pool
// starts a thread whenever a job arrives and no thread is idle, and lets idle threads go
// after a while so a burst of dialogs or waits leaves nothing behind.
class Pool {
 public:
  Pool(std::size_t fixed, std::size_t max, std::chrono::seconds keep_idle)
      : fixed_(fixed), max_(max), keep_idle_(keep_idle) {
    std::lock_guard guard(lock_);
    for (std::size_t i = 0; i < fixed_; ++i) start_thread_locked(false);
  }

  void post(std::function<void()> job) {
    {
      std::lock_guard guard(lock_);
      jobs_.push_back(std::move(job));
      // Every queued job needs an idle thread of its own: a job may block for minutes.
      if (jobs_.size() > idle_ && threads_ < max_) start_thread_locked(true);
    }
    cv_.notify_one();
  }

  std::size_t threads() {
    std::lock_guard guard(lock_);
    return threads_;
  }

 private:
  void start_thread_locked(bool may_retire) {
    ++threads_;
    ++idle_;
    std::thread([this, may_retire] { loop(may_retire); }).detach();
  }

  void loop(bool may_retire) {
    std::unique_lock guard(lock_);
    for (;;) {
      if (jobs_.empty()) {
        if (may_retire) {
          if (!cv_.wait_for(guard, keep_idle_, [&] { return !jobs_.empty(); })) {
            --idle_;
            --threads_;
            return;
          }
        } else {
          cv_.wait(guard, [&] { return !jobs_.empty(); });
        }
      }
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      --idle_;
      guard.unlock();
      try {
        job();
      } catch (...) {
        // The last line of defence: jobs that can fail catch at their own boundary and answer
        // (`try_blocking`); one that does not must still not end the process.
        std::fprintf(stderr, "A background job failed: %s\n", failure_text(std::current_exception()).c_str());
      }
      job = nullptr;  // release captures before taking the lock again
      guard.lock();
      ++idle_;
    }
  }

  std::mutex lock_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::size_t fixed_;
  std::size_t max_;
  std::chrono::seconds keep_idle_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
};

// Pools live for the whole process and are never destroyed: detached threads may still be
// inside a job when the process ends.
Pool& workers() {
  static Pool* pool = [] {
    const std::size_t n = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 16);
    return new Pool(n, n, std::chrono::seconds(0));
  }();
  return *pool;
}

Pool& blocking() {
  static Pool* pool = new Pool(0, 512, std::chrono::seconds(10));
  return *pool;
}

gboolean run_job(gpointer data) {
  auto* job = static_cast<std::function<void()>*>(data);
  (*job)();
  return G_SOURCE_REMOVE;
}

void free_job(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

std::string failure_text(std::exception_ptr failure) {
  try {
    if (failure) std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
  }
  return "the task ended abnormally";
}

void post_worker(std::function<void()> job) { workers().post(std::move(job)); }
void post_blocking(std::function<void()> job) { blocking().post(std::move(job)); }

void run_on_main(std::function<void()> job) {
  const std::unique_ptr<GSource, decltype(&g_source_unref)> source(g_idle_source_new(), g_source_unref);
  g_source_set_priority(source.get(), G_PRIORITY_DEFAULT);
  // The source owns the job from here and frees it with `free_job`.
  auto owned = std::make_unique<std::function<void()>>(std::move(job));
  g_source_set_callback(source.get(), run_job, owned.release(), free_job);
  g_source_attach(source.get(), nullptr);
}

std::size_t worker_threads() { return workers().threads(); }
std::size_t blocking_threads() { return blocking().threads(); }

}  // namespace shell::rt
