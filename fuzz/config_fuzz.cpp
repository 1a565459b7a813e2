// config.yaml (and the JSON form of the same file). Input: one byte choosing the form,
// then the file. A file that reads is written back and must read back the same.
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "base/config.h"
#include "fuzz_support.h"

using zivarar::config::Config;
namespace fz = zivarar::fuzz;

namespace {

std::string g_dir;

void Write(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

bool Same(const Config& a, const Config& b) {
  return a.BaseUrl == b.BaseUrl && a.UserName == b.UserName && a.Password == b.Password &&
         a.Timeout == b.Timeout && a.RenewRate == b.RenewRate && a.Location == b.Location && a.Gate == b.Gate &&
         a.CommandToken == b.CommandToken && a.LogKeepDays == b.LogKeepDays && a.LogMaxMiB == b.LogMaxMiB;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fz::QuietLogs();
  // A memory file system where there is one: the config is written synced every run.
  std::string tmpl = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  tmpl += "/zivarar-config-fuzz-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) std::abort();
  g_dir = tmpl;
  std::atexit([] {
    for (const char* f : {"/in.yaml", "/in.json", "/out.yaml"}) unlink((g_dir + f).c_str());
    rmdir(g_dir.c_str());
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fz::Input in(data, size);
  const bool json = in.Byte() == 'j';
  const std::string path = g_dir + (json ? "/in.json" : "/in.yaml");
  Write(path, in.Rest());
  auto cfg = zivarar::config::NewConfig(path);
  if (!cfg) return 0;
  const std::string out = g_dir + "/out.yaml";
  if (cfg->UpdateConfig(out)) return 0;  // a value the YAML writer refuses: nothing written
  auto again = zivarar::config::NewConfig(out);
  fz::Check(again.has_value(), "a written config.yaml does not read");
  fz::Check(Same(*cfg, *again), "a written config.yaml reads back different");
  return 0;
}
