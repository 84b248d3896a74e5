#pragma once
// Seams of the library thread and the entry points' way to the manager, for the library's own
// tests.

#include <cstdint>
#include <functional>

class CJobManager;

// The bounds of the start and end waits (0 restores 3000 ms).
void SetLibraryThreadBoundsForTesting(uint32_t start_ms, uint32_t end_ms);
// A hook that the library thread runs first thing, before it builds anything.
void SetLibraryThreadStartHookForTesting(std::function<void()> hook);
// A hook that every entry point's call runs as it leaves the library, between its two steps of
// leaving: letting go of the manager and counting itself out.
void SetEntryCallLeaveHookForTesting(std::function<void()> hook);
// A hook that a start runs as it begins to wait for what earlier initialisations left running.
void SetEarlierLibraryWaitHookForTesting(std::function<void()> hook);

// The manager the entry points reach; null while they reach none.
CJobManager* EntryManagerForTesting();
// Job managers alive now, of this initialisation and of any earlier one.
int LiveJobManagersForTesting();
