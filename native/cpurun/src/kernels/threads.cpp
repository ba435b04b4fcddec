// The host kernels' thread count and the load watch that sizes their OpenMP team to the
// cores this process gets.

#include "kernels/core.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <limits>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "norvik/utils/error.h"

namespace norvik::cpurun {

namespace {
std::atomic<int> g_threads{4};

// The cores this process may run on.
int Cores() {
  static const int cores = [] {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof(set), &set) == 0) return std::max(1, CPU_COUNT(&set));
    return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  }();
  return cores;
}

// Sizes the host kernels' OpenMP team and its waiting to the cores this process gets.
// The runtime lets idle team threads spin (GOMP_SPINCOUNT) before they sleep, which keeps
// the next parallel region quick while the team has cores to itself; when other processes
// want the cores too, spinning threads use up their share, the scheduler sets them aside
// for whole time slices, and every region (a ShuffleNet forward runs some 250) waits for
// one of them. Three modes:
// - kSpin: the configured team, spinning;
// - kSingle: one thread, no team, while others contend for the cores: every region would
//   otherwise wait for sleeping threads to wake;
// - kDocked: the configured team, hardly spinning, when even one thread waits for a core
//   much of its time (more runnable threads than cores by far), where a team takes its
//   share of the cores: the runtime spins only briefly while it manages more threads than
//   the process has cores, so a side thread keeps a docked team of more threads than
//   cores, asleep (no work, no CPU).
//
// Contention is what the scheduler reports for the thread running the kernels
// (/proc/thread-self/schedstat): the share of its runnable time spent waiting for a core,
// which takes every other load, priority and CPU limit into account. It is sampled at
// most every kSampleEvery as kernels run, each sample over at least kSpan of runnable
// time, and the middle of kWindow samples decides: above kContended kSpin moves to
// kSingle, above kCrowded kSingle moves to kDocked (sleeping threads wait for a core at
// every wake-up even on a free machine, so kDocked is not judged by it). The other modes
// go back to kSpin for a trial after kFirstTrial, once the machine-wide runnable count
// shows free cores or after kLastTrial in any case; each trial that finds the cores still
// contended doubles the time to the next one, up to kLastTrial. A team size change makes
// the kernels rebuild their primitives (a few milliseconds per network, from oneDNN's
// cache).
class LoadWatch {
 public:
  int team(int configured) {
    // The coarse clock (a few milliseconds' resolution) is read without the time stamp
    // counter: cheap enough for every kernel run, fine enough for kSampleEvery.
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    const int64_t now = static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
    if (now - last_sample_.load(std::memory_order_relaxed) >= kSampleEvery) sample(now, configured);
    return single_.load(std::memory_order_relaxed) ? 1 : configured;
  }

 private:
  static constexpr int64_t kSampleEvery = 20, kFirstTrial = 1000, kLastTrial = 16000;  // milliseconds
  static constexpr int64_t kSpan = 2'000'000;                                           // nanoseconds
  static constexpr double kContended = 0.10, kCrowded = 0.60;
  static constexpr int kWindow = 5;

  // The text of a small /proc file (its first 127 bytes), empty when it cannot be read.
  static std::string procText(const char* path) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    char text[128];
    const ssize_t got = read(fd, text, sizeof(text) - 1);
    close(fd);
    return std::string(text, got > 0 ? static_cast<size_t>(got) : 0);
  }

  // The calling thread's time on a core and waiting for one, in nanoseconds.
  static bool schedTimes(int64_t& run, int64_t& wait) {
    long long r = 0, w = 0;
    if (std::sscanf(procText("/proc/thread-self/schedstat").c_str(), "%lld %lld", &r, &w) != 2) return false;
    run = r;
    wait = w;
    return true;
  }

  // Whether the runnable threads machine-wide (/proc/loadavg) leave `team` cores free,
  // counting this thread as the team's only running one (the others sleep).
  static bool coresLookFree(int team) {
    double avg[3];
    int running = 0, total = 0;
    if (std::sscanf(procText("/proc/loadavg").c_str(), "%lf %lf %lf %d/%d", &avg[0], &avg[1], &avg[2], &running,
                    &total) != 5)
      return true;
    return Cores() - (running - 1) >= team;
  }

  void sample(int64_t now, int configured) {
    std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return;  // another thread is sampling
    last_sample_.store(now, std::memory_order_relaxed);
    if (configured <= 1) {  // no team, nothing spins
      if (mode_ != Mode::kSpin) setMode(Mode::kSpin, now);
      return;
    }
    if (mode_ != Mode::kSpin) {
      // A trial waits for the machine-wide count to show free cores, or for kLastTrial
      // (the count takes in processes that a CPU limit or priority keeps from this one).
      free_streak_ = coresLookFree(configured) ? free_streak_ + 1 : 0;
      const int64_t since = now - changed_at_;
      if (since >= next_trial_ && (free_streak_ >= kWindow || since >= kLastTrial)) {
        setMode(Mode::kSpin, now);
        trial_ = true;
        return;
      }
      if (mode_ == Mode::kDocked) return;  // sleeping threads wait at every wake-up: no measure
    }
    double share;
    if (!waitShare(share)) return;
    window_[seen_++] = share;
    if (seen_ < kWindow) return;
    std::nth_element(window_, window_ + kWindow / 2, window_ + kWindow);
    const double middle = window_[kWindow / 2];
    seen_ = 0;
    if (mode_ == Mode::kSpin && middle > kContended) {
      next_trial_ = trial_ ? std::min(2 * next_trial_, kLastTrial) : kFirstTrial;
      trial_ = false;
      setMode(Mode::kSingle, now);
    } else if (mode_ == Mode::kSingle && middle > kCrowded) {
      setMode(Mode::kDocked, now);
    } else if (mode_ == Mode::kSpin) {
      trial_ = false;
    }
  }

  // The share of the calling thread's runnable time spent waiting for a core since its
  // last call in the current mode; false until there is enough time to tell.
  bool waitShare(double& share) {
    thread_local int64_t last_run = 0, last_wait = 0, last_epoch = -1;
    int64_t run, wait;
    if (!schedTimes(run, wait)) return false;
    if (last_epoch != epoch_ || run < last_run || wait < last_wait) {
      // Times from before the current mode do not count.
      last_run = run;
      last_wait = wait;
      last_epoch = epoch_;
      return false;
    }
    const int64_t ran = run - last_run, waited = wait - last_wait;
    if (ran + waited < kSpan) return false;  // too little to tell; keeps adding up
    last_run = run;
    last_wait = wait;
    share = static_cast<double>(waited) / static_cast<double>(ran + waited);
    return true;
  }

  enum class Mode { kSpin, kSingle, kDocked };

  void setMode(Mode mode, int64_t now) {
    if (mode == Mode::kDocked) park();
    if (mode_ == Mode::kDocked) unpark();
    mode_ = mode;
    single_.store(mode == Mode::kSingle, std::memory_order_relaxed);
    changed_at_ = now;
    free_streak_ = 0;
    seen_ = 0;
    ++epoch_;
  }

  // The side thread's state; it outlives this object's hold on it when released.
  struct Dock {
    std::mutex mutex;
    std::condition_variable cv;
    bool released = false;
  };

  void park() {
    auto dock = std::make_shared<Dock>();
    try {
      std::thread([dock, threads = Cores() + 1] {
        // The region's threads stay docked in this thread's pool until it ends. The count
        // keeps the compiler from dropping the otherwise empty region.
        std::atomic<int> started{0};
#pragma omp parallel num_threads(threads)
        started.fetch_add(1, std::memory_order_relaxed);
        std::unique_lock<std::mutex> lock(dock->mutex);
        dock->cv.wait(lock, [&] { return dock->released; });
      }).detach();
    } catch (const std::system_error&) {
      return;  // no thread to spare: the team keeps spinning
    }
    dock_ = std::move(dock);
  }

  void unpark() {
    if (!dock_) return;
    {
      std::lock_guard<std::mutex> lock(dock_->mutex);
      dock_->released = true;
    }
    dock_->cv.notify_one();
    dock_.reset();
  }

  std::mutex mutex_;
  std::atomic<int64_t> last_sample_{std::numeric_limits<int64_t>::min() / 2};
  double window_[kWindow] = {};
  int seen_ = 0;       // samples in the window
  int64_t epoch_ = 0;  // counts the mode changes
  Mode mode_ = Mode::kSpin;
  std::atomic<bool> single_{false};
  bool trial_ = false;   // the spinning mode is on trial
  int free_streak_ = 0;  // samples in a row that saw free cores
  int64_t changed_at_ = 0, next_trial_ = kFirstTrial;
  std::shared_ptr<Dock> dock_;
};
}  // namespace

int Threads() { return g_threads.load(std::memory_order_relaxed); }

int RunThreads(int configured) {
  static LoadWatch* watch = new LoadWatch;  // never destroyed: kernels may run during exit
  return watch->team(std::max(configured, 1));
}

void UseThreads(int n) {
  // The setting is per thread and cheap to read; writing it only when it changes keeps
  // the kernels' alternation between one thread and the team free of calls.
  if (omp_get_max_threads() != n) omp_set_num_threads(n);
}

// More threads than a few per core only cost memory and start-up; far more cannot be
// started at all.
int MaxThreads() {
  unsigned cores = std::thread::hardware_concurrency();
  return static_cast<int>(std::max(1u, cores) * 4);
}

void SetThreads(int n) {
  if (n < 1) throw Error(fmt::format("Cpurun::setThreadsNum: the thread count must be at least 1, got {}", n));
  if (n > MaxThreads())
    throw Error(fmt::format("Cpurun::setThreadsNum: the thread count must be at most {} (4 per core), got {}",
                            MaxThreads(), n));
  g_threads.store(n, std::memory_order_relaxed);
}

}  // namespace norvik::cpurun
