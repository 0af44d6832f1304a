/*
 * Runs copies of a fake program as real processes for a test, reads back what they logged and
 * clears them away afterwards. Starting one keeps its handle in `started`; starting a host also
 * waits for its logged port and points the endpoint override there. Request queries filter the
 * shared log by pid. Cleanup searches by image path, so it also reaches children that have no
 * handle here.
 */
#include "tests/shutdown/shutdown_fixture.h"

#include <thread>

#include "common/error.h"

namespace torvel::engine {

void ShutdownTest::TearDown() {
  // Taken before the kills below, so the expectation sees what the test itself left running.
  std::vector<std::uint32_t> left = survivors();
  EXPECT_TRUE(left.empty()) << left.size() << " fake product processes outlived the test";
  end_survivors();
  for (auto& p : started) {
    try {
      p->kill();
      p->wait();
    } catch (const Error&) {
    }
  }
}

platform::Process& ShutdownTest::start(const fs::path& path) {
  testkit::install_fake_product(path);
  platform::SpawnOptions options;
  options.program = path;
  options.working_dir = path.parent_path();
  options.stdin_mode = platform::Stdio::Null;
  started.push_back(std::make_unique<platform::Process>(platform::Process::spawn(options)));
  return *started.back();
}

platform::Process& ShutdownTest::start_host(const fs::path& path) {
  platform::Process& host = start(path);
  // The earlier override ends before the wait, so it is not in force while the new host's port is
  // awaited.
  endpoint.reset();
  endpoint.emplace(ControlEndpoint{endpoint_port(host.pid())});
  return host;
}

std::uint16_t ShutdownTest::endpoint_port(std::uint32_t pid) const {
  std::optional<Value> listening = fake.wait_for("listening", pid);
  if (!listening) fail("the fake host never listened");
  return (*listening)["port"].get<std::uint16_t>();
}

std::vector<Value> ShutdownTest::requests(std::uint32_t pid) const {
  std::vector<Value> out;
  for (Value& event : fake.events("request"))
    if (event["pid"] == pid) out.push_back(std::move(event));
  return out;
}

std::vector<std::string> ShutdownTest::commands(std::uint32_t pid) const {
  std::vector<std::string> out;
  for (const Value& request : requests(pid)) out.push_back(Value::parse(request["body"].get<std::string>())["command"]);
  return out;
}

std::vector<std::uint32_t> ShutdownTest::survivors() const {
  std::vector<std::uint32_t> out;
  // The trailing slash keeps a sibling such as "<base>2" from matching.
  const std::string prefix = base.string() + "/";
  for (const platform::ProcessEntry& p : platform::process_snapshot())
    if (p.image.string().starts_with(prefix)) out.push_back(p.pid);
  return out;
}

void ShutdownTest::end_survivors() const {
  for (std::uint32_t pid : survivors()) {
    try {
      platform::Process p = platform::Process::open(pid);
      p.kill();
      p.wait_for(5000ms);
    } catch (const Error&) {
    }
  }
}

}  // namespace torvel::engine
