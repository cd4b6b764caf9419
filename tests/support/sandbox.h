#pragma once
// A private home for one test: a fresh folder with VYR_HOME pointing at it, restored afterwards.
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vyr::test {

/// Sets environment variables for its lifetime and puts the old values back.
class ScopedEnv {
public:
    ScopedEnv() = default;
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    ~ScopedEnv();
    void set(const std::string& name, const std::string& value);
    void unset(const std::string& name);
    /// Restores the variable at the end, whatever the code under test does to it meanwhile.
    void keep(const std::string& name);

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

/// A fresh folder under the temporary folder, removed at the end.
class TempDir {
public:
    TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir();
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

/// A temporary folder that is the tool's home (VYR_HOME) for the test's lifetime.
class SandboxHome {
public:
    SandboxHome();
    const std::filesystem::path& root() const { return dir_.path(); }
    ScopedEnv& env() { return env_; }

private:
    TempDir dir_;
    ScopedEnv env_;
};

/// Reads a whole file; empty text when it cannot be read.
std::string slurp(const std::filesystem::path& path);

/// Writes a whole file, creating its folder.
void spit(const std::filesystem::path& path, const std::string& bytes);

}  // namespace vyr::test
