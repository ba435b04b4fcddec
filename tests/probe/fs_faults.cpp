// A test-only preload library (LD_PRELOAD) that makes file system calls fail or stops the
// process at one of them, so that a test reaches states a real system reaches rarely: a
// file that refuses a second name, a file system without unnamed files, a writer killed or
// stopped between two steps of its commit. Each fault is set by an environment variable;
// paths are compared as the caller passes them.
//
//   NORVIK_FAULT_NO_LINK=PATH   link() and linkat() from PATH fail with EPERM
//   NORVIK_FAULT_NO_TMPFILE=1   open() with O_TMPFILE fails with EOPNOTSUPP
//   NORVIK_FAULT_SIGNAL_AT=PATH rename(), renameat2(), link() and linkat() to PATH, and open()
//                               of an unnamed file (O_TMPFILE) in the directory PATH, first
//                               raise NORVIK_FAULT_SIGNAL ("KILL", the default, or "STOP")
//   NORVIK_FAULT_NO_PROC=1      open(), openat() and access() of a path under /proc/ fail
//                               with ENOENT, as where /proc is not mounted

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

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

void signalAt(const char* to) {
  if (!is("NORVIK_FAULT_SIGNAL_AT", to)) return;
  const char* sig = getenv("NORVIK_FAULT_SIGNAL");
  raise(sig && strcmp(sig, "STOP") == 0 ? SIGSTOP : SIGKILL);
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
  return next<int (*)(const char*, int, ...)>("open")(path, flags, mode);
}

int openat(int dir, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = modeArg(flags, args);
  va_end(args);
  if (noProc(path)) return -1;
  return next<int (*)(int, const char*, int, ...)>("openat")(dir, path, flags, mode);
}

int access(const char* path, int how) {
  if (noProc(path)) return -1;
  return next<int (*)(const char*, int)>("access")(path, how);
}

int link(const char* from, const char* to) {
  if (refuseLink(from)) return -1;
  signalAt(to);
  return next<int (*)(const char*, const char*)>("link")(from, to);
}

int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
  if (refuseLink(from)) return -1;
  signalAt(to);
  return next<int (*)(int, const char*, int, const char*, int)>("linkat")(from_dir, from, to_dir, to, flags);
}

int rename(const char* from, const char* to) {
  signalAt(to);
  return next<int (*)(const char*, const char*)>("rename")(from, to);
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
  signalAt(to);
  return next<int (*)(int, const char*, int, const char*, unsigned)>("renameat2")(from_dir, from, to_dir, to, flags);
}

}  // extern "C"
