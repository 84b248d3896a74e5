// Feeds arbitrary manifests to the XML reader and walks every tree it builds.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "xml/xml_parser.h"

namespace {

// Recursively checks each element: its depth, that every attribute read into an 8-byte buffer
// stays NUL-terminated when cut short, and that each child points back to its parent.
void Walk(const CXMLParserTovrel& x, const CXMLElement* e, int depth) {
  if (e == nullptr) return;
  // The root is depth 0, so one level past the reader's limit is tolerated before trapping.
  if (depth > CXMLParserTovrel::kMaxDepth + 1) __builtin_trap();
  char small[8];
  for (const auto& a : e->attributes) {
    const size_t n = x.GetAttribute(e, a.name.c_str(), small, sizeof(small));
    // The returned length must leave room for the terminator, and the byte at that length must be
    // NUL.
    if (n >= sizeof(small) || small[n] != '\0') __builtin_trap();
  }
  x.FindChild(e, "file");
  for (const auto& c : e->children) {
    if (c->parent != e) __builtin_trap();
    Walk(x, c.get(), depth + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);  // NUL-terminated copy
  CXMLParserTovrel x;
  x.Load(text.c_str());
  Walk(x, x.GetRoot(), 0);
  return 0;
}
