#pragma once
// The topic messages of a record dict, written by the serializer's topic
// writer straight from the Python values, without a json::Value in between,
// when the record holds only what the walk of Python values takes.

#include "kiv/common/error.h"
#include "kiv/serializer_bus/topic_writer.h"
#include "limited_api.h"

namespace kiv::py {

// What writing a record's topics directly came to.
enum class DirectWrite {
  kWritten,   // `out` holds the messages
  kFailed,    // the record fails as the core serializer fails it: `error` says how
  kDeclined,  // the record holds a value that only the json.dumps road reads
  kPyError,   // a Python error is set (the keys could not be made)
};

// The messages that the core serializer writes for json::parse(json.dumps(record)),
// with the same error for a record that fails, when the walk of Python
// values (python_values.h) takes the whole record, nested at most max_depth
// levels (the record being level 1); otherwise kDeclined, with no Python
// error set, and the record must take the json.dumps road. No Python code
// runs meanwhile.
DirectWrite write_record_topics(PyObject* record, unsigned max_depth, serializer_bus::TopicTexts& out,
                                Error& error);

}  // namespace kiv::py
