/*
 * Builds objects by class id from a fixed switch, handing each back as a tvIUnknown with count 0.
 * Ids the switch lacks go to an optional test creator.
 */
#include "Lib_SSL/secure_socket_client_layer.h"
#include "connection/qos_connection.h"
#include "http/http_client_layer.h"
#include "layer/stream_dispatcher.h"
#include "object/class_ids.h"
#include "object/unknown.h"
#include "protocol/agent/agent_layer.h"
#include "protocol/engine/engine_layer.h"
#include "sync/mutex.h"
#include "timer/timer.h"

namespace {

// Null until a test installs a creator; while it is null, unknown ids create nothing.
tvTestClassCreator g_test_creator = nullptr;

}  // namespace

void tvSetTestClassCreator(tvTestClassCreator creator) { g_test_creator = creator; }

// The fixed table of creatable classes. Each case constructs the object with count 0 and hands
// out the pointer its holder keeps.
tvIUnknown* tvCreateObject(tvClassId id) {
  switch (id) {
    case CLSID_cpCTimer:
      return new cpCTimer;
    case CLSID_cpCMutex:
      return new cpCMutex;
    case CLSID_cpCQoSContext:
      return new cpCQoSContext;
    case CLSID_nwCStreamDispatcher:
      return new nwCStreamDispatcher;
    case CLSID_nwCCDNLocalClientLayer:
      // Each protocol layer goes through its public interface first, so the returned pointer is
      // the one a holder of that interface keeps.
      return static_cast<tvICDNLocalClientLayer*>(new nwCCDNLocalClientLayer);
    case CLSID_nwCAgentLayer:
      return static_cast<tvIAgentLayer*>(new nwCAgentLayer);
    case CLSID_nwCHttpClientExLayer:
      return static_cast<tvIHttpClientExLayer*>(new nwCHttpClientExLayer);
    case CLSID_nwCSecureSocketClientLayer:
      return static_cast<tvISecureSocketClientLayer*>(new nwCSecureSocketClientLayer);
    default:
      // Ids outside the switch go to the test creator if one is set; otherwise the result is null.
      return g_test_creator ? g_test_creator(id) : nullptr;
  }
}
