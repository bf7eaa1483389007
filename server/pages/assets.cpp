/*
 * Answers lookups in the generated table of embedded files through two indexes. Files builds both
 * on its first call: a hash map from full name to entry, which Find uses for contents, details and
 * delivery, and a tree of path components, which AssetDir walks to list a directory. File contents
 * are returned as views into the table, not as copies. toJSON stands apart and only turns a JSON
 * value into text.
 */
#include "server/pages/assets.h"

#include <algorithm>
#include <map>
#include <memory>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "server/pages/assets_internal.h"

namespace sso::server::pages {
namespace {

using internal::EmbeddedFile;
using platform::Error;
using platform::Fail;

// A directory node has no file and any number of children; a file node
// has its file and no children.
struct BinTree {
  const EmbeddedFile* Func = nullptr;
  // The transparent std::less<> lets find take a string_view without building a string, and the
  // map's order is what makes AssetDir's list sorted.
  std::map<std::string, BinTree, std::less<>> Children;
};

struct FileSet {
  std::unordered_map<std::string_view, const EmbeddedFile*> bindata;
  BinTree root;
};

const FileSet& Files() {
  // Allocated and never freed, so lookups still work while other statics are being destroyed at
  // exit.
  static const FileSet* set = [] {
    auto* s = new FileSet;
    for (size_t i = 0; i < internal::kEmbeddedFileCount; ++i) {
      const EmbeddedFile& f = internal::kEmbeddedFiles[i];
      s->bindata.emplace(f.name, &f);
      BinTree* node = &s->root;
      std::string_view rest = f.name;
      while (true) {
        size_t slash = rest.find('/');
        // For "static/js/u2f.js" this steps through the nodes "static", "js" and "u2f.js";
        // operator[] creates those not yet there. With no slash left, substr takes the whole rest.
        node = &node->Children[std::string(rest.substr(0, slash))];
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
      }
      node->Func = &f;
    }
    return s;
  }();
  return *set;
}

std::string Canonical(std::string_view name) {
  std::string s(name);
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

const EmbeddedFile* Find(std::string_view name) {
  const auto& bindata = Files().bindata;
  // Names without a backslash, the common case, need no copy.
  auto it = name.find('\\') == std::string_view::npos ? bindata.find(name) : bindata.find(Canonical(name));
  return it == bindata.end() ? nullptr : it->second;
}

}  // namespace

platform::Result<std::string_view> Asset(std::string_view name) {
  const EmbeddedFile* f = Find(name);
  if (!f) return Fail(Error::Format("Asset {} not found", name));
  return f->bytes;
}

std::optional<AssetDelivery> AssetDeliveryOf(std::string_view name) {
  const EmbeddedFile* f = Find(name);
  if (!f) return std::nullopt;
  return AssetDelivery{f->gzipped, f->library};
}

platform::Result<BindataFileInfo> AssetInfo(std::string_view name) {
  const EmbeddedFile* f = Find(name);
  if (!f) return Fail(Error::Format("AssetInfo {} not found", name));
  return BindataFileInfo(f->name, static_cast<int64_t>(f->bytes.size()),
                         std::chrono::system_clock::time_point(std::chrono::seconds(f->mod_time)));
}

platform::Result<std::vector<std::string>> AssetDir(std::string_view name) {
  const BinTree* node = &Files().root;
  if (!name.empty()) {
    std::string path = Canonical(name);
    std::string_view rest = path;
    while (true) {
      size_t slash = rest.find('/');
      auto it = node->Children.find(rest.substr(0, slash));
      if (it == node->Children.end()) return Fail(Error::Format("Asset {} not found", name));
      node = &it->second;
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }
  }
  // A walk that finds every component can still end at a file, which has no entries to list.
  if (node->Func) return Fail(Error::Format("Asset {} not found", name));
  std::vector<std::string> entries;
  entries.reserve(node->Children.size());
  for (const auto& [child, _] : node->Children) entries.push_back(child);
  return entries;
}

std::string toJSON(const nlohmann::ordered_json& value) {
  try {
    return value.dump();
  } catch (const nlohmann::json::exception&) {
    return "";
  }
}

}  // namespace sso::server::pages
