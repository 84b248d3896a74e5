#pragma once
// Every class the core creates by id. The factory (class_factory.cpp) maps each to its class;
// an id it does not know creates nothing.

#include <cstdint>

using tvClassId = uint32_t;

inline constexpr tvClassId CLSID_cpCTimer = 0x1006;
inline constexpr tvClassId CLSID_cpCMutex = 0x1008;
inline constexpr tvClassId CLSID_cpCQoSContext = 0x100A;
inline constexpr tvClassId CLSID_nwCAgentLayer = 0x2003;
inline constexpr tvClassId CLSID_nwCStreamDispatcher = 0x2006;
inline constexpr tvClassId CLSID_nwCHttpClientExLayer = 0x200F;
inline constexpr tvClassId CLSID_nwCCDNLocalClientLayer = 0x2015;
inline constexpr tvClassId CLSID_nwCSecureSocketClientLayer = 0x2017;

class tvIUnknown;

// Constructs a new object of the class, with reference count 0, as the pointer that a holder
// keeps for it (for the protocol layers: their public interface). Null for an unknown id.
tvIUnknown* tvCreateObject(tvClassId id);

// Tests: a creator consulted for ids the fixed table does not know (null removes it).
using tvTestClassCreator = tvIUnknown* (*)(tvClassId id);
void tvSetTestClassCreator(tvTestClassCreator creator);
