// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The Tapolux developers
//
// Four layers, each of which holds on its own where the others are missing:
//
// - identity: a backend started as root becomes nobody with the input nodes'
//   group, so root's files, root's Unix sockets and root's processes are out
//   of reach whatever the kernel offers;
// - capabilities: none left in any set, and no_new_privs, so that nothing can
//   win them back;
// - Landlock, where the kernel has it: the file system is read-only, and
//   readable only where a device plugged in later needs it;
// - a system-call filter (libseccomp), an allow-list: the few calls that
//   reading devices and writing records take, some only with the arguments
//   that do that (open for reading, evdev's read requests, a thread's clone,
//   signals to itself, memory that is never executable).
//
// A refused call fails with ENOSYS (EPERM for socket, which a library
// tolerates); nothing here ends the process. The filter is one table for
// every architecture: where one spells a need with another call, a line says
// so, with the same argument check.
#include "containment.h"

#include <fcntl.h>
#include <malloc.h>
#include <grp.h>
#include <linux/capability.h>
#include <linux/input.h>
#include <sched.h>
#include <sys/mman.h>
#include <seccomp.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iterator>

namespace {

// --- identity and capabilities ---------------------------------------------------

bool started_as_root() {
  uid_t real = 0;
  uid_t effective = 0;
  uid_t saved = 0;
  return getresuid(&real, &effective, &saved) != 0 || real == 0 || effective == 0 || saved == 0;
}

// Only a process that holds CAP_SETPCAP may shrink its bounding set, and one
// started as root loses that with the switch below, so this comes first. A
// process started without it keeps its bounding set: with no_new_privs set
// and exec refused, nothing can gain a capability from it.
void drop_bounding_set() {
  for (int cap = 0; prctl(PR_CAPBSET_READ, cap, 0, 0, 0) >= 0; ++cap) {
    prctl(PR_CAPBSET_DROP, cap, 0, 0, 0);
  }
}

// Supplementary groups first, then the group, then the user: once the user
// is no longer root, neither of the others can be changed.
bool leave_root(gid_t node_group) {
  const gid_t group =
      node_group == no_node_group || node_group == 0 ? contained_group_without_nodes : node_group;
  if (setgroups(0, nullptr) != 0 || setresgid(group, group, group) != 0 ||
      setresuid(contained_user, contained_user, contained_user) != 0) {
    return false;
  }
  uid_t uids[3] = {};
  gid_t gids[3] = {};
  getresuid(&uids[0], &uids[1], &uids[2]);
  getresgid(&gids[0], &gids[1], &gids[2]);
  for (int i = 0; i < 3; ++i) {
    if (uids[i] != contained_user || gids[i] != group) {
      return false;
    }
  }
  return true;
}

bool drop_capabilities() {
  // Not there before Linux 4.3, where there is no ambient set to clear.
  prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
  struct __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
  struct __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capset, &header, data) != 0) {
    return false;
  }
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0;
}

// --- Landlock --------------------------------------------------------------------

// The kernel's interface, written out here because the C library has no
// wrapper and a distribution's headers may be older than the kernel.
constexpr std::uint64_t fs_read_file = 1ULL << 2;
constexpr std::uint64_t fs_read_dir = 1ULL << 3;
constexpr std::uint64_t fs_first_abi = (1ULL << 13) - 1;        // execute .. make_sym
constexpr std::uint64_t fs_refer = 1ULL << 13;                  // ABI 2
constexpr std::uint64_t fs_truncate = 1ULL << 14;               // ABI 3
constexpr std::uint64_t fs_ioctl_dev = 1ULL << 15;              // ABI 5
constexpr std::uint64_t net_tcp = (1ULL << 0) | (1ULL << 1);    // bind, connect; ABI 4
constexpr std::uint64_t scope_all = (1ULL << 0) | (1ULL << 1);  // abstract sockets, signals; ABI 6
constexpr unsigned create_ruleset_version = 1U << 0;
constexpr int rule_path_beneath = 1;

struct __attribute__((packed)) path_beneath_attr {
  std::uint64_t allowed_access;
  std::int32_t parent_fd;
};

// The only places the backend reads after start-up, each for a device that
// is plugged in later. Anything else, such as the quirks libinput loads once,
// was read before this point. Written to nowhere.
struct readable_place {
  const char *path;
  std::uint64_t access;
  const char *reason;
};
const readable_place readable_places[] = {
    {"/dev/input", fs_read_file | fs_ioctl_dev, "the new device's node, opened read-only"},
    {"/sys", fs_read_file | fs_read_dir,
     "libudev describes the new device from sysfs; libwacom scans /sys/bus and /sys/class"},
    {"/run/udev", fs_read_file | fs_read_dir, "udev's database entry of the new device"},
    {"/usr/share/libwacom", fs_read_file | fs_read_dir,
     "libinput loads the tablet database again for each new tablet"},
    {"/etc/libwacom", fs_read_file | fs_read_dir, "the local additions to that database"},
};

int landlock_abi() {
  const long abi = syscall(SYS_landlock_create_ruleset, nullptr, 0, create_ruleset_version);
  return abi < 0 ? 0 : static_cast<int>(abi);
}

bool allow_place(int ruleset, const readable_place &place, std::uint64_t handled) {
  // A plain open(), not openat2 or a raw call: whoever stands between the
  // backend and the C library sees the path as it is.
  const int fd = open(place.path, O_PATH | O_CLOEXEC);
  if (fd < 0) {
    return true;  // nothing there that the backend could read: no rule needed
  }
  struct path_beneath_attr rule = {place.access & handled, fd};
  const long added = syscall(SYS_landlock_add_rule, ruleset, rule_path_beneath, &rule, 0);
  close(fd);
  return added == 0;
}

// A kernel without Landlock (not built in, or not among the active security
// modules) leaves this layer out; the others still hold.
bool restrict_file_system() {
  const int abi = landlock_abi();
  if (abi == 0) {
    return errno == ENOSYS || errno == EOPNOTSUPP;
  }
  const landlock_rights rights = landlock_rights_for(abi);
  // The kernel's struct landlock_ruleset_attr, of which it reads `size` bytes.
  const std::uint64_t attr[] = {rights.fs, rights.net, rights.scoped};
  const auto ruleset = static_cast<int>(syscall(SYS_landlock_create_ruleset, attr, rights.size, 0));
  if (ruleset < 0) {
    return false;
  }
  bool ok = true;
  for (const auto &place : readable_places) {
    ok = ok && allow_place(ruleset, place, rights.fs);
  }
  ok = ok && syscall(SYS_landlock_restrict_self, ruleset, 0) == 0;
  close(ruleset);
  return ok;
}

// --- the system-call filter ------------------------------------------------------

// Open flags and ioctl requests are written here as most architectures
// encode them (the kernel's asm-generic headers: x86, ARM, s390, RISC-V), as
// numbers rather than this build's macros, and written in each
// architecture's own encoding when its filter is built (encoded_argument).
constexpr std::uint64_t generic_o_creat = 0100;
constexpr std::uint64_t generic_o_trunc = 01000;
// The kernel's flag for O_TMPFILE without O_DIRECTORY, which is part of it.
constexpr std::uint64_t tmpfile_flag = 020000000;
// What opening for reading leaves clear: no write access, no file made,
// none truncated.
constexpr std::uint64_t writing_flags = 3 | generic_o_creat | generic_o_trunc | tmpfile_flag;
// An ioctl request: direction in bits 31-30 (read 2, write 1), size in
// 29-16, type in 15-8, number in 7-0. Reads of type 'E' (evdev's EVIOCG*
// requests) match on direction and type alone, so that every size and
// number passes.
constexpr std::uint64_t request_direction_and_type = 0xc000ff00U;
constexpr std::uint64_t evdev_read = (2U << 30) | ('E' << 8);
constexpr std::uint64_t evdev_set_clock = (1U << 30) | (4U << 16) | ('E' << 8) | 0xa0;
constexpr std::uint64_t terminal_get = 0x5401;  // TCGETS
static_assert(evdev_set_clock == EVIOCSCLOCKID || _IOC_DIRSHIFT != 30, "asm-generic encoding");
// The flags the C library's pthread_create() hands clone(); anything else
// would make a process, or a thread in a namespace of its own.
constexpr std::uint64_t thread_flags = CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND |
                                       CLONE_THREAD | CLONE_SYSVSEM | CLONE_SETTLS |
                                       CLONE_PARENT_SETTID | CLONE_CHILD_CLEARTID;

// Where mmap takes one argument, the address of the other six in memory,
// which no filter can read (i386's and s390's old mmap): a check of its third
// argument would look at whatever that register held. i386 has mmap2.
constexpr const char *mmap_arguments_in_memory = "x86 s390 s390x";
// Where the C library's time is 32 bits wide and it tries the 64-bit calls
// first (elsewhere it uses the older ones, which these lines leave as they were).
constexpr const char *thirty_two_bit = "x86 arm mips mipsel ppc s390";
// Where clone takes the new stack first and the flags second.
constexpr const char *clone_stack_first = "s390 s390x";

using allowed_call = filter_entry;
using enum filter_check;

// Everything the backend may still call once contained. Every other call
// fails with ENOSYS, which sends the C library and libudev back to an older
// call where they have one (clone3 to clone, openat2 to openat, faccessat2
// to faccessat, statx to newfstatat) and which a library otherwise takes
// for a kernel without the call. Nothing is ended or trapped. `required`:
// the backend cannot run without that need, so where no line of it names a
// call the architecture has, the containment fails rather than leaving it
// out (a call left out is only refused, which is safe but may break the
// backend), and so does the filter test of that architecture. The other
// lines hold where the architecture has their call. A line whose `spells`
// names another call is how some architectures make that one, with the
// same check.
const allowed_call allowed_calls_table[] = {
    // Reading devices, the stop command and the udev monitor; writing records.
    {"read", always, 0, 0, 0, true, "libevdev, the backend",
     "input events, the stop command, sysfs and database files"},
    {"write", always, 0, 0, 0, true, "the backend", "records and messages on its standard streams"},
    {"writev", always, 0, 0, 0, false, "the C library",
     "its fatal messages, as abort() writes them"},
    {"close", always, 0, 0, 0, true, "libinput, libudev, the C library",
     "a device removed, files read and done with"},
    {"open", flags_clear, 1, writing_flags, 0, false, "libudev, libwacom/glib",
     "reading only: no write, create, truncate or O_TMPFILE"},
    {"openat", flags_clear, 2, writing_flags, 0, true, "libinput, libudev, libwacom/glib",
     "a new device's node, its sysfs and database files, libwacom's data; reading only"},
    {"recvmsg", always, 0, 0, 0, true, "libudev", "uevents from the monitor socket it holds"},
    {"recvfrom", always, 0, 0, 0, false, "libudev",
     "the size of the next uevent (MSG_PEEK), before recvmsg"},
    {"recv", always, 0, 0, 0, false, "libudev, the C library",
     "the same where the C library makes recv() a call of its own rather than recvfrom"
     " without an address: socketcall's recv sub-call on i386, ARM's recv on armhf (whole"
     " sessions traced on real kernels: refused, libudev's monitor spins on it and no device"
     " plugged in later is opened)",
     "recvfrom"},
    {"connect", always, 0, 0, 0, false, "umockdev, under the tests' emulation",
     "connects an emulated node's ioctl socket when the node is opened; the backend itself"
     " can make no socket and holds none that connect could take anywhere (libudev's netlink"
     " socket; standard streams are connected already)"},
    {"socketcall", sub_calls, 0, 0, 0, false, "the C library",
     "i386, s390x, ppc64el and 32-bit MIPS multiplex the socket calls through it: libseccomp"
     " matches the first argument, the sub-call, so only the socket lines here pass and"
     " socket's sub-call gets EPERM as the direct call does"},

    // Devices and terminals: reading their state, and the one setting
    // libinput makes on every device.
    {"ioctl", masked_equal, 1, request_direction_and_type, evdev_read, true, "libevdev, libinput",
     "evdev's EVIOCG* reads of a new device, of any size"},
    {"ioctl", equal, 1, 0, evdev_set_clock, true, "libinput",
     "the monotonic clock for every new device's events"},
    {"ioctl", equal, 1, 0, terminal_get, false, "the C library", "isatty() on a standard stream"},

    // Waiting.
    {"poll", always, 0, 0, 0, false, "the backend, the listener", "its main loop and the listener"},
    {"ppoll", always, 0, 0, 0, false, "the C library", "poll() on architectures without poll"},
    {"ppoll_time64", always, 0, 0, 0, false, "the C library",
     "ppoll() on 32-bit architectures where its time-out does not fit 32 bits (ppoll"
     " otherwise)",
     "ppoll"},
    {"epoll_wait", always, 0, 0, 0, false, "libinput", "dispatching its sources"},
    {"epoll_pwait", always, 0, 0, 0, false, "libinput, the C library",
     "epoll_wait() on architectures without epoll_wait"},
    {"epoll_ctl", always, 0, 0, 0, true, "libinput", "adding and removing a device's node"},
    {"timerfd_settime", always, 0, 0, 0, true, "libinput",
     "its timers (key repeat, taps, debouncing)"},
    {"timerfd_settime64", always, 0, 0, 0, false, "libinput",
     "the same on 32-bit architectures where a time does not fit 32 bits", "timerfd_settime"},
    {"eventfd2", always, 0, 0, 0, true, "the backend", "the stop signal for the main loop"},

    // Files: what they are, never what they hold beyond reading.
    {"newfstatat", always, 0, 0, 0, false, "libinput, libudev, the C library",
     "fstat() of a node, stat() of sysfs paths"},
    {"fstat", always, 0, 0, 0, false, "the C library", "fstat() where the C library uses it"},
    {"stat", always, 0, 0, 0, false, "the C library", "stat() in other C library versions"},
    {"lstat", always, 0, 0, 0, false, "the C library", "lstat() in other C library versions"},
    {"fstatat64", always, 0, 0, 0, false, "the C library",
     "the stat family on 32-bit architectures", "newfstatat"},
    {"fstat64", always, 0, 0, 0, false, "the C library", "the stat family on 32-bit architectures",
     "fstat"},
    {"statx", always, 0, 0, 0, false, "the C library",
     "the stat family on 32-bit architectures (fstat() and stat() of i386 and armhf)", "newfstatat",
     thirty_two_bit},
    {"fstatfs", always, 0, 0, 0, false, "libudev", "telling sysfs from other file systems"},
    {"fstatfs64", always, 0, 0, 0, false, "libudev",
     "the same on 32-bit architectures (a whole i386 session traced on a real kernel)", "fstatfs"},
    {"access", always, 0, 0, 0, false, "libudev, the C library", "whether a path exists"},
    {"faccessat", always, 0, 0, 0, false, "libudev, the C library",
     "whether a device's uevent file exists (after faccessat2's ENOSYS)"},
    {"readlink", always, 0, 0, 0, false, "libudev", "a device's subsystem and driver links"},
    {"readlinkat", always, 0, 0, 0, true, "libudev", "a device's subsystem and driver links"},
    {"getdents64", always, 0, 0, 0, true, "libudev, libwacom/glib",
     "listing sysfs and libwacom's data folders"},
    {"lseek", always, 0, 0, 0, false, "libwacom/glib, the C library", "reading a file again"},
    {"_llseek", always, 0, 0, 0, false, "libwacom/glib, the C library",
     "lseek() on 32-bit architectures, with 64-bit offsets", "lseek"},
    {"fcntl", equal, 1, 0, F_GETFD, true, "the C library", "a descriptor's flags"},
    {"fcntl", equal, 1, 0, F_SETFD, true, "libudev, the C library", "close-on-exec"},
    {"fcntl", equal, 1, 0, F_GETFL, true, "libudev, the C library", "a descriptor's status flags"},
    {"fcntl", equal, 1, 0, F_SETFL, true, "libudev, the C library",
     "non-blocking; no owner can be set, so O_ASYNC signals no one"},
    {"fcntl64", equal, 1, 0, F_GETFD, false, "the C library", "fcntl on 32-bit architectures",
     "fcntl"},
    {"fcntl64", equal, 1, 0, F_SETFD, false, "the C library", "fcntl on 32-bit architectures",
     "fcntl"},
    {"fcntl64", equal, 1, 0, F_GETFL, false, "the C library", "fcntl on 32-bit architectures",
     "fcntl"},
    {"fcntl64", equal, 1, 0, F_SETFL, false, "the C library", "fcntl on 32-bit architectures",
     "fcntl"},

    // Memory: never executable, so no code is loaded or written and run.
    {"mmap", flags_clear, 2, PROT_EXEC, 0, true, "the C library", "malloc() and thread stacks",
     nullptr, nullptr, mmap_arguments_in_memory},
    {"mmap2", flags_clear, 2, PROT_EXEC, 0, true, "the C library",
     "mmap on 32-bit architectures, the offset counted in pages", "mmap"},
    {"mmap", always, 0, 0, 0, true, "the C library",
     "s390x hands mmap its arguments in memory, where no filter reads them, and has no"
     " mmap2: memory is mapped there unchecked; mprotect keeps its check",
     nullptr, "s390x"},
    {"mprotect", flags_clear, 2, PROT_EXEC, 0, true, "the C library",
     "a thread stack's guard page, malloc() arenas"},
    {"munmap", always, 0, 0, 0, true, "the C library", "free() and thread stacks"},
    {"mremap", always, 0, 0, 0, false, "the C library", "realloc() of large blocks"},
    {"madvise", always, 0, 0, 0, false, "the C library", "free() handing pages back"},
    {"brk", always, 0, 0, 0, true, "the C library", "malloc()"},
    {"getrandom", always, 0, 0, 0, false, "libudev, libwacom/glib", "hash table seeds"},

    // Threads and time.
    {"clone", equal, 0, 0, thread_flags, true, "the C library",
     "pthread_create() for the listener; only a thread's flags (clone3 gets ENOSYS)", nullptr,
     nullptr, clone_stack_first},
    {"clone", equal, 1, 0, thread_flags, true, "the C library",
     "the same where clone takes the new stack first and the flags second", nullptr,
     clone_stack_first},
    {"set_robust_list", always, 0, 0, 0, false, "the C library", "a new thread"},
    {"rseq", always, 0, 0, 0, false, "the C library", "a new thread"},
    {"futex", always, 0, 0, 0, true, "the C library", "locks between the two threads"},
    {"futex_time64", always, 0, 0, 0, false, "the C library",
     "the same on 32-bit architectures where a deadline does not fit 32 bits (real-time"
     " ones from 2038 on; futex otherwise)",
     "futex"},
    {"sched_yield", always, 0, 0, 0, false, "the C library", "waiting on a lock"},
    {"exit", always, 0, 0, 0, true, "the C library", "a thread ending"},
    {"exit_group", always, 0, 0, 0, true, "the backend", "ending"},
    {"restart_syscall", always, 0, 0, 0, false, "the kernel", "a wait interrupted by a signal"},
    {"clock_gettime", always, 0, 0, 0, false, "libinput, the C library",
     "the time, where the vDSO falls back to the kernel"},
    {"gettimeofday", always, 0, 0, 0, false, "the C library", "the same"},
    {"time", always, 0, 0, 0, false, "the C library", "the same"},
    {"clock_gettime64", always, 0, 0, 0, false, "libinput, the C library",
     "clock_gettime on 32-bit architectures (armhf's C library asks for it first)",
     "clock_gettime"},
    {"clock_nanosleep", always, 0, 0, 0, false, "the C library", "usleep() and nanosleep()"},
    {"clock_nanosleep_time64", always, 0, 0, 0, false, "the C library",
     "the same on 32-bit architectures where the time does not fit 32 bits", "clock_nanosleep"},
    {"nanosleep", always, 0, 0, 0, false, "the C library", "nanosleep() in other versions"},
    {"prlimit64", equal, 0, 0, 0, false, "the C library", "getrlimit() of itself (pid 0) only"},

    // Signals: only to itself, as raise() and abort() send them.
    {"rt_sigaction", always, 0, 0, 0, true, "the C library", "abort() and raise()"},
    {"rt_sigprocmask", always, 0, 0, 0, true, "the C library",
     "raise(), abort() and pthread_create() block signals for a moment"},
    {"rt_sigreturn", always, 0, 0, 0, true, "the kernel", "returning from a signal handler"},
    {"getpid", always, 0, 0, 0, true, "the C library", "raise()"},
    {"gettid", always, 0, 0, 0, true, "the C library", "raise()"},
    {"tgkill", self, 0, 0, 0, true, "the backend",
     "SIGPIPE to itself once the reader has gone; abort()"},
    {"kill", self, 0, 0, 0, false, "the C library", "a signal to itself in other versions"},
    {"rt_sigqueueinfo", self, 0, 0, 0, false, "the C library", "sigqueue() to itself"},

    // Refused, but with the error the caller expects.
    {"socket", refused_eperm, 0, 0, 0, false, "libwacom/glib",
     "its device monitor tries a netlink socket for a new tablet and goes on without one"},
};

const allowed_call sanitizer_calls_table[] = {
#ifdef TAPOLUX_SANITIZER_CALLS
    // What the sanitizers' runtimes call inside a contained backend, as a
    // whole session traced in each sanitizer build shows. Only in a build
    // with -Db_sanitize: what ships never has them.
    {"sigaltstack", always, 0, 0, 0, false, "AddressSanitizer",
     "its signal stack for the listener thread (a failed CHECK without it)"},
    {"sched_getaffinity", always, 0, 0, 0, false, "ThreadSanitizer",
     "the number of CPUs, when the listener thread starts"},
#endif
    {nullptr, always, 0, 0, 0, false, nullptr, nullptr},
};

// --- each architecture's encoding of the checked arguments ----------------------

// PowerPC and MIPS give an ioctl request's direction three bits from bit 29
// (none 1, read 2, write 4) and its size 13, and number their terminal
// requests otherwise; MIPS has open flags of its own. The rest encode both
// as the table does.
struct argument_encoding {
  std::uint32_t arch;
  std::uint64_t terminal_get;
  std::uint64_t o_creat;
  std::uint64_t o_trunc;
};
const argument_encoding three_bit_directions[] = {
    {SCMP_ARCH_PPC, 0x402c7413, generic_o_creat, generic_o_trunc},
    {SCMP_ARCH_PPC64, 0x402c7413, generic_o_creat, generic_o_trunc},
    {SCMP_ARCH_PPC64LE, 0x402c7413, generic_o_creat, generic_o_trunc},
    {SCMP_ARCH_MIPS, 0x540d, 0x100, 0x200},
    {SCMP_ARCH_MIPSEL, 0x540d, 0x100, 0x200},
    {SCMP_ARCH_MIPS64, 0x540d, 0x100, 0x200},
    {SCMP_ARCH_MIPSEL64, 0x540d, 0x100, 0x200},
    {SCMP_ARCH_MIPS64N32, 0x540d, 0x100, 0x200},
    {SCMP_ARCH_MIPSEL64N32, 0x540d, 0x100, 0x200},
};

const argument_encoding *other_encoding(std::uint32_t arch) {
  for (const auto &encoding : three_bit_directions) {
    if (encoding.arch == arch) {
      return &encoding;
    }
  }
  return nullptr;
}

// A request in three-bit directions, and a mask of its fields: the
// direction field grows to the three bits, the size field shrinks to 13.
std::uint64_t three_bit_request(std::uint64_t request) {
  const std::uint64_t direction = (request >> 30) & 3;
  const std::uint64_t three_bits =
      direction == 0 ? 1 : ((direction & 2) != 0 ? 2 : 0) | ((direction & 1) != 0 ? 4 : 0);
  return (three_bits << 29) | (((request >> 16) & 0x1fff) << 16) | (request & 0xffff);
}

std::uint64_t three_bit_mask(std::uint64_t mask) {
  return ((mask & 0xc0000000U) != 0 ? 0xe0000000U : 0) | (((mask >> 16) & 0x1fff) << 16) |
         (mask & 0xffff);
}

struct encoded {
  std::uint64_t mask;
  std::uint64_t value;
};

encoded encoded_argument(const allowed_call &entry, std::uint32_t arch) {
  const argument_encoding *other = other_encoding(arch);
  if (other == nullptr) {
    return {entry.mask, entry.value};
  }
  if (std::strcmp(entry.name, "ioctl") == 0 && entry.arg == 1) {
    if (entry.value == terminal_get) {
      return {0, other->terminal_get};
    }
    return {three_bit_mask(entry.mask), three_bit_request(entry.value)};
  }
  if (entry.condition == flags_clear && std::strncmp(entry.name, "open", 4) == 0) {
    const std::uint64_t mask = (entry.mask & ~(generic_o_creat | generic_o_trunc)) |
                               ((entry.mask & generic_o_creat) != 0 ? other->o_creat : 0) |
                               ((entry.mask & generic_o_trunc) != 0 ? other->o_trunc : 0);
    return {mask, entry.value};
  }
  return {entry.mask, entry.value};
}

// Whether `arch` is among the architectures a line lists.
bool lists_architecture(const char *names, std::uint32_t arch) {
  char name[32] = {};
  for (const char *at = names; *at != '\0';) {
    const std::size_t length = std::strcspn(at, " ");
    if (length > 0 && length < sizeof name) {
      std::memcpy(name, at, length);
      name[length] = '\0';
      if (seccomp_arch_resolve_name(name) == arch) {
        return true;
      }
    }
    at += length + std::strspn(at + length, " ");
  }
  return false;
}

bool holds_on(const allowed_call &entry, std::uint32_t arch) {
  return (entry.only_on == nullptr || lists_architecture(entry.only_on, arch)) &&
         (entry.not_on == nullptr || !lists_architecture(entry.not_on, arch));
}

const char *need_of(const allowed_call &entry) {
  return entry.spells != nullptr ? entry.spells : entry.name;
}

// libseccomp's pseudo-numbers of the calls that socketcall multiplexes,
// socket (-101) to sendmmsg (-120): it matches them by sub-call where an
// architecture has no direct call, and adds the direct call where it has one.
bool socket_sub_call(int number) { return number <= __PNR_socket && number >= __PNR_sendmmsg; }

bool multiplexes_socket_calls(std::span<const allowed_call> table, std::uint32_t arch) {
  return std::ranges::any_of(table, [arch](const allowed_call &entry) {
    return entry.condition == sub_calls && std::strcmp(entry.name, "socketcall") == 0 &&
           holds_on(entry, arch) && seccomp_syscall_resolve_name_arch(arch, entry.name) >= 0;
  });
}

// Whether the line's call is one `arch` has: a number of its own, or a socket
// call that the table lets through socketcall there. Any other negative number
// is a name of other architectures only, or none libseccomp knows.
bool exists_on(const allowed_call &entry, std::span<const allowed_call> table, std::uint32_t arch) {
  if (!holds_on(entry, arch)) {
    return false;
  }
  const int number = seccomp_syscall_resolve_name_arch(arch, entry.name);
  if (number >= 0) {
    return true;
  }
  // Through socketcall a call's own arguments lie in memory: libseccomp
  // would match the sub-call alone and drop the line's check, so a checked
  // line does not hold there.
  const bool unchecked = entry.condition == always || entry.condition == refused_eperm;
  return socket_sub_call(number) && unchecked && multiplexes_socket_calls(table, arch);
}

std::uint32_t architecture_token(std::uint32_t arch) {
  return arch == SCMP_ARCH_NATIVE ? seccomp_arch_native() : arch;
}

bool add_allowed(scmp_filter_ctx filter, const allowed_call &entry,
                 std::span<const allowed_call> table, std::uint32_t arch, pid_t self_pid) {
  if (!exists_on(entry, table, arch) || entry.condition == sub_calls) {
    // A call the architecture does not have is refused like every call not
    // listed; unmet_needs() has judged what that means. A multiplexer has no
    // rule of its own: the lines of its sub-calls make them.
    return true;
  }
  // Rules take this machine's numbers, which libseccomp turns into the
  // filter's architecture's by name; a socket call's pseudo-number into the
  // sub-call's match and, where there is one, the direct call's.
  const int number = seccomp_syscall_resolve_name(entry.name);
  if (number == __NR_SCMP_ERROR) {
    return false;
  }
  std::uint32_t action = SCMP_ACT_ALLOW;
  struct scmp_arg_cmp compare = {};
  compare.arg = entry.arg;
  const encoded argument = encoded_argument(entry, arch);
  switch (entry.condition) {
  case always:
  case sub_calls:
    return seccomp_rule_add_array(filter, action, number, 0, nullptr) == 0;
  case refused_eperm:
    action = SCMP_ACT_ERRNO(EPERM);
    return seccomp_rule_add_array(filter, action, number, 0, nullptr) == 0;
  case equal:
    compare.op = SCMP_CMP_EQ;
    compare.datum_a = argument.value;
    break;
  case flags_clear:
    compare.op = SCMP_CMP_MASKED_EQ;
    compare.datum_a = argument.mask;
    compare.datum_b = 0;
    break;
  case masked_equal:
    compare.op = SCMP_CMP_MASKED_EQ;
    compare.datum_a = argument.mask;
    compare.datum_b = argument.value;
    break;
  case self:
    compare.op = SCMP_CMP_EQ;
    compare.datum_a = static_cast<scmp_datum_t>(self_pid);
    break;
  }
  return seccomp_rule_add_array(filter, action, number, 1, &compare) == 0;
}

bool need_met(const char *need, std::span<const allowed_call> table, std::uint32_t arch) {
  return std::ranges::any_of(table, [need, table, arch](const allowed_call &entry) {
    return std::strcmp(need_of(entry), need) == 0 && exists_on(entry, table, arch);
  });
}

}  // namespace

std::span<const filter_entry> allowed_calls() { return allowed_calls_table; }

std::span<const filter_entry> sanitizer_calls() {
  return {sanitizer_calls_table, std::size(sanitizer_calls_table) - 1};
}

std::vector<std::string> unmet_needs(std::uint32_t arch, std::span<const filter_entry> table) {
  arch = architecture_token(arch);
  std::vector<std::string> unmet;
  for (const auto &entry : table) {
    const char *need = need_of(entry);
    if (entry.required && !need_met(need, table, arch) &&
        std::find(unmet.begin(), unmet.end(), need) == unmet.end()) {
      unmet.emplace_back(need);
    }
  }
  return unmet;
}

scmp_filter_ctx build_system_call_filter(std::uint32_t arch, std::span<const filter_entry> table,
                                         pid_t self_pid) {
  arch = architecture_token(arch);
  if (!unmet_needs(arch, table).empty() || !unmet_needs(arch, sanitizer_calls()).empty()) {
    return nullptr;
  }
  scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ERRNO(ENOSYS));
  if (filter == nullptr) {
    return nullptr;
  }
  // A foreign system-call table (32-bit calls from this 64-bit process, say)
  // gets nothing at all. The filter runs on every system call, the record's
  // write included: a binary tree keeps that to a few comparisons.
  bool ok = seccomp_attr_set(filter, SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_ERRNO(ENOSYS)) == 0 &&
            seccomp_attr_set(filter, SCMP_FLTATR_API_SYSRAWRC, 1) == 0 &&
            seccomp_attr_set(filter, SCMP_FLTATR_CTL_OPTIMIZE, 2) == 0;
  // Another architecture's filter, which libseccomp builds as well: the
  // unit tests read each one's program.
  if (arch != seccomp_arch_native()) {
    ok = ok && seccomp_arch_remove(filter, SCMP_ARCH_NATIVE) == 0 &&
         seccomp_arch_add(filter, arch) == 0;
  }
  for (const auto &entry : table) {
    ok = ok && add_allowed(filter, entry, table, arch, self_pid);
  }
  for (const auto &entry : sanitizer_calls()) {
    ok = ok && add_allowed(filter, entry, sanitizer_calls(), arch, self_pid);
  }
  if (!ok) {
    seccomp_release(filter);
    return nullptr;
  }
  return filter;
}

bool install_system_call_filter() {
  scmp_filter_ctx filter = build_system_call_filter(SCMP_ARCH_NATIVE, allowed_calls(), getpid());
  if (filter == nullptr) {
    return false;
  }
  // Every thread, should a library have started one of its own. Only the
  // seccomp() call can do that: where it is missing (before Linux 3.17, or
  // under valgrind, which does not know it) there are no filters to offer.
  const int every_thread = seccomp_attr_set(filter, SCMP_FLTATR_CTL_TSYNC, 1);
  const bool ok = every_thread == -EOPNOTSUPP || (every_thread == 0 && seccomp_load(filter) == 0);
  seccomp_release(filter);
  // Building the filter takes libseccomp a few hundred kilobytes of heap,
  // which free() keeps; the backend runs for hours and never needs them again.
  malloc_trim(0);
  return ok;
}

landlock_rights landlock_rights_for(int abi) {
  landlock_rights rights = {fs_first_abi, 0, 0, sizeof rights.fs};
  if (abi >= 2) {
    rights.fs |= fs_refer;
  }
  if (abi >= 3) {
    rights.fs |= fs_truncate;
  }
  if (abi >= 4) {
    rights.net = net_tcp;
    rights.size += sizeof rights.net;
  }
  if (abi >= 5) {
    rights.fs |= fs_ioctl_dev;
  }
  if (abi >= 6) {
    rights.scoped = scope_all;
    rights.size += sizeof rights.scoped;
  }
  return rights;
}

bool contain_process(gid_t node_group) {
  const bool root = started_as_root();
  drop_bounding_set();
  if (root && !leave_root(node_group)) {
    return false;
  }
  return drop_capabilities() && restrict_file_system() && install_system_call_filter();
}
