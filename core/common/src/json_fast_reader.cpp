// The fast reader behind json::parse: the document parser, then the one walk
// of free-form values building the Value in place. It gives up on whatever
// it cannot vouch for, leaving the decision and the error message to the
// exact reader.

#include <cstring>
#include <optional>

#include "json_readers.h"
#include "kiv/common/json_document.h"

namespace kiv::json {

std::optional<Value> parse_fast(std::string_view text, unsigned max_depth) {
  // The exact reader words what is wrong with an empty text and where a NUL
  // byte lies.
  if (text.empty() || std::memchr(text.data(), '\0', text.size()) != nullptr) return std::nullopt;
  const Document document(text);
  if (!document.root()) return std::nullopt;
  Value value;
  DomWalk walk(max_depth);
  ValueOut out;
  if (!walk.value(*document.root(), out, &value, 1) || !vouched(text, walk.zero_seen())) return std::nullopt;
  return value;
}

}  // namespace kiv::json
