// The static path cleaner and the file server behind it. The input is a
// request path. Cleaning is idempotent and a rooted path stays rooted with
// no ".." left in it; the file server, mounted on directory "root" of a
// file set that also holds files beside it, never looks up, let alone
// serves, a name outside "root".
#include <string>

#include "fuzz/fuzz.h"
#include "platform/http/fileserver.h"
#include "platform/http/recorder.h"
#include "platform/http/request.h"
#include "platform/http/url.h"

using namespace sso::platform::http;

namespace {

constexpr std::string_view kSecret = "SECRET-OUTSIDE-ROOT";

class FS final : public MemoryFS {
 public:
  mutable std::vector<std::string> asked;
  std::optional<MemoryFile> File(std::string_view name) const override {
    asked.emplace_back(name);
    if (name == "root/a.txt") return MemoryFile{"alpha", {}};
    if (name == "root/sub/b.txt") return MemoryFile{"beta", {}};
    if (name == "secret.txt" || name == "rootx/evil.txt") return MemoryFile{kSecret, {}};
    return std::nullopt;
  }
  std::optional<std::vector<MemoryDirEntry>> Dir(std::string_view name) const override {
    asked.emplace_back(name);
    if (name == "") return std::vector<MemoryDirEntry>{{"root", true}, {"rootx", true}, {"secret.txt", false}};
    if (name == "root") return std::vector<MemoryDirEntry>{{"a.txt", false}, {"sub", true}};
    if (name == "root/sub") return std::vector<MemoryDirEntry>{{"b.txt", false}};
    if (name == "rootx") return std::vector<MemoryDirEntry>{{"evil.txt", false}};
    return std::nullopt;
  }
};

bool HasDotDot(std::string_view p) {
  for (size_t start = 0; start <= p.size();) {
    size_t slash = p.find('/', start);
    std::string_view elem = p.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (elem == "..") return true;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view path(reinterpret_cast<const char*>(data), size);

  std::string clean = CleanPath(path);
  FUZZ_CHECK(!clean.empty());
  FUZZ_CHECK(CleanPath(clean) == clean);
  if (!path.empty() && path[0] == '/') {
    FUZZ_CHECK(clean[0] == '/');
    FUZZ_CHECK(!HasDotDot(clean));
    FUZZ_CHECK(clean.find("//") == std::string::npos);
  }

  static auto* fs = new std::shared_ptr<FS>(std::make_shared<FS>());
  static auto* handler = new Handler(FileServer(*fs, "root"));
  (*fs)->asked.clear();
  Request r;
  r.method = "GET";
  r.path = std::string(path);
  r.raw_path = r.path;
  r.target = r.path;
  ResponseRecorder rec;
  (*handler)(rec, r);
  FUZZ_CHECK(rec.Body().find(kSecret) == std::string::npos);
  for (const std::string& name : (*fs)->asked) {
    FUZZ_CHECK(name == "root" || name.starts_with("root/"));
    FUZZ_CHECK(!HasDotDot(name));
  }
  return 0;
}
