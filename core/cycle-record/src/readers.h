#pragma once
// The readers of cycle-record JSON behind parse_cycle_record and
// encode_cycle_text, kept apart so that tests and fuzzing can hold them to
// each other. The fast ones only ever accept; the exact one decides every
// other text and words its error.

#include <optional>
#include <string_view>

#include "kiv/common/error.h"
#include "kiv/cycle_record/cycle_record.h"

namespace kiv::cycle_record {

// The exact reader (the event-driven reader's events through the schema):
// every text, with the exact error for a refused one.
Result<CycleRecordData> read_exact(std::string_view text);

// The exact reader for the text json.dumps made of a record dict: NaN and
// the infinities read as floats, and a refusal is named by where it lies in
// the record ("guard_results[0].cycle_id: missing field") instead of in the
// text, which the caller never saw.
Result<CycleRecordData> read_exact_by_path(std::string_view text);

// The fast reader (the parsed document through the record walk): the record
// when the text is a valid record, nothing when it is not or when it cannot
// tell. Whatever it accepts, read_exact accepts with the same record.
std::optional<CycleRecordData> read_fast(std::string_view text);

// The fast path of encode_cycle_text: one parse, one walk, the encoding
// written straight from the parsed document; nothing when the fast reader
// cannot tell, for the exact reader to decide. Whatever it gives,
// encode_cycle(read_exact(text)) gives too.
std::optional<EncodedCycle> encode_fast(std::string_view text);

}  // namespace kiv::cycle_record
