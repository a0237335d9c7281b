// The async runtime that command bodies run on.
//
// Two pools: a fixed worker pool that runs coroutine steps (never blocks on I/O) and a
// growable blocking pool for anything that waits — file dialogs, file I/O, the browser
// callback, the account site's blocking requests, notification delivery. A body written as
// a `Task<T>` coroutine `co_await`s a `JoinHandle` and gives its worker back while it waits,
// so a dozen long sign-in or dialog waits never starve the List requests.
//
// Plain C++ plus GLib's main context for `run_on_main`; no GTK, so it runs in unit tests.
//
// g++ 12 destroys a capturing lambda twice when the lambda is a temporary inside a `co_await`
// expression. Never write `co_await spawn_blocking([s] { ... })`; make the handle first:
//   auto job = rt::spawn_blocking([s] { ... });
//   auto result = co_await std::move(job);
// A capturing coroutine lambda reads its captures through its closure, so it must outlive
// its task: name it (`auto body = [&]() -> Task<int> {...}; spawn(body());`), never
// `spawn([&]() -> Task<int> {...}())`.
// scripts/check-coroutine-lambdas (the CTest entry native.coroutine_lambdas) refuses both
// wrong forms anywhere in the tree.
#pragma once

#include <condition_variable>
#include <coroutine>
#include <cstddef>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace shell::rt {

// Queue a plain job on the worker pool. Jobs must not block.
void post_worker(std::function<void()> job);
// Queue a job on the blocking pool, which starts another thread when every thread is busy.
void post_blocking(std::function<void()> job);
// Run a job on the GTK main thread (the default GLib main context), always deferred to a
// later turn of the loop, never inline, so callers may hold no assumption about re-entrancy.
void run_on_main(std::function<void()> job);

// Figures for tests and benchmarks.
std::size_t worker_threads();
std::size_t blocking_threads();

namespace detail {

template <class T>
struct Shared {
  std::mutex lock;
  std::condition_variable done_cv;
  std::optional<T> value;
  std::coroutine_handle<> waiter;
  bool done = false;

  void complete(T v) {
    std::coroutine_handle<> resume;
    {
      std::lock_guard guard(lock);
      if (done) return;
      value.emplace(std::move(v));
      done = true;
      resume = std::exchange(waiter, {});
    }
    done_cv.notify_all();
    // The waiter continues on a worker, never on the thread that completed it (which may be
    // a blocking-pool thread or the GTK main thread).
    if (resume) post_worker([resume] { resume.resume(); });
  }
};

}  // namespace detail

struct Unit {};

template <class T>
using Value = std::conditional_t<std::is_void_v<T>, Unit, T>;

// The receiving end of one result. Awaitable from a Task; `join()` blocks the calling thread
// (only for threads that may block: the blocking pool, tests).
template <class T>
class JoinHandle {
 public:
  explicit JoinHandle(std::shared_ptr<detail::Shared<T>> shared) : shared_(std::move(shared)) {}

  bool ready() const {
    std::lock_guard guard(shared_->lock);
    return shared_->done;
  }

  T join() {
    std::unique_lock guard(shared_->lock);
    shared_->done_cv.wait(guard, [&] { return shared_->done; });
    return std::move(*shared_->value);
  }

  bool await_ready() const { return ready(); }
  bool await_suspend(std::coroutine_handle<> h) {
    std::lock_guard guard(shared_->lock);
    if (shared_->done) return false;
    shared_->waiter = h;
    return true;
  }
  T await_resume() {
    std::lock_guard guard(shared_->lock);
    return std::move(*shared_->value);
  }

 private:
  std::shared_ptr<detail::Shared<T>> shared_;
};

// The sending end. Completing twice keeps the first value. Dropping it without completing
// leaves the receiver waiting, so every path of a producer must complete it.
template <class T>
class Completer {
 public:
  explicit Completer(std::shared_ptr<detail::Shared<T>> shared) : shared_(std::move(shared)) {}
  void complete(T v) const { shared_->complete(std::move(v)); }

 private:
  std::shared_ptr<detail::Shared<T>> shared_;
};

template <class T>
std::pair<Completer<T>, JoinHandle<T>> pending() {
  auto shared = std::make_shared<detail::Shared<T>>();
  return {Completer<T>(shared), JoinHandle<T>(shared)};
}

// A lazily started coroutine. Await it from another Task, or hand it to `spawn`.
template <class T>
class Task {
 public:
  struct promise_type;
  using handle_type = std::coroutine_handle<promise_type>;

  struct FinalAwaiter {
    bool await_ready() noexcept { return false; }
    std::coroutine_handle<> await_suspend(handle_type h) noexcept {
      auto next = h.promise().continuation;
      return next ? next : std::noop_coroutine();
    }
    void await_resume() noexcept {}
  };

  struct PromiseBase {
    std::coroutine_handle<> continuation;
    std::suspend_always initial_suspend() noexcept { return {}; }
    FinalAwaiter final_suspend() noexcept { return {}; }
    // Failures are values in this program; an exception escaping a body is a programming error.
    void unhandled_exception() noexcept { std::terminate(); }
  };

  struct ValuePromise : PromiseBase {
    std::optional<T> result;
    Task get_return_object() { return Task(handle_type::from_promise(static_cast<promise_type&>(*this))); }
    template <class U>
    void return_value(U&& v) {
      result.emplace(std::forward<U>(v));
    }
  };
  struct VoidPromise : PromiseBase {
    Task get_return_object() { return Task(handle_type::from_promise(static_cast<promise_type&>(*this))); }
    void return_void() {}
  };

  struct promise_type : std::conditional_t<std::is_void_v<T>, VoidPromise, ValuePromise> {};

  Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      if (handle_) handle_.destroy();
      handle_ = std::exchange(other.handle_, {});
    }
    return *this;
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() {
    if (handle_) handle_.destroy();
  }

  bool await_ready() const noexcept { return false; }
  std::coroutine_handle<> await_suspend(std::coroutine_handle<> awaiting) noexcept {
    handle_.promise().continuation = awaiting;
    return handle_;
  }
  T await_resume() {
    if constexpr (!std::is_void_v<T>) return std::move(*handle_.promise().result);
  }

 private:
  explicit Task(handle_type h) : handle_(h) {}
  handle_type handle_;
};

namespace detail {

// A detached driver coroutine: starts the task, stores its result, frees itself at the end.
struct Detached {
  struct promise_type {
    Detached get_return_object() { return {}; }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() {}
    void unhandled_exception() noexcept { std::terminate(); }
  };
};

struct StartOnWorker {
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) const {
    post_worker([h] { h.resume(); });
  }
  void await_resume() const noexcept {}
};

template <class T>
Detached drive(Task<T> task, Completer<Value<T>> done) {
  co_await StartOnWorker{};
  if constexpr (std::is_void_v<T>) {
    co_await task;
    done.complete(Unit{});
  } else {
    done.complete(co_await task);
  }
}

}  // namespace detail

// Start a task on the worker pool. Dropping the handle detaches the task; it still runs to
// its end.
template <class T>
JoinHandle<Value<T>> spawn(Task<T> task) {
  auto [done, handle] = pending<Value<T>>();
  auto driver = detail::drive(std::move(task), std::move(done));
  (void)driver;
  return handle;
}

namespace detail {

// A job that runs `fn` and completes `done` with its result.
template <class F, class R = std::invoke_result_t<F&>>
auto completing(F fn, Completer<Value<R>> done) {
  return [fn = std::move(fn), done = std::move(done)]() mutable {
    if constexpr (std::is_void_v<R>) {
      fn();
      done.complete(Unit{});
    } else {
      done.complete(fn());
    }
  };
}

}  // namespace detail

// Run a blocking function on the blocking pool; await the handle from a Task. The function
// must be copyable (jobs travel in a std::function); hold move-only state in a shared_ptr.
template <class F, class R = std::invoke_result_t<F&>>
JoinHandle<Value<R>> spawn_blocking(F fn) {
  auto [done, handle] = pending<Value<R>>();
  post_blocking(detail::completing(std::move(fn), std::move(done)));
  return handle;
}

// The runtime's description of a failure that escaped a job.
std::string failure_text(std::exception_ptr failure);

// Like `spawn_blocking`, for functions that may throw: the failure is caught at the job's
// boundary and the handle carries its description instead, so a failed job fails its command
// rather than the process.
template <class F, class R = std::invoke_result_t<F&>>
JoinHandle<std::expected<Value<R>, std::string>> try_blocking(F fn) {
  using Result = std::expected<Value<R>, std::string>;
  auto [done, handle] = pending<Result>();
  post_blocking([fn = std::move(fn), done = std::move(done)]() mutable {
    std::optional<Result> result;
    try {
      if constexpr (std::is_void_v<R>) {
        fn();
        result.emplace(Unit{});
      } else {
        result.emplace(fn());
      }
    } catch (...) {
      result.emplace(std::unexpected(failure_text(std::current_exception())));
    }
    done.complete(std::move(*result));
  });
  return handle;
}

// Run a function on the GTK main thread and await (or join) its result.
template <class F, class R = std::invoke_result_t<F&>>
JoinHandle<Value<R>> on_main(F fn) {
  auto [done, handle] = pending<Value<R>>();
  run_on_main(detail::completing(std::move(fn), std::move(done)));
  return handle;
}

}  // namespace shell::rt
