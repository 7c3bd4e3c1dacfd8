/*
 * Takes one NativeLibrary through failed load, load, lookup, unload and destruction, asking the
 * loader itself whether the fixture is still mapped.
 */
#include "util/native_library.h"

#include <dlfcn.h>

#include <gtest/gtest.h>

#include "testing/utility_log_capture.h"

namespace {

// RTLD_NOLOAD yields a handle only for a library already in the process. That handle counts as a
// reference, so it is closed again to leave the count unchanged.
bool IsMapped(const char* path) {
  void* h = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
  if (h) dlclose(h);
  return h != nullptr;
}

using AnswerFn = int (*)();

TEST(NativeLibraryTest, LoadResolveAndClose) {
  {
    NativeLibrary lib;
    EXPECT_FALSE(lib.IsLoaded());
    EXPECT_FALSE(lib.Unload());
    EXPECT_EQ(lib.GetSymbol("kiv_fixture_answer"), nullptr);

    testing_support::UtilityLogCapture capture;
    EXPECT_FALSE(lib.Load("/nonexistent/libnothing.so"));
    EXPECT_FALSE(lib.IsLoaded());
    ASSERT_EQ(capture.lines().size(), 1u);
    EXPECT_EQ(capture.lines()[0].level, 40);
    EXPECT_EQ(capture.lines()[0].module, "NativeLibrary");
    // rfind with position 0 can match only at the start, making this a prefix test.
    EXPECT_EQ(capture.lines()[0].message.rfind(
                  "Unable to load library at path: /nonexistent/libnothing.so. Error: ", 0),
              0u);
    EXPECT_NE(capture.lines()[0].message.find("No such file"), std::string::npos);

    ASSERT_TRUE(lib.Load(KIV_NATIVE_FIXTURE));
    EXPECT_TRUE(IsMapped(KIV_NATIVE_FIXTURE));
    auto answer = reinterpret_cast<AnswerFn>(lib.GetSymbol("kiv_fixture_answer"));
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer(), 42);
    EXPECT_EQ(lib.GetSymbol("no_such_symbol"), nullptr);

    // A second load keeps the first library, whatever the path.
    EXPECT_TRUE(lib.Load("/nonexistent/libnothing.so"));
    EXPECT_NE(lib.GetSymbol("kiv_fixture_answer"), nullptr);

    // One Unload is enough to unmap the fixture, because the second Load returned early without
    // taking another reference.
    EXPECT_TRUE(lib.Unload());
    EXPECT_FALSE(lib.IsLoaded());
    EXPECT_FALSE(IsMapped(KIV_NATIVE_FIXTURE));
    EXPECT_FALSE(lib.Unload());

    // Loaded again so that the end of the scope leaves the closing to the destructor.
    ASSERT_TRUE(lib.Load(KIV_NATIVE_FIXTURE));
  }
  // Destroying a loaded object closes the library.
  EXPECT_FALSE(IsMapped(KIV_NATIVE_FIXTURE));
}

}  // namespace
