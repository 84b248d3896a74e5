// What a user's download costs through the library's flat interface, beside curl fetching the
// same files from the same nginx in the same run:
//  - one 1 GiB file in a high-speed job: wall time against the high-speed bound (one bandwidth
//    period, in which a fresh connection is allowed nothing, then 104857600 bytes a period), CPU
//    seconds per GiB and peak resident memory;
//  - 200 files of 1 MiB in one high-speed job: seconds per file against one period per file (every
//    file has a fresh connection, whose first period allows nothing);
//  - one 64 MiB DlFetchData, copied out with DlGetFetchedData;
//  - one 256 MiB file that nginx paces at 40 MiB/s, on a quiet machine and beside busy loops
//    (two or six times as many processes as cores, started by this program): wall time against
//    size / rate, CPU seconds per GiB, peak resident memory and minor page faults. A reader that
//    falls behind a paced link shows here.
// Jobs are made as the launcher makes them (no sizes given, so they are probed first; high-speed
// mode). The engine's manifest, the engine and the agent are on a loopback port that is bound but
// never listens: the engine update fails, the engine cannot be reached, the library gives the engine
// up at its start, and every job takes the plain HTTP path.
// Library figures are of this whole process (its only other thread waits for events); curl's are
// of its process. nginx's own work counts on neither side.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/built_in.h"
#include "core/service_log.h"
#include "platform/network_state.h"
#include "testing/nginx/nginx_fixture.h"

#include "dllib.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr double kPeriodSeconds = 1.0;
constexpr double kHighSpeedBytesPerPeriod = 104857600.0;
constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint64_t kGiB = 1024 * kMiB;
constexpr uint64_t kBigBytes = kGiB;
constexpr int kSmallFiles = 200;
constexpr uint64_t kSmallBytes = kMiB;
constexpr uint64_t kFetchBytes = 64 * kMiB;
constexpr uint64_t kPacedBytes = 256 * kMiB;
constexpr double kPacedBytesPerSecond = 40.0 * kMiB;  // nginx's "limit_rate 40m" for /paced/
// Safety nets only: a stalled run fails with what it waited for instead of hanging.
constexpr auto kRunBound = std::chrono::minutes(15);
constexpr auto kEngineGivenUpBound = std::chrono::minutes(2);
constexpr auto kCollectorSweeps = std::chrono::milliseconds(6500);
constexpr const char* kEngineGoneLine = "[HiveFetchLib] CEngineDownloader Destroy";

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// ---- Events, as the library's callback delivers them on its own thread ----------------------

struct Seen {
  uint32_t code = 0;
  uint32_t value = 0;
  Clock::time_point at;
};

class Events {
 public:
  static Events& Get() {
    static Events events;
    return events;
  }
  static void Callback(uint32_t code, uint32_t value, uintptr_t) { Get().Add(code, value); }

  size_t Mark() {
    std::lock_guard<std::mutex> hold(mutex_);
    return seen_.size();
  }
  // The first event at or after `from` with one of `codes` and the given value; code 0 when none
  // came within the bound.
  Seen WaitFor(size_t from, std::initializer_list<uint32_t> codes, uint32_t value, Clock::duration bound) {
    std::unique_lock<std::mutex> hold(mutex_);
    const auto deadline = Clock::now() + bound;
    for (size_t i = from;; ++i) {
      while (i >= seen_.size()) {
        if (changed_.wait_until(hold, deadline) == std::cv_status::timeout && i >= seen_.size()) return Seen{};
      }
      for (uint32_t code : codes) {
        if (seen_[i].code == code && seen_[i].value == value) return seen_[i];
      }
    }
  }
  std::vector<Seen> Since(size_t from) {
    std::lock_guard<std::mutex> hold(mutex_);
    return std::vector<Seen>(seen_.begin() + static_cast<std::ptrdiff_t>(from), seen_.end());
  }

 private:
  void Add(uint32_t code, uint32_t value) {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      seen_.push_back(Seen{code, value, Clock::now()});
    }
    changed_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Seen> seen_;
};

// ---- Process figures -------------------------------------------------------------------------

double CpuSeconds(const rusage& r) {
  return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
         static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

double OwnCpuSeconds() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  return CpuSeconds(r);
}

uint64_t OwnMinorFaults() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  return static_cast<uint64_t>(r.ru_minflt);
}

// A "VmRSS:"-style line of /proc/self/status, in bytes.
uint64_t OwnStatusBytes(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::strtoull(line.c_str() + std::strlen(key), nullptr, 10) * 1024;
  }
  return 0;
}

// From here on the peak resident memory (VmHWM) counts only what is resident now and later.
void ResetOwnPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct Figures {
  bool ok = false;
  std::string error;
  double wall = 0;
  double cpu = 0;
  uint64_t peak = 0;  // bytes
  uint64_t base = 0;  // resident bytes at the start (the library's process only)
  uint64_t minor_faults = 0;
};

// A child's peak memory as the system reports it includes the peak of the process it was started
// from, which for curl started here would be the library's. So curl is started by a fresh copy of
// this program (a few MiB), which reports curl's figures as "status wall cpu peak-KiB minflt".
constexpr const char* kMeasureFlag = "--measure-command";

int MeasureCommand(char** command) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Only the figures go to this program's output.
  posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
  const auto start = Clock::now();
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, command[0], &actions, nullptr, command, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return 127;
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid) return 127;
  std::printf("%d %.6f %.6f %ld %ld\n", status, Seconds(Clock::now() - start), CpuSeconds(usage), usage.ru_maxrss,
              usage.ru_minflt);
  return 0;
}

Figures RunCurl(const std::vector<std::string>& curl_args) {
  Figures f;
  std::vector<std::string> args{"/proc/self/exe", kMeasureFlag};
  args.insert(args.end(), curl_args.begin(), curl_args.end());
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    f.error = "no pipe";
    return f;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  std::string out;
  char buffer[256];
  ssize_t n;
  while (spawned == 0 && (n = read(fds[0], buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(n));
  close(fds[0]);
  if (spawned != 0) {
    f.error = "cannot start the measuring copy";
    return f;
  }
  waitpid(pid, nullptr, 0);
  int status = -1;
  long peak_kib = 0, minflt = 0;
  if (std::sscanf(out.c_str(), "%d %lf %lf %ld %ld", &status, &f.wall, &f.cpu, &peak_kib, &minflt) != 5) {
    f.error = "cannot start curl";
    return f;
  }
  f.peak = static_cast<uint64_t>(peak_kib) * 1024;
  f.minor_faults = static_cast<uint64_t>(minflt);
  f.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (!f.ok) f.error = "curl ended with status " + std::to_string(status);
  return f;
}

// Brackets one run of the library: wall time, CPU time and peak memory of this process.
class LibraryRun {
 public:
  LibraryRun() {
    // The previous case's connection goes on a later sweep of the deferred-release collector
    // (every 3 s), and heap memory freed by earlier cases would otherwise count as this run's.
    std::this_thread::sleep_for(kCollectorSweeps);
    malloc_trim(0);
    ResetOwnPeak();
    figures_.base = OwnStatusBytes("VmRSS:");
    cpu_ = OwnCpuSeconds();
    faults_ = OwnMinorFaults();
    start_ = Clock::now();
  }
  Clock::time_point start() const { return start_; }
  Figures End(Clock::time_point end) {
    figures_.wall = Seconds(end - start_);
    figures_.cpu = OwnCpuSeconds() - cpu_;
    figures_.peak = OwnStatusBytes("VmHWM:");
    figures_.minor_faults = OwnMinorFaults() - faults_;
    figures_.ok = true;
    return figures_;
  }
  Figures Fail(std::string error) {
    figures_.error = std::move(error);
    return figures_;
  }

 private:
  Figures figures_;
  double cpu_ = 0;
  uint64_t faults_ = 0;
  Clock::time_point start_;
};

// Processes that only spin, twice as many as the machine has cores, so the library, nginx and
// curl each get a share of a busy machine. They are this program started again, so that no shell
// is needed, and are ended by their pids.
constexpr const char* kBusyLoopFlag = "--busy-loop";

[[noreturn]] void BusyLoop() {
  volatile uint64_t spin = 0;
  for (;;) spin = spin + 1;
}

class BusyLoops {
 public:
  explicit BusyLoops(unsigned count) {
    char self[] = "/proc/self/exe";
    char flag[32];
    std::snprintf(flag, sizeof flag, "%s", kBusyLoopFlag);
    char* argv[] = {self, flag, nullptr};
    for (unsigned i = 0; i < count; ++i) {
      pid_t pid = -1;
      if (posix_spawn(&pid, self, nullptr, nullptr, argv, environ) == 0) pids_.push_back(pid);
    }
  }
  ~BusyLoops() {
    for (pid_t pid : pids_) kill(pid, SIGKILL);
    for (pid_t pid : pids_) waitpid(pid, nullptr, 0);
  }
  BusyLoops(const BusyLoops&) = delete;
  BusyLoops& operator=(const BusyLoops&) = delete;
  size_t count() const { return pids_.size(); }

 private:
  std::vector<pid_t> pids_;
};

double LoadAverage() {
  double load = 0;
  return getloadavg(&load, 1) == 1 ? load : -1;
}

// ---- Files ---------------------------------------------------------------------------------

class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "trx_job_bench_XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempFolder() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const fs::path& path() const { return path_; }
  // The job's folder form: with its separator at the end.
  std::string folder() const { return path_.string() + "/"; }
  void Empty() const {
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(path_, ignored)) fs::remove_all(entry.path(), ignored);
  }

 private:
  fs::path path_;
};

// Holes read as zeros: nginx serves them from the page cache and no disk space is taken.
void MakeSparse(const fs::path& path, uint64_t size) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc).close();
  fs::resize_file(path, size);
}

// Bytes that differ from their neighbours, so a misplaced block shows.
uint8_t PatternByte(uint64_t i) { return static_cast<uint8_t>((i * 2654435761u) >> 24); }

void MakePatterned(const fs::path& path, uint64_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::vector<char> block(kMiB);
  for (uint64_t done = 0; done < size; done += block.size()) {
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(PatternByte(done + i));
    out.write(block.data(), static_cast<std::streamsize>(std::min<uint64_t>(block.size(), size - done)));
  }
}

// Every name in the folder with its size; empty when all are there.
std::string MissingFiles(const fs::path& folder, const std::vector<std::string>& names, uint64_t size) {
  std::string missing;
  for (const std::string& name : names) {
    std::error_code ec;
    const uint64_t got = fs::file_size(folder / name, ec);
    if (ec || got != size) missing += " " + name + "(" + (ec ? ec.message() : std::to_string(got)) + ")";
  }
  return missing;
}

// ---- The library and nginx, started once for every case ------------------------------------

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A loopback port that is bound but never listens: a connect to it is refused at once, and no
// other program can take it while the bench runs.
int BindRefusingPort(uint16_t* port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

class Setup {
 public:
  static Setup& Get() {
    static Setup* setup = new Setup;
    return *setup;
  }
  static void Shutdown() {
    DlFinalize();
    platform::SetNetworkStateProbe(nullptr);
    delete &Get();
  }
  trxtest::NginxFixture& nginx() { return nginx_; }

 private:
  Setup() {
    // The engine's folder and the service log go to a private data folder.
    setenv("XDG_DATA_HOME", home_.path().c_str(), 1);
    if (!nginx_.Start()) Die("nginx: " + nginx_.error());
    uint16_t port = 0;
    refusing_ = BindRefusingPort(&port);
    if (refusing_ < 0) Die("no loopback port to refuse on");
    CBuiltInValues values = CBuiltInValues::FromBuild();
    values.engineManifestUrl = "http://127.0.0.1:" + std::to_string(port) + "/update/VTU_updater.xml";
    values.engineHost = "127.0.0.1";
    values.enginePort = port;
    values.agentHost = "127.0.0.1";
    values.agentPort = port;
    builtIns_ = std::make_unique<CScopedBuiltInValues>(values);
    // Machines with only loopback count as offline, and the network watch would flag every job.
    platform::SetNetworkStateProbe([] { return true; });

    const auto start = Clock::now();
    if (DlInitialize(0, &Events::Callback, 0) != DL_RESULT_OK) Die("DlInitialize failed");
    // The engine downloader goes without an event when it gives up during the start; its last
    // line in the service log says it is gone.
    char log[1024] = {};
    GetServiceLogPath(log, sizeof log);
    while (ReadText(log).find(kEngineGoneLine) == std::string::npos) {
      if (Clock::now() - start > kEngineGivenUpBound) Die("the engine was not given up: jobs would not go plain");
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::fprintf(stderr, "engine given up %.2f s after DlInitialize: jobs take plain HTTP\n",
                 Seconds(Clock::now() - start));
  }
  ~Setup() {
    builtIns_.reset();
    if (refusing_ >= 0) close(refusing_);
  }
  [[noreturn]] void Die(const std::string& why) {
    std::fprintf(stderr, "job_bench: %s\n", why.c_str());
    nginx_.Stop();
    std::error_code ignored;
    fs::remove_all(home_.path(), ignored);
    std::exit(1);
  }

  TempFolder home_;
  trxtest::NginxFixture nginx_;
  int refusing_ = -1;
  std::unique_ptr<CScopedBuiltInValues> builtIns_;
};

// ---- Library runs ----------------------------------------------------------------------------

struct JobRun {
  Figures figures;
  double sized = 0;                // seconds from the start to the sizes (event 513)
  std::vector<double> files_done;  // seconds from the start to each file's 515
};

JobRun RunJob(const std::vector<std::string>& urls, const std::string& folder) {
  JobRun run;
  const size_t mark = Events::Get().Mark();
  LibraryRun measure;
  DlJob job = DL_NO_JOB;
  if (DlCreateJob(&job, nullptr, "bench") != DL_RESULT_OK) {
    run.figures = measure.Fail("DlCreateJob failed");
    return run;
  }
  for (const std::string& url : urls) {
    if (DlAddJobFile(job, url.c_str(), folder.c_str(), nullptr, 0xFFFFFFFFu, -1, 1) != DL_RESULT_OK) {
      run.figures = measure.Fail("DlAddJobFile failed");
      return run;
    }
  }
  if (DlStartJob(job, 1) != DL_RESULT_OK) {
    run.figures = measure.Fail("DlStartJob failed");
    return run;
  }
  const Seen end = Events::Get().WaitFor(mark, {DL_EVENT_JOB_COMPLETE, DL_EVENT_JOB_ERROR}, job, kRunBound);
  if (end.code == DL_EVENT_JOB_COMPLETE) {
    run.figures = measure.End(end.at);
  } else if (end.code == 0) {
    run.figures = measure.Fail("no completion within the bound");
  } else {
    uint32_t length = 0;
    DlGetJobErrorLength(job, &length);
    std::string text(length + 1, '\0');
    DlJobError error{0, text.data()};
    DlGetJobError(job, &error);
    run.figures = measure.Fail("job error " + std::to_string(error.code) + ": " + text.c_str());
  }
  for (const Seen& e : Events::Get().Since(mark)) {
    if (e.value != job) continue;
    if (e.code == DL_EVENT_JOB_SIZE) run.sized = Seconds(e.at - measure.start());
    if (e.code == DL_EVENT_FILE_DONE) run.files_done.push_back(Seconds(e.at - measure.start()));
  }
  DlStopJob(job, 0);
  DlDeleteJob(job);
  return run;
}

std::vector<std::string> UrlsOf(const std::vector<std::string>& targets) {
  std::vector<std::string> urls;
  for (const std::string& t : targets) urls.push_back(Setup::Get().nginx().HttpUrl(t));
  return urls;
}

std::vector<std::string> CurlInto(const std::string& folder, const std::vector<std::string>& urls) {
  std::vector<std::string> args{"curl", "-sS", "--fail", "--output-dir", folder, "--remote-name-all"};
  args.insert(args.end(), urls.begin(), urls.end());
  return args;
}

// The job, then curl into the same folder, which is emptied after each; `error` says which side
// fell short (failed, or left a file missing or of another size).
struct JobThenCurl {
  JobRun lib;
  Figures curl;
  std::string error;  // empty: both fetched every file whole
};

JobThenCurl RunJobThenCurl(const std::vector<std::string>& urls, const TempFolder& out,
                           const std::vector<std::string>& names, uint64_t size) {
  JobThenCurl run;
  run.lib = RunJob(urls, out.folder());
  std::string missing = MissingFiles(out.path(), names, size);
  out.Empty();
  if (!run.lib.figures.ok || !missing.empty()) {
    run.error = "library: " + run.lib.figures.error + missing;
    return run;
  }
  run.curl = RunCurl(CurlInto(out.folder(), urls));
  missing = MissingFiles(out.path(), names, size);
  out.Empty();
  if (!run.curl.ok || !missing.empty()) run.error = run.curl.error + missing;
  return run;
}

double MiB(uint64_t bytes) { return static_cast<double>(bytes) / static_cast<double>(kMiB); }
// Minor faults are first touches of pages: set beside the pages of the peak, they show memory
// touched fresh more than once.
double Pages(uint64_t bytes) { return static_cast<double>(bytes) / static_cast<double>(sysconf(_SC_PAGESIZE)); }

// ---- Cases ---------------------------------------------------------------------------------

void BigFileHighSpeedJob(benchmark::State& state) {
  trxtest::NginxFixture& nginx = Setup::Get().nginx();
  MakeSparse(nginx.root() / "big" / "big.bin", kBigBytes);
  const std::vector<std::string> urls = UrlsOf({"/big/big.bin"});
  const double bound = kPeriodSeconds + static_cast<double>(kBigBytes) / kHighSpeedBytesPerPeriod;
  const double gib = static_cast<double>(kBigBytes) / static_cast<double>(kGiB);
  TempFolder out;
  for (auto _ : state) {
    const JobThenCurl both = RunJobThenCurl(urls, out, {"big.bin"}, kBigBytes);
    if (!both.error.empty()) {
      state.SkipWithError(both.error.c_str());
      break;
    }
    const JobRun& lib = both.lib;
    const Figures& curl = both.curl;
    state.SetIterationTime(lib.figures.wall);
    state.counters["lib_s"] = lib.figures.wall;
    state.counters["bound_s"] = bound;
    state.counters["curl_s"] = curl.wall;
    state.counters["lib/bound"] = lib.figures.wall / bound;
    state.counters["lib/curl"] = lib.figures.wall / curl.wall;
    state.counters["sized_s"] = lib.sized;
    state.counters["lib_cpu_s/GiB"] = lib.figures.cpu / gib;
    state.counters["curl_cpu_s/GiB"] = curl.cpu / gib;
    state.counters["cpu lib/curl"] = lib.figures.cpu / curl.cpu;
    state.counters["lib_peak_MiB"] = MiB(lib.figures.peak);
    state.counters["lib_rise_MiB"] = MiB(lib.figures.peak - lib.figures.base);
    state.counters["curl_peak_MiB"] = MiB(curl.peak);
    state.counters["lib_minflt"] = static_cast<double>(lib.figures.minor_faults);
    state.counters["curl_minflt"] = static_cast<double>(curl.minor_faults);
    state.counters["lib_peak_pages"] = Pages(lib.figures.peak);
  }
  fs::remove_all(nginx.root() / "big");
}
BENCHMARK(BigFileHighSpeedJob)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

void ManySmallFilesJob(benchmark::State& state) {
  trxtest::NginxFixture& nginx = Setup::Get().nginx();
  std::vector<std::string> names, targets;
  for (int i = 0; i < kSmallFiles; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "f%03d.bin", i);
    names.push_back(name);
    targets.push_back(std::string("/small/") + name);
    MakeSparse(nginx.root() / "small" / name, kSmallBytes);
  }
  const std::vector<std::string> urls = UrlsOf(targets);
  TempFolder out;
  for (auto _ : state) {
    const JobThenCurl both = RunJobThenCurl(urls, out, names, kSmallBytes);
    if (!both.error.empty()) {
      state.SkipWithError(both.error.c_str());
      break;
    }
    const JobRun& lib = both.lib;
    const Figures& curl = both.curl;
    // A stall shows as a gap between two files well beyond one period.
    double longest = 0, previous = lib.sized;
    for (double at : lib.files_done) {
      longest = std::max(longest, at - previous);
      previous = at;
    }
    const double files = static_cast<double>(kSmallFiles);
    state.SetIterationTime(lib.figures.wall);
    state.counters["lib_s/file"] = lib.figures.wall / files;
    state.counters["bound_s/file"] = kPeriodSeconds;
    state.counters["curl_s/file"] = curl.wall / files;
    state.counters["lib/bound"] = lib.figures.wall / files / kPeriodSeconds;
    state.counters["fetch_s/file"] = (lib.figures.wall - lib.sized) / files;
    state.counters["lib/curl"] = lib.figures.wall / curl.wall;
    state.counters["sized_s"] = lib.sized;
    state.counters["longest_file_s"] = longest;
    state.counters["lib_cpu_s"] = lib.figures.cpu;
    state.counters["curl_cpu_s"] = curl.cpu;
  }
  fs::remove_all(nginx.root() / "small");
}
BENCHMARK(ManySmallFilesJob)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

void FetchDataIntoMemory(benchmark::State& state) {
  trxtest::NginxFixture& nginx = Setup::Get().nginx();
  MakePatterned(nginx.root() / "fetch.bin", kFetchBytes);
  const std::string url = nginx.HttpUrl("/fetch.bin");
  for (auto _ : state) {
    Figures lib;
    std::unique_ptr<uint8_t[]> data;
    uint64_t size = 0;
    {
      const size_t mark = Events::Get().Mark();
      LibraryRun measure;
      if (DlFetchData(url.c_str()) != DL_RESULT_OK) {
        lib = measure.Fail("DlFetchData failed");
      } else {
        const Seen end = Events::Get().WaitFor(mark, {DL_EVENT_DATA_READY, DL_EVENT_DATA_FAILED}, 0, kRunBound);
        if (end.code != DL_EVENT_DATA_READY) {
          lib = measure.Fail(end.code == 0 ? "no answer within the bound" : "event 523");
        } else if (DlGetFetchedDataSize(&size) != DL_RESULT_OK || size != kFetchBytes) {
          lib = measure.Fail("size " + std::to_string(size));
        } else {
          // The application's own copy is part of what a fetch costs it.
          data.reset(new uint8_t[size]);
          DlDataBuffer io{data.get(), size};
          lib = DlGetFetchedData(&io) == DL_RESULT_OK ? measure.End(Clock::now()) : measure.Fail("copy refused");
        }
      }
    }
    if (lib.ok) {
      for (uint64_t i = 0; i < size; ++i) {
        if (data[i] != PatternByte(i)) {
          lib = Figures{};
          lib.error = "byte " + std::to_string(i) + " differs";
          break;
        }
      }
    }
    data.reset();
    if (!lib.ok) {
      state.SkipWithError(("library: " + lib.error).c_str());
      break;
    }
    const Figures curl = RunCurl({"curl", "-sS", "--fail", "-o", "/dev/null", url});
    if (!curl.ok) {
      state.SkipWithError(curl.error.c_str());
      break;
    }
    state.SetIterationTime(lib.wall);
    state.counters["lib_s"] = lib.wall;
    state.counters["curl_s"] = curl.wall;
    state.counters["lib/curl"] = lib.wall / curl.wall;
    state.counters["lib_cpu_s"] = lib.cpu;
    state.counters["curl_cpu_s"] = curl.cpu;
    state.counters["lib_peak_MiB"] = MiB(lib.peak);
    state.counters["lib_rise_MiB"] = MiB(lib.peak - lib.base);
    state.counters["curl_peak_MiB"] = MiB(curl.peak);
  }
  fs::remove(nginx.root() / "fetch.bin");
}
BENCHMARK(FetchDataIntoMemory)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

// One file that nginx sends at kPacedBytesPerSecond, fetched by the library and then by curl,
// with `loops_per_core` spinning processes per core beside them (none: a quiet machine).
void PacedFileJob(benchmark::State& state, unsigned loops_per_core) {
  trxtest::NginxFixture& nginx = Setup::Get().nginx();
  MakeSparse(nginx.root() / "paced" / "paced.bin", kPacedBytes);
  const std::vector<std::string> urls = UrlsOf({"/paced/paced.bin"});
  const double paced = static_cast<double>(kPacedBytes) / kPacedBytesPerSecond;
  const double gib = static_cast<double>(kPacedBytes) / static_cast<double>(kGiB);
  TempFolder out;
  for (auto _ : state) {
    const double load_before = LoadAverage();
    std::unique_ptr<BusyLoops> loops;
    if (loops_per_core) {
      loops = std::make_unique<BusyLoops>(loops_per_core * std::max(1u, std::thread::hardware_concurrency()));
    }
    const JobThenCurl both = RunJobThenCurl(urls, out, {"paced.bin"}, kPacedBytes);
    const double busy_count = loops ? static_cast<double>(loops->count()) : 0;
    loops.reset();
    if (!both.error.empty()) {
      state.SkipWithError(both.error.c_str());
      break;
    }
    const JobRun& lib = both.lib;
    const Figures& curl = both.curl;
    state.SetIterationTime(lib.figures.wall);
    state.counters["busy_loops"] = busy_count;
    state.counters["load_before"] = load_before;
    state.counters["paced_s"] = paced;
    state.counters["lib_s"] = lib.figures.wall;
    state.counters["curl_s"] = curl.wall;
    state.counters["lib/paced"] = lib.figures.wall / paced;
    state.counters["curl/paced"] = curl.wall / paced;
    state.counters["sized_s"] = lib.sized;
    state.counters["lib_cpu_s/GiB"] = lib.figures.cpu / gib;
    state.counters["curl_cpu_s/GiB"] = curl.cpu / gib;
    state.counters["lib_peak_MiB"] = MiB(lib.figures.peak);
    state.counters["lib_rise_MiB"] = MiB(lib.figures.peak - lib.figures.base);
    state.counters["curl_peak_MiB"] = MiB(curl.peak);
    state.counters["lib_minflt"] = static_cast<double>(lib.figures.minor_faults);
    state.counters["curl_minflt"] = static_cast<double>(curl.minor_faults);
    state.counters["lib_peak_pages"] = Pages(lib.figures.peak);
  }
  fs::remove_all(nginx.root() / "paced");
}
BENCHMARK_CAPTURE(PacedFileJob, Quiet, 0u)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(PacedFileJob, BusyLoops, 2u)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
// The library's thread gets about a sixth of a core: a reader that falls behind must catch up.
BENCHMARK_CAPTURE(PacedFileJob, Starved, 6u)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 && std::strcmp(argv[1], kMeasureFlag) == 0) return MeasureCommand(argv + 2);
  if (argc == 2 && std::strcmp(argv[1], kBusyLoopFlag) == 0) BusyLoop();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Setup::Get();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  Setup::Shutdown();
  return 0;
}
