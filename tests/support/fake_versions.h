#pragma once
// An installed version as the product leaves it, made of the fake product: `<root>\<version>`
// holding it under the product's file names, and `Current` pointed at it unless `activate` is false.
#include <filesystem>
#include <string>

namespace torvel::testkit {

std::filesystem::path install_fake_version(const std::filesystem::path& root, const std::string& version,
                                           const std::filesystem::path& fake_program, bool activate = true);

}  // namespace torvel::testkit
