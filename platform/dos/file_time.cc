/*
 * Passes file dates and times to DOS, turning its negated error codes positive; 0 is success.
 */
#include "platform/platform.h"

#include "platform/dos/int21.h"

int get_file_time(int handle, unsigned short* date, unsigned short* time) {
  return -dos_get_file_time(handle, date, time);
}

int set_file_time(int handle, unsigned short date, unsigned short time) {
  return -dos_set_file_time(handle, date, time);
}
