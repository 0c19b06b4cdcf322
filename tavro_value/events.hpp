#pragma once
// The events file: reading it, ordering its rows by time, cutting a window and splitting
// sessions. Two shapes of the same rows exist: JSON records (`Rows`) for callers that want the
// rows as written, and the compact `EventTable` that the metrics and pages are computed from.
// Both are filled by one line reader and one field extractor, so they always agree.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/json.hpp"
#include "platform/time.hpp"

namespace tavro::value {

namespace fs = std::filesystem;
using platform::Json;
using platform::SysTime;
using Rows = std::vector<Json>;

// Every time is handled and shown in this fixed zone (no daylight saving).
inline constexpr std::chrono::hours TZ = platform::UTC8_OFFSET;
inline constexpr int SESSION_GAP_MIN = 30;

// An events file that exists but cannot be read (no permission, a directory of that name).
struct EventsReadError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// TAVRO_HOME (when set and not empty) or ~/.tavro, and in it events.jsonl.
fs::path default_events_path();

// The instant a `ts` value names, or nothing; never throws.
std::optional<SysTime> parse_ts(const Json& value);
std::optional<SysTime> parse_ts(std::string_view text);

// Rows of all files (an empty list: the default path), each with `_src`, ordered by time.
// Missing files are skipped; an unreadable one throws EventsReadError.
Rows load_events(const std::vector<fs::path>& paths = {});
// Shallow copies of the object elements, `_src` set to `label` where the row has none, ordered
// exactly as load_events orders. A null (or non-array) value gives no rows.
Rows load_events_from_rows(const Json& rows, const std::string& label = "<memory>");
Rows load_events_from_rows(const Rows& rows, const std::string& label = "<memory>");

// Rows inside the last `days` days before `now` (default: the current time); 0 means no window.
Rows window(const Rows& rows, int days, std::optional<SysTime> now = std::nullopt);
std::vector<Rows> split_sessions(const Rows& rows, double gap_min = SESSION_GAP_MIN);

// ---- Compact rows -------------------------------------------------------------------------

// Memory for the large arrays of a table. Blocks of 2 MiB and more come straight from the
// kernel, aligned and marked for transparent huge pages: a file of a million rows would
// otherwise pay one page fault per 4 KiB it fills, which costs more than parsing the rows.
// Smaller blocks come from operator new. Throws std::bad_alloc like it.
void* large_allocate(std::size_t bytes);
void large_deallocate(void* p, std::size_t bytes) noexcept;

template <class T>
struct LargeAllocator {
  using value_type = T;
  LargeAllocator() = default;
  template <class U>
  LargeAllocator(const LargeAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) {
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(large_allocate(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept { large_deallocate(p, n * sizeof(T)); }
  friend bool operator==(const LargeAllocator&, const LargeAllocator&) { return true; }
};
template <class T>
using LargeVector = std::vector<T, LargeAllocator<T>>;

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

  Sym intern(std::string_view text);
  // A hint that `text` is about to be interned: starts loading its slot, so the lookups of one
  // row overlap instead of waiting one after another.
  void prefetch(std::string_view text) const;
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

// One fingerprint of a `written` or `retrieved` list, with the snippet at its position.
struct Ref {
  Sym fp = NO_SYM;
  Sym preview = NO_SYM;
};

struct Event {
  static constexpr std::int64_t NO_TIME = INT64_MIN;
  std::int64_t ts_us = NO_TIME;  // microseconds since the epoch
  double latency_ms = 0;
  std::int64_t imported = 0;  // a positive `imported`, cut and clamped; 0 otherwise
  Sym src = NO_SYM, call = NO_SYM, device = NO_SYM, agent = NO_SYM, prompt_hash = NO_SYM;
  std::uint32_t written_begin = 0, written_count = 0;
  std::uint32_t retrieved_begin = 0, retrieved_count = 0;
  bool hit = false;            // `hit` is JSON true
  bool has_latency = false;    // `latency_ms` is a finite number
  bool empty_default = false;  // `note` marks an empty recall under the default environment

  bool has_time() const { return ts_us != NO_TIME; }
};

struct EventTable {
  StringPool pool;
  LargeVector<Event> events;
  LargeVector<Ref> refs;

  std::size_t size() const { return events.size(); }
  const Ref* written(const Event& e) const { return refs.data() + e.written_begin; }
  const Ref* retrieved(const Event& e) const { return refs.data() + e.retrieved_begin; }
  std::optional<SysTime> time(const Event& e) const;
};

// The compact counterparts of load_events, load_events_from_rows, window and split_sessions.
EventTable load_event_table(const std::vector<fs::path>& paths = {});
EventTable event_table_from_rows(const Rows& rows, const std::string& label = "<memory>");
// The rows as they are (no `_src` added, no reordering): what compute reads from JSON rows.
EventTable event_table_of(const Rows& rows);
void window_table(EventTable& table, int days, std::optional<SysTime> now = std::nullopt);
// Sessions as [begin, end) index ranges into table.events.
std::vector<std::pair<std::size_t, std::size_t>> split_sessions(const EventTable& table,
                                                                double gap_min = SESSION_GAP_MIN);

}  // namespace tavro::value
