/*
 * Runs programs under another user id by putting setpriv in front of them: setpriv becomes the
 * program to start, and the real program moves into its arguments. Tests ask
 * cannot_run_as_nobody() first, and use give_to_nobody() for folders the child must own.
 */
#include "support/as_nobody.h"

#include <filesystem>
#include <stdexcept>

#include "platform/files.h"
#include "support/worker_process.h"

namespace vyr::test {
namespace {

const std::filesystem::path kSetpriv = "/usr/bin/setpriv";
const std::vector<std::string> kAsNobody = {"--reuid=65534", "--regid=65534", "--clear-groups"};

std::vector<std::string> wrapped(const std::filesystem::path& program, const std::vector<std::string>& args) {
    // The switches come first, since setpriv takes what follows them as the command: for /bin/true
    // the list ends "--clear-groups /bin/true".
    std::vector<std::string> all = kAsNobody;
    all.push_back(platform::path_to_utf8(program));
    all.insert(all.end(), args.begin(), args.end());
    return all;
}

}  // namespace

std::optional<std::string> cannot_run_as_nobody() {
    if (on_windows()) return "Windows folders carry access lists that Wine does not enforce";
    std::error_code ec;
    if (!std::filesystem::exists(kSetpriv, ec)) return "setpriv is not installed";
    KivOptions options;
    options.program = kSetpriv;
    // An installed setpriv may still be refused the switch of user, so a harmless command is run
    // to find out.
    const auto probe = run_kiv(wrapped("/bin/true", {}), options, 30000);
    if (probe.status != 0) return "cannot switch to the user nobody: " + probe.err;
    return std::nullopt;
}

KivResult run_kiv_as_nobody(const std::vector<std::string>& args, const KivOptions& options) {
    KivOptions wrapper = options;
    wrapper.program = kSetpriv;
    // The real program is read from options, because wrapper.program already names setpriv.
    return run_kiv(wrapped(options.program.value_or(kiv_path()), args), wrapper);
}

std::unique_ptr<KivChild> start_worker_as_nobody(const std::string& suite, const std::string& name, const EnvChanges& env) {
    const auto self = platform::current_executable();
    if (!self) throw std::runtime_error("cannot find the test executable's own path");
    KivOptions options;
    options.env = without_sharding(env);
    options.program = kSetpriv;
    // GoogleTest skips DISABLED_ tests unless told otherwise, so normal runs pass over the worker;
    // the filter keeps this child to that one test.
    return std::make_unique<KivChild>(
        wrapped(*self, {"--gtest_also_run_disabled_tests", "--gtest_filter=" + suite + ".DISABLED_" + name}), options);
}

void give_to_nobody(const std::filesystem::path& folder) {
    KivOptions options;
    options.program = "/bin/chown";
    const auto r = run_kiv({"-R", "65534:65534", platform::path_to_utf8(folder)}, options, 30000);
    if (r.status != 0) throw std::runtime_error("chown failed: " + r.err);
}

}  // namespace vyr::test
