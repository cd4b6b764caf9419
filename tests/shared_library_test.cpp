// Loading a library at run time: what the bridge relies on to bind the NATS client only when needed.
#include "platform/shared_library.h"

#include <gtest/gtest.h>

namespace vyr::platform {
namespace {

// A library every machine of the platform has, and a function it exports.
#ifdef _WIN32
constexpr const char* kSystemLibrary = "kernel32.dll";
constexpr const char* kExported = "GetTickCount64";
#else
constexpr const char* kSystemLibrary = "libc.so.6";
constexpr const char* kExported = "getpid";
#endif

TEST(SharedLibrary, ASystemLibraryLoadsAndGivesItsFunctions) {
    const auto library = load_shared_library(kSystemLibrary);
    ASSERT_TRUE(library) << library.error().message;
    EXPECT_NE(library_symbol(*library, kExported), nullptr);
    EXPECT_EQ(library_symbol(*library, "vyr_no_such_function"), nullptr);
}

TEST(SharedLibrary, AMissingLibraryIsAnErrorNamingIt) {
    const auto library = load_shared_library("libvyr-no-such-library.so.9");
    ASSERT_FALSE(library);
    EXPECT_NE(library.error().message.find("libvyr-no-such-library.so.9"), std::string::npos) << library.error().message;
}

}  // namespace
}  // namespace vyr::platform
