#pragma once
// The two ways an operation fails: an error value the caller decides about, or a fatal stop.
#include <stdexcept>
#include <string>
#include <string_view>

namespace vyr {

/// A failed operation's cause: the OS or SQLite code and its message, passed up unchanged.
struct Error {
    int code = 0;
    std::string message;
};

/// An unrecoverable stop; what() is "<fixed text>: <cause>". Caught only at a thread's entry,
/// by the scenario harness, in kiv's main, and by the two guards the poll loop keeps.
class FatalStop : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// Throws FatalStop with "<text>: <cause>".
[[noreturn]] void fatal_stop(std::string_view text, std::string_view cause);

}  // namespace vyr
