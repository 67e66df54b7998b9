// The logging bridge: the process-wide log sink that hands corvela's records to Python's `logging`.
//
// Target "a::b" goes to logging.getLogger("a.b"); levels map to error 40, warn 30, info 20,
// debug 10. The first record (or enabled() question) of a target fetches its logger and notes the
// most verbose level the logger accepts at that moment, asking isEnabledFor(5, 10, 20, 30, 40) in
// this order; logger and level are kept for the rest of the process. Records more verbose than
// the noted level are dropped without calling Python. Others are checked with isEnabledFor, then
// built with makeRecord(name, level, file, line, message, (), None) and passed to handle().
//
// Ordinary exceptions (instances of Exception) raised by handlers are printed and otherwise
// ignored. KeyboardInterrupt, SystemExit and every other exception that is not an Exception are
// kept for the running call, which stops at its next interrupt check and raises it. An exception
// already pending in the calling code is saved before and restored after. Records come from the
// thread that runs the call (taking the interpreter lock back when the call released it); any
// other thread's records are dropped.
#pragma once

#include "lib/py_ref.hpp"

namespace corvela::py {

// The exception a log handler raised to stop the running call on this thread, or an empty Ref.
Ref take_stop_exception();

// Imports `logging` and installs the bridge as the process-wide sink, once per process (a second
// call keeps the first bridge). Returns false with the ImportError set when `logging` cannot be
// imported.
bool install_log_bridge();

}  // namespace corvela::py
