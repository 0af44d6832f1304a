// Binding product files to an installation tree on disk.
#include <gtest/gtest.h>

#include <fstream>

#include "platform/fs.h"
#include "tests/payload/payload_fixture.h"
#include "tests/support/platform_fixture.h"

namespace torvel::bootstrap::test {
namespace {

// Builds a small installation tree and the archive of small_spec(), then parses the archive
// against the tree to see which installed path each product file is given. SetUp runs before each
// test, so a test may delete, move or replace parts of the tree freely. Lookups go through
// bound(), which parses anew on each call and so sees the tree as it is at that moment. Refusals
// go through parse_error, which yields the message to compare.
class Binding : public testkit::PlatformTest {
 protected:
  void SetUp() override {
    installation = platform.folder("installation");
    write(installation / "QEL Torvel.exe", "app");
    fs::create_directories(installation / "resources");
    write(installation / "resources" / "a.dll", "library a");
    write(installation / "resources" / "QEL.Torvel.Host" / "QEL.Torvel.Host.exe", "engine");
    archive = build(small_spec());
  }
  // Parent folders come first because an ofstream does not create them. The stream is a temporary,
  // so it is closed and the bytes are written out before the next statement runs.
  static void write(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  }
  // Flattens the packs into one map from payload path to installed path, with nullopt for an
  // unbound file. Callers use at(), which throws for a path that no pack lists, so an unlisted
  // file cannot pass as an unbound one.
  std::map<std::string, std::optional<fs::path>> bound() {
    Payload payload = parse_payload(bytes_of(archive), installation);
    std::map<std::string, std::optional<fs::path>> out;
    for (const Pack& p : payload.packs)
      for (const FilePlan& f : p.files) out[f.path] = f.installed;
    return out;
  }
  fs::path installation;
  std::string archive;
};

TEST_F(Binding, EveryInstalledFileIsBound) {
  auto files = bound();
  // The leading desktop/ stands for the installation folder itself, so it is dropped in the path
  // on disk.
  EXPECT_EQ(files.at("desktop/QEL Torvel.exe"), installation / "QEL Torvel.exe");
  EXPECT_EQ(files.at("desktop/resources/a.dll"), installation / "resources" / "a.dll");
  EXPECT_EQ(files.at(std::string(HOST_ENGINE_PATH)), installation / "resources/QEL.Torvel.Host/QEL.Torvel.Host.exe");
}

TEST_F(Binding, AFileTheInstallationLacksStaysUnbound) {
  // An update that adds a file: its blocks are fetched, the rest still binds.
  fs::remove(installation / "resources" / "a.dll");
  auto files = bound();
  EXPECT_EQ(files.at("desktop/resources/a.dll"), std::nullopt);
  EXPECT_EQ(files.at("desktop/QEL Torvel.exe"), installation / "QEL Torvel.exe");
  // A missing folder on the way, or a file where a folder should be, leaves it unbound too.
  fs::remove_all(installation / "resources");
  EXPECT_EQ(bound().at("desktop/resources/a.dll"), std::nullopt);
  write(installation / "resources", "a file, not a folder");
  EXPECT_EQ(bound().at("desktop/resources/a.dll"), std::nullopt);
}

TEST_F(Binding, RefusesWhatIsNotAFileOrLeadsElsewhere) {
  fs::path elsewhere = platform.folder("elsewhere");
  // Both files hold the same bytes as the installed ones, so differing content cannot be the
  // reason for a refusal.
  write(elsewhere / "a.dll", "library a");
  write(elsewhere / "QEL Torvel.exe", "app");

  fs::remove(installation / "resources" / "a.dll");
  fs::create_directory(installation / "resources" / "a.dll");
  EXPECT_EQ(parse_error(archive, installation), "invalid source");
  fs::remove(installation / "resources" / "a.dll");

  // A junction on the way.
  fs::rename(installation / "resources", platform.folder("moved"));
  // The real folder was moved away first because the junction takes its name. Following it would
  // find a file named a.dll, yet the parse has to fail rather than bind it.
  platform::create_junction(installation / "resources", elsewhere);
  EXPECT_EQ(parse_error(archive, installation), "redirected path");
  // With resources gone, its files merely stay unbound, which leaves the link below as the cause
  // of the next error.
  platform::remove_junction(installation / "resources");

  // A link in place of the file itself.
  fs::remove(installation / "QEL Torvel.exe");
  fs::create_symlink(elsewhere / "QEL Torvel.exe", installation / "QEL Torvel.exe");
  EXPECT_EQ(parse_error(archive, installation), "redirected path");

  // The installation folder itself a junction.
  fs::path link = platform.folder("link-parent") / "installation";
  platform::create_junction(link, installation);
  EXPECT_EQ(parse_error(archive, link), "redirected path");
}

TEST_F(Binding, MissingInstallationFolder) {
  // An absent installation folder is an error, unlike an absent file inside it, which only stays
  // unbound.
  EXPECT_EQ(parse_error(archive, installation / "absent"), "missing installation");
  EXPECT_TRUE(check_not_redirected(installation));
  EXPECT_FALSE(check_not_redirected(installation / "absent" / "x"));
}

}  // namespace
}  // namespace torvel::bootstrap::test
