#pragma once
// Tests that feed the converters another code page set it for their own scope only.

#include <string>

#include "platform/codepage.h"

namespace platform {

// Sets the ANSI code page for its lifetime, then restores the one before.
class ScopedAnsiCodePage {
 public:
  explicit ScopedAnsiCodePage(const std::string& name) : old_(AnsiCodePage()), ok_(SetAnsiCodePage(name)) {}
  ~ScopedAnsiCodePage() { SetAnsiCodePage(old_); }
  ScopedAnsiCodePage(const ScopedAnsiCodePage&) = delete;
  ScopedAnsiCodePage& operator=(const ScopedAnsiCodePage&) = delete;
  // False when iconv does not know the name: nothing changed.
  bool ok() const { return ok_; }

 private:
  std::string old_;
  bool ok_;
};

}  // namespace platform
