// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The Tapolux developers
#include "session_watch.h"

#include <gtest/gtest.h>

namespace {

struct turn_case {
  const char *what;
  const char *served;
  const char *active;
  bool in_front;
  seat_turn expected;
};

// Session ids are compared whole: "2" is not "21", and a seat with no
// active session (during a switch, or with nobody logged in) is nobody's.
const turn_case turn_cases[] = {
    {"in front and still active", "2", "2", true, seat_turn::none},
    {"another session comes to the front", "2", "3", true, seat_turn::leave},
    {"a session whose id starts like it", "2", "21", true, seat_turn::leave},
    {"a session whose id it starts like", "21", "2", true, seat_turn::leave},
    {"the seat has no active session", "2", nullptr, true, seat_turn::leave},
    {"back in front", "2", "2", false, seat_turn::come_back},
    {"still in the background", "2", "3", false, seat_turn::none},
    {"still nobody in front", "2", nullptr, false, seat_turn::none},
    {"no session served", nullptr, "2", false, seat_turn::none},
};

TEST(SeatTurn, follows_the_active_session_only) {
  for (const auto &each : turn_cases) {
    EXPECT_EQ(decide_seat_turn(each.served, each.active, each.in_front), each.expected)
        << each.what;
  }
}

// Without a session there is nothing to poll and nothing ever changes.
TEST(SeatTurn, an_empty_watch_watches_nothing) {
  struct session_watch watch = {};
  EXPECT_EQ(session_watch_fd(&watch), -1);
  EXPECT_EQ(session_watch_events(&watch), 0);
  EXPECT_EQ(check_seat(&watch), seat_turn::none);
  end_session_watch(&watch);
}

}  // namespace
