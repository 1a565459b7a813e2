// The update server's version files (the controller's own and the display application's)
// and the version record on disk. Input: one byte choosing the form, then the text.
// A record that reads is written back and must read back the same.
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "update/ota.h"
#include "update/ota_fe.h"
#include "fuzz_support.h"

namespace ctl = zivarar::control;
namespace fz = zivarar::fuzz;

namespace {

std::string g_dir;

bool Same(const ctl::VersionRecord& a, const ctl::VersionRecord& b) {
  return a.zivararCurrent == b.zivararCurrent && a.zivararOta == b.zivararOta && a.feCurrent == b.feCurrent &&
         a.feOta == b.feOta;
}

bool OneLine(const std::string& s) { return s.find('\n') == std::string::npos; }

bool Trimmed(const std::string& s) {
  const char* ws = " \t\r\n\v\f";
  return s.empty() || (std::string(ws).find(s.front()) == std::string::npos &&
                       std::string(ws).find(s.back()) == std::string::npos);
}

void Record(const std::string& text) {
  const ctl::VersionRecord parsed = ctl::ParseVersionRecord(text);
  fz::Check(Same(ctl::ParseVersionRecord(ctl::VersionRecordText(parsed)), parsed),
            "a version record's text reads back different");

  // The same through the file: what is read is what the text says, and a written record
  // reads back unchanged.
  const std::string path = g_dir + "/version_zivarar.txt";
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
  }
  auto read = ctl::ReadVersionZivarar(path);
  fz::Check(read.ok(), "an existing version record does not read");
  fz::Check(Same(*read, parsed), "the version record file reads different from its text");
  fz::Check(!ctl::WriteVersionZivarar(*read, path), "the version record cannot be written");
  auto again = ctl::ReadVersionZivarar(path);
  fz::Check(again.ok() && Same(*again, parsed), "a written version record reads back different");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fz::QuietLogs();
  // A memory file system where there is one: the record is written synced every run.
  std::string tmpl = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  tmpl += "/zivarar-version-fuzz-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) std::abort();
  g_dir = tmpl;
  std::atexit([] {
    unlink((g_dir + "/version_zivarar.txt").c_str());
    rmdir(g_dir.c_str());
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fz::Input in(data, size);
  const uint8_t form = in.Byte();
  const std::string text = in.Rest();
  if (form == 'r') {
    Record(text);
  } else if (form == 'f') {
    auto fe = ctl::ParseFEVersion(text);
    if (!fe.ok()) return 0;
    for (const std::string* s : {&fe->version, &fe->url, &fe->checksum, &fe->startScriptChecksum}) {
      fz::Check(OneLine(*s) && Trimmed(*s), "a display application version value spans lines or is untrimmed");
    }
    fz::Check(fe->startScriptChecksum.empty() || fe->startScriptChecksum.size() == 64,
              "a start script digest that is not a SHA-256 was taken");
  } else {
    auto v = ctl::ParseVersionFile(text);
    if (!v.ok()) return 0;
    fz::Check(OneLine(v->version) && OneLine(v->fileUrl) && OneLine(v->digest), "a version file value spans lines");
  }
  return 0;
}
