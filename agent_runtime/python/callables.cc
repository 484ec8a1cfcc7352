#include "agent_runtime/python/callables.h"

#include <algorithm>
#include <utility>

#include "agent_runtime/engine/host_interfaces.h"
#include "agent_runtime/python/internal_fault.h"
#include "common/json/json.h"
#include "common/text/utf8.h"

namespace orvanti::agent::py {
namespace {

PyRef make_str(std::string_view text) {
  return PyRef::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
}

// UTF-8 of a str with surrogates turned into U+FFFD; nullopt (exception cleared) on failure.
std::optional<std::string> str_text_replacing_surrogates(PyObject* text /* borrowed */) {
  PyRef bytes = PyRef::steal(PyUnicode_AsEncodedString(text, "utf-8", "surrogatepass"));
  if (!bytes) {
    PyErr_Clear();
    return std::nullopt;
  }
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(bytes.borrow(), &data, &size) < 0) {
    PyErr_Clear();
    return std::nullopt;
  }
  return replace_encoded_surrogates(std::string_view(data, static_cast<std::size_t>(size)));
}

std::string qualname_of(PyObject* type /* borrowed */) {
  PyRef name = PyRef::steal(PyObject_GetAttrString(type, "__qualname__"));
  if (name && PyUnicode_Check(name.borrow())) {
    if (auto text = str_text_replacing_surrogates(name.borrow())) return *text;
  }
  PyErr_Clear();
  return "<unknown>";
}

std::string str_of(PyObject* value /* borrowed, may be null */) {
  PyRef text = PyRef::steal(value != nullptr ? PyObject_Str(value) : PyObject_Str(Py_None));
  if (text) {
    if (auto utf8 = str_text_replacing_surrogates(text.borrow())) return *utf8;
  }
  PyErr_Clear();
  return "<exception str() failed>";
}

bool is_abort_class(PyObject* type /* borrowed */) {
  PyObject* fault = internal_fault_type();  // borrowed
  return PyErr_GivenExceptionMatches(type, PyExc_KeyboardInterrupt) ||
         PyErr_GivenExceptionMatches(type, PyExc_SystemExit) ||
         (fault != nullptr && PyErr_GivenExceptionMatches(type, fault));
}

// Takes the exception of a failed call off the thread and returns its failure message.
// Exceptions that stop the turn do not return: on the turn's thread they go to the slot
// and TurnAbort is thrown; on a worker, InternalFault is printed and fails the job, while
// KeyboardInterrupt and SystemExit stay ordinary failures there. REQUIRES: lock held.
std::string take_failure(CallSite site) {
  PyObject* raw_type = nullptr;
  PyObject* raw_value = nullptr;
  PyObject* raw_traceback = nullptr;
  PyErr_Fetch(&raw_type, &raw_value, &raw_traceback);
  if (raw_type == nullptr) return "SystemError: attempted to fetch exception but none was set";
  PyErr_NormalizeException(&raw_type, &raw_value, &raw_traceback);
  PyRef type = PyRef::steal(raw_type);
  PyRef value = PyRef::steal(raw_value);
  PyRef traceback = PyRef::steal(raw_traceback);
  if (is_abort_class(type.borrow())) {
    PyObject* fault = internal_fault_type();  // borrowed
    const bool internal = fault != nullptr && PyErr_GivenExceptionMatches(type.borrow(), fault);
    if (internal) {
      // Shown with its traceback, since it is never absorbed as an answer.
      PyErr_Restore(PyRef::new_ref(type.borrow()).release(), PyRef::new_ref(value.borrow()).release(),
                    PyRef::new_ref(traceback.borrow()).release());
      PyErr_Print();
    }
    if (site.abort_slot != nullptr) {
      site.abort_slot->keep(std::move(type), std::move(value), std::move(traceback));
      throw TurnAbort();
    }
    if (internal) throw JobFault("internal fault: " + str_of(value.borrow()));
  }
  return qualname_of(type.borrow()) + ": " + str_of(value.borrow());
}

std::string failure_reply(const std::string& message) {
  json::Value reply = json::Value::object();
  reply["ok"] = false;
  reply["error"] = utf8::is_valid(message) ? json::Value(message) : json::Value("callback failed");
  return json::write_spaced(reply);
}

bool is_numpy_bool(PyObject* value /* borrowed */) {
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(value));  // borrowed
  PyRef module = PyRef::steal(PyObject_GetAttrString(type, "__module__"));
  PyRef name = PyRef::steal(PyObject_GetAttrString(type, "__name__"));
  if (!module || !name) {
    PyErr_Clear();
    return false;
  }
  return PyUnicode_Check(module.borrow()) && PyUnicode_Check(name.borrow()) &&
         PyUnicode_CompareWithASCIIString(module.borrow(), "numpy") == 0 &&
         (PyUnicode_CompareWithASCIIString(name.borrow(), "bool_") == 0 ||
          PyUnicode_CompareWithASCIIString(name.borrow(), "bool") == 0);
}

}  // namespace

void AbortSlot::keep(PyRef type, PyRef value, PyRef traceback) {
  if (holds()) return;
  type_ = std::move(type);
  value_ = std::move(value);
  traceback_ = std::move(traceback);
}

void AbortSlot::restore() { PyErr_Restore(type_.release(), value_.release(), traceback_.release()); }

std::string replace_encoded_surrogates(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto lead = static_cast<unsigned char>(text[i]);
    // Surrogates U+D800..U+DFFF encode as ED A0..BF xx.
    if (lead == 0xED && i + 2 < text.size() && (static_cast<unsigned char>(text[i + 1]) & 0xE0) == 0xA0) {
      out += "\xEF\xBF\xBD";
      i += 2;
      continue;
    }
    out.push_back(text[i]);
  }
  return out;
}

namespace {

// The argument tuple for `text`, from `cached` when it holds that text, or null with an
// exception set. Borrowed from `cached`, which keeps it while the call runs: only this
// thread touches `cached`, and a callable cannot start another turn on it. REQUIRES: lock
// held.
PyObject* cached_arguments(const std::string& text, CachedText& cached) {
  if (!cached.arguments || cached.text != text) {
    cached.arguments = PyRef();
    cached.str = make_str(text);
    if (!cached.str) return nullptr;
    cached.arguments = PyRef::steal(PyTuple_Pack(1, cached.str.borrow()));
    if (!cached.arguments) return nullptr;
    cached.text = text;
  }
  return cached.arguments.borrow();
}

PyRef one_argument(PyRef argument) {
  return argument ? PyRef::steal(PyTuple_Pack(1, argument.borrow())) : PyRef();
}

// Calls `callable` with `arguments` (borrowed; null when they could not be made: the pending
// exception is the failure) and writes its answer to `reply`. REQUIRES: lock held.
void call_with_arguments(PyObject* callable, PyObject* arguments, CallSite site, JsonReply& reply) {
  PyRef result;
  if (arguments != nullptr) result = PyRef::steal(PyObject_Call(callable, arguments, nullptr));
  reply.raised = !result;
  if (!result) {
    reply.text = failure_reply(take_failure(site));
    return;
  }
  reply.text.clear();
  if (!PyUnicode_Check(result.borrow())) return;
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(result.borrow(), &size);
  if (data == nullptr) {
    PyErr_Clear();  // lone surrogates: no text to read
    return;
  }
  reply.text.assign(data, static_cast<std::size_t>(size));
}

}  // namespace

JsonReply call_json_callable(PyObject* callable, const std::string& request, CallSite site) {
  JsonReply reply;
  with_gil([&] { call_with_arguments(callable, one_argument(make_str(request)).borrow(), site, reply); });
  return reply;
}

void call_json_callable(PyObject* callable, const std::string& request, CallSite site, CachedText& cached,
                        JsonReply& reply) {
  with_gil([&] { call_with_arguments(callable, cached_arguments(request, cached), site, reply); });
}

namespace {

std::optional<bool> call_truth_callable_locked(PyObject* callable, const std::optional<std::string>& argument,
                                               CallSite site) {
  PyRef result;
  if (argument) {
    PyRef text = make_str(*argument);
    PyRef arguments = text ? PyRef::steal(PyTuple_Pack(1, text.borrow())) : PyRef();
    if (arguments) result = PyRef::steal(PyObject_Call(callable, arguments.borrow(), nullptr));
  } else {
    result = PyRef::steal(PyObject_CallNoArgs(callable));
  }
  if (!result) {
    take_failure(site);
    return std::nullopt;
  }
  if (PyBool_Check(result.borrow())) return result.borrow() == Py_True;
  if (!is_numpy_bool(result.borrow())) return std::nullopt;
  PyRef method = PyRef::steal(PyObject_GetAttrString(result.borrow(), "__bool__"));
  PyRef converted = method ? PyRef::steal(PyObject_CallNoArgs(method.borrow())) : PyRef();
  if (!converted) {
    take_failure(site);
    return std::nullopt;
  }
  if (!PyBool_Check(converted.borrow())) return std::nullopt;
  return converted.borrow() == Py_True;
}

void call_event_callable_locked(PyObject* callable, std::string_view kind, std::string_view payload, CallSite site,
                                CachedTexts& kinds) {
  // Borrowed from `kinds`, which only this thread touches, with the lock held.
  PyObject* kind_text = nullptr;
  auto known = std::find_if(kinds.begin(), kinds.end(), [&kind](const CachedText& c) { return c.text == kind; });
  if (known != kinds.end()) {
    kind_text = known->str.borrow();
  } else if (PyRef made = make_str(kind)) {
    kind_text = made.borrow();
    kinds.push_back(CachedText{std::string(kind), std::move(made), PyRef()});
  }
  PyRef payload_text = make_str(payload);
  // The argument list form passes the two texts on the C stack: no tuple per event.
  PyRef result;
  if (kind_text != nullptr && payload_text) {
    result = PyRef::steal(PyObject_CallFunctionObjArgs(callable, kind_text, payload_text.borrow(), nullptr));
  }
  if (!result) take_failure(site);
}

}  // namespace

std::optional<bool> call_truth_callable(PyObject* callable, const std::optional<std::string>& argument,
                                        CallSite site) {
  return with_gil([&] { return call_truth_callable_locked(callable, argument, site); });
}

void call_event_callable(PyObject* callable, std::string_view kind, std::string_view payload, CallSite site,
                         CachedTexts& kinds) {
  with_gil([&] { call_event_callable_locked(callable, kind, payload, site, kinds); });
}

}  // namespace orvanti::agent::py
