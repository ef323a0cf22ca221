/*
 * Two identities match only when device, inode and entry all agree.
 */
#include "platform/posix/drive/drive.h"

bool operator==(const FileIdentity& a, const FileIdentity& b) {
  return a.device == b.device && a.inode == b.inode && a.entry == b.entry;
}
