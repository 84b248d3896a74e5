/*
 * Implements tvCString's storage. Texts of at most kInlineMax bytes sit in the inline array, and
 * longer ones sit in a zero-terminated heap buffer that heap_ owns. Every change to the text goes
 * through Assign, Append, Empty or MakeLower, and the constructors and operators reduce to the
 * first two with an explicit byte length. Compare uses strcmp, so unlike the copying code it stops
 * at the first zero byte.
 */
#include "util/string.h"

#include <cstring>
#include <new>

tvCString::tvCString(const char* text) { *this = text; }

tvCString::tvCString(char c) {
  if (c != '\0') {
    inline_[0] = c;
    length_ = 1;
  }
}

// Assign starts here from an empty object, so no heap buffer is freed or reused.
tvCString::tvCString(const tvCString& other) { Assign(other.GetBuffer(), other.length_); }

tvCString::~tvCString() { FreeHeap(); }

void tvCString::FreeHeap() {
  delete[] heap_;
  heap_ = nullptr;
}

void tvCString::Empty() {
  FreeHeap();
  length_ = 0;
  inline_[0] = '\0';
}

void tvCString::Assign(const char* text, uint32_t length) {
  if (text == nullptr || length == 0) {
    Empty();
    return;
  }
  if (length <= kInlineMax) {
    // The source may be our own inline text (self-assignment): move before freeing.
    std::memmove(inline_, text, length);
    inline_[length] = '\0';
    FreeHeap();
    length_ = length;
    return;
  }
  // The heap buffer is reused when the new text is no longer than the current one; a 10-byte text
  // after a 20-byte one keeps the same buffer. memmove is used because the source may lie inside
  // that buffer. Capacity is not tracked: after shrinking, a longer text gets a new buffer.
  if (heap_ != nullptr && length <= length_) {
    std::memmove(heap_, text, length);
    heap_[length] = '\0';
    length_ = length;
    return;
  }
  // If allocation fails, the old text stays unchanged.
  char* buffer = new (std::nothrow) char[length + 1]();
  if (buffer == nullptr) return;
  std::memcpy(buffer, text, length);
  FreeHeap();
  heap_ = buffer;
  length_ = length;
}

void tvCString::Append(const char* text, uint32_t length) {
  if (text == nullptr || length == 0) return;
  uint32_t total = length_ + length;
  // A total of 3 bytes or fewer means the current text is inline too, because the heap is used
  // only above 3 bytes. For example, "a" plus "bc" stays inline.
  if (total <= kInlineMax) {
    std::memcpy(inline_ + length_, text, length);
    inline_[total] = '\0';
    length_ = total;
    return;
  }
  // The old text is copied into the new buffer before FreeHeap runs, so a source inside the old
  // buffer is still readable when it is copied.
  char* buffer = new (std::nothrow) char[total + 1];
  if (buffer == nullptr) return;  // keep the old value
  std::memcpy(buffer, GetBuffer(), length_);
  std::memcpy(buffer + length_, text, length);
  buffer[total] = '\0';
  FreeHeap();
  heap_ = buffer;
  length_ = total;
}

tvCString& tvCString::operator=(const char* text) {
  Assign(text, text ? static_cast<uint32_t>(std::strlen(text)) : 0);
  return *this;
}

tvCString& tvCString::operator=(const tvCString& other) {
  if (this != &other) Assign(other.GetBuffer(), other.length_);
  return *this;
}

tvCString& tvCString::operator+=(const char* text) {
  Append(text, text ? static_cast<uint32_t>(std::strlen(text)) : 0);
  return *this;
}

tvCString& tvCString::operator+=(const tvCString& other) {
  if (this == &other) {
    tvCString copy(other);
    Append(copy.GetBuffer(), copy.length_);
  } else {
    Append(other.GetBuffer(), other.length_);
  }
  return *this;
}

tvCString tvCString::Mid(uint32_t start, uint32_t count) const {
  tvCString out;
  // A count above kMidMaxCount gives an empty result even when the text is shorter. Otherwise the
  // count is clamped to what remains: "abcdef".Mid(2, 100) takes 6 - 2 = 4 bytes, "cdef".
  if (count > kMidMaxCount || start > length_) return out;
  if (count > length_ - start) count = length_ - start;
  out.Assign(GetBuffer() + start, count);
  return out;
}

int32_t tvCString::Find(const tvCString& needle, uint32_t start) const {
  if (start > length_) return -1;
  // The empty needle matches at start, including start equal to the length.
  if (needle.length_ == 0) return static_cast<int32_t>(start);
  const char* text = GetBuffer();
  // The bound stops the search where the needle would run past the end, so no byte beyond the
  // length is read.
  for (uint32_t i = start; i + needle.length_ <= length_; ++i) {
    if (std::memcmp(text + i, needle.GetBuffer(), needle.length_) == 0) return static_cast<int32_t>(i);
  }
  return -1;
}

void tvCString::MakeLower() {
  char* text = GetBuffer();
  for (uint32_t i = 0; i < length_; ++i) {
    if (text[i] >= 'A' && text[i] <= 'Z') text[i] = static_cast<char>(text[i] - 'A' + 'a');
  }
}

int tvCString::Compare(const tvCString& other) const { return std::strcmp(GetBuffer(), other.GetBuffer()); }

bool tvEqualsIgnoreAsciiCase(const char* a, const char* b) {
  if (a == nullptr || b == nullptr) return false;
  auto fold = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; };
  // Bytes are compared before the terminator is checked. When one text ends first, its zero
  // differs from the other's byte, so texts of unequal length never match.
  for (;; ++a, ++b) {
    if (fold(static_cast<unsigned char>(*a)) != fold(static_cast<unsigned char>(*b))) return false;
    if (*a == '\0') return true;
  }
}
