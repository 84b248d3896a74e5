#pragma once
// The fake engine program as the tests of the engine updater and launcher use it: its bytes (to
// be packed into an update package or installed), the version its package note carries, and a
// way to end the copy the library started. The library starts the engine without arguments, so
// the program takes its port and pid file from the environment (see fake_engine_main.cpp).

#include <sys/types.h>

#include <string>

namespace trxtest {

// The environment names the program reads.
inline constexpr char kFakeEnginePortVariable[] = "TRX_FAKE_ENGINE_PORT";
inline constexpr char kFakeEnginePidFileVariable[] = "TRX_FAKE_ENGINE_PID_FILE";
// Where it appends a line per job it answered: "job ID NAME: N files reported done".
inline constexpr char kFakeEngineLogVariable[] = "TRX_FAKE_ENGINE_LOG";

// The built program's bytes; empty when it cannot be read.
std::string FakeEngineProgramBytes();
// The "version" of its package-metadata note.
std::string FakeEngineProgramVersion();

// Ends the program whose pid the file holds (written when it started), by that pid. False when
// the file holds no pid or the signal could not be sent.
bool StopFakeEngineFromPidFile(const std::string& pid_file);

}  // namespace trxtest
