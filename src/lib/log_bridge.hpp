// The logging bridge: the process-wide log sink that hands corvela's records to Python's `logging`.
//
// Target "a::b" goes to logging.getLogger("a.b"); levels map to error 40, warn 30, info 20,
// debug 10. The first record (or enabled() question) of a target fetches its logger and notes the
// most verbose level the logger accepts at that moment, asking isEnabledFor(5, 10, 20, 30, 40) in
// this order; logger and level are kept for the rest of the process. Records more verbose than
// the noted level are dropped without calling Python. Others are checked with isEnabledFor, then
// built with makeRecord(name, level, file, line, message, (), None) and passed to handle().
//
// Python exceptions raised meanwhile are printed and otherwise ignored; an exception already
// pending in the calling code is saved before and restored after. Records are only produced on a
// thread that holds the interpreter lock; any other thread's records are dropped.
#pragma once

namespace corvela::py {

// Imports `logging` and installs the bridge as the process-wide sink, once per process (a second
// call keeps the first bridge). Returns false with the ImportError set when `logging` cannot be
// imported.
bool install_log_bridge();

}  // namespace corvela::py
