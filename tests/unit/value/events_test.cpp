/*
 * Tests how event files are read and shaped: timestamp parsing, line splitting, dropping damaged
 * lines, merging files in time order, the time window and session split, and the StringPool and
 * LargeVector behind the compact EventTable. Many cases run the same input through load_events,
 * which yields JSON rows, and load_event_table, which yields compact Event records whose texts
 * live in a StringPool, and require the same count or order from both, so the two readers must
 * stay in step. Cases that depend on the machine's zone hold a LocalZone for their duration, and
 * the default-path case sets TAVRO_HOME and unsets it at the end.
 */
#include "tavro_value/events.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>

#include "platform/os.hpp"
#include "platform/paths.hpp"
#include "platform/time.hpp"
#include "rows.hpp"
#include "tavro_value/metrics.hpp"
#include "tests/support/support.hpp"

using namespace tavro::value;
using namespace tavro::value::test_rows;
using tavro::test::TempDir;
using tavro::test::write_file;

namespace {

// The instant in UTC+8 with microseconds, or "none".
std::string show(std::optional<SysTime> t) {
  // An empty optional prints as none, so cases can expect "not a time" as text.
  if (!t) return "none";
  // The count is taken as microseconds, and for instants before the epoch the remainder is
  // negative; adding one second brings it into 0..999999, e.g. -250000 becomes 750000.
  auto us = t->time_since_epoch().count() % 1000000;
  if (us < 0) us += 1000000;
  char frac[8];
  std::snprintf(frac, sizeof frac, "%06lld", static_cast<long long>(us));
  // Always six fraction digits, so whole seconds show as .000000 and expected values compare as
  // plain text.
  return tavro::platform::format_utc8(*t, "%Y-%m-%dT%H:%M:%S") + "." + frac;
}

// Runs the body with the machine's zone set to `tz`.
struct LocalZone {
  // TZ as it was before, restored by the destructor; had tells an unset TZ apart from one that was
  // set.
  std::string old;
  bool had;
  explicit LocalZone(const char* tz) {
    const char* o = std::getenv("TZ");
    had = o != nullptr;
    if (had) old = o;
    setenv("TZ", tz, 1);
    // tzset makes the C library reread TZ; without it local-time conversions would keep using the
    // old zone.
    tzset();
  }
  ~LocalZone() {
    if (had)
      setenv("TZ", old.c_str(), 1);
    else
      unsetenv("TZ");
    // Rereads the restored TZ so later tests see the machine's own zone again.
    tzset();
  }
};

// Labels each row as source|id, with ? for a missing _src, so order across several files can be
// checked in one vector.
std::vector<std::string> srcs(const Rows& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.value("_src", "?") + "|" + r.value("id", ""));
  return out;
}

}  // namespace

TEST(ParseTs, PatternsOffsetsAndFallback) {
  LocalZone zone("UTC0");  // the fallback reads zone-less times as the machine's time
  struct Case {
    std::string in, want;
  };
  // Expected values are shown at UTC+8: 10:00Z is 18:00, -0130 gives 11:30 UTC and so 19:30, and
  // +05:30:15 gives 04:29:45 UTC and so 12:29:45.
  const Case cases[] = {
      {"2026-03-01T10:00:00Z", "2026-03-01T18:00:00.000000"},
      {"2026-03-01T10:00:00+0000", "2026-03-01T18:00:00.000000"},
      {"2026-03-01T10:00:00+08:00", "2026-03-01T10:00:00.000000"},
      {"2026-03-01T10:00:00-0130", "2026-03-01T19:30:00.000000"},
      {"2026-03-01T10:00:00+05:30:15", "2026-03-01T12:29:45.000000"},
      {"2026-03-01 10:00:00", "2026-03-01T10:00:00.000000"},
      {"2026-03-01T10:00:00", "2026-03-01T10:00:00.000000"},
      {"2026-03-01T10:00:00.5+0000", "2026-03-01T18:00:00.500000"},
      {"2026-03-01T10:00:00.123456Z", "2026-03-01T18:00:00.123456"},
      {"  2026-03-01t10:00:00Z\n", "2026-03-01T18:00:00.000000"},
      {"2026-3-1T1:2:3", "2026-03-01T01:02:03.000000"},
      // Fallback: no seconds, a date alone, a fraction without an offset (machine time, UTC here).
      {"2026-03-01T10:00", "2026-03-01T18:00:00.000000"},
      {"2026-03-01T10:00+01:00", "2026-03-01T17:00:00.000000"},
      {"2026-03-01", "2026-03-01T08:00:00.000000"},
      {"2026-03-01T10:00:00.25", "2026-03-01T18:00:00.250000"},
      {"2026-03-01T10:00:00.1234567+00:00", "2026-03-01T18:00:00.123456"},
      // The blank form takes no offset of its own; with one it is read in the fallback step.
      {"2026-03-01 \t10:00:00", "2026-03-01T10:00:00.000000"},
      {"2026-03-01 10:00:00Z", "2026-03-01T18:00:00.000000"},
      {"2026-03-01 10:00:00+08:00", "2026-03-01T10:00:00.000000"},
      // Not times.
      {"", "none"},
      {"yesterday", "none"},
      {"2026-02-30T10:00:00Z", "none"},
      {"2026-03-01T24:00:00Z", "none"},
      {"2026-03-01T10:00:60Z", "none"},
      {"2026-03-01T10:00:00+2400", "none"},
      {"2026-03-01T10:00:00Zjunk", "none"},
  };
  // The string_view overload parses raw text; the Json overload is exercised below.
  for (const auto& c : cases) EXPECT_EQ(show(parse_ts(std::string_view(c.in))), c.want) << c.in;

  // Non-text values: empty ones have no time, others are read as their text.
  for (const Json& v : {Json(nullptr), Json(""), Json(0), Json(false), Json::array(), Json(12345)})
    EXPECT_EQ(show(parse_ts(v)), "none") << v.dump();
  // A JSON string goes through the same parser as the raw text.
  EXPECT_EQ(show(parse_ts(Json("2026-03-01T10:00:00Z"))), "2026-03-01T18:00:00.000000");
}

TEST(ParseTs, ZoneLessFallbackUsesTheMachineZone) {
  LocalZone zone("XST-3");  // UTC+3
  // 10:00 at UTC+3 is 07:00 UTC, which prints as 15:00 at UTC+8.
  EXPECT_EQ(show(parse_ts(std::string_view("2026-03-01T10:00"))), "2026-03-01T15:00:00.000000");
  // The strict zone-less patterns are UTC+8 whatever the machine says.
  EXPECT_EQ(show(parse_ts(std::string_view("2026-03-01 10:00:00"))), "2026-03-01T10:00:00.000000");
}

TEST(LoadEvents, EveryLineBoundarySplitsRows) {
  TempDir dir;
  const std::string a = R"({"id":"a","ts":"2026-03-01T10:00:00Z"})";
  const std::string b = R"({"id":"b","ts":"2026-03-01T10:01:00Z"})";
  // Each of these byte sequences must end a line in both readers, including the multi-byte ones.
  const std::vector<std::string> seps = {"\n",       "\r",           "\r\n",        "\v",
                                         "\f",       "\x1c",         "\x1d",        "\x1e",
                                         "\xc2\x85", "\xe2\x80\xa8", "\xe2\x80\xa9"};
  for (const auto& sep : seps) {
    auto p = dir / "e.jsonl";
    write_file(p, a + sep + b);
    // Only the separator's length is printed, since the raw bytes would be unreadable in a failure
    // message.
    EXPECT_EQ(load_events({p}).size(), 2u) << "separator bytes " << sep.size();
    EXPECT_EQ(load_event_table({p}).size(), 2u);
  }
  // A raw line separator inside a string still ends the line, so that row is lost (both halves
  // are broken JSON) and the next one survives.
  auto p = dir / "ls.jsonl";
  write_file(p, R"({"id":"x","note":"a)"
                "\xe2\x80\xa8"
                R"(b"})"
                "\n" +
                    b + "\n");
  // Of the three pieces only the last row parses as JSON.
  auto rows = load_events({p});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["id"], "b");
}

TEST(LoadEvents, BoundariesAtEveryByteOfAScanBlock) {
  // The reader looks for boundaries a block of bytes at a time: every separator must be found
  // wherever it falls in a block, and bytes that only resemble one (a dash and a no-break space
  // share lead bytes with U+2028 and NEL; a tab is a control byte) must not split a row.
  TempDir dir;
  const std::string text = R"(a\u2014b)"
                           "\xe2\x80\x94\xc2\xa0";  // a JSON escape, then the raw bytes
  const std::vector<std::string> seps = {"\n", "\r\n", "\x1e", "\xc2\x85", "\xe2\x80\xa8"};
  auto p = dir / "e.jsonl";
  for (const auto& sep : seps) {
    for (std::size_t pad = 0; pad < 20; ++pad) {
      SCOPED_TRACE(testing::Message() << "separator bytes " << sep.size() << ", pad " << pad);
      // The pad of 0 to 19 x's moves the dash, the no-break space, the tab and the separators to a
      // different offset on each pass.
      const std::string first = "{\"id\":\"a\",\t\"t\":\"" + std::string(pad, 'x') + text + "\"}";
      write_file(p, first + sep + R"({"id":"b"})" + sep + R"({"id":"c"})");
      auto rows = load_events({p});
      ASSERT_EQ(rows.size(), 3u);
      EXPECT_EQ(rows[0]["t"], std::string(pad, 'x') +
                                  "a\xe2\x80\x94"
                                  "b\xe2\x80\x94\xc2\xa0");
      // The last row has no separator after it and must still be read.
      EXPECT_EQ(rows[2]["id"], "c");
      EXPECT_EQ(load_event_table({p}).size(), 3u);
    }
  }
}

TEST(LoadEvents, LongLinesAndBoundariesAcrossReadChunks) {
  TempDir dir;
  auto p = dir / "big.jsonl";
  // Row 1 ends so that the two bytes of NEL straddle the first 1 MiB read; row 2 is 3 MiB long.
  const std::size_t chunk = 1 << 20;
  std::string head = R"({"id":"1","pad":")";
  // head, the x's, a closing quote and a brace add up to one byte short of 1 MiB, so NEL's first
  // byte is the last byte of the first read and its second byte the first byte of the next.
  std::string row1 = head + std::string(chunk - 1 - head.size() - 2, 'x') + "\"}";
  ASSERT_EQ(row1.size(), chunk - 1);
  // Row 2 is three times the read size, so one line must be built up across several reads.
  std::string row2 = R"({"id":"2","pad":")" + std::string(3 * chunk, 'y') + "\"}";
  write_file(p, row1 + "\xc2\x85" + row2 + "\xe2\x80\xa9" + R"({"id":"3"})");
  auto rows = load_events({p});
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1]["pad"].get<std::string>().size(), 3 * chunk);
  EXPECT_EQ(load_event_table({p}).size(), 3u);
}

TEST(LoadEvents, DamagedLinesAreDroppedOneByOne) {
  TempDir dir;
  auto p = dir / "mixed.jsonl";
  write_file(p,
             "\xef\xbb\xbf{\"id\":\"bom\"}\n"               // byte-order mark before the first row
             "{\"call\":\"memory_recall\",\"id\":\"1\"}\n"  // kept
             "[1, 2]\n"                                     // not an object
             "plain text\n"
             "\n   \t\n"
             "{\"id\":\"2\"} trailing\n"                                 // extra data
             "{\"id\":\"bad\xff utf8\"}\n"                               // kept, byte replaced
             "{\"id\":\"nan\",\"latency_ms\":NaN,\"imported\":1e400}\n"  // kept, numbers unusable
             "{\"id\":\"big\",\"imported\":123456789012345678901234567890}\n"
             "{\"id\":\"sur\\ud800\"}\n"  // lone surrogate escape
             "\xe3\x80\x80{\"id\":\"ideographic-space\"}\xe3\x80\x80\n"
             "{\"id\":\"dup\",\"id\":\"dup2\"}\n"
             "{\"_src\":\"forged\",\"id\":\"forged\"}");
  // Blank lines, the array, the plain text and the row with trailing data are dropped; every other
  // row stays.
  auto rows = load_events({p});
  std::vector<std::string> ids;
  for (const auto& r : rows) ids.push_back(r["id"].get<std::string>());
  // Kept rows show the repairs: a bad byte and a lone surrogate become the replacement character,
  // the ideographic spaces around a row are trimmed, and a duplicate key keeps its last value.
  EXPECT_EQ(ids,
            (std::vector<std::string>{"bom", "1", "bad\xef\xbf\xbd utf8", "nan", "big",
                                      "sur\xef\xbf\xbd", "ideographic-space", "dup2", "forged"}));
  // A row's own _src is overwritten with the real file path.
  for (const auto& r : rows) EXPECT_EQ(r["_src"], p.string());
  // NaN and the out-of-range 1e400 become null in the JSON row, while the 30-digit integer is kept
  // as a float.
  EXPECT_TRUE(rows[3]["latency_ms"].is_null());
  EXPECT_TRUE(rows[3]["imported"].is_null());
  EXPECT_TRUE(rows[4]["imported"].is_number_float());

  // The compact rows read the same file the same way.
  EventTable t = load_event_table({p});
  ASSERT_EQ(t.size(), rows.size());
  // The compact row marks a missing latency with a flag, and an unusable import count reads as 0.
  EXPECT_FALSE(t.events[3].has_latency);
  EXPECT_EQ(t.events[3].imported, 0);
  EXPECT_EQ(t.events[4].imported, INT64_MAX);  // clamped, not overflowed
}

TEST(LoadEvents, SpecExampleFileLoadsOneRow) {
  TempDir dir;
  auto p = dir / "events.jsonl";
  write_file(p, "{\"call\":\"memory_write\"}\n[3, 4]\nhello\n\n");
  auto rows = load_events({p});
  ASSERT_EQ(rows.size(), 1u);
  // Only the object line is kept, gaining _src with its file path.
  EXPECT_EQ(rows[0], (Json{{"call", "memory_write"}, {"_src", p.string()}}));
}

TEST(LoadEvents, FilesMergeInTimeOrderStably) {
  TempDir dir;
  // In UTC the times are late 04:00, early 01:00 (the zone-less blank form read as UTC+8) and same
  // 03:00; soon and the missing ts give no time.
  std::string body = R"({"id":"late","ts":"2026-03-01T12:00:00+08:00"})"
                     "\n"
                     R"({"id":"early","ts":"2026-03-01 09:00:00"})"
                     "\n"
                     R"({"id":"same","ts":"2026-03-01T03:00:00Z"})"
                     "\n"
                     R"({"id":"word","ts":"soon"})"
                     "\n"
                     R"({"id":"none"})";
  write_file(dir / "a.jsonl", body);
  write_file(dir / "b.jsonl", body);
  auto a = (dir / "a.jsonl").string(), b = (dir / "b.jsonl").string();
  // The missing file is skipped without error. Time-less rows come first, then rows by time, and
  // for equal times the order of the files, a before b.
  auto rows = load_events({dir / "a.jsonl", dir / "missing.jsonl", dir / "b.jsonl"});
  EXPECT_EQ(srcs(rows), (std::vector<std::string>{
                            a + "|word", a + "|none", b + "|word", b + "|none", a + "|early",
                            b + "|early", a + "|same", b + "|same", a + "|late", b + "|late"}));
  EventTable t = load_event_table({dir / "a.jsonl", dir / "b.jsonl"});
  ASSERT_EQ(t.size(), 10u);
  // events[1] is a's none row and events[2] b's word row, so the compact table keeps the same
  // merged order and stores the source paths in its pool.
  EXPECT_EQ(t.pool.text(t.events[1].src), a);
  EXPECT_EQ(t.pool.text(t.events[2].src), b);
}

TEST(EventShapes, TableOrderIsTheRowOrder) {
  // The table is put in time order in place; whatever the input order, it must end as the
  // stable order of the JSON rows: time-less rows first, equal times in input order.
  struct Case {
    std::string name;
    std::vector<int> minutes;  // -1: no time
  };
  const Case cases[] = {
      {"written in order, damaged rows between", {-1, 1, 2, -1, 2, 3, 5, -1, 8, 8, -1}},
      {"out of order", {9, -1, 3, 3, 7, -1, 1, 9, 0, 3, -1, 2}},
      {"reversed", {5, 4, 3, 2, 1, 0}},
      {"sorted", {0, 1, 1, 2}},
      {"only time-less", {-1, -1, -1}},
  };
  for (const Case& c : cases) {
    Rows rows;
    for (std::size_t i = 0; i < c.minutes.size(); ++i) {
      Json r{{"call", "row" + std::to_string(i)}};
      if (c.minutes[i] >= 0) r["ts"] = fmt::format("2026-03-01T10:{:02}:00Z", c.minutes[i]);
      rows.push_back(r);
    }
    std::vector<std::string> want, got;
    // The JSON loader's stable order is the reference the compact table must match.
    for (const Json& r : load_events_from_rows(rows)) want.push_back(r["call"]);
    EventTable t = event_table_from_rows(rows);
    for (const Event& e : t.events) got.emplace_back(t.pool.text(e.call));
    EXPECT_EQ(got, want) << c.name;
  }
}

TEST(LoadEvents, DefaultPathAndReadErrors) {
  TempDir dir;
  tavro::platform::set_env("TAVRO_HOME", dir.path.string());
  // With TAVRO_HOME set, the default file is events.jsonl directly inside it.
  EXPECT_EQ(default_events_path(), dir / "events.jsonl");
  EXPECT_TRUE(load_events().empty());  // missing default file: no rows, no error
  write_file(dir / "events.jsonl", R"({"call":"memory_write"})");
  EXPECT_EQ(load_events().size(), 1u);
  // An empty TAVRO_HOME counts as unset: the default falls back to .tavro under the home
  // directory.
  tavro::platform::set_env("TAVRO_HOME", "");
  EXPECT_EQ(default_events_path(), tavro::platform::home_dir() / ".tavro" / "events.jsonl");
  tavro::platform::unset_env("TAVRO_HOME");

  // A directory with an event file's name cannot be read; both loaders throw EventsReadError
  // instead of skipping it as they do a missing file.
  fs::create_directories(dir / "adir.jsonl");
  EXPECT_THROW(load_events({dir / "adir.jsonl"}), EventsReadError);
  EXPECT_THROW(load_event_table({dir / "adir.jsonl"}), EventsReadError);
  if (geteuid() != 0) {  // root reads anything
    write_file(dir / "locked.jsonl", "{}\n");
    // With every permission removed, opening fails for an ordinary user.
    fs::permissions(dir / "locked.jsonl", fs::perms::none);
    EXPECT_THROW(load_event_table({dir / "locked.jsonl"}), EventsReadError);
  }
}

TEST(LoadEventsFromRows, LabelsCopiesAndOrder) {
  Json given =
      Json::array({Json{{"id", "own"}, {"_src", ""}, {"ts", "2026-03-01T11:00:00Z"}},
                   Json{{"id", "plain"}, {"ts", "2026-03-01T10:00:00Z"}}, Json(5), Json::array()});
  // The input must come back unchanged, so labels go onto copies of the rows.
  Json before = given;
  auto rows = load_events_from_rows(given);
  EXPECT_EQ(given, before);
  // A row without _src gets the label <memory> or the one passed in; a row with its own _src, even
  // empty, keeps it. plain at 10:00 comes before own at 11:00, and the two non-objects are
  // dropped.
  EXPECT_EQ(srcs(rows), (std::vector<std::string>{"<memory>|plain", "|own"}));
  EXPECT_EQ(srcs(load_events_from_rows(given, "demo")),
            (std::vector<std::string>{"demo|plain", "|own"}));
  // A null input yields no rows.
  EXPECT_TRUE(load_events_from_rows(Json(nullptr)).empty());
  EventTable t = event_table_from_rows(Rows(given.begin(), given.end()), "demo");
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t.pool.text(t.events[0].src), "demo");
  EXPECT_EQ(t.pool.text(t.events[1].src), "");
}

TEST(Window, CutOffIsInclusiveAndTimelessRowsStay) {
  const SysTime now = at("2026-03-10T12:00:00+08:00");
  Rows rows = {
      Json{{"id", "old"}, {"ts", "2025-01-01T00:00:00+08:00"}},
      Json{{"id", "before"}, {"ts", "2026-03-03T11:59:59+08:00"}},
      Json{{"id", "cutoff"}, {"ts", "2026-03-03T12:00:00+08:00"}},
      Json{{"id", "none"}},
      Json{{"id", "future"}, {"ts", "2027-01-01T00:00:00+08:00"}},
  };
  struct Case {
    int days;
    std::vector<std::string> kept;
  };
  // The cut-off is now minus days and a row exactly at it stays, one a second earlier goes; in
  // these cases time-less and future rows always stay, and 0 or a reach past the oldest row keeps
  // everything.
  const Case cases[] = {
      {0, {"old", "before", "cutoff", "none", "future"}},
      {7, {"cutoff", "none", "future"}},
      {1, {"none", "future"}},
      {800, {"old", "before", "cutoff", "none", "future"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const auto& r : window(rows, c.days, now)) got.push_back(r["id"]);
    EXPECT_EQ(got, c.kept) << c.days;
    // window_table filters the compact table in place; only the remaining count is compared.
    EventTable t = event_table_of(rows);
    window_table(t, c.days, now);
    EXPECT_EQ(t.size(), c.kept.size()) << c.days;
  }
}

TEST(SplitSessions, GapIsStrictAndTimelessRowsJoin) {
  struct Case {
    const char* name;
    std::vector<const char*> ts;  // nullptr: a row without a time
    std::vector<std::size_t> sizes;
  };
  // A new session starts only when a gap exceeds 30 minutes. A time-less row joins the session of
  // the row before it, or the next row's session when it comes first.
  const Case cases[] = {
      {"exactly 30 min", {"2026-03-01T10:00:00Z", "2026-03-01T10:30:00Z"}, {2}},
      {"30 min 1 s", {"2026-03-01T10:00:00Z", "2026-03-01T10:30:01Z"}, {1, 1}},
      {"chain of short gaps",
       {"2026-03-01T10:00:00Z", "2026-03-01T10:25:00Z", "2026-03-01T10:50:00Z"},
       {3}},
      {"timeless first", {nullptr, "2026-03-01T10:00:00Z", "2026-03-01T12:00:00Z"}, {2, 1}},
      {"timeless between", {"2026-03-01T10:00:00Z", nullptr, "2026-03-01T12:00:00Z"}, {2, 1}},
      {"timeless only", {nullptr, nullptr}, {2}},
      {"none", {}, {}},
  };
  for (const auto& c : cases) {
    Rows rows;
    for (const char* ts : c.ts) rows.push_back(ts ? Json{{"ts", ts}} : Json::object());
    std::vector<std::size_t> sizes;
    for (const auto& s : split_sessions(rows)) sizes.push_back(s.size());
    EXPECT_EQ(sizes, c.sizes) << c.name;
    sizes.clear();
    // The table version returns [begin, end) index pairs instead of groups of rows.
    for (auto [b, e] : split_sessions(event_table_of(rows))) sizes.push_back(e - b);
    EXPECT_EQ(sizes, c.sizes) << c.name;
  }
  Rows two = {Json{{"ts", "2026-03-01T10:00:00Z"}}, Json{{"ts", "2026-03-01T10:10:00Z"}}};
  // With a smaller gap argument of 5, rows ten minutes apart fall into two sessions.
  EXPECT_EQ(split_sessions(two, 5).size(), 2u);
}

TEST(EventShapes, JsonRowsAndCompactRowsGiveTheSameMetrics) {
  TempDir dir;
  auto p = dir / "e.jsonl";
  std::string body;
  // The rows mix well-formed fields, a malformed fingerprint, fields of the wrong JSON type and a
  // fractional import count, so both readers' handling of odd values feeds into compute.
  for (const Json& r : {write("2026-03-01T10:00:00Z", "dev-1", "codex", {"aaaaaaaaaaaa"}),
                        recall("2026-03-01T10:01:00Z", "dev-2", "workbuddy",
                               {"aaaaaaaaaaaa", "BAD", "bbbbbbbbbbbb"}, true, "q1"),
                        Json{{"ts", 5}, {"call", 7}, {"device_id", true}, {"retrieved", "x"}},
                        Json{{"call", "memory_import"}, {"imported", 2.9}}})
    body += r.dump() + "\n";
  write_file(p, body);
  const ComputeOptions o{7, 1.5, at("2026-03-02T00:00:00Z")};
  EXPECT_EQ(compute(load_events({p}), o), compute(load_event_table({p}), o));
}

TEST(StringPool, FingerprintLikeValuesRoundTripAsText) {
  // Well-formed fingerprints take a numeric path inside the pool; everything near them must
  // still come back as exactly the text that went in, with the right form flag.
  struct Case {
    std::string text;
    bool fp;
  };
  // Only exactly twelve lowercase hex digits count as a fingerprint; the near misses are
  // uppercase, 11 and 13 characters, a non-hex letter, spaces, an embedded NUL, and the characters
  // just outside 0-9 and a-f in ASCII.
  const std::vector<Case> cases = {
      {"000000000000", true},
      {"ffffffffffff", true},
      {"0123456789ab", true},
      {"0123456789AB", false},
      {"0123456789a", false},
      {"0123456789abc", false},
      {"0123456789ag", false},
      {" 123456789ab", false},
      {"0123456789ab ", false},
      {std::string("0123456789a\0", 12), false},
      {"", false},
      {"00000000000/", false},
      {"00000000000:", false},
      {"00000000000`", false},
      {"00000000000g", false},
      {"ｆｆｆｆ", false},
  };
  StringPool pool;
  std::vector<Sym> syms;
  for (const Case& c : cases) syms.push_back(pool.intern(c.text));
  // Enough of both kinds that both lookup tables grow several times.
  std::vector<std::pair<std::string, Sym>> many;
  for (int i = 1; i <= 5000; ++i) {
    char fp[16];
    // Masking to 48 bits keeps each value within twelve hex digits, and %012llx pads it to exactly
    // twelve.
    std::snprintf(fp, sizeof fp, "%012llx",
                  0x9e3779b97f4aULL * static_cast<unsigned long long>(i) & 0xffffffffffffULL);
    many.emplace_back(fp, pool.intern(fp));
    many.emplace_back("text " + std::to_string(i), pool.intern("text " + std::to_string(i)));
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].text);
    EXPECT_EQ(pool.text(syms[i]), cases[i].text);
    EXPECT_EQ(pool.is_fp(syms[i]), cases[i].fp);
    EXPECT_EQ(is_fingerprint(cases[i].text), cases[i].fp);
    // Interning the same text again returns the same symbol, and find returns it without adding
    // anything.
    EXPECT_EQ(pool.intern(cases[i].text), syms[i]);
    EXPECT_EQ(pool.find(cases[i].text), syms[i]);
  }
  for (const auto& [text, sym] : many) {
    ASSERT_EQ(pool.text(sym), text);
    ASSERT_EQ(pool.find(text), sym);
  }
  // The count proves no text was stored twice across the two lookup kinds.
  EXPECT_EQ(pool.size(), cases.size() + many.size());
  // find reports NO_SYM for absent text, whether or not it is fingerprint-shaped.
  EXPECT_EQ(pool.find("fedcba987654"), NO_SYM);
  EXPECT_EQ(pool.find("not interned"), NO_SYM);
}

TEST(LargeVector, GrowsAcrossTheKernelBlockThresholdKeepingItsContents) {
  // Below 2 MiB blocks come from operator new, above from huge-page-aligned mappings; a vector
  // growing through both must keep every element and free both kinds.
  LargeVector<std::uint64_t> v;
  // 700000 eight-byte values take about 5.6 MB, well past the 2 MiB threshold.
  for (std::uint64_t i = 0; i < 700000; ++i) v.push_back(i * 0x9E3779B97F4A7C15ull);
  // Once past the threshold, the data must start on a 2 MiB boundary.
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(v.data()) % (std::size_t{2} << 20), 0u);
  for (std::uint64_t i = 0; i < v.size(); ++i) ASSERT_EQ(v[i], i * 0x9E3779B97F4A7C15ull) << i;
  // Shrinking back below the threshold moves the data again, and the first ten values must
  // survive.
  v.resize(10);
  v.shrink_to_fit();
  EXPECT_EQ(v.back(), 9 * 0x9E3779B97F4A7C15ull);
}
