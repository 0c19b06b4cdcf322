/*
 * Writes synthetic telemetry as JSON lines, one object per row, to a file, and returns its path,
 * row count, byte size and final time stamp. Both generators draw every random choice from one
 * mt19937_64 seeded by the caller, so the same seed and row count give the same sequence of
 * choices. Each keeps a clock that only moves forward, grouped into sessions with pauses between
 * them, and chooses each row's call kind by percentage. generate_events recalls from a fixed pool
 * of memories. generate_long_tail_events creates memories as it goes and moves them from written
 * to recalled, adds a small evergreen set, and mixes time stamp forms and malformed fields into
 * the rows.
 */
#pragma once
// Writes a realistic events file for the value pipeline benchmark: the field layout of the
// runtime telemetry, a pool of memories recalled over and over, several devices and agents,
// sessions separated by long pauses, Chinese snippets, and a few damaged lines.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "platform/hash.hpp"
#include "platform/json.hpp"
#include "platform/time.hpp"

namespace tavro::bench {

// rows is the number of rows requested, damaged lines included. bytes counts every byte written,
// newlines included.
struct GeneratedFile {
  std::filesystem::path path;
  std::size_t rows = 0;
  std::size_t bytes = 0;
  platform::SysTime last;  // time of the last row
};

inline GeneratedFile generate_events(const std::filesystem::path& path, std::size_t rows,
                                     std::uint64_t seed = 42) {
  using platform::Json;
  std::mt19937_64 rng(seed);
  // Returns rng() % n, a value in [0, n). n must not be zero.
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };

  const std::vector<std::string> words = {
      "团队 Key", "部署脚本",       "数据库迁移", "向量检索", "发布流程", "闸门检查", "权限策略",
      "缓存失效", "日志采样",       "接口限流",   "配置中心", "回滚步骤", "监控告警", "依赖升级",
      "org 隔离", "embedding 端口", "CI 缓存",    "测试夹具", "价格表",   "上线窗口"};
  const std::vector<std::string> tails = {
      "必须先跑一遍本地闸门，否则会假红", "只在 .tmp 下保存，不入仓",
      "按 region 分开，上限 1000 条",     "用项目自己的 .venv，别用系统 Python",
      "每周一上午冻结，周三解冻",         "改动要双人复核",
      "超时设 12 秒，失败重试两次",       "输入 0.005/1k tok、输出 0.018/1k tok"};
  struct Memory {
    std::string fp, preview;
  };
  // Each text ends with its own index, so all 20000 texts differ even when the word and tail
  // repeat. Their fingerprints differ as far as fingerprint12 separates the texts.
  std::vector<Memory> pool(20000);
  for (std::size_t i = 0; i < pool.size(); ++i) {
    std::string text = words[pick(words.size())] + "：" + tails[pick(tails.size())] + "（第 " +
                       std::to_string(i) + " 条）";
    pool[i] = {platform::fingerprint12(text), text};
  }
  const std::vector<std::string> devices = {"dev-a1b2c3d4e5f60011", "dev-a1b2c3d4e5f60022",
                                            "dev-a1b2c3d4e5f60033", "dev-0f1e2d3c4b5a6978",
                                            "dev-99aa88bb77cc66dd"};
  const std::vector<std::string> agents = {"workbuddy", "codex", "harness"};

  // "wb" truncates an existing file, so a rerun replaces the file instead of appending to it.
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) throw std::runtime_error("cannot write " + path.string());
  GeneratedFile out{path, rows, 0, {}};
  // The clock only moves forward, so rows come out in time order.
  auto t = platform::SysTime{std::chrono::seconds(1767225600)};  // 2026-01-01T00:00:00Z
  std::size_t written_so_far = 0, session_left = 0;
  std::string dev, agent, line;
  for (std::size_t i = 0; i < rows; ++i) {
    // A session lasts 10 to 69 rows and begins after a pause of 45 to 644 minutes. Device and
    // agent stay fixed for the whole session.
    if (session_left == 0) {  // a new session on some machine, after a long pause
      session_left = 10 + pick(60);
      t += std::chrono::minutes(45 + pick(600));
      dev = devices[pick(devices.size())];
      agent = agents[pick(agents.size())];
    }
    --session_left;
    // Rows inside a session are 5 to 94 seconds apart.
    t += std::chrono::seconds(5 + pick(90));
    Json r = Json::object();
    r["ts"] = platform::format_utc8(t, "%Y-%m-%dT%H:%M:%S%z");
    // pick(100) splits the calls: 0–34 write (35%), 35–92 recall (58%), 93–94 import (2%), 95–99
    // search (5%). A search row carries only the common fields.
    unsigned kind = static_cast<unsigned>(pick(100));
    const char* call = kind < 35   ? "memory_write"
                       : kind < 93 ? "memory_recall"
                       : kind < 95 ? "memory_import"
                                   : "memory_search";
    r["call"] = call;
    r["agent_id"] = agent;
    r["device_id"] = dev;
    r["ok"] = true;
    r["latency_ms"] = 200 + static_cast<int>(pick(1800));
    if (kind < 35) {
      // Writes walk the pool in order and wrap after 20000 writes. written_so_far counts them, and
      // recalls use it as well.
      const Memory& m = pool[written_so_far++ % pool.size()];
      r["written"] = Json::array({m.fp});
      r["hit"] = true;
      r["written_ids"] = Json::array({"mem_" + m.fp});
      r["n_written"] = 1;
      r["written_previews"] = Json::array({m.preview});
    } else if (kind < 93) {
      // One recall in ten is empty; the others list 1 to 3 memories.
      std::size_t n = pick(10) == 0 ? 0 : 1 + pick(3);
      Json fps = Json::array(), previews = Json::array();
      // Mostly memories written recently; some never seen in this file.
      std::size_t span = std::max<std::size_t>(1, std::min(written_so_far, pool.size()));
      for (std::size_t k = 0; k < n; ++k) {
        const Memory& m = pool[pick(span) % pool.size()];
        // About one fingerprint in 20 is replaced by the fingerprint of a random number, so it
        // matches no written memory. Its preview still comes from the pool.
        fps.push_back(pick(20) == 0 ? platform::fingerprint12(std::to_string(rng())) : m.fp);
        previews.push_back(m.preview);
      }
      r["prompt_hash"] = platform::fingerprint12("q" + std::to_string(pick(200000)));
      r["retrieved"] = fps;
      r["hit"] = n > 0;
      // An empty recall gets environment "global" and a note; a recall with results gets a null
      // environment.
      r["environment"] = n == 0 ? Json("global") : Json(nullptr);
      if (n == 0) r["note"] = "empty_recall_environment_default";
      r["n_retrieved"] = n;
      r["retrieved_previews"] = previews;
    } else if (kind < 95) {
      r["hit"] = true;
      r["imported"] = 10 + static_cast<int>(pick(100));
    }
    line = platform::dump_line(r);
    // About one line in 5000 keeps only its first half of bytes, which may split a multi-byte
    // UTF-8 character. The newline is still added, so the next line is whole.
    if (pick(5000) == 0) line.resize(line.size() / 2);  // a line cut short by a crash
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), f);
    out.bytes += line.size();
  }
  std::fclose(f);
  // last is the clock after the final row, whether or not that row was damaged.
  out.last = t;
  return out;
}

// A heavy user's history: about 300 sessions over 14 days on 9 device/agent pairs, a long tail
// of distinct memories (most recalled once or twice, a few evergreen ones recalled often) in
// recall lists of 1 to 8 entries, timestamps in the mixed forms the loader accepts, and damaged
// rows: no timestamp, an unreadable one, malformed fingerprints, lines cut short.
inline GeneratedFile generate_long_tail_events(const std::filesystem::path& path, std::size_t rows,
                                               std::uint64_t seed = 7) {
  using platform::Json;
  using namespace std::chrono;
  std::mt19937_64 rng(seed);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  // chance(k) is true when pick(k) is 0, about once in k calls.
  auto chance = [&](std::size_t one_in) { return pick(one_in) == 0; };

  const std::vector<std::string> topics = {
      "部署脚本", "数据库迁移", "向量检索", "发布流程", "权限策略", "缓存失效", "接口限流",
      "配置中心", "回滚步骤",   "监控告警", "依赖升级", "测试夹具", "价格表",   "上线窗口",
      "CI 缓存",  "org 隔离",   "日志采样", "灰度比例", "密钥轮换", "客户工单", "周报模板",
      "代码评审", "分支策略",   "容量规划", "故障复盘", "值班表",   "SLA 口径", "埋点规范"};
  const std::vector<std::string> facts = {
      "先在预发环境验证再推生产",     "只在 .tmp 下保存，不入仓",
      "按 region 分开，上限 1000 条", "用项目自己的 .venv，别用系统 Python",
      "每周一上午冻结，周三解冻",     "改动要双人复核",
      "超时设 12 秒，失败重试两次",   "输入 0.005/1k tok、输出 0.018/1k tok",
      "负责人是平台组，找值班同学",   "旧接口 6 月下线，新调用走 v2",
      "表名统一小写加下划线",         "告警阈值 P95 超过 800 ms 持续 5 分钟"};
  // A running counter put into each text, so every new memory's text is distinct.
  std::size_t next_memory = 0;
  struct Memory {
    std::string fp, preview;
  };
  auto new_memory = [&] {
    std::string text = topics[pick(topics.size())] + "：" + facts[pick(facts.size())] + "（#" +
                       std::to_string(next_memory++) + "）";
    return Memory{platform::fingerprint12(text), text};
  };
  // The 120 evergreen memories are created first. They are never put in written, so they appear
  // only through recalls.
  std::vector<Memory> evergreen(120);
  for (auto& m : evergreen) m = new_memory();
  std::vector<Memory> written;   // written in this file, not yet recalled
  std::vector<Memory> recalled;  // recalled at least once, from the tail

  struct Pair {
    std::string device, agent;
  };
  const std::vector<std::string> devices = {"dev-7a01c3d4e5f60011", "dev-7a01c3d4e5f60022",
                                            "dev-2b5e8d3c4b5a6978", "dev-99aa88bb77cc66dd"};
  // Nine fixed device and agent pairs; each session uses one of them.
  const std::vector<Pair> pairs = {
      {devices[0], "workbuddy"}, {devices[0], "codex"},     {devices[0], "harness"},
      {devices[1], "workbuddy"}, {devices[1], "codex"},     {devices[2], "codex"},
      {devices[2], "harness"},   {devices[3], "workbuddy"}, {devices[3], "harness"}};

  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) throw std::runtime_error("cannot write " + path.string());
  GeneratedFile out{path, rows, 0, {}};
  // 14 days from 2026-03-01 00:00 UTC+8: sessions of about 30 minutes, pauses of 31 to 50.
  auto t = platform::SysTime{seconds(1772294400)};
  // Sessions scale with size: 300 per 200000 rows, at least one. For 200000 rows that gives 300
  // sessions of 666 rows each on average.
  const std::size_t sessions = std::max<std::size_t>(1, rows * 300 / 200000);
  const std::size_t per_session = std::max<std::size_t>(1, rows / sessions);
  // The upper bound for the gap between rows, chosen so that per_session average gaps of step_ms/2
  // add up to about 1800 s. For 666 rows: 3600000/666 = 5405 ms, an average gap of about 2.7 s,
  // about 30 minutes per session. The floor is 200 ms.
  const std::size_t step_ms = std::max<std::size_t>(200, 2 * 1800 * 1000 / per_session);
  std::size_t session_left = 0;
  const Pair* pair = &pairs[0];
  std::string line;
  // Six draws in ten give an evergreen memory; half of those come from the first 12, which are
  // recalled most. Otherwise, one time in three and only if recalled is non-empty, a memory is
  // recalled again. The rest take one of the 64 most recent written memories, three times in four
  // when written is non-empty, or else a new memory never written in this file. Either of those
  // two is appended to recalled.
  auto pick_memory = [&]() -> Memory {
    if (pick(10) < 6) {  // evergreen: a few of them most of the time
      std::size_t k = pick(evergreen.size());
      return evergreen[chance(2) ? k % 12 : k];
    }
    if (!recalled.empty() && chance(3)) return recalled[pick(recalled.size())];
    Memory m;
    if (!written.empty() && !chance(4)) {
      // k is one of the last min(size, 64) entries. Moving the last element into slot k removes
      // the chosen one in constant time, so each written memory leaves written at most once.
      std::size_t k = written.size() - 1 - pick(std::min<std::size_t>(written.size(), 64));
      m = written[k];
      written[k] = written.back();
      written.pop_back();
    } else {
      m = new_memory();  // written elsewhere or imported: never seen in this file
    }
    recalled.push_back(m);
    return m;
  };
  for (std::size_t i = 0; i < rows; ++i) {
    if (session_left == 0) {
      // A session's length ranges from per_session/2 to per_session/2 + per_session rows,
      // averaging per_session.
      session_left = per_session / 2 + pick(per_session + 1);
      // Pauses between sessions are 31 to 50 minutes.
      t += minutes(31 + pick(20));
      pair = &pairs[pick(pairs.size())];
    }
    --session_left;
    // Gaps inside a session are 1 to step_ms milliseconds.
    t += milliseconds(1 + pick(step_ms));
    Json r = Json::object();
    // 1% of rows have no ts, 1% an unreadable text, and the rest one of three forms chosen evenly.
    // The forms are a Z-suffixed stamp formatted from t minus eight hours, a stamp with a numeric
    // offset, and one with no zone.
    switch (pick(100)) {  // the forms the runtime has written over its versions
      case 0:
        break;  // no timestamp
      case 1:
        r["ts"] = "昨天下午";
        break;
      default: {
        unsigned form = static_cast<unsigned>(pick(3));
        if (form == 0)
          r["ts"] = platform::format_utc8(t - hours(8), "%Y-%m-%dT%H:%M:%SZ");
        else if (form == 1)
          r["ts"] = platform::format_utc8(t, "%Y-%m-%dT%H:%M:%S%z");
        else
          r["ts"] = platform::format_utc8(t, "%Y-%m-%d %H:%M:%S");
      }
    }
    // The split is 30% write, 58% recall, 2% import and 10% search; a search row carries only the
    // common fields.
    unsigned kind = static_cast<unsigned>(pick(100));
    r["call"] = kind < 30   ? "memory_write"
                : kind < 88 ? "memory_recall"
                : kind < 90 ? "memory_import"
                            : "memory_search";
    r["agent_id"] = pair->agent;
    r["device_id"] = pair->device;
    r["ok"] = true;
    r["latency_ms"] = 80 + static_cast<int>(pick(1500));
    if (kind < 30) {
      Memory m = new_memory();
      written.push_back(m);
      // One written fingerprint in 300 gets a "MEM-" prefix, which is a malformed fingerprint. The
      // id and preview keep the plain fingerprint.
      r["written"] = Json::array({chance(300) ? std::string("MEM-") + m.fp : m.fp});
      r["hit"] = true;
      r["written_ids"] = Json::array({"mem_" + m.fp});
      r["n_written"] = 1;
      r["written_previews"] = Json::array({m.preview});
    } else if (kind < 88) {
      // Lists of 1 to 8, short ones the most common.
      std::size_t n = chance(12) ? 0 : 1 + std::min(pick(4), pick(8)) + (chance(6) ? pick(5) : 0);
      n = std::min<std::size_t>(n, 8);
      Json fps = Json::array(), previews = Json::array();
      for (std::size_t k = 0; k < n; ++k) {
        Memory m = pick_memory();
        // One fingerprint in 400 is cut to 10 characters, a malformed fingerprint.
        fps.push_back(chance(400) ? m.fp.substr(0, 10) : m.fp);
        previews.push_back(m.preview);
      }
      // Prompts come from 60000 distinct query strings, so some prompt hashes repeat across rows.
      r["prompt_hash"] = platform::fingerprint12("q" + std::to_string(pick(60000)));
      r["retrieved"] = fps;
      r["hit"] = n > 0;
      r["environment"] = n == 0 ? Json("global") : Json(nullptr);
      if (n == 0) r["note"] = "empty_recall_environment_default";
      r["n_retrieved"] = n;
      r["retrieved_previews"] = previews;
    } else if (kind < 90) {
      r["hit"] = true;
      r["imported"] = 5 + static_cast<int>(pick(60));
    }
    line = platform::dump_line(r);
    // About one line in 4000 is cut to half its bytes, as in generate_events.
    if (chance(4000)) line.resize(line.size() / 2);  // a line cut short by a crash
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), f);
    out.bytes += line.size();
  }
  std::fclose(f);
  out.last = t;
  return out;
}

}  // namespace tavro::bench
