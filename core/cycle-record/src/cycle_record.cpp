// The door's readers: each text goes first to the fast path, which takes
// the usual, valid record in one parse; what it declines goes to the exact
// reader, which decides and gives the exact error.

#include <string_view>
#include <utility>

#include "kiv/cycle_record/cycle_record.h"
#include "readers.h"

#ifndef KIV_FAST_JSON_READERS
#error "KIV_FAST_JSON_READERS is set by the build (0 or 1)"
#endif

namespace kiv::cycle_record {

Result<CycleRecordData> parse_cycle_record(std::string_view text) {
  // The fast reader takes the usual, valid record; anything else is read by
  // the exact reader, which gives the exact error.
#if KIV_FAST_JSON_READERS
  if (auto record = read_fast(text)) return std::move(*record);
#endif
  return read_exact(text);
}

Result<EncodedCycle> encode_cycle_text(std::string_view text) {
  // The text is parsed once for the fast path, whichever way it encodes;
  // what it declines is read again only by the exact reader.
#if KIV_FAST_JSON_READERS
  if (auto cycle = encode_fast(text)) return std::move(*cycle);
#endif
  auto record = read_exact(text);
  if (!record) return std::unexpected(std::move(record.error()));
  return encode_cycle(*record);
}

Result<EncodedCycle> encode_dumped_record(std::string_view text) {
  auto record = read_exact_by_path(text);
  if (!record) return std::unexpected(std::move(record.error()));
  return encode_cycle(*record);
}

}  // namespace kiv::cycle_record
