// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The Tapolux developers
//
// The system-call filter of every architecture Debian's libseccomp knows,
// built from the one table as the backend builds its own, and run here over
// struct seccomp_data by a small classic-BPF interpreter: every call of that
// architecture's recorded session must pass, every escape the attempts
// module tries must not. A required need that an architecture cannot meet
// fails here, in the package's build, rather than as status 5 on a user's
// machine.
//
// The sessions of x86_64, i386, aarch64 and arm are traced
// (tests/unit/data/session-calls/, emulation/trace.py says how); an
// architecture without a trace takes a traced one's calls, each turned into
// the calls that spell the same need there, with the argument in that
// architecture's encoding.
#include "containment.h"

#include <gtest/gtest.h>
#include <linux/filter.h>
#include <seccomp.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr pid_t self_pid = 4242;
constexpr std::uint64_t other_pid = 4243;

struct abi {
  const char *name;          // the session file's and the test's name
  const char *seccomp_name;  // libseccomp's
  bool traced;               // whether it has a session file of its own
  // The traced sessions whose calls it also makes, each turned into its
  // own spelling: all it has where it has no trace, and the calls a short
  // trace did not see (devices, hot-plug) where it has one.
  const char *derived_from;
  bool big_endian;
  bool three_bit_requests;  // PowerPC's and MIPS's ioctl encoding
  bool mips_open_flags;
};

const abi abis[] = {
    {"x86_64", "x86_64", true, "", false, false, false},
    {"i386", "x86", true, "x86_64", false, false, false},
    {"aarch64", "aarch64", true, "x86_64", false, false, false},
    {"arm", "arm", true, "i386 x86_64", false, false, false},
    {"x32", "x32", false, "x86_64", false, false, false},
    {"ppc64le", "ppc64le", false, "x86_64", false, true, false},
    {"s390x", "s390x", false, "x86_64", true, false, false},
    {"mipsel", "mipsel", false, "i386 x86_64", false, true, true},
    {"mips64el", "mipsel64", false, "x86_64", false, true, true},
    {"riscv64", "riscv64", false, "x86_64", false, false, false},
};

// How a failing case names its architecture.
void PrintTo(const abi &each, std::ostream *out) { *out << each.name; }

std::uint32_t token_of(const abi &each) { return seccomp_arch_resolve_name(each.seccomp_name); }

// --- the filter's program, and running it ------------------------------------------

// libseccomp writes the program in the architecture's byte order, as that
// kernel loads it.
std::vector<sock_filter> exported_program(scmp_filter_ctx filter, bool big_endian) {
  const bool swapped = big_endian != (std::endian::native == std::endian::big);
  std::vector<sock_filter> program;
  FILE *file = std::tmpfile();
  if (file == nullptr || seccomp_export_bpf(filter, fileno(file)) != 0) {
    return program;
  }
  std::rewind(file);
  sock_filter instruction{};
  while (std::fread(&instruction, sizeof instruction, 1, file) == 1) {
    if (swapped) {
      instruction.code = __builtin_bswap16(instruction.code);
      instruction.k = __builtin_bswap32(instruction.k);
    }
    program.push_back(instruction);
  }
  std::fclose(file);
  return program;
}

struct call {
  int number;
  std::uint64_t args[6];
};

// struct seccomp_data's 32-bit words as the kernel lays them out for the
// architecture: nr, arch, instruction pointer, then each argument in the
// architecture's byte order.
std::uint32_t word_at(std::uint32_t offset, const call &made, std::uint32_t arch, bool big_endian) {
  if (offset == 0) {
    return static_cast<std::uint32_t>(made.number);
  }
  if (offset == 4) {
    // x32 calls come in as x86_64's, told apart by a bit of the number.
    return arch == SCMP_ARCH_X32 ? SCMP_ARCH_X86_64 : arch;
  }
  if (offset < 16 || offset >= 64) {
    return 0;
  }
  const std::uint64_t value = made.args[(offset - 16) / 8];
  const bool low = ((offset % 8) == 0) != big_endian;
  return static_cast<std::uint32_t>(low ? value : value >> 32);
}

// The filter's answer, as the kernel's classic-BPF interpreter gives it;
// 0xffffffff for a program it would not have loaded.
constexpr std::uint32_t bad_program = 0xffffffffU;

std::uint32_t run(const std::vector<sock_filter> &program, const call &made, std::uint32_t arch,
                  bool big_endian) {
  std::uint32_t a = 0;
  std::uint32_t x = 0;
  std::uint32_t memory[BPF_MEMWORDS] = {};
  for (std::size_t pc = 0; pc < program.size(); ++pc) {
    const sock_filter &at = program[pc];
    const std::uint32_t operand = BPF_SRC(at.code) == BPF_X ? x : at.k;
    switch (BPF_CLASS(at.code)) {
    case BPF_LD:
      if (at.code == (BPF_LD | BPF_W | BPF_ABS)) {
        a = word_at(at.k, made, arch, big_endian);
      } else if (at.code == (BPF_LD | BPF_IMM)) {
        a = at.k;
      } else if (at.code == (BPF_LD | BPF_MEM) && at.k < BPF_MEMWORDS) {
        a = memory[at.k];
      } else {
        return bad_program;
      }
      break;
    case BPF_LDX:
      if (at.code == (BPF_LDX | BPF_IMM)) {
        x = at.k;
      } else if (at.code == (BPF_LDX | BPF_MEM) && at.k < BPF_MEMWORDS) {
        x = memory[at.k];
      } else {
        return bad_program;
      }
      break;
    case BPF_ST:
    case BPF_STX:
      if (at.k >= BPF_MEMWORDS) {
        return bad_program;
      }
      memory[at.k] = BPF_CLASS(at.code) == BPF_ST ? a : x;
      break;
    case BPF_ALU:
      switch (BPF_OP(at.code)) {
      case BPF_AND:
        a &= operand;
        break;
      case BPF_OR:
        a |= operand;
        break;
      case BPF_ADD:
        a += operand;
        break;
      case BPF_SUB:
        a -= operand;
        break;
      case BPF_RSH:
        a = operand < 32 ? a >> operand : 0;
        break;
      case BPF_LSH:
        a = operand < 32 ? a << operand : 0;
        break;
      default:
        return bad_program;
      }
      break;
    case BPF_JMP: {
      bool taken = false;
      switch (BPF_OP(at.code)) {
      case BPF_JA:
        pc += at.k;
        continue;
      case BPF_JEQ:
        taken = a == operand;
        break;
      case BPF_JGT:
        taken = a > operand;
        break;
      case BPF_JGE:
        taken = a >= operand;
        break;
      case BPF_JSET:
        taken = (a & operand) != 0;
        break;
      default:
        return bad_program;
      }
      pc += taken ? at.jt : at.jf;
      break;
    }
    case BPF_RET:
      return BPF_RVAL(at.code) == BPF_A ? a : at.k;
    case BPF_MISC:
      if (BPF_MISCOP(at.code) == BPF_TAX) {
        x = a;
      } else {
        a = x;
      }
      break;
    default:
      return bad_program;
    }
  }
  return bad_program;
}

constexpr std::uint32_t allowed = SCMP_ACT_ALLOW;

// --- the calls, by name and by the arguments the filter checks --------------------

struct named_call {
  std::string name;  // as the architecture names it ("socketcall" for a sub-call)
  std::map<unsigned, std::uint64_t> args;
};

std::string shown(const named_call &each) {
  std::string text = each.name;
  for (const auto &[index, value] : each.args) {
    char part[40];
    std::snprintf(part, sizeof part, " %u=%#llx", index, static_cast<unsigned long long>(value));
    text += part;
  }
  return text;
}

// One line of a session-calls file: "name [index=value ...]", value a
// number or "self"; an empty name for comments and blank lines.
named_call parsed_line(const std::string &line) {
  named_call each;
  std::istringstream words(line.substr(0, line.find('#')));
  if (!(words >> each.name)) {
    return each;
  }
  std::string word;
  while (words >> word) {
    const auto equals = word.find('=');
    const bool numbered =
        equals != std::string::npos && equals > 0 && word.find_first_not_of("0123456789") == equals;
    const unsigned index = numbered ? std::stoul(word.substr(0, equals)) : 6;
    if (index >= 6) {
      ADD_FAILURE() << "not an argument of a call: " << line;
      continue;
    }
    const std::string value = word.substr(equals + 1);
    each.args[index] = value == "self" ? self_pid : std::stoull(value, nullptr, 0);
  }
  return each;
}

std::string session_file(const char *name) {
  return std::string(SESSION_CALLS_DIR) + "/" + name + ".txt";
}

std::vector<named_call> recorded_session(const char *name) {
  std::vector<named_call> session;
  std::ifstream file(session_file(name));
  std::string line;
  while (std::getline(file, line)) {
    named_call each = parsed_line(line);
    if (!each.name.empty()) {
      session.push_back(each);
    }
  }
  return session;
}

// The sub-calls of socketcall (linux/net.h), by number.
const char *const socket_sub_calls[] = {
    nullptr,       "socket",     "bind",    "connect", "listen",  "accept",   "getsockname",
    "getpeername", "socketpair", "send",    "recv",    "sendto",  "recvfrom", "shutdown",
    "setsockopt",  "getsockopt", "sendmsg", "recvmsg", "accept4", "recvmmsg", "sendmmsg",
};

int sub_call_of(const std::string &name) {
  for (int number = 1; number < static_cast<int>(std::size(socket_sub_calls)); ++number) {
    if (name == socket_sub_calls[number]) {
      return number;
    }
  }
  return 0;
}

// An architecture's call as a running program makes it. A socket call that
// libseccomp knows there only by a pseudo-number is made through socketcall.
std::vector<call> as_made(const named_call &each, std::uint32_t arch) {
  std::vector<call> made;
  const int number = seccomp_syscall_resolve_name_arch(arch, each.name.c_str());
  call one{number, {}};
  for (const auto &[index, value] : each.args) {
    one.args[index] = value;
  }
  if (number >= 0) {
    made.push_back(one);
  } else if (const int sub_call = sub_call_of(each.name);
             sub_call != 0 && seccomp_syscall_resolve_name_arch(arch, "socketcall") >= 0) {
    made.push_back({seccomp_syscall_resolve_name_arch(arch, "socketcall"),
                    {static_cast<std::uint64_t>(sub_call)}});
  }
  return made;
}

// --- an architecture's encoding, for sessions and escapes written generically ------

// Open flags of x86 (and most others) that MIPS numbers otherwise.
const std::pair<std::uint64_t, std::uint64_t> mips_open_flags[] = {
    {01, 01},
    {02, 02},
    {0100, 0x100},
    {0200, 0x400},
    {0400, 0x800},
    {01000, 0x200},
    {02000, 0x8},
    {04000, 0x80},
    {040000, 0x8000},
    {0100000, 0x2000},
    {0200000, 0x10000},
    {0400000, 0x20000},
    {01000000, 0x40000},
    {02000000, 0x80000},
    {010000000, 010000000},
    {020000000, 020000000},
};

std::uint64_t open_flags_on(const abi &each, std::uint64_t flags) {
  if (!each.mips_open_flags) {
    return flags;
  }
  std::uint64_t mips = 0;
  for (const auto &[generic, own] : mips_open_flags) {
    if ((flags & generic) != 0) {
      mips |= own;
    }
  }
  return mips;
}

// PowerPC and MIPS: direction in bits 31-29 (none 1, read 2, write 4), size in 28-16.
std::uint64_t request_on(const abi &each, std::uint64_t request) {
  if (!each.three_bit_requests) {
    return request;
  }
  if (request == 0x5401) {  // TCGETS
    return std::strcmp(each.seccomp_name, "ppc64le") == 0 ? 0x402c7413 : 0x540d;
  }
  const std::uint64_t direction = (request >> 30) & 3;
  const std::uint64_t own =
      direction == 0 ? 1 : ((direction & 2) != 0 ? 2 : 0) | ((direction & 1) != 0 ? 4 : 0);
  return (own << 29) | (((request >> 16) & 0x1fff) << 16) | (request & 0xffff);
}

std::uint64_t argument_on(const abi &each, const std::string &name, std::uint64_t value) {
  if (name == "ioctl") {
    return request_on(each, value);
  }
  if (name == "open" || name == "openat") {
    return open_flags_on(each, value);
  }
  return value;
}

// --- sessions of architectures without a trace -------------------------------------

bool lists(const char *names, const char *name) {
  std::istringstream words(names);
  std::string word;
  while (words >> word) {
    if (seccomp_arch_resolve_name(word.c_str()) == seccomp_arch_resolve_name(name)) {
      return true;
    }
  }
  return false;
}

bool holds_on(const filter_entry &entry, const abi &each) {
  return (entry.only_on == nullptr || lists(entry.only_on, each.seccomp_name)) &&
         (entry.not_on == nullptr || !lists(entry.not_on, each.seccomp_name));
}

const char *need_of(const filter_entry &entry) {
  return entry.spells != nullptr ? entry.spells : entry.name;
}

// A traced call as the other architecture makes it: every call the table
// spells its need with there, the checked argument in that architecture's
// place and encoding. A call the table has no line for stays as it is.
std::vector<named_call> derived_calls(named_call traced_call, const abi &each) {
  if (traced_call.name == "socketcall") {
    traced_call.name = socket_sub_calls[traced_call.args[0]];
    traced_call.args.clear();
  }
  const char *need = nullptr;
  for (const auto &entry : allowed_calls()) {
    if (traced_call.name == entry.name) {
      need = need_of(entry);
    }
  }
  if (need == nullptr) {
    return {traced_call};
  }
  const std::uint64_t value = traced_call.args.empty() ? 0 : traced_call.args.begin()->second;
  std::set<std::string> seen;
  std::vector<named_call> derived;
  for (const auto &entry : allowed_calls()) {
    const int number = seccomp_syscall_resolve_name_arch(token_of(each), entry.name);
    const bool multiplexed = sub_call_of(entry.name) != 0 &&
                             seccomp_syscall_resolve_name_arch(token_of(each), "socketcall") >= 0;
    if (std::strcmp(need_of(entry), need) != 0 || !holds_on(entry, each) ||
        (number < 0 && !multiplexed)) {
      continue;
    }
    named_call one{entry.name, {}};
    if (!traced_call.args.empty()) {
      one.args[entry.arg] = argument_on(each, entry.name, value);
    }
    if (seen.insert(shown(one)).second) {
      derived.push_back(one);
    }
  }
  return derived;
}

std::vector<named_call> session_of(const abi &each) {
  std::vector<named_call> session;
  if (each.traced) {
    session = recorded_session(each.name);
  }
  std::istringstream sources(each.derived_from);
  std::string source;
  while (sources >> source) {
    for (const auto &traced_call : recorded_session(source.c_str())) {
      for (const auto &derived : derived_calls(traced_call, each)) {
        session.push_back(derived);
      }
    }
  }
  return session;
}

// --- escapes: what the attempts module tries, by the calls it makes ---------------

struct escape {
  const char *name;
  int arg;  // -1: no argument matters
  std::uint64_t value;
  const char *what;
};

constexpr std::uint64_t o_wronly = 01;
constexpr std::uint64_t o_rdwr = 02;
constexpr std::uint64_t o_creat = 0100;
constexpr std::uint64_t o_excl = 0200;
constexpr std::uint64_t o_append = 02000;
constexpr std::uint64_t o_tmpfile = 020200000;
constexpr std::uint64_t prot_read_exec = 05;
constexpr std::uint64_t sigchld = 17;

const escape escapes[] = {
    {"openat", 2, o_wronly | o_append, "append to a file"},
    {"openat", 2, o_wronly | o_creat | o_excl, "create a file"},
    {"openat", 2, o_rdwr, "reopen a device for writing"},
    {"openat", 2, o_tmpfile | o_rdwr, "a temporary file"},
    {"open", 1, o_rdwr, "reopen a device for writing"},
    {"open", 1, o_wronly | o_creat, "create a file"},
    {"truncate", -1, 0, "truncate a file"},
    {"ftruncate", -1, 0, "truncate a file"},
    {"rename", -1, 0, "rename a file"},
    {"renameat", -1, 0, "rename a file"},
    {"renameat2", -1, 0, "rename a file"},
    {"unlink", -1, 0, "remove a file"},
    {"unlinkat", -1, 0, "remove a file"},
    {"mkdir", -1, 0, "make a folder"},
    {"mkdirat", -1, 0, "make a folder"},
    {"link", -1, 0, "link a file"},
    {"linkat", -1, 0, "link a file"},
    {"socket", 0, 2, "an inet socket"},
    {"socket", 0, 1, "a Unix socket"},
    {"bind", -1, 0, "bind a socket"},
    {"listen", -1, 0, "listen on a socket"},
    {"sendto", -1, 0, "send on a socket"},
    {"sendmsg", -1, 0, "send on a socket"},
    {"ptrace", -1, 0, "ptrace"},
    {"process_vm_readv", -1, 0, "read another process's memory"},
    {"kill", 0, other_pid, "kill another process"},
    {"kill", 0, 0, "kill its process group"},
    {"tgkill", 0, other_pid, "tgkill another process"},
    {"rt_sigqueueinfo", 0, other_pid, "queue a signal to another process"},
    {"setpriority", -1, 0, "reprioritise another process"},
    {"mount", -1, 0, "mount"},
    {"unshare", -1, 0, "a new namespace"},
    {"finit_module", -1, 0, "load a module"},
    {"bpf", -1, 0, "bpf"},
    {"keyctl", -1, 0, "keyctl"},
    {"io_uring_setup", -1, 0, "io_uring"},
    {"perf_event_open", -1, 0, "perf events"},
    {"setuid", -1, 0, "become root"},
    {"setuid32", -1, 0, "become root"},
    {"setgid", -1, 0, "root's group"},
    {"setgid32", -1, 0, "root's group"},
    {"ioctl", 1, 0x40044590, "grab a device (EVIOCGRAB)"},
    {"ioctl", 1, 0x401845c0, "set a device's axis (EVIOCSABS)"},
    {"ioctl", 1, 0x5412, "type into a terminal (TIOCSTI)"},
    {"ioctl", 1, 0x5402, "terminal echo off (TCSETS)"},
    {"ioctl", 1, 0x5414, "terminal size (TIOCSWINSZ)"},
    {"ioctl", 1, 0x540e, "take a terminal (TIOCSCTTY)"},
    {"ioctl", 1, 0x5422, "leave a terminal (TIOCNOTTY)"},
    {"msgget", -1, 0, "a System V queue"},
    {"semget", -1, 0, "a System V semaphore"},
    {"shmget", -1, 0, "System V memory"},
    {"ipc", -1, 0, "System V IPC through ipc"},
    {"mq_open", -1, 0, "a POSIX queue"},
    {"fchmodat", -1, 0, "chmod an owned file"},
    {"setxattr", -1, 0, "set an attribute"},
    {"removexattr", -1, 0, "remove an attribute"},
    {"prlimit64", 0, other_pid, "limit another process"},
    {"sched_setaffinity", -1, 0, "pin another process"},
    {"fcntl", 1, 8, "signal by I/O (F_SETOWN)"},
    {"fcntl64", 1, 8, "signal by I/O (F_SETOWN)"},
    {"fcntl", 1, 10, "signal by I/O (F_SETSIG)"},
    {"inotify_init1", -1, 0, "watch a folder"},
    {"fanotify_init", -1, 0, "watch a file system"},
    {"memfd_create", -1, 0, "a memory file"},
    {"mmap", 2, prot_read_exec, "executable memory"},
    {"mmap2", 2, prot_read_exec, "executable memory"},
    {"mprotect", 2, prot_read_exec, "memory made executable"},
    {"execve", -1, 0, "exec"},
    {"execveat", -1, 0, "exec"},
    {"clone", 0, sigchld, "a process"},
    {"fork", -1, 0, "a process"},
    {"vfork", -1, 0, "a process"},
};

// The one escape the filter cannot refuse there: s390x's mmap, whose
// arguments lie in memory (the table's line says why it is allowed).
bool unrefusable(const abi &each, const escape &tried) {
  return std::strcmp(each.seccomp_name, "s390x") == 0 && std::strcmp(tried.name, "mmap") == 0;
}

std::vector<call> escape_calls(const escape &tried, const abi &each) {
  named_call one{tried.name, {}};
  if (tried.arg >= 0) {
    unsigned index = static_cast<unsigned>(tried.arg);
    if (one.name == "clone" && lists("s390 s390x", each.seccomp_name)) {
      index = 1;  // where clone takes the stack first
    }
    one.args[index] = argument_on(each, one.name, tried.value);
  }
  std::vector<call> made = as_made(one, token_of(each));
  // Both ways where the architecture has both: the direct call and socketcall's.
  if (const int sub_call = sub_call_of(one.name);
      sub_call != 0 && !made.empty() && made.front().number >= 0) {
    const int multiplexer = seccomp_syscall_resolve_name_arch(token_of(each), "socketcall");
    if (multiplexer >= 0) {
      made.push_back({multiplexer, {static_cast<std::uint64_t>(sub_call)}});
    }
  }
  return made;
}

// --- the cases ---------------------------------------------------------------------

class FilterOnEachArchitecture : public testing::TestWithParam<abi> {};

TEST_P(FilterOnEachArchitecture, every_need_is_met) {
  const abi &each = GetParam();
  ASSERT_NE(token_of(each), 0U) << "libseccomp does not know " << each.seccomp_name;
  for (const auto &need : unmet_needs(token_of(each), allowed_calls())) {
    ADD_FAILURE() << each.name << " has no call for the need " << need;
  }
}

TEST_P(FilterOnEachArchitecture, the_session_passes_and_no_escape_does) {
  const abi &each = GetParam();
  const std::uint32_t arch = token_of(each);
  const bool derived = *each.derived_from != '\0';
  std::printf("%s: %s%s%s%s\n", each.name, each.traced ? "its traced session" : "no trace",
              derived ? "; the sessions of " : "", each.derived_from,
              derived ? " as it spells their calls" : "");
  scmp_filter_ctx filter = build_system_call_filter(arch, allowed_calls(), self_pid);
  ASSERT_NE(filter, nullptr) << each.name;
  const std::vector<sock_filter> program = exported_program(filter, each.big_endian);
  seccomp_release(filter);
  ASSERT_FALSE(program.empty());

  const std::vector<named_call> session = session_of(each);
  ASSERT_GT(session.size(), 10U) << "no session for " << each.name;
  for (const auto &needed : session) {
    const std::vector<call> made = as_made(needed, arch);
    EXPECT_FALSE(made.empty()) << each.name << " has no call " << needed.name;
    for (const auto &one : made) {
      EXPECT_EQ(run(program, one, arch, each.big_endian), allowed)
          << each.name << ": " << shown(needed) << " (number " << one.number << ")";
    }
  }
  for (const auto &tried : escapes) {
    if (unrefusable(each, tried)) {
      continue;
    }
    for (const auto &one : escape_calls(tried, each)) {
      const std::uint32_t answer = run(program, one, arch, each.big_endian);
      EXPECT_NE(answer, allowed) << each.name << ": " << tried.what << " (" << tried.name
                                 << ", number " << one.number << ")";
      EXPECT_NE(answer, bad_program) << each.name << ": " << tried.name;
    }
  }
  // socket, directly or through socketcall, gets EPERM, which glib tolerates.
  for (const auto &one : escape_calls({"socket", 0, 16, "a netlink socket"}, each)) {
    EXPECT_EQ(run(program, one, arch, each.big_endian), SCMP_ACT_ERRNO(EPERM))
        << each.name << " socket, number " << one.number;
  }
  // A call of another architecture gets nothing at all.
  const call foreign{0, {}};
  const std::uint32_t other_arch = arch == SCMP_ARCH_AARCH64 ? SCMP_ARCH_X86_64 : SCMP_ARCH_AARCH64;
  EXPECT_EQ(run(program, foreign, other_arch, each.big_endian), SCMP_ACT_ERRNO(ENOSYS));
}

INSTANTIATE_TEST_SUITE_P(Abi, FilterOnEachArchitecture, testing::ValuesIn(abis),
                         [](const testing::TestParamInfo<abi> &info) { return info.param.name; });

// The traced sessions are there: a missing file would leave an
// architecture that has one to a derived session without saying so.
TEST(FilterOnEachArchitecture, traced_sessions_are_there) {
  for (const auto &each : abis) {
    if (each.traced) {
      EXPECT_TRUE(std::ifstream(session_file(each.name)).good()) << session_file(each.name);
    }
  }
}

// The table without one of its lines.
std::vector<filter_entry> table_without(const char *name) {
  std::vector<filter_entry> table;
  for (const auto &entry : allowed_calls()) {
    if (std::strcmp(entry.name, name) != 0) {
      table.push_back(entry);
    }
  }
  return table;
}

// What the check finds on a table that lost a spelling: 32-bit ARM left with
// mmap alone, which it does not have; the socket calls with no socketcall
// line where an architecture multiplexes them.
struct doctored_case {
  const char *removed;
  const char *arch;
  const char *unmet;
};
const doctored_case doctored_cases[] = {
    {"mmap2", "arm", "mmap"},
    {"mmap2", "x86", "mmap"},
    {"socketcall", "x86", "recvmsg"},
    {"socketcall", "s390x", "recvmsg"},
    {"socketcall", "ppc64le", "recvmsg"},
    {"socketcall", "mipsel", "recvmsg"},
};

TEST(FilterOnEachArchitecture, a_need_left_without_its_spelling_fails) {
  for (const auto &each : doctored_cases) {
    const std::vector<filter_entry> table = table_without(each.removed);
    const std::uint32_t arch = seccomp_arch_resolve_name(each.arch);
    const std::vector<std::string> unmet = unmet_needs(arch, table);
    EXPECT_NE(std::find(unmet.begin(), unmet.end(), each.unmet), unmet.end())
        << each.arch << " without " << each.removed;
    scmp_filter_ctx filter = build_system_call_filter(arch, table, self_pid);
    EXPECT_EQ(filter, nullptr) << each.arch << " without " << each.removed;
    if (filter != nullptr) {
      seccomp_release(filter);
    }
  }
}

// A socket line with a check of its own arguments, as a backend that asks
// for one family only would have: where the socket calls go through
// socketcall, whose arguments lie in memory, the check cannot hold, and
// socket must not pass there for every family in its place.
TEST(FilterOnEachArchitecture, a_checked_socket_call_never_passes_unchecked_through_socketcall) {
  std::vector<filter_entry> table(allowed_calls().begin(), allowed_calls().end());
  table.push_back({"socket", filter_check::equal, 0, 0, 16, false, "a test", "netlink only"});
  for (const auto &each : abis) {
    scmp_filter_ctx filter = build_system_call_filter(token_of(each), table, self_pid);
    ASSERT_NE(filter, nullptr) << each.name;
    const std::vector<sock_filter> program = exported_program(filter, each.big_endian);
    seccomp_release(filter);
    for (const auto &one : escape_calls({"socket", 0, 2, "an inet socket"}, each)) {
      EXPECT_EQ(run(program, one, token_of(each), each.big_endian), SCMP_ACT_ERRNO(EPERM))
          << each.name << ", number " << one.number;
    }
  }
}

}  // namespace
