// A small in-memory stand-in for the Node-API host, installed as the bound function table.
// Values live in the host until reset(); entries a test does not need stay stand-bys.
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <node_api.h>

#include "napi/functions.h"

namespace napi_test {

struct Value {
  napi_valuetype type = napi_undefined;
  std::string text{};  // strings; an error's message
  double number = 0;
  bool flag = false;
  std::map<std::string, napi_value> properties{};
  std::vector<napi_value> elements{};
  std::vector<std::string> defined_keys{};  // in napi_define_properties order
  std::vector<napi_property_attributes> defined_attributes{};
};

struct Tsfn {
  napi_value function = nullptr;
  napi_value async_resource = nullptr;
  size_t max_queue_size = 0;
  size_t initial_thread_count = 0;
  void* finalize_data = nullptr;
  napi_finalize finalize = nullptr;
  void* context = nullptr;
  napi_threadsafe_function_call_js call_js = nullptr;
  std::vector<napi_threadsafe_function_release_mode> releases{};
  bool finalized = false;
};

struct Call {
  std::string function;  // a name for the log
  napi_value argument = nullptr;
};

class FakeHost {
 public:
  static FakeHost& get();

  // Finalises every thread-safe function not finalised yet (as the host does at teardown),
  // clears every value and record and installs the fake table.
  void reset();
  // Runs a thread-safe function's finaliser, once.
  void finalize(Tsfn& tsfn);
  napi_env env() const { return reinterpret_cast<napi_env>(0x1000); }

  napi_value make(Value value);
  napi_value string(std::string text);
  napi_value number(double value);
  napi_value boolean(bool value);
  napi_value undefined() { return undefined_; }
  napi_value null() { return null_; }
  Value& at(napi_value value);
  std::string property_text(napi_value object, const std::string& key);

  // Pending exception, as the host keeps it.
  napi_value pending = nullptr;
  std::vector<napi_value> thrown;
  std::vector<napi_value> fatal;
  std::vector<napi_value> resolved;
  std::vector<napi_value> rejected;
  std::vector<std::string> log;  // names of calls that tests check for
  std::vector<std::pair<napi_cleanup_hook, void*>> cleanup_hooks;
  napi_status set_named_status = napi_ok;  // answer of napi_set_named_property for `fail_name`
  std::string fail_name;

  // Thread-safe functions. napi_call_threadsafe_function answers `call_status` and, on success,
  // queues the data for run_js_thread().
  napi_status call_status = napi_ok;
  std::deque<Tsfn> tsfns;
  // Drains one queued call on the calling thread, as the JavaScript thread would; waits for one
  // to arrive when `wait` is set. False when none came.
  bool run_js_thread(bool wait);
  // Behaviour of napi_call_function: when set, the call throws this value.
  napi_value function_throws = nullptr;
  std::vector<std::vector<napi_value>> function_calls;  // argv of each call
  std::vector<napi_value> function_this;

  std::mutex mutex;  // guards queued
  std::condition_variable arrived;
  struct Queued {
    Tsfn* tsfn;
    void* data;
  };
  std::deque<Queued> queued;

 private:
  FakeHost() = default;
  std::deque<Value> values_;
  napi_value undefined_ = nullptr;
  napi_value null_ = nullptr;
};

}  // namespace napi_test
