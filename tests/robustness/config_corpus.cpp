#include "config_corpus.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <random>

namespace robustness {

namespace {

constexpr size_t kLargestFile = 4096;
constexpr int kRandomSizedFiles = 600;
constexpr int kRandomByteFiles = 300;
// Replacement bytes tried at every offset, besides the flipped low bit of the byte there.
constexpr uint8_t kByteValues[] = {0x00, 0x01, 0x7F, 0x80, 0xFF, '\\'};

constexpr uint64_t kCounts[] = {0, 1, 2, 3, 0xFF, 0x100000000ull, 0x7FFFFFFFFFFFFFFFull, 0xFFFFFFFFFFFFFFFFull};
constexpr int32_t kPlatforms[] = {INT32_MIN, -256, -1, 0, 1, 2, 3, 0xFF, 0x100, 0x101, INT32_MAX};

// The engine's raw output only: distributions differ between standard libraries, the engine does not.
class Bytes {
 public:
  explicit Bytes(uint32_t seed) : engine_(seed) {}
  uint32_t Below(uint32_t bound) { return static_cast<uint32_t>(engine_() % bound); }
  std::string Random(size_t count) {
    std::string bytes(count, '\0');
    for (char& c : bytes) c = static_cast<char>(engine_() & 0xFF);
    return bytes;
  }

 private:
  std::mt19937 engine_;
};

}  // namespace

std::string RecordBytes(const BootstrapData& record) {
  return std::string(reinterpret_cast<const char*>(&record), sizeof record);
}

std::vector<ConfigFile> MakeConfigCorpus(const BootstrapData& valid, uint32_t seed) {
  std::vector<ConfigFile> corpus;
  const std::string base = RecordBytes(valid);
  corpus.push_back({"valid", base});

  for (size_t offset = 0; offset < base.size(); ++offset) {
    std::string flipped = base;
    flipped[offset] = static_cast<char>(flipped[offset] ^ 0x01);
    corpus.push_back({"flip@" + std::to_string(offset), flipped});
    for (uint8_t value : kByteValues) {
      std::string changed = base;
      if (static_cast<uint8_t>(changed[offset]) == value) continue;
      changed[offset] = static_cast<char>(value);
      corpus.push_back({"byte" + std::to_string(value) + "@" + std::to_string(offset), changed});
    }
  }

  Bytes random(seed);
  for (size_t length = 0; length <= base.size() + 1; ++length) {
    corpus.push_back({"cut" + std::to_string(length), (base + "x").substr(0, length)});
  }
  for (int i = 0; i < kRandomSizedFiles; ++i) {
    // The valid record cut or extended to a random size, the extension random.
    const size_t length = random.Below(kLargestFile + 1);
    std::string bytes = base.substr(0, std::min(length, base.size()));
    if (length > bytes.size()) bytes += random.Random(length - bytes.size());
    corpus.push_back({"sized" + std::to_string(i), bytes});
  }
  for (int i = 0; i < kRandomByteFiles; ++i) {
    std::string bytes = random.Random(random.Below(kLargestFile + 1));
    // Half of them with a size field that passes, so that the later checks meet random fields.
    if (i % 2 == 0 && bytes.size() >= sizeof(uint64_t)) memcpy(&bytes[0], &valid.size, sizeof valid.size);
    corpus.push_back({"random" + std::to_string(i), bytes});
  }

  struct Field {
    const char* name;
    size_t offset;
    size_t width;
  };
  const Field texts[] = {{"service_name", offsetof(BootstrapData, service_name), kServiceNameField},
                         {"project", offsetof(BootstrapData, project), kTextField},
                         {"first_party_project", offsetof(BootstrapData, first_party_project), kTextField}};
  std::string all_texts = base;
  for (const Field& field : texts) {
    for (const char fill : {'A', '\xFF', '%', '\\'}) {
      std::string bytes = base;
      memset(&bytes[field.offset], fill, field.width);
      memset(&all_texts[field.offset], fill, field.width);
      corpus.push_back({std::string(field.name) + "-without-nul-" + std::to_string(static_cast<uint8_t>(fill)), bytes});
    }
  }
  corpus.push_back({"no-text-ends", all_texts});
  // Format directives in every text: the name reaches CreateMutexA and OpenServiceA, the others the reports.
  {
    BootstrapData record = valid;
    strcpy(record.service_name, "%s%n%ls%x%x%x%x%x%x%x%x%x%x%x");
    strcpy(record.project, "%s%n%s%n%s%n%s");
    strcpy(record.first_party_project, "\"},{\\u0000");
    corpus.push_back({"directives", RecordBytes(record)});
  }

  for (uint64_t game : kCounts) {
    for (uint64_t driver : kCounts) {
      BootstrapData record = valid;
      record.game_digest_count = game;
      record.driver_digest_count = driver;
      corpus.push_back({"counts" + std::to_string(game) + "," + std::to_string(driver), RecordBytes(record)});
    }
  }
  for (unsigned build = 0; build <= 0xFF; ++build) {
    BootstrapData record = valid;
    record.engine_build = static_cast<uint8_t>(build);
    corpus.push_back({"engine_build" + std::to_string(build), RecordBytes(record)});
  }
  for (int32_t platform : kPlatforms) {
    BootstrapData record = valid;
    record.first_party_platform = platform;
    corpus.push_back({"first_party_platform" + std::to_string(platform), RecordBytes(record)});
  }
  return corpus;
}

LoaderOutcome ExpectedOutcome(const std::string& bytes) {
  LoaderOutcome outcome;
  if (bytes.size() < kBootstrapDataSize) {
    outcome.error = kShortConfigurationError;
    outcome.line = "Invalid config file size (" + std::to_string(bytes.size()) + ").\n";
    return outcome;
  }
  uint64_t size_field = 0;
  memcpy(&size_field, bytes.data(), sizeof size_field);
  const bool name_ends = memchr(bytes.data() + offsetof(BootstrapData, service_name), '\0', kServiceNameField) != nullptr;
  outcome.accepted = size_field == kBootstrapDataSize && name_ends;
  if (!outcome.accepted) outcome.error = kInvalidConfigurationError;
  return outcome;
}

}  // namespace robustness
