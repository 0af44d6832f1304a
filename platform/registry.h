#pragma once
// The registry: current user read and write, local machine read only; 32-bit and 64-bit views;
// keys created, opened, enumerated in a stable order and deleted; string and DWORD values. A
// missing key or value throws Error with kind NotFound. Key paths use backslashes
// ("Software\Microsoft\Windows\CurrentVersion\Uninstall\QEL Torvel") and compare ignoring case.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace torvel::platform {

enum class Hive { CurrentUser, LocalMachine };
enum class View { Bits64, Bits32 };

using RegistryValue = std::variant<std::string, std::uint32_t>;

class RegistryKey {
 public:
  static RegistryKey open(Hive hive, View view, const std::string& path);              // NotFound
  static RegistryKey create(Hive hive, View view, const std::string& path);            // current user only
  static void delete_tree(Hive hive, View view, const std::string& path);               // NotFound when missing
  // The key alone: one with subkeys is refused ("access is denied"), as the system does.
  static void delete_key(Hive hive, View view, const std::string& path);                // NotFound when missing
  static bool exists(Hive hive, View view, const std::string& path);

  std::vector<std::string> subkeys() const;  // stable order
  std::vector<std::string> value_names() const;
  std::optional<RegistryValue> value(const std::string& name) const;
  std::string string_value(const std::string& name) const;      // NotFound; wrong type is an error
  std::uint32_t dword_value(const std::string& name) const;
  void set_string(const std::string& name, const std::string& value);
  void set_dword(const std::string& name, std::uint32_t value);
  void delete_value(const std::string& name);  // NotFound when missing

  Hive hive() const noexcept { return hive_; }
  View view() const noexcept { return view_; }
  const std::string& path() const noexcept { return path_; }

 private:
  RegistryKey(Hive h, View v, std::string p) : hive_(h), view_(v), path_(std::move(p)) {}
  Hive hive_;
  View view_;
  std::string path_;
};

// Test set-up: writes under local machine, which the program itself may never do.
void registry_seed_local_machine(View view, const std::string& path, const std::string& name, const RegistryValue& value);

}  // namespace torvel::platform
