/*
 * Holds one download job: its file entries and the records that its events announce. AddFile
 * checks a file, then stores it both in entries_, which owns it in the order it was added, and in
 * entryMap_, keyed by folder plus name. Each Post method stores a record and raises an event to
 * the job's window or callback through RaiseLibraryEvent. The matching Take method hands that
 * record out and drops it. Size info and the result each hold a single slot, while file-done
 * records and errors are queues taken from the front.
 */
#include "core/job.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "core/library_event.h"
#include "platform/fs.h"

namespace {

// Blank means the six ASCII whitespace characters only.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string Trim(const char* text) {
  const char* begin = text;
  const char* end = text + std::strlen(text);
  while (begin < end && IsBlank(*begin)) ++begin;
  while (end > begin && IsBlank(end[-1])) --end;
  return std::string(begin, end);
}

// The file name an address list ends with. Cut at either slash so that a name taken from an
// address never names a folder of its own ("a/..\..\b.bin" gives "b.bin"); "." and ".." would
// name the folder or its parent, so they give no name at all.
std::string NameFromUrlList(const std::string& urlList) {
  size_t cut = urlList.find_last_of("/\\");
  if (cut == std::string::npos) return std::string();
  std::string name = urlList.substr(cut + 1);
  if (name == "." || name == "..") return std::string();
  return name;
}

void CopyBounded(char* out, size_t outSize, const char* text) {
  std::memset(out, 0, outSize);
  if (text == nullptr) return;
  // The buffer is zero-filled first, so the text always ends in NUL. With outSize 8, "abcdefghij"
  // becomes "abcdefg". outSize must be at least 1.
  size_t n = std::min(std::strlen(text), outSize - 1);
  std::memcpy(out, text, n);
}

}  // namespace

CJob::CJob(uint32_t jobId, DlJob handle) : jobId_(jobId), handle_(handle) {}

CJob::~CJob() = default;

void CJob::SetName(const char* text) { CopyBounded(name_, kNameSize, text); }

void CJob::SetCode(const char* text) { CopyBounded(code_, kCodeSize, text); }

void CJob::SetNotifyTarget(DlNotifyWindow window, DlEventCallback callback, uintptr_t userValue) {
  window_ = window;
  callback_ = callback;
  userValue_ = userValue;
}

uint32_t CJob::AddFile(const char* urlList, const char* folder, const char* name, int64_t size, uint32_t flag,
                       uint32_t flag2) {
  // Files can be added only before the job moves past kCreated.
  if (state_ != kCreated) return DL_RESULT_FAILED;
  // This test comes before trimming, so a list made only of blanks passes here and is stored as an
  // empty list.
  if (urlList == nullptr || *urlList == '\0') return DL_RESULT_DISK_FULL;
  if (folder == nullptr || *folder == '\0') return DL_RESULT_PATH_ACCESS;

  std::string list = Trim(urlList);
  // When there is no name and the list gives none, fileName is empty and the key is just the
  // folder, so a second file of that kind is refused as a duplicate.
  std::string fileName = (name != nullptr && *name != '\0') ? std::string(name) : NameFromUrlList(list);
  // A longer name could not be created when the file's turn comes, after every file before it.
  fileName = platform::CutFileName(fileName);

  std::string folderText(folder);
  // back() is valid here because an empty folder was already refused.
  if (folderText.back() != '/') folderText += '/';

  // File names are compared exactly: names that differ only in letter case are two files here.
  std::string key = folderText + fileName;
  // A duplicate leaves the job unchanged.
  if (entryMap_.count(key) != 0) return DL_RESULT_FAILED;

  auto entry = std::make_unique<CJobFileEntry>();
  entry->index = static_cast<uint32_t>(entries_.size());
  entry->urlList = std::move(list);
  entry->folder = std::move(folderText);
  entry->name = std::move(fileName);
  // The job's name is copied when the file is added, so a later SetName does not change entries
  // that already exist.
  std::memcpy(entry->jobName, name_, std::min(sizeof(entry->jobName), sizeof(name_)));
  entry->size = size;
  entry->flag = flag;
  entry->flag2 = flag2;
  entry->state = CJobFileEntry::kPending;
  // The map holds a raw pointer that entries_ owns. Moving the unique_ptr does not move the entry,
  // so the pointer stays valid as entries_ grows.
  entryMap_.emplace(std::move(key), entry.get());
  entries_.push_back(std::move(entry));
  return DL_RESULT_OK;
}

CJobFileEntry* CJob::FindFileByPath(const std::string& path) const {
  auto it = entryMap_.find(path);
  return it == entryMap_.end() ? nullptr : it->second;
}

void CJob::Raise(uint32_t code) { RaiseLibraryEvent(window_, callback_, userValue_, code, handle_); }

void CJob::PostProgress() {
  // Progress is raised only after some bytes are done, and size info only before any are, so the
  // two never overlap.
  if (state_ != kRunning || progress_.doneBytes == 0) return;
  Raise(DL_EVENT_JOB_PROGRESS);
}

void CJob::PostSizeInfo(uint32_t count, uint64_t total) {
  if (state_ != kRunning || progress_.doneBytes != 0) return;
  // A new size report replaces one the caller has not taken yet.
  sizeInfo_ = std::make_unique<DlJobSizeInfo>();
  sizeInfo_->fileCount = count;
  sizeInfo_->totalBytes = total;
  Raise(DL_EVENT_JOB_SIZE);
}

void CJob::PostFileDone(const char* path, const char* finalPath, const char* text) {
  if (path == nullptr) return;
  CJobFileEntry* entry = FindFileByPath(path);
  // An unknown path, or a file already done, raises nothing and leaves finishedFiles_ unchanged,
  // so each file is counted once.
  if (entry == nullptr || entry->state == CJobFileEntry::kDone) return;
  entry->state = CJobFileEntry::kDone;
  ++finishedFiles_;

  auto record = std::make_unique<DlFileDoneRecord>();
  std::memset(record.get(), 0, sizeof(*record));
  record->fileCount = progress_.fileCount;
  record->filesDone = finishedFiles_;
  const char* shown = (finalPath != nullptr && *finalPath != '\0') ? finalPath : path;
  // snprintf cuts the text to 1023 characters and always ends it.
  std::snprintf(record->text, sizeof(record->text), "%s,%s", text != nullptr ? text : "", shown);
  fileDone_.push_back(std::move(record));
  Raise(DL_EVENT_FILE_DONE);
}

void CJob::PostComplete(uint32_t a, uint32_t b) {
  // This must come before the state changes, because PostProgress raises only while the state is
  // kRunning.
  PostProgress();
  state_ = kDone;
  result_ = std::make_unique<DlJobResult>();
  // fileCount is the number of added entries, not the number of finished files.
  result_->fileCount = static_cast<uint32_t>(entries_.size());
  result_->value1 = a;
  result_->value2 = b;
  Raise(DL_EVENT_JOB_COMPLETE);
}

void CJob::PostError(uint32_t code, const char* text) {
  ErrorRecord record{code, std::nullopt};
  // An empty text is stored as no text, so GetErrorLength reports 0 for it.
  if (text != nullptr && *text != '\0') record.text = std::string(text);
  errors_.push_back(std::move(record));
  Raise(DL_EVENT_JOB_ERROR);
}

void CJob::PostResumeQuery() { Raise(DL_EVENT_RESUME_QUERY); }

void CJob::GetProgress(DlJobProgress* out) const {
  if (out == nullptr) return;
  *out = progress_;
  // The name is handed out with at most 65 characters and its NUL, whatever the downloader left.
  std::memset(out->currentName, 0, sizeof(out->currentName));
  size_t n = strnlen(progress_.currentName, sizeof(progress_.currentName) - 1);
  std::memcpy(out->currentName, progress_.currentName, n);
}

// Each record can be taken only once; after that, calls leave *out untouched until a new one is
// posted.
void CJob::TakeSizeInfo(DlJobSizeInfo* out) {
  if (out == nullptr || !sizeInfo_) return;
  out->fileCount = sizeInfo_->fileCount;
  out->totalBytes = sizeInfo_->totalBytes;
  sizeInfo_.reset();
}

void CJob::TakeResult(DlJobResult* out) {
  if (out == nullptr || !result_) return;
  *out = *result_;
  result_.reset();
}

void CJob::TakeFileDone(DlFileDoneRecord* out) {
  if (out == nullptr || fileDone_.empty()) return;
  *out = *fileDone_.front();
  fileDone_.pop_front();
}

uint32_t CJob::GetErrorLength() const {
  if (errors_.empty() || !errors_.front().text) return 0;
  // The +1 counts the NUL that TakeError copies, so a caller's buffer needs exactly this many
  // bytes.
  return static_cast<uint32_t>(errors_.front().text->size() + 1);
}

void CJob::TakeError(DlJobError* io) {
  if (io == nullptr) return;
  if (errors_.empty()) {
    // An empty queue leaves io->text untouched.
    io->code = DL_RESULT_OK;
    return;
  }
  const ErrorRecord& record = errors_.front();
  io->code = record.code;
  if (io->text != nullptr && record.text && !record.text->empty()) {
    std::memcpy(io->text, record.text->c_str(), record.text->size() + 1);
  }
  // The record is removed even when io->text was null and no text was copied.
  errors_.pop_front();
}
