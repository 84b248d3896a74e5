#include "plain/plain_util.h"

#include <algorithm>
#include <cstring>

#include "collector/garbage_collector.h"
#include "connection/qos.h"
#include "connection/qos_context.h"
#include "http/http_client_layer.h"
#include "sync/mutex.h"
#include "util/ptr_list.h"

std::vector<std::string> SplitUrlList(const std::string& list) {
  std::vector<std::string> out;
  tvCStringTokenizer tokens;
  tokens.Split(list.c_str(), '|');
  while (tokens.HasMoreTokens()) out.emplace_back(tokens.NextToken());
  return out;
}

void CopyJobName(char* field, size_t size, const std::string& text) {
  std::memset(field, 0, size);
  if (size == 0) return;
  std::memcpy(field, text.data(), std::min(text.size(), size - 1));
}

cpCMutex* GlobalLock() {
  cpCQoS* qos = cpCQoS::Instance();
  return qos != nullptr ? qos->GetLock().As<cpCMutex>() : nullptr;
}

void DropHttpConnection(tvSmartPtr& connection, bool close) {
  if (!connection) return;
  auto* q = connection.As<tvIQoSContext>();
  if (auto* layer = static_cast<tvIHttpClientExLayer*>(q->GetTopLayer())) layer->SetListener(nullptr, nullptr);
  if (close) q->Close();
  // Released by a later sweep, never inside the connection's own call.
  tvCGarbageCollector::Instance()->Put(connection);
  connection = nullptr;
}
