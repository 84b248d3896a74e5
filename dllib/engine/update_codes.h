#pragma once
// The numbers the engine updater's pieces pass to each other: what kind of data an address of an
// entry brings, how the handling of a received body ended, and why a session gave up.

#include <cstdint>

// Entry types: what an address of an update entry fetches.
inline constexpr uint32_t kEntryTypeUnknown = 0;
inline constexpr uint32_t kEntryTypeHashList = 1;
inline constexpr uint32_t kEntryTypeManifest = 2;
inline constexpr uint32_t kEntryTypeMain = 3;

// Completion codes: how a received body was handled.
inline constexpr uint32_t kUpdateDone = 0;             // manifest read, file checked and unpacked, hash list kept
inline constexpr uint32_t kUpdateUnknownAddress = 1;   // the entry does not know the address, or has no listener
inline constexpr uint32_t kUpdateNoData = 2;           // no data or an empty body
inline constexpr uint32_t kUpdateBadManifest = 3;      // no "ver" for the engine, or a needed "url" missing
inline constexpr uint32_t kUpdateHashMismatch = 4;     // block hashes do not match, or no hash list
inline constexpr uint32_t kUpdateExtractFailed = 5;    // no extractor, or it failed: the update stops
inline constexpr uint32_t kUpdateExtractPartly = 6;    // the extractor reported 5
inline constexpr uint32_t kUpdateNoEngineFolder = 7;   // the engine folder cannot be made: the update stops

// Session errors: how a fetch ended without a body.
inline constexpr uint32_t kSessionConnectFailed = 3;   // refused, connect time-out, or the fetch could not start
inline constexpr uint32_t kSessionBadResponse = 4;     // status not 200, or no usable length
inline constexpr uint32_t kSessionTimeout = 5;         // nothing arrived within the idle time-out
inline constexpr uint32_t kSessionClosed = 6;          // closed before the whole body arrived
inline constexpr uint32_t kSessionHostUnreachable = 7;

// A body is held whole in memory and its length goes into 32-bit counts further on: anything
// larger than this is refused as a bad response. Engine packages are a few MiB.
inline constexpr uint64_t kMaxUpdateBodyBytes = 256u << 20;
