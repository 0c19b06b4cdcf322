#pragma once
// One events line as a JSON object, and the fields the metrics read taken from a row into the
// compact table. One rule for rows parsed from a file and rows handed over as JSON records.
#include <simdjson.h>

#include <optional>
#include <string>
#include <string_view>

#include "tavro_value/events.hpp"

namespace tavro::value {

class LineParser {
 public:
  // The line as a JSON object, or nothing when it is not one. The element lives until the
  // next call. `line` must be followed by LINE_PADDING readable bytes.
  std::optional<simdjson::dom::element> parse(std::string_view line);

 private:
  simdjson::dom::parser parser_;
  simdjson::padded_string spare_;
};

Json to_json(simdjson::dom::element el);

// Appends the row to the table; `src` is the row's source, unless keep_own_src and the row
// carries its own `_src`.
void add_row(EventTable& t, simdjson::dom::element row, Sym src);
void add_row(EventTable& t, const Json& row, Sym src, bool keep_own_src);

}  // namespace tavro::value
