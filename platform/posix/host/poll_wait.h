// Waiting on one descriptor, as the console and the keyboard wait.
#ifndef DISKFILL_PLATFORM_POSIX_HOST_POLL_WAIT_H_
#define DISKFILL_PLATFORM_POSIX_HOST_POLL_WAIT_H_

// Until fd has one of events (POLLIN, POLLOUT), its end or an error, or
// timeout_ms have passed (-1: no limit); a signal's interruption waits
// again. poll's count: 1 when ready, 0 when the time ran out, -1 when fd
// cannot be waited on.
int poll_wait(int fd, short events, int timeout_ms);

#endif  // DISKFILL_PLATFORM_POSIX_HOST_POLL_WAIT_H_
