// A test-only preload library (LD_PRELOAD) that makes file system calls fail or stops the
// process at one of them, so that a test reaches states a real system reaches rarely: a
// file that refuses a second name, a file system without unnamed files, a writer killed or
// stopped between two steps of its commit, a disk that fills as a file is put in place.
// Each fault is set by an environment variable; paths are compared as the caller passes them.
//
//   NORVIK_FAULT_NO_LINK=PATH   link() and linkat() from PATH fail with EPERM
//   NORVIK_FAULT_NO_TMPFILE=1   open() with O_TMPFILE fails with EOPNOTSUPP
//   NORVIK_FAULT_SIGNAL_AT=PATH the first rename(), renameat2(), link() or linkat() to PATH, or
//                               open() of an unnamed file (O_TMPFILE) in the directory PATH,
//                               first raises NORVIK_FAULT_SIGNAL ("KILL", the default, or "STOP")
//   NORVIK_FAULT_STEPS_UNDER=DIR
//                               counts the calls that change a name under DIR: open() with
//                               O_CREAT, link, rename, unlink, mkdir and rmdir (and their *at
//                               forms); each is appended to NORVIK_FAULT_STEPS_LOG (a file)
//                               when that is set, as "<n> <call> <path>" ("<from> <to>" for a
//                               rename)
//   NORVIK_FAULT_STEP=N         raises NORVIK_FAULT_SIGNAL just before the N-th counted call,
//                               or just after it with NORVIK_FAULT_STEP_WHEN=after
//   NORVIK_FAULT_FAIL_STEP=N    the N-th counted call fails with EIO instead of running
//   NORVIK_FAULT_SYNC_EIO=PATH  once a rename or link has put a file at PATH, fsync() of PATH's
//                               directory fails with EIO
//   NORVIK_FAULT_OPEN_EMFILE=PATH
//                               likewise, open() of PATH's directory (O_DIRECTORY) fails with
//                               EMFILE, as when the process is out of descriptors
//   NORVIK_FAULT_EIO_AT=PATH    unlink() of PATH, and a rename() or renameat2() to PATH from a
//                               kept-aside name (ending ".kept"), fail with EIO
//   NORVIK_FAULT_KILL_AFTER_PUT=K
//                               read at each call: while it is set, the calls that put a file at
//                               a name other than a staged, kept-aside or record one (ending
//                               ".tmp", ".kept" or ".commit") are counted, and once the K-th
//                               has succeeded NORVIK_FAULT_SIGNAL is raised
//   NORVIK_FAULT_FULL_AT=PATH   putting a new file at PATH fails with ENOSPC: a rename() or
//                               renameat2() to PATH from a staged name (ending ".tmp"), a
//                               linkat() of a descriptor (AT_EMPTY_PATH or /proc/self/fd/...)
//   NORVIK_FAULT_NO_PROC=1      open(), openat() and access() of a path under /proc/ fail
//                               with ENOENT, as where /proc is not mounted

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace {

template <typename F>
F next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

bool is(const char* var, const char* path) {
  const char* set = getenv(var);
  return set && path && strcmp(set, path) == 0;
}

void raiseSignal() {
  const char* sig = getenv("NORVIK_FAULT_SIGNAL");
  raise(sig && strcmp(sig, "STOP") == 0 ? SIGSTOP : SIGKILL);
}

void signalAt(const char* to) {
  static std::atomic<bool> raised{false};
  if (is("NORVIK_FAULT_SIGNAL_AT", to) && !raised.exchange(true)) raiseSignal();
}

int refuseLink(const char* from) {
  if (!is("NORVIK_FAULT_NO_LINK", from)) return 0;
  errno = EPERM;
  return -1;
}

bool noProc(const char* path) {
  if (!getenv("NORVIK_FAULT_NO_PROC") || !path || strncmp(path, "/proc/", 6) != 0) return false;
  errno = ENOENT;
  return true;
}

bool endsWith(const char* s, const char* tail) {
  const size_t n = strlen(s), k = strlen(tail);
  return n >= k && strcmp(s + n - k, tail) == 0;
}

// A new file put at `to`: from a staged name, or an unnamed file's descriptor.
int full(const char* from, const char* to, bool descriptor) {
  if (!is("NORVIK_FAULT_FULL_AT", to)) return 0;
  if (!descriptor && !(from && endsWith(from, ".tmp"))) return 0;
  errno = ENOSPC;
  return -1;
}

// One step of the calls that change names under NORVIK_FAULT_STEPS_UNDER, or none (0).
int stepOf(const char* call, const char* a, const char* b = nullptr) {
  const char* under = getenv("NORVIK_FAULT_STEPS_UNDER");
  if (!under) return 0;
  const size_t n = strlen(under);
  auto inside = [&](const char* p) { return p && strncmp(p, under, n) == 0 && (p[n] == '/' || p[n] == 0); };
  if (!inside(a) && !inside(b)) return 0;
  static std::atomic<int> count{0};
  const int step = ++count;
  if (const char* log = getenv("NORVIK_FAULT_STEPS_LOG")) {
    char line[8192];
    const int len = snprintf(line, sizeof line, "%d %s %s%s%s\n", step, call, a, b ? " " : "", b ? b : "");
    const int fd = next<int (*)(const char*, int, ...)>("open")(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
      if (write(fd, line, len > 0 && len < static_cast<int>(sizeof line) ? len : 0) < 0) {
      }
      close(fd);
    }
  }
  return step;
}

bool stopsAt(int step, const char* when) {
  const char* at = getenv("NORVIK_FAULT_STEP");
  if (step == 0 || !at || atoi(at) != step) return false;
  const char* set = getenv("NORVIK_FAULT_STEP_WHEN");
  return strcmp(set && strcmp(set, "after") == 0 ? "after" : "before", when) == 0;
}

std::atomic<bool> synced_name_put{false}, opened_name_put{false};

// Notes a file put at `to` for NORVIK_FAULT_SYNC_EIO and NORVIK_FAULT_OPEN_EMFILE.
void putAt(const char* to) {
  if (is("NORVIK_FAULT_SYNC_EIO", to)) synced_name_put = true;
  if (is("NORVIK_FAULT_OPEN_EMFILE", to)) opened_name_put = true;
}

// Whether dir names the directory of the path in var.
bool directoryOf(const char* var, const char* dir) {
  const char* path = getenv(var);
  const char* slash = path ? strrchr(path, '/') : nullptr;
  return slash && dir && strlen(dir) == static_cast<size_t>(slash - path) && strncmp(dir, path, slash - path) == 0;
}

bool failsWithEio(const char* path, const char* from = nullptr) {
  if (!is("NORVIK_FAULT_EIO_AT", path) || (from && !endsWith(from, ".kept"))) return false;
  errno = EIO;
  return true;
}

// After a call that put a file at `to` succeeded: counted for NORVIK_FAULT_KILL_AFTER_PUT.
int afterPut(int result, const char* to) {
  const char* at = getenv("NORVIK_FAULT_KILL_AFTER_PUT");
  if (result != 0 || !at || !to || endsWith(to, ".tmp") || endsWith(to, ".kept") || endsWith(to, ".commit"))
    return result;
  static std::atomic<int> puts{0};
  if (++puts == atoi(at)) raiseSignal();
  return result;
}

// Runs a call that changes a name as one counted step, with a signal before or after it, or
// fails it.
template <typename Call>
int step(const char* name, const char* a, const char* b, Call call) {
  const int n = stepOf(name, a, b);
  if (stopsAt(n, "before")) raiseSignal();
  const char* fail = getenv("NORVIK_FAULT_FAIL_STEP");
  int result = -1;
  if (n != 0 && fail && atoi(fail) == n)
    errno = EIO;
  else
    result = call();
  const int err = errno;
  if (stopsAt(n, "after")) raiseSignal();
  errno = err;
  return result;
}

mode_t modeArg(int flags, va_list args) {
  return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(args, mode_t) : 0;
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = modeArg(flags, args);
  va_end(args);
  if ((flags & O_TMPFILE) == O_TMPFILE) {
    if (getenv("NORVIK_FAULT_NO_TMPFILE")) {
      errno = EOPNOTSUPP;
      return -1;
    }
    signalAt(path);
  }
  if (noProc(path)) return -1;
  if ((flags & O_DIRECTORY) && opened_name_put && directoryOf("NORVIK_FAULT_OPEN_EMFILE", path)) {
    errno = EMFILE;
    return -1;
  }
  auto call = [&] { return next<int (*)(const char*, int, ...)>("open")(path, flags, mode); };
  return (flags & O_CREAT) && (flags & O_TMPFILE) != O_TMPFILE ? step("open", path, nullptr, call) : call();
}

int openat(int dir, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = modeArg(flags, args);
  va_end(args);
  if (noProc(path)) return -1;
  auto call = [&] { return next<int (*)(int, const char*, int, ...)>("openat")(dir, path, flags, mode); };
  return (flags & O_CREAT) && (flags & O_TMPFILE) != O_TMPFILE ? step("openat", path, nullptr, call) : call();
}

int access(const char* path, int how) {
  if (noProc(path)) return -1;
  return next<int (*)(const char*, int)>("access")(path, how);
}

int link(const char* from, const char* to) {
  if (refuseLink(from)) return -1;
  signalAt(to);
  putAt(to);
  return afterPut(step("link", to, nullptr, [&] { return next<int (*)(const char*, const char*)>("link")(from, to); }),
                  to);
}

int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
  if (refuseLink(from)) return -1;
  signalAt(to);
  if (full(from, to, (flags & AT_EMPTY_PATH) || strncmp(from, "/proc/self/fd/", 14) == 0)) return -1;
  putAt(to);
  return afterPut(step("linkat", to, nullptr, [&] {
    return next<int (*)(int, const char*, int, const char*, int)>("linkat")(from_dir, from, to_dir, to, flags);
  }), to);
}

int rename(const char* from, const char* to) {
  signalAt(to);
  if (full(from, to, false) || failsWithEio(to, from)) return -1;
  putAt(to);
  return afterPut(step("rename", from, to, [&] { return next<int (*)(const char*, const char*)>("rename")(from, to); }),
                  to);
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  signalAt(to);
  if (full(from, to, false)) return -1;
  return step("renameat", from, to, [&] {
    return next<int (*)(int, const char*, int, const char*)>("renameat")(from_dir, from, to_dir, to);
  });
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
  signalAt(to);
  if (full(from, to, false) || failsWithEio(to, from)) return -1;
  putAt(to);
  return afterPut(step("renameat2", from, to, [&] {
    return next<int (*)(int, const char*, int, const char*, unsigned)>("renameat2")(from_dir, from, to_dir, to, flags);
  }), to);
}

int fsync(int fd) {
  const char* path = getenv("NORVIK_FAULT_SYNC_EIO");
  struct stat st {};
  if (path && synced_name_put && fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    char link[64], at[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, at, sizeof at - 1);
    at[n > 0 ? n : 0] = 0;
    if (n > 0 && directoryOf("NORVIK_FAULT_SYNC_EIO", at)) {
      errno = EIO;
      return -1;
    }
  }
  return next<int (*)(int)>("fsync")(fd);
}

int unlink(const char* path) {
  if (failsWithEio(path)) return -1;
  return step("unlink", path, nullptr, [&] { return next<int (*)(const char*)>("unlink")(path); });
}

int unlinkat(int dir, const char* path, int flags) {
  return step("unlinkat", path, nullptr,
              [&] { return next<int (*)(int, const char*, int)>("unlinkat")(dir, path, flags); });
}

int mkdir(const char* path, mode_t mode) {
  return step("mkdir", path, nullptr, [&] { return next<int (*)(const char*, mode_t)>("mkdir")(path, mode); });
}

int mkdirat(int dir, const char* path, mode_t mode) {
  return step("mkdirat", path, nullptr,
              [&] { return next<int (*)(int, const char*, mode_t)>("mkdirat")(dir, path, mode); });
}

int rmdir(const char* path) {
  return step("rmdir", path, nullptr, [&] { return next<int (*)(const char*)>("rmdir")(path); });
}

}  // extern "C"
