/*
 * Waits on one descriptor with poll; after an interruption the full timeout starts again.
 */
#include "platform/posix/host/poll_wait.h"

#include <errno.h>
#include <poll.h>

int poll_wait(int fd, short events, int timeout_ms) {
  pollfd waited = {fd, events, 0};
  for (;;) {
    int ready = poll(&waited, 1, timeout_ms);
    if (ready >= 0 || errno != EINTR)
      return ready;
  }
}
