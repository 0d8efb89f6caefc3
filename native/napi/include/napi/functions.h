// The Node-API functions the addons call, bound by name from the host process at every module
// registration. Nothing links against the host's napi_* symbols: every call goes through fn().
#pragma once

#include <node_api.h>

// One entry per Node-API function used by any addon. Add a name here before calling it.
#define NAPI_BOUND_FUNCTIONS(X)        \
  X(napi_acquire_threadsafe_function)  \
  X(napi_add_env_cleanup_hook)         \
  X(napi_call_function)                \
  X(napi_call_threadsafe_function)     \
  X(napi_check_object_type_tag)        \
  X(napi_close_handle_scope)           \
  X(napi_coerce_to_string)             \
  X(napi_create_array)                 \
  X(napi_create_array_with_length)     \
  X(napi_create_buffer_copy)           \
  X(napi_create_double)                \
  X(napi_create_error)                 \
  X(napi_create_external)              \
  X(napi_create_external_buffer)       \
  X(napi_create_function)              \
  X(napi_create_int32)                 \
  X(napi_create_int64)                 \
  X(napi_create_object)                \
  X(napi_create_promise)               \
  X(napi_create_reference)             \
  X(napi_create_string_utf8)           \
  X(napi_create_threadsafe_function)   \
  X(napi_create_uint32)                \
  X(napi_define_class)                 \
  X(napi_define_properties)            \
  X(napi_delete_reference)             \
  X(napi_fatal_exception)              \
  X(napi_get_and_clear_last_exception) \
  X(napi_get_array_length)             \
  X(napi_get_boolean)                  \
  X(napi_get_buffer_info)              \
  X(napi_get_cb_info)                  \
  X(napi_get_element)                  \
  X(napi_get_global)                   \
  X(napi_get_instance_data)            \
  X(napi_get_last_error_info)          \
  X(napi_get_named_property)           \
  X(napi_get_new_target)               \
  X(napi_get_null)                     \
  X(napi_get_property)                 \
  X(napi_get_reference_value)          \
  X(napi_get_undefined)                \
  X(napi_get_value_bool)               \
  X(napi_get_value_double)             \
  X(napi_get_value_external)           \
  X(napi_get_value_int32)              \
  X(napi_get_value_int64)              \
  X(napi_get_value_string_utf8)        \
  X(napi_get_value_uint32)             \
  X(napi_has_named_property)           \
  X(napi_is_array)                     \
  X(napi_is_buffer)                    \
  X(napi_is_exception_pending)         \
  X(napi_new_instance)                 \
  X(napi_open_handle_scope)            \
  X(napi_reference_ref)                \
  X(napi_reference_unref)              \
  X(napi_reject_deferred)              \
  X(napi_release_threadsafe_function)  \
  X(napi_remove_wrap)                  \
  X(napi_resolve_deferred)             \
  X(napi_set_element)                  \
  X(napi_set_instance_data)            \
  X(napi_set_named_property)           \
  X(napi_set_property)                 \
  X(napi_strict_equals)                \
  X(napi_throw)                        \
  X(napi_type_tag_object)              \
  X(napi_typeof)                       \
  X(napi_unwrap)                       \
  X(napi_wrap)

namespace napi {

// Function pointers with the exact Node-API signatures, one member per name above.
struct Functions {
#define NAPI_DECLARE_SLOT(name) decltype(&::name) name;
  NAPI_BOUND_FUNCTIONS(NAPI_DECLARE_SLOT)
#undef NAPI_DECLARE_SLOT
};

// The table in use. Before the first binding every entry is its stand-by.
const Functions& fn();

// Binds every name from the host process image (dlopen(nullptr) + dlsym). A name the host does
// not export gets its stand-by: it writes "Node-API symbol <name> has not been loaded\n" to
// stderr and returns napi_ok without doing anything. Called by register_module.
void bind_from_host();

// A table of stand-bys only; tests start from it and replace the entries they need.
Functions standby_functions();

// Makes `table` the table in use (tests). Tables installed earlier stay valid, so a thread that
// still holds a reference from fn() is never left dangling.
void install_table(const Functions& table);

}  // namespace napi
