/*
 * Sets the copy unit; extern gives the const external linkage.
 */
#include "platform/platform.h"

extern const size_t kCopyUnit = 4096;
