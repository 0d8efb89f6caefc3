/*
 * Checks that class records registered under one type key merge into a single record, while a
 * record under another key stays apart. The test records three pieces for one type and one for
 * another, takes the registry's records and looks them up by name. It goes by name because the
 * registry outlives a single call and may hold other records too.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "napi/registry.h"

namespace {

// Empty types that serve only as distinct typeid keys.
struct Merged {};
struct Other {};

napi_value method(napi_env, napi_callback_info) {
  return nullptr;
}

const napi::ClassRecord* find(const std::vector<napi::ClassRecord>& records,
                              const std::string& name) {
  auto found = std::find_if(records.begin(), records.end(),
                            [&](const auto& record) { return record.name == name; });
  return found == records.end() ? nullptr : &*found;
}

std::vector<std::string> names(const napi::ClassRecord& record) {
  std::vector<std::string> result;
  for (const auto& property : record.properties) result.push_back(property.name);
  return result;
}

TEST(RegistryTest, RecordsUnderOneKeyMerge) {
  napi::record_class(
      typeid(Merged),
      {.name = "First",
       .properties = {{.name = "b", .method = method},
                      {.name = "constructor", .method = method, .constructor = true}}});
  napi::record_class(typeid(Other), {.name = "Other", .properties = {{.name = "x"}}});
  napi::record_class(typeid(Merged),
                     {.name = "Merged", .properties = {{.name = "c"}}, .iterator = true});
  // A record without properties or iterator flag must take nothing away: the property list and the
  // flag set earlier are still expected below.
  napi::record_class(typeid(Merged), {.name = "Merged"});

  auto records = napi::recorded_classes();
  // The latest name wins, so "First" no longer finds anything.
  EXPECT_EQ(find(records, "First"), nullptr);
  const auto* merged = find(records, "Merged");
  ASSERT_NE(merged, nullptr);
  EXPECT_EQ(names(*merged), (std::vector<std::string>{"b", "constructor", "c"}));
  EXPECT_TRUE(merged->iterator);
  EXPECT_TRUE(merged->properties[1].constructor);
  EXPECT_EQ(merged->properties[0].attributes, napi_default_jsproperty);

  const auto* other = find(records, "Other");
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(names(*other), (std::vector<std::string>{"x"}));
  EXPECT_FALSE(other->iterator);
}

}  // namespace
