/*
 * Tests a bit of the DOS device word; a failed query counts as no device.
 */
#include "platform/dos/dos.h"

#include "platform/dos/int21.h"

namespace {

const int kCharacterDevice = 0x80;

}  // namespace

bool is_device(int handle) {
  int info = dos_device_info(handle);
  return info >= 0 && (info & kCharacterDevice);
}
