// Run-time library: counted strings, the wide and narrow formatters, debugger output and
// the NTSTATUS to Win32 error mapping.
#include <cstdio>

#include "internal.h"
#include "platform/machine.h"

using namespace avplat;
using namespace avplat::ntos;
using namespace avplat::ntos::detail;

namespace avplat::ntos::detail {

// Widens byte by byte, so each byte value becomes the code unit of the same number.
std::u16string ToU16(const std::string& s) {
  // Names here are ASCII or Latin-1 (the system's ANSI code page is 1252 in spirit).
  std::u16string out;
  out.reserve(s.size());
  // Iterating as unsigned char matters: where char is signed, byte 0xE9 would otherwise
  // sign-extend to 0xFFE9 instead of 0x00E9.
  for (unsigned char c : s) out.push_back((char16_t)c);
  return out;
}

// Encodes each 16-bit unit on its own as one to three bytes: below 0x80 as is, below 0x800 as two,
// the rest as three. U+00E9 becomes C3 A9 and U+20AC becomes E2 82 AC.
std::string ToUtf8(const std::u16string& s) {
  std::string out;
  for (char16_t c : s) {
    if (c < 0x80) {
      out.push_back((char)c);
    } else if (c < 0x800) {
      out.push_back((char)(0xC0 | (c >> 6)));
      out.push_back((char)(0x80 | (c & 0x3F)));
    } else {
      out.push_back((char)(0xE0 | (c >> 12)));
      out.push_back((char)(0x80 | ((c >> 6) & 0x3F)));
      out.push_back((char)(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

// Length counts bytes, not characters, hence the halving. A null pointer or a null Buffer gives an
// empty string, so callers need no check of their own.
std::u16string FromUnicode(PCUNICODE_STRING s) {
  if (!s || !s->Buffer) return {};
  return std::u16string(s->Buffer, s->Length / 2);
}

std::string ToUtf8(PCUNICODE_STRING s) { return ToUtf8(FromUnicode(s)); }

// Folds only a to z; bytes outside that range pass through unchanged, independent of the C locale.
std::string Upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = (char)(c - 32);
  return s;
}

// Folds one code unit over ASCII and the Latin-1 letters. The case-insensitive comparisons in this
// file go through it, so a change here alters which names they treat as equal.
static char16_t UpW(char16_t c) {
  if (c >= u'a' && c <= u'z') return (char16_t)(c - 32);
  // Lower and upper case Latin-1 letters lie 32 apart (0xE9 to 0xC9). 0xF7 is the division sign
  // and would turn into the multiplication sign 0xD7; 0xFF is left out because its capital lies
  // outside Latin-1.
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return (char16_t)(c - 32);
  return c;
}

std::u16string UpperW(std::u16string s) {
  for (char16_t& c : s) c = UpW(c);
  return s;
}

}  // namespace avplat::ntos::detail

// =========================================================================================
// The formatter shared by the wide and narrow forms.
namespace {

// Appends a NUL-terminated string of either width, widened to UTF-16. A negative precision means
// no limit; otherwise at most that many characters are taken.
template <class Ch>
void Append(std::u16string& out, const Ch* s, int precision) {
  // A null pointer prints as text instead of being dereferenced, and precision cuts that text too:
  // "%.3s" with null gives "(nu".
  if (!s) {
    const char* null = "(null)";
    for (int i = 0; null[i] && (precision < 0 || i < precision); ++i) out.push_back((char16_t)null[i]);
    return;
  }
  // The unsigned cast keeps a narrow byte such as 0xE9 from sign-extending when widened to 16
  // bits.
  for (int i = 0; s[i] && (precision < 0 || i < precision); ++i) out.push_back((char16_t)(std::make_unsigned_t<Ch>)s[i]);
}

// Formats `fmt` (UTF-16 or narrow, widened) with `ap`. `wideDefault`: %s is wide.
std::u16string FormatText(const std::u16string& fmt, bool wideDefault, va_list ap) {
  std::u16string out;
  for (size_t i = 0; i < fmt.size(); ++i) {
    char16_t c = fmt[i];
    if (c != u'%') {
      out.push_back(c);
      continue;
    }
    // A lone percent sign at the end of the format is dropped.
    if (++i >= fmt.size()) break;
    if (fmt[i] == u'%') {
      out.push_back(u'%');
      continue;
    }
    // Flags are gathered verbatim for the host snprintf, while left is kept separately for the
    // padding done here on non-integer pieces.
    std::string spec = "%";
    bool left = false;
    while (i < fmt.size() && (fmt[i] == u'-' || fmt[i] == u'+' || fmt[i] == u' ' || fmt[i] == u'#' || fmt[i] == u'0')) {
      if (fmt[i] == u'-') left = true;
      spec.push_back((char)fmt[i++]);
    }
    // -1 means not given, which differs from an explicit zero: "%.0s" prints nothing while "%s"
    // prints the whole string.
    int width = -1, precision = -1;
    if (i < fmt.size() && fmt[i] == u'*') {
      // A star takes its value from the argument list, and must do so before the precision and the
      // converted value because that is the order in which they were passed.
      width = va_arg(ap, int);
      ++i;
    } else {
      while (i < fmt.size() && fmt[i] >= u'0' && fmt[i] <= u'9') width = (width < 0 ? 0 : width * 10) + (fmt[i++] - u'0');
    }
    if (i < fmt.size() && fmt[i] == u'.') {
      ++i;
      // A dot with no digits after it counts as precision 0.
      precision = 0;
      if (i < fmt.size() && fmt[i] == u'*') {
        precision = va_arg(ap, int);
        ++i;
      } else {
        while (i < fmt.size() && fmt[i] >= u'0' && fmt[i] <= u'9') precision = precision * 10 + (fmt[i++] - u'0');
      }
    }
    // Size prefixes are normalised to the system's own model instead of the host's, where long may
    // be 64 bits. A loop lets prefixes be made of several letters, as in "ll".
    enum { kNone, kH, kL, kLL, kW } size = kNone;
    while (i < fmt.size()) {
      if (fmt[i] == u'h') {
        size = kH;
        ++i;
      } else if (fmt[i] == u'l') {
        size = size == kL ? kLL : kL;
        ++i;
      } else if (fmt[i] == u'w') {
        size = kW;
        ++i;
      } else if (fmt[i] == u'I' && i + 2 < fmt.size() && fmt[i + 1] == u'6' && fmt[i + 2] == u'4') {
        size = kLL;
        i += 3;
      } else if (fmt[i] == u'I' && i + 2 < fmt.size() && fmt[i + 1] == u'3' && fmt[i + 2] == u'2') {
        size = kNone;
        i += 3;
      } else if (fmt[i] == u'I') {
        size = sizeof(void*) == 8 ? kLL : kNone;
        ++i;
      } else {
        break;
      }
    }
    // A specification that ends before its conversion character, such as "%-5", produces no
    // output.
    if (i >= fmt.size()) break;
    char16_t conv = fmt[i];
    std::u16string piece;
    switch (conv) {
      case u'd':
      case u'i':
      case u'u':
      case u'x':
      case u'X':
      case u'o': {
        char buf[80];
        // Rebuilds a host format from the parsed parts, with star values now written as digits and
        // the prefix replaced. "%08lX" becomes "%08X", and "%*I64d" with width 6 becomes "%6lld".
        std::string f = spec;
        if (width >= 0) f += std::to_string(width);
        if (precision >= 0) f += "." + std::to_string(precision);
        bool isSigned = conv == u'd' || conv == u'i';
        if (size == kLL) {
          f += "ll";
          f.push_back((char)conv);
          if (isSigned)
            snprintf(buf, sizeof buf, f.c_str(), va_arg(ap, long long));
          else
            snprintf(buf, sizeof buf, f.c_str(), va_arg(ap, unsigned long long));
        } else {
          // int and long are both 32 bits in this system's model.
          f.push_back((char)conv);
          // Variadic arguments narrower than int are promoted, so even a short is fetched as a
          // full 32-bit value and cut down afterwards.
          unsigned v = va_arg(ap, unsigned);
          // Reduces the value to 16 bits with the right extension: 0xFFFF prints as -1 for "%hd"
          // and as 65535 for "%hu".
          if (size == kH) v = isSigned ? (unsigned)(int)(short)v : (unsigned)(unsigned short)v;
          if (isSigned)
            snprintf(buf, sizeof buf, f.c_str(), (int)v);
          else
            snprintf(buf, sizeof buf, f.c_str(), v);
        }
        Append(out, buf, -1);
        // Skips the padding below, because snprintf has already applied the width and flags.
        continue;
      }
      case u'p': {
        char buf[40];
        // Pointers print as 16 upper-case hexadecimal digits with leading zeros and no prefix:
        // 0x1234 gives 0000000000001234. Flags and precision do not affect the digits; a width can
        // still pad the result.
        snprintf(buf, sizeof buf, "%016llX", (unsigned long long)(uintptr_t)va_arg(ap, void*));
        piece = std::u16string(buf, buf + strlen(buf));
        break;
      }
      case u'c':
      case u'C': {
        // With no prefix, the lower-case letter follows the format's own width and the upper-case
        // one means the opposite. In a wide format "%c" is wide and "%C" narrow; in a narrow
        // format they swap. The w and l prefixes force wide, and h forces narrow.
        bool wide = size == kW || size == kL || (size == kNone && ((conv == u'c') == wideDefault));
        int v = va_arg(ap, int);
        piece.push_back(wide ? (char16_t)v : (char16_t)(unsigned char)v);
        break;
      }
      case u's':
      case u'S': {
        // Same rule as for characters. Choosing the wrong width would walk the argument with the
        // wrong element size, so "%s" in a narrow format takes a char pointer and "%ws" or "%S" a
        // WCHAR pointer.
        bool wide = size == kW || size == kL || (size == kNone && ((conv == u's') == wideDefault));
        if (wide)
          Append(piece, va_arg(ap, const char16_t*), precision);
        else
          Append(piece, va_arg(ap, const char*), precision);
        break;
      }
      case u'Z': {
        // "%wZ" takes a pointer to a UNICODE_STRING and "%Z" one to an ANSI_STRING. Both are
        // counted, so Length bounds the copy and no NUL is needed; a null pointer or Buffer yields
        // an empty piece.
        if (size == kW) {
          auto* us = va_arg(ap, PCUNICODE_STRING);
          if (us && us->Buffer) piece.assign(us->Buffer, us->Length / 2);
        } else {
          auto* as = va_arg(ap, const ANSI_STRING*);
          if (as && as->Buffer)
            for (USHORT k = 0; k < as->Length; ++k) piece.push_back((char16_t)(unsigned char)as->Buffer[k]);
        }
        break;
      }
      default:
        // An unknown conversion prints its own letter and consumes no argument, so "%y" gives "y".
        piece.push_back(conv);
        break;
    }
    // Width is a minimum only: longer pieces are never cut. Padding is with spaces, even if the 0
    // flag was given.
    if (width > 0 && (int)piece.size() < width) {
      std::u16string pad(width - piece.size(), u' ');
      piece = left ? piece + pad : pad + piece;
    }
    out += piece;
  }
  return out;
}

// Widens a narrow format so that one parser serves both forms. The pointer must not be null.
std::u16string Widen(const char* s) {
  std::u16string w;
  for (; *s; ++s) w.push_back((char16_t)(unsigned char)*s);
  return w;
}

// Copies into a buffer of `count` characters the way _snwprintf does: -1 when the text
// does not fit with its NUL (the buffer then holds `count` characters, unterminated).
template <class Ch>
int Emit(Ch* buffer, size_t count, const std::u16string& text, bool unbounded) {
  size_t n = text.size();
  // Strictly less, so that the terminator fits: with count 5, four characters succeed, and five
  // take the -1 path.
  if (unbounded || n < count) {
    for (size_t i = 0; i < n; ++i) buffer[i] = (Ch)text[i];
    buffer[n] = 0;
    return (int)n;
  }
  for (size_t i = 0; i < count; ++i) buffer[i] = (Ch)text[i];
  return -1;
}

}  // namespace

// The true argument makes an unprefixed "%s" read a wide string.
int _vsnwprintf(WCHAR* buffer, size_t count, const WCHAR* format, va_list args) {
  return Emit(buffer, count, FormatText(format, true, args), false);
}

int _snwprintf(WCHAR* buffer, size_t count, const WCHAR* format, ...) {
  va_list ap;
  va_start(ap, format);
  int n = _vsnwprintf(buffer, count, format, ap);
  va_end(ap);
  return n;
}

int swprintf(WCHAR* buffer, const WCHAR* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::u16string text = FormatText(format, true, ap);
  va_end(ap);
  // The count of 0 is a placeholder, since the unbounded flag bypasses it. The destination must
  // hold the whole text plus its NUL.
  return Emit(buffer, 0, text, true);
}

int _snprintf(char* buffer, size_t count, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  // The format is widened but its meaning stays narrow: false makes an unprefixed "%s" read a char
  // string. Emit then narrows each unit back by a plain cast, keeping only its low byte.
  std::u16string text = FormatText(Widen(format), false, ap);
  va_end(ap);
  return Emit(buffer, count, text, false);
}

// Shared body of the two RtlString printf forms; cch counts characters. Unlike Emit, it leaves the
// destination terminated whenever it gets past the size check.
static NTSTATUS PrintfInto(WCHAR* dest, size_t cch, const WCHAR* format, va_list ap) {
  // Zero is refused because not even the NUL would fit; dest is then left untouched.
  if (cch == 0 || cch > 0x7fffffff) return STATUS_INVALID_PARAMETER;
  std::u16string text = FormatText(format, true, ap);
  // On overflow the text is cut to cch - 1 characters and still terminated, so a caller may use
  // the shortened result. With cch 4, "hello" leaves "hel".
  if (text.size() >= cch) {
    memcpy(dest, text.data(), (cch - 1) * 2);
    dest[cch - 1] = 0;
    return STATUS_BUFFER_OVERFLOW;
  }
  memcpy(dest, text.data(), text.size() * 2);
  dest[text.size()] = 0;
  return STATUS_SUCCESS;
}

NTSTATUS RtlStringCbPrintfW(WCHAR* pszDest, size_t cbDest, const WCHAR* pszFormat, ...) {
  va_list ap;
  va_start(ap, pszFormat);
  // The size is in bytes here; halving it gives characters, and an odd last byte goes unused.
  NTSTATUS st = PrintfInto(pszDest, cbDest / 2, pszFormat, ap);
  va_end(ap);
  return st;
}

NTSTATUS RtlStringCchPrintfW(WCHAR* pszDest, size_t cchDest, const WCHAR* pszFormat, ...) {
  va_list ap;
  va_start(ap, pszFormat);
  NTSTATUS st = PrintfInto(pszDest, cchDest, pszFormat, ap);
  va_end(ap);
  return st;
}

size_t wcslen(const WCHAR* s) {
  size_t n = 0;
  while (s[n]) ++n;
  return n;
}

WCHAR* wcscpy(WCHAR* dst, const WCHAR* src) {
  size_t i = 0;
  for (; src[i]; ++i) dst[i] = src[i];
  dst[i] = 0;
  return dst;
}

// Fills exactly n characters: a shorter source is padded with NULs, while a source of n or more
// characters leaves dst without a terminator.
WCHAR* wcsncpy(WCHAR* dst, const WCHAR* src, size_t n) {
  size_t i = 0;
  for (; i < n && src[i]; ++i) dst[i] = src[i];
  for (; i < n; ++i) dst[i] = 0;
  return dst;
}

WCHAR* wcscat(WCHAR* dst, const WCHAR* src) {
  wcscpy(dst + wcslen(dst), src);
  return dst;
}

int wcscmp(const WCHAR* a, const WCHAR* b) {
  for (;; ++a, ++b) {
    // Orders by the numeric value of the code units, without any locale collation.
    if (*a != *b) return *a < *b ? -1 : 1;
    if (!*a) return 0;
  }
}

int _wcsicmp(const WCHAR* a, const WCHAR* b) {
  for (;; ++a, ++b) {
    // Both sides fold to upper case, which also settles the order against punctuation: "a" sorts
    // before "_" here (0x41 against 0x5F), though wcscmp puts it after.
    char16_t x = UpW(*a), y = UpW(*b);
    if (x != y) return x < y ? -1 : 1;
    if (!x) return 0;
  }
}

const WCHAR* wcsstr(const WCHAR* haystack, const WCHAR* needle) {
  size_t n = wcslen(needle);
  for (; *haystack; ++haystack)
    if (!memcmp(haystack, needle, n * 2)) return haystack;
  // Reached with an empty needle only when the haystack is empty too; the answer is then the empty
  // haystack itself instead of null.
  return n ? nullptr : haystack;
}

WCHAR* wcsstr(WCHAR* haystack, const WCHAR* needle) { return (WCHAR*)wcsstr((const WCHAR*)haystack, needle); }

NTSTATUS RtlStringCbCopyW(WCHAR* pszDest, size_t cbDest, const WCHAR* pszSrc) {
  size_t cch = cbDest / 2;
  if (cch == 0) return STATUS_INVALID_PARAMETER;
  size_t n = wcslen(pszSrc);
  // The copy is cut to fit and terminated, and the overflow status tells the caller that
  // characters were lost. Source and destination must not overlap, because memcpy is used.
  if (n >= cch) {
    memcpy(pszDest, pszSrc, (cch - 1) * 2);
    pszDest[cch - 1] = 0;
    return STATUS_BUFFER_OVERFLOW;
  }
  // The extra character carries the terminator across.
  memcpy(pszDest, pszSrc, (n + 1) * 2);
  return STATUS_SUCCESS;
}

NTSTATUS RtlStringCbCatW(WCHAR* pszDest, size_t cbDest, const WCHAR* pszSrc) {
  size_t cch = cbDest / 2, used = 0;
  while (used < cch && pszDest[used]) ++used;
  // No NUL was found within the buffer, so there is no valid end to append to. This also covers a
  // cbDest below 2, where cch is 0.
  if (used == cch) return STATUS_INVALID_PARAMETER;
  // Only the space from the old terminator onward is passed on, so truncation and termination
  // follow the copy routine's rules and the existing text is kept.
  return RtlStringCbCopyW(pszDest + used, (cch - used) * 2, pszSrc);
}

extern "C" {

// =========================================================================================
// Counted strings
VOID RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString) {
  if (!SourceString) {
    DestinationString->Length = DestinationString->MaximumLength = 0;
    DestinationString->Buffer = nullptr;
    return;
  }
  size_t n = wcslen(SourceString) * 2;
  // Length fields are 16 bits. Capping at 0xFFFC keeps the byte count even and lets MaximumLength,
  // two more, still fit as 0xFFFE.
  if (n > 0xfffc) n = 0xfffc;
  DestinationString->Length = (USHORT)n;
  DestinationString->MaximumLength = (USHORT)(n + 2);
  DestinationString->Buffer = (PWSTR)SourceString;
}

// The narrow counterpart: it also borrows the caller's buffer, and the cap leaves room for one NUL
// byte in the 16-bit MaximumLength.
VOID RtlInitAnsiString(PANSI_STRING DestinationString, PCSTR SourceString) {
  if (!SourceString) {
    DestinationString->Length = DestinationString->MaximumLength = 0;
    DestinationString->Buffer = nullptr;
    return;
  }
  size_t n = strlen(SourceString);
  if (n > 0xfffe) n = 0xfffe;
  DestinationString->Length = (USHORT)n;
  DestinationString->MaximumLength = (USHORT)(n + 1);
  DestinationString->Buffer = (PCHAR)SourceString;
}

VOID RtlInitString(PSTRING DestinationString, PCSTR SourceString) { RtlInitAnsiString(DestinationString, SourceString); }

static constexpr ULONG kStringTag = 0x67727453;  // "Strg"

// Converts by giving each byte the code unit of the same value. When asked to allocate, the buffer
// comes from paged pool and the caller releases it with RtlFreeUnicodeString; otherwise the
// existing Buffer is filled.
NTSTATUS RtlAnsiStringToUnicodeString(PUNICODE_STRING DestinationString, PCANSI_STRING SourceString,
                                      BOOLEAN AllocateDestinationString) {
  size_t need = (size_t)SourceString->Length * 2;
  // The doubled size plus a terminator must fit 16 bits: 32766 source bytes pass (65534), 32767 do
  // not (65536).
  if (need + 2 > 0xffff) return STATUS_INVALID_PARAMETER;
  if (AllocateDestinationString) {
    DestinationString->Buffer = (PWSTR)ExAllocatePoolWithTag(PagedPool, need + 2, kStringTag);
    if (!DestinationString->Buffer) return STATUS_NO_MEMORY;
    DestinationString->MaximumLength = (USHORT)(need + 2);
  } else if (DestinationString->MaximumLength < need) {
    return STATUS_BUFFER_OVERFLOW;
  }
  for (USHORT i = 0; i < SourceString->Length; ++i)
    DestinationString->Buffer[i] = (WCHAR)(unsigned char)SourceString->Buffer[i];
  DestinationString->Length = (USHORT)need;
  if (DestinationString->MaximumLength >= need + 2) DestinationString->Buffer[need / 2] = 0;
  return STATUS_SUCCESS;
}

NTSTATUS RtlUnicodeStringToAnsiString(PANSI_STRING DestinationString, PCUNICODE_STRING SourceString,
                                      BOOLEAN AllocateDestinationString) {
  size_t chars = SourceString->Length / 2;
  NTSTATUS st = STATUS_SUCCESS;
  if (AllocateDestinationString) {
    DestinationString->Buffer = (PCHAR)ExAllocatePoolWithTag(PagedPool, chars + 1, kStringTag);
    if (!DestinationString->Buffer) return STATUS_NO_MEMORY;
    DestinationString->MaximumLength = (USHORT)(chars + 1);
  } else if (DestinationString->MaximumLength <= chars) {
    if (DestinationString->MaximumLength == 0) return STATUS_BUFFER_OVERFLOW;
    chars = DestinationString->MaximumLength - 1;
    st = STATUS_BUFFER_OVERFLOW;
  }
  for (size_t i = 0; i < chars; ++i) {
    WCHAR c = SourceString->Buffer[i];
    // Units above 0xFF have no single-byte form here and become a question mark, one for one, so
    // the length stays predictable.
    DestinationString->Buffer[i] = c < 0x100 ? (char)c : '?';
  }
  DestinationString->Buffer[chars] = 0;
  DestinationString->Length = (USHORT)chars;
  return st;
}

// Buffer must have come from the pool, as with the allocating conversions. Clearing the fields
// afterwards makes a second call on the same structure harmless.
VOID RtlFreeUnicodeString(PUNICODE_STRING UnicodeString) {
  if (UnicodeString->Buffer) ExFreePool(UnicodeString->Buffer);
  UnicodeString->Buffer = nullptr;
  UnicodeString->Length = UnicodeString->MaximumLength = 0;
}

VOID RtlFreeAnsiString(PANSI_STRING AnsiString) {
  if (AnsiString->Buffer) ExFreePool(AnsiString->Buffer);
  AnsiString->Buffer = nullptr;
  AnsiString->Length = AnsiString->MaximumLength = 0;
}

// Truncates silently to the destination's capacity. A null source empties the string but keeps its
// Buffer and MaximumLength for reuse.
VOID RtlCopyUnicodeString(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString) {
  if (!SourceString) {
    DestinationString->Length = 0;
    return;
  }
  USHORT n = std::min(SourceString->Length, DestinationString->MaximumLength);
  // Rounds down to whole characters, in case an odd MaximumLength set the limit.
  n &= ~1;
  memmove(DestinationString->Buffer, SourceString->Buffer, n);
  DestinationString->Length = n;
  // The terminator is a courtesy, written only when space remains; an exactly full destination has
  // none, so readers must go by Length.
  if (n + 2 <= DestinationString->MaximumLength) DestinationString->Buffer[n / 2] = 0;
}

NTSTATUS RtlAppendUnicodeToString(PUNICODE_STRING Destination, PCWSTR Source) {
  if (!Source) return STATUS_SUCCESS;
  size_t n = wcslen(Source) * 2;
  // All or nothing: if the whole source does not fit, the destination is left as it was. Filling
  // it exactly to MaximumLength is allowed, without a NUL.
  if (Destination->Length + n > Destination->MaximumLength) return STATUS_BUFFER_TOO_SMALL;
  memmove((char*)Destination->Buffer + Destination->Length, Source, n);
  Destination->Length = (USHORT)(Destination->Length + n);
  if (Destination->Length + 2 <= Destination->MaximumLength) Destination->Buffer[Destination->Length / 2] = 0;
  return STATUS_SUCCESS;
}

NTSTATUS RtlAppendUnicodeStringToString(PUNICODE_STRING Destination, PCUNICODE_STRING Source) {
  if (Destination->Length + Source->Length > Destination->MaximumLength) return STATUS_BUFFER_TOO_SMALL;
  // The offset is in bytes, hence the char pointer. memmove permits overlap, so a string may be
  // appended to itself.
  memmove((char*)Destination->Buffer + Destination->Length, Source->Buffer, Source->Length);
  Destination->Length = (USHORT)(Destination->Length + Source->Length);
  if (Destination->Length + 2 <= Destination->MaximumLength) Destination->Buffer[Destination->Length / 2] = 0;
  return STATUS_SUCCESS;
}

NTSTATUS RtlIntegerToUnicodeString(ULONG Value, ULONG Base, PUNICODE_STRING String) {
  if (Base == 0) Base = 10;
  if (Base != 2 && Base != 8 && Base != 10 && Base != 16) return STATUS_INVALID_PARAMETER;
  char digits[40];
  int n = 0;
  // Produces digits from the lowest up; testing at the end makes 0 yield "0". For 26 in base 16 it
  // stores "A" then "1", and the copy below reverses them to "1A". Base 2 needs at most 32 digits,
  // within the array.
  do {
    ULONG d = Value % Base;
    digits[n++] = (char)(d < 10 ? '0' + d : 'A' + d - 10);
    Value /= Base;
  } while (Value);
  // The digits must leave space over for the terminator; otherwise String is not modified.
  if ((size_t)n * 2 >= String->MaximumLength) return STATUS_BUFFER_OVERFLOW;
  for (int i = 0; i < n; ++i) String->Buffer[i] = (WCHAR)digits[n - 1 - i];
  String->Buffer[n] = 0;
  String->Length = (USHORT)(n * 2);
  return STATUS_SUCCESS;
}

// Parses leading spaces, one optional sign, an optional prefix and then digits. It stops at the
// first character that is not a digit of the base and still succeeds, so "12ab" in base 10 gives
// 12 and text without digits gives 0.
NTSTATUS RtlUnicodeStringToInteger(PCUNICODE_STRING String, ULONG Base, PULONG Value) {
  size_t i = 0, n = String->Length / 2;
  const WCHAR* s = String->Buffer;
  while (i < n && s[i] == u' ') ++i;
  bool neg = false;
  if (i < n && (s[i] == u'-' || s[i] == u'+')) neg = s[i++] == u'-';
  // Prefixes are recognised only when the base is 0, and only in lower case: "0x1F" gives 31, but
  // with base 16 passed explicitly parsing stops at the x and gives 0.
  if (Base == 0) {
    Base = 10;
    if (i + 1 < n && s[i] == u'0') {
      if (s[i + 1] == u'x') Base = 16, i += 2;
      else if (s[i + 1] == u'o') Base = 8, i += 2;
      else if (s[i + 1] == u'b') Base = 2, i += 2;
    }
  } else if (Base != 2 && Base != 8 && Base != 10 && Base != 16) {
    return STATUS_INVALID_PARAMETER;
  }
  ULONG v = 0;
  for (; i < n; ++i) {
    WCHAR c = s[i];
    ULONG d = c >= u'0' && c <= u'9' ? c - u'0' : c >= u'a' && c <= u'f' ? c - u'a' + 10
            : c >= u'A' && c <= u'F' ? c - u'A' + 10 : 99;
    // Non-digits map to 99, above every permitted base, so this one test ends the number both for
    // foreign characters and for digits too large for the base.
    if (d >= Base) break;
    v = v * Base + d;
  }
  *Value = neg ? (ULONG)(-(LONG)v) : v;
  return STATUS_SUCCESS;
}

// Negative, zero or positive like strcmp. The first differing unit decides; if one string is a
// prefix of the other, the shorter sorts first.
LONG RtlCompareUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive) {
  size_t a = String1->Length / 2, b = String2->Length / 2;
  for (size_t i = 0; i < a && i < b; ++i) {
    WCHAR x = String1->Buffer[i], y = String2->Buffer[i];
    if (CaseInSensitive) x = UpW(x), y = UpW(y);
    if (x != y) return (LONG)x - (LONG)y;
  }
  return (LONG)a - (LONG)b;
}

BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive) {
  // Comparing lengths first settles most unequal pairs without touching the text.
  return String1->Length == String2->Length && RtlCompareUnicodeString(String1, String2, CaseInSensitive) == 0;
}

// Tests whether String1 is the beginning of String2, so the order of arguments matters. An empty
// String1 matches everything.
BOOLEAN RtlPrefixUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive) {
  if (String1->Length > String2->Length) return FALSE;
  // A copy of the header, shortened to the prefix length, shares String2's buffer; the caller's
  // structure stays unchanged and no text is copied.
  UNICODE_STRING head = *String2;
  head.Length = String1->Length;
  return RtlCompareUnicodeString(String1, &head, CaseInSensitive) == 0;
}

NTSTATUS RtlStringFromGUID(REFGUID Guid, PUNICODE_STRING GuidString) {
  char buf[48];
  // The braced form is 38 characters long, so it fits buf with its NUL. The first three fields
  // print as numbers and the last eight bytes in storage order.
  snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", Guid.Data1, Guid.Data2, Guid.Data3,
           Guid.Data4[0], Guid.Data4[1], Guid.Data4[2], Guid.Data4[3], Guid.Data4[4], Guid.Data4[5], Guid.Data4[6],
           Guid.Data4[7]);
  ANSI_STRING a;
  RtlInitAnsiString(&a, buf);
  // The result is always newly allocated, whatever GuidString held before, and the caller frees it
  // with RtlFreeUnicodeString.
  return RtlAnsiStringToUnicodeString(GuidString, &a, TRUE);
}

BOOLEAN RtlEqualGuid(const GUID* a, const GUID* b) { return memcmp(a, b, sizeof(GUID)) == 0; }

// =========================================================================================
// Debugger output
ULONG vDbgPrintEx(ULONG ComponentId, ULONG Level, PCSTR Format, va_list ap) {
  std::string text = ToUtf8(FormatText(Widen(Format), false, ap));
  if (auto* m = Machine::Current()) m->DebugPrint(text);
  return STATUS_SUCCESS;
}

ULONG DbgPrint(PCSTR Format, ...) {
  va_list ap;
  va_start(ap, Format);
  vDbgPrintEx(0, 0, Format, ap);
  va_end(ap);
  return STATUS_SUCCESS;
}

ULONG DbgPrintEx(ULONG ComponentId, ULONG Level, PCSTR Format, ...) {
  va_list ap;
  va_start(ap, Format);
  vDbgPrintEx(ComponentId, Level, Format, ap);
  va_end(ap);
  return STATUS_SUCCESS;
}

// Only writes a marker line to the debug output; execution carries on with the next statement.
VOID DbgBreakPoint(void) {
  if (auto* m = Machine::Current()) m->DebugPrint("*** DbgBreakPoint\n");
}

// =========================================================================================
// NTSTATUS to Win32 error, as user mode sees a failed request.
ULONG RtlNtStatusToDosError(NTSTATUS Status) { return avplat::ntos::NtStatusToWin32Error(Status); }

}  // extern "C"

namespace avplat::ntos {

// Looks the status up in the table first, then tries to unwrap an embedded Win32 code, and finally
// falls back to a generic error. The mapping is many to one, so the original status cannot be
// recovered from the result.
ULONG NtStatusToWin32Error(NTSTATUS status) {
  struct Row {
    NTSTATUS status;
    ULONG error;
  };
  // Scanned from the top, so if a status were listed twice the earlier row would win.
  static const Row rows[] = {
      {STATUS_SUCCESS, 0},
      {STATUS_NOT_LOCKED, 158},                 // ERROR_NOT_LOCKED
      {STATUS_REVISION_MISMATCH, 1306},         // ERROR_REVISION_MISMATCH
      {STATUS_ADAPTER_HARDWARE_ERROR, 1117},    // ERROR_IO_DEVICE
      {STATUS_PENDING, 997},                    // ERROR_IO_PENDING
      {STATUS_TIMEOUT, 258},                    // WAIT_TIMEOUT
      {STATUS_BUFFER_OVERFLOW, 234},            // ERROR_MORE_DATA
      {STATUS_NO_MORE_ENTRIES, 259},            // ERROR_NO_MORE_ITEMS
      {STATUS_NO_MORE_FILES, 18},               // ERROR_NO_MORE_FILES
      {STATUS_DEVICE_BUSY, 170},                // ERROR_BUSY
      {STATUS_VERIFY_REQUIRED, 1110},           // ERROR_MEDIA_CHANGED
      {STATUS_MEDIA_CHANGED, 1110},             // ERROR_MEDIA_CHANGED
      {STATUS_UNSUCCESSFUL, 31},                // ERROR_GEN_FAILURE
      {STATUS_NOT_IMPLEMENTED, 1},              // ERROR_INVALID_FUNCTION
      {STATUS_INVALID_INFO_CLASS, 87},          // ERROR_INVALID_PARAMETER
      {STATUS_INFO_LENGTH_MISMATCH, 24},        // ERROR_BAD_LENGTH
      {STATUS_ACCESS_VIOLATION, 998},           // ERROR_NOACCESS
      {STATUS_INVALID_HANDLE, 6},               // ERROR_INVALID_HANDLE
      {STATUS_INVALID_PARAMETER, 87},           // ERROR_INVALID_PARAMETER
      {STATUS_NO_SUCH_DEVICE, 2},               // ERROR_FILE_NOT_FOUND
      {STATUS_NO_SUCH_FILE, 2},                 // ERROR_FILE_NOT_FOUND
      {STATUS_INVALID_DEVICE_REQUEST, 1},       // ERROR_INVALID_FUNCTION
      {STATUS_END_OF_FILE, 38},                 // ERROR_HANDLE_EOF
      {STATUS_NO_MEDIA_IN_DEVICE, 21},          // ERROR_NOT_READY
      {STATUS_UNRECOGNIZED_MEDIA, 1785},        // ERROR_UNRECOGNIZED_MEDIA
      {STATUS_NONEXISTENT_SECTOR, 27},          // ERROR_SECTOR_NOT_FOUND
      {STATUS_MORE_PROCESSING_REQUIRED, 234},   // ERROR_MORE_DATA
      {STATUS_NO_MEMORY, 8},                    // ERROR_NOT_ENOUGH_MEMORY
      {STATUS_ACCESS_DENIED, 5},                // ERROR_ACCESS_DENIED
      {STATUS_BUFFER_TOO_SMALL, 122},           // ERROR_INSUFFICIENT_BUFFER
      {STATUS_OBJECT_TYPE_MISMATCH, 6},         // ERROR_INVALID_HANDLE
      {STATUS_OBJECT_NAME_INVALID, 123},        // ERROR_INVALID_NAME
      {STATUS_OBJECT_NAME_NOT_FOUND, 2},        // ERROR_FILE_NOT_FOUND
      {STATUS_OBJECT_NAME_COLLISION, 183},      // ERROR_ALREADY_EXISTS
      {STATUS_OBJECT_PATH_INVALID, 161},        // ERROR_BAD_PATHNAME
      {STATUS_OBJECT_PATH_NOT_FOUND, 3},        // ERROR_PATH_NOT_FOUND
      {STATUS_OBJECT_PATH_SYNTAX_BAD, 161},     // ERROR_BAD_PATHNAME
      {STATUS_DATA_ERROR, 23},                  // ERROR_CRC
      {STATUS_CRC_ERROR, 23},                   // ERROR_CRC
      {STATUS_SHARING_VIOLATION, 32},           // ERROR_SHARING_VIOLATION
      {STATUS_DELETE_PENDING, 5},               // ERROR_ACCESS_DENIED
      {STATUS_INSUFFICIENT_RESOURCES, 1450},    // ERROR_NO_SYSTEM_RESOURCES
      {STATUS_DEVICE_DATA_ERROR, 23},           // ERROR_CRC
      {STATUS_DEVICE_NOT_CONNECTED, 1167},      // ERROR_DEVICE_NOT_CONNECTED
      {STATUS_DEVICE_POWER_FAILURE, 21},        // ERROR_NOT_READY
      {STATUS_MEDIA_WRITE_PROTECTED, 19},       // ERROR_WRITE_PROTECT
      {STATUS_DEVICE_NOT_READY, 21},            // ERROR_NOT_READY
      {STATUS_IO_TIMEOUT, 121},                 // ERROR_SEM_TIMEOUT
      {STATUS_FILE_IS_A_DIRECTORY, 5},          // ERROR_ACCESS_DENIED
      {STATUS_NOT_SUPPORTED, 50},               // ERROR_NOT_SUPPORTED
      {STATUS_DEVICE_DOES_NOT_EXIST, 55},       // ERROR_DEV_NOT_EXIST
      {STATUS_CANCELLED, 995},                  // ERROR_OPERATION_ABORTED
      {STATUS_FILE_CLOSED, 6},                  // ERROR_INVALID_HANDLE
      {STATUS_INVALID_DEVICE_STATE, 22},        // ERROR_BAD_COMMAND
      {STATUS_IO_DEVICE_ERROR, 1117},           // ERROR_IO_DEVICE
      {STATUS_INVALID_BUFFER_SIZE, 1784},       // ERROR_INVALID_USER_BUFFER
      {STATUS_NOT_FOUND, 1168},                 // ERROR_NOT_FOUND
      {STATUS_DEVICE_REMOVED, 1617},            // ERROR_DEVICE_REMOVED
  };
  for (const Row& r : rows)
    if (r.status == status) return r.error;
  // A Win32 error carried as an NTSTATUS (facility 7).
  if (((ULONG)status & 0xFFFF0000u) == 0xC0070000u || ((ULONG)status & 0xFFFF0000u) == 0x80070000u)
    return (ULONG)status & 0xFFFF;
  return 317;  // ERROR_MR_MID_NOT_FOUND: no mapping
}

}  // namespace avplat::ntos
