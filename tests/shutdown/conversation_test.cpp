// The control conversation with the fake host component's real endpoint.
#include <gtest/gtest.h>

#include <thread>

#include "common/encoding.h"
#include "engine/shutdown.h"
#include "platform/net.h"
#include "tests/shutdown/shutdown_fixture.h"
#include "tests/support/error_text.h"

namespace torvel::engine {
namespace {

using testkit::error_of;

// A capability is 64 characters long. The letters at the end let a test change the case without
// changing the length.
const std::string kToken = std::string(40, '7') + std::string(24, 'c');
const std::string kSet = std::string(64, 'e');

// Gives a host that answers correctly, with `extra` replacing single fields, so each case states
// only what it changes. The real port is asked for later through endpoint_port.
Value host_scenario(Value extra = Value::object()) {
  Value host{{"port", 0}, {"token", kToken}, {"set", kSet}};
  host.update(extra);
  return Value{{"host", host}};
}

std::vector<std::string> header_names(const Value& request) {
  std::vector<std::string> names;
  // HTTP header names ignore case, so they are lowered before comparing. The recorded order is
  // kept, which the order check relies on.
  for (const Value& header : request["headers"]) names.push_back(ascii_lower(header[0].get<std::string>()));
  return names;
}

// Returns the first match and expects `name` in lower case. The marker keeps a missing header
// apart from an empty one.
std::string header(const Value& request, const std::string& name) {
  for (const Value& h : request["headers"])
    if (ascii_lower(h[0].get<std::string>()) == name) return h[1];
  return "<none>";
}

TEST_F(ShutdownTest, HostStopsThroughTheConversation) {
  // The line end in the token file must not reach the header. The generation is the highest that
  // can still be used: the commands carry it plus one, 2147483647, the largest signed 32-bit
  // value.
  fake.roles(host_scenario({{"token", kToken + "\r\n"}, {"generation", 2147483646}}));
  platform::Process& host = start_host(host_path());
  shut_down_product(root, local);
  // A zero wait passes only if the host has already exited when shut_down_product returns.
  EXPECT_TRUE(host.wait_for(0ms));

  std::vector<Value> seen = requests(host.pid());
  ASSERT_EQ(seen.size(), 4u);
  const std::string origin = "http://127.0.0.1:" + std::to_string(endpoint_port(host.pid()));
  std::optional<std::string> nonce;
  const char* names[] = {"status", "prepare-full", "overlays.stop", "stop"};
  for (std::size_t i = 0; i < seen.size(); ++i) {
    const Value& request = seen[i];
    EXPECT_EQ(request["method"], "POST");
    EXPECT_EQ(request["path"], "/qel-torvel/v1/components/request");
    // The three headers in this order, among the client's own.
    std::vector<std::string> order;
    for (const std::string& name : header_names(request))
      if (name == "origin" || name == "x-qel-manager-capability" || name == "content-type") order.push_back(name);
    EXPECT_EQ(order, (std::vector<std::string>{"origin", "x-qel-manager-capability", "content-type"}));
    EXPECT_EQ(header(request, "origin"), origin);
    EXPECT_EQ(header(request, "x-qel-manager-capability"), kToken);
    EXPECT_EQ(header(request, "content-type"), "application/json");
    std::string body = request["body"];
    // The status request carries only its name, because the set and the generation for the later
    // commands come from its reply.
    if (i == 0) {
      EXPECT_EQ(body, R"({"command":"status"})");
      continue;
    }
    Value parsed = Value::parse(body);
    ASSERT_TRUE(parsed["nonce"].is_string());
    std::string n = parsed["nonce"];
    EXPECT_TRUE(is_lower_hex_64(n));
    // One nonce is shared by the three commands of a conversation, so each is compared with the
    // one before.
    if (nonce) {
      EXPECT_EQ(n, *nonce);
    }
    nonce = n;
    // Compact, keys sorted.
    EXPECT_EQ(body, std::string(R"({"command":")") + names[i] + R"(","generation":2147483647,"nonce":")" + n +
                        R"(","set":")" + kSet + R"("})");
  }
  EXPECT_TRUE(fake.events("refused").empty());
}

TEST_F(ShutdownTest, TheTokenFileMustHoldTheCapability) {
  // Blanks around the capability are trimmed, but what remains must be exactly 64 characters in
  // lower case: 63, 65 and capital letters fail. The last case would be valid after trimming, yet
  // its 264 bytes are too many to be read.
  struct Case {
    std::string token;
    bool accepted;
  } cases[] = {
      {"  " + kToken + " \t\r\n", true},
      {ascii_lower(kToken).substr(0, 40) + "CCCCCCCCCCCCCCCCCCCCCCCC", false},
      {kToken.substr(1), false},
      {kToken + "0", false},
      {kToken + std::string(200, ' '), false},  // more than a small state file holds
  };
  for (const Case& c : cases) {
    fake.roles(host_scenario({{"token", c.token}}));
    platform::Process& host = start_host(host_path());
    std::string error = error_of([&] { shut_down_product(root, local); });
    if (c.accepted) {
      EXPECT_EQ(error, "<no error>");
    } else {
      EXPECT_EQ(error, "invalid component capability") << c.token;
      // The token is checked before anything is sent, so the host saw no request and is still
      // running. It has to be ended before the next case starts another.
      EXPECT_TRUE(requests(host.pid()).empty());
      end_survivors();
    }
  }
}

TEST_F(ShutdownTest, AStatusThatDoesNotMatchSendsNoCommand) {
  // Each case spoils one field of the reply. The process id must be a number equal to the host's
  // own, and the set must match exactly, including case and length. Generation 2147483647 is a
  // valid number with no room for the next one, so its error differs from that for a negative,
  // text, fractional or null value.
  struct Case {
    Value scenario;
    std::string error;
  } cases[] = {
      {{{"process_id", 1}}, "unexpected component"},
      {{{"process_id", "1"}}, "unexpected component"},
      {{{"process_id", -1}}, "unexpected component"},
      {{{"phase", "stopping"}}, "unexpected component"},
      {{{"set", std::string(64, 'E')}}, "unexpected component"},
      {{{"set", std::string(63, 'e')}}, "unexpected component"},
      {{{"generation", 2147483647}}, "invalid generation"},
      {{{"generation", -1}}, "generation"},
      {{{"generation", "7"}}, "generation"},
      {{{"generation", 1.5}}, "generation"},
      {{{"generation", nullptr}}, "generation"},
  };
  for (const Case& c : cases) {
    fake.roles(host_scenario(c.scenario));
    platform::Process& host = start_host(host_path());
    EXPECT_EQ(error_of([&] { shut_down_product(root, local); }), c.error) << c.scenario.dump();
    // Nothing has been prepared at this point, so there is nothing to undo and no resume follows.
    EXPECT_EQ(commands(host.pid()), std::vector<std::string>{"status"}) << c.scenario.dump();
    end_survivors();
  }
}

TEST_F(ShutdownTest, AFailedCommandSendsResumeAndStops) {
  // Once prepare-full has been sent, any failure is followed by resume, even if prepare-full
  // itself was refused, since the host may have acted on it. A failed status ends the conversation
  // without resume.
  struct Case {
    Value scenario;
    std::string error;
    std::vector<std::string> commands;
  } cases[] = {
      {{{"refuse", "overlays.stop"}},
       "component refused shutdown",
       {"status", "prepare-full", "overlays.stop", "resume"}},
      {{{"refuse", "prepare-full"}}, "component refused shutdown", {"status", "prepare-full", "resume"}},
      {{{"http_status", {{"command", "stop"}, {"status", 409}}}},
       "http status 409",
       {"status", "prepare-full", "overlays.stop", "stop", "resume"}},
      {{{"http_status", {{"command", "status"}, {"status", 403}}}}, "http status 403", {"status"}},
      {{{"oversize", "status"}}, "reply too large", {"status"}},
      {{{"oversize", "prepare-full"}}, "reply too large", {"status", "prepare-full", "resume"}},
  };
  for (const Case& c : cases) {
    fake.roles(host_scenario(c.scenario));
    platform::Process& host = start_host(host_path());
    try {
      shut_down_product(root, local);
      ADD_FAILURE() << "no error for " << c.scenario.dump();
    } catch (const Error& e) {
      EXPECT_EQ(e.render(), c.error) << c.scenario.dump();
      // Callers can recognise an HTTP failure by its kind and need not parse the text.
      if (c.error.starts_with("http status")) {
        EXPECT_TRUE(e.has(ErrorKind::HttpStatus));
      }
    }
    EXPECT_EQ(commands(host.pid()), c.commands) << c.scenario.dump();
    end_survivors();
  }
}

TEST_F(ShutdownTest, AHostThatStaysAfterStopIsBusy) {
  // The host accepts stop but stays, so the full exit wait passes. Shortening it to 200 ms keeps
  // the test quick.
  ScopedShutdownTimings shortened{ShutdownTimings{.host_exit_wait = 200ms}};
  fake.roles(host_scenario({{"ignore_stop", true}}));
  platform::Process& host = start_host(host_path());
  EXPECT_EQ(error_of([&] { shut_down_product(root, local); }), "component busy");
  EXPECT_EQ(commands(host.pid()), (std::vector<std::string>{"status", "prepare-full", "overlays.stop", "stop", "resume"}));
  // A busy host is not killed: it gets resume and goes on running, so the test has to end it.
  EXPECT_FALSE(host.try_wait());
  end_survivors();
}

// Whatever holds the port while the host does not serve it never sees the token.
TEST_F(ShutdownTest, AListenerThatIsNotTheHostGetsNothing) {
  fake.roles(host_scenario());
  platform::Process& host = start_host(host_path());
  platform::TcpListener impostor = platform::TcpListener::bind_loopback();
  endpoint.reset();
  // The engine now talks to the impostor's port while the host process is still alive, so only a
  // check of who owns the listener can tell the two apart.
  endpoint.emplace(ControlEndpoint{impostor.port()});
  EXPECT_EQ(error_of([&] { shut_down_product(root, local); }), "unexpected component");
  // Both outcomes are fine: no connection at all, or one that carries nothing. A read of zero
  // means the peer closed it, and no value means no data arrived.
  if (std::optional<platform::Socket> connection = impostor.accept(100ms)) {
    char byte = 0;
    connection->wait_readable(200ms);
    std::optional<std::size_t> got = connection->try_read(&byte, 1);
    EXPECT_TRUE(!got || *got == 0) << "the impostor received bytes";
  }
  EXPECT_TRUE(requests(host.pid()).empty());
  end_survivors();
}

TEST(LoopbackListener, BelongsToTheProcessThatHoldsIt) {
  platform::TcpListener listener = platform::TcpListener::bind_loopback();
  EXPECT_TRUE(platform::loopback_listener_belongs_to(listener.port(), platform::current_pid()));
  EXPECT_FALSE(platform::loopback_listener_belongs_to(listener.port(), 1));
  // The port is saved first because it is needed after the close, when the same number must no
  // longer count as held by this process.
  std::uint16_t port = listener.port();
  listener.close();
  EXPECT_FALSE(platform::loopback_listener_belongs_to(port, platform::current_pid()));
}

}  // namespace
}  // namespace torvel::engine
