// The extension module `corvela`: PyInit_corvela, the only exported symbol.
//
// Initialisation installs the logging bridge and creates the class; it creates no model, pool or
// cache. The module holds the class and the fatal error class in its state; only the class (and
// the dunders `__all__` and `__version__`) are module attributes.
#include "lib/errors.hpp"
#include "lib/log_bridge.hpp"
#include "lib/py_smoothed_trie.hpp"

#ifndef CORVELA_VERSION
#error "CORVELA_VERSION (the package version, a string literal) is defined by the build"
#endif

namespace corvela::py {
namespace {

ModuleState* state_of(PyObject* module) { return static_cast<ModuleState*>(PyModule_GetState(module)); }

int module_traverse(PyObject* module, visitproc visit, void* arg) {
  ModuleState* st = state_of(module);
  Py_VISIT(st->smoothed_trie_type);
  Py_VISIT(st->fatal_error);
  return 0;
}

int module_clear(PyObject* module) {
  ModuleState* st = state_of(module);
  Py_CLEAR(st->smoothed_trie_type);
  Py_CLEAR(st->fatal_error);
  return 0;
}

void module_free(void* module) { module_clear(static_cast<PyObject*>(module)); }

PyModuleDef g_module = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "corvela",
    .m_doc = "",
    .m_size = sizeof(ModuleState),
    .m_methods = nullptr,
    .m_slots = nullptr,
    .m_traverse = module_traverse,
    .m_clear = module_clear,
    .m_free = module_free,
};

// Appends `name` to the module's __all__, creating the list when absent.
void add_to_all(PyObject* module, const char* name) {
  Ref all = Ref::steal_or_null(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PythonError{};
    PyErr_Clear();
    all = Ref::steal(PyList_New(0));
    check_status(PyModule_AddObjectRef(module, "__all__", all.get()));
  }
  const Ref py_name = Ref::steal(PyUnicode_FromString(name));
  check_status(PyList_Append(all.get(), py_name.get()));
}

PyObject* init_module() {
  Ref module = Ref::steal(PyModule_Create(&g_module));
  ModuleState* st = state_of(module.get());
  st->fatal_error = create_fatal_error_class().release();

  if (!install_log_bridge()) {
    PyObject* cause = PyErr_GetRaisedException();
    PyErr_SetString(st->fatal_error, "Failed to initialize python logging");
    PyObject* exc = PyErr_GetRaisedException();
    PyException_SetCause(exc, cause);  // steals `cause`
    PyErr_SetRaisedException(exc);
    return nullptr;
  }

  Ref type = create_smoothed_trie_type(module.get());
  st->smoothed_trie_type = Py_NewRef(type.get());
  check_status(PyModule_AddObjectRef(module.get(), "PySmoothedTrie", type.get()));
  add_to_all(module.get(), "PySmoothedTrie");
  check_status(PyModule_AddStringConstant(module.get(), "__version__", CORVELA_VERSION));
  return module.release();
}

}  // namespace
}  // namespace corvela::py

PyMODINIT_FUNC PyInit_corvela(void) {
  try {
    return corvela::py::init_module();
  } catch (const corvela::py::PythonError&) {
    return nullptr;
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_ImportError, e.what());
    return nullptr;
  } catch (...) {
    PyErr_SetString(PyExc_ImportError, "corvela: unknown error during module initialisation");
    return nullptr;
  }
}
