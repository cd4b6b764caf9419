#pragma once
// Where per-user data lives when nothing names the tool's home: the platform's convention.
namespace vyr::platform {

/// The Windows profile's local application data, or the XDG data folder on Linux and other POSIX
/// systems. Defined beside the environment calls of each platform.
enum class DataHomeConvention { windows_local_app_data, xdg_data_home };
DataHomeConvention data_home_convention();

}  // namespace vyr::platform
