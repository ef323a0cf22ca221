// The printf subset: %s %c %d %u %%, the l size, a width and the - flag.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "platform/dos/libc/stdio_impl.h"

namespace {

struct Spec {
  bool left;
  bool is_long;
  unsigned width;
  char conversion;
};

// Takes what follows the percent sign in a fixed order: flag, width, l, conversion. "-5ld" gives
// left, 5, long and 'd'.
const char* read_spec(const char* format, Spec* spec) {
  spec->left = *format == '-';
  if (spec->left)
    ++format;
  spec->width = 0;
  while (*format >= '0' && *format <= '9')
    spec->width = spec->width * 10 + (*format++ - '0');
  spec->is_long = *format == 'l';
  if (spec->is_long)
    ++format;
  spec->conversion = *format;
  // A format that ends early leaves the pointer on its terminator, so the caller's loop stops
  // there.
  return *format ? format + 1 : format;
}

void pad(FILE* stream, unsigned count) {
  static const char blanks[] = "        ";
  while (count > 0) {
    // sizeof counts the terminating zero, which must not go out; a wider gap takes several rounds.
    unsigned part = count < sizeof blanks - 1 ? count : sizeof blanks - 1;
    stream_write(stream, blanks, part);
    count -= part;
  }
}

// One converted field, padded to its width. Returns the characters written.
int put_field(FILE* stream, const Spec& spec, const char* text, size_t length) {
  // Compared first, since the unsigned difference would wrap for text longer than the width; such
  // text is never cut.
  unsigned fill = spec.width > length ? spec.width - length : 0;
  if (!spec.left)
    pad(stream, fill);
  stream_write(stream, text, length);
  if (spec.left)
    pad(stream, fill);
  return static_cast<int>(length + fill);
}

// Digits at the end of digits[12], with a minus in front when negative.
const char* decimal(unsigned long value, bool negative, char* end) {
  char* out = end;
  // The test comes last so that 0 still gives one digit.
  do {
    *--out = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  if (negative)
    *--out = '-';
  return out;
}

}  // namespace

int vfprintf(FILE* stream, const char* format, va_list args) {
  int count = 0;
  while (*format) {
    const char* percent = strchr(format, '%');
    size_t literal = percent ? static_cast<size_t>(percent - format) : strlen(format);
    stream_write(stream, format, literal);
    count += literal;
    if (!percent)
      break;
    Spec spec;
    format = read_spec(percent + 1, &spec);
    // Holds ten digits and a minus, enough for a 32-bit long. No terminator is stored, so length
    // goes along with text.
    char digits[12];
    char* digits_end = digits + sizeof digits;
    const char* text = digits;
    size_t length = 0;
    switch (spec.conversion) {
      case 's':
        text = va_arg(args, const char*);
        if (!text)
          text = "(null)";
        length = strlen(text);
        break;
      case 'c':
        digits[0] = static_cast<char>(va_arg(args, int));
        length = 1;
        break;
      case 'd': {
        long value = spec.is_long ? va_arg(args, long) : va_arg(args, int);
        // Negated as unsigned, because the lowest long has no positive counterpart: -2147483648
        // gives 2147483648.
        unsigned long magnitude = value < 0 ? 0UL - value : value;
        text = decimal(magnitude, value < 0, digits_end);
        length = digits_end - text;
        break;
      }
      case 'u': {
        unsigned long value = spec.is_long ? va_arg(args, unsigned long) : va_arg(args, unsigned);
        text = decimal(value, false, digits_end);
        length = digits_end - text;
        break;
      }
      default:  // %% and anything this subset does not know: as it stands
        // Takes no argument from args; a format that ended after the percent sign gives length 0.
        digits[0] = spec.conversion;
        length = spec.conversion ? 1 : 0;
        break;
    }
    count += put_field(stream, spec, text, length);
  }
  // Goes before the error test, so that a failed flush makes this call return -1.
  stream_end_call(stream);
  return stream->flags & kStreamError ? -1 : count;
}
