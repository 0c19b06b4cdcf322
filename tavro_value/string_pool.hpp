#pragma once
// Interned text of an events table: every distinct string is stored once, in arenas, and
// named by a small number. Well-formed text fingerprints get a table of their own.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "tavro_value/large_alloc.hpp"

namespace tavro::value {

// Interned text: every distinct string of a table is stored once.
using Sym = std::uint32_t;
inline constexpr Sym NO_SYM = 0xFFFFFFFFu;  // the field was missing or null

class StringPool {
 public:
  StringPool();
  StringPool(const StringPool&) = delete;
  StringPool& operator=(const StringPool&) = delete;
  StringPool(StringPool&&) = default;
  StringPool& operator=(StringPool&&) = default;

  // A text with what its lookup needs computed once: the value of a well-formed fingerprint,
  // else the text's hash. Lets a row start all its lookups before it interns any of them.
  struct Key {
    std::string_view text;
    std::uint64_t value = 0;
    bool fp = false;
  };
  static Key key(std::string_view text);

  Sym intern(const Key& key);
  Sym intern(std::string_view text) { return intern(key(text)); }
  // A hint that the text is about to be interned: starts loading its slot, so the lookups of
  // one row overlap instead of waiting one after another.
  void prefetch(const Key& key) const;
  // The symbol of a text already in the pool, else NO_SYM.
  Sym find(std::string_view text) const;
  std::string_view text(Sym s) const { return s == NO_SYM ? std::string_view{} : views_[s]; }
  // 12 lower-case hex digits: the form of a well-formed text fingerprint.
  bool is_fp(Sym s) const { return s != NO_SYM && fp_[s] != 0; }
  bool empty_text(Sym s) const { return s == NO_SYM || views_[s].empty(); }
  std::size_t size() const { return views_.size(); }

 private:
  // Bytes of the texts; fingerprints get an arena of their own so the other texts, which are
  // compared on every lookup, stay close together.
  struct Arena {
    struct Free {
      std::size_t bytes;
      void operator()(char* p) const noexcept { large_deallocate(p, bytes); }
    };
    std::vector<std::unique_ptr<char[], Free>> blocks;
    std::size_t used = 0, size = 0;
    const char* store(std::string_view text);
  };
  Arena texts_, fps_;
  LargeVector<std::string_view> views_;
  std::vector<std::uint8_t> fp_;
  // Open addressing; a slot carries the view it names, so a lookup reads the slot and the
  // bytes, never the symbol table. A node-based map costs more than the strings.
  struct TextSlot {
    const char* data = nullptr;
    std::size_t size = 0;
    std::uint32_t tag = 0;  // low bits of the text's hash
    Sym sym = NO_SYM;       // NO_SYM: empty
  };
  LargeVector<TextSlot> slots_;
  std::size_t mask_ = 0, text_count_ = 0;
  // Well-formed fingerprints (nearly one per row) are looked up by their 48-bit value, so a
  // lookup touches one slot and no text.
  struct FpSlot {
    std::uint64_t key = 0;  // the value plus one; 0: empty
    Sym sym = NO_SYM;
  };
  LargeVector<FpSlot> fp_slots_;
  std::size_t fp_mask_ = 0, fp_count_ = 0;

  Sym append(std::string_view stored, bool fp);
  Sym intern_fp(std::uint64_t value, std::string_view text);
};

bool is_fingerprint(std::string_view text);

}  // namespace tavro::value
