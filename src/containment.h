// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The Tapolux developers
// Containment: once the seat is open the backend needs little more than to
// read devices and write records. It gives up everything else, so that a
// fault in any library reached by a crafted device can do no more than that.
#pragma once

#include <seccomp.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

// The identity a backend started as root takes: the user nobody, which owns
// nothing, with the group of the input nodes so that devices plugged in later
// can still be opened.
constexpr uid_t contained_user = 65534;
constexpr gid_t contained_group_without_nodes = 65534;  // nogroup
constexpr gid_t no_node_group = static_cast<gid_t>(-1);

// Contains the calling process, which must still have a single thread, for
// the rest of its life; every thread started afterwards inherits it. In
// order: leaves root for contained_user with `node_group` (when started as
// root), drops every capability, sets no_new_privs, restricts the file system
// with Landlock where the kernel has it, and installs the system-call filter.
// `node_group` is the group that may read the input nodes, or no_node_group.
// Returns false when a layer that this kernel offers could not be put in
// place; the process must then not go on reading input.
bool contain_process(gid_t node_group);

// What the Landlock ruleset handles on a kernel of the given Landlock ABI:
// each access right only from the version that brought it, since a kernel
// refuses a ruleset that names a right it does not know. `size` is how much
// of the ruleset's attribute structure that kernel reads.
struct landlock_rights {
  std::uint64_t fs;
  std::uint64_t net;
  std::uint64_t scoped;
  std::size_t size;
};
landlock_rights landlock_rights_for(int abi);

// One line of the system-call filter's allow-list: a call, allowed always or
// when one argument passes a check, who needs it and why. A line meets a
// need: the call it names, or, where an architecture spells that need with
// another call (mmap2 for mmap), the need named in `spells`. A line may hold
// for some architectures only (libseccomp's names, separated by spaces).
enum class filter_check {
  always,
  equal,          // argument `arg` equals `value`
  flags_clear,    // argument `arg` has every bit of `mask` clear
  masked_equal,   // argument `arg`, masked with `mask`, equals `value`
  self,           // argument `arg` is the backend's own process id
  refused_eperm,  // not allowed: fails with EPERM rather than ENOSYS
  sub_calls,      // a multiplexer: only the sub-calls the other lines allow
};
struct filter_entry {
  const char *name;
  filter_check condition;
  unsigned arg;
  std::uint64_t mask;
  std::uint64_t value;
  bool required;  // the backend cannot run without its need where it exists
  const char *who;
  const char *reason;
  const char *spells = nullptr;   // the need, where it is not `name`
  const char *only_on = nullptr;  // these architectures only
  const char *not_on = nullptr;   // every architecture but these
};
// The allow-list, and what a sanitizer build adds to it (nothing in a build
// without sanitizers).
std::span<const filter_entry> allowed_calls();
std::span<const filter_entry> sanitizer_calls();

// The required needs of `table` that no line meets on the architecture
// `arch` (a libseccomp SCMP_ARCH_* token, SCMP_ARCH_NATIVE for this one): a
// need is met by a line whose call that architecture has, directly or, for a
// socket call, as a sub-call of socketcall where the table has that line.
std::vector<std::string> unmet_needs(std::uint32_t arch, std::span<const filter_entry> table);

// The filter of `table` (and of sanitizer_calls()) for the architecture
// `arch`, refusing every other call, and every call of other architectures,
// with ENOSYS. `self_pid` is the process id the `self` lines allow. Null if a
// required need is unmet there or libseccomp fails; the caller releases it.
// install_system_call_filter() loads what this builds for this architecture.
scmp_filter_ctx build_system_call_filter(std::uint32_t arch, std::span<const filter_entry> table,
                                         pid_t self_pid);

// Installs the system-call filter alone in every thread of the calling
// process; contain_process() does this last. Returns false if it could not
// be built or loaded, or if a required need has no call here.
bool install_system_call_filter();
