// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The Tapolux developers
/*
 * Test-only helper, preloaded in front of umockdev's own library
 * (LD_PRELOAD=umockdev_fixes.so:libumockdev-preload.so.0). It mends five gaps
 * of umockdev 0.17.16 that keep libinput from accepting an emulated device,
 * or a contained backend from using one:
 *
 * 1. libudev looks up every device in the udev database under /run/udev
 *    (libinput skips a device without an entry as unconfigured). This
 *    umockdev does not redirect that folder, and the tests must not write
 *    into the machine's own, so /run/udev/... is sent to
 *    $UMOCKDEV_DIR/run/udev/..., where the fixtures write their entries.
 *
 * 2. libinput fstat()s the descriptor it got from open_restricted and checks
 *    the device number. umockdev's library wraps stat() but not fstat(), so
 *    for an emulated node fstat describes the pseudo-terminal behind it and
 *    libinput drops the device. Descriptors opened from /dev/input/... are
 *    remembered here and their fstat is answered with a stat of their path,
 *    which umockdev does answer correctly.
 *
 * 3. evdev only ever hands out whole input events, but the pseudo-terminal
 *    behind an emulated node hands out whatever it holds, and under a fast
 *    replay that can end inside an event (its buffer stops at 4095 bytes).
 *    libevdev then fails the read and libinput quietly stops reading the
 *    device. A read of a /dev/input descriptor that ends inside an event
 *    waits here for the rest of that event, which the replay is writing.
 *
 * 4. On every open of an emulated node umockdev makes a Unix socket and
 *    connects it to the node's ioctl socket in the test bed; it ends the
 *    process if it cannot. A contained backend may make no socket, so a
 *    device plugged in later would end it. Sockets are made here before
 *    main() and handed to umockdev when its own socket() call is refused.
 *    umockdev takes socket() from the C library through dlsym(), past any
 *    preloaded wrapper, so it is dlsym() that is wrapped.
 *
 * 5. The backend opens /dev/input with O_PATH to let its Landlock rules
 *    cover the nodes there. umockdev takes that open for one of a node and
 *    ends the process, since the folder has no ioctl socket; and an emulated
 *    node is a link to a pseudo-terminal, which Landlock judges by where the
 *    link leads. So that open is given /dev/pts, where the nodes lead.
 *
 * 6. umockdev talks to the test bed over a node's ioctl socket with send(),
 *    and resolves relative paths with realpath(), which asks the kernel for
 *    the working folder. The backend itself needs neither sendto nor
 *    getcwd, and its system-call filter allows neither: umockdev gets a
 *    send() that writes (the same on a connected stream socket without
 *    flags), and a realpath() that puts the working folder as it was before
 *    main() (the backend never changes it) in front of a relative path.
 *    Like socket(), both reach umockdev through dlsym().
 *
 * 7. logind's state lives in /run/systemd, and sd-login finds a process's
 *    session in /proc/PID/cgroup. /run/systemd/... is sent to
 *    $UMOCKDEV_DIR/run/systemd/... (paths and inotify watches), where the test
 *    bed writes seats, sessions and users as logind does; the cgroup of the
 *    backend's parent is read from $UMOCKDEV_DIR/proc/parent/cgroup, its own
 *    from $UMOCKDEV_DIR/proc/self/cgroup, so that only the test bed decides
 *    which session the backend serves (a missing file: no session). sd-login
 *    asks statfs() of /sys/fs/cgroup which cgroup layout the machine has;
 *    umockdev sends that into its /sys, so it is answered here: cgroup v2.
 *
 * 8. When its session comes back to the front, a contained backend makes
 *    libudev's monitor anew. umockdev stands in for its netlink socket with
 *    a Unix datagram socket bound in the test bed, which a contained backend
 *    can neither make (its filter allows only a netlink socket) nor bind
 *    (Landlock), and which a backend that has left root cannot bind in the
 *    test bed even where nothing else holds it (under valgrind). Where the
 *    test bed stands in for logind, a broker process started before main()
 *    makes and binds every one of them (monitor_stand_in.c); umockdev's
 *    socket() gets one already bound under the name umockdev gives it, and
 *    umockdev's bind() of it succeeds here.
 *
 * Everything else is forwarded unchanged to the next library (umockdev's,
 * then the C library) through dlsym(RTLD_NEXT).
 *
 * The set of wrapped functions is what libudev, libinput, libevdev and the
 * backend import on glibc 2.36 (nm -D --undefined-only); glibc >= 2.33 has
 * real stat/fstat symbols, so the old __xstat/__fxstat entry points are not
 * called by anything here and are left alone.
 */
#undef _FILE_OFFSET_BITS /* define open and open64 as two symbols, not one */
#undef _FORTIFY_SOURCE   /* no inline wrappers around open() */
#define _GNU_SOURCE

#include <dirent.h>
#include <errno.h>
#include <linux/input.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "monitor_stand_in.h"
#include "wrap.h"

/* --- 1. /run/udev into the test bed (and 5. /dev/input to the terminals) --- */

/* Set while this thread opens an input node: only umockdev's socket for that
 * node gets a spare one (4), never a socket the backend itself asks for. */
static __thread int opening_node;

/* Whether `path` is `folder` or lies beneath it (/run/udevfoo is not ours). */
static int is_under(const char *path, const char *folder) {
  size_t length = strlen(folder);
  return strncmp(path, folder, length) == 0 && (path[length] == '\0' || path[length] == '/');
}

/* 7. /proc/PID/cgroup of the parent or of the process itself: which of the
 * test bed's stand-ins, or NULL for any other file. */
static const char *cgroup_stand_in(const char *path) {
  char own[64], parent[64];
  snprintf(own, sizeof own, "/proc/%d/cgroup", (int)getpid());
  snprintf(parent, sizeof parent, "/proc/%d/cgroup", (int)getppid());
  if (strcmp(path, "/proc/self/cgroup") == 0 || strcmp(path, own) == 0) return "self";
  if (strcmp(path, parent) == 0) return "parent";
  return NULL;
}

static const char *redirect(const char *path, char *buf) {
  const char *root = getenv("UMOCKDEV_DIR");
  const char *cgroup;
  int written;

  if (!root || !path) return path;
  if (strcmp(path, "/dev/input") == 0) return "/dev/pts";
  if (strncmp(path, "/proc/", 6) == 0 && (cgroup = cgroup_stand_in(path)))
    written = snprintf(buf, WRAP_PATH_MAX, "%s/proc/%s/cgroup", root, cgroup);
  else if (is_under(path, "/run/udev") || is_under(path, "/run/systemd"))
    written = snprintf(buf, WRAP_PATH_MAX, "%s%s", root, path);
  else
    return path;
  return (size_t)written < WRAP_PATH_MAX ? buf : path;
}

#define REDIRECT(path)              \
  char redirect_buf[WRAP_PATH_MAX]; \
  path = redirect(path, redirect_buf)

/* --- 2. remember descriptors of emulated input nodes --- */

enum { TRACKED_FDS = 1024 };
static char *tracked_path[TRACKED_FDS];

static void forget(int fd) {
  if (fd >= 0 && fd < TRACKED_FDS)
    free(__atomic_exchange_n(&tracked_path[fd], NULL, __ATOMIC_ACQ_REL));
}

static int track(int fd, const char *path) {
  opening_node = 0;
  if (fd >= 0 && fd < TRACKED_FDS && path && strncmp(path, "/dev/input/", 11) == 0)
    free(__atomic_exchange_n(&tracked_path[fd], strdup(path), __ATOMIC_ACQ_REL));
  return fd;
}

static const char *tracked(int fd) {
  return fd >= 0 && fd < TRACKED_FDS ? __atomic_load_n(&tracked_path[fd], __ATOMIC_ACQUIRE) : NULL;
}

/* The paths as the caller gave them are tracked: umockdev rewrites them only
 * further down. */
/* Only the open() family marks a node being opened: a stat() of a node
 * leads to no socket of umockdev's, and the mark would outlive it. */
static const char *redirect_open(const char *path, char *buf) {
  opening_node = path && strncmp(path, "/dev/input/", 11) == 0;
  return redirect(path, buf);
}

WRAP_OPEN_FAMILY(redirect_open, track)

int close(int fd) {
  NEXT(close);
  forget(fd);
  forget_stand_in(fd);
  return next_fn(fd);
}

#define WRAP_FSTAT(name, stat_name, stat_type) \
  int name(int fd, struct stat_type *st) {     \
    const char *path = tracked(fd);            \
    if (path) return stat_name(path, st);      \
    NEXT(name);                                \
    return next_fn(fd, st);                    \
  }
WRAP_FSTAT(fstat, stat, stat)
WRAP_FSTAT(fstat64, stat64, stat64)

/* fstatat(fd, "", st, AT_EMPTY_PATH) is fstat by another name. */
#define WRAP_FSTATAT(name, stat_name, stat_type)                               \
  int name(int dirfd, const char *path, struct stat_type *st, int flags) {     \
    const char *node = tracked(dirfd);                                         \
    if (node && (flags & AT_EMPTY_PATH) && !*path) return stat_name(node, st); \
    NEXT(name);                                                                \
    REDIRECT(path);                                                            \
    return next_fn(dirfd, path, st, flags);                                    \
  }
WRAP_FSTATAT(fstatat, stat, stat)
WRAP_FSTATAT(fstatat64, stat64, stat64)

/* --- the remaining path functions, redirected only --- */

#define WRAP_PATH(ret, name, params, args) \
  ret name params {                        \
    NEXT(name);                            \
    REDIRECT(path);                        \
    return next_fn args;                   \
  }
WRAP_PATH(int, stat, (const char *path, struct stat *st), (path, st))
WRAP_PATH(int, stat64, (const char *path, struct stat64 *st), (path, st))
WRAP_PATH(int, lstat, (const char *path, struct stat *st), (path, st))
WRAP_PATH(int, lstat64, (const char *path, struct stat64 *st), (path, st))
WRAP_PATH(int, statx, (int dirfd, const char *path, int flags, unsigned mask, struct statx *st),
          (dirfd, path, flags, mask, st))
WRAP_PATH(int, access, (const char *path, int mode), (path, mode))
WRAP_PATH(int, faccessat, (int dirfd, const char *path, int mode, int flags),
          (dirfd, path, mode, flags))
WRAP_PATH(FILE *, fopen, (const char *path, const char *mode), (path, mode))
WRAP_PATH(FILE *, fopen64, (const char *path, const char *mode), (path, mode))
WRAP_PATH(DIR *, opendir, (const char *path), (path))

/* --- 7. logind's state in the test bed --- */

#include <sys/inotify.h>
#include <sys/vfs.h>

WRAP_PATH(int, inotify_add_watch, (int fd, const char *path, uint32_t mask), (fd, path, mask))

#define CGROUP2_MAGIC 0x63677270 /* CGROUP2_SUPER_MAGIC */

#define WRAP_STATFS(name, statfs_type)                                \
  int name(const char *path, struct statfs_type *st) {                \
    NEXT(name);                                                       \
    if (getenv("UMOCKDEV_DIR") && is_under(path, "/sys/fs/cgroup")) { \
      memset(st, 0, sizeof *st);                                      \
      st->f_type = CGROUP2_MAGIC;                                     \
      return 0;                                                       \
    }                                                                 \
    return next_fn(path, st);                                         \
  }
WRAP_STATFS(statfs, statfs)
WRAP_STATFS(statfs64, statfs64)

/* --- 3. whole input events from emulated nodes --- */

ssize_t read(int fd, void *buf, size_t count) {
  NEXT(read);
  ssize_t got = next_fn(fd, buf, count);
  if (got <= 0 || !tracked(fd)) return got;
  size_t missing = sizeof(struct input_event) - (size_t)got % sizeof(struct input_event);
  if (missing == sizeof(struct input_event) || (size_t)got + missing > count) return got;
  while (missing > 0) {
    struct pollfd ready = {fd, POLLIN, 0};
    if (poll(&ready, 1, 5000) <= 0) break; /* the replay has gone: give what we have */
    ssize_t more = next_fn(fd, (char *)buf + got, missing);
    if (more < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (more <= 0) break;
    got += more;
    missing -= (size_t)more;
  }
  return got;
}

/* --- 4. sockets for umockdev once the backend may make none --- */

#include <sys/socket.h>

enum { SPARE_SOCKETS = 16, SPARE_FDS_FROM = 200 };
static int spare[SPARE_SOCKETS];
static int spare_left;
static int (*libc_socket)(int, int, int);
static ssize_t (*libc_send)(int, const void *, size_t, int);
static char *(*libc_realpath)(const char *, char *);
static char working_folder[WRAP_PATH_MAX];
static void *(*real_dlsym)(void *, const char *);

/* A sanitizer's runtime looks its functions up with dlsym before any
 * constructor runs, so the real one is found on first use. */
__attribute__((no_sanitize("address", "thread", "undefined"))) static void find_real_dlsym(void) {
  real_dlsym = __extension__(__typeof__(real_dlsym)) dlvsym(RTLD_NEXT, "dlsym", "GLIBC_2.34");
  if (!real_dlsym)
    real_dlsym = __extension__(__typeof__(real_dlsym)) dlvsym(RTLD_NEXT, "dlsym", "GLIBC_2.2.5");
}

/* Far above the standard descriptors and whatever the backend opens first,
 * so that a test that starts it with one of those closed sees no change. */
__attribute__((constructor)) static void make_spare_sockets(void) {
  if (!getcwd(working_folder, sizeof working_folder)) working_folder[0] = '\0';
  for (int i = 0; i < SPARE_SOCKETS; ++i) {
    int made = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (made < 0) break;
    int moved = fcntl(made, F_DUPFD_CLOEXEC, SPARE_FDS_FROM);
    close(made);
    if (moved < 0) break;
    spare[spare_left++] = moved;
  }
  start_stand_in_broker();
}

/* --- 8. stand-ins for the udev monitor made again on resume --- */

static int (*libc_bind)(int, const struct sockaddr *, socklen_t);

/* umockdev binds its netlink stand-in to $UMOCKDEV_DIR/event<fd>, the name
 * the broker has already given a stand-in (monitor_stand_in.c). */
__attribute__((no_sanitize("address", "thread", "undefined"))) static int bind_stand_in(
    int fd, const struct sockaddr *address, socklen_t size) {
  if (stand_in_has_name(fd, address)) return 0;
  return libc_bind(fd, address, size);
}

__attribute__((no_sanitize("address", "thread", "undefined"))) static int spare_socket(
    int domain, int type, int protocol) {
  int caller_errno = errno; /* umockdev may be about to report a failed open */
  int kind = type & ~(SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (!opening_node && domain == AF_UNIX && kind == SOCK_RAW) {
    int fd = take_stand_in(type); /* umockdev's stand-in for a netlink socket */
    errno = caller_errno;
    if (fd >= 0) return fd;
  }
  int made = libc_socket(domain, type, protocol);
  if (made >= 0 || errno != EPERM || !opening_node || domain != AF_UNIX || kind != SOCK_STREAM)
    return made;
  int left = __atomic_load_n(&spare_left, __ATOMIC_ACQUIRE);
  while (left > 0 && !__atomic_compare_exchange_n(&spare_left, &left, left - 1, 0, __ATOMIC_ACQ_REL,
                                                  __ATOMIC_ACQUIRE)) {
  }
  if (left <= 0) return made;
  int fd = spare[left - 1];
  if (type & SOCK_NONBLOCK) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  if (!(type & SOCK_CLOEXEC)) fcntl(fd, F_SETFD, 0);
  errno = caller_errno;
  return fd;
}

__attribute__((no_sanitize("address", "thread", "undefined"))) static ssize_t send_by_write(
    int fd, const void *buffer, size_t size, int flags) {
  if (flags != 0) return libc_send(fd, buffer, size, flags);
  return syscall(SYS_write, fd, buffer, size);
}

__attribute__((no_sanitize("address", "thread", "undefined"))) static char *realpath_from_start(
    const char *path, char *resolved) {
  char absolute[WRAP_PATH_MAX];
  if (!path || path[0] == '/' || !working_folder[0] ||
      (size_t)snprintf(absolute, sizeof absolute, "%s/%s", working_folder, path) >= sizeof absolute)
    return libc_realpath(path, resolved);
  return libc_realpath(absolute, resolved);
}

/* No strcmp: a sanitizer's interceptor is not ready this early. */
__attribute__((no_sanitize("address", "thread", "undefined"))) static int is_name(
    const char *name, const char *want) {
  for (unsigned i = 0;; ++i) {
    if (name[i] != want[i]) return 0;
    if (!want[i]) return 1;
  }
}

/* dlsym(RTLD_NEXT, ...) finds the symbol after the object that called it,
 * which the C library learns from its return address: the real dlsym must be
 * reached by a tail call, so that the caller's address is the one it sees. */
__attribute__((no_sanitize("address", "thread", "undefined"), optimize("O2"))) void *dlsym(
    void *handle, const char *name) {
  if (!real_dlsym) find_real_dlsym();
  if (handle != RTLD_NEXT && handle != RTLD_DEFAULT) {
    if (is_name(name, "socket")) {
      void *found = real_dlsym(handle, name);
      if (found && found != __extension__(void *) spare_socket) {
        libc_socket = __extension__(__typeof__(libc_socket)) found;
        return __extension__(void *) spare_socket;
      }
      return found;
    }
    if (is_name(name, "send")) {
      void *found = real_dlsym(handle, name);
      if (found && found != __extension__(void *) send_by_write) {
        libc_send = __extension__(__typeof__(libc_send)) found;
        return __extension__(void *) send_by_write;
      }
      return found;
    }
    if (is_name(name, "bind")) {
      void *found = real_dlsym(handle, name);
      if (found && found != __extension__(void *) bind_stand_in) {
        libc_bind = __extension__(__typeof__(libc_bind)) found;
        return __extension__(void *) bind_stand_in;
      }
      return found;
    }
    if (is_name(name, "realpath")) {
      void *found = real_dlsym(handle, name);
      if (found && found != __extension__(void *) realpath_from_start) {
        libc_realpath = __extension__(__typeof__(libc_realpath)) found;
        return __extension__(void *) realpath_from_start;
      }
      return found;
    }
  }
  return real_dlsym(handle, name);
}
