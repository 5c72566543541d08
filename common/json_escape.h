// The two-character escapes of a JSON string, as the crash handler library's writer and the
// reporter's manifest write them: \" \\ \/ \n \r \b \t \f. Allocation-free, for the crash path too.
#pragma once

// The escape letter that follows the backslash for `byte`, or 0 when `byte` has no two-character
// escape (other control characters are each writer's own choice: dropped, or \u00XX).
inline char JsonEscapeLetter(unsigned char byte) {
  switch (byte) {
    case '"': return '"';
    case '\\': return '\\';
    case '/': return '/';
    case '\n': return 'n';
    case '\r': return 'r';
    case '\b': return 'b';
    case '\t': return 't';
    case '\f': return 'f';
    default: return 0;
  }
}
