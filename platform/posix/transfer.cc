// Moving the bytes of one open file into another: in the kernel where it
// can (copy_file_range, which also lets a copy-on-write file system share
// the blocks), through the buffer where it cannot.
#include "platform/posix/transfer.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/platform.h"
#include "platform/posix/drive.h"
#include "platform/posix/drive_space.h"
#include "platform/posix/files.h"
#include "platform/posix/host_state.h"

namespace {

// The kernel moves bytes between host descriptors only: a drive's own file
// goes through the buffer.
bool kernel_may_move(int from, int to) {
  return host_state().kernel_copy && !is_drive_handle(from) && !is_drive_handle(to);
}

// Moves up to the source's size as it was opened; fewer bytes when the kernel
// refuses (another file system, an old kernel), the drive has no room for
// them, or the source shrank. Whatever is left goes through the buffer,
// which also finds out whether the source grew or failed.
FileSize move_in_kernel(int from, int to) {
  struct stat st;
  const struct stat* known = opened_status(from);
  if (!known && fstat(from, &st) != 0)
    return 0;
  FileSize size = known ? known->st_size : st.st_size;
  if (size <= 0)
    return 0;
  // A drive that cannot take it all gets the buffer's writes, which stop
  // exactly where its room ends, as on a full disk.
  if (!may_grow_to(to, size))
    return 0;
  FileSize moved = 0;
  while (moved < size) {
    ssize_t got = copy_file_range(from, nullptr, to, nullptr, static_cast<size_t>(size - moved), 0);
    if (got < 0 && errno == EINTR)
      continue;
    if (got <= 0)
      break;
    moved += got;
  }
  return moved;
}

}  // namespace

void set_kernel_copy(bool enabled) { host_state().kernel_copy = enabled; }

TransferResult transfer(FILE* in, FILE* out, char* buffer, FileSize* count) {
  int from = fileno(in);
  int to = fileno(out);
  FileSize moved = kernel_may_move(from, to) ? move_in_kernel(from, to) : 0;
  *count += moved;
  // The stream writes on where the kernel left the file; its seek is its
  // own, with no call.
  if (moved > 0 && fseeko(out, moved, SEEK_SET) != 0)
    return kTransferWriteFailed;
  return transfer_blocks(in, out, buffer, count);
}
