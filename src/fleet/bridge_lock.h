#pragma once
// One bridge per home: it holds kivery/.bridge.lock for its whole life, and the operating system
// drops the lock however the bridge ends.
#include <expected>
#include <optional>

#include "platform/error.h"
#include "common/kivery.h"
#include "platform/file_lock.h"

namespace vyr::fleet {

common::Path bridge_lock_file(const common::Path& kivery);

/// Takes the home's bridge lock without waiting; none when another bridge holds it.
std::optional<platform::FileLock> take_bridge_lock(const common::Path& kivery);

/// True while a bridge holds the home's lock.
bool bridge_running(const common::Path& kivery);

}  // namespace vyr::fleet
