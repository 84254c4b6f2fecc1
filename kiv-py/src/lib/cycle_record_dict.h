#pragma once
// A cycle record given as Python values (a dict, or a list in the array
// form), encoded for the recorder with the result of encoding json.dumps of
// it, without making the text when the record holds only what the walk of
// Python values takes.

#include <optional>

#include "kiv/cycle_record/cycle_record.h"
#include "limited_api.h"

namespace kiv::py {

// The encoded record: written straight from the Python values by the record
// walk (the schema's one walk, with the values read as the exact reader reads
// json.dumps's text of them); anything the walk declines takes the road of
// json.dumps and the exact reader, errors and all. Byte-string fields take
// bytes as well, as the list of their ints (json.dumps would refuse them).
// Nothing, with a Python error set, on failure: json.dumps's own exception
// unchanged, or ValueError "Failed to parse CycleRecord dict: " with the
// reader's message.
std::optional<cycle_record::EncodedCycle> encode_cycle_dict(PyObject* record);

}  // namespace kiv::py
