#include "copy/copy_file.h"

FileSize copy_file(const char* source, const char* destination, Allocate allocate) {
  if (!source)
    return kCopyNoSource;
  if (!destination)
    return kCopyNoDestination;
  // Opening the destination would empty it before it is read.
  if (same_file(source, destination))
    return kCopySameFile;

  FILE* in = open_read(source);
  if (!in)
    return kCopyNoSource;
  unsigned short date = 0;
  unsigned short time = 0;
  bool have_time = get_file_time(fileno(in), &date, &time) == 0;

  // Taken before the destination is touched, so a failure changes nothing.
  char* buffer = static_cast<char*>(allocate(kCopyUnit));
  if (!buffer) {
    fclose(in);
    return kCopyNoMemory;
  }
  bool whole_drive = false;
  FILE* out = open_write(destination, &whole_drive);
  if (!out) {
    fclose(in);
    free(buffer);
    return whole_drive ? kCopyDriveRefused : kCopyNoDestination;
  }

  FileSize count = 0;
  TransferResult moved = transfer(in, out, buffer, &count);
  bool read = moved != kTransferReadFailed;
  bool written = moved == kTransferDone && fflush(out) == 0;
  // Every byte is with DOS before the date is set, and none follows it.
  if (written && have_time)
    set_file_time(fileno(out), date, time);
  if (written)
    output_finished();
  fclose(in);
  written = fclose(out) == 0 && written;
  free(buffer);

  if (!read) {
    remove_file(destination);
    return kCopyReadFailed;
  }
  if (!written) {
    remove_file(destination);
    return kCopyWriteFailed;
  }
  return count;
}
