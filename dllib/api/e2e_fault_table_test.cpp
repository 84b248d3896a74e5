// One job a row through the flat interface against a misbehaving content server, and what the
// application must see: the job's events in order, each file on disk byte for byte against its
// source (or its absence), and a good job right after, so a fault never leaves the library unusable.
//
// The library's clock is a fake one that the runner steps a bandwidth period at a time while it
// pumps the servers, so idle time-outs pass in a few steps and a fresh connection gets its first
// receive allowance without waiting for real seconds.
//
// "fails" below means: error 517 carrying the code (517 unless the row says 513) and the URL, no
// 515 for that file, no 516 for the job.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "api/e2e_fixture.h"
#include "testing/disk/small_disk.h"
#include "testing/fake_agent/fake_agent.h"
#include "testing/names/long_name.h"
#include "testing/socket/closed_port.h"

namespace {

using dlapitest::Event;
using dlapitest::SteppedLibraryFixture;
using trxtest::HttpReply;
using trxtest::HttpRequestSeen;

// ---- What the server answers ------------------------------------------------------------------

// What a reply may depend on: the file's source bytes, its path on the server and the server's
// base address.
struct Source {
  std::string body;
  std::string path;
  std::string base;
};
using Reply = std::function<HttpReply(const Source&)>;

// A length probe asks without a Range header; every download asks "Range: bytes=0-".
struct Serve {
  Reply probe;
  Reply first;  // the first download request
  Reply later;  // every download request after it
};

std::string Head(int code, const std::string& reason, const std::vector<std::string>& headers) {
  std::string head = "HTTP/1.1 " + std::to_string(code) + " " + reason + "\r\n";
  for (const std::string& h : headers) head += h + "\r\n";
  return head + "\r\n";
}
std::string LengthOf(const Source& s) { return "Content-Length: " + std::to_string(s.body.size()); }

Reply Whole() {
  return [](const Source& s) { return HttpReply::Status(200, "OK", s.body); };
}
Reply Partial() {
  return [](const Source& s) {
    return HttpReply::Status(
        206, "Partial Content", s.body,
        {"Content-Range: bytes 0-" + std::to_string(s.body.size() - 1) + "/" + std::to_string(s.body.size())});
  };
}
Reply StatusOnly(int code, const std::string& reason) {
  return [=](const Source&) { return HttpReply::Status(code, reason, ""); };
}
Reply WithHeaders(std::vector<std::string> headers) {
  return [=](const Source& s) { return HttpReply::Raw(Head(200, "OK", headers) + s.body); };
}
Reply HeadThenSilence() {
  return [](const Source& s) { return HttpReply::Raw(Head(200, "OK", {LengthOf(s)})); };
}
Reply Silence() {
  return [](const Source&) { return HttpReply::Stall(); };
}
Reply CloseAtOnce() {
  return [](const Source&) { return HttpReply::Raw("", true); };
}
// The head announces the whole body; half of it goes out, then the connection ends.
Reply CutThenClose() {
  return [](const Source& s) {
    return HttpReply::Raw(Head(200, "OK", {LengthOf(s)}) + s.body.substr(0, s.body.size() / 2), true);
  };
}
Reply CutThenReset() {
  return [](const Source& s) {
    return HttpReply::Raw(Head(200, "OK", {LengthOf(s)}) + s.body.substr(0, s.body.size() / 2)).AndReset();
  };
}
Reply LengthOver(size_t extra) {
  return [=](const Source& s) {
    return HttpReply::Raw(Head(200, "OK", {"Content-Length: " + std::to_string(s.body.size() + extra)}) + s.body, true);
  };
}
// The whole body goes out, but the head announces less of it.
Reply LengthShort(size_t missing) {
  return [=](const Source& s) {
    return HttpReply::Raw(Head(200, "OK", {"Content-Length: " + std::to_string(s.body.size() - missing)}) + s.body);
  };
}
// The head announces, and the body holds, `length` bytes: the file's, then others.
Reply BodyOf(size_t length) {
  return [=](const Source& s) {
    return HttpReply::Status(200, "OK", s.body + std::string(length - s.body.size(), '~'));
  };
}
// A 206 of the file's length holding the file's bytes from `from` on (others fill its end), with
// a Content-Range line for each of `ranges`.
Reply PartialOf(size_t from, const std::vector<std::string>& ranges) {
  return [=](const Source& s) {
    std::vector<std::string> headers;
    for (const std::string& range : ranges) headers.push_back("Content-Range: " + range);
    return HttpReply::Status(206, "Partial Content", s.body.substr(from) + std::string(from, '~'), headers);
  };
}
Reply Chunked() {
  return [](const Source& s) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx", s.body.size());
    return HttpReply::Raw(Head(200, "OK", {"Transfer-Encoding: chunked"}) + size + "\r\n" + s.body + "\r\n0\r\n\r\n");
  };
}
// `to` starting with '/' is a path on the same server; "" sends no Location at all.
Reply Redirect(int code, const std::string& to, bool chunked = false) {
  return [=](const Source& s) {
    std::vector<std::string> headers;
    if (!to.empty()) headers.push_back("Location: " + (to[0] == '/' ? s.base + to : to));
    headers.push_back(chunked ? "Transfer-Encoding: chunked" : "Content-Length: 0");
    return HttpReply::Raw(Head(code, code == 302 ? "Found" : "See Other", headers) + (chunked ? "0\r\n\r\n" : ""));
  };
}
Reply ToTheGoodCopy(int code, bool chunked = false) {
  return [=](const Source& s) { return Redirect(code, "/good" + s.path, chunked)(s); };
}
Reply ToItself() {
  return [](const Source& s) { return Redirect(302, s.path)(s); };
}

Serve Every(Reply r) { return {r, r, r}; }
Serve AfterAGoodProbe(Reply r) { return {Whole(), r, r}; }
Serve OnceThenGood(Reply r) { return {Whole(), r, Partial()}; }
Serve Good() { return {Whole(), Partial(), Partial()}; }

std::string Bytes(size_t n, unsigned seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (char& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

// ---- The rows -----------------------------------------------------------------------------------

enum class Outcome {
  kFinished,      // 513, 515 for every file, 516
  kFailsAtProbe,  // 517 alone: no size, no file opened
  kFails,         // 513, 515 for each file before the failing one, 517
  kRefused,       // DlAddJobFile refuses the failing file with 514 and event 528; nothing runs
  kEnds,          // the job ends: its file is refused with 520, or 517 comes, never 515 or 516
};
enum class OnDisk {
  kIdentical,
  kAbsent,
  kPart,      // a part of the source from its start, shorter than the source
  kReceived,  // what arrived: the source from its start, maybe all of it
  kEmpty,
  kAny,
};
enum class Disk { kPlain, kSmall, kReadOnly };

struct File {
  std::string path = {};   // on the content server
  size_t length = 3000;    // of its source bytes
  Serve serve = Good();
  bool sizeGiven = false;  // the length is given to DlAddJobFile; else a probe learns it
  std::string urls = {};   // the URL list; '@' stands for the server, '!' for a port that refuses
  std::string name = {};   // given to DlAddJobFile; empty: taken from the address
  OnDisk want = OnDisk::kIdentical;
  std::string savedAs = {};  // the name on disk when it is not the name given or taken
};

struct Row {
  const char* id = "";
  const char* what = "";  // the behaviour and the outcome, in the words of the table
  std::vector<File> files = {};
  Outcome outcome = Outcome::kFinished;
  size_t failing = 0;      // the file that fails, refuses or ends the job
  uint32_t code = 517;     // carried by 517
  int idleTries = 0;       // tries that only the idle time-out ends
  int downloads = -1;      // download requests the failing file gets; -1: not counted
  bool mayRefuse = false;  // DlAddJobFile may refuse the failing file with 520 instead
  Disk disk = Disk::kPlain;
  // Once stopped, the job's agent report names each file that holds bytes with the bytes it
  // holds (rows where every file is tried once, so nothing else was received).
  bool reportsWhatIsOnDisk = false;
};

std::string ManyShortLines() {
  std::string lines;
  for (int i = 0; i < 5000; ++i) lines += "X-" + std::to_string(i) + ": v\r\n";
  lines.resize(lines.size() - 2);
  return lines;
}

const std::vector<Row>& Rows() {
  using O = Outcome;
  using D = OnDisk;
  static const std::vector<Row> rows = {
      // Good answers, and connections that break in the body.
      {.id = "Good206",
       .what = "206 for the range, from byte 0 with the file's total [finished, identical]",
       .files = {{.path = "/a.bin"}}},
      {.id = "Good200RangeIgnored",
       .what = "200 with the whole body, the range ignored [finished, identical]",
       .files = {{.path = "/a.bin", .serve = Every(Whole())}}},
      {.id = "ResetInTheBodyEveryTry",
       .what = "reset after part of the body on every try [fails; partial file left]",
       .files = {{.path = "/a.bin", .serve = AfterAGoodProbe(CutThenReset()), .want = D::kPart}},
       .outcome = O::kFails},
      {.id = "ResetOnceThenGood",
       .what = "reset once, then good [finished, identical]",
       .files = {{.path = "/a.bin", .serve = OnceThenGood(CutThenReset())}}},
      {.id = "CutThenCloseEveryTry",
       .what = "body cut, then close, on every try [fails]",
       .files = {{.path = "/a.bin", .serve = AfterAGoodProbe(CutThenClose()), .want = D::kPart}},
       .outcome = O::kFails},
      {.id = "CutOnceThenGood",
       .what = "body cut, then close, once; then good [finished]",
       .files = {{.path = "/a.bin", .serve = OnceThenGood(CutThenClose())}}},

      // Heads that never come, or never end.
      {.id = "HeadThenSilence",
       .what = "head, then silence [fails by the idle time-out]",
       .files = {{.path = "/a.bin", .serve = AfterAGoodProbe(HeadThenSilence()), .want = D::kPart}},
       .outcome = O::kFails,
       .idleTries = 3},
      {.id = "SilenceWithoutHead",
       .what = "no head at all, silence [fails at the probe, by the idle time-out]",
       .files = {{.path = "/a.bin", .serve = Every(Silence()), .want = D::kAbsent}},
       .outcome = O::kFailsAtProbe,
       .idleTries = 3},
      {.id = "CloseWithoutHead",
       .what = "no head at all, closed at once [fails at the probe]",
       .files = {{.path = "/a.bin", .serve = Every(CloseAtOnce()), .want = D::kAbsent}},
       .outcome = O::kFailsAtProbe},

      // Lengths.
      {.id = "LengthLargerThanBodyThenClose",
       .what = "Content-Length larger than the body, then close [fails]",
       .files = {{.path = "/a.bin", .serve = Every(LengthOver(1000)), .want = D::kReceived}},
       .outcome = O::kFails},
      {.id = "LengthSmallerThanGivenSize",
       .what = "Content-Length smaller than the size given to DlAddJobFile [fails after three tries]",
       .files = {{.path = "/a.bin", .serve = Every(LengthShort(1000)), .sizeGiven = true, .want = D::kPart}},
       .outcome = O::kFails,
       .downloads = 3},
      {.id = "LengthSmallerThanTheProbedOne",
       .what = "Content-Length of the download smaller than the probed one, whole body sent [fails after three "
               "tries]",
       .files = {{.path = "/a.bin", .serve = AfterAGoodProbe(LengthShort(2000)), .want = D::kPart}},
       .outcome = O::kFails,
       .downloads = 3},
      {.id = "BodyFarPastTheProbedLength",
       .what = "a probe finds 3000 bytes, the download announces and sends 1 MiB [fails after three tries; at most "
               "3000 bytes on disk]",
       .files = {{.path = "/a.bin", .serve = AfterAGoodProbe(BodyOf(1 << 20)), .want = D::kReceived}},
       .outcome = O::kFails,
       .downloads = 3},
      {.id = "TwoDifferentLengths",
       .what = "two Content-Length headers, the first short of the body [fails at the probe]",
       .files = {{.path = "/a.bin",
                  .serve = Every(WithHeaders({"Content-Length: 2000", "Content-Length: 3000"})),
                  .want = D::kAbsent}},
       .outcome = O::kFailsAtProbe},
      {.id = "TwoLengthsInOneHeader",
       .what = "one Content-Length header listing two lengths, the first short of the body [fails at the probe]",
       .files = {{.path = "/a.bin", .serve = Every(WithHeaders({"Content-Length: 2000, 3000"})), .want = D::kAbsent}},
       .outcome = O::kFailsAtProbe},
      {.id = "PlusSignedLength",
       .what = "'+' signed Content-Length [fails at the probe]",
       .files = {{.path = "/a.bin", .serve = Every(WithHeaders({"Content-Length: +3000"})), .want = D::kAbsent}},
       .outcome = O::kFailsAtProbe},
      {.id = "NegativeLength",
       .what = "negative Content-Length [fails at the probe]",
       .files = {{.path = "/a.bin", .serve = Every(WithHeaders({"Content-Length: -3000"})), .want = D::kAbsent}},
       .outcome = O::kFailsAtProbe},
      {.id = "LengthOf10To23",
       .what = "Content-Length of 10^23 [fails at the probe]",
       .files = {{.path = "/a.bin",
                  .serve = Every(WithHeaders({"Content-Length: 100000000000000000000000"})),
                  .want = D::kAbsent}},
       .outcome = O::kFailsAtProbe},
      {.id = "ChunkedWithoutLength",
       .what = "no Content-Length, chunked body [fails at the probe]",
       .files = {{.path = "/a.bin", .serve = Every(Chunked()), .want = D::kAbsent}},
       .outcome = O::kFailsAtProbe},

      // 206 for another part than the one asked for (from byte 0).
      {.id = "206FromByte100",
       .what = "206 from byte 100, of the file's length [fails; nothing written]",
       .files = {{.path = "/a.bin",
                  .serve = AfterAGoodProbe(PartialOf(100, {"bytes 100-3099/3100"})),
                  .want = D::kEmpty}},
       .outcome = O::kFails,
       .downloads = 3},
      {.id = "206WithoutContentRange",
       .what = "206 without a Content-Range [fails; nothing written]",
       .files = {{.path = "/a.bin", .serve = AfterAGoodProbe(PartialOf(0, {})), .want = D::kEmpty}},
       .outcome = O::kFails,
       .downloads = 3},
      {.id = "206OfAnotherTotal",
       .what = "206 from byte 0 of a resource of another total [fails; nothing written]",
       .files = {{.path = "/a.bin", .serve = AfterAGoodProbe(PartialOf(0, {"bytes 0-2999/6000"})), .want = D::kEmpty}},
       .outcome = O::kFails,
       .downloads = 3},
      {.id = "206OfAnUnknownTotal",
       .what = "206 from byte 0, the total not given [finished, identical]",
       .files = {{.path = "/a.bin", .serve = AfterAGoodProbe(PartialOf(0, {"bytes 0-2999/*"}))}}},
      {.id = "206WithTwoDisagreeingContentRanges",
       .what = "206 from byte 100 with two Content-Range headers, the first from byte 0 [fails; nothing written]",
       .files = {{.path = "/a.bin",
                  .serve = AfterAGoodProbe(PartialOf(100, {"bytes 0-2999/3000", "bytes 100-3099/3100"})),
                  .want = D::kEmpty}},
       .outcome = O::kFails,
       .downloads = 3},
      {.id = "206WithTheSameContentRangeTwice",
       .what = "206 from byte 0 with its Content-Range header twice [finished, identical]",
       .files = {{.path = "/a.bin",
                  .serve = AfterAGoodProbe(PartialOf(0, {"bytes 0-2999/3000", "bytes 0-2999/3000"}))}}},

      // 416.
      {.id = "416EveryRequest",
       .what = "416 on every request [fails at the probe]",
       .files = {{.path = "/a.bin", .serve = Every(StatusOnly(416, "Range Not Satisfiable")), .want = D::kAbsent}},
       .outcome = O::kFailsAtProbe},
      {.id = "416AfterAGoodProbe",
       .what = "416 after a good probe [fails after three tries]",
       .files = {{.path = "/a.bin",
                  .serve = AfterAGoodProbe(StatusOnly(416, "Range Not Satisfiable")),
                  .want = D::kEmpty}},
       .outcome = O::kFails,
       .downloads = 3},
      {.id = "416WithTheSizeGiven",
       .what = "416 with the size given [fails after three tries]",
       .files = {{.path = "/a.bin",
                  .serve = Every(StatusOnly(416, "Range Not Satisfiable")),
                  .sizeGiven = true,
                  .want = D::kEmpty}},
       .outcome = O::kFails,
       .downloads = 3},
      // A 0-byte file is refused by the size rules before any range is asked: DlAddJobFile takes
      // no size of 0, and a probe that finds a length of 0 fails.
      {.id = "416ForAZeroByteFile",
       .what = "416 for a 0-byte file [fails at the probe: a length of 0 is refused]",
       .files = {{.path = "/empty.bin",
                  .length = 0,
                  .serve = {StatusOnly(200, "OK"), StatusOnly(416, "Range Not Satisfiable"),
                            StatusOnly(416, "Range Not Satisfiable")},
                  .want = D::kAbsent}},
       .outcome = O::kFailsAtProbe},

      // 500.
      {.id = "500EveryRequest",
       .what = "500 on every request [fails at the probe]",
       .files = {{.path = "/a.bin", .serve = Every(StatusOnly(500, "Internal Server Error")), .want = D::kAbsent}},
       .outcome = O::kFailsAtProbe},
      {.id = "500AfterAGoodProbe",
       .what = "500 after a good probe [fails after the tries]",
       .files = {{.path = "/a.bin",
                  .serve = AfterAGoodProbe(StatusOnly(500, "Internal Server Error")),
                  .want = D::kEmpty}},
       .outcome = O::kFails},
      {.id = "500OnceThenGood",
       .what = "500 once, then good [finished]",
       .files = {{.path = "/a.bin", .serve = OnceThenGood(StatusOnly(500, "Internal Server Error"))}}},

      // Redirects.
      {.id = "RedirectLoop",
       .what = "302 to itself for ever [fails]",
       .files = {{.path = "/a.bin", .serve = Every(ToItself()), .want = D::kAbsent}},
       .outcome = O::kFailsAtProbe},
      {.id = "RedirectWithoutLocation",
       .what = "302 without Location [fails]",
       .files = {{.path = "/a.bin", .serve = Every(Redirect(302, "")), .want = D::kAbsent}},
       .outcome = O::kFailsAtProbe},
      {.id = "RedirectToAnotherScheme",
       .what = "302 to an unsupported scheme [fails]",
       .files = {{.path = "/a.bin", .serve = Every(Redirect(302, "ftp://127.0.0.1/a.bin")), .want = D::kAbsent}},
       .outcome = O::kFailsAtProbe,
       .idleTries = 2},
      {.id = "Redirect302",
       .what = "302 to a good URL [finished]",
       .files = {{.path = "/a.bin", .serve = Every(ToTheGoodCopy(302))}}},
      {.id = "Redirect303",
       .what = "303 to a good URL [finished]",
       .files = {{.path = "/a.bin", .serve = Every(ToTheGoodCopy(303))}}},
      {.id = "Redirect302Chunked",
       .what = "302 to a good URL, chunked [finished]",
       .files = {{.path = "/a.bin", .serve = Every(ToTheGoodCopy(302, true))}}},
      {.id = "Redirect303Chunked",
       .what = "303 to a good URL, chunked [finished]",
       .files = {{.path = "/a.bin", .serve = Every(ToTheGoodCopy(303, true))}}},

      // Heads of unusual shape.
      {.id = "HeaderLineOf68KB",
       .what = "a 68 KB header line [fails]",
       .files = {{.path = "/a.bin",
                  .serve = Every(WithHeaders({"Content-Length: 3000", "X-Long: " + std::string(68 * 1024, 'h')})),
                  .want = D::kAbsent}},
       .outcome = O::kFailsAtProbe},
      {.id = "FiveThousandShortHeaderLines",
       .what = "5000 short header lines [finished]",
       .files = {{.path = "/a.bin", .serve = Every(WithHeaders({ManyShortLines(), "Content-Length: 3000"}))}}},

      // Several addresses, several files.
      {.id = "AlternativeARefuses",
       .what = "alternatives A|B with A refusing [finished from B]",
       .files = {{.path = "/a.bin", .urls = "!/a.bin|@/a.bin"}}},
      {.id = "SecondOfThreeFails",
       .what = "three files, the second failing [first finished, job fails at the second, third never requested]",
       .files = {{.path = "/1.bin", .sizeGiven = true},
                 {.path = "/2.bin",
                  .serve = Every(StatusOnly(500, "Internal Server Error")),
                  .sizeGiven = true,
                  .want = D::kEmpty},
                 {.path = "/3.bin", .sizeGiven = true, .want = D::kAbsent}},
       .outcome = O::kFails,
       .failing = 1},
      {.id = "NamelessFileAlone",
       .what = "a file with no name (URL list ending in '/') alone in its job [the job ends]",
       .files = {{.path = "/dir/", .urls = "@/dir/", .want = D::kAny}},
       .outcome = O::kEnds,
       .mayRefuse = true},
      {.id = "NamelessFileAloneSized",
       .what = "a file with no name, its size given, alone in its job [the job ends]",
       .files = {{.path = "/dir/", .sizeGiven = true, .urls = "@/dir/", .want = D::kAny}},
       .outcome = O::kEnds,
       .mayRefuse = true},
      {.id = "NamesDifferingInCase",
       .what = "two names that differ only in case [both finished]",
       .files = {{.path = "/case/Data.bin", .length = 3000}, {.path = "/case/data.bin", .length = 4000}}},
      {.id = "NameLongerThanAFileNameHolds",
       .what = "a name of 300 bytes, Hangul included, after another file [finished; on disk under its first 254 "
               "bytes, no character split]",
       .files = {{.path = "/1.bin"},
                 {.path = "/long/" + trxtest::kLongHangulNameEncoded,
                  .urls = "@/long/" + trxtest::kLongHangulName,
                  .savedAs = trxtest::kLongHangulNameCut}}},

      // The disk and the folder.
      {.id = "DiskFullBeforeAFile",
       .what = "disk full before a file [fails carrying 513; earlier files identical]",
       .files = {{.path = "/1.bin", .length = 64 * 1024 - 1}, {.path = "/2.bin", .length = 4096, .want = D::kEmpty}},
       .outcome = O::kFails,
       .failing = 1,
       .code = 513,
       .disk = Disk::kSmall,
       .reportsWhatIsOnDisk = true},
      {.id = "DiskFullInsideAFile",
       .what = "disk full inside a file [fails carrying 513; earlier files identical]",
       .files = {{.path = "/1.bin", .length = 40000}, {.path = "/2.bin", .length = 40000, .want = D::kPart}},
       .outcome = O::kFails,
       .failing = 1,
       .code = 513,
       .disk = Disk::kSmall,
       .reportsWhatIsOnDisk = true},
      {.id = "DiskTooSmallAtTheProbe",
       .what = "a file larger than the free space [fails at the probe carrying 513]",
       .files = {{.path = "/1.bin", .length = 100000, .want = D::kAbsent}},
       .outcome = O::kFailsAtProbe,
       .code = 513,
       .disk = Disk::kSmall},
      {.id = "ReadOnlyFolder",
       .what = "a folder inside a read-only folder [refused with 514 and 528]",
       .files = {{.path = "/a.bin", .want = D::kAbsent}},
       .outcome = O::kRefused,
       .disk = Disk::kReadOnly},
      {.id = "NameClimbingOut",
       .what = "a name with '../' [refused or fails; nothing written outside the folder]",
       .files = {{.path = "/a.bin", .name = "../escape.bin", .want = D::kAbsent}},
       .outcome = O::kFails,
       .mayRefuse = true},
  };
  return rows;
}

// Failure messages name the row.
void PrintTo(const Row& row, std::ostream* os) { *os << row.id; }

// ---- The runner ---------------------------------------------------------------------------------

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string Replace(std::string text, char mark, const std::string& by) {
  for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + by.size())) {
    text.replace(at, 1, by);
  }
  return text;
}

class FaultTableTest : public SteppedLibraryFixture, public ::testing::WithParamInterface<Row> {
 protected:
  void AdjustBuiltIns(CBuiltInValues& values) override {
    values.agentPort = agent_.Listen();
    // A manifest that names no engine: the update fails and jobs go to plain HTTP.
    engineServer_.SetDefault(
        [](const HttpRequestSeen&) { return HttpReply::Status(200, "OK", "<VTU><nothing/></VTU>"); });
  }
  void SetUp() override {
    SteppedLibraryFixture::SetUp();
    ASSERT_NE(refusing_.port(), 0);
    // Rows may run one after another in one process: each gets folders of its own.
    root_ = dlapitest::DataHome() + "table/" + GetParam().id + "/";
    std::filesystem::create_directories(root_);
    folder_ = root_ + "files/";
  }
  ~FaultTableTest() override { DlFinalize(); }

  std::string Expand(const std::string& urls) const {
    return Replace(Replace(urls, '@', server_.Url("")), '!', "http://127.0.0.1:" + std::to_string(refusing_.port()));
  }
  std::string UrlsOf(const File& f) const { return Expand(f.urls.empty() ? "@" + f.path : f.urls); }
  std::string NameOf(const File& f) const {
    if (!f.savedAs.empty()) return f.savedAs;
    if (!f.name.empty()) return f.name;
    return f.path.substr(f.path.rfind('/') + 1);
  }

  // A small disk of its own for the files, or a folder that cannot be written; false with the
  // reason when the machine does not let the test mount one.
  bool PrepareDisk(Disk disk, std::string* why) {
    if (disk == Disk::kPlain) return true;
    const std::string at = root_ + "disk/";
    std::filesystem::create_directories(at);
    if (disk == Disk::kReadOnly && geteuid() != 0) {
      // Without root, permissions are enough to keep the folder from being created.
      std::filesystem::permissions(at, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
      folder_ = at + "sub/";
      return true;
    }
    disk_ = std::make_unique<trxtest::SmallDisk>(at, disk == Disk::kReadOnly, 64 * 1024);
    if (!disk_->mounted()) {
      *why = disk_->why();
      return false;
    }
    folder_ = disk == Disk::kReadOnly ? at + "sub/" : at;
    return true;
  }

  void ServeFiles(const Row& row) {
    for (size_t i = 0; i < row.files.size(); ++i) {
      const File& f = row.files[i];
      Source source{Bytes(f.length, static_cast<unsigned>(i + 1)), f.path, server_.Url("")};
      sources_.push_back(source.body);
      auto downloads = std::make_shared<int>(0);
      // A path's trailing '/' is not sent: the request names it without.
      std::string target = f.path;
      if (target.size() > 1 && target.back() == '/') target.pop_back();
      server_.On(target, [serve = f.serve, source, downloads](const HttpRequestSeen& r) {
        if (r.Header("Range").empty()) return serve.probe(source);
        return (*downloads)++ == 0 ? serve.first(source) : serve.later(source);
      });
      server_.On("/good" + f.path, [source](const HttpRequestSeen& r) {
        return r.Header("Range").empty() ? Whole()(source) : Partial()(source);
      });
    }
  }

  std::vector<uint32_t> JobCodes(DlJob job) const {
    std::vector<uint32_t> out;
    for (const Event& e : window_.events()) {
      if (e.value == job && e.code != DL_EVENT_JOB_PROGRESS) out.push_back(e.code);
    }
    return out;
  }
  bool Ended(DlJob job) const {
    std::vector<uint32_t> codes = JobCodes(job);
    return std::find(codes.begin(), codes.end(), DL_EVENT_JOB_COMPLETE) != codes.end() ||
           std::find(codes.begin(), codes.end(), DL_EVENT_JOB_ERROR) != codes.end();
  }
  int DownloadsOf(const std::string& path) const {
    return static_cast<int>(std::count_if(server_.requests().begin(), server_.requests().end(), [&](const auto& r) {
      return r.target == path && !r.Header("Range").empty();
    }));
  }
  int RequestsOf(const std::string& path) const {
    return static_cast<int>(std::count_if(server_.requests().begin(), server_.requests().end(),
                                          [&](const auto& r) { return r.target == path; }));
  }

  void ExpectOnDisk(const File& f, const std::string& source) {
    const std::string path = folder_ + NameOf(f);
    const bool exists = std::filesystem::is_regular_file(path);
    const std::string have = exists ? ReadFile(path) : std::string();
    SCOPED_TRACE("file " + path);
    switch (f.want) {
      case OnDisk::kIdentical:
        EXPECT_TRUE(exists);
        EXPECT_EQ(have.size(), source.size());
        EXPECT_TRUE(have == source) << "the file differs from its source";
        break;
      case OnDisk::kAbsent:
        EXPECT_FALSE(exists);
        break;
      case OnDisk::kPart:
      case OnDisk::kReceived:
        EXPECT_TRUE(exists);
        if (f.want == OnDisk::kPart) {
          EXPECT_LT(have.size(), source.size());
        }
        EXPECT_LE(have.size(), source.size());
        EXPECT_TRUE(source.compare(0, have.size(), have) == 0) << "the file is not its source from the start";
        break;
      case OnDisk::kEmpty:
        EXPECT_TRUE(exists);
        EXPECT_EQ(have.size(), 0u);
        break;
      case OnDisk::kAny:
        break;
    }
  }

  // Stops the job, which sends its agent report, and compares the report with the files on disk:
  // "URL list=bytes" for each file that holds bytes, in the job's order.
  void ExpectAReportOfWhatIsOnDisk(const Row& row, DlJob job) {
    SCOPED_TRACE("the agent report of the stopped job");
    std::vector<std::string> want;
    for (const File& f : row.files) {
      const std::string path = folder_ + NameOf(f);
      const uintmax_t held = std::filesystem::is_regular_file(path) ? std::filesystem::file_size(path) : 0;
      if (held > 0) want.push_back(UrlsOf(f) + "=" + std::to_string(held));
    }
    ASSERT_FALSE(want.empty()) << "the row leaves no bytes to report";
    DlStopJob(job, 0);
    ASSERT_TRUE(RunUntil([&] { return !agent_.Reports().empty(); })) << "no report came";
    const std::vector<trxtest::AgentReportLine> report = agent_.Reports().front();
    std::vector<std::string> have;
    for (const trxtest::AgentReportLine& line : report) {
      EXPECT_EQ(line.job_name, "table");
      have.push_back(line.urls + "=" + std::to_string(line.http_bytes));
    }
    EXPECT_EQ(have, want);
  }

  // The library still works: a new job with a good file finishes whole.
  void ExpectAGoodJobAfter() {
    SCOPED_TRACE("the good job after the row");
    const std::string body = Bytes(5000, 99);
    server_.ServeFile("/after.bin", body);
    const std::string folder = root_ + "after/";
    DlJob job = DL_NO_JOB;
    ASSERT_EQ(DlCreateJob(&job, "", "after"), DL_RESULT_OK);
    ASSERT_EQ(DlAddJobFile(job, server_.Url("/after.bin").c_str(), folder.c_str(), "", 0xFFFFFFFFu, -1, 1),
              DL_RESULT_OK);
    ASSERT_EQ(DlStartJob(job, 1), DL_RESULT_OK);
    ASSERT_TRUE(RunUntil([&] { return Ended(job); }));
    EXPECT_EQ(JobCodes(job), (std::vector<uint32_t>{DL_EVENT_JOB_SIZE, DL_EVENT_FILE_DONE, DL_EVENT_JOB_COMPLETE}));
    EXPECT_TRUE(ReadFile(folder + "after.bin") == body);
  }

  trxtest::FakeAgent agent_;
  trxtest::ClosedPort refusing_;
  std::string root_;
  std::string folder_;
  std::unique_ptr<trxtest::SmallDisk> disk_;  // unmounted after DlFinalize
  std::vector<std::string> sources_;
};

TEST_P(FaultTableTest, Row) {
  const Row& row = GetParam();
  SCOPED_TRACE(std::string("row ") + row.id + ": " + row.what);
  std::string why;
  if (!PrepareDisk(row.disk, &why)) GTEST_SKIP() << row.id << ": " << why;
  ServeFiles(row);

  StartStepped();
  ASSERT_TRUE(RunUntil([&] {
    std::vector<uint32_t> codes = window_.codes();
    return std::find(codes.begin(), codes.end(), DL_EVENT_ENGINE_UPDATE_FAILED) != codes.end();
  })) << "the library never fell back to plain HTTP";

  DlJob job = DL_NO_JOB;
  ASSERT_EQ(DlCreateJob(&job, "", "table"), DL_RESULT_OK);
  bool refused = false;
  for (size_t i = 0; i < row.files.size(); ++i) {
    const File& f = row.files[i];
    const int64_t size = f.sizeGiven ? static_cast<int64_t>(f.length) : -1;
    const uint32_t low = static_cast<uint32_t>(static_cast<uint64_t>(size));
    const int32_t high = static_cast<int32_t>(static_cast<uint64_t>(size) >> 32);
    const uint32_t added = DlAddJobFile(job, UrlsOf(f).c_str(), folder_.c_str(), f.name.c_str(), low, high, 1);
    if (i == row.failing && row.outcome == Outcome::kRefused) {
      EXPECT_EQ(added, DL_RESULT_PATH_ACCESS);
      refused = true;
    } else if (i == row.failing && row.mayRefuse && added == DL_RESULT_INVALID_ARG) {
      refused = true;
    } else {
      EXPECT_EQ(added, DL_RESULT_OK) << "DlAddJobFile of " << f.path;
    }
  }

  const uint64_t before = steppedMs_;
  if (refused && row.files.size() == 1) {
    EXPECT_EQ(DlStartJob(job, 1), DL_RESULT_FAILED) << "a job without files does not start";
  } else {
    ASSERT_EQ(DlStartJob(job, 1), DL_RESULT_OK);
    EXPECT_TRUE(RunUntil([&] { return Ended(job); })) << "the job never ended";
  }
  const std::vector<uint32_t> codes = JobCodes(job);

  // The events, in order, and the error they carry.
  std::vector<uint32_t> want;
  switch (row.outcome) {
    case Outcome::kFinished:
      want.push_back(DL_EVENT_JOB_SIZE);
      want.insert(want.end(), row.files.size(), DL_EVENT_FILE_DONE);
      want.push_back(DL_EVENT_JOB_COMPLETE);
      break;
    case Outcome::kFailsAtProbe:
      want = {DL_EVENT_JOB_ERROR};
      break;
    case Outcome::kFails:
    case Outcome::kEnds:
      if (!refused) {
        want.push_back(DL_EVENT_JOB_SIZE);
        want.insert(want.end(), row.failing, DL_EVENT_FILE_DONE);
        want.push_back(DL_EVENT_JOB_ERROR);
      }
      break;
    case Outcome::kRefused:
      break;
  }
  if (row.outcome == Outcome::kEnds && !refused && !codes.empty() && codes.front() == DL_EVENT_JOB_ERROR) {
    want = {DL_EVENT_JOB_ERROR};  // ended at the probe: just as good
  }
  EXPECT_EQ(codes, want) << "job events (514 left out)";
  // Each 515 names its file, in the job's order: the URL list, a comma, the path.
  const size_t finished = static_cast<size_t>(std::count(want.begin(), want.end(), DL_EVENT_FILE_DONE));
  for (size_t i = 0; i < finished; ++i) {
    DlFileDoneRecord done{};
    ASSERT_EQ(DlGetJobFileDone(job, &done), DL_RESULT_OK);
    const File& f = row.files[i];
    EXPECT_EQ(std::string(done.text), UrlsOf(f) + "," + folder_ + NameOf(f)) << "the record of 515";
  }
  if (!want.empty() && want.back() == DL_EVENT_JOB_ERROR) {
    const File& f = row.files[row.failing];
    const std::string list = UrlsOf(f);
    const bool atProbe = want.size() == 1;
    const std::string text = atProbe ? list : list.substr(list.rfind('|') + 1);
    uint32_t length = 0;
    ASSERT_EQ(DlGetJobErrorLength(job, &length), DL_RESULT_OK);
    std::string buffer(length, '\0');
    DlJobError error{DL_RESULT_OK, length > 0 ? buffer.data() : nullptr};
    ASSERT_EQ(DlGetJobError(job, &error), DL_RESULT_OK);
    EXPECT_EQ(error.code, row.code) << "the code carried by 517";
    EXPECT_EQ(std::string(buffer.c_str()), text) << "the text carried by 517";
  }
  if (row.outcome == Outcome::kRefused) {
    EXPECT_TRUE(RunUntil([&] {
      const std::vector<Event>& events = window_.events();
      return std::find(events.begin(), events.end(), Event{DL_EVENT_DOWNLOAD_PATH_FAILED, DL_EVENT_VALUE_NO_JOB, 0}) !=
             events.end();
    })) << "event 528";
  }
  if (row.downloads >= 0) {
    EXPECT_EQ(DownloadsOf(row.files[row.failing].path), row.downloads) << "download requests of the failing file";
  }
  if (row.idleTries > 0) {
    // Each try ended by the idle time-out waits at least two whole periods past its first one.
    EXPECT_GE(steppedMs_ - before, static_cast<uint64_t>(row.idleTries) * 2 * kStepMs)
        << "ended before its idle time-outs";
  }

  // The files, byte for byte; nothing outside the job's folder.
  for (size_t i = 0; i < row.files.size(); ++i) {
    if (refused && i == row.failing) continue;
    ExpectOnDisk(row.files[i], sources_[i]);
  }
  if (row.outcome == Outcome::kFails) {
    // The files after the failing one are never asked for (a probe asks for those without a size).
    for (size_t i = row.failing + 1; i < row.files.size(); ++i) {
      const File& f = row.files[i];
      EXPECT_EQ(f.sizeGiven ? RequestsOf(f.path) : DownloadsOf(f.path), 0) << f.path << " was requested";
    }
  }
  EXPECT_FALSE(std::filesystem::exists(root_ + "escape.bin")) << "a file was written outside the job's folder";
  if (row.reportsWhatIsOnDisk) ExpectAReportOfWhatIsOnDisk(row, job);

  ExpectAGoodJobAfter();
  // Nothing came for the row's job while the good one ran.
  EXPECT_EQ(JobCodes(job), codes) << "late events for the row's job";
  DlStopJob(job, 0);
  EXPECT_EQ(DlDeleteJob(job), DL_RESULT_OK);
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultTableTest, ::testing::ValuesIn(Rows()),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.id); });

}  // namespace
