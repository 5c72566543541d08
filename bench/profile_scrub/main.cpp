// Times the profile scrub as a form field takes it (UTF-8 to wide, WithoutProfilePath, back to
// UTF-8) on a 16 MiB data file value of "\users\" repeated, and on one of the same size of
// "\abcde\" (the same separators, no hit), and prints "<hits ms> <plain ms>", each the median of
// five runs taken in turns.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "delivery/form_parts.h"
#include "log/reporter_log.h"

namespace {

// A data file's value of this size: as large as a data file may be.
constexpr size_t kValueBytes = 16u * 1024 * 1024;
constexpr int kRuns = 5;

std::string Repeated(const std::string& piece) {
  std::string text;
  text.reserve(kValueBytes);
  while (text.size() + piece.size() <= kValueBytes) text += piece;
  text.append(kValueBytes - text.size(), 'x');
  return text;
}

double ScrubMilliseconds(const std::string& value, size_t* out_size) {
  LARGE_INTEGER frequency, began, ended;
  QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&began);
  const std::string field = ToUtf8(WithoutProfilePath(FromUtf8(value), L"C:\\Users\\Ada"));
  QueryPerformanceCounter(&ended);
  *out_size = field.size();
  return 1000.0 * static_cast<double>(ended.QuadPart - began.QuadPart) / static_cast<double>(frequency.QuadPart);
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int wmain() {
  const std::string hits = Repeated("\\users\\");
  const std::string plain = Repeated("\\abcde\\");
  std::vector<double> hit_ms, plain_ms;
  size_t hit_size = 0, plain_size = 0;
  for (int run = 0; run < kRuns; ++run) {
    hit_ms.push_back(ScrubMilliseconds(hits, &hit_size));
    plain_ms.push_back(ScrubMilliseconds(plain, &plain_size));
  }
  if (plain_size != plain.size() || hit_size <= hits.size()) {
    fprintf(stderr, "the scrub did not do its work (%zu, %zu)\n", hit_size, plain_size);
    return 1;
  }
  printf("%.1f %.1f\n", Median(hit_ms), Median(plain_ms));
  return 0;
}
