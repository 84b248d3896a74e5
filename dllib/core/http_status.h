#pragma once
// The HTTP statuses the library's download sessions judge.

#include <cstdint>

inline constexpr uint32_t kHttpStatusOk = 200;
inline constexpr uint32_t kHttpStatusPartial = 206;
inline constexpr uint32_t kHttpStatusFound = 302;
inline constexpr uint32_t kHttpStatusSeeOther = 303;
inline constexpr uint32_t kHttpStatusRangeNotSatisfiable = 416;
