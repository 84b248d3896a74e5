/*
 * Runs the shared extract-and-check target with the zip extractor kind.
 */
#include "fuzz/archives/extract_fuzzer_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzzing::ExtractAndCheck(kPackageZip, data, size);
}
