#include "unwind_cfi.h"

#include <map>

#include "byte_reader.h"

namespace breakpad_symbols {

namespace {

enum UnwindOp : uint8_t {
  kPushNonvolatile = 0,
  kAllocLarge = 1,
  kAllocSmall = 2,
  kSetFrameRegister = 3,
  kSaveNonvolatile = 4,
  kSaveNonvolatileFar = 5,
  kSaveXmm128 = 8,
  kSaveXmm128Far = 9,
  kPushMachineFrame = 10,
};
constexpr uint8_t kChainedInfo = 0x4;  // UNW_FLAG_CHAININFO
// Chains longer than this are damaged (a linker writes one link, two at most).
constexpr int kLongestChain = 8;

// One unwind operation, decoded, with the prolog offset after which it has happened.
struct Operation {
  uint8_t prolog_offset = 0;
  uint8_t op = 0;
  uint8_t info = 0;
  uint32_t operand = 0;  // the allocation's size or the save's offset, in bytes
  unsigned frame_register = 0;
  unsigned frame_offset = 0;  // the frame register's distance above the stack pointer, in bytes
};

// The operations of the unwind information at `rva` in prolog order, preceded by those of the
// function it chains to. False for damaged or unsupported information.
bool Decode(const PeFile& image, uint32_t rva, int depth, std::vector<Operation>* primary, std::vector<Operation>* own) {
  std::string_view header;
  if (depth > kLongestChain || !image.BytesAt(rva, 4, &header)) return false;
  ByteReader reader(header);
  const uint8_t version_and_flags = reader.U8();
  const unsigned version = version_and_flags & 0x7;
  const unsigned flags = version_and_flags >> 3;
  reader.U8();  // prolog size
  const unsigned count = reader.U8();
  const uint8_t frame = reader.U8();
  if (version != 1 && version != 2) return false;
  std::string_view codes;
  if (!image.BytesAt(rva + 4, count * 2, &codes)) return false;
  ByteReader code(codes);
  std::vector<Operation> operations;
  while (!code.at_end()) {
    Operation operation;
    operation.prolog_offset = code.U8();
    const uint8_t op_and_info = code.U8();
    operation.op = op_and_info & 0xF;
    operation.info = op_and_info >> 4;
    operation.frame_register = frame & 0xF;
    operation.frame_offset = (frame >> 4) * 16u;
    switch (operation.op) {
      case kPushNonvolatile:
      case kSetFrameRegister:
        break;
      case kAllocSmall:
        operation.operand = operation.info * 8u + 8u;
        break;
      case kAllocLarge:
        if (operation.info == 0) {
          operation.operand = code.U16() * 8u;
        } else if (operation.info == 1) {
          operation.operand = code.U32();
        } else {
          return false;
        }
        break;
      case kSaveNonvolatile:
        operation.operand = code.U16() * 8u;
        break;
      case kSaveNonvolatileFar:
        operation.operand = code.U32();
        break;
      case kSaveXmm128:
        code.U16();
        break;
      case kSaveXmm128Far:
        code.U32();
        break;
      default:  // a machine frame (an interrupt's), an epilog of version 2, or no operation at all
        return false;
    }
    if (!code.ok()) return false;
    operations.push_back(operation);
  }
  // The codes are listed from the prolog's end back to its start.
  own->assign(operations.rbegin(), operations.rend());
  if (flags & kChainedInfo) {
    std::string_view chained;
    if (!image.BytesAt(rva + 4 + ((count + 1) & ~1u) * 2, 12, &chained)) return false;
    ByteReader link(chained);
    link.U32();
    link.U32();
    const uint32_t parent = link.U32();
    std::vector<Operation> parent_primary;
    std::vector<Operation> parent_own;
    if (!Decode(image, parent, depth + 1, &parent_primary, &parent_own)) return false;
    primary->assign(parent_primary.begin(), parent_primary.end());
    primary->insert(primary->end(), parent_own.begin(), parent_own.end());
  }
  return true;
}

// Where the caller's values are, as distances in bytes below the canonical frame address (the
// stack pointer before the call).
struct State {
  int64_t stack_pointer = 8;  // the return address alone
  bool framed = false;
  unsigned frame_register = 0;
  int64_t frame_pointer = 0;  // CFA minus the frame register, once it is set
  std::map<unsigned, int64_t> saved;
};

void Apply(const Operation& operation, int64_t save_base, State* state) {
  switch (operation.op) {
    case kPushNonvolatile:
      state->stack_pointer += 8;
      state->saved[operation.info] = state->stack_pointer;
      break;
    case kAllocSmall:
    case kAllocLarge:
      state->stack_pointer += operation.operand;
      break;
    case kSetFrameRegister:
      state->framed = true;
      state->frame_register = operation.frame_register;
      state->frame_pointer = state->stack_pointer - operation.frame_offset;
      break;
    case kSaveNonvolatile:
    case kSaveNonvolatileFar:
      state->saved[operation.info] = save_base - operation.operand;
      break;
    default:
      break;  // the XMM registers: Breakpad's x64 frames hold none
  }
}

std::string CfaRule(const State& state) {
  if (state.framed) return ".cfa: " + RegisterName(state.frame_register) + " " + std::to_string(state.frame_pointer) + " +";
  return ".cfa: $rsp " + std::to_string(state.stack_pointer) + " +";
}

std::string SavedRule(unsigned reg, int64_t below) {
  return RegisterName(reg) + ": .cfa " + std::to_string(below) + " - ^";
}

}  // namespace

std::string RegisterName(unsigned number) {
  static const char* const kNames[] = {"$rax", "$rcx", "$rdx", "$rbx", "$rsp", "$rbp", "$rsi", "$rdi",
                                       "$r8",  "$r9",  "$r10", "$r11", "$r12", "$r13", "$r14", "$r15"};
  return number < 16 ? kNames[number] : std::string();
}

bool UnwindRows(const PeFile& image, const RuntimeFunction& function, std::vector<CfiRow>* rows) {
  rows->clear();
  std::vector<Operation> primary;
  std::vector<Operation> own;
  if (!Decode(image, function.unwind_info, 0, &primary, &own)) return false;
  // A save's offset counts from the frame's base: the frame register less its offset once set,
  // else the stack pointer after the whole prolog.
  int64_t save_base = 8;
  {
    State final_state;
    bool base_known = false;
    for (const std::vector<Operation>* list : {&primary, &own}) {
      for (const Operation& operation : *list) {
        if (operation.op == kSetFrameRegister && !base_known) {
          save_base = final_state.stack_pointer;
          base_known = true;
        }
        Apply(operation, 0, &final_state);
      }
    }
    if (!base_known) save_base = final_state.stack_pointer;
  }
  // A chained part starts where its parent's prolog ended.
  State state;
  for (const Operation& operation : primary) Apply(operation, save_base, &state);
  std::string rules = CfaRule(state) + " .ra: .cfa 8 - ^";
  for (const auto& [reg, below] : state.saved) rules += " " + SavedRule(reg, below);
  rows->push_back({function.begin, rules});
  for (const Operation& operation : own) {
    const State before = state;
    Apply(operation, save_base, &state);
    std::string change;
    if (CfaRule(state) != CfaRule(before)) change = CfaRule(state);
    for (const auto& [reg, below] : state.saved) {
      const auto was = before.saved.find(reg);
      if (was != before.saved.end() && was->second == below) continue;
      change += (change.empty() ? "" : " ") + SavedRule(reg, below);
    }
    if (change.empty()) continue;
    const uint32_t at = function.begin + operation.prolog_offset;
    if (at >= function.end) return rows->clear(), false;
    if (rows->size() > 1 && rows->back().rva == at) {
      rows->back().rules += " " + change;
    } else {
      rows->push_back({at, change});
    }
  }
  return true;
}

}  // namespace breakpad_symbols
