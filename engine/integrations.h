#pragma once
// The user's integration choices: their JSON forms, the update preferences file shared with the
// product (only `integrations` is ever replaced in it), and the product's integration hook.
#include <filesystem>
#include <optional>
#include <string_view>

#include "common/json.h"
#include "installation/context.h"

namespace torvel::engine {

namespace fs = std::filesystem;
using installation::InstallContext;

inline constexpr std::string_view kPreferencesFile = "automatic-update-preferences.json";
// The part of a failed hook's standard error quoted in its message.
inline constexpr std::size_t kIntegrationErrorLimit = 131072;

struct Integrations {
  bool simhub = true;
  bool obs = true;
  bool stream_deck = true;
  bool open_deck = false;
  bool loupedeck = false;
  bool operator==(const Integrations&) const = default;
};

enum class IntegrationsField { Simhub, Obs, StreamDeck, OpenDeck, Loupedeck, Skip };

// The object form with all five members (keys sorted when written).
json::Value encode_integrations(const Integrations& integrations);
// The field a member name names, exactly and case-sensitively; Skip for any other name.
IntegrationsField match_integrations_field(std::string_view name);
// Object form (simhub, obs, streamDeck required; openDeck, loupedeck false when absent; other
// members skipped) or array form of three to five booleans; the reader's texts otherwise.
Integrations read_integrations(const json::Value& value);
// A page request's `integrations`: null is no choice.
std::optional<Integrations> read_optional_integrations(const json::Value& value);

// The preferences object (every member kept); the defaults when the file does not exist;
// "invalid preferences" unless schemaVersion is the integer 1, enabled a boolean and dismissedId
// a string.
json::Value load_update_preferences(const fs::path& updates);
// The stored choices, or the never-stored defaults when the member is absent.
Integrations load_integrations(const fs::path& updates);
// Replaces only `integrations` in the file; no choices change nothing. An invalid file is never
// overwritten (its load error is returned).
void save_integrations(const fs::path& updates, const std::optional<Integrations>& choices);

// Hands the stored choices to the product: `Current\QEL Torvel.exe --qel-update-integrations`
// (with --interactive-integration-setup for an interactive run) unless the SimHub choice is off.
// "integration setup did not start", "integration setup failed ({status}): {standard error}".
void run_integration_setup(const InstallContext& context, bool interactive);

}  // namespace torvel::engine
