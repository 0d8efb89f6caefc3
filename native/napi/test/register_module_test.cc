/*
 * Registers a module against the fake host and checks the exports, the error thrown, the order of
 * calls and the cleanup hooks. Static registration objects record what the module offers before
 * the test runs. The exported C functions let register_module bind its calls by name, and they
 * forward to the fake host's table saved in HOST. Two of the four value exports fail on purpose,
 * to show that the others and the class are still created. A second registration then shows which
 * hooks are shared and what they release.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "fake_host.h"
#include "napi/convert.h"
#include "napi/registry.h"
#include "napi/runtime.h"

// The test binary exports these names (ENABLE_EXPORTS), so register_module binds them from the
// "host" like it binds Node.js's; each answers from HOST, the fake host's table.
namespace {
// Must be filled from the fake host's table before register_module runs, because the functions
// below forward to whatever it holds.
napi::Functions HOST{};
}  // namespace

extern "C" {
napi_status napi_create_string_utf8(napi_env env, const char* text, size_t length,
                                    napi_value* result) {
  return HOST.napi_create_string_utf8(env, text, length, result);
}
napi_status napi_create_object(napi_env env, napi_value* result) {
  return HOST.napi_create_object(env, result);
}
napi_status napi_set_named_property(napi_env env, napi_value object, const char* name,
                                    napi_value value) {
  return HOST.napi_set_named_property(env, object, name, value);
}
napi_status napi_get_named_property(napi_env env, napi_value object, const char* name,
                                    napi_value* result) {
  return HOST.napi_get_named_property(env, object, name, result);
}
napi_status napi_define_class(napi_env env, const char* name, size_t length,
                              napi_callback constructor, void* data, size_t count,
                              const napi_property_descriptor* properties, napi_value* result) {
  return HOST.napi_define_class(env, name, length, constructor, data, count, properties, result);
}
napi_status napi_define_properties(napi_env env, napi_value object, size_t count,
                                   const napi_property_descriptor* properties) {
  return HOST.napi_define_properties(env, object, count, properties);
}
napi_status napi_create_reference(napi_env env, napi_value value, uint32_t count,
                                  napi_ref* result) {
  return HOST.napi_create_reference(env, value, count, result);
}
napi_status napi_delete_reference(napi_env env, napi_ref ref) {
  return HOST.napi_delete_reference(env, ref);
}
napi_status napi_add_env_cleanup_hook(napi_env env, napi_cleanup_hook hook, void* arg) {
  return HOST.napi_add_env_cleanup_hook(env, hook, arg);
}
napi_status napi_is_exception_pending(napi_env env, bool* result) {
  return HOST.napi_is_exception_pending(env, result);
}
napi_status napi_get_and_clear_last_exception(napi_env env, napi_value* result) {
  return HOST.napi_get_and_clear_last_exception(env, result);
}
napi_status napi_throw(napi_env env, napi_value error) {
  return HOST.napi_throw(env, error);
}
napi_status napi_create_error(napi_env env, napi_value code, napi_value message,
                              napi_value* result) {
  return HOST.napi_create_error(env, code, message, result);
}
}

namespace {

using napi_test::FakeHost;

napi::Result<napi_value> make_value(napi_env env) {
  return napi::to_js(env, "value");
}
// Fails while the value is being created, so no attempt to set the property "broken" follows and
// none is expected in the log.
napi::Result<napi_value> refuse(napi_env) {
  return std::unexpected(napi::Error{napi_generic_failure, "Failed to register function `broken`"});
}
napi_value method(napi_env, napi_callback_info) {
  return nullptr;
}

// Serves just as a distinct type whose typeid identifies the class registration.
struct Wrapped {};

// Objects in one source file are constructed in the order they are declared, which gives the
// recorded order the test relies on. LAST follows both failing exports to show that registration
// goes on after them.
const napi::ExportRegistration FIRST{{.name = "first", .create = make_value}};
const napi::ExportRegistration BROKEN{{.name = "broken", .create = refuse}};
const napi::ExportRegistration UNSETTABLE{{.name = "unsettable", .create = make_value}};
const napi::ExportRegistration LAST{{.name = "last", .create = make_value}};
// The names are deliberately not in alphabetical order, so the test can tell recorded order from
// sorted order. The entry marked as constructor must not appear among the prototype's methods.
const napi::ClassRegistration WRAPPED{
    typeid(Wrapped),
    {.name = "Wrapped",
     .properties = {{.name = "zeta", .method = method},
                    {.name = "constructor", .method = method, .constructor = true},
                    {.name = "alpha", .method = method}}}};

TEST(RegisterModuleTest, CreatesEverythingAndThrowsOnlyTheFirstFailure) {
  auto& host = FakeHost::get();
  host.reset();
  // The fake refuses to set this one name. The failure thus comes from the host after the value
  // was created, unlike that of "broken".
  host.fail_name = "unsettable";
  host.set_named_status = napi_object_expected;
  // Saved while the fake table is still bound. Registration binds the exported functions above, so
  // forwarding through napi::fn() at that point would lead them back to themselves.
  HOST = napi::fn();
  // Made after the reset, which would have destroyed it.
  napi_value exports = host.make(napi_test::Value{.type = napi_object});

  bool started = napi::runtime::start(1);  // whatever ran before, a pool now runs
  (void)started;
  EXPECT_EQ(
      napi::register_module(host.env(), exports, {.start_runtime = true, .add_cleanup_hook = true}),
      exports);

  auto& properties = host.at(exports).properties;
  EXPECT_EQ(properties.count("first"), 1u);
  EXPECT_EQ(properties.count("broken"), 0u);
  EXPECT_EQ(properties.count("unsettable"), 0u);
  EXPECT_EQ(properties.count("last"), 1u);
  ASSERT_EQ(properties.count("Wrapped"), 1u);

  // The creation callback's error is thrown; the later failure finds it pending and leaves it.
  ASSERT_FALSE(host.thrown.empty());
  // More than one throw is allowed here, provided that the text is that of the first failure. The
  // refused "unsettable" must not replace it.
  for (napi_value thrown : host.thrown) {
    EXPECT_EQ(host.at(thrown).text, "Failed to register function `broken`");
  }

  // Exports in recorded order, then the class: defined without methods, which go on its
  // prototype. (Classes other tests record may come in between.)
  const std::vector<std::string> expected = {
      "napi_set_named_property first", "napi_set_named_property unsettable",
      "napi_set_named_property last",  "napi_define_class Wrapped 0",
      "napi_define_properties",        "napi_set_named_property Wrapped"};
  auto at = host.log.begin();
  for (const auto& entry : expected) {
    // The search resumes at the previous match, so entries must appear in this order but may have
    // others between them. Starting on the match itself does no harm, as neighbouring entries
    // differ.
    at = std::find(at, host.log.end(), entry);
    ASSERT_NE(at, host.log.end()) << entry << " in order";
  }
  auto defined = std::find(host.log.begin(), host.log.end(), "napi_define_class Wrapped 0");
  // Stricter than the search above: the methods must be defined directly after their class, with
  // no other logged call in between.
  EXPECT_EQ(*std::next(defined), "napi_define_properties");
  // This is the object the fake attached to the class in napi_define_class, so its defined keys
  // show where the methods went.
  napi_value prototype = host.at(properties["Wrapped"]).properties["prototype"];
  EXPECT_EQ(host.at(prototype).defined_keys, (std::vector<std::string>{"zeta", "alpha"}));

  // The environment's class references get one hook of their own, which frees them.
  ASSERT_EQ(host.cleanup_hooks.size(), 2u);
  const auto [refs_hook, refs_env] = host.cleanup_hooks[0];
  EXPECT_EQ(refs_env, static_cast<void*>(host.env()));

  // A second registration adds no second runtime hook (nor a second references hook for the
  // same environment); the one runtime hook then leaves the runtime running, since a
  // registration remains.
  host.pending = nullptr;
  // The pending error was cleared first, so this registration does not start with the earlier
  // failure still outstanding.
  napi::register_module(host.env(), host.make(napi_test::Value{.type = napi_object}),
                        {.start_runtime = true, .add_cleanup_hook = true});
  ASSERT_EQ(host.cleanup_hooks.size(), 2u);
  // The fake stores hooks without running them, so the test calls the runtime hook itself with its
  // recorded argument.
  host.cleanup_hooks[1].first(host.cleanup_hooks[1].second);
  EXPECT_TRUE(napi::runtime::running());

  // Counted beforehand because the log may already hold deletions. The check is for growth and not
  // for an exact number, since classes recorded by other tests may add references of their own.
  const size_t deleted_before =
      std::count(host.log.begin(), host.log.end(), "napi_delete_reference");
  refs_hook(refs_env);
  EXPECT_GT(std::count(host.log.begin(), host.log.end(), "napi_delete_reference"), deleted_before);
}

}  // namespace
