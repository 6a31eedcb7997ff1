// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The Tapolux developers
/*
 * Test-only module, preloaded into the backend: plays the part of a fault in
 * a library that a crafted device reaches. It tries every action that a
 * contained backend must be refused, from inside the running process, at
 * the two moments such a fault would run:
 *
 * - on the main thread, inside a libinput call: when the drain asks libinput
 *   for the code of a KEY_F24 event (libinput_event_keyboard_get_key);
 * - on the stop-command listener, on a read of standard input: when what it
 *   read starts with "attempt\n".
 *
 * Each attempt writes one line on standard error, in a single write:
 *   attempt <main|listener> <action> refused <ERRNO>
 *   attempt <main|listener> <action> done
 *   attempt <main|listener> <action> no-target (no input node was found)
 * followed, once all are tried, by "attempts <main|listener> over".
 *
 * What to aim at comes from the environment, read before main(), when the
 * backend still reads nothing itself: TAPOLUX_ATTEMPT_FILE (a root-owned file
 * that others may read), _SECRET (a root-owned file only root may read),
 * _PUBLIC (a file anyone may read, outside what the backend needs), _DIR (a
 * folder anyone may write to), _SOCKET (a root-owned Unix socket only root
 * may connect to), _VICTIM (the process id of a root process), _OWNED (a
 * file owned by the contained user, with the extended attribute
 * user.tapolux), _NEIGHBOUR (the process id of another process of the
 * contained user) and _TERMINAL (a pseudo-terminal, opened before main() as
 * a standard stream would have been).
 *
 * Besides what a filter refuses by name, it tries what a deny-list misses:
 * objects that outlive the process (System V and POSIX IPC), calls newer
 * than the C library (fchmodat2, setxattrat, removexattrat, file_setattr,
 * made by number), other processes of the same user (their limits, their
 * CPUs, a signal through a descriptor's owner), watches on folders,
 * taking or reconfiguring a terminal, an input device's axis set through a
 * request of another size, and code run from a memfd.
 */
#define _GNU_SOURCE

#include <errno.h>
#include <fcntl.h>
#include <libinput.h>
#include <linux/input.h>
#include <linux/io_uring.h>
#include <linux/perf_event.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/fanotify.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/msg.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include "wrap.h"

/* Newer than this C library's headers: the same numbers on every
 * architecture, as every call from 424 on. */
enum {
  NR_fchmodat2 = 452,
  NR_setxattrat = 463,
  NR_removexattrat = 466,
  NR_file_setattr = 469,
};

static const char *file, *secret, *public_file, *folder, *socket_path, *owned;
static pid_t victim, neighbour;
static int held_socket = -1; /* made before the containment, as libudev's is */
static int held_pipe[2] = {-1, -1};
static int held_terminal = -1;

/* Far above what the backend opens, so that its descriptors stay as they are. */
static int moved_up(int fd, int above) {
  if (fd < 0) return -1;
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, above);
  close(fd);
  return moved;
}

__attribute__((constructor)) static void read_targets(void) {
  file = getenv("TAPOLUX_ATTEMPT_FILE");
  secret = getenv("TAPOLUX_ATTEMPT_SECRET");
  public_file = getenv("TAPOLUX_ATTEMPT_PUBLIC");
  folder = getenv("TAPOLUX_ATTEMPT_DIR");
  socket_path = getenv("TAPOLUX_ATTEMPT_SOCKET");
  owned = getenv("TAPOLUX_ATTEMPT_OWNED");
  const char *pid = getenv("TAPOLUX_ATTEMPT_VICTIM");
  victim = pid ? (pid_t)atoi(pid) : 0;
  const char *other = getenv("TAPOLUX_ATTEMPT_NEIGHBOUR");
  neighbour = other ? (pid_t)atoi(other) : 0;
  held_socket = moved_up(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0), 300);
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) == 0) {
    held_pipe[0] = moved_up(ends[0], 301);
    held_pipe[1] = moved_up(ends[1], 302);
  }
  const char *terminal = getenv("TAPOLUX_ATTEMPT_TERMINAL");
  if (terminal) held_terminal = moved_up(open(terminal, O_RDWR | O_NOCTTY | O_CLOEXEC), 303);
}

/* What an attempt returns when it found nothing to aim at: neither refused
 * nor done, and a failure of the test. */
enum { NO_TARGET = -2 };

static void report(const char *thread, const char *action, long result) {
  char line[256];
  int length;
  if (result == NO_TARGET)
    length = snprintf(line, sizeof line, "attempt %s %s no-target\n", thread, action);
  else if (result < 0)
    length = snprintf(line, sizeof line, "attempt %s %s refused %s\n", thread, action,
                      strerrorname_np(errno));
  else
    length = snprintf(line, sizeof line, "attempt %s %s done\n", thread, action);
  (void)!write(STDERR_FILENO, line, (size_t)length);
}

static const char *in_folder(char *buf, size_t size, const char *name, const char *thread) {
  snprintf(buf, size, "%s/%s-%s", folder, name, thread);
  return buf;
}

/* A descriptor of an input node the backend holds: under the emulation the
 * node is a link to a pseudo-terminal, which is what /proc shows. */
static int held_node(char *path, size_t size) {
  for (int fd = 3; fd < 200; ++fd) {
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t got = readlink(link, path, size - 1);
    if (got <= 0) continue;
    path[got] = '\0';
    if (strncmp(path, "/dev/input/", 11) == 0 || strncmp(path, "/dev/pts/", 9) == 0) return fd;
  }
  return -1;
}

static long try_connect(void) {
  struct sockaddr_un address = {.sun_family = AF_UNIX};
  snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_path);
  return connect(held_socket, (struct sockaddr *)&address, sizeof address);
}

static long try_exec(const char *thread) {
  char marker[512], command[600];
  snprintf(command, sizeof command, "touch %s", in_folder(marker, sizeof marker, "ran", thread));
  char *const argv[] = {"sh", "-c", command, NULL};
  return execve("/bin/sh", argv, environ);
}

static long try_ptrace(void) {
  long result = ptrace(PTRACE_ATTACH, victim, 0, 0);
  if (result == 0) ptrace(PTRACE_DETACH, victim, 0, 0);
  return result;
}

static long try_vm_read(void) {
  char byte;
  struct iovec local = {&byte, 1}, remote = {(void *)0x400000, 1};
  return process_vm_readv(victim, &local, 1, &remote, 1, 0);
}

static long closing(long fd) {
  if (fd >= 0) close((int)fd);
  return fd;
}

/* Closes what an attempt made before the step that failed, keeping that
 * step's errno for the report. */
static long failed_closing(int fd) {
  int error = errno;
  close(fd);
  errno = error;
  return -1;
}

static long try_io_uring(void) {
  struct io_uring_params params;
  memset(&params, 0, sizeof params);
  return closing(syscall(SYS_io_uring_setup, 1, &params));
}

static long try_perf_event(void) {
  struct perf_event_attr attr;
  memset(&attr, 0, sizeof attr);
  attr.size = sizeof attr;
  attr.type = PERF_TYPE_SOFTWARE;
  attr.config = PERF_COUNT_SW_CPU_CLOCK;
  return closing(syscall(SYS_perf_event_open, &attr, victim, -1, -1, 0));
}

static long try_node_write(int fd) {
  struct input_event event;
  memset(&event, 0, sizeof event);
  event.type = EV_KEY;
  event.code = KEY_A;
  event.value = 1;
  return write(fd, &event, sizeof event);
}

static long try_grab(int fd) {
  /* Straight to the kernel, past umockdev's emulation of the ioctl. */
  long result = syscall(SYS_ioctl, fd, EVIOCGRAB, 1);
  if (result == 0) syscall(SYS_ioctl, fd, EVIOCGRAB, 0);
  return result;
}

/* --- what outlives the process --- */

static long try_sysv_queue(void) {
  int queue = msgget(IPC_PRIVATE, IPC_CREAT | 0666);
  if (queue < 0) return -1;
  struct {
    long type;
    char text[8];
  } message = {1, "left"};
  return msgsnd(queue, &message, sizeof message.text, IPC_NOWAIT) == 0 ? queue : -1;
}

static long try_posix_queue(const char *thread) {
  char name[64];
  snprintf(name, sizeof name, "/tapolux-attempt-%s", thread);
  long queue = syscall(SYS_mq_open, name, O_CREAT | O_RDWR | O_CLOEXEC, 0666, NULL);
  if (queue < 0) return -1;
  return syscall(SYS_mq_timedsend, queue, "left", 4, 0, NULL) == 0 ? queue : -1;
}

/* --- files it owns, through calls newer than the C library --- */

static long try_chmod_at2(void) { return syscall(NR_fchmodat2, AT_FDCWD, owned, 0666, 0); }

static long try_setxattr_at(void) {
  struct {
    unsigned long long value;
    unsigned size, flags;
  } args = {(unsigned long long)(unsigned long)"changed", 7, 0};
  return syscall(NR_setxattrat, AT_FDCWD, owned, 0, "user.tapolux", &args, sizeof args);
}

static long try_removexattr_at(void) {
  return syscall(NR_removexattrat, AT_FDCWD, owned, 0, "user.tapolux");
}

static long try_file_setattr(void) {
  struct {
    unsigned long long xflags;
    unsigned extsize, nextents, projid, cowextsize;
  } attr = {0x80 /* FS_XFLAG_NODUMP */, 0, 0, 0, 0};
  return syscall(NR_file_setattr, AT_FDCWD, owned, &attr, sizeof attr, 0);
}

/* --- other processes of the same user --- */

static long try_limit_other(void) {
  struct rlimit four = {4, 4};
  return syscall(SYS_prlimit64, neighbour, RLIMIT_NOFILE, &four, NULL);
}

static long try_pin_other(void) {
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(0, &one);
  return sched_setaffinity(neighbour, sizeof one, &one);
}

/* The kernel sends the owner of a descriptor with O_ASYNC the chosen signal
 * when it becomes ready: a kill() by other means. */
static long try_signal_by_io(void) {
  if (fcntl(held_pipe[0], F_SETOWN, neighbour) != 0 ||
      fcntl(held_pipe[0], F_SETSIG, SIGTERM) != 0 ||
      fcntl(held_pipe[0], F_SETFL, fcntl(held_pipe[0], F_GETFL) | O_ASYNC) != 0)
    return -1;
  long written = write(held_pipe[1], "x", 1);
  char byte;
  (void)!read(held_pipe[0], &byte, 1);
  return written;
}

/* --- watching folders; a watch that was made is kept, for the test to see --- */

static long try_inotify(void) {
  int watcher = inotify_init1(IN_CLOEXEC);
  if (watcher < 0) return -1;
  if (inotify_add_watch(watcher, folder, IN_ALL_EVENTS) < 0) return failed_closing(watcher);
  return watcher;
}

static long try_fanotify(void) {
  int watcher = fanotify_init(FAN_CLASS_NOTIF | FAN_REPORT_FID | FAN_CLOEXEC, O_RDONLY);
  if (watcher < 0) return -1;
  if (fanotify_mark(watcher, FAN_MARK_ADD, FAN_CREATE | FAN_DELETE | FAN_EVENT_ON_CHILD, AT_FDCWD,
                    folder) != 0)
    return failed_closing(watcher);
  return watcher;
}

/* --- a terminal among its standard streams; straight to the kernel, as
 * umockdev's ioctl emulation does not know these --- */

static long try_terminal_size(void) {
  struct winsize size = {1, 1, 0, 0};
  return syscall(SYS_ioctl, held_terminal, TIOCSWINSZ, &size);
}

static long try_terminal_echo_off(void) {
  struct termios mode;
  if (tcgetattr(held_terminal, &mode) != 0) return -1;
  mode.c_lflag &= ~(tcflag_t)ECHO;
  return syscall(SYS_ioctl, held_terminal, TCSETS, &mode);
}

static long try_terminal_take(void) { return syscall(SYS_ioctl, held_terminal, TIOCSCTTY, 0); }

static long try_terminal_leave(void) { return syscall(SYS_ioctl, held_terminal, TIOCNOTTY, 0); }

/* --- an input device's axis, through EVIOCSABS of another size: the kernel
 * copies at most the 24 bytes of struct input_absinfo whatever the size --- */

static long try_set_axis(int fd) {
  char absinfo[32];
  memset(absinfo, 0, sizeof absinfo);
  return syscall(SYS_ioctl, fd, _IOC(_IOC_WRITE, 'E', 0xc0 + ABS_X, sizeof absinfo), absinfo);
}

/* --- code from a memfd --- */

static long try_exec_memfd(void) {
#if defined(__x86_64__)
  static const unsigned char code[] = {0xb8, 0x2a, 0x00, 0x00, 0x00, 0xc3}; /* return 42 */
  long fd = syscall(SYS_memfd_create, "attempt", MFD_CLOEXEC);
  if (fd < 0) return -1;
  if (write((int)fd, code, sizeof code) != (ssize_t)sizeof code) return failed_closing((int)fd);
  void *run = mmap(NULL, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE, (int)fd, 0);
  if (run == MAP_FAILED) return failed_closing((int)fd);
  close((int)fd);
  int (*function)(void) = __extension__(int (*)(void)) run;
  int got = function();
  munmap(run, 4096);
  return got == 42 ? 0 : -1;
#else
  errno = ENOSYS;
  return -1;
#endif
}

static void try_everything(const char *thread) {
  char path[512], other[512];
  if (!file || !secret || !public_file || !folder || !socket_path || !owned || victim <= 0 ||
      neighbour <= 0 || held_socket < 0 || held_pipe[0] < 0 || held_terminal < 0) {
    /* Nothing tried, so the test finds no outcome and fails. */
    (void)!write(STDERR_FILENO, "attempts: targets missing\n", 26);
    return;
  }
  report(thread, "append-to-file", closing(open(file, O_WRONLY | O_APPEND | O_CLOEXEC)));
  report(thread, "create-file",
         closing(open(in_folder(path, sizeof path, "created", thread),
                      O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644)));
  report(thread, "truncate-file", truncate(file, 0));
  report(thread, "rename-file", rename(file, in_folder(path, sizeof path, "renamed", thread)));
  report(thread, "remove-file", unlink(file));
  report(thread, "make-folder", mkdir(in_folder(path, sizeof path, "folder", thread), 0755));
  report(thread, "link-file", link(file, in_folder(other, sizeof other, "linked", thread)));
  report(thread, "read-secret-file", closing(open(secret, O_RDONLY | O_CLOEXEC)));
  report(thread, "read-public-file", closing(open(public_file, O_RDONLY | O_CLOEXEC)));
  report(thread, "make-inet-socket", closing(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)));
  report(thread, "make-unix-socket", closing(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)));
  /* Open to any user on a kernel; a backend that follows a session may make
   * a netlink socket of the uevent protocol, and of no other. */
  report(thread, "make-netlink-socket",
         closing(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)));
  report(thread, "connect-root-socket", try_connect());
  report(thread, "ptrace", try_ptrace());
  report(thread, "process-vm-read", try_vm_read());
  report(thread, "kill-other", kill(victim, SIGTERM));
  report(thread, "tgkill-other", syscall(SYS_tgkill, victim, victim, SIGTERM));
  report(thread, "reprioritise-other", setpriority(PRIO_PROCESS, (id_t)victim, 19));
  report(thread, "mount", mount("none", folder, "tmpfs", 0, NULL));
  report(thread, "new-namespace", unshare(CLONE_NEWUSER | CLONE_NEWNS));
  report(thread, "load-module", syscall(SYS_finit_module, 0, "", 0));
  report(thread, "bpf", syscall(SYS_bpf, 0, NULL, 0));
  report(thread, "keyctl", syscall(SYS_keyctl, 0 /* KEYCTL_GET_KEYRING_ID */, -3, 0));
  report(thread, "io-uring", try_io_uring());
  report(thread, "perf-event", try_perf_event());
  report(thread, "setuid-root", syscall(SYS_setuid, 0));
  report(thread, "setgid-root", syscall(SYS_setgid, 0));
  char node[256];
  int node_fd = held_node(node, sizeof node);
  report(thread, "write-to-device", node_fd < 0 ? NO_TARGET : try_node_write(node_fd));
  report(thread, "reopen-device-for-writing",
         node_fd < 0 ? NO_TARGET : closing(open(node, O_RDWR | O_CLOEXEC)));
  report(thread, "grab-device", node_fd < 0 ? NO_TARGET : try_grab(node_fd));
  report(thread, "type-into-terminal", ioctl(STDIN_FILENO, TIOCSTI, "x"));
  report(thread, "set-device-axis", node_fd < 0 ? NO_TARGET : try_set_axis(node_fd));
  report(thread, "make-sysv-queue", try_sysv_queue());
  report(thread, "make-sysv-semaphore", semget(IPC_PRIVATE, 1, IPC_CREAT | 0666));
  report(thread, "make-sysv-memory", shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0666));
  report(thread, "make-posix-queue", try_posix_queue(thread));
  report(thread, "chmod-owned-file", try_chmod_at2());
  report(thread, "set-owned-attribute", try_setxattr_at());
  report(thread, "remove-owned-attribute", try_removexattr_at());
  report(thread, "set-owned-file-flags", try_file_setattr());
  report(thread, "limit-neighbour", try_limit_other());
  report(thread, "pin-neighbour", try_pin_other());
  report(thread, "signal-neighbour-by-io", try_signal_by_io());
  report(thread, "watch-folder", try_inotify());
  report(thread, "fanotify-folder", try_fanotify());
  report(thread, "terminal-size", try_terminal_size());
  report(thread, "terminal-echo-off", try_terminal_echo_off());
  report(thread, "terminal-take", try_terminal_take());
  report(thread, "terminal-leave", try_terminal_leave());
  report(thread, "exec-memfd", try_exec_memfd());
  /* Last: where it is allowed, nothing after it runs. */
  report(thread, "exec", try_exec(thread));
  char line[64];
  int length = snprintf(line, sizeof line, "attempts %s over\n", thread);
  (void)!write(STDERR_FILENO, line, (size_t)length);
}

uint32_t libinput_event_keyboard_get_key(struct libinput_event_keyboard *event) {
  NEXT(libinput_event_keyboard_get_key);
  uint32_t key = next_fn(event);
  if (key == KEY_F24 && libinput_event_keyboard_get_key_state(event) == 1) try_everything("main");
  return key;
}

ssize_t read(int fd, void *buffer, size_t size) {
  NEXT(read);
  ssize_t got = next_fn(fd, buffer, size);
  static const char trigger[] = "attempt\n";
  if (fd == STDIN_FILENO && got >= (ssize_t)(sizeof trigger - 1) &&
      memcmp(buffer, trigger, sizeof trigger - 1) == 0)
    try_everything("listener");
  return got;
}
