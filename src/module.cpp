// The Python module `quenchlet`: compress(text) and decompress(output_json).
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "api.hpp"

namespace {

struct ModuleState {
  PyObject* panic_type;
};

ModuleState* state_of(PyObject* module) { return static_cast<ModuleState*>(PyModule_GetState(module)); }

// Takes the one string argument, by position or keyword, as its UTF-8 bytes and the object that holds
// them; sets TypeError and returns false otherwise.
bool extract_str_arg(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, const char* fname,
                     const char* pname, std::string_view& out, PyObject*& holder) {
  PyObject* value = nullptr;
  Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  if (nargs > 1 || nargs + nkw > 1) {
    PyErr_Format(PyExc_TypeError, "%s() takes 1 positional argument but %zd were given", fname, nargs + nkw);
    return false;
  }
  if (nargs == 1) {
    value = args[0];
  } else if (nkw == 1) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, 0);
    if (PyUnicode_CompareWithASCIIString(key, pname) != 0) {
      PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", fname, key);
      return false;
    }
    value = args[0];
  }
  if (value == nullptr) {
    PyErr_Format(PyExc_TypeError, "%s() missing 1 required positional argument: '%s'", fname, pname);
    return false;
  }
  if (!PyUnicode_Check(value)) {
    PyErr_Format(PyExc_TypeError, "argument '%s': '%s' object cannot be converted to 'PyString'", pname,
                 Py_TYPE(value)->tp_name);
    return false;
  }
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(value, &size);
  if (data == nullptr) return false;
  out = std::string_view(data, static_cast<size_t>(size));
  holder = value;
  return true;
}

PyObject* raise_message(PyObject* type, const std::string& message);

PyObject* raise_panic(PyObject* module, const char* message) {
  return raise_message(state_of(module)->panic_type, message);
}

template <typename Fn>
PyObject* guarded(PyObject* module, Fn&& fn) {
  try {
    return fn();
  } catch (const std::exception& e) {
    return raise_panic(module, e.what());
  } catch (...) {
    return raise_panic(module, "<non-string panic payload>");
  }
}

// Raises `type` with the whole message: it may hold a NUL or bytes that are not UTF-8 (a document's own
// text quoted in a parse error), which a C-string call would cut or reject.
PyObject* raise_message(PyObject* type, const std::string& message) {
  PyObject* text = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace");
  if (text == nullptr) return nullptr;
  PyErr_SetObject(type, text);
  Py_DECREF(text);
  return nullptr;
}

// Shows each warning of a call as a Python UserWarning; false when the warnings filter turned one into
// an exception, which is then set.
bool warn_all(const std::vector<std::string>& warnings) {
  for (const std::string& text : warnings) {
    if (PyErr_WarnEx(PyExc_UserWarning, text.c_str(), 1) < 0) return false;
  }
  return true;
}

PyObject* to_py(const std::string& s) { return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())); }

// Runs `work` on the argument's UTF-8 bytes with the GIL released, so that other Python threads run
// meanwhile: the work reads and writes only C++ objects. The bytes are read where they lie, not copied:
// a str never changes, and the reference taken on `holder` keeps it, and so its UTF-8 form, alive until
// the GIL is held again. A C++ exception is caught inside and raised as PanicException once the GIL is
// held again; a failed result of kind `value_error_kind` raises ValueError, any other RuntimeError.
template <typename Work>
PyObject* run_released(PyObject* module, std::string_view arg, PyObject* holder, ql::api::ErrorKind value_error_kind,
                       Work&& work) {
  ql::api::CallResult result;
  std::string panic;
  bool panicked = false;
  Py_INCREF(holder);
  Py_BEGIN_ALLOW_THREADS
  try {
    result = work(arg);
  } catch (const std::exception& e) {
    panicked = true;
    try {
      panic = e.what();
    } catch (...) {
    }
  } catch (...) {
    panicked = true;
    panic = "<non-string panic payload>";
  }
  Py_END_ALLOW_THREADS
  Py_DECREF(holder);
  if (panicked) return raise_panic(module, panic.c_str());
  return guarded(module, [&]() -> PyObject* {
    if (!result.ok) {
      return raise_message(result.kind == value_error_kind ? PyExc_ValueError : PyExc_RuntimeError, result.text);
    }
    if (!warn_all(result.warnings)) return nullptr;
    return to_py(result.text);
  });
}

PyObject* py_compress(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::string_view text;
  PyObject* holder = nullptr;
  if (!extract_str_arg(args, nargs, kwnames, "compress", "text", text, holder)) return nullptr;
  return run_released(module, text, holder, ql::api::ErrorKind::Serialize,
                      [](std::string_view bytes) { return ql::api::compress(bytes); });
}

// The test hook: compress(text) with its debug-audit line appended to the file at `audit_path`.
PyObject* py_compress_audited(PyObject* module, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 2 || !PyUnicode_Check(args[0]) || !PyUnicode_Check(args[1])) {
    PyErr_SetString(PyExc_TypeError, "_compress_audited(text, audit_path) takes two strings");
    return nullptr;
  }
  Py_ssize_t text_size = 0, path_size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(args[0], &text_size);
  if (text == nullptr) return nullptr;
  const char* path = PyUnicode_AsUTF8AndSize(args[1], &path_size);
  if (path == nullptr) return nullptr;
  return guarded(module, [&]() -> PyObject* {
    auto result = ql::api::compress_audited(std::string_view(text, static_cast<size_t>(text_size)),
                                            std::string_view(path, static_cast<size_t>(path_size)));
    if (!result.ok) return raise_message(PyExc_RuntimeError, result.text);
    return to_py(result.text);
  });
}

PyObject* py_decompress(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::string_view json;
  PyObject* holder = nullptr;
  if (!extract_str_arg(args, nargs, kwnames, "decompress", "output_json", json, holder)) return nullptr;
  return run_released(module, json, holder, ql::api::ErrorKind::Deserialize,
                      [](std::string_view bytes) { return ql::api::decompress(bytes); });
}

PyMethodDef kMethods[] = {
    {"compress", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(py_compress)),
     METH_FASTCALL | METH_KEYWORDS,
     "compress(text)\n--\n\nPython 绑定 `compress`：以默认配置构建压缩流水线，对输入文本执行 Token "
     "压缩，并将 `CompressionOutput` 序列化为 JSON 字符串返回。\nPython 绑定：用完整插件链压缩文本，返回序列化为 JSON 的 "
     "`CompressionOutput`。"},
    {"decompress", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(py_decompress)),
     METH_FASTCALL | METH_KEYWORDS,
     "decompress(output_json)\n--\n\nPython 绑定 `decompress`：解析 `CompressionOutput` JSON，以重水合流水线还原原始文本并返回。\n"
     "Python 绑定：反序列化 JSON 为 `CompressionOutput`，经还原流水线恢复原始文本。"},
    {"_compress_audited", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(py_compress_audited)),
     METH_FASTCALL, "_compress_audited(text, audit_path)\n--\n\nTest hook: compress(text) with the debug audit written to audit_path."},
    {nullptr, nullptr, 0, nullptr}};

int module_exec(PyObject* module) {
  ModuleState* st = state_of(module);
  st->panic_type = PyErr_NewExceptionWithDoc(
      "quenchlet.PanicException",
      "An internal fault that ended a call; derives from BaseException so that `except Exception` does not hide it.",
      PyExc_BaseException, nullptr);
  if (st->panic_type == nullptr) return -1;
  if (PyModule_AddFunctions(module, kMethods) < 0) return -1;
  Py_INCREF(st->panic_type);
  if (PyModule_AddObject(module, "PanicException", st->panic_type) < 0) {
    Py_DECREF(st->panic_type);
    return -1;
  }
  return 0;
}

int module_traverse(PyObject* module, visitproc visit, void* arg) {
  ModuleState* st = state_of(module);
  Py_VISIT(st->panic_type);
  return 0;
}

int module_clear(PyObject* module) {
  ModuleState* st = state_of(module);
  Py_CLEAR(st->panic_type);
  return 0;
}

void module_free(void* module) { module_clear(static_cast<PyObject*>(module)); }

PyModuleDef_Slot kSlots[] = {{Py_mod_exec, reinterpret_cast<void*>(module_exec)}, {0, nullptr}};

PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT,
    "quenchlet",
    "注册 Python 绑定模块：导出 `compress`/`decompress` 函数。",
    sizeof(ModuleState),
    nullptr,
    kSlots,
    module_traverse,
    module_clear,
    module_free,
};

}  // namespace

PyMODINIT_FUNC PyInit_quenchlet(void) { return PyModuleDef_Init(&kModule); }
