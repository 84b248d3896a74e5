#pragma once
// The service log: "<engine folder>/config/service.log". Every part of the library appends
// diagnostic lines beginning "[HiveFetchLib] "; nothing reads them back. Each line is
// "[<ctime text>] <text>\r\n", written by one write() so that lines of several threads never mix.
// A log that cannot be opened loses the line.

#include <cstdint>

// Writes the log's path into the buffer (bounded by `size`, always NUL-terminated when size > 0).
// The path is found once per process.
void GetServiceLogPath(char* buffer, uint32_t size);

void LogFormat(const char* format, ...) __attribute__((format(printf, 1, 2)));
void AppendServiceLog(const char* text);

// Empties the log (creating its folders when missing). Once per library initialisation.
void ResetServiceLog();

// Tests: forget the kept path so that the next use finds it again (after changing XDG_DATA_HOME).
void ForgetServiceLogPathForTesting();
