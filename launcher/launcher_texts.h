#pragma once
// The launcher's own texts, UTF-8, byte for byte as the users know them.

namespace launcher::texts {

inline constexpr char kFileListFailed[] = "파일 리스트 다운로드에 실패하였습니다.";
inline constexpr char kBadUrl[] = "잘못된 URL이 입력 되었습니다.";
inline constexpr char kNoFileNull[] = "해당 경로(NULL)에 파일이 존재 하지 않습니다.";
inline constexpr char kNoFileFormat[] = "해당 경로(%s)에 파일이 존재 하지 않습니다.";
inline constexpr char kFolderTooLong[] = "선택하신 경로의 길이가 너무 길어 사용하실 수 없습니다.";
inline constexpr char kFolderRefused[] = "선택하신 경로는 사용하실 수 없습니다.";
// Shown when the downloaded installer is not a verified, signed file of the download folder.
inline constexpr char kCannotRunUnverified[] =
    "다운로드 받은 파일의 서명을 확인할 수 없어 실행할 수 없습니다.";

}  // namespace launcher::texts
