/*
 * Tests compute, which turns event rows and ComputeOptions (window days, minutes per event, now)
 * into one metrics object: counts by device, agent and call, recall rates, provenance of returned
 * fingerprints, cross-device and cross-agent rates, memory heat buckets, repeated questions, time
 * saved and latency, plus warnings in a fixed order. Rows come from the write and recall helpers
 * of rows.hpp, and run fixes a 7-day window at NOW. Warnings are compared as whole strings, so
 * their wording must stay exactly as the code writes it.
 */
#include "tavro_value/metrics.hpp"

#include <gtest/gtest.h>

#include "rows.hpp"
#include "tavro_demo_data/demo_data.hpp"

using namespace tavro::value;
using namespace tavro::value::test_rows;

namespace {

const SysTime NOW = at("2026-03-10T12:00:00+08:00");
// Three well-formed fingerprints: twelve lowercase hex digits each.
const std::string FP_A = "aaaaaaaaaaaa", FP_B = "bbbbbbbbbbbb", FP_C = "cccccccccccc";

// minutes defaults to TS_PER_MINUTE, the per-event minutes used for time saved.
Json run(const Rows& rows, double minutes = TS_PER_MINUTE) {
  return compute(rows, ComputeOptions{7, minutes, NOW});
}

// The malformed-fingerprint warning after its leading count, e.g. "2" plus this tail.
const std::string W_MALFORMED_TAIL =
    " 处指纹字段形态不对（应为 12 位小写十六进制）——说明事件不是由 tavro_mcp 0.3.0+ "
    "写出的，或是手工/夹具构造的。这些条目已按「未知来源」处理，未计入任何比率。";
const std::string W_CSR =
    "跨设备命中率（CSR）不可测：本机事件文件只覆盖 1 台设备。要看 CSR，需把多台机器的 "
    "events.jsonl 一起喂给 --events。";
const std::string W_CAR = "跨 Agent 命中率（CAR）不可测：只看到 1 个 Agent 的调用记录。";
const std::string W_REC = "重复解释次数（REC）不可测：事件里没有 prompt_hash。";
const std::string W_NO_WRITE = "窗口内没有写入事件 —— 记忆资产没有增长，此时的命中率只反映旧记忆。";

}  // namespace

TEST(Compute, NoRowsGivesNullsNotZeros) {
  Json m = compute(Rows{}, ComputeOptions{7, 1.5, NOW});
  EXPECT_EQ(m["generated_at"], "2026-03-10 12:00:00");
  EXPECT_EQ(m["window_days"], 7);
  EXPECT_EQ(m["events"], 0);
  EXPECT_EQ(m["empty"], true);
  EXPECT_EQ(m["files"], Json::array());
  EXPECT_FALSE(m.contains("imported_memories"));
  // With no denominator a rate is null, not 0, so "not measurable" stays distinct from "zero".
  for (const char* path : {"/recall/fhr", "/recall/fhr_first", "/provenance/coverage", "/csr/value",
                           "/car/value", "/mh/hot_share", "/rec/value", "/tsr/minutes"})
    EXPECT_TRUE(m[Json::json_pointer(path)].is_null()) << path;
  EXPECT_EQ(m["csr"]["reason"], "仅检测到 1 台设备的事件 —— 跨设备无法构成分母");
  EXPECT_EQ(m["car"]["reason"], "仅检测到 1 个 Agent 的事件 —— 跨 Agent 无法构成分母");
  EXPECT_EQ(m["latency"], (Json{{"n", 0}}));
  // Even with no rows the cross-device and cross-agent warnings appear, because fewer than two
  // devices and agents are seen.
  EXPECT_EQ(m["warnings"], (Json{W_CSR, W_CAR}));
  // The field order is the documented one.
  std::vector<std::string> keys;
  for (auto it = m.begin(); it != m.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"generated_at", "window_days", "events", "empty", "files",
                                      "devices", "agents", "calls", "warnings", "recall", "reuse",
                                      "provenance", "csr", "car", "mh", "rec", "tsr", "latency"}));
  // A window of nullopt turns into a null window_days.
  EXPECT_TRUE(compute(Rows{}, ComputeOptions{std::nullopt, 1.5, NOW})["window_days"].is_null());
}

TEST(Compute, OneDeviceOneAgentIsLocalAndCrossRatesAreNull) {
  Json m = run({write("2026-03-10T10:00:00+08:00", "dev-1", "codex", {FP_A}),
                recall("2026-03-10T10:01:00+08:00", "dev-1", "codex", {FP_A}, true, "q1"),
                recall("2026-03-10T10:02:00+08:00", "dev-1", "codex", {FP_A}, true, "q2")});
  // Both recalls return FP_A, which traces to the write on the same device and agent, so both hits
  // are local and coverage is 1.0.
  EXPECT_EQ(m["provenance"]["known"], 2);
  EXPECT_EQ(m["provenance"]["hits"]["local"], 2);
  EXPECT_EQ(m["provenance"]["coverage"], 1.0);
  EXPECT_TRUE(m["csr"]["value"].is_null());
  EXPECT_TRUE(m["car"]["value"].is_null());
  EXPECT_EQ(m["csr"]["measurable"], false);
  EXPECT_EQ(m["warnings"], (Json{W_CSR, W_CAR}));
  // The two prompt hashes differ, so no question repeats.
  EXPECT_EQ(m["rec"]["value"], 0);
  // 3.0 equals the two reused items times 1.5 minutes, matching the sample's 22.5 for 15 items.
  EXPECT_EQ(m["tsr"]["minutes"], 3.0);
}

TEST(Compute, AttributionAcrossDevicesAgentsAndUnknownWriters) {
  Json m = run({
      // The write comes after the recall that returns it: still attributed.
      recall("2026-03-10T10:00:00+08:00", "dev-2", "workbuddy", {FP_A, FP_A, "ABCDEF123456", FP_C}),
      write("2026-03-10T10:05:00+08:00", "dev-1", "codex", {FP_A, "nope"}),
      recall("2026-03-10T10:06:00+08:00", "dev-1", "workbuddy", {FP_A}, false),
      write("2026-03-10T10:07:00+08:00", "dev-1", "codex", {FP_B}),
  });
  // FP_A twice from dev-2/workbuddy (cross both), once from dev-1/workbuddy (cross agent);
  // the capital fingerprint is malformed and unknown, FP_C has no write.
  EXPECT_EQ(m["reuse"]["items"], 5);
  EXPECT_EQ(m["reuse"]["unique"], 2);  // FP_A, FP_C; the malformed one is not tallied
  // Known are the three FP_A returns, traced to the dev-1 write; unknown are the malformed one and
  // FP_C, which has no write.
  EXPECT_EQ(m["provenance"]["known"], 3);
  EXPECT_EQ(m["provenance"]["unknown"], 2);
  // The dev-2 returns count as both cross-device and cross-agent; the dev-1 workbuddy return only
  // as cross-agent, giving CSR 2/3 and CAR 3/3.
  EXPECT_EQ(m["provenance"]["hits"], (Json{{"local", 0}, {"cross_device", 2}, {"cross_agent", 3}}));
  // writes_indexed counts FP_A and FP_B; nope is malformed and is not indexed.
  EXPECT_EQ(m["provenance"]["writes_indexed"], 2);
  EXPECT_EQ(m["csr"]["num"], 2);
  EXPECT_EQ(m["csr"]["den"], 3);
  EXPECT_DOUBLE_EQ(m["csr"]["value"].get<double>(), 2.0 / 3);
  EXPECT_DOUBLE_EQ(m["car"]["value"].get<double>(), 1.0);
  EXPECT_EQ(m["recall"]["hits"], 1);  // the second recall has hit false
  // FP_A was counted in two calls (a repeat inside one call counts once).
  EXPECT_EQ(m["mh"]["hot"][0]["fp"], FP_A);
  // FP_A's devices list names the device that wrote it.
  EXPECT_EQ(m["mh"]["hot"][0]["hits"], 2);
  EXPECT_EQ(m["mh"]["hot"][0]["devices"], (Json{"dev-1"}));
  EXPECT_EQ(m["mh"]["hot"][1]["devices"], Json::array());  // FP_C: writer unknown
  EXPECT_EQ(m["mh"]["counts"]["cold"], 1);                 // FP_B written, never recalled
  ASSERT_EQ(m["warnings"].size(), 3u);
  EXPECT_EQ(m["warnings"][0], "2" + W_MALFORMED_TAIL);  // "ABCDEF123456" and "nope"
  EXPECT_EQ(m["warnings"][1],
            "命中项里有 2/5 条无法溯源到本机写入（多半是其它设备写入或批量导入的记忆）—— "
            "已排除在跨设备/跨 Agent 比率之外。");
  EXPECT_EQ(m["warnings"][2], W_REC);
}

TEST(Compute, MissingIdentifiersCountAsUnknownAndOnlyEqualEachOther) {
  Json w = write("2026-03-10T10:00:00+08:00", "dev-1", "codex", {FP_A});
  w.erase("device_id");
  Json r1 = recall("2026-03-10T10:01:00+08:00", "", "codex", {FP_A});
  Json r2 = recall("2026-03-10T10:02:00+08:00", "dev-1", "codex", {FP_A});
  r2.erase("device_id");
  // The last recall returns nothing and only adds the dev-1 device count.
  Json m = run({w, r1, r2, recall("2026-03-10T10:03:00+08:00", "dev-1", "codex", {})});
  // Missing, empty and the spelled-out placeholder share one key; "dev-1" makes two keys.
  EXPECT_EQ(m["devices"], (Json{{"unknown", 3}, {"dev-1", 1}}));
  EXPECT_EQ(m["csr"]["measurable"], true);
  // Missing vs "" differ (cross device); missing vs missing match (local).
  EXPECT_EQ(m["provenance"]["hits"]["cross_device"], 1);
  EXPECT_EQ(m["provenance"]["hits"]["local"], 1);
  // The writer's missing device appears as MISSING_ID in the heat list.
  EXPECT_EQ(m["mh"]["hot"][0]["devices"], (Json{std::string(MISSING_ID)}));
}

TEST(Compute, SessionsFirstRecallsAndRepeats) {
  Json m = run({
      recall("2026-03-10T10:00:00+08:00", "d", "a", {}, false, "q1"),
      recall("2026-03-10T10:01:00+08:00", "d", "a", {FP_A}, true, "q2"),
      recall("2026-03-10T10:02:00+08:00", "d", "a", {FP_A}, true, "q2"),
      // New session: the same question is not a repeat; hit true with nothing returned counts
      // as a first-recall hit but not as a hit recall.
      recall("2026-03-10T11:00:00+08:00", "d", "a", {}, true, "q2"),
  });
  // The first three recalls form one session and the 11:00 one another; only the second session's
  // first recall is a hit, giving 1/2. The q2 repeat inside the first session is the one repeat.
  EXPECT_EQ(m["recall"]["first_total"], 2);
  EXPECT_EQ(m["recall"]["first_hits"], 1);
  EXPECT_EQ(m["recall"]["fhr_first"], 0.5);
  EXPECT_EQ(m["recall"]["hits"], 2);
  EXPECT_EQ(m["rec"]["repeats"], 1);
  EXPECT_EQ(m["rec"]["value"], 1);
  // No write in the window adds this warning at the end.
  EXPECT_EQ(m["warnings"].back(), W_NO_WRITE);

  Json no_prompt = run({recall("2026-03-10T10:00:00+08:00", "d", "a", {FP_A})});
  EXPECT_TRUE(no_prompt["rec"]["value"].is_null());
  EXPECT_EQ(no_prompt["rec"]["repeats"], 0);
  EXPECT_EQ(no_prompt["rec"]["measurable"], false);
}

TEST(Compute, HeatBucketsAndOrder) {
  // _bucket_of alone.
  EXPECT_EQ(_bucket_of(0, NOW, NOW), "cold");
  EXPECT_EQ(_bucket_of(3, NOW - std::chrono::hours(240), NOW), "hot");
  EXPECT_EQ(_bucket_of(2, NOW - std::chrono::hours(96), NOW), "warm");
  EXPECT_EQ(_bucket_of(1, NOW - std::chrono::hours(72), NOW), "hot");
  EXPECT_EQ(_bucket_of(1, NOW - std::chrono::hours(72) - std::chrono::seconds(1), NOW), "warm");
  EXPECT_EQ(_bucket_of(1, NOW + std::chrono::hours(5), NOW), "hot");
  EXPECT_EQ(_bucket_of(2, std::nullopt, NOW), "warm");

  Rows rows = {write("2026-02-27T10:00:00+08:00", "d", "a", {FP_A, FP_B, FP_C, "dddddddddddd"})};
  for (int i = 0; i < 3; ++i)  // FP_A: three calls ten days ago
    rows.push_back(recall("2026-02-28T10:0" + std::to_string(i) + ":00+08:00", "d", "a", {FP_A}));
  rows.push_back(recall("2026-03-06T09:00:00+08:00", "d", "a", {FP_B}));  // 2 calls, 4 days ago
  rows.push_back(recall("2026-03-06T10:00:00+08:00", "d", "a", {FP_B}));
  rows.push_back(recall("2026-03-08T12:00:00+08:00", "d", "a", {FP_C}));  // once, 2 days ago
  Json m = run(rows);
  // FP_A with 3 calls and FP_C recalled 2 days ago are hot, FP_B's 2 calls 4 days ago are warm,
  // and the never-recalled fingerprint is cold; hot_share is 2 of 4.
  EXPECT_EQ(m["mh"]["counts"], (Json{{"hot", 2}, {"warm", 1}, {"cold", 1}, {"total", 4}}));
  EXPECT_EQ(m["mh"]["hot"][0]["fp"], FP_A);
  // last is the latest of FP_A's recalls, formatted as month-day hour:minute.
  EXPECT_EQ(m["mh"]["hot"][0]["last"], "02-28 10:02");
  EXPECT_EQ(m["mh"]["hot"][1]["fp"], FP_C);
  EXPECT_EQ(m["mh"]["warm"][0]["fp"], FP_B);
  EXPECT_EQ(m["mh"]["hot_share"], 0.5);

  // Equal hits order by the "%m-%d %H:%M" text, empty first, then first-recall order.
  Json tie = run({recall("2026-03-01T10:00:00+08:00", "d", "a", {FP_B}),
                  recall("2026-03-01T09:00:00+08:00", "d", "a", {FP_A}),
                  Json{{"call", "memory_recall"}, {"retrieved", {FP_C}}, {"hit", true}}});
  std::vector<std::string> order;
  for (const auto& e : tie["mh"]["warm"]) order.push_back(e["fp"]);
  EXPECT_EQ(tie["mh"]["warm"][0]["last"], "");
  // Each has one hit: FP_C has no time so its empty last sorts first, then FP_A's 09:00 before
  // FP_B's 10:00, though FP_B was recalled first.
  EXPECT_EQ(order, (std::vector<std::string>{FP_C, FP_A, FP_B}));
}

TEST(Compute, LatencyPercentilesRoundHalfToEven) {
  struct Case {
    std::vector<double> ms;
    double p50, p95, max;
  };
  // The cases fit an index of p times (n - 1) into the sorted values, rounded half to even: two
  // values give 0.5 for p50, which rounds to 0, so 100.
  const Case cases[] = {
      {{100, 200}, 100, 200, 200},
      {{400, 100, 300, 200}, 300, 400, 400},
      {{7}, 7, 7, 7},
      {{10, 20, 30, 40, 50, 60}, 30, 60, 60},  // 2.5 -> 2, 4.75 -> 5
  };
  for (const auto& c : cases) {
    Rows rows;
    for (double ms : c.ms) {
      Json r = recall("2026-03-10T10:00:00+08:00", "d", "a", {});
      r["latency_ms"] = ms;
      rows.push_back(r);
    }
    rows.push_back(Json{{"call", "memory_recall"}, {"latency_ms", "slow"}});  // not a number
    Json lat = run(rows)["latency"];
    // The text latency is left out, so n counts only the numbers.
    EXPECT_EQ(lat, (Json{{"n", c.ms.size()}, {"p50", c.p50}, {"p95", c.p95}, {"max", c.max}}));
  }
}

TEST(Compute, ImportsAndOddFieldTypes) {
  Json m = run({
      Json{{"call", "memory_import"}, {"imported", 3.9}},
      Json{{"call", "memory_import"}, {"imported", -5}},
      Json{{"call", "memory_import"}, {"imported", "12"}},
      Json{{"call", "memory_import"}, {"imported", 9.0e300}},
      Json{{"call", "memory_recall"}, {"retrieved", "aaaaaaaaaaaa"}, {"hit", "yes"}},
      Json{{"call", "memory_recall"}, {"retrieved", {1, nullptr}}, {"prompt_hash", 12}},
  });
  EXPECT_EQ(m["imported_memories"], INT64_MAX);  // 3 + the clamped huge count
  EXPECT_EQ(m["reuse"]["items"], 2);             // a text is not a list; numbers are malformed
  EXPECT_EQ(m["recall"]["hits"], 0);             // only JSON true is a hit
  EXPECT_EQ(m["rec"]["measurable"], true);       // 12 as text is a question fingerprint
  // Each row counts once under its call name, whatever its other fields hold.
  EXPECT_EQ(m["calls"], (Json{{"memory_import", 4}, {"memory_recall", 2}}));
  // A zero import total leaves imported_memories out entirely.
  EXPECT_FALSE(
      run({Json{{"call", "memory_import"}, {"imported", 0}}}).contains("imported_memories"));
}

TEST(Compute, SampleSetGivesTheDocumentedFigures) {
  Json sample = tavro::demo_data::demo_events(NOW);
  // No window, so all 23 built events count.
  Json m = compute(load_events_from_rows(sample), ComputeOptions{std::nullopt, 1.5, NOW});
  EXPECT_EQ(m["events"], 23);
  EXPECT_EQ(m["calls"], (Json{{"memory_write", 8}, {"memory_recall", 14}, {"memory_import", 1}}));
  EXPECT_EQ(m["devices"], (Json{{tavro::demo_data::DEV1, 13},
                                {tavro::demo_data::DEV2, 6},
                                {tavro::demo_data::DEV3, 4}}));
  EXPECT_EQ(m["agents"], (Json{{"workbuddy", 13}, {"codex", 6}, {"harness", 4}}));
  EXPECT_EQ(m["recall"]["total"], 14);
  EXPECT_EQ(m["recall"]["hits"], 13);
  EXPECT_EQ(m["recall"]["first_total"], 4);
  EXPECT_EQ(m["recall"]["first_hits"], 4);
  EXPECT_EQ(m["reuse"]["items"], 15);
  EXPECT_EQ(m["reuse"]["unique"], 8);
  EXPECT_EQ(m["provenance"]["known"], 15);
  EXPECT_EQ(m["provenance"]["unknown"], 0);
  EXPECT_EQ(m["provenance"]["hits"], (Json{{"local", 8}, {"cross_device", 7}, {"cross_agent", 7}}));
  EXPECT_EQ(m["csr"]["num"], 7);
  EXPECT_EQ(m["csr"]["den"], 15);
  EXPECT_EQ(m["car"]["num"], 7);
  EXPECT_EQ(m["car"]["den"], 15);
  EXPECT_EQ(m["provenance"]["writes_indexed"], 8);
  EXPECT_EQ(m["imported_memories"], 42);
  EXPECT_EQ(m["mh"]["counts"], (Json{{"hot", 8}, {"warm", 0}, {"cold", 0}, {"total", 8}}));
  EXPECT_EQ(m["mh"]["hot"][0]["fp"], tavro::demo_data::fp(tavro::demo_data::MEM("org")));
  EXPECT_EQ(m["mh"]["hot"][0]["hits"], 5);
  EXPECT_EQ(m["rec"]["repeats"], 1);
  // 22.5 equals the 15 reused items times the 1.5 per-event minutes.
  EXPECT_EQ(m["tsr"]["minutes"], 22.5);
  EXPECT_EQ(m["latency"], (Json{{"n", 14}, {"p50", 700.0}, {"p95", 700.0}, {"max", 700.0}}));
  ASSERT_EQ(m["warnings"].size(), 1u);
  EXPECT_EQ(m["warnings"][0].get<std::string>().rfind("1 次召回在 environment 默认", 0), 0u);

  // Built on another day, the set differs only in its times and gives the same metrics.
  const SysTime later = NOW + std::chrono::hours(24 * 40 + 7);
  Json other = tavro::demo_data::demo_events(later);
  for (std::size_t i = 0; i < sample.size(); ++i) {
    Json a = sample[i], b = other[i];
    EXPECT_NE(a["ts"], b["ts"]);
    a.erase("ts"), b.erase("ts");
    EXPECT_EQ(a, b);
  }
  Json m2 = compute(load_events_from_rows(other), ComputeOptions{std::nullopt, 1.5, later});
  // generated_at and each hot entry's last time depend on when the set was built, so they are
  // removed before comparing.
  m.erase("generated_at"), m2.erase("generated_at");
  for (auto* x : {&m, &m2})
    for (auto& e : (*x)["mh"]["hot"]) e.erase("last");
  EXPECT_EQ(m, m2);
}
