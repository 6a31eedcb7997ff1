// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The Tapolux developers
/*
 * Stand-ins for the netlink socket of a udev monitor that a contained
 * backend makes anew (umockdev_fixes.c, item 8): Unix datagram sockets made
 * and bound in the test bed by a broker process that was started before
 * main(), since the contained backend may do neither.
 */
#pragma once

#include <sys/socket.h>

/* Starts the broker where the test bed stands in for logind (it has
 * run/systemd/seats); elsewhere the backend never resumes and nothing is
 * started. Call once, before main(). */
void start_stand_in_broker(void);

/* A new stand-in, already bound to $UMOCKDEV_DIR/event<fd> as umockdev names
 * it, with SOCK_NONBLOCK and SOCK_CLOEXEC of `type`; -1 without a broker. */
int take_stand_in(int type);

/* Whether `fd` is a stand-in handed out and `address` the name it has. */
int stand_in_has_name(int fd, const struct sockaddr *address);

/* `fd` is closed: no longer a stand-in. */
void forget_stand_in(int fd);
