// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The Tapolux developers
#include "session_watch.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {

constexpr const char *watched_seat = "seat0";

char *find_parent_session() {
  char *session = nullptr;
  if (sd_pid_get_session(getppid(), &session) >= 0) {
    return session;
  }
  // pkexec and sudo leave the cgroup as it was: the backend's own is its
  // caller's, also when the parent has already gone.
  if (sd_pid_get_session(0, &session) >= 0) {
    return session;
  }
  return nullptr;
}

// An application started by the user's service manager lives in the user's
// manager's cgroup, outside any session: its user's graphical session is the
// one it shows its window in.
char *find_display_session() {
  uid_t user = 0;
  char *session = nullptr;
  if (sd_pid_get_owner_uid(getppid(), &user) >= 0 && sd_uid_get_display(user, &session) >= 0) {
    return session;
  }
  return nullptr;
}

}  // namespace

seat_turn decide_seat_turn(const char *served, const char *active, bool in_front) {
  const bool front = served != nullptr && active != nullptr && std::strcmp(served, active) == 0;
  if (front == in_front) {
    return seat_turn::none;
  }
  return front ? seat_turn::come_back : seat_turn::leave;
}

bool start_session_watch(struct session_watch *watch) {
  *watch = {};
  char *session = find_parent_session();
  if (session == nullptr) {
    session = find_display_session();
  }
  if (session == nullptr) {
    return false;
  }
  // logind replaces a seat's file by renaming a new one into place, which
  // the monitor's inotify watch on the seats' folder sees.
  if (sd_login_monitor_new("seat", &watch->monitor) < 0) {
    std::free(session);
    *watch = {};
    return false;
  }
  watch->session = session;
  // Read the seat once as on every change, from devices taken as closed:
  // in front, the answer is to open them, and they are open already.
  check_seat(watch);
  return true;
}

int session_watch_fd(const struct session_watch *watch) {
  return watch->monitor == nullptr ? -1 : sd_login_monitor_get_fd(watch->monitor);
}

short session_watch_events(const struct session_watch *watch) {
  if (watch->monitor == nullptr) {
    return 0;
  }
  return static_cast<short>(sd_login_monitor_get_events(watch->monitor));
}

seat_turn check_seat(struct session_watch *watch) {
  if (watch->monitor == nullptr) {
    return seat_turn::none;
  }
  sd_login_monitor_flush(watch->monitor);
  char *active = nullptr;
  if (sd_seat_get_active(watched_seat, &active, nullptr) < 0) {
    active = nullptr;  // no session in front, or none readable: nobody's typing is reported
  }
  const seat_turn turn = decide_seat_turn(watch->session, active, watch->in_front);
  std::free(active);
  if (turn != seat_turn::none) {
    watch->in_front = turn == seat_turn::come_back;
  }
  return turn;
}

void end_session_watch(struct session_watch *watch) {
  sd_login_monitor_unref(watch->monitor);
  std::free(watch->session);
  *watch = {};
}
