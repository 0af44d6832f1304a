#pragma once
// An installation to commit a release into: the fake product as every version's and the staged
// release's `QEL Torvel.exe`, launcher and uninstaller files that name their build, the fake
// PowerShell for the shortcut scripts, a receipt, user data and the preflight's backup for 0.7.4.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "engine/commit.h"
#include "engine/health.h"
#include "engine/shortcuts.h"
#include "engine/shutdown.h"
#include "engine/versions.h"
#include "platform/registry.h"
#include "tests/journal/journal_fixture.h"
#include "tests/support/fake_powershell.h"
#include "tests/support/installed_product.h"

namespace torvel::testing {

using namespace std::chrono_literals;
using platform::Hive;
using platform::RegistryKey;
using platform::View;

class CommitTest : public testkit::InstalledProductTest {
 protected:
  CommitTest() {
    platform.install_fake_powershell();
    context.default_profile = true;
    fake.roles(json::Value::object());
  }

  fs::path receipt() const { return context.updates / "components" / "receipt.json"; }
  fs::path full_receipt() const { return context.updates / "components" / "full-0.7.4-receipt.json"; }
  fs::path seal() const { return context.root / "pending-activation.sha256"; }
  fs::path journal() const { return context.updates / "pending-activation.json"; }
  fs::path data() const { return context.local / "Data"; }
  fs::path store() const { return context.updates / "data-backups"; }
  fs::path version(const std::string& name) const { return context.root / name; }

  // A product tree as a release carries it. The product file is hard-linked from one copy when
  // `program` is given (the kill-point tests rebuild trees hundreds of times).
  static void product_tree(const fs::path& folder, const std::string& build,
                           const std::optional<fs::path>& program = std::nullopt) {
    fs::create_directories(folder / "resources");
    if (program)
      fs::create_hard_link(*program, folder / "QEL Torvel.exe");
    else
      testkit::install_fake_product(folder / "QEL Torvel.exe");
    put(folder / "resources" / "QEL.Torvel.Launcher.exe", "launcher " + build);
    put(folder / "resources" / "QEL.Torvel.Uninstall.exe", "uninstaller " + build);
    put(folder / "build.txt", build);
  }

  // The staged release folder as staging leaves it.
  fs::path stage_release(const fs::path& parent, const std::optional<fs::path>& program = std::nullopt) const {
    const fs::path stage = parent / "staged";
    product_tree(stage / "desktop", "new", program);
    put(stage / "connector" / "QEL.Torvel.Connector.dll", "connector");
    return stage;
  }

  // An installed, registered version with its receipt and user data.
  void install_old(const std::string& name, const std::optional<fs::path>& program = std::nullopt) {
    product_tree(version(name), name, program);
    engine::set_active_version(context.root, name);
    engine::register_shortcuts(context, name);
    put(receipt(), "receipt of " + name);
    put(data() / "settings.yaml", "settings of " + name);
  }

  // The backup the new version's preflight made of the user data.
  fs::path make_backup() const {
    const fs::path folder = store() / "b1";
    put(folder / "Data" / "settings.yaml", get(data() / "settings.yaml"));
    put(folder / "manifest.json", manifest_json("0.7.4", {"settings.yaml"}));
    return folder;
  }

  // The new version's health hook, which first changes the user's data as a real product's first
  // start does (settings rewritten, a profile added), so only a restore puts the old data back.
  json::Value new_version_health(json::Value behaviour = json::Value::object()) const {
    behaviour["data"] = {{"folder", data().string()},
                         {"files",
                          {{"settings.yaml", "settings rewritten by the new version"},
                           {"Profiles/made-by-new-version.json", "profile added by the new version"}}}};
    return behaviour;
  }

  static std::optional<std::string> entry_value(const std::string& name) {
    try {
      return RegistryKey::open(Hive::CurrentUser, View::Bits64, engine::UNINSTALL_KEY_PATH).string_value(name);
    } catch (const Error&) {
      return std::nullopt;
    }
  }

  // The root's ".stage-" and ".repair-" folders.
  std::vector<std::string> commit_folders() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(context.root)) {
      const std::string name = e.path().filename().string();
      if (name.starts_with(".stage-") || name.starts_with(".repair-")) out.push_back(name);
    }
    return out;
  }

  engine::ScopedHealthTimings health_timings{
      {.command_poll = 5ms, .health_poll = 5ms, .ready_limit = 20s, .exit_limit = 20s, .preflight_limit = 20s}};
  engine::ScopedShutdownTimings shutdown_timings{{.image_query_grace = 50ms,
                                                  .terminate_wait = 5000ms,
                                                  .host_exit_wait = 5000ms,
                                                  .exit_deadline = 5000ms,
                                                  .control_call = 5000ms}};
};

}  // namespace torvel::testing
