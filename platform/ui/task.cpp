/*
 * Runs coroutines on behalf of component instances and ends their waits when the instance's scope
 * is cancelled. A hook or a Spawner passes a start function to that scope, which spawns it on the
 * host's executor with its own cancellation signal. Blocking calls and waits for script messages
 * share one pending-completion object, so a result and a cancellation may both arrive and the
 * handler still runs once. Script messages pass through a queue: delivery pushes and wakes, the
 * coroutine pops.
 */
#include "platform/ui/task.hpp"

#include <deque>
#include <exception>
#include <stdexcept>
#include <system_error>

#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/ui/detail/core.hpp"
#include "platform/ui/diagnostics.hpp"

namespace platform::ui {

namespace asio = boost::asio;

namespace detail {

namespace {

std::exception_ptr aborted() {
  return std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted));
}

// An aborted operation is the normal end of a dropped task, so it is not reported. Nothing is
// rethrown.
void report_end(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& error) {
    if (error.code() != asio::error::operation_aborted) warn(fmt::format("a component task failed: {}", error.what()));
  } catch (const std::exception& error) {
    warn(fmt::format("a component task failed: {}", error.what()));
  } catch (...) {
    warn("a component task failed");
  }
}

// Blocking work must not run on the UI thread, and the process must not wait
// for it at exit, so the pool is never destroyed.
asio::thread_pool& blocking_pool() {
  // Four threads: a fifth job waits until one of the running four returns.
  static auto* pool = new asio::thread_pool(4);
  return *pool;
}

// One pending completion of a task's wait, finished at most once, always on
// the task's own executor.
template <class Handler>
struct Pending {
  using Executor = asio::associated_executor_t<Handler>;
  // The executor is read from `h` before `h` is moved, which relies on `handler` being declared
  // last.
  explicit Pending(Handler h)
      : executor(asio::get_associated_executor(h)), guard(asio::make_work_guard(executor)), handler(std::move(h)) {}
  Executor executor;
  asio::executor_work_guard<Executor> guard;
  std::optional<Handler> handler;
  bool done = false;
};

// Takes the handler out and releases everything else before calling it, since the call may resume
// the coroutine at once. Clearing the slot drops the cancel function, which itself holds `op`.
template <class Handler>
void finish(const std::shared_ptr<Pending<Handler>>& op, std::exception_ptr error) {
  if (op->done) return;
  op->done = true;
  Handler h = std::move(*op->handler);
  op->handler.reset();
  asio::get_associated_cancellation_slot(h).clear();
  op->guard.reset();
  std::move(h)(error);
}

// Posts because callers may be on a pool thread or inside the signal's emit. `done` is touched
// only in the posted call, so if result and cancellation both post, the second returns early.
template <class Handler>
void finish_later(const std::shared_ptr<Pending<Handler>>& op, std::exception_ptr error) {
  asio::post(op->executor, [op, error] { finish(op, error); });
}

// A terminal cancellation (the component was dropped) ends the wait at once.
template <class Handler>
void on_cancel(const std::shared_ptr<Pending<Handler>>& op, std::function<void()> also = {}) {
  auto slot = asio::get_associated_cancellation_slot(*op->handler);
  if (!slot.is_connected()) return;
  slot.assign([op, also = std::move(also)](asio::cancellation_type type) {
    // The type is a bit mask: a request for total cancellation alone is ignored, terminal combined
    // with another bit is not.
    if ((type & asio::cancellation_type::terminal) == asio::cancellation_type::none) return;
    if (also) also();
    finish_later(op, aborted());
  });
}

}  // namespace

class TaskScopeImpl final : public TaskScope, public std::enable_shared_from_this<TaskScopeImpl> {
 public:
  explicit TaskScopeImpl(asio::any_io_executor executor) : executor_(std::move(executor)) {}

  void spawn(std::function<Task()> start) {
    if (cancelled_) return;
    // A finished task has released its signal, so its entry has expired; pruning here keeps the
    // list from growing with each spawn.
    std::erase_if(signals_, [](const auto& w) { return w.expired(); });
    // The completion handler owns the signal: the coroutine's cancellation
    // state refers to it until the very end, after this scope may be gone.
    auto signal = std::make_shared<asio::cancellation_signal>();
    signals_.push_back(signal);
    auto slot = signal->slot();
    asio::co_spawn(executor_, run(weak_from_this(), std::move(start)),
                   asio::bind_cancellation_slot(slot, [signal](std::exception_ptr e) { report_end(e); }));
  }

  void cancel() override {
    cancelled_ = true;
    // The list is moved out first because emit runs cancel functions, and the scope should already
    // be in its final state. A second cancel finds nothing to emit.
    auto signals = std::move(signals_);
    signals_.clear();
    for (auto& w : signals)
      if (auto s = w.lock()) s->emit(asio::cancellation_type::terminal);
  }

  bool cancelled() const { return cancelled_; }

 private:
  // A task whose component was dropped before it first ran does not start.
  static Task run(std::weak_ptr<TaskScopeImpl> scope, std::function<Task()> start) {
    {
      // The inner block drops the strong reference before the task runs, so a long task does not
      // keep its scope alive.
      auto s = scope.lock();
      if (!s || s->cancelled()) co_return;
    }
    // `start` stays in this coroutine's frame until the task ends; a coroutine lambda needs that,
    // as its captures live in the lambda object.
    Task task = start();
    co_await std::move(task);
  }

  asio::any_io_executor executor_;
  std::vector<std::weak_ptr<asio::cancellation_signal>> signals_;
  bool cancelled_ = false;
};

namespace {

TaskScopeImpl& scope_of(Instance& in) {
  if (!in.tasks) in.tasks = std::make_shared<TaskScopeImpl>(host_of(*in.runtime).executor());
  return static_cast<TaskScopeImpl&>(*in.tasks);
}

Instance& running_instance(const char* what) {
  Instance* in = current_instance();
  if (!in) throw std::logic_error(fmt::format("{} was called outside a component's render", what));
  return *in;
}

struct TaskTag {};

}  // namespace

// An exception from `work` is carried back and rethrown at the co_await. Cancelling ends the wait
// but not the job, so `work` must own whatever it uses.
asio::awaitable<void> blocking_call(std::function<void()> work) {
  auto wait = asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(
      [](auto handler, std::function<void()> job) {
        using H = decltype(handler);
        auto op = std::make_shared<Pending<H>>(std::move(handler));
        on_cancel(op);
        // The pool job keeps the task's executor busy until it has posted
        // back, so a host that drains its executor waits for it.
        asio::post(blocking_pool(), [op, job = std::move(job), guard = asio::make_work_guard(op->executor)]() mutable {
          std::exception_ptr error;
          try {
            job();
          } catch (...) {
            error = std::current_exception();
          }
          finish_later(op, error);
          // Needed besides the guard in `op`, which a cancelled wait releases while the job is
          // still running.
          guard.reset();
        });
      },
      asio::use_awaitable, std::move(work));
  co_await std::move(wait);
}

class ScriptState final : public ScriptSink {
 public:
  RuntimeImpl* runtime = nullptr;
  std::uint64_t id = 0;
  std::deque<std::string> queue;
  bool closed = false;
  std::function<void()> wake;  // set while next() waits

  void deliver(std::string json) override {
    queue.push_back(std::move(json));
    wake_up();
  }
  void close() override {
    closed = true;
    // Tells Script's destructor and move assignment that there is nothing left to unregister.
    runtime = nullptr;
    wake_up();
  }
  void wake_up() {
    if (!wake) return;
    // Emptied before the call, so one wait is woken once; a second message arriving before the
    // coroutine resumes is only queued.
    auto w = std::move(wake);
    wake = nullptr;
    w();
  }
};

}  // namespace detail

using detail::Instance;

void use_task(std::function<Task()> start) {
  Instance& in = detail::running_instance("use_task");
  bool first = false;
  // Only whether the factory ran matters, not the stored value: a render that finds the slot
  // already made drops its `start`.
  detail::hook_slot(typeid(detail::TaskTag), [&] {
    first = true;
    return std::shared_ptr<void>(std::make_shared<int>(0));
  });
  if (first) detail::scope_of(in).spawn(std::move(start));
}

Spawner use_spawner() {
  Instance& in = detail::running_instance("use_spawner");
  Spawner s;
  s.scope_ = std::static_pointer_cast<detail::TaskScopeImpl>(detail::scope_of(in).shared_from_this());
  return s;
}

void Spawner::operator()(std::function<Task()> start) const {
  auto scope = scope_.lock();
  if (scope) static_cast<detail::TaskScopeImpl&>(*scope).spawn(std::move(start));
}

// Compares ownership rather than locked pointers, so Spawners of two different dead scopes stay
// unequal.
bool Spawner::operator==(const Spawner& o) const {
  return !scope_.owner_before(o.scope_) && !o.scope_.owner_before(scope_);
}

asio::any_io_executor ui_executor() {
  detail::RuntimeImpl* runtime = detail::current_runtime();
  if (!runtime) throw std::logic_error("ui_executor without a host");
  return detail::host_of(*runtime).executor();
}

// Cancelling the task ends the sleep early with an operation_aborted exception.
Task sleep_for(std::chrono::steady_clock::duration duration) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

// Compares the exact JSON text, so "1" or a quoted "true" gives nullopt.
std::optional<bool> ScriptValue::as_bool() const {
  if (json == "true") return true;
  if (json == "false") return false;
  return std::nullopt;
}

Script::Script(std::string body) : state_(std::make_shared<detail::ScriptState>()) {
  detail::RuntimeImpl* runtime = detail::current_runtime();
  if (!runtime) {
    detail::warn("a page script without a host is not run");
    state_->closed = true;
    return;
  }
  state_->runtime = runtime;
  // Registered before evaluation, so the script's first message already has a sink.
  state_->id = detail::register_script(*runtime, state_);
  detail::host_of(*runtime).evaluate(state_->id, body);
}

Script::~Script() {
  if (state_ && state_->runtime) detail::unregister_script(*state_->runtime, state_->id);
}

Script::Script(Script&&) noexcept = default;
// The old script is unregistered before its state is replaced, which a defaulted move would not
// do.
Script& Script::operator=(Script&& other) noexcept {
  if (this != &other) {
    if (state_ && state_->runtime) detail::unregister_script(*state_->runtime, state_->id);
    state_ = std::move(other.state_);
  }
  return *this;
}

std::uint64_t Script::id() const { return state_ ? state_->id : 0; }

asio::awaitable<std::optional<ScriptValue>> Script::next() {
  // Keeps the state alive if the Script is moved or destroyed during the wait.
  auto st = state_;
  for (;;) {
    if (!st) co_return std::nullopt;
    // The queue is checked before `closed`: after two messages and a close, next() gives both
    // values and then nullopt.
    if (!st->queue.empty()) {
      ScriptValue value{std::move(st->queue.front())};
      st->queue.pop_front();
      co_return value;
    }
    if (st->closed) co_return std::nullopt;
    auto wait = asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(
        [st](auto handler) {
          using H = decltype(handler);
          auto op = std::make_shared<detail::Pending<H>>(std::move(handler));
          std::weak_ptr<detail::ScriptState> weak = st;
          detail::on_cancel(op, [weak] {
            // Otherwise a later message would wake a wait that is over; it now just stays queued.
            if (auto s = weak.lock()) s->wake = nullptr;
          });
          // There is one `wake`, so only one next() may wait at a time. It carries no value; the
          // loop rereads the queue.
          st->wake = [op] { detail::finish_later(op, nullptr); };
        },
        asio::use_awaitable);
    co_await std::move(wait);
  }
}

}  // namespace platform::ui
