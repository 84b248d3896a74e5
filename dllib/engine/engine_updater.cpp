/*
 * Runs one engine update. The built-in manifest address is fetched first as an entry of
 * CDownloadFileList on a CDownloadSession. OnManifest reads the wanted version, compares it with
 * the installed executable and adds a single package entry or per-file entries. CDownloader then
 * runs one session per entry, and OnFile checks each fetched file against its block-hash list
 * before unpacking it into the engine folder. When the list empties, FinishUpdate runs the engine
 * once and reports to the listener. A host-unreachable error starts a one-second retry timer
 * during which tries stop counting; over_ keeps any later event from starting or finishing again.
 */
#include "engine/engine_updater.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "collector/garbage_collector.h"
#include "connection/qos.h"
#include "core/built_in.h"
#include "core/disk_utils.h"
#include "core/engine_launch.h"
#include "core/global_lock.h"
#include "core/service_log.h"
#include "extract/extract_action.h"
#include "md4/block_hashes.h"
#include "timer/timer.h"
#include "xml/xml_parser.h"

namespace {

// Manifest values longer than this are refused as missing rather than cut: a cut address or
// version would name something else.
constexpr size_t kMaxValueLength = 4095;

const char kFileElement[] = "file";
// The "all" name is used twice: the root's "all" child holds another "all" child that carries the
// package address.
const char kAllElement[] = "all";

// The attribute's whole value; false when it is missing, empty or too long.
bool ReadValue(const CXMLParserTovrel& xml, const CXMLElement* element, const char* name, std::string* out) {
  if (element == nullptr) return false;
  // The buffer holds two bytes past the limit, so a reported length above kMaxValueLength can show
  // an over-long value and have it refused.
  char buffer[kMaxValueLength + 2];
  size_t n = xml.GetAttribute(element, name, buffer, sizeof buffer);
  // A length of 0 covers both a missing attribute and an empty one.
  if (n == 0 || n > kMaxValueLength) return false;
  out->assign(buffer, n);
  return true;
}

// The executable's file name and its folder (with the final '/').
void SplitPath(const std::string& path, std::string* folder, std::string* name) {
  // For example, "/d/engine/rqDownload" gives folder "/d/engine/" and name "rqDownload". A path
  // with no slash gives an empty folder and the whole path as the name.
  size_t slash = path.rfind('/');
  *folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  *name = slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// ---- CDownloadFileList ----------------------------------------------------------------------

CDownloadFileList::~CDownloadFileList() {
  // The list owns its entries; each was made with new in AddFile.
  for (CDownloadFile* entry : entries_) delete entry;
}

void CDownloadFileList::AddFile(const char* url, const char* hash_url, const char* name, const char* folder) {
  // An entry without an address could never end a try.
  if (url == nullptr || url[0] == '\0') return;
  // Addresses are unique, so adding an address already present is a no-op.
  for (CDownloadFile* entry : entries_) {
    if (entry->MatchesUrl(url)) return;
  }
  auto* entry = new CDownloadFile(url, hash_url, name, folder);
  // The entry passes itself as context, so the list's OnTryEnded knows which entry a try belonged
  // to.
  entry->SetListener(this, entry);
  entries_.push_back(entry);
}

// Returns the first entry that accepts a new try, or null when none does. Callers then leave their
// session idle.
CDownloadFile* CDownloadFileList::AcquireNext() {
  for (CDownloadFile* entry : entries_) {
    if (entry->TryAcquire()) return entry;
  }
  return nullptr;
}

void CDownloadFileList::OnTryEnded(CDownloadFile* entry, bool ok) {
  auto it = std::find(entries_.begin(), entries_.end(), entry);
  // An entry already removed, or the null from CDownloader::EntryOf, is ignored.
  if (it == entries_.end()) return;
  // When the entry reports it is done, it is dropped. GetCount then falls, and once it reaches 0
  // StartNext finishes the update.
  if (entry->OnTryEnded(ok)) {
    entries_.erase(it);
    delete entry;
  }
}

void CDownloadFileList::SetUnlimited(bool unlimited) {
  for (CDownloadFile* entry : entries_) entry->SetUnlimited(unlimited);
}

uint32_t CDownloadFileList::OnManifest(void*, const uint8_t* data, uint64_t size) {
  if (data == nullptr || size == 0) return kUpdateNoData;
  CXMLParserTovrel xml;
  {
    // The copy adds the terminator that Load needs, which the raw bytes do not carry.
    std::string text(reinterpret_cast<const char*>(data), static_cast<size_t>(size));
    xml.Load(text.c_str());
  }
  // The folder comes first so that a failure to make it stops the update whatever the manifest.
  const std::string engine_folder = GetEngineFolder();
  if (!MakeDirectoryPath(engine_folder.c_str())) return kUpdateNoEngineFolder;
  if (uint32_t code = ReadEngineVersion(xml); code != kUpdateDone) return code;
  const std::vector<std::string> update_list = BuildUpdateList();
  const CXMLElement* files = xml.FindChild(xml.GetRoot(), kFileElement);
  // Example: installed "1.0" and manifest "1.1" give a two-item list. If "file" has two children,
  // the single package entry is used; with one child (only the executable), per-file entries are
  // used. Equal versions give an empty list, which adds nothing unless "file" has no children.
  if (static_cast<int>(update_list.size()) == xml.GetChildCount(files)) return AddPackageEntry(xml);
  return AddFileEntries(xml, update_list);
}

uint32_t CDownloadFileList::ReadEngineVersion(const CXMLParserTovrel& xml) {
  std::string folder, exe_name;
  SplitPath(GetEngineExecutablePath(), &folder, &exe_name);
  const CXMLElement* files = xml.FindChild(xml.GetRoot(), kFileElement);
  const CXMLElement* engine = files ? xml.FindChild(files, exe_name.c_str()) : nullptr;
  std::string version;
  // The version is the "ver" attribute of the "file" child named after the executable; without it
  // the whole manifest is refused.
  if (!ReadValue(xml, engine, "ver", &version)) return kUpdateBadManifest;
  version_ = version;
  return kUpdateDone;
}

std::vector<std::string> CDownloadFileList::BuildUpdateList() {
  const std::string exe_path = GetEngineExecutablePath();
  const std::string installed = GetFileVersionText(exe_path);
  AppendServiceLog(("[HiveFetchLib] Current Version: " + installed + " / New Version: " + version_).c_str());
  std::vector<std::string> list;
  // Any difference updates: a manifest older than the installed engine rolls it back.
  if (installed != version_) {
    list.push_back(exe_path);
    // The empty path is skipped by AddFileEntries but counts toward the size comparison in
    // OnManifest.
    list.push_back(std::string());
  }
  LogFormat("[HiveFetchLib] Update File (Count: %d)", static_cast<int>(list.size()));
  return list;
}

uint32_t CDownloadFileList::AddPackageEntry(const CXMLParserTovrel& xml) {
  const CXMLElement* all = xml.FindChild(xml.GetRoot(), kAllElement);
  const CXMLElement* package = all ? xml.FindChild(all, kAllElement) : nullptr;
  std::string url, hash;
  if (!ReadValue(xml, package, "url", &url)) return kUpdateBadManifest;
  // The hash is optional; when it is missing, an empty hash address is passed on.
  ReadValue(xml, package, "hash", &hash);
  std::string folder, name;
  SplitPath(GetEngineExecutablePath(), &folder, &name);
  AddFile(url.c_str(), hash.c_str(), name.c_str(), folder.c_str());
  return kUpdateDone;
}

uint32_t CDownloadFileList::AddFileEntries(const CXMLParserTovrel& xml, const std::vector<std::string>& update_list) {
  const CXMLElement* files = xml.FindChild(xml.GetRoot(), kFileElement);
  for (const std::string& path : update_list) {
    if (path.empty()) continue;
    std::string folder, name;
    SplitPath(path, &folder, &name);
    const CXMLElement* element = files ? xml.FindChild(files, name.c_str()) : nullptr;
    std::string url, hash;
    // The first file without an address stops with kUpdateBadManifest, and entries added before it
    // stay in the list.
    if (!ReadValue(xml, element, "url", &url)) return kUpdateBadManifest;
    ReadValue(xml, element, "hash", &hash);
    AddFile(url.c_str(), hash.c_str(), name.c_str(), folder.c_str());
  }
  return kUpdateDone;
}

uint32_t CDownloadFileList::OnFile(void* context, const std::vector<uint8_t>* hash_list, const uint8_t* data,
                                   uint64_t size) {
  auto* entry = static_cast<CDownloadFile*>(context);
  if (entry == nullptr || data == nullptr || size == 0) return kUpdateNoData;
  // Nothing is unpacked, let alone started, unless it matches the list published with it.
  if (hash_list == nullptr || hash_list->empty() ||
      CheckBlockHashes(hash_list->data(), static_cast<uint32_t>(hash_list->size()), data, size) != 1) {
    // A missing or empty hash list fails the same way as a mismatch.
    return kUpdateHashMismatch;
  }
  // The unpacker is chosen from the address's extension, not from the downloaded bytes.
  std::unique_ptr<IExtractAction> extractor = CreateExtractAction(ClassifyArchive(entry->url()));
  if (!extractor) return kUpdateExtractFailed;
  // Results 1 to 4 fail, 5 is partial, and any other value, including 0, counts as done.
  switch (extractor->Extract(data, static_cast<int64_t>(size), entry->folder().c_str())) {
    case 1:
    case 2:
    case 3:
    case 4:
      return kUpdateExtractFailed;
    case 5:
      return kUpdateExtractPartly;
    default:
      return kUpdateDone;
  }
}

int CDownloadFileList::ClassifyArchive(const std::string& url) {
  size_t dot = url.rfind('.');
  if (dot == std::string::npos || dot == 0) return 0;
  std::string extension = url.substr(dot + 1);
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (extension == "7z") return kPackageSevenZip;
  if (extension == "zip") return kPackageZip;
  return 0;
}

// ---- CDownloader ----------------------------------------------------------------------------

CDownloader::CDownloader(IDownloaderEventListener* listener) : listener_(listener) {
  AppendServiceLog("[HiveFetchLib] Initialize Downloader");
}

CDownloader::~CDownloader() {
  StopRetryTimer();
  // Swapping first empties sessions_ while the sessions are deleted, so anything that looks at it
  // meanwhile finds nothing.
  std::vector<CDownloadSession*> sessions;
  sessions.swap(sessions_);
  for (CDownloadSession* session : sessions) delete session;
  AppendServiceLog("[HiveFetchLib] Finalize Downloader");
}

CDownloadSession* CDownloader::NewSession() {
  auto* session = new CDownloadSession;
  session->SetListener(this, session);
  sessions_.push_back(session);
  return session;
}

CDownloadSession* CDownloader::FirstIdleSession() const {
  for (CDownloadSession* session : sessions_) {
    // Idle sessions are reused before any new one is made.
    if (!session->IsActive()) return session;
  }
  return nullptr;
}

void CDownloader::BeginUpdate() {
  const std::string& manifest_url = BuiltIn().engineManifestUrl;
  file_list_.AddFile(manifest_url.c_str(), nullptr, nullptr, nullptr);
  CDownloadFile* entry = file_list_.AcquireNext();
  // This is null when the built-in manifest address is empty, because AddFile ignores it. Nothing
  // then starts and the listener never hears a finish.
  if (entry == nullptr) return;
  CDownloadSession* session = FirstIdleSession();
  if (session == nullptr) session = NewSession();
  session->SetFile(entry);
  session->Begin();
  AppendServiceLog("[HiveFetchLib] Begin Update");
}

void CDownloader::StartNext(bool create) {
  if (over_) return;
  // An empty list means every entry has ended, so the update finishes here.
  if (file_list_.GetCount() == 0) {
    FinishUpdate();
    return;
  }
  CDownloadSession* session = FirstIdleSession();
  if (session == nullptr) {
    // Without create, only an already idle session may take the next entry.
    if (!create) return;
    session = NewSession();
  }
  CDownloadFile* entry = file_list_.AcquireNext();
  if (entry == nullptr) return;
  session->SetFile(entry);
  session->Begin();
}

void CDownloader::FinishUpdate() {
  // The engine is started once: a retry tick or a late session must not start it again.
  over_ = true;
  StopRetryTimer();
  const uint32_t ran = RunEngine();
  // The version is copied before the listener runs, since the listener may destroy the launcher
  // that owns this downloader and its file list.
  const std::string version = file_list_.version();
  if (listener_) listener_->OnFinished(ran, result_.Get(), version.c_str());
}

void CDownloader::StopRetryTimer() {
  if (!retry_timer_) return;
  retry_timer_.As<cpCTimer>()->Stop();
  retry_timer_ = nullptr;
}

// Maps a session's file back to its list entry, or null once the entry has been removed.
CDownloadFile* CDownloader::EntryOf(const CDownloadSession* session) const {
  IProgressFile* file = session ? session->file() : nullptr;
  for (int32_t i = 0; i < file_list_.GetCount(); ++i) {
    if (file_list_.GetAt(i) == file) return file_list_.GetAt(i);
  }
  return nullptr;
}

void CDownloader::RemoveSession(CDownloadSession* session) {
  auto it = std::find(sessions_.begin(), sessions_.end(), session);
  if (it == sessions_.end()) return;
  sessions_.erase(it);
  delete session;
}

void CDownloader::OnStart(void*) {
  // Any session starting ends the unreachable-host state: retries stop and tries count again.
  StopRetryTimer();
  file_list_.SetUnlimited(false);
}

void CDownloader::OnComplete(void* context, const DownloadCompletion* record) {
  auto* session = static_cast<CDownloadSession*>(context);
  CDownloadFile* entry = EntryOf(session);
  // The session is detached first so FirstIdleSession can hand it the next entry.
  session->SetFile(nullptr);
  // A failed unpack or a missing engine folder ends the update without running the engine, and
  // over_ blocks any later start or finish.
  if (record->code == kUpdateExtractFailed || record->code == kUpdateNoEngineFolder) {
    LogFormat("[HiveFetchLib] 엔진 다운로드 실패 result : %d", static_cast<int>(record->code));
    over_ = true;
    StopRetryTimer();
    if (listener_) listener_->OnPathFailed(1);
    return;
  }
  // This range is compared by numeric code and includes kUpdateExtractPartly. A partial unpack
  // therefore still ends its try as ok on the next line, but result_ is cleared to 0.
  if (record->code >= kUpdateUnknownAddress && record->code <= kUpdateExtractPartly) result_.Set(0);
  file_list_.OnTryEnded(entry, record->code == kUpdateDone || record->code == kUpdateExtractPartly);
  LogFormat("[HiveFetchLib] Download Completed (URL: %s)(Code: %d)", record->url.c_str(),
            static_cast<int>(record->code));
  if (record->type == kEntryTypeManifest) {
    const int32_t n = file_list_.GetCount();
    // An empty list right after the manifest means nothing needs fetching, for example when the
    // versions match.
    if (n == 0) {
      if (!over_) FinishUpdate();
      return;
    }
    // The engine's files are fetched side by side, one session each.
    for (int32_t i = 0; i < n; ++i) StartNext(true);
    return;
  }
  // The next try runs on the session that just finished.
  StartNext(false);
}

void CDownloader::OnError(void* context, uint32_t code) {
  auto* session = static_cast<CDownloadSession*>(context);
  // The failed try is recorded before the session, and with it the file link, is deleted.
  file_list_.OnTryEnded(EntryOf(session), false);
  LogFormat("[HiveFetchLib] Session Error (URL: %s)(Code: %d)", session->url().c_str(), static_cast<int>(code));
  // Because the failed session is gone, StartNext(true) makes a new one.
  RemoveSession(session);
  if (code != kSessionHostUnreachable) {
    StartNext(true);
    return;
  }
  // Only one retry timer runs at a time, and none after the update is over.
  if (retry_timer_ || over_) return;
  // Tries stop counting while the host cannot be reached; a new one starts every second.
  file_list_.SetUnlimited(true);
  retry_timer_.CreateInstance(CLSID_cpCTimer);
  retry_timer_.As<cpCTimer>()->Start(kRetryMs, &OnRetryTimer, this, kRetryTimerTag, GlobalLock());
  if (listener_) listener_->OnHostUnreachable();
}

void CDownloader::OnRetryTimer(void* user) {
  auto* self = static_cast<CDownloader*>(user);
  for (CDownloadSession* session : self->sessions_) {
    // A tick does nothing while any session is still working.
    if (session->IsActive()) return;
  }
  self->StartNext(true);
}

// Header and progress events pass straight through to the listener, with the address and byte
// counts unchanged.
void CDownloader::OnHeader(void*, const char* url, uint64_t length) {
  if (listener_) listener_->OnFileHeader(url, length);
}

void CDownloader::OnProgress(void*, const char* url, uint64_t received) {
  if (listener_) listener_->OnFileProgress(url, received);
}
