// Reading a call, converting values between JavaScript and C++, plain records.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <node_api.h>

#include "napi/functions.h"
#include "napi/status.h"

namespace napi {

// ---- Reading a call -------------------------------------------------------------------------

template <std::size_t N>
struct CallInfo {
  napi_value this_arg = nullptr;
  std::array<napi_value, N> args{};  // exactly N slots; a missing argument is `undefined`
};

namespace detail {
Result<void> read_call(napi_env env, napi_callback_info info, std::size_t count, napi_value* args,
                       napi_value* this_arg);
}

// napi_get_cb_info with room for N arguments; extra arguments are ignored. Failure:
// "Failed to initialize napi function call." under the status rule.
template <std::size_t N>
Result<CallInfo<N>> get_cb_info(napi_env env, napi_callback_info info) {
  CallInfo<N> call;
  if (auto read = detail::read_call(env, info, N, call.args.data(), &call.this_arg); !read) {
    return std::unexpected(std::move(read.error()));
  }
  return call;
}

// ---- JavaScript to C++ ----------------------------------------------------------------------

// A short text showing a received value in conversion errors: the text of a primitive (strings
// in quotes), JSON text of an object, "function <name>" for a function, else the type's name.
// Never leaves an exception pending.
std::string describe_value(napi_env env, napi_value value);

// napi_typeof; a failure is an error under the status rule.
Result<napi_valuetype> type_of(napi_env env, napi_value value);

template <class T>
struct FromJs;

// The conversions of the entry points. Failures carry the host call's status (StringExpected,
// NumberExpected, BooleanExpected for a wrong type) and "Expected a <type>, received <value>".
template <class T>
Result<T> from_js(napi_env env, napi_value value) {
  return FromJs<T>::convert(env, value);
}

template <>
struct FromJs<std::string> {
  static Result<std::string> convert(napi_env env, napi_value value);
};
// napi_get_value_uint32: its own handling of fractions, negatives and out-of-range numbers.
template <>
struct FromJs<uint32_t> {
  static Result<uint32_t> convert(napi_env env, napi_value value);
};
template <>
struct FromJs<bool> {
  static Result<bool> convert(napi_env env, napi_value value);
};
template <>
struct FromJs<double> {
  static Result<double> convert(napi_env env, napi_value value);
};

// undefined and null are absent; anything else converts as T (whose errors apply).
template <class T>
struct FromJs<std::optional<T>> {
  static Result<std::optional<T>> convert(napi_env env, napi_value value) {
    auto type = type_of(env, value);
    if (!type) return std::unexpected(std::move(type.error()));
    if (*type == napi_undefined || *type == napi_null) return std::optional<T>{};
    auto inner = FromJs<T>::convert(env, value);
    if (!inner) return std::unexpected(std::move(inner.error()));
    return std::optional<T>(std::move(*inner));
  }
};

// A property of an object read for a record reader: napi_create_string_utf8 of the key,
// napi_get_property, napi_typeof. Errors name the failed step and the key.
struct Property {
  napi_value value = nullptr;
  napi_valuetype type = napi_undefined;
};
Result<Property> get_property(napi_env env, napi_value object, std::string_view key);

// ---- C++ to JavaScript ----------------------------------------------------------------------

Result<napi_value> undefined_value(napi_env env);
Result<napi_value> null_value(napi_env env);
Result<napi_value> to_js(napi_env env, napi_value value);  // passes an existing value through
Result<napi_value> to_js(napi_env env, bool value);
Result<napi_value> to_js(napi_env env, uint32_t value);
Result<napi_value> to_js(napi_env env, int32_t value);
Result<napi_value> to_js(napi_env env, int64_t value);
Result<napi_value> to_js(napi_env env, double value);
Result<napi_value> to_js(napi_env env, std::string_view value);
Result<napi_value> to_js(napi_env env, const std::string& value);
Result<napi_value> to_js(napi_env env, const char* value);

// An array made with its length, one converted element each.
template <class T>
Result<napi_value> to_js(napi_env env, const std::vector<T>& values) {
  napi_value array = nullptr;
  if (auto made = check(fn().napi_create_array_with_length(env, values.size(), &array),
                        "Failed to create array");
      !made) {
    return std::unexpected(std::move(made.error()));
  }
  for (uint32_t index = 0; index < values.size(); ++index) {
    auto element = to_js(env, values[index]);
    if (!element) return element;
    if (auto set = check(fn().napi_set_element(env, array, index, *element),
                         "Failed to set array element");
        !set) {
      return std::unexpected(std::move(set.error()));
    }
  }
  return array;
}

// A plain record. Required values are converted when added, in order; build() then makes the
// object and defines every required key in one napi_define_properties call (writable,
// enumerable, configurable), and afterwards converts and sets each optional key that has a
// value, by name, in order. The first failure is the result. Names are kept as pointers: pass
// string literals (or text that outlives build()). Values convert with to_js, found also by
// argument-dependent lookup, so a record type of an addon converts through its own to_js.
class RecordBuilder {
 public:
  explicit RecordBuilder(napi_env env) : env_(env) {}

  template <class T>
  RecordBuilder& required(const char* name, const T& value) {
    if (error_) return *this;
    auto converted = to_js(env_, value);
    if (!converted) {
      error_ = std::move(converted.error());
    } else {
      required_.push_back({name, *converted});
    }
    return *this;
  }

  template <class T>
  RecordBuilder& optional(const char* name, const std::optional<T>& value) {
    if (value) {
      optional_.push_back({name, [env = env_, copy = *value] { return to_js(env, copy); }});
    }
    return *this;
  }

  Result<napi_value> build();

 private:
  struct Required {
    const char* name;
    napi_value value;
  };
  struct Optional {
    const char* name;
    std::function<Result<napi_value>()> convert;
  };
  napi_env env_;
  std::optional<Error> error_;
  std::vector<Required> required_;
  std::vector<Optional> optional_;
};

}  // namespace napi
