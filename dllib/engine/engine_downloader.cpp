/*
 * Hands download jobs to the local engine and turns its replies into job events. The constructor
 * starts a launcher, and its ready callback opens the single engine connection. OnConnected then
 * begins the held jobs, and Begin and SendFileList send each job's messages. Each sent job gets an
 * EnginePendingJob record. Replies find that record by job id until the engine accepts the job,
 * and by job id and engine handle after that. The record is erased when the job is refused,
 * stopped or finished. A close drops all records and relaunches the engine, up to kRelaunchLimit
 * launches, unless a connection outlived kCounterResetSeconds.
 */
#include "engine/engine_downloader.h"

#include <algorithm>
#include <cstring>

#include "collector/garbage_collector.h"
#include "connection/qos.h"
#include "connection/qos_context.h"
#include "core/built_in.h"
#include "core/global_lock.h"
#include "core/job.h"
#include "core/service_log.h"
#include "protocol/engine/engine_layer.h"
#include "socket/socket.h"
#include "sync/mutex.h"
#include "timer/clock.h"

namespace {

// Fixed bytes of the file-list head; FileListSize adds kFileListRecordSize plus the URL-list
// length for each file.
constexpr uint32_t kFileListHeadSize = 41;
constexpr uint32_t kFileListRecordSize = 531;  // a short record without its URL list

// Copies up to size - 1 bytes and terminates; false when the text did not fit whole.
bool CopyField(char* field, size_t size, const std::string& text) {
  // size - 1 leaves room for the terminator; with a 4-byte field, "ABCDE" becomes "ABC" and the
  // call returns false.
  const size_t n = std::min(text.size(), size - 1);
  std::memcpy(field, text.data(), n);
  field[n] = '\0';
  return n == text.size();
}

}  // namespace

// ---- SpeedSampler ---------------------------------------------------------------------------

void SpeedSampler::Reset() {
  // A stamp of 0 marks an empty slot, which Mean skips.
  for (Sample& s : samples_) s = Sample{0, 0};
  newest_ = -1;
}

void SpeedSampler::Add(int64_t stamp, int32_t value) {
  // Ring of kSamples: once full, each Add overwrites the oldest, so twelve Adds of 1..12 keep
  // 3..12.
  newest_ = (newest_ + 1) % kSamples;
  samples_[newest_] = Sample{stamp, value};
}

int64_t SpeedSampler::Mean() const {
  if (newest_ < 0) return 0;
  const int64_t newest = samples_[newest_].stamp;
  int64_t sum = 0;
  int64_t count = 0;
  for (const Sample& s : samples_) {
    // A difference above the window drops a sample, while stamps after the newest give a negative
    // difference and count. Example: stamps 100, 105 and 112 with values 10, 20 and 40 drop the
    // first (112 - 100 = 12), so the mean is (20 + 40) / 2 = 30.
    if (s.stamp == 0 || newest - s.stamp > kWindowSeconds) continue;
    sum += s.value;
    ++count;
  }
  return count == 0 ? 0 : sum / count;
}

// ---- CEngineDownloader ----------------------------------------------------------------------

CEngineDownloader::CEngineDownloader(IJobDownloadEventListener* owner) : owner_(owner) { LaunchEngine(); }

CEngineDownloader::~CEngineDownloader() {
  if (connection_) {
    auto* connection = connection_.As<tvIQoSContext>();
    // The listener is cleared before Close, so nothing Close reports calls into the object being
    // destroyed; the connection goes to the collector rather than being released here.
    if (tvICDNLocalClientLayer* layer = Layer()) layer->SetListener(nullptr, nullptr);
    connection->Close();
    tvCGarbageCollector::Instance()->Put(connection_);
    connection_ = nullptr;
  }
  DropLauncher();
  owner_ = nullptr;
  // Only the records go; the jobs are not owned.
  pending_.clear();
  AppendServiceLog("[HiveFetchLib] CEngineDownloader Destroy");
}

void CEngineDownloader::DropLauncher() {
  if (!launcher_) return;
  // Cleared before reset so the launcher cannot call back into this object.
  launcher_->SetListener(nullptr);
  launcher_.reset();
}

tvICDNLocalClientLayer* CEngineDownloader::Layer() const {
  if (!connection_) return nullptr;
  // The top layer is the CDN local client layer that Connect adds; there is no layer while no
  // connection exists.
  return static_cast<tvICDNLocalClientLayer*>(connection_.As<tvIQoSContext>()->GetTopLayer());
}

void CEngineDownloader::SetTag(const char* text) {
  // A null text becomes empty; the text is stored for every later connection.
  tag_ = text != nullptr ? text : "";
  if (tvICDNLocalClientLayer* layer = Layer()) layer->SendTag(tag_.c_str());
}

void CEngineDownloader::LaunchEngine() {
  launcher_ = std::make_unique<CEngineLauncher>();
  launcher_->SetListener(this);
  // OnClosed compares this count with kRelaunchLimit.
  ++launch_count_;
}

void CEngineDownloader::Connect() {
  uint32_t ip = 0;
  cpGetHostByName(BuiltIn().engineHost.c_str(), &ip);
  const cpAddress address{ip, BuiltIn().enginePort};
  // Only one connection at a time: a call while one exists does nothing more.
  if (connection_) return;
  const tvSmartPtr global = GlobalLock();
  // Without the global lock or a created instance, no connection exists and nothing is retried
  // here.
  if (!global || !connection_.CreateInstance(CLSID_cpCQoSContext)) return;
  cpCMutexLock lock(global);
  auto* connection = connection_.As<tvIQoSContext>();
  // Only a failed connect reaches the layer: the engine connection has no idle time-out.
  connection->Open(kQoSActionHigh, kQoSEventConnectFailed, nullptr);
  const uint32_t connect_timeout = kConnectTimeoutSeconds;
  connection->SetOption(kQoSOptionConnectTimeout, &connect_timeout);
  connection->AddLayer(CLSID_nwCCDNLocalClientLayer, 0);
  if (tvICDNLocalClientLayer* layer = Layer()) {
    layer->SetListener(this, nullptr);
    // The tag is the first message of every connection.
    layer->SendTag(tag_.c_str());
  }
  // Connects only after the layer and its listener are in place, so OnConnected and every reply
  // reach this object.
  connection->Connect(address);
}

// connected_at_ is set by OnConnected and survives closes until the count is reset; after a close,
// connection_ is null and the result is false.
bool CEngineDownloader::IsConnected() const { return connection_ && connected_at_ > 0; }

int CEngineDownloader::FindPending(uint32_t job_id) const {
  // Linear scan, first match; used while the engine handle is still unknown.
  for (size_t i = 0; i < pending_.size(); ++i) {
    if (pending_[i].job_id == job_id) return static_cast<int>(i);
  }
  return -1;
}

int CEngineDownloader::FindPending(uint32_t job_id, uint32_t engine_handle) const {
  // A reply carrying another handle (51 where the engine gave 50) finds nothing and is ignored by
  // its caller.
  for (size_t i = 0; i < pending_.size(); ++i) {
    if (pending_[i].job_id == job_id && pending_[i].engine_handle == engine_handle) return static_cast<int>(i);
  }
  return -1;
}

uint64_t CEngineDownloader::FileListSize(const CJob& job) {
  uint64_t size = kFileListHeadSize;
  // A file whose URL list is "u" adds 532 bytes. 244 such files give 41 + 244 × 532 = 129849,
  // which is under kWholeListLimit (130048), so the list goes as one message. 245 files give
  // 130381, so the list goes in pieces.
  for (size_t i = 0; i < job.GetFileCount(); ++i) size += kFileListRecordSize + job.GetFile(i)->urlList.size();
  return size;
}

uint32_t CEngineDownloader::Begin(CJob* job) {
  if (job == nullptr) return DL_RESULT_FAILED;
  // A job already pending is never sent twice.
  if (FindPending(job->GetJobId()) >= 0) return DL_RESULT_FAILED;
  if (IsOffline()) return DL_RESULT_OFFLINE;
  // Held until the connection is up; OnConnected begins it then.
  if (!IsConnected()) return DL_RESULT_OK;
  // Recorded before sending, so the engine's replies to this job find the record.
  pending_.push_back(EnginePendingJob{EnginePendingJob::kNoHandle, job->GetJobId(), job});
  if (!SendFileList(job)) {
    // The engine would be told a different path, or cannot be told the list at all: the job
    // fails here instead of waiting for an answer that never comes.
    if (int i = FindPending(job->GetJobId()); i >= 0) pending_.erase(pending_.begin() + i);
    FailJob(job, DL_ERROR_JOB_FAILED, nullptr);
    return DL_RESULT_FAILED;
  }
  return DL_RESULT_OK;
}

bool CEngineDownloader::SendFileList(CJob* job) {
  tvICDNLocalClientLayer* layer = Layer();
  if (layer == nullptr) return false;
  const uint32_t job_id = job->GetJobId();
  EngineFileListHead head;
  head.job_id = job_id;
  head.file_count = static_cast<uint32_t>(job->GetFileCount());
  // The job name may be cut; a cut folder or file name instead makes the whole call fail before
  // anything is sent.
  CopyField(head.job_name, sizeof head.job_name, job->GetName());
  std::vector<EngineFileRecord> files(job->GetFileCount());
  for (size_t i = 0; i < files.size(); ++i) {
    const CJobFileEntry* entry = job->GetFile(i);
    EngineFileRecord& f = files[i];
    f.job_id = job_id;
    f.file_index = static_cast<uint32_t>(i);
    f.file_flag = static_cast<uint8_t>(entry->flag & 0xFF);
    f.zero = static_cast<uint8_t>(entry->flag2 & 0xFF);
    f.size = entry->size;
    // Points into the entry's string and is used only within this call.
    f.url_list = entry->urlList.c_str();
    if (!CopyField(f.folder, sizeof f.folder, entry->folder) || !CopyField(f.file_name, sizeof f.file_name, entry->name)) {
      return false;
    }
  }
  head.files = files.data();
  const bool whole = FileListSize(*job) < kWholeListLimit;
  // Checked before anything goes out, so a refused job leaves nothing half-sent behind.
  if (whole) {
    if (nwEngineFileListSize(head) == 0) return false;
  } else {
    for (const EngineFileRecord& f : files) {
      if (nwEngineFileListEntrySize(f) == 0) return false;
    }
  }
  // Order on the wire: the job code if any, the speed mode, the identity when the engine flag is
  // set, then the list.
  const char* code = job->GetCode();
  if (code[0] != '\0') {
    EngineJobCode record;
    CopyField(record.code, sizeof record.code, code);
    layer->SendJobCode(&record);
  }
  EngineSpeedMode speed;
  speed.mode = job->GetHighSpeed() ? kEngineSpeedHigh : kEngineSpeedNormal;
  layer->SendSpeedMode(&speed);
  if (job->GetEngineFlag()) layer->SendJobIdentity(job_id);
  if (whole) {
    layer->SendFileList(&head);
  } else {
    EngineFileListHead begin = head;
    begin.files = nullptr;
    layer->SendFileListBegin(&begin);
    for (const EngineFileRecord& f : files) layer->SendFileListEntry(&f);
    layer->SendFileListEnd(job_id);
  }
  return true;
}

void CEngineDownloader::Stop(CJob* job) {
  if (job == nullptr) return;
  int i = FindPending(job->GetJobId());
  if (i < 0) return;
  // Copied before erase, which invalidates the reference; the handle is still kNoHandle if the
  // engine had not accepted the job.
  EnginePendingJob record = pending_[static_cast<size_t>(i)];
  pending_.erase(pending_.begin() + i);
  // Without a layer, only the record is removed.
  if (tvICDNLocalClientLayer* layer = Layer()) {
    EngineStopJob stop;
    stop.job_id = record.job_id;
    stop.engine_handle = record.engine_handle;
    layer->SendStopJob(&stop);
  }
}

void CEngineDownloader::OnAnswerResume(CJob* job, uint8_t resume, uint8_t applyToAll) {
  tvICDNLocalClientLayer* layer = Layer();
  if (layer == nullptr || job == nullptr) return;
  EngineResumeAnswer answer;
  // This is the handle OnJobAccepted stored on the job.
  answer.engine_handle = job->GetEngineHandle();
  answer.job_id = job->GetJobId();
  answer.resume = resume;
  answer.apply_to_all = applyToAll;
  layer->SendResumeAnswer(&answer);
}

// ---- ILauncherEventListener -----------------------------------------------------------------

void CEngineDownloader::OnUpdateFile(const char* url, uint64_t size) {
  if (owner_) owner_->OnEngineUpdateFile(url, size);
}

void CEngineDownloader::OnUpdateProgress(const char* url, uint64_t received) {
  if (owner_) owner_->OnEngineUpdateProgress(url, received);
}

void CEngineDownloader::OnEngineReady() {
  // Ready clears offline and connects; OnUpdateFailed does the same before giving up.
  SetOffline(false);
  Connect();
  if (owner_) owner_->OnEngineReady();
}

void CEngineDownloader::OnUpdateFailed() {
  SetOffline(false);
  Connect();
  if (owner_ == nullptr) return;
  // Copied to a local because OnEngineUnavailable destroys this object; no member may be touched
  // after it.
  IJobDownloadEventListener* owner = owner_;
  owner->OnEngineUpdateFailed();
  owner->OnEngineUnavailable();  // destroys this downloader
}

void CEngineDownloader::OnUpdateHostUnreachable() {
  // Begin then answers DL_RESULT_OFFLINE, and SetOfflineAll reports the state to the held jobs.
  SetOffline(true);
  SetOfflineAll();
}

void CEngineDownloader::OnPathFailed(uint32_t kind) {
  if (owner_ == nullptr) return;
  IJobDownloadEventListener* owner = owner_;
  owner->OnPathAccessFailed(kind);
  // Only kPathEngineFiles gives the engine up; other kinds are only reported.
  if (kind == IJobDownloadEventListener::kPathEngineFiles) owner->OnEngineUnavailable();  // destroys this downloader
}

// ---- nwICDNLocalClientEventListener ---------------------------------------------------------

void CEngineDownloader::OnConnected(void*) {
  // Start time for the relaunch-count rule in OnClosed.
  connected_at_ = cpGetTime64();
  BeginAll();
}

void CEngineDownloader::OnJobAccepted(const EngineJobAccepted* r, void*) {
  int i = FindPending(r->job_id);
  if (i < 0) return;
  EnginePendingJob& record = pending_[static_cast<size_t>(i)];
  // The handle is learned here, so later replies can match on both values and resume answers can
  // carry it.
  record.engine_handle = r->engine_handle;
  record.job->SetEngineHandle(r->engine_handle);
  PostJobSizeInfo(record.job, r->file_count, r->total_bytes);
}

void CEngineDownloader::OnJobRefused(const EngineJobRefused* r, void*) {
  int i = FindPending(r->job_id);
  if (i < 0) return;
  CJob* job = pending_[static_cast<size_t>(i)].job;
  // Erased before FailJob, so later replies for this job are ignored.
  pending_.erase(pending_.begin() + i);
  FailJob(job, DL_ERROR_JOB_FAILED, r->reason);
}

void CEngineDownloader::OnProgress(const EngineProgress* r, void*) {
  int i = FindPending(r->head.job_id, r->head.engine_handle);
  if (i < 0) return;
  CJob* job = pending_[static_cast<size_t>(i)].job;
  const EngineProgressHead& h = r->head;
  DlJobProgress p{};
  p.totalBytes = h.total_bytes;
  p.doneBytes = h.done_bytes;
  p.fileCount = h.file_count;
  p.filesDone = h.files_finished;
  // Example: 3000 done of 5000 gives 60.
  p.percent = Percent(static_cast<int64_t>(h.total_bytes), static_cast<int64_t>(h.done_bytes));
  p.elapsedSeconds = static_cast<int64_t>(h.elapsed_seconds);
  // Stamped with the engine's elapsed seconds; an elapsed value of 0 stamps samples that never
  // count, so the speed stays 0.
  job_speed_.Add(p.elapsedSeconds, static_cast<int32_t>(h.speed));
  p.speed = static_cast<uint32_t>(job_speed_.Mean());
  // A zero speed divides as 1: total 5000, done 3000 and speed 0 give 2000.
  p.remainingSeconds = (static_cast<int64_t>(h.total_bytes) - static_cast<int64_t>(h.done_bytes)) /
                       static_cast<int64_t>(p.speed == 0 ? 1 : p.speed);
  // Only the first item is used, and only when the count, the pointer and the item count all allow
  // it.
  if (h.record_count > 0 && r->items != nullptr && r->item_count > 0) {
    const EngineProgressItem& item = r->items[0];
    p.currentSize = item.file_size;
    p.currentDone = item.file_done;
    p.currentPercent = Percent(static_cast<int64_t>(item.file_size), static_cast<int64_t>(item.file_done));
    file_speed_.Add(p.elapsedSeconds, static_cast<int32_t>(item.speed));
    p.currentSpeed = file_speed_.Mean();
    p.currentRemainingSeconds = (static_cast<int64_t>(item.file_size) - static_cast<int64_t>(item.file_done)) /
                                (p.currentSpeed == 0 ? 1 : p.currentSpeed);
  }
  const int64_t entries = static_cast<int64_t>(job->GetFileCount());
  // Clamped into the entries: 7 files finished of 5 entries gives index 4; with no entries the
  // index is 0 and the check below skips the name.
  const int64_t index = std::max<int64_t>(0, std::min<int64_t>(h.files_finished, entries - 1));
  p.currentIndex = static_cast<uint32_t>(index);
  if (entries > 0 && index < entries) {
    const std::string& name = job->GetFile(static_cast<size_t>(index))->name;
    // p was zero-initialized and at most size - 1 bytes are copied, so the name stays terminated.
    std::memcpy(p.currentName, name.data(), std::min<size_t>(name.size(), DL_PROGRESS_NAME_SIZE - 1));
  }
  SetJobProgress(job, p);
}

void CEngineDownloader::OnFileDone(const EngineFileDone* r, void*) {
  // Reset before matching, so the next file's speed starts fresh even when no record matches.
  file_speed_.Reset();
  int i = FindPending(r->job_id, r->engine_handle);
  if (i < 0) return;
  PostJobFileDone(pending_[static_cast<size_t>(i)].job, r->path, nullptr, r->source);
}

void CEngineDownloader::OnFileDoneFinal(const EngineFileDoneFinal* r, void*) {
  file_speed_.Reset();
  int i = FindPending(r->job_id, r->engine_handle);
  if (i < 0) return;
  // Same as OnFileDone, but the final path is passed on as well.
  PostJobFileDone(pending_[static_cast<size_t>(i)].job, r->path, r->final_path, r->source);
}

void CEngineDownloader::OnJobFinished(const EngineJobFinished* r, void*) {
  int i = FindPending(r->job_id, r->engine_handle);
  if (i < 0) return;
  CJob* job = pending_[static_cast<size_t>(i)].job;
  // Erased before reporting, so later replies for this job are ignored.
  pending_.erase(pending_.begin() + i);
  if (r->files_failed == 0) {
    CompleteJob(job, r->files_finished, 0);
    return;
  }
  // With failed files, the error is posted and the job released before the owner hears of it.
  PostJobError(job, DL_ERROR_ENGINE_FILES_FAILED);
  ReleaseJob(job);
  if (owner_) owner_->OnEngineJobFailed(job->GetHandle());  // moves the job to plain HTTP
}

void CEngineDownloader::OnDiskNotice(const EngineDiskNotice* r, void*) {
  int i = FindPending(r->job_id, r->engine_handle);
  if (i < 0) return;
  // Only kind 1 is reported; any other kind is ignored.
  if (r->kind == 1) PostJobError(pending_[static_cast<size_t>(i)].job, DL_ERROR_DISK_FULL);
}

void CEngineDownloader::OnNetworkLost(const EngineNetworkNotice*, void*) {
  // Network notices go only to the first pending record's job.
  if (!pending_.empty()) PostJobError(pending_.front().job, DL_ERROR_NETWORK_LOST);
}

void CEngineDownloader::OnNetworkRestored(const EngineNetworkNotice*, void*) {
  if (!pending_.empty()) PostJobError(pending_.front().job, DL_ERROR_NETWORK_RESTORED);
}

void CEngineDownloader::OnResumeQuestion(uint32_t job_id) {
  // Matched by job id only.
  int i = FindPending(job_id);
  if (i >= 0) pending_[static_cast<size_t>(i)].job->PostResumeQuery();
}

void CEngineDownloader::OnEngineState(uint32_t state, void*) {
  if (owner_) owner_->OnEngineState(state);
}

// Nothing here; the relaunch is decided in OnClosed.
void CEngineDownloader::OnConnectFailed(void*) {}

void CEngineDownloader::OnClosed(void*) {
  if (connection_) {
    // Inside the connection's own callback: released later by the collector.
    if (tvICDNLocalClientLayer* layer = Layer()) layer->SetListener(nullptr, nullptr);
    tvCGarbageCollector::Instance()->Put(connection_);
    connection_ = nullptr;
  }
  const int64_t now = cpGetTime64();
  // Only a connection that lasted more than kCounterResetSeconds resets the count, and
  // LaunchEngine then makes it 1. A close without a reset leaves connected_at_ as it was, so
  // failed attempts afterwards are still measured from that connection's start.
  if (connected_at_ > 0 && now > connected_at_ + kCounterResetSeconds) {
    launch_count_ = 0;
    connected_at_ = 0;
  }
  AppendServiceLog("[HiveFetchLib] localClosed()");
  // With a limit of 6, closes after launches 1 to 5 relaunch, and the close after the sixth launch
  // gives up.
  if (launch_count_ < kRelaunchLimit) {
    DropLauncher();
    // Their jobs stay held and are begun again on the next connection.
    pending_.clear();
    LaunchEngine();
    return;
  }
  AppendServiceLog("[HiveFetchLib] CEngineDownloader MaxTry Over");
  // Nothing may follow, since this object no longer exists.
  if (owner_) owner_->OnEngineUnavailable();  // destroys this downloader
}
