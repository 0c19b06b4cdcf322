/*
 * Builders for memory_write and memory_recall rows as JSON, with time, device, agent and
 * fingerprint list.
 */
#pragma once
// Small builders for event rows, so each test shows only the fields it is about.
#include <string>
#include <vector>

#include "tavro_value/events.hpp"

namespace tavro::value::test_rows {

// The string must parse; tests pass only fixed ISO timestamps with offsets.
inline SysTime at(const std::string& iso) { return *parse_ts(std::string_view(iso)); }

inline Json write(const std::string& ts, const std::string& dev, const std::string& agent,
                  const std::vector<std::string>& fps) {
  return Json{{"ts", ts},
              {"call", "memory_write"},
              {"device_id", dev},
              {"agent_id", agent},
              {"written", fps}};
}

inline Json recall(const std::string& ts, const std::string& dev, const std::string& agent,
                   const std::vector<std::string>& fps, bool hit = true,
                   const std::string& prompt = "") {
  Json r{{"ts", ts},          {"call", "memory_recall"}, {"device_id", dev},
         {"agent_id", agent}, {"retrieved", fps},        {"hit", hit}};
  // A recall built without a prompt has no prompt_hash field at all, which the timeline shows as
  // "无".
  if (!prompt.empty()) r["prompt_hash"] = prompt;
  return r;
}

}  // namespace tavro::value::test_rows
