#pragma once
// Small helpers shared by the plain downloader's probes, session and report.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class cpCMutex;

// The answers the probes and the session judge.
inline constexpr uint32_t kHttpStatusOk = 200;
inline constexpr uint32_t kHttpStatusPartial = 206;
inline constexpr uint32_t kHttpStatusFound = 302;
inline constexpr uint32_t kHttpStatusSeeOther = 303;
inline constexpr uint32_t kHttpStatusRangeNotSatisfiable = 416;

// The alternatives of a URL list: split at every '|', empty pieces dropped, in order.
std::vector<std::string> SplitUrlList(const std::string& list);

// Copies at most size - 1 bytes of text and zero-fills the rest of the field.
void CopyJobName(char* field, size_t size, const std::string& text);

// The global library lock as the connection manager holds it; null when no manager runs.
cpCMutex* GlobalLock();
