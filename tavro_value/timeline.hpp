#pragma once
// The session timeline page: every session with its recalls, and the cross-agent card.
#include <optional>
#include <string>

#include "tavro_value/events.hpp"

namespace tavro::value {

inline const std::string TIMELINE_TITLE = "Tavro 会话记忆时间线";

struct TimelineOptions {
  bool show_preview = true;
  // Metrics for the cross-agent card; default: computed from the same rows without a window.
  std::optional<Json> m;
  std::string title = TIMELINE_TITLE;
  std::optional<SysTime> now;  // stamps the default metrics
};

// Rows ordered by time.
std::string render_timeline_html(const EventTable& rows, const TimelineOptions& options = {});
std::string render_timeline_html(const Rows& rows, const TimelineOptions& options = {});

std::string _render_car_card(const Json& m);

}  // namespace tavro::value
