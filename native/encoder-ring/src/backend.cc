#include "kestav_encoder_ring/backend.h"

#include <cstdio>
#include <cstdlib>

namespace kestav_encoder_ring {

void fault(const char* text) {
  std::fprintf(stderr, "fault: %s\n", text);
  std::abort();
}

void fault_unequal(const char* text, std::string_view left, std::string_view right) {
  std::fprintf(stderr, "fault: %s (left: %.*s, right: %.*s)\n", text, static_cast<int>(left.size()),
               left.data(), static_cast<int>(right.size()), right.data());
  std::abort();
}

std::string to_text(uint64_t value) {
  return std::to_string(value);
}

}  // namespace kestav_encoder_ring
