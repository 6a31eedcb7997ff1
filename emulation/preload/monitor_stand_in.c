// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The Tapolux developers
/*
 * The broker behind monitor_stand_in.h. umockdev sends each uevent to every
 * socket named $UMOCKDEV_DIR/event<N>, and ends the test process when one of
 * them has no room left: a stand-in may be given its name only when it is
 * handed out, to be read from then on. The broker, a child of the backend
 * forked before main() and never contained, answers one request at a time
 * over a socket pair: a socket type (it sends back a new datagram socket),
 * then the name for it (it binds its own copy there, which names the
 * backend's too, and answers with the errno, 0 for none). The backend only
 * writes and receives on the pair, which its filter allows. The broker ends
 * with the backend: at the end of the pair, or through its death signal.
 */
#define _GNU_SOURCE

#include "monitor_stand_in.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

enum { HANDED_MAX = 16, CHANNEL_FD_FROM = 320, FD_LIMIT = 1024 };

static int channel = -1;       /* the backend's end of the pair */
static int handed[HANDED_MAX]; /* stand-ins handed out, as fd + 1; 0: free */

static int event_name(int fd, struct sockaddr_un *address) {
  const char *root = getenv("UMOCKDEV_DIR");
  memset(address, 0, sizeof *address);
  address->sun_family = AF_UNIX;
  return root && (size_t)snprintf(address->sun_path, sizeof address->sun_path, "%s/event%d", root,
                                  fd) < sizeof address->sun_path;
}

static int send_socket(int to, int fd) {
  char control[CMSG_SPACE(sizeof fd)] = {0};
  int status = fd < 0 ? errno : 0;
  struct iovec data = {&status, sizeof status};
  struct msghdr message = {.msg_iov = &data, .msg_iovlen = 1};
  if (fd >= 0) {
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    struct cmsghdr *header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof fd);
    memcpy(CMSG_DATA(header), &fd, sizeof fd);
  }
  return sendmsg(to, &message, MSG_NOSIGNAL) == (ssize_t)sizeof status;
}

/* Straight to the kernel: the wrappers of umockdev and of the fixes have no
 * business with the broker's own sockets and files. */
static void serve(int pair) {
  for (;;) {
    int type = 0;
    if (read(pair, &type, sizeof type) != (ssize_t)sizeof type) _exit(0);
    int made = (int)syscall(SYS_socket, AF_UNIX, SOCK_DGRAM | (type & SOCK_NONBLOCK), 0);
    if (!send_socket(pair, made)) _exit(0);
    if (made < 0) continue;
    struct sockaddr_un address;
    if (read(pair, &address, sizeof address) != (ssize_t)sizeof address) _exit(0);
    address.sun_path[sizeof address.sun_path - 1] = '\0';
    /* left by a monitor closed under that fd; unlinkat, which every architecture has */
    syscall(SYS_unlinkat, AT_FDCWD, address.sun_path, 0);
    int error = syscall(SYS_bind, made, &address, sizeof address) == 0 ? 0 : errno;
    syscall(SYS_close, made);
    if (write(pair, &error, sizeof error) != (ssize_t)sizeof error) _exit(0);
  }
}

void start_stand_in_broker(void) {
  char seats[4096];
  const char *root = getenv("UMOCKDEV_DIR");
  if (!root ||
      (size_t)snprintf(seats, sizeof seats, "%s/run/systemd/seats", root) >= sizeof seats ||
      access(seats, F_OK) != 0)
    return;
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return;
  const pid_t parent = getpid();
  const pid_t child = fork();
  if (child == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(0);
    /* Nothing of the backend's: its pipes must end when it does. */
    for (int fd = 0; fd < FD_LIMIT; ++fd)
      if (fd != pair[1]) syscall(SYS_close, fd);
    serve(pair[1]);
  }
  syscall(SYS_close, pair[1]);
  if (child < 0) {
    syscall(SYS_close, pair[0]);
    return;
  }
  /* Far above whatever the backend opens, as the fixes' spare sockets are. */
  channel = fcntl(pair[0], F_DUPFD_CLOEXEC, CHANNEL_FD_FROM);
  syscall(SYS_close, pair[0]);
}

static int receive_socket(int cloexec) {
  int status = 0;
  char control[CMSG_SPACE(sizeof(int))] = {0};
  struct iovec data = {&status, sizeof status};
  struct msghdr message = {
      .msg_iov = &data, .msg_iovlen = 1, .msg_control = control, .msg_controllen = sizeof control};
  if (recvmsg(channel, &message, cloexec ? MSG_CMSG_CLOEXEC : 0) != (ssize_t)sizeof status)
    return -1;
  struct cmsghdr *header = CMSG_FIRSTHDR(&message);
  if (status != 0 || !header || header->cmsg_type != SCM_RIGHTS) return -1;
  int fd = -1;
  memcpy(&fd, CMSG_DATA(header), sizeof fd);
  return fd;
}

int take_stand_in(int type) {
  if (channel < 0 || write(channel, &type, sizeof type) != (ssize_t)sizeof type) return -1;
  int fd = receive_socket(type & SOCK_CLOEXEC);
  struct sockaddr_un address;
  int error = -1;
  if (fd < 0 || !event_name(fd, &address) ||
      write(channel, &address, sizeof address) != (ssize_t)sizeof address ||
      read(channel, &error, sizeof error) != (ssize_t)sizeof error || error != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  for (int i = 0; i < HANDED_MAX; ++i) {
    if (handed[i] == 0) {
      handed[i] = fd + 1;
      break;
    }
  }
  return fd;
}

int stand_in_has_name(int fd, const struct sockaddr *address) {
  struct sockaddr_un own;
  if (fd < 0 || !address || address->sa_family != AF_UNIX || !event_name(fd, &own)) return 0;
  for (int i = 0; i < HANDED_MAX; ++i)
    if (handed[i] == fd + 1)
      return strncmp(((const struct sockaddr_un *)address)->sun_path, own.sun_path,
                     sizeof own.sun_path) == 0;
  return 0;
}

void forget_stand_in(int fd) {
  for (int i = 0; i < HANDED_MAX; ++i)
    if (handed[i] == fd + 1) handed[i] = 0;
}
