#pragma once
// The built-in values as the library reads them. They come from the build (trx/built_in_values.h);
// tests replace them for a scope to point the library at loopback peers. Nothing an end user can
// set reaches them.

#include <cstdint>
#include <string>

struct CBuiltInValues {
  std::string gameId;
  std::string gameTitle;
  std::string fileListUrl;
  std::string skinUrl;
  std::string engineManifestUrl;
  std::string engineExeName;
  std::string engineHost;
  uint16_t enginePort = 0;
  std::string agentHost;
  uint16_t agentPort = 0;
  std::string referrer;

  // The values this build was made with.
  static CBuiltInValues FromBuild();
};

// The values in force. Read them under the global library lock or before the library starts.
const CBuiltInValues& BuiltIn();

// Tests: the values in force for the life of the object (nested scopes restore in turn).
class CScopedBuiltInValues {
 public:
  explicit CScopedBuiltInValues(const CBuiltInValues& values);
  ~CScopedBuiltInValues();
  CScopedBuiltInValues(const CScopedBuiltInValues&) = delete;
  CScopedBuiltInValues& operator=(const CScopedBuiltInValues&) = delete;

 private:
  CBuiltInValues values_;
  const CBuiltInValues* previous_;
};
