// The page's files as the program carries them: each one a Brotli stream in static data, found by
// path through a table built when the program is built (config/embed-assets.mjs writes it).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/app_context.h"

namespace vellumark::config {

// The hash that places a key in a StaticTable. config/embed-assets.mjs computes the same function
// to choose a seed under which no two keys share a slot; the two must change together.
// FNV-1a over the key's bytes, started from the seed, then a finaliser so every bit of the seed
// reaches the low bits that pick the slot.
constexpr uint32_t table_hash(std::string_view key, uint32_t seed) {
  uint32_t h = 2166136261u ^ seed;
  for (char c : key) {
    h ^= static_cast<unsigned char>(c);
    h *= 16777619u;
  }
  h ^= h >> 16;
  h *= 0x85ebca6bu;
  h ^= h >> 13;
  h *= 0xc2b2ae35u;
  h ^= h >> 16;
  return h;
}

// A map from text keys to values, fixed when the program is built: one hash and one comparison
// per lookup. `slots` has a power-of-two length; slot `table_hash(key, seed) & (length - 1)` holds
// 1 + the index of the only entry that may have that key, or 0. No slots: the table is empty.
template <class V>
struct StaticTable {
  struct Entry {
    std::string_view key;
    V value;
  };

  uint32_t seed = 0;
  std::span<const uint16_t> slots;
  std::span<const Entry> entries;

  const V* find(std::string_view key) const {
    if (slots.empty()) return nullptr;
    const uint16_t slot = slots[table_hash(key, seed) & (slots.size() - 1)];
    if (slot == 0 || slot > entries.size()) return nullptr;
    const Entry& entry = entries[slot - 1u];
    return entry.key == key ? &entry.value : nullptr;
  }
};

// A source that a content security policy for a page must admit, in its policy form
// ("'sha256-<base64>'").
struct CspHash {
  enum class Kind { script, style };
  Kind kind;
  std::string_view source;
};

// The embedded page files. Holds only views of static data: copying it is cheap, and it stays
// valid for the life of the process. Safe to use from any thread; lookups keep no state.
class AssetBundle final : public platform::AssetProvider {
 public:
  using FileTable = StaticTable<std::span<const uint8_t>>;  // path -> stored Brotli stream
  using PageHashTable = StaticTable<std::span<const CspHash>>;

  AssetBundle(FileTable files, std::span<const CspHash> all_pages, PageHashTable per_page)
      : files_(files), all_pages_(all_pages), per_page_(per_page) {}

  // Decodes the file at `key` ("/index.html") afresh; nullopt when there is no such file or its
  // stream is truncated, malformed or followed by stray bytes.
  std::optional<std::string> get(std::string_view key) const override;

  // What a policy for `page` must admit: the entries for every page, then the page's own.
  std::vector<CspHash> hashes(std::string_view page) const;

 private:
  FileTable files_;
  std::span<const CspHash> all_pages_;
  PageHashTable per_page_;
};

// The page files built into this program.
AssetBundle embedded_assets();

}  // namespace vellumark::config
