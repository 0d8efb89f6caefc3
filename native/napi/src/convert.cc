/*
 * Converts values between JavaScript and C++, returning a host failure as an Error that says what
 * was being attempted. Readers for strings, numbers and booleans rely on the host's own type check
 * and, when it refuses, add a description of the value received. Making that description can run
 * JavaScript, so describe_value controls when it happens and clears any exception it causes.
 * Writers share one small helper that turns a status into a value or an error, and
 * RecordBuilder::build assembles whole objects from fields gathered beforehand.
 */
#include "napi/convert.h"

namespace napi {
namespace {

std::string_view type_name(napi_valuetype type) {
  switch (type) {
    case napi_undefined:
      return "undefined";
    case napi_null:
      return "null";
    case napi_boolean:
      return "boolean";
    case napi_number:
      return "number";
    case napi_string:
      return "string";
    case napi_symbol:
      return "symbol";
    case napi_object:
      return "object";
    case napi_function:
      return "function";
    case napi_external:
      return "external";
    case napi_bigint:
      return "bigint";
  }
  // Reached only for a type number outside the cases above, which a newer host could return.
  return "value";
}

// Asks for the byte length first, then reads into a buffer of that size. Failure gives an empty
// optional and leaves any pending exception for describe_value to clear.
std::optional<std::string> read_string(napi_env env, napi_value value) {
  const auto& api = fn();
  size_t length = 0;
  if (api.napi_get_value_string_utf8(env, value, nullptr, 0, &length) != napi_ok) return {};
  std::string text(length, '\0');
  if (api.napi_get_value_string_utf8(env, value, text.data(), length + 1, &length) != napi_ok) {
    return {};
  }
  text.resize(length);
  return text;
}

// Runs JSON.stringify as found on the global object, so a toJSON method or a getter may execute
// here and may throw, as a cyclic object also does. The final type test is needed because
// stringify can succeed with undefined, for instance when toJSON returns undefined.
std::optional<std::string> json_text(napi_env env, napi_value value) {
  const auto& api = fn();
  napi_value global = nullptr;
  napi_value json = nullptr;
  napi_value stringify = nullptr;
  napi_value text = nullptr;
  napi_valuetype type = napi_undefined;
  if (api.napi_get_global(env, &global) != napi_ok ||
      api.napi_get_named_property(env, global, "JSON", &json) != napi_ok ||
      api.napi_get_named_property(env, json, "stringify", &stringify) != napi_ok ||
      api.napi_call_function(env, json, stringify, 1, &value, &text) != napi_ok ||
      api.napi_typeof(env, text, &type) != napi_ok || type != napi_string) {
    return {};
  }
  return read_string(env, text);
}

// Text by type: the string abc becomes "abc" with its quotes, the number 5 becomes 5, an array of
// 1 and 2 becomes [1,2], and a nameless function becomes function <anonymous>. Whenever the
// detailed text cannot be had, the case breaks out to the plain type name at the end, which also
// serves undefined, null, symbol and external.
std::string describe_known(napi_env env, napi_value value, napi_valuetype type) {
  const auto& api = fn();
  switch (type) {
    case napi_string:
      if (auto text = read_string(env, value)) return "\"" + *text + "\"";
      break;
    case napi_number:
    case napi_boolean:
    case napi_bigint: {
      napi_value text = nullptr;
      if (api.napi_coerce_to_string(env, value, &text) == napi_ok) {
        if (auto read = read_string(env, text)) return *read;
      }
      break;
    }
    case napi_object:
      if (auto text = json_text(env, value)) return *text;
      break;
    case napi_function: {
      napi_value name = nullptr;
      if (api.napi_get_named_property(env, value, "name", &name) == napi_ok) {
        if (auto text = read_string(env, name)) {
          return "function " + (text->empty() ? std::string("<anonymous>") : *text);
        }
      }
      break;
    }
    default:
      break;
  }
  return std::string(type_name(type));
}

Error conversion_error(napi_env env, napi_status status, std::string_view expected,
                       napi_value value) {
  // For the string abc where a number was wanted, the message reads: Expected a number, received
  // "abc".
  return status_error(
      status, "Expected " + std::string(expected) + ", received " + describe_value(env, value));
}

// `make` fills the value it is given; its status decides.
template <class Make>
Result<napi_value> made(Make make, std::string_view what) {
  napi_value value = nullptr;
  if (napi_status status = make(&value); status != napi_ok) {
    return std::unexpected(status_error(status, std::string(what)));
  }
  return value;
}

}  // namespace

Result<void> detail::read_call(napi_env env, napi_callback_info info, std::size_t count,
                               napi_value* args, napi_value* this_arg) {
  const auto& api = fn();
  // Goes in as the number of slots in args. The count the host writes back is not used, so callers
  // cannot tell a missing argument from an explicit undefined.
  std::size_t argc = count;
  if (auto read = check(
          api.napi_get_cb_info(env, info, &argc, count > 0 ? args : nullptr, this_arg, nullptr),
          "Failed to initialize napi function call.");
      !read) {
    return read;
  }
  // The host fills missing slots with undefined; a slot it left empty is made so here.
  for (std::size_t index = 0; index < count; ++index) {
    if (args[index] == nullptr) {
      if (auto filled = check(api.napi_get_undefined(env, &args[index]),
                              "Failed to initialize napi function call.");
          !filled) {
        return filled;
      }
    }
  }
  return {};
}

// Builds the "received ..." part of conversion messages. It has no error result: each failure
// falls back to a vaguer text, down to "a value" when even the type cannot be read.
std::string describe_value(napi_env env, napi_value value) {
  const auto& api = fn();
  napi_valuetype type = napi_undefined;
  if (api.napi_typeof(env, value, &type) != napi_ok) return "a value";
  bool pending = false;
  // Describing must not disturb an exception that was already there.
  if (api.napi_is_exception_pending(env, &pending) != napi_ok || pending) {
    return std::string(type_name(type));
  }
  std::string text = describe_known(env, value, type);
  // No exception was pending before, so one found now was raised by the description itself. Left
  // in place, it would be thrown by throw_error instead of the conversion error being built.
  if (api.napi_is_exception_pending(env, &pending) == napi_ok && pending) {
    napi_value ignored = nullptr;
    api.napi_get_and_clear_last_exception(env, &ignored);
  }
  return text;
}

Result<napi_valuetype> type_of(napi_env env, napi_value value) {
  napi_valuetype type = napi_undefined;
  if (auto read = check(fn().napi_typeof(env, value, &type), "Failed to read the type of a value");
      !read) {
    return std::unexpected(std::move(read.error()));
  }
  return type;
}

Result<std::string> FromJs<std::string>::convert(napi_env env, napi_value value) {
  const auto& api = fn();
  size_t length = 0;
  if (napi_status status = api.napi_get_value_string_utf8(env, value, nullptr, 0, &length);
      status != napi_ok) {
    return std::unexpected(conversion_error(env, status, "a string", value));
  }
  // The length counts UTF-8 bytes without the terminator: "é" gives 2. The second call is told 3,
  // because the host also writes a terminating zero, which lands on the string's own terminator.
  std::string text(length, '\0');
  if (napi_status status =
          api.napi_get_value_string_utf8(env, value, text.data(), length + 1, &length);
      status != napi_ok) {
    return std::unexpected(conversion_error(env, status, "a string", value));
  }
  text.resize(length);
  return text;
}

// Only the status is tested. There is no check for a fraction or for the range, so whatever the
// host makes of such a number is returned as it is.
Result<uint32_t> FromJs<uint32_t>::convert(napi_env env, napi_value value) {
  uint32_t number = 0;
  if (napi_status status = fn().napi_get_value_uint32(env, value, &number); status != napi_ok) {
    return std::unexpected(conversion_error(env, status, "a number", value));
  }
  return number;
}

// Takes real booleans only, without JavaScript truthiness: the number 1 fails with "Expected a
// boolean, received 1".
Result<bool> FromJs<bool>::convert(napi_env env, napi_value value) {
  bool flag = false;
  if (napi_status status = fn().napi_get_value_bool(env, value, &flag); status != napi_ok) {
    return std::unexpected(conversion_error(env, status, "a boolean", value));
  }
  return flag;
}

// NaN and the infinities are numbers too and pass through; a caller that needs a finite value must
// test for it.
Result<double> FromJs<double>::convert(napi_env env, napi_value value) {
  double number = 0;
  if (napi_status status = fn().napi_get_value_double(env, value, &number); status != napi_ok) {
    return std::unexpected(conversion_error(env, status, "a number", value));
  }
  return number;
}

// A missing property is not an error: it comes back as undefined with type napi_undefined, and the
// caller decides whether that is allowed. The read can run a getter or a proxy trap, and an
// exception from it surfaces as the "Failed to read property" error with the exception still
// pending.
Result<Property> get_property(napi_env env, napi_value object, std::string_view key) {
  const auto& api = fn();
  napi_value name = nullptr;
  Property property;
  std::string quoted = "`" + std::string(key) + "`";
  if (auto made = check(api.napi_create_string_utf8(env, key.data(), key.size(), &name),
                        "Failed to create property key " + quoted);
      !made) {
    return std::unexpected(std::move(made.error()));
  }
  if (auto read = check(api.napi_get_property(env, object, name, &property.value),
                        "Failed to read property " + quoted);
      !read) {
    return std::unexpected(std::move(read.error()));
  }
  if (auto typed = check(api.napi_typeof(env, property.value, &property.type),
                         "Failed to read the type of property " + quoted);
      !typed) {
    return std::unexpected(std::move(typed.error()));
  }
  return property;
}

Result<napi_value> undefined_value(napi_env env) {
  return made([&](napi_value* out) { return fn().napi_get_undefined(env, out); },
              "Failed to get undefined");
}

Result<napi_value> null_value(napi_env env) {
  return made([&](napi_value* out) { return fn().napi_get_null(env, out); }, "Failed to get null");
}

// Lets a value that is already JavaScript go through the same overload set as native ones.
Result<napi_value> to_js(napi_env, napi_value value) {
  return value;
}

Result<napi_value> to_js(napi_env env, bool value) {
  return made([&](napi_value* out) { return fn().napi_get_boolean(env, value, out); },
              "Failed to create boolean");
}

Result<napi_value> to_js(napi_env env, uint32_t value) {
  return made([&](napi_value* out) { return fn().napi_create_uint32(env, value, out); },
              "Failed to create number");
}

Result<napi_value> to_js(napi_env env, int32_t value) {
  return made([&](napi_value* out) { return fn().napi_create_int32(env, value, out); },
              "Failed to create number");
}

// The result is a JavaScript number, not a bigint, so integers beyond 2^53 in magnitude can lose
// precision: 9007199254740993 arrives as 9007199254740992.
Result<napi_value> to_js(napi_env env, int64_t value) {
  return made([&](napi_value* out) { return fn().napi_create_int64(env, value, out); },
              "Failed to create number");
}

Result<napi_value> to_js(napi_env env, double value) {
  return made([&](napi_value* out) { return fn().napi_create_double(env, value, out); },
              "Failed to create number");
}

Result<napi_value> to_js(napi_env env, std::string_view value) {
  return made(
      [&](napi_value* out) {
        // The size is passed explicitly, so the view needs no terminator and embedded zero bytes
        // are kept.
        return fn().napi_create_string_utf8(env, value.data(), value.size(), out);
      },
      "Failed to create string");
}

Result<napi_value> to_js(napi_env env, const std::string& value) {
  return to_js(env, std::string_view(value));
}

// Without this overload a string literal would choose the bool one, since pointer to bool is a
// built-in conversion and ranks above building a string_view. The pointer must be non-null and
// zero-terminated, as its length is measured here.
Result<napi_value> to_js(napi_env env, const char* value) {
  return to_js(env, std::string_view(value));
}

// An error stored earlier in the builder wins, before any object is made. Required fields are then
// defined in one call and optional ones set one by one, so required names come first in property
// order. The stored error is moved out, so build is meant to be called once.
Result<napi_value> RecordBuilder::build() {
  if (error_) return std::unexpected(std::move(*error_));
  const auto& api = fn();
  napi_value object = nullptr;
  if (auto created = check(api.napi_create_object(env_, &object), "Failed to create object");
      !created) {
    return std::unexpected(std::move(created.error()));
  }
  std::vector<napi_property_descriptor> descriptors;
  descriptors.reserve(required_.size());
  for (const auto& field : required_) {
    // The three attributes make each field behave like one set by plain assignment; napi_default
    // would leave it read-only and hidden from enumeration.
    descriptors.push_back(napi_property_descriptor{
        field.name, nullptr, nullptr, nullptr, nullptr, field.value,
        static_cast<napi_property_attributes>(napi_writable | napi_enumerable | napi_configurable),
        nullptr});
  }
  // An empty vector may have a null data pointer, so a record without required fields skips the
  // call.
  if (!descriptors.empty()) {
    if (auto defined =
            check(api.napi_define_properties(env_, object, descriptors.size(), descriptors.data()),
                  "Failed to define properties of object");
        !defined) {
      return std::unexpected(std::move(defined.error()));
    }
  }
  for (auto& field : optional_) {
    // Conversion of an optional field is put off until here, after the required ones are in place.
    // Its error is returned unchanged, and the half-filled object is left to the garbage
    // collector.
    auto value = field.convert();
    if (!value) return value;
    if (auto set = check(api.napi_set_named_property(env_, object, field.name, *value),
                         "Failed to set property `" + std::string(field.name) + "`");
        !set) {
      return std::unexpected(std::move(set.error()));
    }
  }
  return object;
}

}  // namespace napi
