#pragma once
// Small helpers shared by the plain downloader's probes, session and report.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/global_lock.h"
#include "core/http_status.h"

// The alternatives of a URL list: split at every '|', empty pieces dropped, in order.
std::vector<std::string> SplitUrlList(const std::string& list);

// Copies at most size - 1 bytes of text and zero-fills the rest of the field.
void CopyJobName(char* field, size_t size, const std::string& text);

