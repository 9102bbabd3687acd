// The message text of a log call, formatted on the caller's thread.
#pragma once

#include <cstdarg>
#include <cstddef>

// The message text as vsnprintf makes it (cut to size-1 bytes and ended
// with a zero; nothing for a size of 0). The conversions log messages use
// most (d i u x X c s, the flags '-' and '0', a width, the lengths l ll z j
// t) are written here without the C library's stream machinery; a format
// with any other conversion is handed to vsnprintf whole.
void zof_format_message(char* out, size_t size, const char* format, va_list args)
    __attribute__((format(printf, 3, 0)));
