// HTTPS throughput of one fetch through the network core (connection, TLS layer, HTTP layer)
// from nginx on loopback, against curl fetching the same file from the same nginx in the same
// run. Each iteration times one core fetch (from Open to the last body byte, connect and
// handshake included) and one curl fetch (curl's own time_total, which counts the same span);
// the counters give both rates and their ratio (core / curl).

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "Lib_SSL/openssl_session.h"
#include "collector/garbage_collector.h"
#include "connection/qos.h"
#include "connection/qos_context.h"
#include "http/http_client_layer.h"
#include "platform/message_loop.h"
#include "sync/mutex.h"
#include "testing/nginx/nginx_fixture.h"
#include "timer/timer_manager.h"

// Passed to posix_spawnp so the spawned curl gets this process's environment.
extern char** environ;

namespace {

// Both the core fetch and the curl fetch must return exactly this many bytes, or the benchmark
// stops with an error.
constexpr size_t kFileBytes = 64u * 1024 * 1024;

// Counts the body bytes the HTTP layer delivers and raises done, which ends the dispatch loop in
// HttpsFetchCoreVsCurl; every other event is ignored.
class Sink : public nwIHttpClientExEventListener {
 public:
  void OnConnected(void*) override {}
  void OnResponseHeader(void*) override {}
  // Returns the whole length, reporting every byte as taken.
  int32_t OnReceiveData(void*, const uint8_t*, uint32_t length) override {
    bytes += length;
    return static_cast<int32_t>(length);
  }
  void OnReceiveComplete(void*) override { done = true; }
  void OnSendReady(void*) override {}
  void OnClosed(void*) override { done = true; }
  void OnConnectFailed(void*) override {}
  void OnTimeout(void*) override {}
  void OnHostUnreachable(void*) override {}
  uint64_t bytes = 0;
  bool done = false;
};

// Runs a program without a shell and returns what it wrote to stdout.
std::string RunCapture(const std::vector<std::string>& args) {
  // The child's stdout goes to the pipe's write end, and the child closes its copy of the read
  // end.
  int fds[2];
  if (pipe(fds) != 0) return "";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  int r = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent closes its write end so that read returns zero once the child exits; while this
  // copy stays open, read would wait forever.
  close(fds[1]);
  std::string out;
  char buffer[256];
  ssize_t n;
  while (r == 0 && (n = read(fds[0], buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(n));
  close(fds[0]);
  // The child is reaped only if it started; a failed spawn returns an empty string, which the
  // caller's sscanf rejects.
  if (r == 0) waitpid(pid, nullptr, 0);
  return out;
}

trxtest::NginxFixture* Nginx() {
  // Started on the first call and shared by every iteration; it is deleted only at the end of
  // main. If nginx cannot start, the whole process exits.
  static trxtest::NginxFixture* nginx = [] {
    auto* n = new trxtest::NginxFixture;
    if (!n->Start()) {
      std::fprintf(stderr, "nginx: %s\n", n->error().c_str());
      std::exit(1);
    }
    std::string file(kFileBytes, '\0');
    // The fixed seed makes the file's content the same on every run.
    std::mt19937 random(7);
    for (char& c : file) c = static_cast<char>(random());
    n->AddFile("big.bin", file);
    return n;
  }();
  return nginx;
}

void HttpsFetchCoreVsCurl(benchmark::State& state) {
  trxtest::NginxFixture* nginx = Nginx();
  const std::string url = nginx->HttpsUrl("/big.bin");

  // The library thread in miniature: loop, global lock, timers, connection manager, collector.
  platform::MessageLoop loop;
  tvSmartPtr lock;
  lock.CreateInstance(CLSID_cpCMutex);
  // Held from here until the teardown at the end, so all dispatching in this function runs under
  // the global lock.
  lock.As<cpCMutex>()->Lock();
  auto timers = std::make_unique<cpCTimerManager>(lock);
  auto qos = std::make_unique<cpCQoS>(lock);
  tvCGarbageCollector::CreateInstance();
  cpSslInitialize();
  // Trusts the fixture's CA, so the TLS layer accepts nginx's certificate.
  cpSslAddCertificate("bench CA", nginx->ca_pem().c_str());

  // Totals across iterations: each rate is the summed bytes over the summed seconds.
  double core_seconds = 0, curl_seconds = 0;
  uint64_t core_bytes = 0, curl_bytes = 0;
  for (auto _ : state) {
    Sink sink;
    tvSmartPtr c;
    c.CreateInstance(CLSID_cpCQoSContext);
    auto* q = c.As<tvIQoSContext>();
    q->Open(kQoSActionHigh, kQoSEventConnectFailed | kQoSEventIdleTimeout, nullptr);
    q->AddLayer(CLSID_nwCHttpClientExLayer, 0);
    auto* layer = static_cast<tvIHttpClientExLayer*>(q->GetTopLayer());
    layer->SetListener(&sink, nullptr);
    const auto start = std::chrono::steady_clock::now();
    layer->Open(url.c_str());
    layer->SendGET();
    platform::Message msg;
    while (!sink.done && loop.GetMessage(&msg)) loop.DispatchMessage(msg);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Detached before Close so that no callback reaches the sink, which is destroyed at the end of
    // the iteration.
    layer->SetListener(nullptr, nullptr);
    q->Close();
    if (sink.bytes != kFileBytes) {
      state.SkipWithError("core fetch incomplete");
      break;
    }
    core_seconds += seconds;
    core_bytes += sink.bytes;
    state.SetIterationTime(seconds);

    // The body is discarded, and -w prints "time_total size_download" to stdout, which RunCapture
    // returns.
    std::string out = RunCapture({"curl", "-sS", "--cacert", nginx->ca_path().string(), "-o", "/dev/null", "-w",
                                  "%{time_total} %{size_download}", url});
    double t = 0, n = 0;
    // Both fields must parse, and the downloaded size must equal the file size.
    if (std::sscanf(out.c_str(), "%lf %lf", &t, &n) != 2 || n != static_cast<double>(kFileBytes)) {
      state.SkipWithError(("curl failed: " + out).c_str());
      break;
    }
    curl_seconds += t;
    curl_bytes += static_cast<uint64_t>(n);
  }
  // Example: 64 MiB in 0.5 s by the core and 0.25 s by curl gives core_MiBps 128, curl_MiBps 256
  // and core_over_curl 0.5.
  if (core_seconds > 0 && curl_seconds > 0) {
    const double core_rate = static_cast<double>(core_bytes) / core_seconds;
    const double curl_rate = static_cast<double>(curl_bytes) / curl_seconds;
    state.counters["core_MiBps"] = core_rate / (1024 * 1024);
    state.counters["curl_MiBps"] = curl_rate / (1024 * 1024);
    state.counters["core_over_curl"] = core_rate / curl_rate;
  }
  state.SetBytesProcessed(static_cast<int64_t>(core_bytes));

  // Teardown runs in reverse order of setup, and the lock is released last.
  cpSslCleanup();
  tvCGarbageCollector::DestroyInstance();
  qos.reset();
  timers.reset();
  lock.As<cpCMutex>()->Unlock();
}
// The manual time is the core fetch alone; curl's time goes only into the counters.
BENCHMARK(HttpsFetchCoreVsCurl)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The fixture lives for the whole run and is deleted only here, after every benchmark.
  delete Nginx();
  return 0;
}
