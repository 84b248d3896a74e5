#pragma once
// Small helpers shared by the plain downloader's probes, session and report.

#include <cstddef>
#include <string>
#include <vector>

class cpCMutex;

// The alternatives of a URL list: split at every '|', empty pieces dropped, in order.
std::vector<std::string> SplitUrlList(const std::string& list);

// Copies at most size - 1 bytes of text and zero-fills the rest of the field.
void CopyJobName(char* field, size_t size, const std::string& text);

// The global library lock as the connection manager holds it; null when no manager runs.
cpCMutex* GlobalLock();
