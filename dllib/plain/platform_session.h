#pragma once
// The plain download session: fetches the files of one job, one after another, each on a fresh
// connection with the HTTP layer on top and a receive budget per bandwidth period. Each file's
// alternatives are tried in list order, three requests each; 302 and 303 are followed. Every
// request opens (empties) the file and asks for it from byte 0; a 206 counts only from there. A
// file of known length is finished only with exactly that many bytes, and none past it is written.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "http/http_client_listener.h"
#include "object/smart_ptr.h"
#include "plain/file_entry_source.h"
#include "plain/platform_session_listener.h"
#include "platform/fs.h"

// The session's own copy of a job's file entry.
struct PlatformFileCopy {
  uint32_t index = 0;  // the entry's index in the job
  std::string url_list;
  std::string folder;
  std::string name;
  char job_name[33] = {};
  int64_t expected = -1;  // the length the file must end with (given or probed); -1: not known
  uint64_t size = 0;      // the Content-Length of the last 200 or 206, 0 before
  uint64_t received = 0;  // bytes written since the session was made, every try counted
  uint64_t length_at_opening = 0;
  // Bytes of this file in the session's job-done count: what the file holds since it was last
  // opened. Kept apart from `received`, which the agent report needs whole.
  uint64_t counted = 0;
};

class CPlatformSession : public nwIHttpClientExEventListener {
 public:
  static constexpr uint32_t kMaxTries = 3;
  static constexpr uint32_t kHighSpeedBytesPerPeriod = 0x6400000;
  static constexpr uint32_t kNormalBytesPerPeriod = 0x60000;
  static constexpr uint32_t kConnectTimeoutSeconds = 3;
  static constexpr uint32_t kIdleTimeoutPeriods = 3;
  // Redirects followed in a row for one alternative before a further one counts as a failed try.
  static constexpr uint32_t kMaxRedirects = 10;

  CPlatformSession();
  ~CPlatformSession() override;
  CPlatformSession(const CPlatformSession&) = delete;
  CPlatformSession& operator=(const CPlatformSession&) = delete;

  // None and null detach the session.
  void SetListener(IPlatFormSessionEventListener* listener, void* user);
  void SetHighSpeed(uint32_t high_speed) { high_speed_ = high_speed; }
  // Copies every entry that has a URL list and a folder, and requests the first file. A file
  // without a name ends the session with an error when its turn comes.
  void Start(const std::vector<PlatformEntrySource>& entries);

  void OnConnected(void* user) override;
  void OnResponseHeader(void* user) override;
  int32_t OnReceiveData(void* user, const uint8_t* data, uint32_t length) override;
  void OnReceiveComplete(void* user) override;
  void OnSendReady(void* user) override;
  void OnClosed(void* user) override;
  void OnConnectFailed(void* user) override;
  void OnTimeout(void* user) override;
  void OnHostUnreachable(void* user) override;

  int64_t job_done() const { return job_done_; }
  // The file being fetched, null before Start and after the last file or giving up.
  const PlatformFileCopy* current_file() const { return current_; }
  const std::vector<std::unique_ptr<PlatformFileCopy>>& files() const { return files_; }
  uint32_t high_speed() const { return high_speed_; }
  const std::string& current_url() const { return current_url_; }
  bool has_connection() const { return static_cast<bool>(connection_); }
  bool file_open() const { return file_.valid(); }

 private:
  void TakeUrlList(const std::string& list);
  void Request(bool reset_tries);
  bool OpenCurrentFile();
  // False when the close reports a late write error.
  bool CloseFile();
  void DropConnection(bool close);
  void FinishFile();
  // The try ended without the whole file: the next try, the next address, or giving up.
  void TryAgain();
  // Drops the connection and closes the file: the try is over (after a failed write, the session
  // fetches nothing more).
  void StopFetching();

  PlatformFileCopy* current_ = nullptr;
  tvSmartPtr connection_;
  uint32_t tries_ = 0;
  uint32_t file_index_ = 0;
  uint32_t high_speed_ = 1;
  int64_t job_done_ = 0;
  platform::UniqueFd file_;
  uint32_t url_index_ = 0;
  std::string current_url_;
  std::string path_;
  std::vector<std::unique_ptr<PlatformFileCopy>> files_;
  std::vector<std::string> alternatives_;
  IPlatFormSessionEventListener* listener_ = nullptr;
  void* user_ = nullptr;
  uint32_t redirects_ = 0;
  // Cleared by the destructor: a listener that deletes the session where it must not (from inside
  // OnFileOpened or OnFileDone, through an application callback) is noticed, not stepped on.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};
