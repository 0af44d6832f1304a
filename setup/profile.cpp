#include "setup/profile.h"

#include "common/encoding.h"
#include "common/error.h"
#include "installation/probe.h"
#include "installation/roots.h"
#include "platform/process.h"
#include "platform/system.h"

namespace torvel::setup {

namespace {

// A test profile replaces the user's folder only inside a test session of the product.
bool test_profile_allowed(const std::string& base_text, const EnvLookup& env) {
  auto local_app_data = env("LOCALAPPDATA");
  if (!local_app_data || *local_app_data != base_text) return false;
  if (!env("QEL_DESKTOP_TEST_ROOT")) return false;
  return env("QEL_UPDATE_SMOKE") || env("QEL_DESKTOP_SMOKE");
}

void ensure_folder(const fs::path& folder) {
  if (installation::probe_path(folder)) return;
  std::error_code ec;
  if (!fs::create_directory(folder, ec) && ec) throw os_error(ec.value());
}

}  // namespace

InstallContext resolve_profile() { return resolve_profile(process_arguments(), platform::get_env); }

InstallContext resolve_profile(const Arguments& args, const EnvLookup& env) {
  using installation::probe_path;
  fs::path real = installation::known_folder_path(platform::KnownFolder::LocalAppData);
  InstallContext context;
  // Text comparisons on the path as written (a trailing separator, or "/" in place of "\\", makes
  // another profile), against the real folder as Windows names it or as this machine does.
  const std::string real_text = platform::windows_path_text(real);
  const bool given = has_flag(args, "--local-data");
  const std::string base_text = given ? installation::decode_path_text(args, "--local-data") : real_text;
  context.base = given ? decode_path_option(args, "--local-data") : real;
  context.default_profile =
      equals_ignore_ascii_case(base_text, real_text) || equals_ignore_ascii_case(base_text, real.string());
  context.local = context.base / "QEL Torvel";
  if (!context.default_profile && !test_profile_allowed(base_text, env)) fail("profile mismatch");
  if (!probe_path(context.base)) fail("missing profile");
  context.default_root = context.base / "Programs" / "QEL Torvel";
  probe_path(context.base / "Programs");
  probe_path(context.default_root);
  context.root = installation::resolve_install_root(context.default_root);
  context.updates = context.local / "Updates";
  ensure_folder(context.local);
  ensure_folder(context.updates);
  return context;
}

}  // namespace torvel::setup
