// The host layer allocates as C++ does, by throwing when memory runs out;
// the core has no unwinding and must only ever see a failure returned. So
// each service that the core calls (platform.h), and each function of a
// stream that the core's stdio calls back, runs its body through this.
#ifndef DISKFILL_PLATFORM_POSIX_HOST_NO_MEMORY_H_
#define DISKFILL_PLATFORM_POSIX_HOST_NO_MEMORY_H_

#include <errno.h>

#include <new>

// What call gives, or failure (with errno ENOMEM, and *ran_out set when
// given) when an allocation in it failed. What call had made by then is
// released by its own unwinding.
template <typename Result, typename Call>
Result unless_out_of_memory(Result failure, const Call& call, bool* ran_out = nullptr) noexcept {
  try {
    return call();
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    if (ran_out)
      *ran_out = true;
    return failure;
  }
}

#endif  // DISKFILL_PLATFORM_POSIX_HOST_NO_MEMORY_H_
