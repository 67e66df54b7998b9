// The log sink that forwards records to Python's `logging`.
#include "lib/log_bridge.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/gil.hpp"
#include "lib/py_ref.hpp"
#include "util/interrupt.hpp"
#include "util/log.hpp"

namespace corvela::py {
namespace {

int python_level(log::Level level) {
  switch (level) {
    case log::Level::error: return 40;
    case log::Level::warn: return 30;
    case log::Level::info: return 20;
    case log::Level::debug: return 10;
  }
  return 10;
}

// Levels asked of a new target's logger, most verbose first. 5 lies below debug, the most
// verbose level corvela produces, so a logger at 5 keeps every record.
constexpr int kProbeLevels[] = {5, 10, 20, 30, 40};
constexpr int kNothingAccepted = 41;

// The first exception a handler raised on this thread that must stop the running call.
thread_local PyObject* t_stop_exception = nullptr;

// Clears the pending Python exception, if any. An ordinary one is printed the way the interpreter
// shows an uncaught one (traceback to sys.stderr); one that is not an Exception (KeyboardInterrupt,
// SystemExit) is kept to stop the running call.
void print_pending_exception() {
  PyObject* exc = PyErr_GetRaisedException();
  if (!exc) return;
  if (!PyErr_GivenExceptionMatches(exc, PyExc_Exception)) {
    interrupt::request_stop();
    if (!t_stop_exception) {
      t_stop_exception = exc;
      return;
    }
  } else {
    PyErr_DisplayException(exc);
  }
  Py_DECREF(exc);
}

// Saves the caller's pending exception for the lifetime of the guard and puts it back afterwards,
// so a record logged while an error is being raised cannot clobber it.
class PendingExceptionGuard {
 public:
  PendingExceptionGuard() : saved_(PyErr_GetRaisedException()) {}
  ~PendingExceptionGuard() {
    print_pending_exception();
    if (saved_) PyErr_SetRaisedException(saved_);  // steals
  }
  PendingExceptionGuard(const PendingExceptionGuard&) = delete;
  PendingExceptionGuard& operator=(const PendingExceptionGuard&) = delete;

 private:
  PyObject* saved_;
};

class PythonLogSink final : public log::Sink {
 public:
  // Takes over a reference to logging.getLogger. Loggers are never released: they live as long as
  // the process (the sink may outlive the interpreter, which must then not be called).
  explicit PythonLogSink(Ref get_logger) : get_logger_(std::move(get_logger)) {}
  ~PythonLogSink() override { static_cast<void>(get_logger_.release()); }

  bool enabled(log::Level level, std::string_view target) override {
    if (ReleasedGil::released_here()) return ReleasedGil::reacquire([&] { return enabled(level, target); });
    if (!PyGILState_Check()) return false;
    PendingExceptionGuard guard;
    const Target* t = target_for(target);
    return t && python_level(level) >= t->noted_level;
  }

  void write(const log::Record& r) override {
    if (ReleasedGil::released_here()) return ReleasedGil::reacquire([&] { write(r); });
    if (!PyGILState_Check()) return;
    PendingExceptionGuard guard;
    const Target* t = target_for(r.target);
    const int level = python_level(r.level);
    if (!t || level < t->noted_level) return;
    // Targets are never removed and their references never dropped, so `t` stays valid while
    // Python code runs.
    emit(*t, level, r);
  }

 private:
  struct Target {
    std::string name;   // "corvela::trie"
    PyObject* py_name;  // "corvela.trie"; strong reference, kept for the process
    PyObject* logger;   // strong reference, kept for the process
    int noted_level;    // most verbose accepted level at the first record, or kNothingAccepted
  };

  // The target's entry, probing its logger on first use; nullptr when the logger cannot be had
  // (the Python error stays pending for the guard to print). Python code runs during the probe
  // and may log itself, so the list is searched again before inserting.
  const Target* target_for(std::string_view target) {
    if (const Target* t = find(target)) return t;
    std::string name;  // "a::b" -> "a.b"
    for (std::size_t i = 0; i < target.size(); ++i) {
      if (target.compare(i, 2, "::") == 0) {
        name += '.';
        ++i;
      } else {
        name += target[i];
      }
    }
    Ref py_name = Ref::steal_or_null(PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size())));
    if (!py_name) return nullptr;
    Ref logger = Ref::steal_or_null(PyObject_CallOneArg(get_logger_.get(), py_name.get()));
    if (!logger) return nullptr;
    int noted = kNothingAccepted;
    for (const int level : kProbeLevels) {
      const int accepted = is_enabled_for(logger.get(), level);
      if (accepted < 0) print_pending_exception();
      if (accepted > 0) {
        noted = level;
        break;
      }
    }
    if (const Target* t = find(target)) return t;
    targets_.push_back(
        std::make_unique<Target>(Target{std::string(target), py_name.release(), logger.release(), noted}));
    return targets_.back().get();
  }

  const Target* find(std::string_view target) const {
    for (const auto& t : targets_) {
      if (t->name == target) return t.get();
    }
    return nullptr;
  }

  // 1 / 0 for logger.isEnabledFor(level), -1 with an error pending.
  static int is_enabled_for(PyObject* logger, int level) {
    const Ref py_level = Ref::steal_or_null(PyLong_FromLong(level));
    if (!py_level) return -1;
    static PyObject* method = PyUnicode_InternFromString("isEnabledFor");
    if (!method) return -1;
    PyObject* args[] = {logger, py_level.get()};
    const Ref result =
        Ref::steal_or_null(PyObject_VectorcallMethod(method, args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    if (!result) return -1;
    return PyObject_IsTrue(result.get());
  }

  // isEnabledFor(level), then makeRecord(name, level, file, line, message, (), None) and handle().
  // Stops at the first Python error, which the caller's guard prints.
  static void emit(const Target& t, int level, const log::Record& r) {
    if (is_enabled_for(t.logger, level) <= 0) return;
    static PyObject* make_record = PyUnicode_InternFromString("makeRecord");
    static PyObject* handle = PyUnicode_InternFromString("handle");
    if (!make_record || !handle) return;
    const Ref py_level = Ref::steal_or_null(PyLong_FromLong(level));
    if (!py_level) return;
    const Ref file = r.file ? Ref::steal_or_null(PyUnicode_DecodeFSDefault(r.file)) : Ref::borrow(Py_None);
    if (!file) return;
    const Ref line = Ref::steal_or_null(PyLong_FromUnsignedLong(r.line));
    if (!line) return;
    const Ref message = Ref::steal_or_null(
        PyUnicode_DecodeUTF8(r.message.data(), static_cast<Py_ssize_t>(r.message.size()), "replace"));
    if (!message) return;
    const Ref no_args = Ref::steal_or_null(PyTuple_New(0));
    if (!no_args) return;
    PyObject* make_args[] = {t.logger,   t.py_name,     py_level.get(), file.get(),
                             line.get(), message.get(), no_args.get(),  Py_None};
    const Ref record = Ref::steal_or_null(
        PyObject_VectorcallMethod(make_record, make_args, 8 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    if (!record) return;
    PyObject* handle_args[] = {t.logger, record.get()};
    const Ref handled =
        Ref::steal_or_null(PyObject_VectorcallMethod(handle, handle_args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    static_cast<void>(handled);
  }

  Ref get_logger_;
  // unique_ptr keeps each Target at a fixed address while the list grows.
  std::vector<std::unique_ptr<Target>> targets_;
};

bool g_installed = false;

}  // namespace

bool install_log_bridge() {
  if (g_installed) return true;
  const Ref logging = Ref::steal_or_null(PyImport_ImportModule("logging"));
  if (!logging) return false;
  Ref get_logger = Ref::steal_or_null(PyObject_GetAttrString(logging.get(), "getLogger"));
  if (!get_logger) return false;
  log::set_sink(std::make_shared<PythonLogSink>(std::move(get_logger)));
  g_installed = true;
  return true;
}

Ref take_stop_exception() {
  PyObject* exc = t_stop_exception;
  t_stop_exception = nullptr;
  return Ref::steal_or_null(exc);
}

}  // namespace corvela::py
