#pragma once
// The launcher's own texts, UTF-8, byte for byte as the users know them.

#include <initializer_list>
#include <string>

namespace launcher::texts {

// The "%s" of a text filled in order with values taken as plain text, whatever their length or
// their '%' signs: a value is never searched for the next "%s".
inline std::string Fill(const char* format, std::initializer_list<std::string> values) {
  std::string text = format;
  size_t from = 0;
  for (const std::string& value : values) {
    const size_t at = text.find("%s", from);
    if (at == std::string::npos) break;
    text.replace(at, 2, value);
    from = at + value.size();
  }
  return text;
}
inline std::string Fill(const char* format, const std::string& value) { return Fill(format, {value}); }

inline constexpr char kFileListFailed[] = "파일 리스트 다운로드에 실패하였습니다.";
inline constexpr char kBadUrl[] = "잘못된 URL이 입력 되었습니다.";
inline constexpr char kNoFileNull[] = "해당 경로(NULL)에 파일이 존재 하지 않습니다.";
inline constexpr char kNoFileFormat[] = "해당 경로(%s)에 파일이 존재 하지 않습니다.";
inline constexpr char kFolderTooLong[] = "선택하신 경로의 길이가 너무 길어 사용하실 수 없습니다.";
inline constexpr char kFolderRefused[] = "선택하신 경로는 사용하실 수 없습니다.";
// Shown when the downloaded installer is not a verified, signed file of the download folder.
inline constexpr char kCannotRunUnverified[] =
    "다운로드 받은 파일의 서명을 확인할 수 없어 실행할 수 없습니다.";
// Shown when the verified installer could not be opened (no program opens it): names the verified
// copy, which is kept, so the user can start it another way.
inline constexpr char kInstallerNotOpenedFormat[] =
    "해당 파일(%s)을 실행 할 수 없습니다.\n해당 파일을 직접 실행해 주십시요.";

// Start-up, the main dialog and its commands.
inline constexpr char kAlreadyRunning[] = "이미 다운로드가 진행 중 입니다.";
inline constexpr char kInstallNotice[] = "안내 : 다운로드 받은 파일을 검사하고 설치를 실행합니다.";
inline constexpr char kHighSpeedTip[] = "초고속 다운로드는 다운로드 중일 때만 PC자원을 공유합니다.";
inline constexpr char kSkinImageFailed[] = "런처 이미지 다운로드 실패";
inline constexpr char kInitFailedFormat[] = "%s 초기화 실패.";
inline constexpr char kFileListRequestFailed[] = "파일목록 다운로드 실패";
inline constexpr char kSizeCheckFailed[] = "파일크기 확인 실패";
inline constexpr char kSkinRequestFailed[] = "스킨 다운로드 실패";
inline constexpr char kSkinFetchFailed[] = "스킨파일 다운로드 실패";
inline constexpr char kAskRunNow[] = "다운로드가 완료 되었습니다.\n지금 실행 하시겠습니까?";
inline constexpr char kDiskFullFormat[] = "해당 디스크(%s)의 공간이 부족(%s) 합니다.";
// The library refused a listed file: its folder cannot be made, or the file itself.
inline constexpr char kFolderNotMadeFormat[] = "해당 경로(%s)에 폴더를 만들 수 없습니다.";
inline constexpr char kFileRefusedFormat[] = "해당 파일(%s)을 다운로드 할 수 없습니다.";
// The download folder exists but takes no files (a read-only file system, no permission).
inline constexpr char kFolderNotWritableFormat[] = "해당 경로(%s)에 파일을 쓸 수 없습니다.";
// The library refused to make or to start the job.
inline constexpr char kJobNotStartedFormat[] = "%s 다운로드를 시작할 수 없습니다.\n잠시 후에 다시 시도해 주십시요.";
inline constexpr char kNetworkLost[] = "고객님 PC의 네트워크 상태가 좋지 않습니다.\n";
inline constexpr char kNetworkRestored[] = "고객님 PC의 네트워크가 복구 되었습니다.";
inline constexpr char kJobFailedFormat[] = "%s 다운로드를 실패 했습니다.\n잠시 후에 다시 시도해 주십시요.";
inline constexpr char kNoProtocol[] = "다운로드 받을 수 있는 프로토콜이 존재 하지 않습니다";
inline constexpr char kPolicyNotChecked[] = "아래 사용 정책에 동의에 체크 하셔야 다운이 가능 합니다.";
inline constexpr char kAskStop[] = "다운로드를 중지하겠습니까?";
inline constexpr char kNotCompleted[] = "다운로드가 완료되지 않았습니다.";
inline constexpr char kInstallingWait[] =
    "현재 실행파일을 검사 중입니다.\n설치 용량에 따라 수 분의 시간이 소요될 수 있으니 기다려 주시기 바랍니다.";
inline constexpr char kAskCloseFormat[] = "창을 닫으시면 %s의 다운로드가 중지됩니다.\n지금 창을 닫으시겠습니까?";
inline constexpr char kChooserTitleFormat[] = "최소 %s의 용량이 필요합니다.\n";
inline constexpr char kChooserStatusFormat[] = "최소 %s의 용량이 필요합니다.\n남은용량 : %s";
inline constexpr char kPolicyLabel[] = "상기 주의사항과 게임 프로그램 다운로드, 설치에 동의합니다.";

// The resume question and the loading notice.
inline constexpr char kResumeCaptionFormat[] = "%s 클라이언트를 다운 받습니다.";
inline constexpr char kResumeQuestion[] = "이어받기 하시겠습니까?";
inline constexpr char kResumeApplyToAll[] = "모든파일 적용";
inline constexpr char kYes[] = "예";
inline constexpr char kNo[] = "아니오";
inline constexpr char kLoadingNotice[] = "다운로드 받은 파일을 검사하고 설치를 실행중입니다.";

}  // namespace launcher::texts
