// ReleasedGil: the calling thread's saved thread state, kept per thread.
#include "lib/gil.hpp"

namespace corvela::py {
namespace {

thread_local PyThreadState* t_saved = nullptr;

}  // namespace

ReleasedGil::ReleasedGil() : outer_(t_saved) { t_saved = PyEval_SaveThread(); }

ReleasedGil::~ReleasedGil() {
  PyEval_RestoreThread(t_saved);
  t_saved = outer_;
}

bool ReleasedGil::released_here() { return t_saved != nullptr && !PyGILState_Check(); }

void ReleasedGil::take() { PyEval_RestoreThread(t_saved); }

void ReleasedGil::give() { t_saved = PyEval_SaveThread(); }

}  // namespace corvela::py
