/*
 * Runs `nm` over each addon that has been built and fails if an undefined dynamic symbol contains
 * `napi_`.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace {

// The addons bind Node-API at run time; the loader must find no napi_* symbol to resolve.
TEST(AddonSymbolsTest, AddonsImportNoNodeApiSymbols) {
  // Counts the addons found, so that a build without them reports a skip and not a pass.
  int checked = 0;
  for (const char* addon : {"vistrel.node", "brontal.node"}) {
    std::filesystem::path path = std::filesystem::path(NAPI_ADDON_DIR) / addon;
    if (!std::filesystem::exists(path)) continue;
    ++checked;
    std::string command = "nm -D --undefined-only '" + path.string() + "'";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
    // A failed `nm` could leave the output empty, which the search below would take for success.
    ASSERT_EQ(pclose(pipe), 0) << command;
    EXPECT_EQ(output.find("napi_"), std::string::npos) << addon << ":\n" << output;
  }
  if (checked == 0) GTEST_SKIP() << "no addon built in " << NAPI_ADDON_DIR;
}

}  // namespace
