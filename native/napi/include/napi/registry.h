// Load-time registry of a module's JavaScript surface and the module entry that creates it.
// Records are made from static initialisers of the addon (before any environment exists);
// register_module() turns them into functions and classes on `exports`.
#pragma once

#include <optional>
#include <string>
#include <typeindex>
#include <vector>

#include <node_api.h>

#include "napi/status.h"

namespace napi {

// Creates the JavaScript value of one export (normally with napi_create_function).
using ExportCallback = Result<napi_value> (*)(napi_env env);

struct ExportRecord {
  std::optional<std::string> js_namespace{};  // none: set directly on `exports`
  std::string name{};
  ExportCallback create = nullptr;
};

struct PropertyRecord {
  std::string name{};
  napi_callback method = nullptr;
  napi_property_attributes attributes =
      napi_default_jsproperty;  // writable|enumerable|configurable
  bool constructor = false;     // the class constructor; not installed as a method
};

struct ClassRecord {
  std::optional<std::string> js_namespace{};
  std::string name{};
  std::vector<PropertyRecord> properties{};
  bool iterator = false;  // recorded and merged only; no class of ours installs an iterator
};

// Appends to the process-wide export list (recorded order is creation order).
void record_export(ExportRecord record);

// Adds a class record under `key`, the native type it wraps. A second record under the same key
// sets the name again (and the namespace, when it names one), appends its properties and ORs its
// iterator flag in.
void record_class(std::type_index key, ClassRecord record);

// Snapshots of the tables (tests, and register_module itself).
std::vector<ExportRecord> recorded_exports();
std::vector<ClassRecord> recorded_classes();

// For static initialisers in the addon's translation units:
//   static const napi::ExportRegistration LIST_SOURCES{{.name = "listSources", .create = ...}};
struct ExportRegistration {
  explicit ExportRegistration(ExportRecord record);
};
struct ClassRegistration {
  ClassRegistration(std::type_index key, ClassRecord record);
};

struct ModuleOptions {
  bool start_runtime = false;     // start the task runtime unless one runs
  bool add_cleanup_hook = false;  // once per process: the hook that shuts the runtime down
};

// The module entry's work, in order:
// 1. bind Node-API from the host;
// 2. count the module (a later registration spins until the first has finished);
// 3. create the exports, grouped by namespace in recorded order, and set them on `exports`
//    ("Failed to register export `<name>`");
// 4. define the classes ("Failed to register class `<name>`"): napi_define_class with the
//    constructor, then the methods on its prototype (so that they check `this` themselves rather
//    than the host throwing its own TypeError), a reference to each class kept for this
//    environment;
// 5. start the runtime (options.start_runtime);
// 6. add the clean-up hook once per process ("Failed to add env cleanup hook"); the hook lowers
//    the module count and shuts the runtime down when it reaches zero.
// Every failure is thrown (the first one wins) and registration goes on. Returns `exports`.
napi_value register_module(napi_env env, napi_value exports, ModuleOptions options);

}  // namespace napi
