// Pages made up in this process's memory that begin as a 64-bit image's headers (DOS and NT headers
// with every data directory empty), for the readers of a host's image to meet what real images
// never hold. The cases fill in the directories and what they point at.
#pragma once

#include <windows.h>

#include <cstdint>

class MadeUpPages {
 public:
  explicit MadeUpPages(uint32_t size) {
    base_ = static_cast<uint8_t*>(VirtualAlloc(nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    if (base_ == nullptr) return;
    auto* dos = reinterpret_cast<IMAGE_DOS_HEADER*>(base_);
    dos->e_magic = IMAGE_DOS_SIGNATURE;
    dos->e_lfanew = 0x80;
    nt()->Signature = IMAGE_NT_SIGNATURE;
    nt()->OptionalHeader.Magic = IMAGE_NT_OPTIONAL_HDR64_MAGIC;
    nt()->OptionalHeader.NumberOfRvaAndSizes = IMAGE_NUMBEROF_DIRECTORY_ENTRIES;
  }
  ~MadeUpPages() {
    if (base_ != nullptr) VirtualFree(base_, 0, MEM_RELEASE);
  }
  MadeUpPages(const MadeUpPages&) = delete;
  MadeUpPages& operator=(const MadeUpPages&) = delete;

  bool ready() const { return base_ != nullptr; }
  uint64_t base() const { return reinterpret_cast<uintptr_t>(base_); }
  uint8_t* At(uint32_t rva) const { return base_ + rva; }
  IMAGE_NT_HEADERS64* nt() const { return reinterpret_cast<IMAGE_NT_HEADERS64*>(base_ + 0x80); }
  IMAGE_DATA_DIRECTORY& Directory(int index) const { return nt()->OptionalHeader.DataDirectory[index]; }

 private:
  uint8_t* base_ = nullptr;
};
