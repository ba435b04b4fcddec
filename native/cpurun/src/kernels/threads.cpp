// The host kernels' thread count and the load watch that sizes their OpenMP team to the
// cores this process gets.

#include "kernels/core.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "norvik/utils/error.h"

namespace norvik::cpurun {

namespace {
std::atomic<int> g_threads{4};

// The cores this process may run on: their set (when known) and count.
struct CoreSet {
  cpu_set_t set;
  bool known = false;
  int count = 1;
};
const CoreSet& Cores() {
  static const CoreSet cores = [] {
    CoreSet c;
    c.known = sched_getaffinity(0, sizeof(c.set), &c.set) == 0;
    c.count = c.known ? std::max(1, CPU_COUNT(&c.set))
                      : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    return c;
  }();
  return cores;
}

constexpr int kAll = std::numeric_limits<int>::max();  // no limit: the configured team

// The team size from what the load watch (below) sees over a window of its samples: the
// share of its runnable time the kernels' thread waited for a core, and the cores free to
// the process (those that were idle or ran the process: what other processes leave).
// - A team whose thread waits above kContended shrinks to the free cores, by one thread
//   at least: the other processes' use is what they got, which a team too large cuts.
//   One thread that waits above kCrowded docks (0).
// - Otherwise a team grows to the free cores, and shrinks to them when other processes
//   took cores that its threads had. kGrowAt and kShrinkAt keep a margin around whole
//   cores: a size change makes the kernels rebuild their primitives (a few milliseconds
//   per network, from oneDNN's cache).
// - A size found contended is tried again only after kFirstTrial; each trial that finds
//   the cores still contended doubles the time to the next one, up to kLastTrial. A docked
//   team is tried again as a spinning one after the same time.
class TeamSizer {
 public:
  static constexpr int64_t kFirstTrial = 1000, kLastTrial = 16000;  // milliseconds
  static constexpr double kContended = 0.10, kCrowded = 0.60, kGrowAt = 0.75, kShrinkAt = 0.4;
  static constexpr int kStreak = 5;  // docked samples in a row that must see free cores

  // The next size of a spinning team of `team` threads (at most `configured`) after a
  // window ending at `now` (milliseconds), 0 to dock.
  int afterWindow(int team, int configured, double wait, double free, int64_t now) {
    const int fit = static_cast<int>(std::clamp(free + 0.25, 1.0, static_cast<double>(configured)));
    if (wait > kContended && (team > 1 || wait > kCrowded)) {
      next_trial_ = trial_ ? std::min(2 * next_trial_, kLastTrial) : kFirstTrial;
      trial_ = false;
      contended_ = team;
      contended_at_ = now;
      return team > 1 ? std::min(fit, team - 1) : 0;
    }
    trial_ = false;
    if (wait > kContended) return team;  // one thread, waiting a little: nothing smaller
    if (team >= contended_) contended_ = kAll;  // that size has its cores now
    if (free <= team - kShrinkAt) return fit;
    if (free < team + kGrowAt || team >= configured) return team;
    if (fit < contended_) return fit;
    if (now - contended_at_ < next_trial_) return std::max(team, contended_ - 1);
    trial_ = true;
    return fit;
  }

  // The size of a spinning team to try in place of a docked one, 0 to stay docked:
  // `since` milliseconds after docking, the machine-wide runnable count showing `free`
  // cores, `streak` samples in a row showing two or more (the count takes in processes
  // that a CPU limit or priority keeps from this one, hence the trial after kLastTrial in
  // any case).
  int whileDocked(int free, int streak, int configured, int64_t since) {
    if (since < next_trial_ || (streak < kStreak && since < kLastTrial)) return 0;
    trial_ = true;
    return std::clamp(free, 1, configured);
  }

 private:
  bool trial_ = false;    // a size found contended is on trial
  int contended_ = kAll;  // the smallest size found contended, until one that size runs free
  int64_t contended_at_ = 0, next_trial_ = kFirstTrial;
};

// Sizes the host kernels' OpenMP team and its waiting to the cores this process gets.
// The runtime lets idle team threads spin (GOMP_SPINCOUNT) before they sleep, which keeps
// the next parallel region quick while the team has cores to itself; when other processes
// want the cores too, spinning threads use up their share, the scheduler sets them aside
// for whole time slices, and every region (a ShuffleNet forward runs some 250) waits for
// one of them. Two modes:
// - kSpin: a spinning team of the configured threads or fewer, as many as the cores that
//   other processes leave free (one when none are);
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
// time; the middle of kWindow samples and the free cores over the same time (/proc/stat
// and the process's CPU time) decide the spinning team's size (TeamSizer). Sleeping
// threads wait for a core at every wake-up even on a free machine, so a docked team is
// not judged by its wait: it is tried as a spinning one sized to the free cores that the
// machine-wide runnable count shows.
class LoadWatch {
 public:
  int team(int configured) {
    // The coarse clock (a few milliseconds' resolution) is read without the time stamp
    // counter: cheap enough for every kernel run, fine enough for kSampleEvery.
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    const int64_t now = static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
    if (now - last_sample_.load(std::memory_order_relaxed) >= kSampleEvery) sample(now, configured);
    return std::min(configured, limit_.load(std::memory_order_relaxed));
  }

 private:
  static constexpr int64_t kSampleEvery = 20;  // milliseconds
  static constexpr int64_t kSpan = 2'000'000;  // nanoseconds
  static constexpr int kWindow = 5;

  // The text of a /proc file (its first `most` bytes), empty when it cannot be read.
  static std::string procText(const char* path, size_t most = 127) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::string text(most, '\0');
    size_t got = 0;
    for (ssize_t n; got < most && (n = read(fd, &text[got], most - got)) > 0;) got += static_cast<size_t>(n);
    close(fd);
    text.resize(got);
    return text;
  }

  // The calling thread's time on a core and waiting for one, in nanoseconds.
  static bool schedTimes(int64_t& run, int64_t& wait) {
    long long r = 0, w = 0;
    if (std::sscanf(procText("/proc/thread-self/schedstat").c_str(), "%lld %lld", &r, &w) != 2) return false;
    run = r;
    wait = w;
    return true;
  }

  // The free cores by the machine-wide runnable count (/proc/loadavg), counting this thread
  // as the team's only running one (the others sleep); all when it cannot be read.
  static int freeByCount() {
    double avg[3];
    int running = 0, total = 0;
    if (std::sscanf(procText("/proc/loadavg").c_str(), "%lf %lf %lf %d/%d", &avg[0], &avg[1], &avg[2], &running,
                    &total) != 5)
      return Cores().count;
    return Cores().count - (running - 1);
  }

  // Core time free to this process so far, in nanoseconds: the idle time of its cores
  // (waits for I/O included) and its own CPU time; with the wall clock.
  struct Usage {
    int64_t wall = 0, free = 0;
  };
  static bool usage(Usage& u) {
    static const double ns_per_tick = 1e9 / static_cast<double>(sysconf(_SC_CLK_TCK));
    static const size_t most = 256 * (std::max(1u, std::thread::hardware_concurrency()) + 2);
    // The lines "cpuN user nice system idle iowait ..." (clock ticks) come first.
    const std::string text = procText("/proc/stat", most);
    unsigned long long idle_ticks = 0;
    bool any = false;
    for (size_t at = text.find("\ncpu"); at != std::string::npos; at = text.find("\ncpu", at + 1)) {
      int cpu = 0;
      unsigned long long user, nice, system, idle, iowait;
      if (std::sscanf(text.c_str() + at + 1, "cpu%d %llu %llu %llu %llu %llu", &cpu, &user, &nice, &system, &idle,
                      &iowait) != 6)
        break;
      if (Cores().known && (cpu < 0 || cpu >= CPU_SETSIZE || !CPU_ISSET(cpu, &Cores().set))) continue;
      idle_ticks += idle + iowait;
      any = true;
    }
    timespec ours{}, wall{};
    if (!any || clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ours) != 0 || clock_gettime(CLOCK_MONOTONIC, &wall) != 0)
      return false;
    u.free = static_cast<int64_t>(static_cast<double>(idle_ticks) * ns_per_tick) +
             static_cast<int64_t>(ours.tv_sec) * 1'000'000'000 + ours.tv_nsec;
    u.wall = static_cast<int64_t>(wall.tv_sec) * 1'000'000'000 + wall.tv_nsec;
    return true;
  }

  void sample(int64_t now, int configured) {
    std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return;  // another thread is sampling
    last_sample_.store(now, std::memory_order_relaxed);
    if (configured <= 1) {  // no team, nothing spins
      if (mode_ != Mode::kSpin || limit_ != kAll) setMode(Mode::kSpin, kAll, now);
      return;
    }
    if (mode_ == Mode::kDocked) {
      const int free = freeByCount();
      free_streak_ = free >= 2 ? free_streak_ + 1 : 0;
      if (const int size = sizer_.whileDocked(free, free_streak_, configured, now - changed_at_))
        setMode(Mode::kSpin, size >= configured ? kAll : size, now);
      return;
    }
    double share;
    if (!waitShare(share)) return;
    if (seen_ == 0 && !usage(start_)) start_.wall = 0;
    window_[seen_++] = share;
    if (seen_ < kWindow) return;
    std::nth_element(window_, window_ + kWindow / 2, window_ + kWindow);
    const double middle = window_[kWindow / 2];
    seen_ = 0;
    const int team = std::min(configured, limit_.load(std::memory_order_relaxed));
    Usage end;
    const double free = start_.wall != 0 && usage(end) && end.wall > start_.wall
                            ? static_cast<double>(end.free - start_.free) / static_cast<double>(end.wall - start_.wall)
                            : team;  // unknown: as many as the team has
    const int size = sizer_.afterWindow(team, configured, middle, free, now);
    if (size == 0)
      setMode(Mode::kDocked, kAll, now);
    else if (size != team)
      setMode(Mode::kSpin, size >= configured ? kAll : size, now);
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

  enum class Mode { kSpin, kDocked };

  // `limit`: the most threads of a spinning team (kAll: the configured team).
  void setMode(Mode mode, int limit, int64_t now) {
    if (mode == Mode::kDocked && mode_ != Mode::kDocked) park();
    if (mode != Mode::kDocked && mode_ == Mode::kDocked) unpark();
    mode_ = mode;
    limit_.store(limit, std::memory_order_relaxed);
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
      std::thread([dock, threads = Cores().count + 1] {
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
  std::atomic<int> limit_{kAll};
  Usage start_;          // at the window's first sample
  TeamSizer sizer_;
  int free_streak_ = 0;  // docked samples in a row that saw two free cores or more
  int64_t changed_at_ = 0;
  std::shared_ptr<Dock> dock_;
};
}  // namespace

int Threads() { return g_threads.load(std::memory_order_relaxed); }

std::vector<int> TeamSizes(int configured, const std::vector<std::array<double, 3>>& windows) {
  TeamSizer sizer;
  std::vector<int> sizes;
  int team = configured;
  for (const auto& [wait, free, now] : windows) {
    team = sizer.afterWindow(team, configured, wait, free, static_cast<int64_t>(now));
    sizes.push_back(team);
    if (team == 0) break;
  }
  return sizes;
}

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
