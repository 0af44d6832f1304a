#include "tests/support/update_fixture.h"

#include "bootstrap/proxy.h"
#include "installation/args.h"

namespace torvel::testkit {

UpdateTest::UpdateTest() {
  BuildOptions options;
  options.pack_folder = setup_folder / "QEL-Torvel-0.7.4-Payload";
  release = build_release(demo_release_spec("0.7.4", test_program("fake_product")), options);
  // A started product ends by itself soon, so nothing outlives the test.
  fake.roles(json::Value{{"desktop", {{"exit_after_ms", 300}}}});
}

InteractiveUpdateTest::InteractiveUpdateTest() {
  platform.install_fake_powershell();
  fs::create_directories(context.local / "Logs");
  installation::set_process_arguments({"setup"});
}

InteractiveUpdateTest::~InteractiveUpdateTest() { installation::set_process_arguments({}); }

std::vector<fs::path> UpdateTest::stage_folders() const {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(context.updates, ec))
    if (entry.path().filename().string().starts_with("stage-")) out.push_back(entry.path());
  return out;
}

std::vector<fs::path> UpdateTest::cached_packs() const {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(blocks(), ec)) out.push_back(entry.path());
  return out;
}

std::vector<json::Value> UpdateTest::desktop_starts(const std::string& version) const {
  std::vector<json::Value> out;
  const fs::path program = fs::weakly_canonical(context.root / version) / "QEL Torvel.exe";
  for (json::Value& start : fake.events("start"))
    if (start["args"].empty() && start.value("program", "") == program.string()) out.push_back(std::move(start));
  return out;
}

ReleaseServer::ReleaseServer(const fs::path& folder, const BuiltRelease& release)
    : ca(folder, {std::string(bootstrap::RELEASE_HOST)}),
      server((ca.trust_in_this_process(), ca)),
      route(std::string(bootstrap::RELEASE_HOST), 443, server.port()) {
  for (const BuiltPack& pack : release.packs)
    server.serve(LoopbackServer::pack_path(pack.sha256), pack.archive);
}

platform::Process UpdateTest::start_installed_product() const {
  platform::SpawnOptions command;
  command.program = context.root / "Current" / "QEL Torvel.exe";
  command.working_dir = context.root / "Current";
  return platform::Process::spawn(command);
}

}  // namespace torvel::testkit
