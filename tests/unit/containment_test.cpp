// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The Tapolux developers
#include "containment.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/input.h>
#include <seccomp.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <linux/netlink.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <set>
#include <string>
#include <tuple>

namespace {

struct abi_case {
  int abi;
  std::uint64_t fs;
  std::uint64_t net;
  std::uint64_t scoped;
  std::size_t size;
};

// From the kernel's documentation of each Landlock version: 13 file-system
// rights in the first, REFER in the second, TRUNCATE in the third, TCP
// bind and connect in the fourth (with the net field), IOCTL_DEV in the
// fifth, the scopes in the sixth (with the scoped field). Debian 12's 6.1
// kernel has at most the second: handing it a later right would make it
// refuse the whole ruleset, and the backend would end with status 5.
const abi_case abi_cases[] = {
    {1, 0x1fff, 0, 0, 8},      {2, 0x3fff, 0, 0, 8},    {3, 0x7fff, 0, 0, 8},
    {4, 0x7fff, 0x3, 0, 16},   {5, 0xffff, 0x3, 0, 16}, {6, 0xffff, 0x3, 0x3, 24},
    {7, 0xffff, 0x3, 0x3, 24},
};

class LandlockRights : public testing::TestWithParam<abi_case> {};

TEST_P(LandlockRights, only_what_that_kernel_knows) {
  const abi_case expected = GetParam();
  const landlock_rights rights = landlock_rights_for(expected.abi);
  EXPECT_EQ(rights.fs, expected.fs);
  EXPECT_EQ(rights.net, expected.net);
  EXPECT_EQ(rights.scoped, expected.scoped);
  EXPECT_EQ(rights.size, expected.size);
}

INSTANTIATE_TEST_SUITE_P(Abi, LandlockRights, testing::ValuesIn(abi_cases),
                         [](const testing::TestParamInfo<abi_case> &info) {
                           return "abi_" + std::to_string(info.param.abi);
                         });

// The layout of the structure and the rights as this machine's kernel reads
// them: it takes the ruleset of every version up to its own.
TEST(LandlockRights, this_kernel_takes_the_ruleset_of_every_version_it_knows) {
  const long abi = syscall(SYS_landlock_create_ruleset, nullptr, 0, 1U);
  if (abi < 1) {
    const char *no_skip = std::getenv("TAPOLUX_NO_SKIP");
    if (no_skip != nullptr && std::strcmp(no_skip, "1") == 0) {
      FAIL() << "this kernel has no Landlock (" << std::strerror(errno) << ")";
    }
    GTEST_SKIP() << "this kernel has no Landlock";
  }
  for (int version = 1; version <= abi && version <= 7; ++version) {
    const landlock_rights rights = landlock_rights_for(version);
    const std::uint64_t attr[] = {rights.fs, rights.net, rights.scoped};
    const long ruleset = syscall(SYS_landlock_create_ruleset, attr, rights.size, 0);
    EXPECT_GE(ruleset, 0) << "version " << version << ": " << std::strerror(errno);
    if (ruleset >= 0) {
      close(static_cast<int>(ruleset));
    }
  }
}

// --- the system-call filter ------------------------------------------------------

// Names that only 32-bit architectures have; every other name in the table
// must be one of x86_64's (libseccomp gives a negative pseudo-number for a
// name of other architectures only), or it is a typing error that would
// leave a call the backend needs refused.
const std::set<std::string> other_architectures_only = {"fstatat64",
                                                        "fstat64",
                                                        "fcntl64",
                                                        "mmap2",
                                                        "_llseek",
                                                        "socketcall",
                                                        "ppoll_time64",
                                                        "timerfd_settime64",
                                                        "futex_time64",
                                                        "clock_gettime64",
                                                        "clock_nanosleep_time64",
                                                        "recv",
                                                        "fstatfs64"};

TEST(SystemCallFilter, every_name_is_a_call_of_x86_64) {
  for (const auto &entry : allowed_calls()) {
    if (other_architectures_only.count(entry.name) == 0) {
      EXPECT_GE(seccomp_syscall_resolve_name_arch(SCMP_ARCH_X86_64, entry.name), 0) << entry.name;
    }
  }
}

// Each required need by at least one of its lines, on the architecture the
// tests run on.
TEST(SystemCallFilter, every_required_need_is_met_here) {
  for (const auto &need : unmet_needs(SCMP_ARCH_NATIVE, allowed_calls())) {
    ADD_FAILURE() << need;
  }
}

TEST(SystemCallFilter, no_line_twice_and_each_with_its_reason) {
  std::set<std::tuple<std::string, int, unsigned, std::uint64_t, std::uint64_t>> seen;
  for (const auto &entry : allowed_calls()) {
    EXPECT_TRUE(seen.emplace(entry.name, static_cast<int>(entry.condition), entry.arg, entry.mask,
                             entry.value)
                    .second)
        << entry.name;
    EXPECT_GT(std::strlen(entry.who), 0U) << entry.name;
    EXPECT_GT(std::strlen(entry.reason), 0U) << entry.name;
  }
}

// A build without sanitizers ships the table alone.
TEST(SystemCallFilter, sanitizer_calls_only_in_a_sanitizer_build) {
#ifdef TAPOLUX_SANITIZER_CALLS
  EXPECT_FALSE(sanitizer_calls().empty());
#else
  EXPECT_TRUE(sanitizer_calls().empty());
#endif
}

// What a call returned inside the filter: 0 for success, else its errno.
struct probe {
  const char *what;
  long (*call)();
  int expected;  // 0, or the errno: ENOSYS (refused) or the kernel's own answer
};

int null_fd() { return open("/dev/null", O_RDONLY | O_CLOEXEC); }

// The call the C library maps memory with: mmap2 where the architecture has
// it (32-bit ARM has nothing else; i386's mmap takes its arguments in memory).
#ifdef SYS_mmap2
constexpr long map_memory = SYS_mmap2;
#else
constexpr long map_memory = SYS_mmap;
#endif

long ioctl_on_null(unsigned long request) {
  std::array<char, 256> buffer{};
  return syscall(SYS_ioctl, null_fd(), request, buffer.data());
}

// /dev/null answers every request with ENOTTY: that answer shows the request
// got past the filter, ENOSYS that the filter refused it.
const probe probes[] = {
    {"EVIOCGNAME of 16 bytes", [] { return ioctl_on_null(EVIOCGNAME(16)); }, ENOTTY},
    {"EVIOCGNAME of 256 bytes", [] { return ioctl_on_null(EVIOCGNAME(256)); }, ENOTTY},
    {"EVIOCGBIT of keys", [] { return ioctl_on_null(EVIOCGBIT(EV_KEY, KEY_MAX / 8 + 1)); }, ENOTTY},
    {"EVIOCGMTSLOTS", [] { return ioctl_on_null(EVIOCGMTSLOTS(64)); }, ENOTTY},
    {"EVIOCGABS", [] { return ioctl_on_null(EVIOCGABS(ABS_X)); }, ENOTTY},
    {"EVIOCSCLOCKID", [] { return ioctl_on_null(EVIOCSCLOCKID); }, ENOTTY},
    {"TCGETS", [] { return ioctl_on_null(TCGETS); }, ENOTTY},
    {"EVIOCSABS of 24 bytes", [] { return ioctl_on_null(EVIOCSABS(ABS_X)); }, ENOSYS},
    {"EVIOCSABS of 32 bytes", [] { return ioctl_on_null(_IOC(_IOC_WRITE, 'E', 0xc0 + ABS_X, 32)); },
     ENOSYS},
    {"EVIOCSABS of 8 bytes", [] { return ioctl_on_null(_IOC(_IOC_WRITE, 'E', 0xc0 + ABS_Y, 8)); },
     ENOSYS},
    {"EVIOCGRAB", [] { return ioctl_on_null(EVIOCGRAB); }, ENOSYS},
    {"EVIOCSMASK", [] { return ioctl_on_null(EVIOCSMASK); }, ENOSYS},
    {"a read and write request of type E",
     [] { return ioctl_on_null(_IOC(_IOC_READ | _IOC_WRITE, 'E', 0x02, 8)); }, ENOSYS},
    {"TIOCSTI", [] { return ioctl_on_null(TIOCSTI); }, ENOSYS},
    {"TCSETS", [] { return ioctl_on_null(TCSETS); }, ENOSYS},
    {"open for reading", [] { return static_cast<long>(null_fd() < 0); }, 0},
    {"open for writing", [] { return syscall(SYS_openat, AT_FDCWD, "/dev/null", O_WRONLY); },
     ENOSYS},
    {"open to create", [] { return syscall(SYS_openat, AT_FDCWD, "/nonexistent", O_CREAT, 0600); },
     ENOSYS},
    {"open a temporary file",
     [] { return syscall(SYS_openat, AT_FDCWD, "/tmp", O_TMPFILE | O_RDWR, 0600); }, ENOSYS},
    {"fcntl F_GETFL", [] { return syscall(SYS_fcntl, null_fd(), F_GETFL) < 0 ? -1L : 0L; }, 0},
    {"fcntl F_SETOWN", [] { return syscall(SYS_fcntl, null_fd(), F_SETOWN, getppid()); }, ENOSYS},
    {"fcntl F_SETSIG", [] { return syscall(SYS_fcntl, null_fd(), F_SETSIG, SIGTERM); }, ENOSYS},
    {"kill itself with 0", [] { return syscall(SYS_kill, getpid(), 0); }, 0},
    {"kill its parent with 0", [] { return syscall(SYS_kill, getppid(), 0); }, ENOSYS},
    {"kill its process group", [] { return syscall(SYS_kill, 0, 0); }, ENOSYS},
    {"prlimit64 of itself",
     [] {
       struct rlimit limit {};
       return syscall(SYS_prlimit64, 0, RLIMIT_NOFILE, nullptr, &limit);
     },
     0},
    {"prlimit64 of its parent",
     [] {
       struct rlimit limit {};
       return syscall(SYS_prlimit64, getppid(), RLIMIT_NOFILE, nullptr, &limit);
     },
     ENOSYS},
    {"executable memory",
     [] {
       return reinterpret_cast<long>(syscall(map_memory, nullptr, 4096, PROT_READ | PROT_EXEC,
                                             MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)) < 0
                  ? -1L
                  : 0L;
     },
     ENOSYS},
    {"a process", [] { return syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0); }, ENOSYS},
    {"socket", [] { return syscall(SYS_socket, AF_UNIX, SOCK_STREAM, 0); }, EPERM},
    {"memfd_create", [] { return syscall(SYS_memfd_create, "x", 0); }, ENOSYS},
    {"msgget", [] { return syscall(SYS_msgget, 0, 01000 | 0600); }, ENOSYS},
    // Number 469 (file_setattr), past what Debian 12's libseccomp can name.
    {"a call newer than libseccomp", [] { return syscall(469, -1, nullptr, nullptr, 0, 0); },
     ENOSYS},
};

// The filter installed in a child, which runs every probe and hands back
// what each returned: the test process itself stays free.
void expect_outcomes(bool session_watched, const probe *first, const probe *last) {
  int results[2];
  ASSERT_EQ(pipe(results), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(results[0]);
    if (!install_system_call_filter(session_watched)) {
      _exit(2);
    }
    for (const probe *each = first; each != last; ++each) {
      const int outcome = each->call() < 0 ? errno : 0;
      if (write(results[1], &outcome, sizeof outcome) != sizeof outcome) {
        _exit(3);
      }
    }
    _exit(0);
  }
  close(results[1]);
  for (const probe *each = first; each != last; ++each) {
    int outcome = -1;
    ASSERT_EQ(read(results[0], &outcome, sizeof outcome), static_cast<ssize_t>(sizeof outcome))
        << "nothing for " << each->what;
    EXPECT_EQ(outcome, each->expected) << each->what << ": " << std::strerror(outcome);
  }
  close(results[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(SystemCallFilter, allows_what_it_lists_and_nothing_else) {
  expect_outcomes(false, std::begin(probes), std::end(probes));
}

long uevent_socket() {
  return syscall(SYS_socket, AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
}

// What a backend without a session is refused, and one that watches a
// session may do only on the socket a device monitor holds.
const probe without_session[] = {
    {"a uevent socket", uevent_socket, EPERM},
    {"getsockname", [] { return syscall(SYS_getsockname, -1, nullptr, nullptr); }, ENOSYS},
    {"setsockopt SO_PASSCRED", [] { return syscall(SYS_setsockopt, -1, SOL_SOCKET, SO_PASSCRED); },
     ENOSYS},
};
// Where the socket calls go through socketcall, only the session's
// unchecked line holds: getsockname, which can name only a socket the
// backend could not make.
const probe with_session_through_socketcall[] = {
    {"a uevent socket", uevent_socket, EPERM},
    {"getsockname", [] { return syscall(SYS_getsockname, -1, nullptr, nullptr); }, EBADF},
    {"setsockopt SO_PASSCRED", [] { return syscall(SYS_setsockopt, -1, SOL_SOCKET, SO_PASSCRED); },
     ENOSYS},
};
const probe with_session[] = {
    {"a uevent socket", uevent_socket, 0},
    {"a netlink socket of another protocol",
     [] { return syscall(SYS_socket, AF_NETLINK, SOCK_RAW, NETLINK_ROUTE); }, EPERM},
    {"a Unix socket", [] { return syscall(SYS_socket, AF_UNIX, SOCK_STREAM, 0); }, EPERM},
    {"an IP socket", [] { return syscall(SYS_socket, AF_INET, SOCK_STREAM, 0); }, EPERM},
    {"a packet socket", [] { return syscall(SYS_socket, AF_PACKET, SOCK_RAW, 0); }, EPERM},
    {"a netlink address",
     [] {
       struct sockaddr_nl address = {};
       address.nl_family = AF_NETLINK;
       address.nl_groups = 2;
       return syscall(SYS_bind, uevent_socket(), &address, sizeof address);
     },
     0},
    {"an address of another size",
     [] {
       struct sockaddr_storage address = {};
       return syscall(SYS_bind, uevent_socket(), &address, sizeof address);
     },
     ENOSYS},
    {"getsockname",
     [] {
       struct sockaddr_nl address = {};
       socklen_t size = sizeof address;
       return syscall(SYS_getsockname, uevent_socket(), &address, &size);
     },
     0},
    {"SO_PASSCRED",
     [] {
       const int on = 1;
       return syscall(SYS_setsockopt, uevent_socket(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
     },
     0},
    {"SO_RCVBUFFORCE",
     [] {
       const int size = 1 << 20;
       return syscall(SYS_setsockopt, uevent_socket(), SOL_SOCKET, SO_RCVBUFFORCE, &size,
                      sizeof size);
     },
     ENOSYS},
    {"sendto", [] { return syscall(SYS_sendto, uevent_socket(), "x", 1, 0, nullptr, 0); }, ENOSYS},
};

TEST(SystemCallFilter, the_session_calls_only_where_a_session_is_watched) {
  expect_outcomes(false, std::begin(without_session), std::end(without_session));
  if (seccomp_syscall_resolve_name("socket") < 0) {
    // The socket calls go through socketcall here, whose arguments lie in
    // memory out of a filter's reach: the session's checked lines do not
    // hold, and a backend following its session is refused the monitor's
    // socket like every other.
    expect_outcomes(true, std::begin(with_session_through_socketcall),
                    std::end(with_session_through_socketcall));
  } else {
    expect_outcomes(true, std::begin(with_session), std::end(with_session));
  }
  expect_outcomes(true, std::begin(probes) + 1, std::end(probes));  // the rest stays as it is
}

TEST(SystemCallFilter, session_calls_each_with_its_reason) {
  for (const auto &entry : session_calls()) {
    EXPECT_GE(seccomp_syscall_resolve_name_arch(SCMP_ARCH_X86_64, entry.name), 0) << entry.name;
    EXPECT_GT(std::strlen(entry.who), 0U) << entry.name;
    EXPECT_GT(std::strlen(entry.reason), 0U) << entry.name;
  }
}

}  // namespace
