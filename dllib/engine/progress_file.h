#pragma once
// What a download session asks of the entry it fetches: the next address, whether the entry is
// done after the data that just arrived, and where received data goes.

#include <cstdint>
#include <string>

class IProgressFile {
 public:
  // The hash-list address while one is still to be fetched, else the main address.
  virtual bool GetNextUrl(std::string* out) = 0;
  // False while only the hash list has arrived: the main data is still to come.
  virtual bool IsDone() = 0;
  // Hands a received body to the entry; *type gets the kind of data it was. Returns a completion
  // code (update_codes.h).
  virtual uint32_t OnData(const char* url, const uint8_t* data, uint64_t size, uint32_t* type) = 0;
  virtual uint32_t GetType(const char* url) = 0;
  virtual ~IProgressFile() = default;
};
