// Integration choices, the preferences file shared with the product, and the integration hook run
// through the fake product.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/json.h"
#include "engine/health.h"
#include "engine/integrations.h"
#include "tests/support/error_text.h"
#include "tests/support/file_bytes.h"
#include "tests/support/installed_product.h"

namespace torvel::configure_test {
namespace {

namespace fs = std::filesystem;
using engine::Integrations;
using testkit::error_of;

// Gives five digits in the order simhub, obs, stream_deck, open_deck, loupedeck, or the error
// text. Parsing happens inside the lambda, so errors of the parser and of the record reading come
// back the same way. The digits count only when error_of returns its `<no error>` marker.
std::string read_text(const std::string& json_text) {
  std::string out;
  std::string error = error_of([&] {
    Integrations i = engine::read_integrations(json::parse_strict(json_text));
    for (bool b : {i.simhub, i.obs, i.stream_deck, i.open_deck, i.loupedeck}) out += b ? '1' : '0';
  });
  return error == "<no error>" ? out : error;
}

TEST(IntegrationsForms, ObjectAndArrayForms) {
  struct Case {
    const char* json;
    const char* result;  // five digits, or the error
  };
  // The last two choices may be left out and then read as off, so an array may have three to five
  // elements: `[true,false,true,true]` gives 10110. Names are matched by exact case, so `SimHub`
  // is an unknown key and its string value is ignored. Too short and too long arrays have
  // different messages.
  const Case cases[] = {
      {R"({"simhub":true,"obs":false,"streamDeck":true})", "10100"},
      {R"({"simhub":false,"obs":true,"streamDeck":true,"openDeck":true,"loupedeck":true})", "01111"},
      {R"({"simhub":true,"obs":true,"streamDeck":true,"SimHub":"x","extra":[1,{"a":null}]})", "11100"},
      {R"({"obs":true,"streamDeck":true})", "missing field `simhub`"},
      {R"({"simhub":true,"simhub":false,"obs":true,"streamDeck":true})", "duplicate key `simhub`"},
      {R"({"simhub":1,"obs":true,"streamDeck":true})", "invalid type: integer `1`, expected a boolean"},
      {R"([true,false,true])", "10100"},
      {R"([true,false,true,true])", "10110"},
      {R"([false,false,false,true,true])", "00011"},
      {R"([true,false])", "invalid length 2, expected struct Integrations with 5 elements"},
      {R"([true,false,true,true,true,true])", "invalid length 6, expected fewer elements in array"},
      {R"(null)", "invalid type: null, expected struct Integrations"},
      {R"("simhub")", "invalid type: string \"simhub\", expected struct Integrations"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_text(c.json), c.result) << c.json;
}

TEST(IntegrationsForms, EncodeMatchAndRequestNull) {
  // Neighbouring fields mostly differ, so a mix-up between obs and stream_deck, for example, shows
  // in the encoded text and in the round trip.
  Integrations i{.simhub = false, .obs = true, .stream_deck = false, .open_deck = true, .loupedeck = false};
  EXPECT_EQ(json::write_compact(engine::encode_integrations(i)),
            R"({"loupedeck":false,"obs":true,"openDeck":true,"simhub":false,"streamDeck":false})");
  EXPECT_EQ(engine::read_integrations(engine::encode_integrations(i)), i);
  EXPECT_EQ(engine::match_integrations_field("streamDeck"), engine::IntegrationsField::StreamDeck);
  // A name in the wrong case is not an error; it maps to Skip.
  EXPECT_EQ(engine::match_integrations_field("streamdeck"), engine::IntegrationsField::Skip);
  // Null stands for no choice here, whereas read_integrations refuses it as a type error. The
  // three-element array on the next line leaves the last two fields at their defaults.
  EXPECT_EQ(engine::read_optional_integrations(json::Value(nullptr)), std::nullopt);
  EXPECT_EQ(engine::read_optional_integrations(json::parse_strict("[true,true,false]")),
            (Integrations{.simhub = true, .obs = true, .stream_deck = false}));
}

// Gives the tests direct access to the preferences file. `store` writes the bytes as given,
// without going through the engine, so a test can put there what the engine itself refuses.
class Preferences : public testkit::InstalledProductTest {
 protected:
  fs::path file() const { return context.updates / "automatic-update-preferences.json"; }
  void store(const std::string& text) const { testkit::write_all(file(), text); }
};

TEST_F(Preferences, NeverStoredDefaults) {
  EXPECT_EQ(json::write_compact(engine::load_update_preferences(context.updates)),
            R"({"dismissedId":"","enabled":true,"schemaVersion":1})");
  // With no file stored, loading gives the defaults and not an error. The next line spells them
  // out: the first three choices on, the other two off.
  EXPECT_EQ(engine::load_integrations(context.updates), Integrations{});
  EXPECT_EQ(Integrations{}, (Integrations{.simhub = true, .obs = true, .stream_deck = true}));
}

TEST_F(Preferences, InvalidFilesAreRefusedAndNeverOverwritten) {
  // Each row departs from the accepted form in one way: another schema version, the version
  // written as 1.0, a string for the boolean, a missing member, or an array in place of the
  // object.
  const char* invalid[] = {
      R"({"schemaVersion":2,"enabled":true,"dismissedId":""})",
      R"({"schemaVersion":1.0,"enabled":true,"dismissedId":""})",
      R"({"schemaVersion":1,"enabled":"yes","dismissedId":""})",
      R"({"schemaVersion":1,"enabled":true})",
      R"([1,true,""])",
  };
  for (const char* text : invalid) {
    store(text);
    EXPECT_EQ(error_of([&] { engine::load_integrations(context.updates); }), "invalid preferences") << text;
    // Saving must read and check the old file before it writes. Otherwise a broken file would be
    // replaced and what the user had in it lost, which the next line guards against.
    EXPECT_EQ(error_of([&] { engine::save_integrations(context.updates, Integrations{}); }), "invalid preferences");
    EXPECT_EQ(testkit::read_all(file()), text);
  }
  store("{\"schemaVersion\":1,");
  // Cut-off JSON fails in the parser, so only the fact of an error is checked, not its wording.
  // The file must be left alone here as well.
  EXPECT_NE(error_of([&] { engine::save_integrations(context.updates, Integrations{}); }), "<no error>");
  EXPECT_EQ(testkit::read_all(file()), "{\"schemaVersion\":1,");
  // Read with a bound: a file of 8 GB (sparse) is refused unread, and left.
  fs::resize_file(file(), 8ull << 30);
  EXPECT_EQ(error_of([&] { engine::save_integrations(context.updates, Integrations{}); }), "oversized file");
  // Only the size is compared, since reading the file back would mean loading 8589934592 bytes.
  // The `ull` suffix keeps the shift from overflowing an int.
  EXPECT_EQ(fs::file_size(file()), 8ull << 30);
  // A stored null is a type error, not "no choice".
  store(R"({"schemaVersion":1,"enabled":true,"dismissedId":"","integrations":null})");
  EXPECT_EQ(error_of([&] { engine::load_integrations(context.updates); }),
            "invalid type: null, expected struct Integrations");
}

TEST_F(Preferences, SavingReplacesOnlyIntegrationsAndKeepsForeignMembers) {
  // The members are deliberately unsorted, and `zeta` and `alpha` are unknown to the engine. The
  // stored choice is the short array form, which the save below replaces with an object.
  store(R"({"zeta":{"b":1,"a":[1.5,-7,18446744073709551615,0.1]},"schemaVersion":1,"enabled":false,)"
        R"("integrations":[false,false,false],"dismissedId":"r-12","alpha":"x"})");
  engine::save_integrations(context.updates, std::nullopt);
  // A rewrite would sort the keys and put `alpha` first, so the old beginning shows that nothing
  // was written.
  EXPECT_TRUE(testkit::read_all(file()).starts_with(R"({"zeta")")) << "no choice leaves the file alone";

  engine::save_integrations(context.updates, Integrations{.simhub = false, .obs = true, .stream_deck = true,
                                                          .open_deck = false, .loupedeck = true});
  // Keys are sorted at both levels, but the elements of the array keep their order.
  // 18446744073709551615 must come back digit for digit; held as a double it would turn into 2^64.
  EXPECT_EQ(testkit::read_all(file()),
            R"({"alpha":"x","dismissedId":"r-12","enabled":false,)"
            R"("integrations":{"loupedeck":true,"obs":true,"openDeck":false,"simhub":false,"streamDeck":true},)"
            R"("schemaVersion":1,"zeta":{"a":[1.5,-7,18446744073709551615,0.1],"b":1}})");
  EXPECT_EQ(engine::load_integrations(context.updates).loupedeck, true);
}

// Members the program does not own keep their numbers as written, however the value alone
// would be written.
TEST_F(Preferences, SavingKeepsTheNumberTextsOfForeignMembers) {
  // Each text would change if it were written from its value alone: `1e2` would become 100.0, for
  // example. The last one puts such numbers inside an array and an object.
  const char* numbers[] = {
      "123456789012345678901234567890", "18446744073709551616", "-9223372036854775809", "1e2", "-0",
      "1E-7", "0.50", "[1e2,{\"x\":-0.0}]",
  };
  for (const char* number : numbers) {
    SCOPED_TRACE(number);
    // The stored `integrations` is not a valid choice, since simhub is a number, yet saving
    // succeeds because the member is replaced whole. Its text `1e0` was read at the very place
    // where the new `true` goes and must not come back in the output.
    store(std::string(R"({"schemaVersion":1,"enabled":true,"dismissedId":"","n":)") + number +
          R"(,"integrations":{"simhub":1e0}})");
    engine::save_integrations(context.updates, Integrations{});
    EXPECT_EQ(testkit::read_all(file()),
              std::string(R"({"dismissedId":"","enabled":true,)"
                          R"("integrations":{"loupedeck":false,"obs":true,"openDeck":false,"simhub":true,"streamDeck":true},)"
                          R"("n":)") +
                  number + R"(,"schemaVersion":1})");
  }
}

TEST_F(Preferences, LinkInPlaceOfTheFileIsRefused) {
  fs::path elsewhere = platform.folder("elsewhere") / "prefs.json";
  // The target holds valid preferences, so the refusal can only come from the link and not from
  // the content. The last check makes sure that nothing was written through it.
  testkit::write_all(elsewhere, R"({"schemaVersion":1,"enabled":true,"dismissedId":""})");
  fs::create_symlink(elsewhere, file());
  EXPECT_EQ(error_of([&] { engine::save_integrations(context.updates, Integrations{}); }), "unexpected link");
  EXPECT_EQ(testkit::read_all(elsewhere), R"({"schemaVersion":1,"enabled":true,"dismissedId":""})");
}

// Runs the hook against an installed version 0.7.4, with the fake product recording each start as
// an event.
class IntegrationHook : public Preferences {
 protected:
  void SetUp() override { install_version("0.7.4"); }
  // Arguments of the latest start, or an empty list when nothing was started, so a missing start
  // shows up as a failed comparison and not as a call to back() on an empty list.
  std::vector<std::string> started_args() const {
    auto starts = fake.events("start");
    if (starts.empty()) return {};
    return starts.back()["args"].get<std::vector<std::string>>();
  }
};

TEST_F(IntegrationHook, FlagsForEachChoice) {
  const std::string base = engine::encode_path_argument(context.base);
  engine::run_integration_setup(context, false);
  EXPECT_EQ(started_args(), (std::vector<std::string>{"--qel-update-integrations", "--local-data", base}));
  // The interactive run adds one flag, between the update flag and the data folder.
  engine::run_integration_setup(context, true);
  EXPECT_EQ(started_args(), (std::vector<std::string>{"--qel-update-integrations", "--interactive-integration-setup",
                                                      "--local-data", base}));
  auto start = fake.events("start").back();
  // The working directory is compared with the resolved path of `Current`, not with the path
  // through that name.
  EXPECT_EQ(start["cwd"], fs::canonical(context.root / "Current").string());
  EXPECT_EQ(start["vars"]["LOCALAPPDATA"], context.base.string());
  EXPECT_EQ(fake.events("start").size(), 2u);

  // SimHub off: nothing is started, whatever else is chosen.
  engine::save_integrations(context.updates, Integrations{.simhub = false, .obs = true, .stream_deck = true});
  engine::run_integration_setup(context, true);
  // Still the two starts from above, so the call just made added none.
  EXPECT_EQ(fake.events("start").size(), 2u);
}

TEST_F(IntegrationHook, FailureQuotesAtMostTheLimitOfStandardError) {
  fake.role("integrations", {{"exit_code", 1}, {"stderr_bytes", 200000}});
  std::string error = error_of([&] { engine::run_integration_setup(context, false); });
  const std::string head = "integration setup failed (exit code: 1): ";
  // ASSERT and not EXPECT: on a message shorter than `head` the subtraction below would wrap
  // around to a huge number.
  ASSERT_TRUE(error.starts_with(head)) << error.substr(0, 200);
  // The fake writes 200000 bytes, and the quoted part must be exactly as long as the limit,
  // neither longer nor cut too early.
  EXPECT_EQ(error.size() - head.size(), engine::kIntegrationErrorLimit);
  // With nothing on standard error the message ends right after the colon and space.
  fake.role("integrations", {{"exit_code", 3}});
  EXPECT_EQ(error_of([&] { engine::run_integration_setup(context, false); }), "integration setup failed (exit code: 3): ");
}

TEST_F(IntegrationHook, MissingProductDidNotStart) {
  // Removing the program makes the start itself fail, which has its own message, apart from a run
  // that ended with a bad exit code. Only the beginning is checked; the reason that follows is
  // left open.
  fs::remove(context.root / "0.7.4" / "QEL Torvel.exe");
  EXPECT_TRUE(error_of([&] { engine::run_integration_setup(context, false); })
                  .starts_with("integration setup did not start: "));
}

}  // namespace
}  // namespace torvel::configure_test
