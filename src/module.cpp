// The Python module `quenchlet`: compress(text) and decompress(output_json).
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api.hpp"
#include "core/utils/utf8_ranges.hpp"

namespace {

struct ModuleState {
  PyObject* panic_type;
};

ModuleState* state_of(PyObject* module) { return static_cast<ModuleState*>(PyModule_GetState(module)); }

// A text of at least this many characters that is not ASCII is converted between str and UTF-8 with the GIL
// released, so that other Python threads run meanwhile, and an argument keeps no UTF-8 copy of itself after
// the call; a shorter one costs less than giving up the GIL and taking it back.
constexpr Py_ssize_t kReleasedConversionChars = Py_ssize_t{1} << 18;

// The argument of a call: its UTF-8 bytes where the str holds them, or, for a long text that is not
// ASCII, the str's own characters, encoded once the GIL is released.
struct TextArg {
  PyObject* holder = nullptr;
  std::string_view bytes;
  int kind = 0;  // PyUnicode_*_KIND of `chars` while the text is still to encode, else 0
  const void* chars = nullptr;
  Py_ssize_t length = 0;
};

// Writes the UTF-8 form of `length` characters at `chars` to `out`, which has room for the longest one;
// returns its size, or nothing when a character is a lone surrogate, which UTF-8 cannot hold.
template <typename Char>
std::optional<size_t> encode_utf8(const Char* chars, Py_ssize_t length, unsigned char* out) {
  unsigned char* at = out;
  for (Py_ssize_t i = 0; i < length; ++i) {
    const uint32_t c = chars[i];
    if (c < 0x80) {
      *at++ = static_cast<unsigned char>(c);
    } else if (c < 0x800) {
      at[0] = static_cast<unsigned char>(0xC0 | (c >> 6));
      at[1] = static_cast<unsigned char>(0x80 | (c & 0x3F));
      at += 2;
    } else if (c < 0x10000) {
      if (c - 0xD800 < 0x800) return std::nullopt;
      at[0] = static_cast<unsigned char>(0xE0 | (c >> 12));
      at[1] = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
      at[2] = static_cast<unsigned char>(0x80 | (c & 0x3F));
      at += 3;
    } else {
      at[0] = static_cast<unsigned char>(0xF0 | (c >> 18));
      at[1] = static_cast<unsigned char>(0x80 | ((c >> 12) & 0x3F));
      at[2] = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
      at[3] = static_cast<unsigned char>(0x80 | (c & 0x3F));
      at += 4;
    }
  }
  return static_cast<size_t>(at - out);
}

// The argument's characters as UTF-8 in `out`, of `utf8_room(arg)` bytes. Needs no GIL: a str never changes.
std::optional<size_t> encode_text(const TextArg& arg, unsigned char* out) {
  switch (arg.kind) {
    case PyUnicode_1BYTE_KIND:
      return encode_utf8(static_cast<const Py_UCS1*>(arg.chars), arg.length, out);
    case PyUnicode_2BYTE_KIND:
      return encode_utf8(static_cast<const Py_UCS2*>(arg.chars), arg.length, out);
    default:
      return encode_utf8(static_cast<const Py_UCS4*>(arg.chars), arg.length, out);
  }
}

// The longest UTF-8 form the argument's characters can have: two bytes for a character below 256, three
// below 65536, four above.
size_t utf8_room(const TextArg& arg) {
  const size_t widest = arg.kind == PyUnicode_1BYTE_KIND ? 2 : arg.kind == PyUnicode_2BYTE_KIND ? 3 : 4;
  return static_cast<size_t>(arg.length) * widest;
}

// Takes the one string argument, by position or keyword, as its UTF-8 bytes and the object that holds
// them; sets TypeError and returns false otherwise.
bool extract_str_arg(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, const char* fname,
                     const char* pname, TextArg& out) {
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
#if PY_VERSION_HEX < 0x030C0000
  if (PyUnicode_READY(value) < 0) return false;
#endif
  out.holder = value;
  if (!PyUnicode_IS_ASCII(value) && PyUnicode_GET_LENGTH(value) >= kReleasedConversionChars) {
    out.kind = PyUnicode_KIND(value);
    out.chars = PyUnicode_DATA(value);
    out.length = PyUnicode_GET_LENGTH(value);
    return true;
  }
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(value, &size);
  if (data == nullptr) return false;
  out.bytes = std::string_view(data, static_cast<size_t>(size));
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

// The str of a call's UTF-8 result, by Python's own decoder, which raises for bytes that are not UTF-8.
PyObject* to_py(std::string_view s) { return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())); }

// Runs `work` on the argument's UTF-8 bytes with the GIL released, so that other Python threads run
// meanwhile: the work reads and writes only C++ objects. The bytes are read where they lie, not copied:
// a str never changes, and the reference taken on its holder keeps it, and so its UTF-8 form, alive until
// the GIL is held again; a long text that is not ASCII is encoded first, on this side of the GIL too.
// A C++ exception is caught inside and raised as PanicException once the GIL is held again; a failed
// result of kind `value_error_kind` raises ValueError, any other RuntimeError.
//
// `work` is also given room for a compress document: a long ASCII one is written straight into the str
// returned, made with the GIL taken back for that moment, so that no other buffer of its size is held and
// none of its bytes is copied or read again here. A long one past ASCII is written into a plain buffer
// (not zero-filled first, as a string's room is), from which the str is made as any long result is: its
// characters counted and then widened into it in ranges on the pool, the GIL taken back only to create
// it. No other code can reach such a str until it is returned.
template <typename Work>
PyObject* run_released(PyObject* module, const TextArg& arg, ql::api::ErrorKind value_error_kind, Work&& work) {
  constexpr auto kReleased = static_cast<size_t>(kReleasedConversionChars);
  ql::api::CallResult result;
  std::string panic;
  bool panicked = false;
  bool encoded = true;
  PyObject* holder = arg.holder;
  PyObject* placed = nullptr;  // the ASCII document's str, written by `work`
  PyObject* made = nullptr;    // the str of a long result past ASCII, made from `result_bytes`
  std::unique_ptr<char[]> wide_room;
  size_t wide_size = 0;
  std::string_view result_bytes;
  Py_INCREF(holder);
  Py_BEGIN_ALLOW_THREADS
  const ql::core::output::DocumentRoom room = [&](size_t size, bool ascii) -> char* {
    if (placed != nullptr || wide_room != nullptr || size < kReleased || size > static_cast<size_t>(PY_SSIZE_T_MAX)) {
      return nullptr;
    }
    if (!ascii) {
      wide_room.reset(new (std::nothrow) char[size]);  // no memory for it: the document is written as usual
      wide_size = size;
      return wide_room.get();
    }
    Py_BLOCK_THREADS
    placed = PyUnicode_New(static_cast<Py_ssize_t>(size), 127);
    if (placed == nullptr) PyErr_Clear();  // no memory for it: the document is written as usual
    Py_UNBLOCK_THREADS
    return placed == nullptr ? nullptr : static_cast<char*>(PyUnicode_DATA(placed));
  };
  // The str of a long UTF-8 result, or nullptr, no error set, where its bytes are not strict UTF-8 (not
  // expected of either call's result: both are written from UTF-8 text; Python's decoder then raises
  // for them) or no str could be made (the decoder then fails as it always did).
  const auto make_str = [&](std::string_view bytes) -> PyObject* {
    const ql::core::utils::Utf8Ranges ranges = ql::core::utils::measure_utf8(bytes);
    if (!ranges.valid || ranges.chars > static_cast<size_t>(PY_SSIZE_T_MAX)) return nullptr;
    PyObject* text = nullptr;
    Py_BLOCK_THREADS
    text = PyUnicode_New(static_cast<Py_ssize_t>(ranges.chars), ranges.max_char == 0 ? 127 : ranges.max_char);
    if (text == nullptr) PyErr_Clear();
    Py_UNBLOCK_THREADS
    if (text == nullptr) return nullptr;
    void* chars = PyUnicode_DATA(text);
    try {
      switch (PyUnicode_KIND(text)) {
        case PyUnicode_1BYTE_KIND:
          ql::core::utils::widen_utf8(bytes, ranges, static_cast<uint8_t*>(chars));
          break;
        case PyUnicode_2BYTE_KIND:
          ql::core::utils::widen_utf8(bytes, ranges, static_cast<uint16_t*>(chars));
          break;
        default:
          ql::core::utils::widen_utf8(bytes, ranges, static_cast<uint32_t*>(chars));
          break;
      }
    } catch (...) {
      // The pool could not take the work: the str is given back (with the GIL held) before the failure
      // goes on as any other of the call's.
      Py_BLOCK_THREADS
      Py_DECREF(text);
      Py_UNBLOCK_THREADS
      throw;
    }
    return text;
  };
  try {
    {
      // Written in one pass into room for the longest form: only the pages written are ever touched. It is
      // given back before the result's str is made, which would otherwise stand beside it.
      std::unique_ptr<unsigned char[]> owned;
      std::string_view bytes = arg.bytes;
      if (arg.kind != 0) {
        owned.reset(new (std::nothrow) unsigned char[utf8_room(arg)]);
        const std::optional<size_t> size = owned ? encode_text(arg, owned.get()) : std::nullopt;
        encoded = size.has_value();
        if (encoded) bytes = std::string_view(reinterpret_cast<const char*>(owned.get()), *size);
      }
      if (encoded) result = work(bytes, room);
    }
    if (result.ok && !(placed != nullptr && result.placed)) {
      result_bytes = result.placed ? std::string_view(wide_room.get(), wide_size) : std::string_view(result.text);
      if (result_bytes.size() >= kReleased) made = make_str(result_bytes);
      if (made != nullptr) {
        // Its bytes are read no more: given back here, not with the GIL held.
        result_bytes = {};
        wide_room.reset();
        std::string().swap(result.text);
      }
    }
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
  if (!encoded) {
    // A lone surrogate, or no memory for the room: Python's encoder raises its own error, as for a short text.
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(holder, &size);
    PyObject* out = data == nullptr ? nullptr
                                    : run_released(module, TextArg{holder, std::string_view(data, static_cast<size_t>(size))},
                                                   value_error_kind, std::forward<Work>(work));
    Py_DECREF(holder);
    return out;
  }
  Py_DECREF(holder);
  if (placed != nullptr && (panicked || !result.ok || !result.placed)) Py_CLEAR(placed);
  if (panicked) {
    Py_CLEAR(made);
    return raise_panic(module, panic.c_str());
  }
  return guarded(module, [&]() -> PyObject* {
    if (!result.ok) {
      return raise_message(result.kind == value_error_kind ? PyExc_ValueError : PyExc_RuntimeError, result.text);
    }
    PyObject* out = placed != nullptr ? placed : made;
    if (!warn_all(result.warnings)) {
      Py_XDECREF(out);
      return nullptr;
    }
    return out != nullptr ? out : to_py(result_bytes);
  });
}

PyObject* py_compress(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  TextArg text;
  if (!extract_str_arg(args, nargs, kwnames, "compress", "text", text)) return nullptr;
  return run_released(module, text, ql::api::ErrorKind::Serialize,
                      [](std::string_view bytes, const ql::core::output::DocumentRoom& room) {
                        return ql::api::compress_into(bytes, room);
                      });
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
  TextArg json;
  if (!extract_str_arg(args, nargs, kwnames, "decompress", "output_json", json)) return nullptr;
  return run_released(module, json, ql::api::ErrorKind::Deserialize,
                      [](std::string_view bytes, const ql::core::output::DocumentRoom&) { return ql::api::decompress(bytes); });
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
