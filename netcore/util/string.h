#pragma once
// The core's own byte string: texts of up to 3 bytes live inline, longer ones on the heap. Texts
// pass through as bytes; no code page is assumed.

#include <cstdint>

class tvCString {
 public:
  tvCString() = default;
  tvCString(const char* text);  // NOLINT: implicit, texts convert freely
  explicit tvCString(char c);
  tvCString(const tvCString& other);
  virtual ~tvCString();

  tvCString& operator=(const char* text);
  tvCString& operator=(const tvCString& other);
  tvCString& operator+=(const char* text);
  tvCString& operator+=(const tvCString& other);

  char* GetBuffer() { return heap_ ? heap_ : inline_; }
  const char* GetBuffer() const { return heap_ ? heap_ : inline_; }
  operator const char*() const { return GetBuffer(); }  // NOLINT: implicit, as the core uses it

  uint32_t GetLength() const { return length_; }
  bool IsEmpty() const { return length_ == 0; }
  void Empty();

  tvCString Mid(uint32_t start, uint32_t count) const;
  int32_t Find(const tvCString& needle, uint32_t start) const;
  void MakeLower();

  int Compare(const tvCString& other) const;
  bool operator==(const tvCString& other) const { return Compare(other) == 0; }
  bool operator!=(const tvCString& other) const { return Compare(other) != 0; }
  bool operator<(const tvCString& other) const { return Compare(other) < 0; }

 private:
  static constexpr uint32_t kInlineMax = 3;
  static constexpr uint32_t kMidMaxCount = 0x100000;

  void Assign(const char* text, uint32_t length);
  void Append(const char* text, uint32_t length);
  void FreeHeap();

  uint32_t length_ = 0;
  char inline_[kInlineMax + 1] = {};
  char* heap_ = nullptr;  // set only while length_ > kInlineMax
};

// Equality of two texts with the ASCII letters folded; other bytes compare as they are. A null
// text equals nothing.
bool tvEqualsIgnoreAsciiCase(const char* a, const char* b);
