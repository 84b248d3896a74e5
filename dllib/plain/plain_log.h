#pragma once
// Service-log lines of the plain downloader.

void PlainLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
