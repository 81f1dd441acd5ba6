// Runs promise jobs on the runtime: a runner per burst of calls, and an
// executor that keeps bodies needing nothing but the CPU on the runner's
// thread, so most calls end where they were taken and their answers leave
// together.
//
// Thread safety: `launch` is called on the JavaScript thread; the runner runs
// on one runtime worker at a time; `t_runner` is per thread.
#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "bridge/settle.h"

namespace corvane_bridge {
namespace {

// ---- the runner's executor ---------------------------------------------------
//
// Bodies start on the launcher's runner and, while they need nothing but the
// CPU, stay there: work they dispatch runs at once, work they post waits in
// the runner's own list, which it empties before its next call. A body that
// really waits is resumed by whoever completes its wait, through the runtime's
// executor as before. Most calls so end on the thread that took them, with no
// worker woken for them and their answers handed over in one go.

// The runner this thread is running, if any.
struct RunnerLocal {
  struct Thunk {
    virtual ~Thunk() = default;
    virtual void run() = 0;
  };
  template <class F>
  struct Held final : Thunk {
    explicit Held(F&& f) : f(std::move(f)) {}
    void run() override { std::move(f)(); }
    F f;
  };
  std::vector<std::unique_ptr<Thunk>> posted;
  std::vector<Job*>* answered = nullptr;

  // Runs what was posted, including what that posts in turn.
  void drain() {
    while (!posted.empty()) {
      auto batch = std::move(posted);
      posted.clear();
      for (auto& t : batch) t->run();
    }
  }
};
thread_local RunnerLocal* t_runner = nullptr;

template <class Inner>
class RunnerExecutor {
 public:
  struct From {};
  RunnerExecutor(From, Inner inner) : inner_(std::move(inner)) {}

  template <class P>
  auto query(const P& p) const -> decltype(asio::query(std::declval<const Inner&>(), p)) {
    return asio::query(inner_, p);
  }
  template <class P>
  auto require(const P& p) const
      -> RunnerExecutor<std::decay_t<decltype(asio::require(std::declval<const Inner&>(), p))>> {
    using R = RunnerExecutor<std::decay_t<decltype(asio::require(inner_, p))>>;
    return R(typename R::From{}, asio::require(inner_, p));
  }
  template <class P>
  auto prefer(const P& p) const
      -> RunnerExecutor<std::decay_t<decltype(asio::prefer(std::declval<const Inner&>(), p))>> {
    using R = RunnerExecutor<std::decay_t<decltype(asio::prefer(inner_, p))>>;
    return R(typename R::From{}, asio::prefer(inner_, p));
  }

  template <class F>
  void execute(F&& f) const {
    RunnerLocal* r = t_runner;
    if (!r) {
      inner_.execute(std::forward<F>(f));
      return;
    }
    if (asio::query(inner_, asio::execution::blocking) != asio::execution::blocking.never) {
      std::decay_t<F> now(std::forward<F>(f));
      std::move(now)();
      return;
    }
    r->posted.push_back(std::make_unique<RunnerLocal::Held<std::decay_t<F>>>(std::decay_t<F>(std::forward<F>(f))));
  }

  friend bool operator==(const RunnerExecutor& a, const RunnerExecutor& b) noexcept { return a.inner_ == b.inner_; }
  friend bool operator!=(const RunnerExecutor& a, const RunnerExecutor& b) noexcept { return !(a == b); }

 private:
  template <class>
  friend class RunnerExecutor;
  Inner inner_;
};

// The end of a spawned body: its outcome goes into the job, the job to the
// JavaScript thread (with the runner's other answers when it ends there). A
// body that never ends takes its job with it.
struct Completion {
  std::shared_ptr<TsfnSlot> slot;
  std::shared_ptr<SettleQueue> queue;
  std::unique_ptr<Job> job;
  void operator()(std::exception_ptr e, Settled r) {
    job->result = e ? Settled::failure("Panic in async function") : std::move(r);
    if (t_runner && t_runner->answered) {
      t_runner->answered->push_back(job.release());
      return;
    }
    std::vector<Job*> one{job.release()};
    hand_over(*slot, queue, one);
  }
};

}  // namespace


// Takes promise jobs from the JavaScript thread to the runtime. The first job
// of a burst posts a runner; while it runs, later jobs only join its list, so
// JavaScript wakes no thread per call. After its last job the runner watches
// the list for a short while (yielding, never for longer than `kWatch`) and
// catches the calls that the answers it just sent bring, which is how a caller
// that keeps calls in flight costs no wake-ups at all; then it ends and the
// next job posts a new one. A call whose answer is ready at once is answered
// on the runner; any other body starts on the runner's executor, so one that
// ends without waiting ends where it began instead of waking the other
// workers, and its answer leaves with the rest of the take's.
class Launcher : public std::enable_shared_from_this<Launcher> {
 public:
  Launcher(std::shared_ptr<TsfnSlot> slot, std::shared_ptr<SettleQueue> queue)
      : slot_(std::move(slot)), queue_(std::move(queue)) {}
  ~Launcher() {
    for (auto* j : queued_) delete j;
  }

  // JavaScript thread. The job starts at once, not when JavaScript next
  // yields: work asked for before a long stretch of script runs during it.
  void submit(const asio::any_io_executor& ex, std::unique_ptr<Job> job) {
    bool start = false;
    {
      std::lock_guard lk(m_);
      queued_.push_back(job.release());
      waiting_.store(queued_.size(), std::memory_order_release);
      start = !running_;
      running_ = true;
    }
    if (start) asio::post(ex, [self = shared_from_this(), ex] { self->run(ex); });
  }

 private:
  static constexpr auto kWatch = std::chrono::microseconds(150);
  // How long a runner kept busy holds its worker before it queues up again
  // behind the runtime's other work: a steady stream of calls must not starve
  // the bodies it spawned, nor other environments' runners.
  static constexpr auto kTurn = std::chrono::milliseconds(1);
  // How long of a take the runner runs bodies itself.
  static constexpr auto kInline = std::chrono::microseconds(100);

  void run(const asio::any_io_executor& ex) {
    std::vector<Job*> taken;
    std::vector<Job*> answered;
    const auto turn_ends = std::chrono::steady_clock::now() + kTurn;
    auto until = std::chrono::steady_clock::now() + kWatch;
    for (;;) {
      if (waiting_.load(std::memory_order_acquire) == 0) {
        if (std::chrono::steady_clock::now() < until) {
          // Yielding, not pausing: the JavaScript thread may share this CPU.
          std::this_thread::yield();
          continue;
        }
        std::lock_guard lk(m_);
        if (queued_.empty()) {
          running_ = false;
          return;
        }
      }
      {
        // Never sleep on the lock the JavaScript thread holds for a moment: its
        // unlock would then have to wake this thread, a system call per call.
        std::unique_lock lk(m_, std::try_to_lock);
        if (!lk.owns_lock()) {
          std::this_thread::yield();  // the holder may be waiting for this CPU
          continue;
        }
        taken.swap(queued_);
        waiting_.store(0, std::memory_order_release);
      }
      start(ex, taken, answered, true);
      hand_over(*slot_, queue_, answered);
      until = std::chrono::steady_clock::now() + kWatch;
      if (until > turn_ends) {
        asio::post(ex, [self = shared_from_this(), ex] { self->run(ex); });  // still running_
        return;
      }
    }
  }

  // With `budget`, past `kInline` the rest of the take goes to the other workers.
  void start(const asio::any_io_executor& ex, std::vector<Job*>& taken, std::vector<Job*>& answered, bool budget) {
    RunnerLocal local;
    local.answered = &answered;
    RunnerLocal* outer = std::exchange(t_runner, &local);
    // The runtime's executor is an io_context's; anything else keeps its own.
    asio::any_io_executor here = ex;
    using Io = asio::io_context::executor_type;
    if (const Io* io = ex.target<Io>()) here = RunnerExecutor<Io>(RunnerExecutor<Io>::From{}, *io);
    const auto inline_ends = std::chrono::steady_clock::now() + kInline;
    for (size_t k = 0; k < taken.size(); ++k) {
      if (budget && std::chrono::steady_clock::now() >= inline_ends) {
        spread(ex, std::vector<Job*>(taken.begin() + static_cast<std::ptrdiff_t>(k), taken.end()));
        break;
      }
      std::unique_ptr<Job> job(taken[k]);
      if (job->call) {
        std::optional<std::string> text;
        try {
          text = reply_now(*job->call);
        } catch (...) {
          job->result = Settled::failure("Panic in async function");
          answered.push_back(job.release());
          continue;
        }
        if (text) {
          // The call's texts stay with the job: the JavaScript thread that made them frees them.
          if (text->size() <= job->room.capacity()) {
            job->room.assign(*text);
            job->result = Settled::text(std::move(job->room));
          } else {
            job->result = Settled::text(std::move(*text));
          }
          answered.push_back(job.release());
          continue;
        }
        job->body.emplace(call_body(std::move(*job->call)));
        job->call.reset();
      }
      auto body = std::move(*job->body);
      job->body.reset();
      asio::co_spawn(here, std::move(body), Completion{slot_, queue_, std::move(job)});
      local.drain();
    }
    taken.clear();
    t_runner = outer;
  }

  // Jobs posted together; those never run go with the group.
  struct Group {
    explicit Group(std::vector<Job*> j) : jobs(std::move(j)) {}
    Group(Group&& o) noexcept : jobs(std::exchange(o.jobs, {})) {}
    Group& operator=(Group&&) = delete;
    ~Group() {
      for (auto* j : jobs) delete j;
    }
    std::vector<Job*> jobs;
  };

  // A flood of calls must not be run by this one thread while the workers
  // idle. The rest of the take goes to them in groups, each run as a take of
  // its own, its answers handed over together: a worker woken per call, and
  // an answer handed over alone, cost more than the call.
  void spread(const asio::any_io_executor& ex, std::vector<Job*> rest) {
    // One group for each worker the runtime has at most.
    constexpr size_t kGroups = 4;
    const size_t per = (rest.size() + kGroups - 1) / kGroups;
    for (size_t at = 0; at < rest.size(); at += per) {
      const auto first = rest.begin() + static_cast<std::ptrdiff_t>(at);
      Group g(std::vector<Job*>(first, first + static_cast<std::ptrdiff_t>(std::min(per, rest.size() - at))));
      asio::post(ex, [self = shared_from_this(), ex, g = std::move(g)]() mutable {
        std::vector<Job*> answered;
        self->start(ex, g.jobs, answered, false);
        hand_over(*self->slot_, self->queue_, answered);
      });
    }
  }

  const std::shared_ptr<TsfnSlot> slot_;
  const std::shared_ptr<SettleQueue> queue_;
  std::mutex m_;
  std::vector<Job*> queued_;
  std::atomic<size_t> waiting_{0};  // queued_.size(), for the watch that does not lock
  bool running_ = false;
};

std::shared_ptr<Launcher> make_launcher(std::shared_ptr<TsfnSlot> slot, std::shared_ptr<SettleQueue> queue) {
  return std::make_shared<Launcher>(std::move(slot), std::move(queue));
}

void launch(Launcher& launcher, const asio::any_io_executor& ex, std::unique_ptr<Job> job) {
  launcher.submit(ex, std::move(job));
}

}  // namespace corvane_bridge
