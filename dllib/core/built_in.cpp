/*
 * Gives the library the build's built-in values, or values a test installs for a scope. BuiltIn
 * reads one atomic pointer: when it is null the build's values are used, otherwise the values of
 * the innermost live CScopedBuiltInValues. Each scope copies the values it is given, remembers the
 * pointer it replaces, installs its own copy, and puts the old pointer back when it ends.
 */
#include "core/built_in.h"

#include <atomic>

#include "trx/built_in_values.h"

namespace {

const CBuiltInValues& BuildValues() {
  // A function-local static is built on the first call and then kept for the rest of the process,
  // so FromBuild runs once.
  static const CBuiltInValues values = CBuiltInValues::FromBuild();
  return values;
}

// Null means the build's values are in force; otherwise it points at the values_ member of the
// scope object that was constructed most recently and is still alive.
std::atomic<const CBuiltInValues*> g_override{nullptr};

}  // namespace

CBuiltInValues CBuiltInValues::FromBuild() {
  CBuiltInValues v;
  v.gameId = TRX_BUILT_IN_GAME_ID;
  v.gameTitle = TRX_BUILT_IN_GAME_TITLE;
  v.fileListUrl = TRX_BUILT_IN_FILE_LIST_URL;
  v.skinUrl = TRX_BUILT_IN_SKIN_URL;
  v.engineManifestUrl = TRX_BUILT_IN_ENGINE_MANIFEST_URL;
  v.engineExeName = TRX_BUILT_IN_ENGINE_EXE_NAME;
  v.engineHost = TRX_BUILT_IN_ENGINE_HOST;
  v.enginePort = TRX_BUILT_IN_ENGINE_PORT;
  v.agentHost = TRX_BUILT_IN_AGENT_HOST;
  v.agentPort = TRX_BUILT_IN_AGENT_PORT;
  v.referrer = TRX_BUILT_IN_REFERRER;
  return v;
}

const CBuiltInValues& BuiltIn() {
  const CBuiltInValues* current = g_override.load(std::memory_order_acquire);
  return current ? *current : BuildValues();
}

CScopedBuiltInValues::CScopedBuiltInValues(const CBuiltInValues& values)
    : values_(values), previous_(g_override.load(std::memory_order_acquire)) {
  // The scope points at its own copy, so the caller's CBuiltInValues may go away while the scope
  // lives.
  g_override.store(&values_, std::memory_order_release);
}

// Because each scope restores only the pointer it saved, scopes give back the right values only
// when they end in the reverse order of their creation.
CScopedBuiltInValues::~CScopedBuiltInValues() { g_override.store(previous_, std::memory_order_release); }
