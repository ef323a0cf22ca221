/*
 * Keeps each walk's place as a stack: entering pushes a level, leaving pops one, and leaving at
 * the root changes nothing but still succeeds.
 */
#include "platform/posix/image/image_walks.h"

#include "platform/posix/host/dos_name.h"

bool ImageWalk::enter(std::string_view name) {
  FatEntry entry;
  // A failed lookup leaves the trail as it was.
  if (image_->find(directory(), std::string(name).c_str(), &entry) != FatStatus::kOk ||
      !entry.is_directory())
    return false;
  trail_.push_back(entry.first_cluster);
  return true;
}

bool ImageWalk::leave() {
  if (!trail_.empty())
    trail_.pop_back();
  return true;
}

bool PathLevels::enter(std::string_view name) {
  names.push_back(dos_upper(name));
  return true;
}

bool PathLevels::leave() {
  if (!names.empty())
    names.pop_back();
  return true;
}
