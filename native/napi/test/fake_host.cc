/*
 * Implements Node-API calls over values held in memory and records what callers did with them, so
 * tests can inspect the effects afterwards. A handle is the address of an entry in the host's
 * value store, and reset() empties that store and installs these functions as the bound table.
 * Thread-safe function calls go into a queue guarded by a mutex. The test thread takes them out
 * through run_js_thread(), which plays the part of the JavaScript thread. Handles and recorded
 * state last until the next reset().
 */
#include "fake_host.h"

#include <chrono>
#include <cstring>

namespace napi_test {
namespace {

FakeHost& host() {
  return FakeHost::get();
}

// NAPI_AUTO_LENGTH means the text ends at its terminator. With an explicit length exactly that
// many bytes are taken, so the text needs no terminator and may contain zero bytes.
napi_status create_string_utf8(napi_env, const char* text, size_t length, napi_value* result) {
  *result =
      host().string(length == NAPI_AUTO_LENGTH ? std::string(text) : std::string(text, length));
  return napi_ok;
}

napi_status get_value_string_utf8(napi_env, napi_value value, char* buffer, size_t size,
                                  size_t* length) {
  Value& v = host().at(value);
  if (v.type != napi_string) return napi_string_expected;
  // A null buffer asks for the length alone, which leaves out the terminator. Callers use it to
  // size the buffer for a second call.
  if (buffer == nullptr) {
    *length = v.text.size();
    return napi_ok;
  }
  // One byte is kept for the terminator and longer text is cut. With size 4 and "hello", "hel" is
  // copied and the reported length is 3.
  size_t copied = std::min(size - 1, v.text.size());
  std::memcpy(buffer, v.text.data(), copied);
  buffer[copied] = '\0';
  *length = copied;
  return napi_ok;
}

napi_status get_value_uint32(napi_env, napi_value value, uint32_t* result) {
  Value& v = host().at(value);
  if (v.type != napi_number) return napi_number_expected;
  *result = static_cast<uint32_t>(v.number);
  return napi_ok;
}

napi_status get_value_bool(napi_env, napi_value value, bool* result) {
  Value& v = host().at(value);
  if (v.type != napi_boolean) return napi_boolean_expected;
  *result = v.flag;
  return napi_ok;
}

napi_status type_of(napi_env, napi_value value, napi_valuetype* result) {
  *result = host().at(value).type;
  return napi_ok;
}

// Gives the text that error messages quote for a received value. Booleans become words, and
// numbers are printed with their trailing zeros removed.
napi_status coerce_to_string(napi_env, napi_value value, napi_value* result) {
  Value& v = host().at(value);
  std::string text;
  if (v.type == napi_boolean) {
    text = v.flag ? "true" : "false";
  } else {
    text = std::to_string(v.number);
    // std::to_string prints six decimals, so 1 becomes "1.000000", is trimmed to "1." and then
    // loses the point. The point stops the trimming, so 10 keeps its own zero and ends as "10".
    text.erase(text.find_last_not_of('0') + 1);
    if (text.back() == '.') text.pop_back();
  }
  *result = host().string(text);
  return napi_ok;
}

napi_status create_uint32(napi_env, uint32_t value, napi_value* result) {
  *result = host().number(value);
  return napi_ok;
}

napi_status create_double(napi_env, double value, napi_value* result) {
  *result = host().number(value);
  return napi_ok;
}

napi_status get_undefined(napi_env, napi_value* result) {
  *result = host().undefined();
  return napi_ok;
}

napi_status create_object(napi_env, napi_value* result) {
  *result = host().make(Value{.type = napi_object});
  host().log.push_back("napi_create_object");
  return napi_ok;
}

// An array has the type napi_object, as napi_typeof reports for real arrays. Its elements start as
// null handles until set_element fills them.
napi_status create_array_with_length(napi_env, size_t length, napi_value* result) {
  Value array{.type = napi_object};
  array.elements.resize(length);
  *result = host().make(std::move(array));
  return napi_ok;
}

napi_status set_element(napi_env, napi_value object, uint32_t index, napi_value value) {
  auto& elements = host().at(object).elements;
  // Writing past the end grows the array as JavaScript does. Index 2 in an empty array gives three
  // elements, the first two of them null handles.
  if (elements.size() <= index) elements.resize(index + 1);
  elements[index] = value;
  return napi_ok;
}

// Keys go into defined_keys as well as into the property map, because the map sorts its keys and
// would lose the order of definition. One call makes one log entry, whatever the count.
napi_status define_properties(napi_env, napi_value object, size_t count,
                              const napi_property_descriptor* properties) {
  Value& target = host().at(object);
  for (size_t index = 0; index < count; ++index) {
    target.defined_keys.push_back(properties[index].utf8name);
    target.defined_attributes.push_back(properties[index].attributes);
    target.properties[properties[index].utf8name] = properties[index].value;
  }
  host().log.push_back("napi_define_properties");
  return napi_ok;
}

napi_status set_named_property(napi_env, napi_value object, const char* name, napi_value value) {
  // Logged before the refusal check, so that a refused attempt shows up in the log too.
  host().log.push_back(std::string("napi_set_named_property ") + name);
  if (name == host().fail_name) return host().set_named_status;
  host().at(object).properties[name] = value;
  return napi_ok;
}

// A missing property is not an error: the result is undefined with napi_ok, as in JavaScript.
napi_status get_named_property(napi_env, napi_value object, const char* name, napi_value* result) {
  auto& properties = host().at(object).properties;
  auto found = properties.find(name);
  *result = found == properties.end() ? host().undefined() : found->second;
  return napi_ok;
}

// The class is a function value whose text is its name, with a new empty object as its prototype.
// Descriptors are not stored. Their count goes into the log instead, as in "napi_define_class
// Wrapped 0".
napi_status define_class(napi_env, const char* name, size_t length, napi_callback, void*,
                         size_t property_count, const napi_property_descriptor*,
                         napi_value* result) {
  Value cls{.type = napi_function, .text = std::string(name, length)};
  cls.properties["prototype"] = host().make(Value{.type = napi_object});
  *result = host().make(std::move(cls));
  host().log.push_back("napi_define_class " + std::string(name, length) + " " +
                       std::to_string(property_count));
  return napi_ok;
}

// The reference is the value's own handle under another type. Nothing is counted, since values
// live until reset() anyway.
napi_status create_reference(napi_env, napi_value value, uint32_t, napi_ref* result) {
  *result = reinterpret_cast<napi_ref>(value);
  return napi_ok;
}

napi_status delete_reference(napi_env, napi_ref) {
  host().log.push_back("napi_delete_reference");
  return napi_ok;
}

napi_status add_env_cleanup_hook(napi_env, napi_cleanup_hook hook, void* arg) {
  host().cleanup_hooks.emplace_back(hook, arg);
  return napi_ok;
}

// The message text is copied into the error's own text field, while the code stays a handle under
// "code". Tests therefore read the message with at() and the code with property_text().
napi_status create_error(napi_env, napi_value code, napi_value message, napi_value* result) {
  Value error{.type = napi_object, .text = host().at(message).text};
  error.properties["code"] = code;
  *result = host().make(std::move(error));
  return napi_ok;
}

// The error is kept twice: pending can be cleared by the caller, whereas thrown remains as a
// history for the test.
napi_status throw_value(napi_env, napi_value error) {
  host().thrown.push_back(error);
  host().pending = error;
  return napi_ok;
}

napi_status is_exception_pending(napi_env, bool* result) {
  *result = host().pending != nullptr;
  return napi_ok;
}

napi_status get_and_clear_last_exception(napi_env, napi_value* result) {
  *result = host().pending != nullptr ? host().pending : host().undefined();
  host().pending = nullptr;
  host().log.push_back("napi_get_and_clear_last_exception");
  return napi_ok;
}

napi_status fatal_exception(napi_env, napi_value error) {
  host().fatal.push_back(error);
  return napi_ok;
}

// The receiver and arguments are recorded before the decision to throw, so a throwing call can be
// inspected as well. The argument handles are copied out of the caller's array. On a throw the
// result is left unwritten.
napi_status call_function(napi_env, napi_value receiver, napi_value, size_t argc,
                          const napi_value* argv, napi_value* result) {
  host().function_this.push_back(receiver);
  host().function_calls.emplace_back(argv, argv + argc);
  if (host().function_throws != nullptr) {
    host().pending = host().function_throws;
    return napi_pending_exception;
  }
  *result = host().undefined();
  return napi_ok;
}

// The deferred is the promise's handle under another type. Settling ignores it and records just
// the value, so tests count the entries in resolved and rejected.
napi_status create_promise(napi_env, napi_deferred* deferred, napi_value* promise) {
  *promise = host().make(Value{.type = napi_object});
  *deferred = reinterpret_cast<napi_deferred>(*promise);
  return napi_ok;
}

napi_status resolve_deferred(napi_env, napi_deferred, napi_value value) {
  host().resolved.push_back(value);
  return napi_ok;
}

napi_status reject_deferred(napi_env, napi_deferred, napi_value value) {
  host().rejected.push_back(value);
  return napi_ok;
}

napi_status create_threadsafe_function(napi_env, napi_value function, napi_value async_resource,
                                       napi_value, size_t max_queue_size,
                                       size_t initial_thread_count, void* finalize_data,
                                       napi_finalize finalize, void* context,
                                       napi_threadsafe_function_call_js call_js,
                                       napi_threadsafe_function* result) {
  std::lock_guard lock(host().mutex);
  // The returned handle is the address of this entry. A deque does not move its elements when it
  // grows at the end, so earlier handles stay valid as more functions are created.
  host().tsfns.push_back(Tsfn{function,
                              async_resource,
                              max_queue_size,
                              initial_thread_count,
                              finalize_data,
                              finalize,
                              context,
                              call_js,
                              {}});
  *result = reinterpret_cast<napi_threadsafe_function>(&host().tsfns.back());
  return napi_ok;
}

// May run on a worker thread, so the status check and the push happen under the lock. When
// call_status is not napi_ok nothing is queued, and the data stays with the caller.
napi_status call_threadsafe_function(napi_threadsafe_function tsfn, void* data,
                                     napi_threadsafe_function_call_mode) {
  std::lock_guard lock(host().mutex);
  if (host().call_status != napi_ok) return host().call_status;
  host().queued.push_back({reinterpret_cast<Tsfn*>(tsfn), data});
  host().arrived.notify_all();
  return napi_ok;
}

// Records the mode without finalising. The finaliser runs when a test calls finalize() or at the
// next reset().
napi_status release_threadsafe_function(napi_threadsafe_function tsfn,
                                        napi_threadsafe_function_release_mode mode) {
  std::lock_guard lock(host().mutex);
  reinterpret_cast<Tsfn*>(tsfn)->releases.push_back(mode);
  return napi_ok;
}

}  // namespace

FakeHost& FakeHost::get() {
  static FakeHost HOST;
  return HOST;
}

void FakeHost::reset() {
  // As at teardown: queued calls get no environment, then every function is finalised.
  for (auto& item : queued) item.tsfn->call_js(nullptr, nullptr, item.tsfn->context, item.data);
  queued.clear();
  // Finalisers run before the values are cleared, so handles they still hold remain usable.
  for (auto& tsfn : tsfns) finalize(tsfn);
  values_.clear();
  thrown.clear();
  fatal.clear();
  resolved.clear();
  rejected.clear();
  log.clear();
  tsfns.clear();
  queued.clear();
  function_calls.clear();
  function_this.clear();
  pending = nullptr;
  function_throws = nullptr;
  cleanup_hooks.clear();
  set_named_status = napi_ok;
  fail_name.clear();
  call_status = napi_ok;
  // Clearing the store also destroyed the shared undefined and null values, so both are made anew
  // before a getter can hand them out.
  undefined_ = make(Value{.type = napi_undefined});
  null_ = make(Value{.type = napi_null});

  // Starting from the stand-bys instead of the current table also undoes an entry that a test
  // replaced for itself.
  napi::Functions table = napi::standby_functions();
  table.napi_create_string_utf8 = create_string_utf8;
  table.napi_get_value_string_utf8 = get_value_string_utf8;
  table.napi_get_value_uint32 = get_value_uint32;
  table.napi_get_value_bool = get_value_bool;
  table.napi_typeof = type_of;
  table.napi_coerce_to_string = coerce_to_string;
  table.napi_create_uint32 = create_uint32;
  table.napi_create_double = create_double;
  table.napi_get_undefined = get_undefined;
  table.napi_create_object = create_object;
  table.napi_create_array_with_length = create_array_with_length;
  table.napi_set_element = set_element;
  table.napi_define_properties = define_properties;
  table.napi_set_named_property = set_named_property;
  table.napi_get_named_property = get_named_property;
  table.napi_define_class = define_class;
  table.napi_create_reference = create_reference;
  table.napi_delete_reference = delete_reference;
  table.napi_add_env_cleanup_hook = add_env_cleanup_hook;
  table.napi_create_error = create_error;
  table.napi_throw = throw_value;
  table.napi_is_exception_pending = is_exception_pending;
  table.napi_get_and_clear_last_exception = get_and_clear_last_exception;
  table.napi_fatal_exception = fatal_exception;
  table.napi_call_function = call_function;
  table.napi_create_promise = create_promise;
  table.napi_resolve_deferred = resolve_deferred;
  table.napi_reject_deferred = reject_deferred;
  table.napi_create_threadsafe_function = create_threadsafe_function;
  table.napi_call_threadsafe_function = call_threadsafe_function;
  table.napi_release_threadsafe_function = release_threadsafe_function;
  napi::install_table(table);
}

// Stores the value and returns its address as the handle. This relies on the deque, whose existing
// elements stay in place on push_back; a vector would leave old handles dangling when it grew.
napi_value FakeHost::make(Value value) {
  values_.push_back(std::move(value));
  return reinterpret_cast<napi_value>(&values_.back());
}

napi_value FakeHost::string(std::string text) {
  return make(Value{.type = napi_string, .text = std::move(text)});
}

napi_value FakeHost::number(double value) {
  return make(Value{.type = napi_number, .number = value});
}

napi_value FakeHost::boolean(bool value) {
  return make(Value{.type = napi_boolean, .flag = value});
}

// The handle must come from make() and from after the last reset(), as it is cast back and
// dereferenced without a check.
Value& FakeHost::at(napi_value value) {
  return *reinterpret_cast<Value*>(value);
}

// Returns a marker for an absent key, so a failed comparison shows that the property was missing
// and not merely empty.
std::string FakeHost::property_text(napi_value object, const std::string& key) {
  auto& properties = at(object).properties;
  auto found = properties.find(key);
  return found == properties.end() ? "<missing>" : at(found->second).text;
}

void FakeHost::finalize(Tsfn& tsfn) {
  if (tsfn.finalized || tsfn.finalize == nullptr) return;
  // Set before the call, so a finaliser that leads back here does not run a second time.
  tsfn.finalized = true;
  tsfn.finalize(env(), tsfn.finalize_data, tsfn.context);
}

bool FakeHost::run_js_thread(bool wait) {
  Queued item{};
  {
    std::unique_lock lock(mutex);
    // The predicate covers a call queued before the wait began as well as spurious wake-ups. The
    // limit of ten seconds turns a lost call into a false result instead of a hang.
    if (wait) arrived.wait_for(lock, std::chrono::seconds(10), [&] { return !queued.empty(); });
    if (queued.empty()) return false;
    item = queued.front();
    queued.pop_front();
  }
  // The lock is already released here. The callback may release its thread-safe function, which
  // takes the same non-recursive mutex and would otherwise deadlock.
  item.tsfn->call_js(env(), item.tsfn->function, item.tsfn->context, item.data);
  return true;
}

}  // namespace napi_test
