/*
 * Converts the user's integration choices between struct and JSON, keeps them as one member of the
 * shared preferences file, and passes them on by starting the product's hook. Loading and saving
 * both go through `read_preferences`, so a file that fails its checks stops either one before
 * anything is written. The hook runs on the stored choices, so a new choice must be saved before
 * `run_integration_setup` is called.
 */
#include "engine/integrations.h"

#include <string>

#include "common/encoding.h"
#include "common/error.h"
#include "engine/files.h"
#include "engine/health.h"
#include "engine/versions.h"
#include "installation/probe.h"
#include "installation/roots.h"
#include "platform/process.h"

namespace torvel::engine {

namespace {

// The order must match the enumerators of `IntegrationsField`, because an index here is cast
// straight to a field: index 2 is "streamDeck" and becomes `StreamDeck`.
constexpr std::string_view kNames[] = {"simhub", "obs", "streamDeck", "openDeck", "loupedeck"};

const json::RecordSpec kIntegrationsSpec{
    .name = "Integrations",
    .fields = {kNames[0], kNames[1], kNames[2], kNames[3], kNames[4]},
    .unknown = json::UnknownKeys::Ignore,
    .optional = {kNames[3], kNames[4]},
    .min_array_length = 3,
};

// Returns a reference so that one switch serves both reading and writing. `Skip` would land on
// `loupedeck`, so callers pass only fields that come from `kNames`.
bool& member(Integrations& i, IntegrationsField field) {
  switch (field) {
    case IntegrationsField::Simhub:
      return i.simhub;
    case IntegrationsField::Obs:
      return i.obs;
    case IntegrationsField::StreamDeck:
      return i.stream_deck;
    case IntegrationsField::OpenDeck:
      return i.open_deck;
    case IntegrationsField::Loupedeck:
    case IntegrationsField::Skip:
      break;
  }
  return i.loupedeck;
}

json::Value default_preferences() {
  return json::Value{{"schemaVersion", 1u}, {"enabled", true}, {"dismissedId", ""}};
}

}  // namespace

json::Value encode_integrations(const Integrations& integrations) {
  Integrations copy = integrations;
  json::Value out = json::Value::object();
  for (std::size_t k = 0; k < std::size(kNames); ++k)
    out[std::string(kNames[k])] = member(copy, static_cast<IntegrationsField>(k));
  return out;
}

IntegrationsField match_integrations_field(std::string_view name) {
  for (std::size_t k = 0; k < std::size(kNames); ++k)
    if (name == kNames[k]) return static_cast<IntegrationsField>(k);
  return IntegrationsField::Skip;
}

Integrations read_integrations(const json::Value& value) {
  json::RecordReader reader(value, kIntegrationsSpec);
  // The three required members override their struct defaults of true; the optional two already
  // default to false and stay so when absent.
  Integrations out{.simhub = false, .obs = false, .stream_deck = false};
  for (auto name : kNames) {
    if (const json::Value* v = reader.find(name)) member(out, match_integrations_field(name)) = json::as_bool(*v);
  }
  return out;
}

std::optional<Integrations> read_optional_integrations(const json::Value& value) {
  if (value.is_null()) return std::nullopt;
  return read_integrations(value);
}

namespace {

// The preferences with the text of every number in the file, so that a save writes the members
// it does not own back with their numbers as written.
json::Value read_preferences(const fs::path& updates, json::NumberTexts& numbers) {
  fs::path file = updates / kPreferencesFile;
  // Cleared before the early return, so the defaults are never paired with number texts from an
  // earlier read.
  numbers.clear();
  if (!installation::probe_path(file)) return default_preferences();
  json::Value value = json::parse_strict(installation::read_state_file(file), numbers);
  // Each `contains` guards the lookup after it. A schemaVersion of -1 or "1" fails the unsigned
  // test before its value is read.
  bool valid = value.is_object() && value.contains("schemaVersion") && value["schemaVersion"].is_number_unsigned() &&
               value["schemaVersion"].get<std::uint64_t>() == 1 && value.contains("enabled") &&
               value["enabled"].is_boolean() && value.contains("dismissedId") && value["dismissedId"].is_string();
  if (!valid) fail("invalid preferences");
  return value;
}

}  // namespace

json::Value load_update_preferences(const fs::path& updates) {
  json::NumberTexts numbers;
  return read_preferences(updates, numbers);
}

Integrations load_integrations(const fs::path& updates) {
  json::Value preferences = load_update_preferences(updates);
  auto it = preferences.find("integrations");
  // An absent member means SimHub, OBS and Stream Deck on, so without a preferences file the hook
  // still runs.
  if (it == preferences.end()) return Integrations{};
  return read_integrations(*it);
}

void save_integrations(const fs::path& updates, const std::optional<Integrations>& choices) {
  // Returns before the file is read, so an invalid one raises no error here and a missing one is
  // not created.
  if (!choices) return;
  json::NumberTexts numbers;
  json::Value preferences = read_preferences(updates, numbers);
  preferences["integrations"] = encode_integrations(*choices);
  write_file_checked(updates / kPreferencesFile, json::write_compact(preferences, numbers));
}

void run_integration_setup(const InstallContext& context, bool interactive) {
  if (!load_integrations(context.updates).simhub) return;
  auto command = desktop_command(context.base, context.root / kCurrentName / kProductExe);
  command.args.emplace_back("--qel-update-integrations");
  if (interactive) command.args.emplace_back("--interactive-integration-setup");
  command.args.emplace_back("--local-data");
  command.args.push_back(encode_path_argument(context.base));
  platform::CompletedProcess result =
      with_context("integration setup did not start", [&] { return platform::run_captured(command); });
  if (result.status.success()) return;
  std::string_view err(result.err);
  // The cut counts bytes and can split a UTF-8 character, so the lenient decoding comes after it.
  fail("integration setup failed (" + result.status.render() +
       "): " + utf8_lenient(err.substr(0, std::min(err.size(), kIntegrationErrorLimit))));
}

}  // namespace torvel::engine
