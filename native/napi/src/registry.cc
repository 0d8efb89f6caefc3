/*
 * Gathers export and class records in two process-wide tables and turns them into JavaScript
 * values each time an environment loads the module. Static initialisers fill the tables through
 * the registration constructors; register_module then copies them, so no table lock is held while
 * the host is called. Exports are set before classes, and both go through one Namespaces object,
 * so they share the object made for a namespace. A failing record is thrown as a JavaScript
 * exception and the loop goes on to the next. Class references are kept per environment and
 * dropped by a cleanup hook.
 */
#include "napi/registry.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <utility>

#include "napi/functions.h"
#include "napi/runtime.h"

namespace napi {
namespace {

// Function-local statics: the records come from static initialisers of other translation units,
// which may run before this one's.
struct ExportTable {
  std::shared_mutex lock;
  std::vector<ExportRecord> records;  // guarded by lock
};
ExportTable& export_table() {
  static ExportTable TABLE;
  return TABLE;
}

struct ClassTable {
  std::shared_mutex lock;
  // A vector and not a map: classes are defined in the order their keys were first recorded. The
  // price is a linear search in record_class.
  std::vector<std::pair<std::type_index, ClassRecord>> records;  // guarded by lock
};
ClassTable& class_table() {
  static ClassTable TABLE;
  return TABLE;
}

std::atomic<uint64_t> module_count{0};
std::atomic<bool> first_registration_done{false};
std::mutex cleanup_hook_mutex;
bool cleanup_hook_added = false;  // guarded by cleanup_hook_mutex

// The class references of each environment.
std::mutex class_refs_mutex;
std::map<napi_env, std::vector<std::pair<std::type_index, napi_ref>>>
    class_refs;  // guarded by class_refs_mutex

void cleanup_hook(void*) {
  if (module_count.fetch_sub(1) == 1) runtime::shutdown();
}

// Added to every environment that gets a class reference; `data` is that environment.
void free_class_refs(void* data) {
  auto env = static_cast<napi_env>(data);
  // The list is moved out under the lock and the references are deleted after it is let go, so no
  // host call runs while class_refs_mutex is held. An environment without an entry is left alone,
  // which makes a second run harmless.
  std::vector<std::pair<std::type_index, napi_ref>> refs;
  {
    std::lock_guard lock(class_refs_mutex);
    auto found = class_refs.find(env);
    if (found == class_refs.end()) return;
    refs = std::move(found->second);
    class_refs.erase(found);
  }
  for (const auto& entry : refs) fn().napi_delete_reference(env, entry.second);
}

// Stands in for a class recorded without a constructor. Returning null leaves `new` with the
// object the host has already made.
napi_value empty_constructor(napi_env, napi_callback_info) {
  return nullptr;
}

// Objects for namespaces, made on first use and set on `exports` at once.
class Namespaces {
 public:
  Namespaces(napi_env env, napi_value exports) : env_(env), exports_(exports) {}

  // Gives the object that a record's name is set on: `exports` itself without a namespace,
  // otherwise one object per name. An object is remembered only once it has been set on `exports`,
  // so after a failure the next request for that name tries again. The cached handles are plain
  // napi_values, valid only during the registration call, so a Namespaces must not outlive it.
  Result<napi_value> target(const std::optional<std::string>& name) {
    if (!name) return exports_;
    if (auto found = objects_.find(*name); found != objects_.end()) return found->second;
    const auto& api = fn();
    napi_value object = nullptr;
    std::string failure = "Failed to register namespace `" + *name + "`";
    if (auto made = check(api.napi_create_object(env_, &object), failure); !made) {
      return std::unexpected(std::move(made.error()));
    }
    if (auto set =
            check(api.napi_set_named_property(env_, exports_, name->c_str(), object), failure);
        !set) {
      return std::unexpected(std::move(set.error()));
    }
    objects_.emplace(*name, object);
    return object;
  }

 private:
  napi_env env_;
  napi_value exports_;
  std::map<std::string, napi_value> objects_;
};

void create_exports(napi_env env, Namespaces& namespaces) {
  const auto& api = fn();
  // A copy, so the create callbacks below run without the table's lock.
  auto records = recorded_exports();
  // Grouped by namespace in the order each namespace first appears; recorded order within.
  std::vector<std::optional<std::string>> groups;
  for (const auto& record : records) {
    // Records a in `x`, b without a namespace and c in `x` give the groups `x` and none, so the
    // values are set in the order a, c, b.
    if (std::find(groups.begin(), groups.end(), record.js_namespace) == groups.end()) {
      groups.push_back(record.js_namespace);
    }
  }
  for (const auto& group : groups) {
    auto target = namespaces.target(group);
    if (!target) {
      // Without its target object the whole group is skipped; the other groups are still tried.
      throw_error(env, target.error());
      continue;
    }
    for (const auto& record : records) {
      if (record.js_namespace != group) continue;
      auto value = record.create(env);
      if (!value) {
        throw_error(env, value.error());
        continue;
      }
      if (auto set = check(api.napi_set_named_property(env, *target, record.name.c_str(), *value),
                           "Failed to register export `" + record.name + "`");
          !set) {
        throw_error(env, set.error());
      }
    }
  }
}

// Defines one class, keeps a strong reference to its constructor and sets it on its namespace
// last, so JavaScript sees the name only after the methods are in place. Each failing step ends
// the work on this class and returns its error to register_module.
Result<void> define_class(napi_env env, Namespaces& namespaces, std::type_index key,
                          const ClassRecord& record) {
  const auto& api = fn();
  std::string failure = "Failed to register class `" + record.name + "`";
  napi_callback constructor = nullptr;
  std::vector<napi_property_descriptor> methods;
  for (const auto& property : record.properties) {
    // The first constructor wins. Further ones are skipped and do not become methods.
    if (property.constructor && constructor == nullptr) {
      constructor = property.method;
      continue;
    }
    if (property.constructor) continue;
    // The descriptor borrows the characters of property.name, so `record` must stay unchanged
    // until napi_define_properties has run.
    methods.push_back(napi_property_descriptor{property.name.c_str(), nullptr, property.method,
                                               nullptr, nullptr, nullptr, property.attributes,
                                               nullptr});
  }
  if (constructor == nullptr) constructor = empty_constructor;
  napi_value cls = nullptr;
  // Methods go on the prototype rather than into the class definition: the host gives methods
  // of a class definition a receiver check that throws its own TypeError ("Illegal invocation")
  // before the method runs, where ours must report the unwrap error. Methods check their
  // receiver themselves (unwrap with the class's type tag).
  if (auto defined = check(api.napi_define_class(env, record.name.c_str(), record.name.size(),
                                                 constructor, nullptr, 0, nullptr, &cls),
                           failure);
      !defined) {
    return defined;
  }
  if (!methods.empty()) {
    napi_value prototype = nullptr;
    if (auto found = check(api.napi_get_named_property(env, cls, "prototype", &prototype), failure);
        !found) {
      return found;
    }
    if (auto defined = check(
            api.napi_define_properties(env, prototype, methods.size(), methods.data()), failure);
        !defined) {
      return defined;
    }
  }
  // The initial count of 1 makes the reference strong: the collector cannot take the constructor
  // while the table holds it.
  napi_ref ref = nullptr;
  if (auto referenced = check(api.napi_create_reference(env, cls, 1, &ref), failure); !referenced) {
    return referenced;
  }
  bool first_of_env = false;
  {
    std::lock_guard lock(class_refs_mutex);
    auto& refs = class_refs[env];
    // Read before the new entry goes in. With three classes in one environment the first finds the
    // list empty and adds the hook; the other two only append, so the hook is added once.
    first_of_env = refs.empty();
    refs.emplace_back(key, ref);
  }
  // An environment's references go with it; the table must not keep them, nor its address,
  // which a later environment may be given.
  if (first_of_env) {
    if (auto added = check(api.napi_add_env_cleanup_hook(env, free_class_refs, env), failure);
        !added) {
      // Without the hook nothing would drop the entry later, so it is removed at once, together
      // with the reference just made.
      free_class_refs(env);
      return added;
    }
  }
  auto target = namespaces.target(record.js_namespace);
  if (!target) return std::unexpected(std::move(target.error()));
  return check(api.napi_set_named_property(env, *target, record.name.c_str(), cls), failure);
}

}  // namespace

void record_export(ExportRecord record) {
  auto& table = export_table();
  std::unique_lock lock(table.lock);
  table.records.push_back(std::move(record));
}

// Merges records that share a key, so a class may be recorded in several parts. The last name
// wins, a namespace is replaced only by a part that has one, properties are appended in recording
// order, and `iterator` stays set once a part sets it.
void record_class(std::type_index key, ClassRecord record) {
  auto& table = class_table();
  std::unique_lock lock(table.lock);
  for (auto& [existing_key, existing] : table.records) {
    if (existing_key != key) continue;
    if (record.js_namespace) existing.js_namespace = std::move(record.js_namespace);
    existing.name = std::move(record.name);
    for (auto& property : record.properties) existing.properties.push_back(std::move(property));
    existing.iterator = existing.iterator || record.iterator;
    return;
  }
  table.records.emplace_back(key, std::move(record));
}

// Returns a copy made under the shared lock; records added later do not show in it.
std::vector<ExportRecord> recorded_exports() {
  auto& table = export_table();
  std::shared_lock lock(table.lock);
  return table.records;
}

std::vector<ClassRecord> recorded_classes() {
  auto& table = class_table();
  std::shared_lock lock(table.lock);
  std::vector<ClassRecord> records;
  for (const auto& entry : table.records) records.push_back(entry.second);
  return records;
}

ExportRegistration::ExportRegistration(ExportRecord record) {
  record_export(std::move(record));
}

ClassRegistration::ClassRegistration(std::type_index key, ClassRecord record) {
  record_class(key, std::move(record));
}

napi_value register_module(napi_env env, napi_value exports, ModuleOptions options) {
  // Comes first because everything below reaches the host through fn().
  bind_from_host();

  // fetch_add returns the count before the addition. The first caller gets 0 and goes on; a second
  // one arriving meanwhile gets 1 and yields until the first has finished. The flag is not set
  // back, so later calls pass straight through.
  if (module_count.fetch_add(1) != 0) {
    while (!first_registration_done.load(std::memory_order_acquire)) std::this_thread::yield();
  }

  Namespaces namespaces(env, exports);
  create_exports(env, namespaces);

  // Copied here and not through recorded_classes, which leaves out the keys that define_class
  // needs.
  std::vector<std::pair<std::type_index, ClassRecord>> classes;
  {
    auto& table = class_table();
    std::shared_lock lock(table.lock);
    classes = table.records;
  }
  for (const auto& [key, record] : classes) {
    if (auto defined = define_class(env, namespaces, key, record); !defined) {
      throw_error(env, defined.error());
    }
  }

  // start does nothing when a pool already runs, so a further registration keeps the existing
  // workers.
  if (options.start_runtime) runtime::start();

  if (options.add_cleanup_hook) {
    std::lock_guard lock(cleanup_hook_mutex);
    if (!cleanup_hook_added) {
      if (auto added = check(fn().napi_add_env_cleanup_hook(env, cleanup_hook, nullptr),
                             "Failed to add env cleanup hook");
          !added) {
        throw_error(env, added.error());
      }
      cleanup_hook_added = true;
    }
  }

  // The release store pairs with the acquire load above: a thread that sees true also sees what
  // the first registration wrote.
  first_registration_done.store(true, std::memory_order_release);
  return exports;
}

}  // namespace napi
