/*
 * Formats log lines and sends them to shared targets. A Logger stamps each message with local time
 * to the millisecond, its name and its level, then passes the line to the target taken from a
 * sink. FileSink opens an appending file target after checking what the path names. ConsoleWrite
 * sends text through one process-wide target, standard output unless SetConsoleTarget replaces it.
 * A file target keeps its first write error for checkWritten to report.
 */
#include "norvik/utils/logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

#include "norvik/utils/error.h"

namespace norvik {

namespace {

class FileTarget : public SinkTarget {
 public:
  FileTarget(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  ~FileTarget() override { ::close(fd_); }

  // The line and its newline are written under the mutex, so lines from several threads do not
  // interleave; short writes are continued until all is written.
  void writeLine(std::string_view line) override {
    std::string text(line);
    text.push_back('\n');
    std::lock_guard<std::mutex> lock(mutex_);
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0) {
      ssize_t n = ::write(fd_, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // Only the first failure is kept; a write returning zero counts as EIO, and later lines
        // are still tried.
        if (error_ == 0) error_ = n < 0 ? errno : EIO;
        return;
      }
      p += n;
      left -= static_cast<size_t>(n);
    }
  }

  std::string failure() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    // An empty string means no write has failed yet.
    if (error_ == 0) return {};
    return fmt::format("writing the log \"{}\" failed: {}", path_.string(), std::strerror(error_));
  }

 private:
  int fd_;
  std::filesystem::path path_;
  mutable std::mutex mutex_;
  int error_ = 0;
};

// Standard output, one line per write.
class StdoutTarget : public SinkTarget {
 public:
  void writeLine(std::string_view line) override {
    std::lock_guard<std::mutex> lock(mutex_);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }

 private:
  std::mutex mutex_;
};

struct Console {
  std::mutex mutex;
  // Standard output until SetConsoleTarget replaces it.
  std::shared_ptr<SinkTarget> target = std::make_shared<StdoutTarget>();
};

// Never destroyed: a line may still be written while the process exits.
Console& TheConsole() {
  static auto* console = new Console;
  return *console;
}

[[noreturn]] void failOpen(const std::filesystem::path& path, const std::string& reason) {
  throw Error(fmt::format("FileSink: cannot open \"{}\": {}", path.string(), reason));
}

const char* levelName(LogLevel level) {
  switch (level) {
    case LogLevel::kDebug: return "DEBUG";
    case LogLevel::kInfo: return "INFO";
    case LogLevel::kWarning: return "WARNING";
    case LogLevel::kError: return "ERROR";
  }
  // A value outside the four levels is printed as INFO.
  return "INFO";
}

}  // namespace

SinkTarget::~SinkTarget() = default;
std::string SinkTarget::failure() const { return {}; }
BasicSink::~BasicSink() = default;

FileSink::FileSink(const std::filesystem::path& path) {
  const std::string& text = path.native();
  // A NUL inside the path would cut it short at c_str(), so such a path is refused before the
  // open.
  if (text.empty() || text.find('\0') != std::string::npos) failOpen(path, "not a file path");
  // O_NOFOLLOW: a symbolic link in place of the file is refused; O_NONBLOCK: a FIFO in
  // its place does not block the open (it is refused below).
  int fd = ::open(text.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd < 0) failOpen(path, errno == ELOOP ? "it is a symbolic link" : std::strerror(errno));
  struct stat st {};
  // Checked on the opened descriptor, so what is tested is what will be written.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    failOpen(path, "not a regular file");
  }
  // A second name would let the lines reach a file elsewhere, as a link would.
  if (st.st_nlink > 1) {
    ::close(fd);
    failOpen(path, "it has more than one hard link");
  }
  // Non-blocking was wanted only for the open; it is cleared so appends block as usual. If F_GETFL
  // fails, the flag stays set.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  target_ = std::make_shared<FileTarget>(fd, path);
}

Logger::Logger(std::string name, const BasicSink& sink, LogLevel level)
    : name_(std::move(name)), level_(level), target_(sink.target()) {}

void Logger::log(LogLevel level, std::string_view message) const {
  // Levels are compared as integers, and anything below the logger's level is dropped; with no
  // target, nothing is logged.
  if (!target_ || static_cast<int32_t>(level) < static_cast<int32_t>(level_)) return;
  using namespace std::chrono;
  const auto now = system_clock::now();
  const std::time_t secs = system_clock::to_time_t(now);
  // Milliseconds within the current second: for example, 1234 ms since the epoch gives 234,
  // printed as "234", while 5 is printed as "005".
  const auto millis = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local{};
  localtime_r(&secs, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  target_->writeLine(fmt::format("{}.{:03d} [{}] {} {}", stamp, static_cast<int>(millis), name_, levelName(level),
                                 message));
}

// Throws only when the target reports a failure; the base SinkTarget reports none.
void Logger::checkWritten(const char* where) const {
  if (!target_) return;
  std::string failed = target_->failure();
  if (!failed.empty()) throw Error(fmt::format("{}: {}", where, failed));
}

void SetConsoleTarget(std::shared_ptr<SinkTarget> target) {
  // A null target is refused, so ConsoleWrite can use its copy without checking.
  if (!target) throw Error("SetConsoleTarget: the target is null");
  auto& console = TheConsole();
  std::lock_guard<std::mutex> lock(console.mutex);
  console.target = std::move(target);
}

void ConsoleWrite(std::string_view text) {
  auto& console = TheConsole();
  std::shared_ptr<SinkTarget> target;
  {
    // Not held while writing: a target may wait for a lock of its own (Python's).
    std::lock_guard<std::mutex> lock(console.mutex);
    target = console.target;
  }
  // Each newline ends a line, and a trailing newline adds no empty line: "a\n\nb\n" writes "a",
  // "", "b". Empty text writes nothing.
  while (!text.empty()) {
    const size_t end = text.find('\n');
    target->writeLine(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
}

}  // namespace norvik
