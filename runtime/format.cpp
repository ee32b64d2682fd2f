// The runtime's small UTF-16 formatter and the bounded printf front ends.
//
// Directives are % [flags -0#] [width] [.precision] [size h l w t I32 I64] conversion, with the
// conversions c C s S d i u x X p. Any other character after the % is copied as it is, so "%%"
// writes "%". Integers are 32-bit unless I64 is given. Numbers are built least significant
// digit first in a small stack buffer and reversed in place.
#include "runtime/runtime_internal.h"

namespace {

constexpr size_t kMaxCapacity = 0x7FFFFFFF;
constexpr uint32_t kMaxWidth = 1u << 30;

struct Output {
  WCHAR* destination;
  size_t capacity;  // characters before the NUL
  size_t written;
  bool full;

  bool Put(WCHAR c) {
    if (written >= capacity) {
      full = true;
      return false;
    }
    destination[written++] = c;
    return true;
  }
  bool Repeat(WCHAR c, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
      if (!Put(c)) return false;
    }
    return true;
  }
};

struct Directive {
  bool left = false;
  bool zero = false;
  bool alternate = false;
  uint32_t width = 0;
  bool has_precision = false;
  uint32_t precision = 0;
  bool half = false;
  bool wide64 = false;
};

// Digits of `value` in `base`, least significant first, then reversed; returns the count.
uint32_t Digits(uint64_t value, uint32_t base, bool upper, WCHAR* buffer) {
  const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  uint32_t n = 0;
  do {
    buffer[n++] = static_cast<WCHAR>(set[value % base]);
    value /= base;
  } while (value != 0);
  for (uint32_t i = 0, j = n - 1; i < j; ++i, --j) {
    WCHAR t = buffer[i];
    buffer[i] = buffer[j];
    buffer[j] = t;
  }
  return n;
}

bool PutNumber(Output& out, const Directive& d, uint64_t magnitude, bool negative, uint32_t base,
               bool upper, const char* prefix, uint32_t min_digits) {
  WCHAR digits[24];
  uint32_t count = Digits(magnitude, base, upper, digits);
  uint32_t precision = d.has_precision ? d.precision : 0;
  if (precision < min_digits) precision = min_digits;
  uint32_t zeros = precision > count ? precision - count : 0;
  uint32_t prefix_length = 0;
  while (prefix[prefix_length]) ++prefix_length;
  uint32_t body = (negative ? 1 : 0) + prefix_length + zeros + count;
  uint32_t pad = d.width > body ? d.width - body : 0;
  bool zero_pad = d.zero && !d.left && !d.has_precision;
  if (!d.left && !zero_pad && !out.Repeat(u' ', pad)) return false;
  if (negative && !out.Put(u'-')) return false;
  for (uint32_t i = 0; i < prefix_length; ++i) {
    if (!out.Put(static_cast<WCHAR>(prefix[i]))) return false;
  }
  if (zero_pad && !out.Repeat(u'0', pad)) return false;
  if (!out.Repeat(u'0', zeros)) return false;
  for (uint32_t i = 0; i < count; ++i) {
    if (!out.Put(digits[i])) return false;
  }
  return !d.left || out.Repeat(u' ', pad);
}

bool PutText(Output& out, const Directive& d, const WCHAR* text, size_t length) {
  uint32_t pad = d.width > length ? static_cast<uint32_t>(d.width - length) : 0;
  if (!d.left && !out.Repeat(u' ', pad)) return false;
  for (size_t i = 0; i < length; ++i) {
    if (!out.Put(text[i])) return false;
  }
  return !d.left || out.Repeat(u' ', pad);
}

uint32_t ReadNumber(const WCHAR*& p) {
  uint32_t n = 0;
  while (*p >= u'0' && *p <= u'9') {
    if (n < kMaxWidth) n = n * 10 + static_cast<uint32_t>(*p - u'0');
    ++p;
  }
  return n < kMaxWidth ? n : kMaxWidth;
}

}  // namespace

int StrFormatV(WCHAR* destination, size_t capacity, const WCHAR* format, va_list arguments) {
  if (!destination || !format) return -1;
  va_list args;
  va_copy(args, arguments);
  Output out{destination, capacity, 0, false};
  bool ok = true;
  const WCHAR* p = format;
  while (ok && *p) {
    if (*p != u'%') {
      ok = out.Put(*p++);
      continue;
    }
    ++p;
    Directive d;
    for (;; ++p) {
      if (*p == u'-') {
        d.left = true;
      } else if (*p == u'0') {
        d.zero = true;
      } else if (*p == u'#') {
        d.alternate = true;
      } else {
        break;
      }
    }
    d.width = ReadNumber(p);
    if (*p == u'.') {
      ++p;
      d.has_precision = true;
      d.precision = ReadNumber(p);
    }
    if (*p == u'h') {
      d.half = true;
      ++p;
    } else if (*p == u'l' || *p == u'w' || *p == u't') {
      ++p;
    } else if (*p == u'I' && p[1] == u'6' && p[2] == u'4') {
      d.wide64 = true;
      p += 3;
    } else if (*p == u'I' && p[1] == u'3' && p[2] == u'2') {
      p += 3;
    }
    WCHAR c = *p;
    if (c == 0) {
      ok = false;  // the format ended inside a directive
      break;
    }
    ++p;
    switch (c) {
      case u'c':
      case u'C': {
        WCHAR ch = static_cast<WCHAR>(va_arg(args, int));
        ok = PutText(out, d, &ch, 1);
        break;
      }
      case u's':
      case u'S': {
        const WCHAR* text = va_arg(args, const WCHAR*);
        size_t length = 0;
        if (text) {
          while (text[length] && (!d.has_precision || length < d.precision)) ++length;
        }
        ok = PutText(out, d, text, length);
        break;
      }
      case u'd':
      case u'i': {
        int64_t value;
        if (d.wide64) {
          value = va_arg(args, int64_t);
        } else {
          value = va_arg(args, int32_t);
          if (d.half)
            value = static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint32_t>(value)));
        }
        bool negative = value < 0;
        uint64_t magnitude =
            negative ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
        ok = PutNumber(out, d, magnitude, negative, 10, false, "", 0);
        break;
      }
      case u'u':
      case u'x':
      case u'X': {
        uint64_t value = d.wide64 ? va_arg(args, uint64_t) : va_arg(args, uint32_t);
        if (c == u'u') {
          ok = PutNumber(out, d, value, false, 10, false, "", 0);
        } else {
          const char* prefix = !d.alternate ? "" : (c == u'x' ? "0x" : "0X");
          ok = PutNumber(out, d, value, false, 16, c == u'X', prefix, 0);
        }
        break;
      }
      case u'p': {
        uintptr_t value = reinterpret_cast<uintptr_t>(va_arg(args, void*));
        ok = PutNumber(out, d, value, false, 16, true, "", 8);
        break;
      }
      default:
        ok = out.Put(c);
        break;
    }
  }
  va_end(args);
  destination[out.written] = 0;
  return ok ? static_cast<int>(out.written) : -1;
}

NTSTATUS StrVPrintf(WCHAR* destination, size_t capacity, const WCHAR* format, va_list arguments) {
  if (capacity == 0 || capacity > kMaxCapacity || !destination) return E_INVALIDARG_STATUS;
  int result = StrFormatV(destination, capacity - 1, format, arguments);
  if (result >= 0 && static_cast<size_t>(result) <= capacity - 1) return STATUS_SUCCESS;
  destination[capacity - 1] = 0;
  return E_INSUFFICIENT_BUFFER_STATUS;
}

NTSTATUS StrPrintf(WCHAR* destination, size_t capacity, const WCHAR* format, ...) {
  va_list args;
  va_start(args, format);
  NTSTATUS status = StrVPrintf(destination, capacity, format, args);
  va_end(args);
  return status;
}

NTSTATUS StrPrintfBytes(WCHAR* destination, size_t capacity_bytes, const WCHAR* format, ...) {
  va_list args;
  va_start(args, format);
  NTSTATUS status = StrVPrintf(destination, capacity_bytes / sizeof(WCHAR), format, args);
  va_end(args);
  return status;
}
