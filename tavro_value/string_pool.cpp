/*
 * Interns texts into a StringPool through two open-addressed, linear-probing tables. One table is
 * keyed by the 48-bit value of texts made of 12 lower-case hex digits; the other by a 64-bit text
 * hash, whose low 32 bits are kept as a tag. key() classifies and hashes a text once, so
 * prefetch() and intern() can reuse the work, and find() repeats the same classification for
 * read-only lookups. Each new text is copied into one of two arenas and gets the next symbol from
 * append(). Each table doubles once more than half its slots are used, so a probe always reaches
 * an empty slot.
 */
#include "tavro_value/string_pool.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>

namespace tavro::value {

namespace {
// Maps each byte to its hex digit value and every other byte, upper-case letters included, to
// 0xFF, so a single lookup both converts a character and rejects it.
constexpr std::array<std::uint8_t, 256> make_hex_digits() {
  std::array<std::uint8_t, 256> t{};
  for (auto& d : t) d = 0xFF;
  for (int c = '0'; c <= '9'; ++c)
    t[static_cast<std::size_t>(c)] = static_cast<std::uint8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c)
    t[static_cast<std::size_t>(c)] = static_cast<std::uint8_t>(c - 'a' + 10);
  return t;
}
constexpr std::array<std::uint8_t, 256> HEX_DIGIT = make_hex_digits();

// The value of 12 lower-case hex digits, or -1 for text of any other form.
std::int64_t fp_value(std::string_view t) {
  if (t.size() != 12) return -1;
  std::uint64_t v = 0;
  unsigned bad = 0;
  for (char c : t) {
    unsigned d = HEX_DIGIT[static_cast<unsigned char>(c)];
    // An invalid byte contributes 0xFF, so bad ends above 0x0F exactly when some character was not
    // a digit, and the loop needs no branch. Example: "00000000000a" gives bad 0x0A and value 10,
    // while "00000000000A" gives bad 0xFF and -1.
    bad |= d;
    v = (v << 4) | (d & 0x0F);
  }
  return bad > 0x0F ? -1 : static_cast<std::int64_t>(v);
}

// Multiplies by an odd constant and folds the high bits down, so the masked slot depends on every
// digit and not only the last ones. mask must be a power-of-two table size minus one.
std::size_t fp_home(std::uint64_t key, std::size_t mask) {
  std::uint64_t h = key * 0x9E3779B97F4A7C15ull;
  return static_cast<std::size_t>(h ^ (h >> 29)) & mask;
}
}  // namespace

bool is_fingerprint(std::string_view t) { return fp_value(t) >= 0; }

namespace {
std::uint64_t hash_text(std::string_view s) {
  // Eight bytes at a time with a multiply-rotate step, then a final mix so the low bits used
  // for slots are well spread.
  constexpr std::uint64_t K = 0x9E3779B97F4A7C15ull;
  // Seeding with the length keeps apart texts that differ only by trailing zero bytes, because the
  // tail word below is zero-padded.
  std::uint64_t h = s.size() * K;
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    h = (h ^ w) * K;
    h = (h << 29) | (h >> 35);
  }
  std::uint64_t tail = 0;
  // The last 1 to 7 bytes are copied into a zeroed word. When the length is a multiple of eight,
  // or the text is empty, tail stays 0 and is still mixed in.
  if (i < s.size()) std::memcpy(&tail, s.data() + i, s.size() - i);
  h = (h ^ tail) * K;
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  return h;
}
// Arena blocks start small (most events files are small) and double up to one huge page.
constexpr std::size_t FIRST_BLOCK = std::size_t{64} << 10, LAST_BLOCK = std::size_t{2} << 20;
}  // namespace

// Both tables start at 1024 slots with mask 1023. Growth always doubles, so sizes stay powers of
// two.
StringPool::StringPool() : slots_(1024), mask_(1023), fp_slots_(1024), fp_mask_(1023) {}

// Copies the bytes into the arena; large strings get a block of their own.
const char* StringPool::Arena::store(std::string_view text) {
  // An empty text takes no arena space; its view points at a string literal, which outlives the
  // pool.
  if (text.empty()) return "";
  if (used + text.size() > size) {
    // A new block doubles the previous size within 64 KiB to 2 MiB, but is never smaller than the
    // text, so a 5 MiB text gets a 5 MiB block. The first block is 64 KiB because size starts at
    // 0. Whatever is left in the old block stays unused.
    size = std::max(std::clamp(size * 2, FIRST_BLOCK, LAST_BLOCK), text.size());
    blocks.emplace_back(static_cast<char*>(large_allocate(size)), Free{size});
    used = 0;
  }
  // Stored pointers stay valid for the pool's lifetime because blocks are only ever appended,
  // never freed or reallocated.
  char* dst = blocks.back().get() + used;
  std::memcpy(dst, text.data(), text.size());
  used += text.size();
  return dst;
}

Sym StringPool::find(std::string_view text) const {
  if (std::int64_t v = fp_value(text); v >= 0) {
    // Keys are stored as value plus one, so 0 can mark an empty slot even for the fingerprint of
    // all zeros.
    const std::uint64_t key = static_cast<std::uint64_t>(v) + 1;
    for (std::size_t i = fp_home(key, fp_mask_);; i = (i + 1) & fp_mask_) {
      if (fp_slots_[i].key == key) return fp_slots_[i].sym;
      if (fp_slots_[i].key == 0) return NO_SYM;
    }
  }
  const auto tag = static_cast<std::uint32_t>(hash_text(text));
  // The probe stops at the first slot holding NO_SYM. Comparing the 32-bit tag first skips the
  // byte comparison for most unequal texts.
  for (std::size_t i = tag & mask_;; i = (i + 1) & mask_) {
    const TextSlot& slot = slots_[i];
    if (slot.sym == NO_SYM) return NO_SYM;
    if (slot.tag == tag && std::string_view(slot.data, slot.size) == text) return slot.sym;
  }
}

Sym StringPool::append(std::string_view stored, bool fp) {
  // Symbols stop at NO_SYM minus two; past that the pool throws, so a symbol can never equal the
  // NO_SYM marker.
  if (views_.size() >= NO_SYM - 1) throw std::length_error("string pool full");
  // Symbols are dense indices into views_ and fp_, given out in order of first interning.
  Sym s = static_cast<Sym>(views_.size());
  views_.push_back(stored);
  fp_.push_back(fp ? 1 : 0);
  return s;
}

StringPool::Key StringPool::key(std::string_view text) {
  if (std::int64_t v = fp_value(text); v >= 0)
    return Key{text, static_cast<std::uint64_t>(v), true};
  return Key{text, hash_text(text), false};
}

// Uses the same home-slot formulas as intern() and intern_fp(), so the prefetched line is the one
// where the probe starts.
void StringPool::prefetch(const Key& k) const {
  if (k.fp)
    __builtin_prefetch(&fp_slots_[fp_home(k.value + 1, fp_mask_)]);
  else
    __builtin_prefetch(&slots_[static_cast<std::uint32_t>(k.value) & mask_]);
}

Sym StringPool::intern_fp(std::uint64_t value, std::string_view text) {
  const std::uint64_t key = value + 1;
  // The probe ends either on the fingerprint's slot or on the empty slot where it will be
  // inserted, which i keeps for the insertion below.
  std::size_t i = fp_home(key, fp_mask_);
  for (;; i = (i + 1) & fp_mask_) {
    if (fp_slots_[i].key == key) return fp_slots_[i].sym;
    if (fp_slots_[i].key == 0) break;
  }
  Sym s = append(std::string_view(fps_.store(text), text.size()), true);
  fp_slots_[i] = FpSlot{key, s};
  // Growth runs after the insert. For example, with 1024 slots the 513th fingerprint doubles the
  // table to 2048, and each key is reinserted at its home slot under the new mask.
  if (++fp_count_ * 2 > fp_slots_.size()) {
    LargeVector<FpSlot> bigger(fp_slots_.size() * 2);
    std::size_t mask = bigger.size() - 1;
    for (const FpSlot& slot : fp_slots_) {
      if (slot.key == 0) continue;
      std::size_t j = fp_home(slot.key, mask);
      while (bigger[j].key != 0) j = (j + 1) & mask;
      bigger[j] = slot;
    }
    fp_slots_.swap(bigger);
    fp_mask_ = mask;
  }
  return s;
}

Sym StringPool::intern(const Key& k) {
  const std::string_view text = k.text;
  if (k.fp) return intern_fp(k.value, text);
  // The home slot comes from the 32-bit tag alone, which is why rehashing never needs the full
  // hash or the text.
  const auto tag = static_cast<std::uint32_t>(k.value);
  std::size_t i = tag & mask_;
  for (;; i = (i + 1) & mask_) {
    const TextSlot& slot = slots_[i];
    if (slot.sym == NO_SYM) break;
    if (slot.tag == tag && std::string_view(slot.data, slot.size) == text) return slot.sym;
  }
  // Only a text not already present is copied. The slot keeps the arena pointer, so it never
  // depends on the caller's buffer.
  std::string_view stored(texts_.store(text), text.size());
  Sym s = append(stored, false);
  slots_[i] = TextSlot{stored.data(), stored.size(), tag, s};
  if (++text_count_ * 2 > slots_.size()) {
    // Rehashing uses the stored tags and never reads the texts again.
    LargeVector<TextSlot> bigger(slots_.size() * 2);
    std::size_t mask = bigger.size() - 1;
    for (const TextSlot& slot : slots_) {
      if (slot.sym == NO_SYM) continue;
      // Uses the same tag & mask formula as intern() and find(), so moved entries are still found
      // at the larger size.
      std::size_t j = slot.tag & mask;
      while (bigger[j].sym != NO_SYM) j = (j + 1) & mask;
      bigger[j] = slot;
    }
    slots_.swap(bigger);
    mask_ = mask;
  }
  return s;
}

}  // namespace tavro::value
