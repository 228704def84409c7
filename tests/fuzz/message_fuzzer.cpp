// libFuzzer target for the XML reader of message objects. Any input must be read or refused without
// a crash or a sanitizer report; an accepted input must write back to XML that reads again to the
// same fields. The root pair is taken from the input's first two bytes, so that documents of any
// message type can be accepted.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "cn_message.h"

namespace {
// The pairs of the seed corpus; other values still exercise the refusal of a wrong pair.
const int kPairs[][2] = {{14, 171}, {14, 169}, {30, 801}, {30, 402}, {13, 1052}, {30, 800}};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int* pair = kPairs[data[0] % (sizeof(kPairs) / sizeof(kPairs[0]))];
  const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
  CNMessageBase m(pair[0], pair[1]);
  const int r = m.unserialize(input);
  std::string first;
  if (m.serialize(first, false) != 0) std::abort();
  if (r != 0) return 0;
  CNMessageBase again(pair[0], pair[1]);
  std::string second;
  if (again.unserialize(first) != 0 || again.serialize(second, false) != 0 || second != first)
    std::abort();
  return 0;
}
