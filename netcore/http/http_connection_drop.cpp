#include "http/http_connection_drop.h"

#include "collector/garbage_collector.h"
#include "connection/qos_context.h"
#include "http/http_client_layer.h"

void nwDropHttpConnection(tvSmartPtr& connection, bool close) {
  if (!connection) return;
  auto* q = connection.As<tvIQoSContext>();
  if (auto* layer = static_cast<tvIHttpClientExLayer*>(q->GetTopLayer())) layer->SetListener(nullptr, nullptr);
  if (close) q->Close();
  // The caller may be inside this connection's own call: releasing it here would pull the
  // connection out from under that call.
  tvCGarbageCollector::Instance()->Put(connection);
  connection = nullptr;
}
