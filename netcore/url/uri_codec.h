#pragma once
// The percent codec used on request targets, request header values and response header values,
// and the converters between the process's ANSI code page and UTF-8.

#include <cstdint>

#include "object/result_codes.h"
#include "util/string.h"

// Fieldless and not reference counted: made on the stack where it is needed.
class utCUriCodec {
 public:
  // Both fail with UT_FAIL for a null or empty text and leave the outputs alone. Otherwise
  // *outLength gets the result's length and, when out is not null, the result and a NUL are
  // written there (outLength + 1 bytes, learnt by a first call with a null out).
  virtual tvResult Decode(const char* text, char* out, uint32_t* outLength);
  virtual tvResult Encode(const char* text, char* out, uint32_t* outLength);
  virtual ~utCUriCodec() = default;
};

// In place; an empty string stays empty.
void UriEncodeInPlace(tvCString& text);
void UriDecodeInPlace(tvCString& text);

// Neither reports a failure: unconvertible characters become '?'.
tvResult utAnsiToUtf8(const tvCString& source, tvCString& out);
tvResult utUtf8ToAnsi(const tvCString& source, tvCString& out);
