#define _CRT_RAND_S
#include "delivery/make_body.h"

#include <cstdio>
#include <cstdlib>

#include <new>

#include "delivery/form_parts.h"

namespace {

// Random hex digits, the body's boundary (upload_body.h).
std::string RandomHex(size_t digits) {
  std::string text;
  while (text.size() < digits) {
    unsigned int value = 0;
    if (rand_s(&value) != 0) value = static_cast<unsigned int>(GetTickCount64() * 2654435761u + text.size());
    char part[16];
    std::snprintf(part, sizeof part, "%08x", value);
    text += part;
  }
  return text.substr(0, digits);
}

}  // namespace

BodyBuild MakeBody(DeliveryJob* job, bool minidump_only, UploadBody* body, bool* lacks_dump) {
  try {
    ReportForm form = ReportParts(job->folder, job->manifest, job->settings->fields, minidump_only,
                                  job->settings->server, SendsSentryEventId(job->settings->server, job->url.path));
    SetFieldsLeftOut(form.left_out, &job->record);
    *lacks_dump = FormLacksNamedDump(form, job->manifest);
    if (*lacks_dump) {
      BodyBuild build;
      build.reason = "the minidump its manifest names could not be read";
      return build;
    }
    return BuildUploadBody(std::move(form), job->settings->gzip, job->settings->max_bytes, RandomHex(32), body);
  } catch (const std::bad_alloc&) {
    BodyBuild build;
    build.reason = "memory ran out while the report's form was read";
    return build;
  }
}
